/*
 * Tests both halves of the PDF import. PdfIdentityTest runs resolve_pdf_import against a local
 * HTTP server whose answers come from maps that each test fills, mostly with a fake extractor and
 * once with the real PDF worker. Its tests check the resulting paper and identity, and several
 * also check which requests were sent, since the order of lookups and the cases that send none are
 * part of the behaviour. ImportPdfTest runs import_pdf on a test database and a folder, and
 * compares the rows with the files left behind.
 */
#include "core/service/pdf_import/pdf_import.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "base/files.hpp"
#include "core/error/service_error.hpp"
#include "core/pdf/testing/pdf_fixtures.hpp"
#include "core/sources/sources_test_support.hpp"
#include "core/storage/queries/paper_rows.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "core/storage/queries/projects.hpp"
#include "core/storage/queries/store_test_fixture.hpp"

namespace fs = std::filesystem;

namespace norvex::core {
namespace {

// 2^40 bytes, far more than any fixture here, so the storage limit plays no part unless a test
// passes its own.
constexpr uint64_t kNoLimit = uint64_t{1} << 40;

// The two strings differ only in their last byte, which shows that the id depends on the whole
// content. The copy made from a shows that equal bytes in another buffer give the same id.
TEST(LocalPdfSourceId, FollowsTheBytes) {
    std::string a = "%PDF-1.4 some bytes";
    std::string b = a;
    b.back() = 'S';
    EXPECT_EQ(local_pdf_source_id(a), local_pdf_source_id(std::string(a)));
    EXPECT_NE(local_pdf_source_id(a), local_pdf_source_id(b));
    // SHA-256("abc") begins ba7816bf8f01cfea.
    EXPECT_EQ(local_pdf_source_id("abc"), "local:ba7816bf8f01cfea");
}

// Builds a feed with one entry. The version belongs in the id, as in "2101.12345v2": the tests
// expect the identity's version to come from there.
std::string atom_entry(const std::string& id, const std::string& title) {
    return "<feed><entry><id>http://arxiv.test/abs/" + id + "</id><title>" + title +
           "</title><summary>Abstract.</summary><author><name>Ada Lovelace</name></author>"
           "<published>2017-06-12T00:00:00Z</published></entry></feed>";
}

// Serves arXiv and Crossref answers from the members below. The handlers read those members when a
// request arrives, so a test may set them at any time before it calls resolve.
class PdfIdentityTest : public testing::SourcesTest {
protected:
    void SetUp() override {
        testing::SourcesTest::SetUp();
        pdf_dir_ = dir() / "pdfs";
        srv().Get("/api/query", [this](const httplib::Request& req, httplib::Response& res) {
            // The key is the id exactly as it was asked for, including a version suffix if the
            // extraction had one. An unknown id gets an empty feed, not an error status.
            auto it = arxiv_.find(req.get_param_value("id_list"));
            res.set_content(it != arxiv_.end() ? it->second : "<feed/>", "application/atom+xml");
        });
        // Answers each search with the same text whatever the query was, so a test that cares
        // about the query has to look at the recorded requests.
        srv().Get("/works", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(crossref_search_, "application/json");
        });
        srv().Get(R"(/works/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            // The captured group is the DOI, slash included. A DOI that the test did not register
            // gets 404, which the import treats as a failed lookup.
            auto it = crossref_works_.find(req.matches[1]);
            if (it == crossref_works_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/json");
        });
        // No record comes from this path, which leaves crossref_works_ as the source of DOI
        // records in these tests.
        srv().Get(R"(/graph/v1/paper/(.*))", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    }

    // Runs the import with a fake extractor that returns e and counts its calls. The PDF bytes are
    // the same each time, so the local id is too, whatever the metadata says.
    ResolvedPdfImport resolve(const Extracted& e, uint64_t limit = kNoLimit) {
        return resolve_pdf_import(pdf_dir_, "%PDF-1.4 fixture", dir(), limit, [&, e](std::string_view) {
            ++extractions_;
            return e;
        });
    }

    // Must be called before resolve, which loads the settings during the call. Without this file
    // the setting is absent and verification is on.
    void verify_setting(bool on) {
        std::ofstream(dir() / "user_settings.json")
            << R"({"pdf_import_verify_identity_enabled": )" << (on ? "true" : "false") << "}";
    }

    // Host and path of each request in order, with the query cut off, so that a test can compare
    // endpoints without spelling out parameters.
    std::vector<std::string> paths_asked() {
        std::vector<std::string> out;
        for (const auto& s : seen()) out.push_back(s.host + s.path.substr(0, s.path.find('?')));
        return out;
    }

    // Metadata that passes as complete: a title and two authors. It carries both an arXiv id and a
    // DOI, so a test can see which of them gets asked; the DOI is not registered with the server.
    static Extracted complete(std::string title) {
        Extracted e;
        e.title = std::move(title);
        e.authors = "Ashish Vaswani, Noam Shazeer";
        e.arxiv_id = "1706.03762v5";
        e.doi = "10.9999/other";
        e.year = 2017;
        return e;
    }

    fs::path pdf_dir_;
    int extractions_ = 0;
    std::map<std::string, std::string> arxiv_, crossref_works_;
    // An empty result list, so a title search finds nothing unless a test replaces it.
    std::string crossref_search_ = R"({"message": {"items": []}})";
};

// A matching arXiv record is registered all the same, so the missing identity can only come from
// the setting and not from a failed lookup.
TEST_F(PdfIdentityTest, VerifyOffSendsNothing) {
    verify_setting(false);
    arxiv_["1706.03762v5"] = atom_entry("1706.03762v5", "Attention Is All You Need");
    ResolvedPdfImport r = resolve(complete("Attention is all you need"));
    EXPECT_EQ(requests(), 0u);
    EXPECT_FALSE(r.identity);
    EXPECT_EQ(r.paper.source_id, local_pdf_source_id("%PDF-1.4 fixture"));
    EXPECT_EQ(r.paper.title, "Attention is all you need");
    EXPECT_EQ(r.paper.authors, (std::vector<std::string>{"Ashish Vaswani", "Noam Shazeer"}));
    EXPECT_EQ(r.paper.source, "pdf");
}

// A title in a PDF's document information is outside input: what no title shows is not stored.
TEST_F(PdfIdentityTest, ControlCharactersNeverReachTheStoredTitle) {
    // Keeps the cases to the extracted title alone: no lookup takes part.
    verify_setting(false);
    struct Case {
        std::string extracted;
        std::string stored;
    };
    // The first case gives its length because a string built from a plain literal would end at the
    // NUL: 9 letters, the NUL and the 7 characters of " is all" make 17. In the second case only
    // the ESC bytes go and the printable rest of each sequence stays. The last one has a two-byte
    // C1 control, which goes, beside a two-byte letter, which stays.
    const std::vector<Case> cases = {
        {std::string("Attention\0 is all", 17) + " you need", "Attention is all you need"},
        {"\x1b[31mRed\x1b[0m title", "[31mRed[0m title"},
        {"Two\r\nlines\tand a tab", "Two lines and a tab"},
        {" \n Trimmed \r ", "Trimmed"},
        {"C1\xc2\x9b control, \xc3\xa9 kept, DEL\x7f gone", "C1 control, \xc3\xa9 kept, DEL gone"},
    };
    for (const auto& c : cases) {
        ResolvedPdfImport r = resolve(complete(c.extracted));
        EXPECT_EQ(r.paper.title, c.stored);
    }
}

TEST_F(PdfIdentityTest, CompleteMetadataIsVerifiedByTitle) {
    arxiv_["1706.03762v5"] = atom_entry("1706.03762v5", "Attention Is All You Need");
    // The registered title has five words. The first case differs from it only in upper and lower
    // case, which does not count against a match. "Attention Is" shares two of five, 0.4, and
    // falls below the 0.5 needed.
    struct Case {
        const char* extracted_title;
        bool identity;
    } cases[] = {
        {"Attention is all you need", true},
        // Five shared words of ten: exactly the threshold.
        {"Attention is all you need, one two three four five", true},
        // Two of five.
        {"Attention Is", false},
        {"Completely different words", false},
    };
    for (const Case& c : cases) {
        ResolvedPdfImport r = resolve(complete(c.extracted_title));
        EXPECT_EQ(r.identity.has_value(), c.identity) << c.extracted_title;
        if (r.identity) {
            // The suffix "v5" is split off the id and becomes the version number.
            EXPECT_EQ(r.identity->source_id, "arxiv:1706.03762");
            EXPECT_EQ(r.identity->version, 5);
        }
        // The stored paper always comes from the extraction.
        EXPECT_EQ(r.paper.title, c.extracted_title);
    }
    // The DOI is never tried once an arXiv id was there, matching or not.
    for (const std::string& p : paths_asked()) EXPECT_EQ(p, "export.arxiv.test/api/query");
}

TEST_F(PdfIdentityTest, IncompleteMetadataTakesTheArxivRecord) {
    // Registered under the bare id that the extraction carries, while the entry names version 2.
    // The identity therefore gets version 2 although nobody asked for a version.
    arxiv_["2101.12345"] = atom_entry("2101.12345v2", "A Found Paper");
    // With neither title nor authors the extraction is incomplete, and there is no title to hold
    // against the record. The record is taken on the id alone.
    Extracted e;
    e.arxiv_id = "2101.12345";
    ResolvedPdfImport r = resolve(e);
    // The metadata is the record's, but id, version and source stay those of a local PDF. The
    // arXiv id and version appear only in the identity.
    EXPECT_EQ(r.paper.source_id, local_pdf_source_id("%PDF-1.4 fixture"));
    EXPECT_EQ(r.paper.title, "A Found Paper");
    EXPECT_EQ(r.paper.summary, "Abstract.");
    EXPECT_EQ(r.paper.authors, (std::vector<std::string>{"Ada Lovelace"}));
    EXPECT_EQ(r.paper.version, 1);
    EXPECT_EQ(r.paper.source, "pdf");
    EXPECT_FALSE(r.paper.updated);
    ASSERT_TRUE(r.identity);
    EXPECT_EQ(r.identity->source_id, "arxiv:2101.12345");
    EXPECT_EQ(r.identity->version, 2);
}

// The extraction has a title but no authors and no ids, so the title search is the only lookup
// left. The first hit shares no word and is passed over; the second shares all five and is taken.
// The third would pass as well, with five words of seven, but the search has stopped by then.
TEST_F(PdfIdentityTest, CrossrefSecondHitIsResolvedByItsDoi) {
    crossref_search_ = R"({"message": {"items": [
        {"DOI": "10.1000/first", "title": ["Unrelated Matters"]},
        {"DOI": "10.1000/second", "title": ["Graph Neural Networks for Cats"]},
        {"DOI": "10.1000/third", "title": ["Graph Neural Networks for Cats and Dogs"]}]}})";
    // The title ends in "(resolved)" so that the test can tell the record fetched by DOI from the
    // search hit it started with.
    crossref_works_["10.1000/second"] =
        R"json({"message": {"DOI": "10.1000/second", "title": ["Graph Neural Networks for Cats (resolved)"],
            "author": [{"given": "Bob", "family": "Jones"}]}})json";
    Extracted e;
    e.title = "Graph neural networks for cats";
    ResolvedPdfImport r = resolve(e);
    EXPECT_EQ(r.paper.title, "Graph Neural Networks for Cats (resolved)");
    EXPECT_EQ(r.paper.doi, "10.1000/second");
    ASSERT_TRUE(r.identity);
    EXPECT_EQ(r.identity->source_id, "doi:10.1000/second");
    // Three works by relevance: the server here answers whatever it was asked, so the query
    // itself is what shows the row count.
    std::vector<std::string> searches;
    for (const auto& seen_request : seen()) {
        if (seen_request.path.starts_with("/works?")) searches.push_back(seen_request.path);
    }
    EXPECT_EQ(searches, std::vector<std::string>{"/works?query.title=Graph+neural+networks+for+cats&rows=3&sort=score&order=desc"});
    std::vector<std::string> asked = paths_asked();
    // Only the chosen hit is resolved: the first was refused by its title alone, before any
    // request for its DOI.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "api.crossref.test/works/10.1000/first"), 0);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "api.crossref.test/works/10.1000/second"), 1);
}

// The extraction could not run: the import fails with the reason instead of storing a paper
// with no title dated today.
TEST_F(PdfIdentityTest, AnExtractionThatCouldNotRunIsAnError) {
    // The two ways in which an extraction can fail: the extractor reports a failure, or it throws.
    // Both must give the same error kind with the reason in the text. The second lambda names its
    // return type because a body that only throws would be deduced as void.
    struct Case {
        const char* name;
        PdfExtractor extract;
        const char* display;
    } cases[] = {
        {"worker failed", [](std::string_view) { return PdfExtraction::failed("the PDF worker failed with exit status 1"); },
         "Could not extract PDF metadata: the PDF worker failed with exit status 1"},
        {"extractor threw", [](std::string_view) -> PdfExtraction { throw std::runtime_error("out of threads"); },
         "Could not extract PDF metadata: out of threads"},
    };
    for (const Case& c : cases) {
        try {
            // Called directly, because the resolve helper can only hand back fields and not a
            // failure.
            resolve_pdf_import(pdf_dir_, "%PDF-1.4 fixture", dir(), kNoLimit, c.extract);
            // Reached only when nothing was thrown.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const ServiceError& e) {
            EXPECT_EQ(e.kind(), ServiceError::PdfImport) << c.name;
            EXPECT_EQ(e.display(), c.display) << c.name;
        }
    }
    // The failure has to end the import before the first lookup.
    EXPECT_EQ(requests(), 0u);
}

// Real PDFs drawn here, read by the real worker, against the loopback Crossref.
TEST_F(PdfIdentityTest, OnlyThePagesOwnMatchingDoiNamesThePaper) {
    // An unset variable becomes an empty path, because a null pointer must not be used to build
    // one. The assertion below then fails with its message.
    const fs::path worker = std::getenv("NORVEX_TEST_PDF_WORKER") ? std::getenv("NORVEX_TEST_PDF_WORKER") : "";
    ASSERT_TRUE(fs::is_regular_file(worker)) << "set NORVEX_TEST_PDF_WORKER to norvex-cli";
    const std::string erdos = R"({"message": {"DOI": "10.2307/1969346", "title": ["On a New Method in Elementary )"
                              R"(Number Theory Which Leads to an Elementary Proof of the Prime Number Theorem"],)"
                              R"( "author": [{"given": "P.", "family": "Erd\u0151s"}]}})";
    // The cited paper is registered so that its DOI would resolve. If the import wrongly took it
    // for the PDF's own, its title, author and identity would show up in the result.
    crossref_works_["10.2307/1969346"] = erdos;
    crossref_works_["10.5555/widgets.2022"] =
        R"({"message": {"DOI": "10.5555/widgets.2022", "title": ["Widgets at Scale"], "author": [{"given": "Wim", "family": "Dekker"}]}})";
    // The first three cases must end without an identity and keep the title printed on the page.
    // The last one shows that the same path does accept a DOI once the titles agree, so the others
    // do not pass merely because no DOI is ever accepted.
    struct Case {
        const char* name;
        std::vector<std::string> first_page;
        const char* title;
        std::optional<std::string> identity;
    } cases[] = {
        {"a cited DOI in the reference list",
         {"Sums of Primes Revisited", "", "We revisit a classical question.", "References",
          "[1] P. Erd\u0151s, On a new method, https://doi.org/10.2307/1969346"},
         "Sums of Primes Revisited", std::nullopt},
        {"a DOI in the head whose record is another paper",
         {"Sums of Primes Revisited", "", "Building on doi:10.2307/1969346 we revisit a classical question."},
         "Sums of Primes Revisited", std::nullopt},
        {"template placeholders",
         {"Sums of Primes Revisited", "", "DOI: 10.1145/nnnnnnn.nnnnnnn", "doi:10.1007/DOI-NUMBER", "10.1214/YY-TN",
          "doi = {10.1007/xxxx}", "xnotdoi.org/10.2307/1969346"},
         "Sums of Primes Revisited", std::nullopt},
        {"the paper's own DOI", {"Widgets at Scale", "", "https://doi.org/10.5555/widgets.2022"}, "Widgets at Scale",
         "doi:10.5555/widgets.2022"},
    };
    for (const Case& c : cases) {
        norvex::testing::PdfSpec spec;
        spec.first_page = c.first_page;
        const std::string pdf = norvex::testing::make_pdf(spec);
        // Passes the worker's path explicitly instead of using the default extractor, so the test
        // runs the program named in the environment variable.
        ResolvedPdfImport r = resolve_pdf_import(pdf_dir_, pdf, dir(), kNoLimit, [&](std::string_view bytes) {
            return run_pdf_worker_reporting(worker, bytes);
        });
        EXPECT_EQ(r.paper.title, c.title) << c.name;
        EXPECT_EQ(r.identity ? std::optional<std::string>(r.identity->source_id) : std::nullopt, c.identity) << c.name;
        EXPECT_EQ(r.paper.source_id, local_pdf_source_id(pdf)) << c.name;
        // Without an accepted record the paper holds only what the page gave, and no authors were
        // extracted from it. A name here would have come from the cited work.
        if (!c.identity) {
            EXPECT_TRUE(r.paper.authors.empty()) << c.name;
        }
    }
}

// An extraction that ran and found nothing is not an error: the result is a paper with an empty
// title. With no id and no title there is nothing to look up, so no request goes out.
TEST_F(PdfIdentityTest, NothingExtractedAsksNobody) {
    ResolvedPdfImport r = resolve(Extracted{});
    EXPECT_EQ(requests(), 0u);
    EXPECT_FALSE(r.identity);
    EXPECT_EQ(r.paper.title, "");
    EXPECT_TRUE(r.paper.authors.empty());
}

// The fixture is 16 bytes long and the limit 4, so the size check has to refuse it.
TEST_F(PdfIdentityTest, StorageLimitRefusesBeforeExtraction) {
    try {
        resolve(complete("Anything"), 4);
        ADD_FAILURE() << "no error";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.kind(), ServiceError::PdfTooLarge);
    }
    // Both counters at zero prove the order: the limit is checked before the extractor runs and
    // before any lookup.
    EXPECT_EQ(extractions_, 0);
    EXPECT_EQ(requests(), 0u);
}

// Gives each test a database connection, a folder path and a ready request. The request has the
// same id by default, so importing twice in one test meets the same paper version again.
class ImportPdfTest : public testing::StoreTest {
protected:
    // Only names the folder. Tests that start without it also show that import_pdf creates it.
    fs::path pdfs() { return dir() / "pdfs"; }

    // The id is made up and is no hash of the bytes. import_pdf takes it as given, which lets the
    // tests send different bytes under one id.
    PdfImportRequest request(std::string id = "local:00000000000000aa") {
        SourcePaper p;
        p.source_id = std::move(id);
        p.version = 1;
        p.title = "Imported";
        p.source = "pdf";
        return {p, std::nullopt};
    }

    // Sorted because directory iteration has no fixed order. The folder must exist, or the
    // iterator throws. Comparing the whole list also shows that no "_upload_" temporary file was
    // left behind.
    std::vector<std::string> folder() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(pdfs())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The file name comes from id and version: the colon becomes an underscore and "v1.pdf" is added.
// The row must hold the same full path, or the library would point at another file than the one
// written.
TEST_F(ImportPdfTest, NewPaperGetsItsFileAndRecord) {
    ImportedPdf done = import_pdf(c(), pdfs(), "%PDF-one", std::nullopt, kNoLimit, request());
    EXPECT_EQ(done.source_id, "local:00000000000000aa");
    EXPECT_EQ(done.title, "Imported");
    EXPECT_EQ(folder(), (std::vector<std::string>{"local_00000000000000aav1.pdf"}));
    EXPECT_EQ(base::read_file(pdfs() / "local_00000000000000aav1.pdf"), "%PDF-one");
    auto row = query_paper_rows(c(), "local:00000000000000aa", 1);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->has_pdf);
    EXPECT_EQ(row->pdf_path, (pdfs() / "local_00000000000000aav1.pdf").string());
}

TEST_F(ImportPdfTest, SecondImportKeepsTheFileInPlace) {
    import_pdf(c(), pdfs(), "%PDF-one", std::nullopt, kNoLimit, request());
    // Same id and version but other bytes: the version row and its file are found, so the new
    // upload is dropped and the first content stays.
    import_pdf(c(), pdfs(), "%PDF-two", std::nullopt, kNoLimit, request());
    EXPECT_EQ(folder(), (std::vector<std::string>{"local_00000000000000aav1.pdf"}));
    EXPECT_EQ(base::read_file(pdfs() / "local_00000000000000aav1.pdf"), "%PDF-one");
}

TEST_F(ImportPdfTest, FileLeftUnrecordedIsRecorded) {
    // What a crash between the rename and the record leaves: the version row without a PDF and
    // its file in place.
    SourcePaper p = request().paper;
    // Inserting the paper alone leaves a row that has no PDF recorded.
    insert_paper(c(), p);
    fs::create_directories(pdfs());
    // Uses the very name that the import will work out for this id and version; under another name
    // the file would not be found in place.
    std::ofstream(pdfs() / "local_00000000000000aav1.pdf") << "%PDF-left";
    import_pdf(c(), pdfs(), "%PDF-new", std::nullopt, kNoLimit, request());
    // The row now records a PDF although the file was already there, and the folder still holds
    // just that one file.
    auto row = query_paper_rows(c(), "local:00000000000000aa", 1);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->has_pdf);
    EXPECT_EQ(row->pdf_path, (pdfs() / "local_00000000000000aav1.pdf").string());
    EXPECT_EQ(folder(), (std::vector<std::string>{"local_00000000000000aav1.pdf"}));
}

// The request's paper still has its local id and version 1. Both the returned id and the file name
// must follow the target instead.
TEST_F(ImportPdfTest, TargetNamesTheFile) {
    PdfImportRequest r = request();
    r.target = PdfImportTarget{"arxiv:2101.00001", 2};
    ImportedPdf done = import_pdf(c(), pdfs(), "%PDF-t", std::nullopt, kNoLimit, r);
    EXPECT_EQ(done.source_id, "arxiv:2101.00001");
    EXPECT_EQ(folder(), (std::vector<std::string>{"arxiv_2101.00001v2.pdf"}));
}

TEST_F(ImportPdfTest, RefusalsWriteNothing) {
    int64_t project = create_project(c(), {"gone", "", {}, {}, std::nullopt});
    // The project keeps its row, so the import must answer ProjectDeleted. The id 9999 was not
    // created here and gives ProjectNotFound.
    set_project_status(c(), project, ProjectStatus::Deleted);
    struct Case {
        const char* name;
        std::optional<int64_t> project;
        uint64_t limit;
        ServiceError::Kind kind;
    } cases[] = {
        {"over the limit", std::nullopt, 4, ServiceError::PdfTooLarge},
        {"deleted project", project, kNoLimit, ServiceError::ProjectDeleted},
        {"missing project", 9999, kNoLimit, ServiceError::ProjectNotFound},
    };
    // The cases share one database and folder, so anything that one refusal left behind would show
    // up in this case or the next.
    for (const Case& k : cases) {
        try {
            import_pdf(c(), pdfs(), "%PDF-one", k.project, k.limit, request());
            ADD_FAILURE() << k.name;
        } catch (const ServiceError& e) {
            EXPECT_EQ(e.kind(), k.kind) << k.name;
        }
        // Tests for existence first because folder() throws on a missing directory. Either no
        // folder or an empty one is accepted.
        EXPECT_FALSE(fs::exists(pdfs()) && !folder().empty()) << k.name;
        EXPECT_FALSE(query_paper_rows(c(), "local:00000000000000aa", 1)) << k.name;
    }
}

TEST_F(ImportPdfTest, ProjectLinked) {
    int64_t project = create_project(c(), {"reading", "", {}, {}, std::nullopt});
    import_pdf(c(), pdfs(), "%PDF-one", project, kNoLimit, request());
    // Counts rows of the link table itself, so exactly one link must have been written for the
    // project.
    EXPECT_EQ(count("SELECT COUNT(*) FROM PROJECT_TO_PAPER WHERE PROJECT_FK = ?", project), 1);
}

}  // namespace
}  // namespace norvex::core
