// The extraction on real PDFs (made here with cairo) through our PDF library, in this process
// and through the real worker executable, and the worker contract with stub workers.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/config/config.hpp"
#include "core/pdf/pdf_worker.hpp"
#include "core/pdf/pdfium_library.hpp"
#include "core/pdf/testing/pdf_fixtures.hpp"

namespace fs = std::filesystem;

namespace norvex::core {
namespace {

using testing::PdfSpec;

fs::path env_path(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? fs::path(v) : fs::path();
}

// The library is opened once, on the first call, and C++ makes other threads wait for that, which
// ConcurrentExtractionsAgree relies on. If opening gives null, the static stays null and each
// later call throws again without another try.
PdfiumLibrary& shim() {
    static std::unique_ptr<PdfiumLibrary> lib = PdfiumLibrary::open(env_path("NORVEX_TEST_PDFIUM"));
    if (!lib) throw std::runtime_error("the PDF library under test did not load: set NORVEX_TEST_PDFIUM");
    return *lib;
}

Extracted expected(std::optional<std::string> title, std::optional<std::string> authors, std::optional<std::string> doi,
                   std::optional<std::string> arxiv_id, std::optional<int32_t> year) {
    return Extracted{std::move(title), std::move(authors), std::move(doi), std::move(arxiv_id), year};
}

struct PdfCase {
    const char* name;
    std::string pdf;
    Extracted want;
};

// ConcurrentExtractionsAgree takes the first three entries of this list, which all have values to
// find, so a new case belongs after them.
std::vector<PdfCase> real_pdf_cases() {
    PdfSpec info;
    info.title = "Attention Is All You Need";
    info.author = "Ashish Vaswani; Noam Shazeer";
    info.created = "2017-06-12T10:00:00";
    // scan_arxiv_id searches for "arxiv:" with a colon, so the "arXiv." inside the DOI is passed
    // over and the last line gives 1706.03762v5.
    info.first_page = {"Attention Is All You Need", "", "doi:10.48550/arXiv.1706.03762",
                       "arXiv:1706.03762v5 [cs.CL] 6 Dec 2017"};

    PdfSpec text_only;
    // No blank line parts title and authors, so title_from_page_text joins its limit of three
    // lines, the author line included: in "Smith1," a digit stands between the word and the comma,
    // so is_comma_line lets it through. The full stop after cats.2020 is cut from the DOI.
    text_only.first_page = {"Deep Learning", "for Cats", "Alice Smith1, Bob Jones2", "", "https://doi.org/10.1234/cats.2020.",
                            "arXiv:2001.01234"};

    PdfSpec placeholders;
    // is_placeholder_title matches the start "microsoft word" and is_placeholder_author the whole
    // word "windows", so the title has to come from the page and the authors stay absent.
    placeholders.title = "Microsoft Word - draft.docx";
    placeholders.author = "Windows User";
    placeholders.modified = "2019-04-01T00:00:00";
    placeholders.first_page = {"Real Title Here", "", "body"};

    // A short paper whose first page ends in its reference list: the identifiers there are
    // the cited works'.
    PdfSpec cites;
    // page_head cuts the text at the "References" line, so neither 10.2307/1969346 nor 1901.00001
    // is left to find.
    cites.first_page = {"Sums of Primes Revisited", "", "We revisit a classical question.", "References",
                        "[1] P. Erd\u0151s, On a new method, https://doi.org/10.2307/1969346", "[2] arXiv:1901.00001"};

    // Endnotes in a numbered list, and a manual's numbered steps: their DOIs are the works
    // cited and the examples given.
    PdfSpec endnotes;
    // No heading and no "[1]" marks this list. opens_endnote_list finds item 34 followed by 35 on
    // the next line, so the text ends before 34.
    endnotes.first_page = {"Letters from the Field", "", "The survey went on into the spring.",
                           "34. M. Rossi, Field notes, Ecol. Lett. 12 (2009) 1-9.",
                           "35. A. Chen, Soils, https://doi.org/10.1111/j.1461-0248.2009.01337.x", "36. Ibid., p. 4."};
    PdfSpec manual;
    manual.first_page = {"Importing Papers: a User Guide", "", "1. Open the import dialog.",
                         "2. Paste a DOI, for example 10.1000/182, and press Enter."};

    // A paper set in an author template whose sample identifiers were left in place.
    PdfSpec template_left;
    // scan_doi passes over three candidates before the last: nnnnnnn.nnnnnnn repeats one letter,
    // DOI-NUMBER has capitals only and no digit, and xnotdoi.org/ is no resolver's address. The
    // suffix widgets.2022 has digits, so it is kept.
    template_left.first_page = {"Widgets at Scale", "", "DOI: 10.1145/nnnnnnn.nnnnnnn", "doi:10.1007/DOI-NUMBER",
                                "xnotdoi.org/10.5555/elsewhere.1", "https://doi.org/10.5555/widgets.2022"};

    return {
        {"document information and first page", testing::make_pdf(info),
         expected("Attention Is All You Need", "Ashish Vaswani; Noam Shazeer", "10.48550/arXiv.1706.03762",
                  "1706.03762v5", 2017)},
        {"first page only", testing::make_pdf(text_only),
         expected("Deep Learning for Cats Alice Smith1, Bob Jones2", std::nullopt, "10.1234/cats.2020", "2001.01234",
                  std::nullopt)},
        {"tool placeholders dropped, modification date used", testing::make_pdf(placeholders),
         expected("Real Title Here", std::nullopt, std::nullopt, std::nullopt, 2019)},
        {"reference list on the first page", testing::make_pdf(cites),
         expected("Sums of Primes Revisited", std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
        {"endnotes on the first page", testing::make_pdf(endnotes),
         expected("Letters from the Field", std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
        {"numbered steps of a manual", testing::make_pdf(manual),
         expected("Importing Papers: a User Guide", std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
        {"template placeholders", testing::make_pdf(template_left),
         expected("Widgets at Scale", std::nullopt, "10.5555/widgets.2022", std::nullopt, std::nullopt)},
        {"password protected", testing::make_password_protected_pdf(), Extracted{}},
        {"damaged", "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 9 0 R >>\ngarbage", Extracted{}},
        {"not a PDF", "hello", Extracted{}},
        {"empty", "", Extracted{}},
    };
}

TEST(PdfExtraction, RealPdfsInProcess) {
    for (const PdfCase& c : real_pdf_cases()) {
        EXPECT_EQ(shim().extract(c.pdf).to_json(), c.want.to_json()) << c.name;
    }
}

TEST(PdfExtraction, RealPdfsThroughTheWorker) {
    fs::path worker = env_path("NORVEX_TEST_PDF_WORKER");
    ASSERT_TRUE(fs::is_regular_file(worker)) << "set NORVEX_TEST_PDF_WORKER to norvex-cli";
    for (const PdfCase& c : real_pdf_cases()) {
        PdfExtraction r = run_pdf_worker_reporting(worker, c.pdf);
        EXPECT_EQ(r.fields.to_json(), c.want.to_json()) << c.name;
        // A PDF that cannot be read is no failure of the worker.
        EXPECT_EQ(r.failure, std::nullopt) << c.name;
    }
}

TEST(PdfExtraction, ConcurrentExtractionsAgree) {
    std::vector<PdfCase> cases = real_pdf_cases();
    std::vector<std::future<Extracted>> runs;
    for (int i = 0; i < 8; ++i) {
        // Each task copies i, since the loop changes it, but refers to cases. That holds because
        // cases is declared before runs: the futures are destroyed first, and one from std::async
        // waits for its thread.
        runs.push_back(std::async(std::launch::async, [&cases, i] { return shim().extract(cases[i % 3].pdf); }));
    }
    // Eight runs over three cases extract 0 and 1 three times and 2 twice, so several threads may
    // read the same PDF. get() also rethrows what a thread threw.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(runs[i].get(), cases[i % 3].want) << i;
}

TEST(PdfExtraction, LibraryThatCannotBeBound) {
    EXPECT_EQ(PdfiumLibrary::open("/nonexistent/libpdfium.so"), nullptr);
    // A real shared library without the PDF functions.
    EXPECT_EQ(PdfiumLibrary::open("libz.so.1"), nullptr);
}

class StubWorker : public ::testing::Test {
protected:
    fs::path stub(const std::string& name, const std::string& body) {
        fs::path p = dir_ / name;
        // The temporary stream closes at the end of this statement, so the script is complete
        // before it runs; Linux refuses to execute a file still open for writing.
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }

    std::vector<fs::path> worker_files() {
        std::vector<fs::path> out;
        if (auto d = pdfmeta_temp_dir()) {
            for (const auto& e : fs::directory_iterator(*d)) out.push_back(e.path());
        }
        return out;
    }

    testing::TempDir dir_;
};

// The JSON counts only if the worker also exits with 0: the same record is taken after exit 0 and
// dropped after exit 1. \377 is the byte 0xFF, which no UTF-8 text contains, so the parser refuses
// it. In the argument case %PDF-stub reaches printf as an argument, not as its format, so its
// percent sign stays.
TEST_F(StubWorker, AnswersAndExitStatus) {
    struct Case {
        const char* name;
        const char* script;
        Extracted want;
    } cases[] = {
        {"exit 0", R"sh(printf '{"title":"A","year":2021}'; exit 0)sh", expected("A", {}, {}, {}, 2021)},
        {"array form", R"sh(printf ' ["A", null, "10.1/x", null, 1999] '; exit 0)sh", expected("A", {}, "10.1/x", {}, 1999)},
        {"exit 1", R"sh(printf '{"title":"A","year":2021}'; exit 1)sh", Extracted{}},
        {"trailing bytes", R"sh(printf '{"title":"A","year":2021}x'; exit 0)sh", Extracted{}},
        {"duplicate key", R"sh(printf '{"title":"A","title":"B"}'; exit 0)sh", Extracted{}},
        {"float year", R"sh(printf '{"title":"A","year":2021.0}'; exit 0)sh", Extracted{}},
        {"killed by a signal", R"sh(printf '{"title":"A"}'; kill -9 $$)sh", Extracted{}},
        {"not UTF-8", R"sh(printf '{"title":"\377"}'; exit 0)sh", Extracted{}},
        {"stderr ignored", R"sh(printf 'noise' >&2; printf '{"doi":"10.1/y"}')sh", expected({}, {}, "10.1/y", {}, {})},
        // The file handed over is private: 0600 in a folder of mode 0700.
        {"private file", R"sh(printf '{"title":"%s %s"}' "$(stat -c %a "$2")" "$(stat -c %a "$(dirname "$2")")")sh",
         expected("600 700", {}, {}, {}, {})},
        {"argument", R"sh([ "$1" = pdf-meta ] && printf '{"title":"%s"}' "$(cat "$2")")sh", expected("%PDF-stub", {}, {}, {}, {})},
    };
    int n = 0;
    for (const Case& c : cases) {
        fs::path worker = stub("w" + std::to_string(n++), c.script);
        EXPECT_EQ(run_pdf_worker(worker, "%PDF-stub").to_json(), c.want.to_json()) << c.name;
    }
    // Checked after all the runs, so failed and killed workers must leave nothing behind either.
    EXPECT_TRUE(worker_files().empty());
}

// An empty object is a valid answer with every field absent, so it has no failure, while empty
// output is no JSON at all and has one. A bad exit status is reported even though a valid record
// came before it.
TEST_F(StubWorker, FailuresAreReportedWithTheirReason) {
    struct Case {
        const char* name;
        const char* script;
        std::optional<std::string> failure;
    } cases[] = {
        {"answer", R"sh(printf '{}')sh", std::nullopt},
        {"exit 3", R"sh(printf '{"title":"A"}'; exit 3)sh", "the PDF worker failed with exit status 3"},
        {"killed", R"sh(kill -9 $$)sh", "the PDF worker was ended by signal 9"},
        {"nonsense", R"sh(printf 'Segmentation fault')sh", "the PDF worker's answer is not a metadata record"},
        {"silent", R"sh(exit 0)sh", "the PDF worker's answer is not a metadata record"},
    };
    int n = 0;
    for (const Case& c : cases) {
        fs::path worker = stub("f" + std::to_string(n++), c.script);
        EXPECT_EQ(run_pdf_worker_reporting(worker, "%PDF").failure, c.failure) << c.name;
    }
    // Written without execute permission, which exec demands even of root, so the start fails for
    // root too. The message names the file without its folder.
    fs::path not_executable = dir_ / "plain-data";
    std::ofstream(not_executable) << "data";
    EXPECT_EQ(run_pdf_worker_reporting(not_executable, "%PDF").failure,
              "the PDF worker plain-data could not be started: Permission denied");
}

TEST_F(StubWorker, LargeOutputOnBothStreamsDoesNotBlock) {
    // About 3 MB go to stderr before the answer, far more than a Linux pipe holds by default (64
    // KiB). A caller that read stdout alone would leave the worker stuck in its write, and both
    // would wait.
    fs::path worker = stub("loud", R"sh(head -c 3000000 /dev/zero | tr '\0' x >&2; printf '{"title":"A"}')sh");
    EXPECT_EQ(run_pdf_worker(worker, "%PDF").title, "A");
}

// Whether the process is gone: no such process, or a zombie nobody has reaped yet (a container's
// first process may never reap the orphans it inherits).
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    // A line reads like "4711 (sleep) S 1 ...". The command name may itself hold blanks and
    // brackets, so the last bracket is the one that ends it, and the state letter stands two bytes
    // further on.
    std::size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

TEST_F(StubWorker, WorkerPastTheDeadlineIsKilledWithWhatItStarted) {
    // The worker starts a child of its own that would outlive it by a minute, notes that child's
    // id, and hangs.
    fs::path child_pid = dir_ / "child.pid";
    fs::path worker = stub("hang", "sleep 60 & echo $! > '" + child_pid.string() + "'; sleep 60");
    PdfWorkerLimits limits;
    // Generous, so that the worker has written the id before it is stopped even on a busy machine.
    limits.deadline = std::chrono::seconds(3);
    auto start = std::chrono::steady_clock::now();
    PdfExtraction r = run_pdf_worker_reporting(worker, "%PDF", limits);
    EXPECT_EQ(r.fields, Extracted{});
    EXPECT_EQ(r.failure, "the PDF worker gave no answer within 3000 ms and was stopped");
    // The bound lies below the 60 seconds of sleep, so a worker that was left to finish by itself
    // fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50)) << "not stopped at its deadline";
    EXPECT_TRUE(worker_files().empty());

    std::ifstream id_file(child_pid);
    pid_t pid = 0;
    // A failed read leaves pid at 0, and /proc/0/stat does not exist, so process_ended would
    // report success without having tested anything.
    ASSERT_TRUE(id_file >> pid) << "the worker did not start its child before the deadline";
    // The kill is sent before run_pdf_worker returns; give the system time to carry it out.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // With the worker stopped at 3 s and the child watched for 30 s more, the child would still
    // have some 27 s of sleep left, so its natural end is not mistaken for the kill.
    while (!process_ended(pid) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(process_ended(pid)) << "the worker's own child survived the kill";
    if (!process_ended(pid)) kill(pid, SIGKILL);
}

TEST_F(StubWorker, WorkerThatCannotStart) {
    fs::path not_executable = dir_ / "plain";
    std::ofstream(not_executable) << "data";
    EXPECT_EQ(run_pdf_worker(not_executable, "%PDF"), Extracted{});
    EXPECT_TRUE(worker_files().empty());
}

TEST(PdfWorkerLocation, NamedWorkerIsTheOnlyCandidate) {
    testing::TempDir dir;
    set_env_override("NORVEX_PDF_WORKER", (dir / "missing").string());
    EXPECT_EQ(locate_pdf_worker(), std::nullopt);
    // Created without execute permission and still accepted, so a path from locate_pdf_worker can
    // yet fail to start.
    std::ofstream(dir / "named") << "#!/bin/sh\n";
    set_env_override("NORVEX_PDF_WORKER", (dir / "named").string());
    EXPECT_EQ(locate_pdf_worker(), dir / "named");
    set_env_override("NORVEX_PDF_WORKER", dir.path().string());  // a folder is no worker
    EXPECT_EQ(locate_pdf_worker(), std::nullopt);
    // With no worker the extraction falls back on the PDF library; without that either, it
    // cannot run at all, and says so rather than answer an empty record.
    PdfExtraction r = pdf_metadata_extract_reporting(testing::make_pdf({}));
    if (process_pdfium_library() == nullptr) {
        EXPECT_EQ(r.failure, "neither the PDF worker nor the PDF library was found beside the application");
    } else {
        EXPECT_EQ(r.failure, std::nullopt);
    }
    // Reached even when a check above fails, as EXPECT does not leave the test; otherwise the name
    // would stay set for later tests.
    forget_env_override("NORVEX_PDF_WORKER");
}

TEST(PdfWorkerLocation, TheApplicationFolderIsWhereTheWorkerIsLookedFor) {
    testing::TempDir dir;
    forget_env_override("NORVEX_PDF_WORKER");
    std::ofstream(dir / "norvex") << "#!/bin/sh\n";
    set_application_dir(dir.path());
    EXPECT_EQ(locate_pdf_worker(), dir / "norvex");
    // The file norvex is still there, so this shows the order: norvex-cli wins when both exist.
    std::ofstream(dir / "norvex-cli") << "#!/bin/sh\n";
    EXPECT_EQ(locate_pdf_worker(), dir / "norvex-cli");
    set_application_dir(dir / "elsewhere");
    EXPECT_EQ(locate_pdf_worker(), std::nullopt);
    // Puts the folder back to the test program's own, since the setting would otherwise outlast
    // this test.
    set_application_dir(base::current_executable()->parent_path());
}

// ASSERT_EQ needs a function that returns void, and a failure leaves only set_age, not the test
// that called it.
void set_age(const fs::path& p, std::chrono::seconds age) {
    auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
    struct utimbuf times {t, t};
    ASSERT_EQ(utime(p.c_str(), &times), 0);
}

TEST(PdfWorkerCleanup, StaleFilesGoFreshOnesStay) {
    testing::TempDir tmp;
    // Prefix and age must both fit: old_file has the prefix and is two hours old, fresh_file has
    // it but is ten minutes old, and other is old enough but lacks it. Only the first of these
    // files may go.
    fs::path old_file = tmp / "norvex-pdfmeta-1-0.pdf";
    fs::path fresh_file = tmp / "norvex-pdfmeta-1-1.pdf";
    fs::path other = tmp / "unrelated.pdf";
    fs::path old_dir = tmp / "norvex-pdfmeta-AbC123";
    fs::create_directory(old_dir);
    fs::path in_old_dir = old_dir / "norvex-pdfmeta-2-0.pdf";
    for (const fs::path& p : {old_file, fresh_file, other, in_old_dir}) std::ofstream(p) << "x";
    set_age(old_file, std::chrono::hours(2));
    set_age(other, std::chrono::hours(2));
    set_age(in_old_dir, std::chrono::hours(2));
    set_age(fresh_file, std::chrono::minutes(10));
    // Set after the files are written, because creating one in the folder renewed its modification
    // time; set before that, the folder would look fresh.
    set_age(old_dir, std::chrono::hours(2));
    // Another running process's folder, empty between two imports.
    fs::path live_dir = tmp / "norvex-pdfmeta-Live42";
    fs::create_directory(live_dir);

    cleanup_stale_pdfmeta_temp(tmp.path());
    EXPECT_FALSE(fs::exists(old_file));
    EXPECT_TRUE(fs::exists(fresh_file));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_FALSE(fs::exists(old_dir));
    EXPECT_TRUE(fs::exists(live_dir));
}

TEST_F(StubWorker, AFolderTakenByAnotherProcessesCleanUpIsMadeAgain) {
    fs::path worker = stub("again", R"sh(printf '{"title":"%s"}' "$(cat "$2")")sh");
    std::optional<fs::path> dir = pdfmeta_temp_dir();
    ASSERT_TRUE(dir);
    // fs::remove takes only an empty folder and throws otherwise, so this also needs earlier runs
    // to have cleared their files.
    fs::remove(*dir);
    EXPECT_EQ(run_pdf_worker(worker, "%PDF-again").title, "%PDF-again");
    struct stat st {};
    ASSERT_EQ(stat(dir->c_str(), &st), 0);
    // The mask drops the file type: 040700 & 0777 is 0700, access for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace norvex::core
