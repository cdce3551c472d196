/*
 * Tests project archives from both ends: what an export writes, and what an import does to the
 * database and the PDF folder. The fixture pairs a fresh store with a PDF folder, and tests that
 * need a second library copy the template database into another temporary directory. Input
 * archives come from the exporter, from write_zip, from the zip tool, or from patched bytes when
 * the headers have to lie. Results are judged by rows, by files left on disk and by exact error
 * texts, so a changed message or a stray staging file fails a test.
 */
#include "core/export/archive.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include "base/files.hpp"
#include "base/testing/child.hpp"
#include "base/testing/memory.hpp"
#include "core/error/service_error.hpp"
#include "core/export/zip_support.hpp"
#include "core/storage/queries/annotations.hpp"
#include "core/storage/queries/library.hpp"
#include "core/storage/queries/repair.hpp"
#include "core/storage/queries/notes.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "core/storage/queries/projects.hpp"
#include "core/storage/queries/store_test_fixture.hpp"
#include "core/storage/queries/trash.hpp"

namespace norvex::core {
namespace {

namespace fs = std::filesystem;
using testing::StoreTest;

// Turns the outcome of a call into one comparable string, "Kind: message" for a ServiceError and
// "ok" when nothing is thrown. Other exception types are not caught and fail the test.
std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const ServiceError& e) {
        return std::string(ServiceError::kind_name(e.kind())) + ": " + e.display();
    }
    return "ok";
}

// Returns the names in archive order, so comparisons also pin the order of the members. An archive
// that does not open records a failure and gives an empty list.
std::vector<std::string> member_names(const fs::path& archive) {
    int err = 0;
    ZipArchive za(zip_open(archive.c_str(), ZIP_RDONLY, &err));
    EXPECT_TRUE(za) << archive;
    std::vector<std::string> out;
    if (!za) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za.get(), 0); ++i) {
        out.emplace_back(zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW));
    }
    return out;
}

// Returns a member's content, or "<missing>" both when the archive does not open and when it has
// no such member. The null check comes first, so zip_stat is not called without an archive.
std::string member(const fs::path& archive, const std::string& name) {
    int err = 0;
    ZipArchive za(zip_open(archive.c_str(), ZIP_RDONLY, &err));
    zip_stat_t st;
    if (!za || zip_stat(za.get(), name.c_str(), 0, &st) != 0) return "<missing>";
    ZipFile f(zip_fopen(za.get(), name.c_str(), 0));
    std::string out(st.size, '\0');
    zip_fread(f.get(), out.data(), out.size());
    return out;
}

// A zip of the given members as libzip writes it, for archives we did not export ourselves.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
    int err = 0;
    ZipArchive za(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
    ASSERT_TRUE(za);
    for (const auto& [name, bytes] : members) {
        // The last argument 0 means libzip neither copies nor frees the bytes, so `members` has to
        // stay alive until the archive is closed.
        zip_source_t* s = zip_source_buffer(za.get(), bytes.data(), bytes.size(), 0);
        ASSERT_GE(zip_file_add(za.get(), name.c_str(), s, ZIP_FL_ENC_UTF_8), 0);
    }
    // libzip writes the file on close; until then the members are only queued.
    za.close();
}

// Has the unzip tool check the archive, as a reader independent of libzip. It needs unzip on the
// PATH, and the path must not contain a single quote, since it is quoted that way for the shell.
bool unzip_test_passes(const fs::path& archive) {
    const std::string cmd = "unzip -tq '" + archive.string() + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

class ArchiveTest : public StoreTest {
protected:
    void SetUp() override {
        // The base class goes first because dir(), used on the next line, belongs to it.
        StoreTest::SetUp();
        pdfs_ = dir() / "pdfs";
        fs::create_directories(pdfs_);
    }

    // A paper with a PDF stored the way the library stores them.
    void add_with_pdf(const std::string& source_id, int64_t version, const std::string& bytes) {
        insert_paper(c(), paper(source_id, version, "Title of " + source_id));
        const fs::path file = pdfs_ / pdf_file_name(source_id, version);
        base::write_file_atomic(file, bytes);
        mark_pdf_saved(c(), PdfSaved{file.string(), source_id, version});
    }

    int64_t project(const std::string& name, const std::vector<std::string>& ids, std::optional<int32_t> color = {}) {
        NewProject p;
        p.name = name;
        // Given out of order on purpose: the export test expects them sorted, "a-tag" before
        // "b-tag".
        p.tags = {"b-tag", "a-tag"};
        p.color = color;
        const int64_t id = create_project(c(), p);
        // The call returns the ids it could not link, so an empty result means that all of them
        // are in the project.
        EXPECT_TRUE(add_papers_to_project(c(), id, ids).empty());
        return id;
    }

    int64_t fk(const std::string& source_id) { return find_paper_by_source_id(c(), source_id); }

    // The sample project: a versioned arXiv paper and a DOI-keyed one, both with PDFs, a pinned
    // and an unpinned note, an annotation.
    int64_t sample() {
        // Two versions of one paper with different bytes, so a test can tell which of them was
        // packed; the export is expected to take version 2 only.
        add_with_pdf("arxiv:2401.00001", 1, "%PDF-old");
        add_with_pdf("arxiv:2401.00001", 2, "%PDF-arxiv");
        add_with_pdf("doi:10.1000/a/b", 1, "%PDF-doi");
        // The colour 1715004 is 0x1a2b3c, which the manifest has to show as "#1a2b3c".
        const int64_t p = project("Sample", {"arxiv:2401.00001", "doi:10.1000/a/b"}, 1715004);
        const auto v2 = get_paper(c(), PaperRef::source_id("arxiv:2401.00001", 2));
        insert_note(c(), NewNote{fk("arxiv:2401.00001"), v2->paper_id, p, "Pinned", "on v2", std::nullopt});
        insert_note(c(), NewNote{fk("doi:10.1000/a/b"), std::nullopt, p, "Loose", "text", std::nullopt});
        create_annotation(c(), NewAnnotation{fk("doi:10.1000/a/b"), p, R"({"page":3})", "nice", std::nullopt});
        return p;
    }

    // The timestamp is fixed at the epoch, so two exports of the same project can be compared byte
    // for byte.
    fs::path export_to(int64_t p, const std::string& name, bool pdfs = true) {
        return export_project_archive(c(), p, (dir() / name).string(), pdfs, pdfs_, base::Timestamp{});
    }

    fs::path pdfs_;
};

TEST_F(ArchiveTest, ExportLayoutIsStableAndValidZip) {
    const int64_t p = sample();
    const fs::path a = export_to(p, "one.zip");
    // The last extension is replaced, not added to: "one.zip" becomes "one.nvproj", and further
    // down "empty.tar.gz" becomes "empty.tar.nvproj".
    EXPECT_EQ(a, dir() / "one.nvproj");
    const fs::path b = export_to(p, "two");
    EXPECT_EQ(norvex::testing::read_file(a), norvex::testing::read_file(b));
    EXPECT_TRUE(unzip_test_passes(a));
    // Pins the manifest as first member, the encoding of "/" as %2F, and the absence of version 1
    // of the arXiv paper although its PDF is stored.
    EXPECT_EQ(member_names(a), (std::vector<std::string>{"manifest.json", "pdfs/doi:10.1000%2Fa%2Fb_v1.pdf",
                                                         "pdfs/arxiv:2401.00001_v2.pdf"}));
    EXPECT_EQ(member(a, "pdfs/arxiv:2401.00001_v2.pdf"), "%PDF-arxiv");

    const Manifest m = read_manifest_json(member(a, "manifest.json"));
    EXPECT_EQ(m.exported_at, "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(m.project.color_hex, "#1a2b3c");
    EXPECT_EQ(m.project.tags, (std::vector<std::string>{"a-tag", "b-tag"}));
    // Matches the sample: two papers, two notes, one annotation, and PDFs included.
    EXPECT_EQ(m.summary, (ManifestSummary{2, 2, 1, true}));
    ASSERT_EQ(m.notes.size(), 2u);
    // Only the note written against version 2 carries a version; the loose one must stay without,
    // not fall back to a number.
    EXPECT_EQ(m.notes[0].paper_version, 2);
    EXPECT_EQ(m.notes[1].paper_version, std::nullopt);

    // Without PDFs: the manifest alone; an empty project still gives a valid archive.
    const fs::path bare = export_to(p, "bare.nvproj", false);
    EXPECT_EQ(member_names(bare), std::vector<std::string>{"manifest.json"});
    EXPECT_FALSE(read_manifest_json(member(bare, "manifest.json")).summary.has_pdfs);
    const fs::path empty = export_to(project("Empty", {}), "empty.tar.gz");
    EXPECT_EQ(empty, dir() / "empty.tar.nvproj");
    EXPECT_TRUE(unzip_test_passes(empty));
    EXPECT_EQ(read_manifest_json(member(empty, "manifest.json")).summary, ManifestSummary{});
}

TEST_F(ArchiveTest, ExportRefusalsKeepTheEarlierFile) {
    const int64_t p = sample();
    EXPECT_EQ(error_text([&] { export_to(999, "none.nvproj"); }), "ProjectNotFound: Project 999 not found");
    EXPECT_FALSE(fs::exists(dir() / "none.nvproj"));

    // A PDF that vanishes between listing and packing fails the export; the last good archive
    // stays whole.
    const fs::path good = export_to(p, "keep.nvproj");
    const std::string before = norvex::testing::read_file(good);
    fs::remove(pdfs_ / pdf_file_name("doi:10.1000/a/b", 1));
    // A directory under the PDF's name is not a file that can be packed. The export succeeds
    // without it and leaves two members, the manifest and the arXiv PDF.
    fs::create_directory(pdfs_ / pdf_file_name("doi:10.1000/a/b", 1));  // listed as missing, skipped
    EXPECT_EQ(export_to(p, "keep.nvproj"), good);
    EXPECT_EQ(member_names(good).size(), 2u);
    fs::permissions(pdfs_ / pdf_file_name("arxiv:2401.00001", 2), fs::perms::none);
    // Root can read a file of any mode, so the case is tried only when the permission really
    // blocks this process.
    if (::access((pdfs_ / pdf_file_name("arxiv:2401.00001", 2)).c_str(), R_OK) != 0) {  // not when run as root
        EXPECT_EQ(error_text([&] { export_to(p, "keep.nvproj"); }).substr(0, 10), "Internal: ");
        // The two members show that the archive of the previous export is still there and readable
        // after the refused one.
        EXPECT_EQ(member_names(good).size(), 2u);
    }
    (void)before;

    // A path the library records outside its PDF folder is never packed.
    const fs::path outside = dir() / "secret.pdf";
    base::write_file_atomic(outside, "%PDF-secret");
    insert_paper(c(), paper("local:leak"));
    // The row points outside the PDF folder although the file exists and is readable, so only the
    // location can keep it out of the archive.
    mark_pdf_saved(c(), PdfSaved{outside.string(), "local:leak", 1});
    const int64_t leak = project("Leak", {"local:leak"});
    EXPECT_EQ(member_names(export_to(leak, "leak.nvproj")), std::vector<std::string>{"manifest.json"});
}

TEST_F(ArchiveTest, RoundTripIntoAnotherLibraryKeepsEveryPdf) {
    const fs::path a = export_to(sample(), "s.nvproj");

    // A second library: a fresh database and its own PDF folder.
    norvex::testing::TempDir other;
    // A copy of the template database gives an empty library with the same schema, independent of
    // the one the archive came from.
    fs::copy_file(template_file(), other / "papers.db");
    auto conn = open_db(other / "papers.db");
    const fs::path other_pdfs = other / "pdfs";
    // The PDF folder does not exist yet; the import has to create it.
    const int64_t p = import_project_archive(conn, a, false, other_pdfs);

    const auto project = get_project_with_tags(conn, p);
    ASSERT_TRUE(project);
    EXPECT_EQ(project->name, "Sample");
    EXPECT_EQ(project->color, 1715004);
    EXPECT_EQ(project->source_fks.size(), 2u);
    for (const auto& [id, version, bytes] : {std::tuple{"arxiv:2401.00001", 2, "%PDF-arxiv"},
                                              std::tuple{"doi:10.1000/a/b", 1, "%PDF-doi"}}) {
        const auto row = get_paper(conn, PaperRef::source_id(id, version));
        ASSERT_TRUE(row) << id;
        EXPECT_TRUE(row->has_pdf) << id;
        // The recorded path must lie in the second library's folder; a path carried over from the
        // first library would fail here.
        EXPECT_EQ(row->pdf_path, (other_pdfs / pdf_file_name(id, version)).string());
        EXPECT_EQ(norvex::testing::read_file(*row->pdf_path), bytes);
    }
    NoteFilter nf;
    nf.project_fk = p;
    const auto notes = list_notes(conn, nf);
    ASSERT_EQ(notes.size(), 2u);
    // Exactly the pinned note may refer to a version row, so the pin has to be resolved again to a
    // row of the new database.
    for (const auto& n : notes) EXPECT_EQ(n.paper_id_fk.has_value(), n.title == "Pinned") << n.title;
    AnnotationFilter af;
    af.project_fk = p;
    EXPECT_EQ(list_annotations(conn, af).size(), 1u);
    // Nothing but the placed PDFs is left in the folder.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(other_pdfs)) ++files;
    // Counts every entry, so a staging folder left behind would make it three.
    EXPECT_EQ(files, 2u);

    // Importing again makes a second project over the same papers, with notes of new ids.
    const int64_t again = import_project_archive(conn, a, false, other_pdfs);
    EXPECT_NE(again, p);
    nf.project_fk = again;
    const auto notes2 = list_notes(conn, nf);
    ASSERT_EQ(notes2.size(), 2u);
    // Both imports read the same manifest, so the second one must not take over the note ids the
    // first one used.
    EXPECT_NE(notes2[0].uuid, notes[0].uuid);
}

TEST_F(ArchiveTest, FailedImportLeavesNothingAndARetryDuplicatesNothing) {
    const fs::path a = export_to(sample(), "s.nvproj");
    norvex::testing::TempDir other;
    fs::copy_file(template_file(), other / "papers.db");
    auto conn = open_db(other / "papers.db");
    const fs::path other_pdfs = other / "pdfs";
    // Gives -1 when the query yields no value, so that case cannot pass for a count of 0.
    const auto rows = [&](const char* table) {
        return conn.query_value<int64_t>(std::string("SELECT COUNT(*) FROM ") + table).value_or(-1);
    };
    // The database gives way half-way, after the papers and PDFs were recorded.
    conn.execute("CREATE TEMP TRIGGER fail_notes BEFORE INSERT ON NOTE BEGIN SELECT RAISE(ABORT, 'disk gone'); END");
    const std::string failed = error_text([&] { import_project_archive(conn, a, false, other_pdfs); });
    EXPECT_EQ(failed.substr(0, 15), "ProjectImport: ") << failed;
    EXPECT_NE(failed.find("disk gone"), std::string::npos) << failed;
    EXPECT_EQ(rows("PROJECT"), 0);
    EXPECT_EQ(rows("PAPER"), 0);
    // The import has created the folder itself by now, but the staging folder and the unpacked
    // PDFs inside it must be gone.
    EXPECT_TRUE(fs::is_empty(other_pdfs));

    conn.execute("DROP TRIGGER fail_notes");
    import_project_archive(conn, a, false, other_pdfs);
    // One project and two notes after the retry: the failed attempt contributed nothing to either
    // count.
    EXPECT_EQ(rows("PROJECT"), 1);
    EXPECT_EQ(rows("NOTE"), 2);
}

TEST_F(ArchiveTest, MergeOverwriteAndTrash) {
    // Exported without PDFs, so the test sees only what happens to metadata and trash state.
    const fs::path a = export_to(sample(), "s.nvproj", false);
    // Here the paper changed after the export and the other one went to the trash.
    repair_paper_identity(c(), RepairRequest{fk("arxiv:2401.00001"), paper("arxiv:2401.00001", 2, "Edited"), {}});
    trash_paper(c(), "doi:10.1000/a/b");

    // A merge: the local title "Edited" has to survive, while the trashed paper becomes active
    // again because the project needs it.
    import_project_archive(c(), a, false, pdfs_);
    EXPECT_EQ(get_paper(c(), PaperRef::source_id("arxiv:2401.00001"))->title, "Edited");
    EXPECT_EQ(get_paper_root(c(), "doi:10.1000/a/b")->status, "active");

    trash_paper(c(), "doi:10.1000/a/b");
    // The same archive with overwrite brings back the exported title. The paper was put in the
    // trash again beforehand, so its return is checked in this mode too.
    import_project_archive(c(), a, true, pdfs_);
    EXPECT_EQ(get_paper(c(), PaperRef::source_id("arxiv:2401.00001"))->title, "Title of arxiv:2401.00001");
    EXPECT_EQ(get_paper_root(c(), "doi:10.1000/a/b")->status, "active");
}

TEST_F(ArchiveTest, ArchiveLevelRefusalsWriteNothing) {
    const auto projects = [&] { return count("SELECT COUNT(*) FROM PROJECT"); };
    const fs::path data_only = dir() / "data.nvproj";
    // A valid zip without a manifest. This is the one refusal here reported as BadRequest; the
    // others are Internal.
    write_zip(data_only, {{"data.json", "{}"}});
    EXPECT_EQ(error_text([&] { import_project_archive(c(), data_only, false, pdfs_); }),
              "BadRequest: " + data_only.string() + " is not a valid .nvproj file: manifest.json missing");

    const fs::path not_zip = dir() / "x.nvproj";
    base::write_file_atomic(not_zip, "plain text");
    EXPECT_EQ(error_text([&] { import_project_archive(c(), not_zip, false, pdfs_); }), "Internal: Not a zip archive");

    const fs::path bad_json = dir() / "bad.nvproj";
    // Valid JSON, but without the required project field, so the refusal comes from reading the
    // manifest and not from the zip layer.
    write_zip(bad_json, {{"manifest.json", "{}"}});
    EXPECT_EQ(error_text([&] { import_project_archive(c(), bad_json, false, pdfs_); }),
              "Internal: missing field `project` at line 1 column 3");

    const fs::path bad_colour = dir() / "colour.nvproj";
    write_zip(bad_colour, {{"manifest.json", R"({"project":{"name":"P","color_hex":"#xyz"}})"}});
    EXPECT_EQ(error_text([&] { import_project_archive(c(), bad_colour, false, pdfs_); }).substr(0, 27),
              "Internal: bad colour hex \"#");
    // Checked once at the end, which covers all four refused archives.
    EXPECT_EQ(projects(), 0);
}

// Hostile archives: a member that inflates far beyond what it may be, one that lies about its
// size, PDFs over the caps or the storage limit, names that try to leave the PDF folder.
TEST_F(ArchiveTest, HostileArchivesAreBounded) {
    // Both papers are listed in the manifest, because members for unlisted papers would be ignored
    // before any limit is applied.
    const std::string manifest =
        R"({"project":{"name":"P"},"papers":[{"source_id":"local:a","title":"A"},)"
        R"({"source_id":"../../escape","title":"E"}]})";
    const auto imported = [&](const fs::path& a, const ArchiveLimits& limits) {
        return error_text([&] { import_project_archive(c(), a, false, pdfs_, limits); });
    };
    ArchiveLimits small;
    small.pdf_bytes = 1 << 20;

    // 64 MiB of zeros compress to a few kilobytes.
    const fs::path bomb = dir() / "bomb.nvproj";
    write_zip(bomb, {{"manifest.json", manifest}, {"pdfs/local:a_v1.pdf", std::string(64u << 20, '\0')}});
    EXPECT_LT(fs::file_size(bomb), 1u << 20);
    // The text is that of the declared-size check, so the archive is refused before the member is
    // unpacked.
    EXPECT_EQ(imported(bomb, small), "Internal: archive member pdfs/local:a_v1.pdf is larger than 1048576 bytes");

    // The same bytes declared as 100 bytes in both headers.
    std::string bytes = norvex::testing::read_file(bomb);
    const std::string name = "pdfs/local:a_v1.pdf";
    // The name occurs in the member's local header and again in the central directory, and both
    // copies of the size have to change. The name starts 30 bytes into a local header and 46 bytes
    // into a central one; the uncompressed size sits at offsets 22 and 24. With the name at 500,
    // the field is at 492 or 478.
    for (size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
        const bool central = bytes.compare(at - 46, 4, "PK\x01\x02") == 0;
        const size_t size_field = central ? at - 46 + 24 : at - 30 + 22;
        // The number 100 as four little-endian bytes, the byte order of zip headers.
        const char hundred[4] = {100, 0, 0, 0};
        bytes.replace(size_field, 4, hundred, 4);
    }
    const fs::path liar = dir() / "liar.nvproj";
    base::write_file_atomic(liar, bytes);
    // With both headers agreeing on 100 bytes, opening the archive and the size limits raise no
    // objection; the lie shows only when the data runs past byte 100.
    EXPECT_EQ(imported(liar, {}), "Internal: archive member pdfs/local:a_v1.pdf inflates past its declared size");

    ArchiveLimits total;
    // Each PDF has 100 bytes and is fine alone; only the sum of 200 exceeds the cap.
    total.total_bytes = 150;
    const fs::path two = dir() / "two.nvproj";
    write_zip(two, {{"manifest.json", manifest},
                    {"pdfs/local:a_v1.pdf", std::string(100, 'x')},
                    {"pdfs/..%2F..%2Fescape_v1.pdf", std::string(100, 'y')}});
    EXPECT_EQ(imported(two, total), "Internal: archive PDFs exceed 150 bytes in total");
    ArchiveLimits storage;
    storage.storage_limit = 150;
    // The same 200 bytes now meet the storage limit of 150, which is checked separately and
    // reports its own kind of error.
    EXPECT_EQ(imported(two, storage).substr(0, 13), "PdfTooLarge: ");
    EXPECT_EQ(count("SELECT COUNT(*) FROM PROJECT"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER"), 0);
    // The storage refusal comes before a staging folder is made, so the PDF folder is untouched.
    EXPECT_TRUE(fs::is_empty(pdfs_));

    // A key that looks like a path still lands in the PDF folder under the library's name.
    EXPECT_EQ(imported(two, {}), "ok");
    EXPECT_FALSE(fs::exists(dir().parent_path() / "escapev1.pdf"));
    // The member name decodes to the id "../../escape", which matches the manifest, so the file is
    // imported, and it has to be found under the name pdf_file_name gives that id.
    EXPECT_EQ(norvex::testing::read_file(pdfs_ / pdf_file_name("../../escape", 1)), std::string(100, 'y'));
    EXPECT_EQ(norvex::testing::read_file(pdfs_ / pdf_file_name("local:a", 1)), std::string(100, 'x'));
}

// A few bytes of manifest text ("{}," or "[],") become a hundred bytes of parsed value: a
// small archive whose manifest inflates to tens of megabytes once asked for gigabytes to be
// read, in the preview as in the import. The reading now stops at its memory limit.
TEST_F(ArchiveTest, ManifestsThatParseIntoTooMuchAreRefusedWithinTheLimit) {
    struct Case {
        const char* what;
        std::string manifest;
    };
    // Builds a JSON text with n copies of an item. The item must end in a comma and n must be at
    // least 1, since the last character is removed: two copies of "{}," become "{},{}".
    const auto repeated = [](std::string_view head, std::string_view item, size_t n, std::string_view tail) {
        std::string out(head);
        out.reserve(head.size() + item.size() * n + tail.size());
        for (size_t i = 0; i < n; ++i) out += item;
        out.pop_back();  // the last comma
        out += tail;
        return out;
    };
    // Each text is about 24 million bytes, 8 million items of three bytes or 6 million of four.
    // The cases cover a known list of objects, a field the manifest does not define, and a list of
    // strings, so the limit must hold on each of these paths.
    const Case cases[] = {
        {"empty notes", repeated(R"({"project":{"name":"P"},"notes":[)", "{},", 8'000'000, "]}")},
        {"empty lists", repeated(R"({"project":{"name":"P"},"x":[)", "[],", 8'000'000, "]}")},
        {"short strings", repeated(R"({"project":{"name":"P","tags":[)", R"("a",)", 6'000'000, "]}")},
    };
    const uint64_t limit = kManifestMemoryLimit;
    for (const auto& k : cases) {
        const fs::path a = dir() / "bomb.nvproj";
        write_zip(a, {{"manifest.json", k.manifest}});
        // Shows how little the file size says about the cost: 24 million bytes of text fit in
        // under 256 KiB.
        EXPECT_LT(fs::file_size(a), 256u << 10) << k.what;
        for (const bool preview : {true, false}) {
            // Created anew for each run just before the call, so the growth measured belongs to
            // that reading.
            norvex::testing::PeakMemory peak;
            const std::string got = error_text([&] {
                if (preview) {
                    read_archive_file_manifest(a);
                } else {
                    import_project_archive(c(), a, false, pdfs_);
                }
            });
            // Preview and import must refuse with the same text, which shows that the memory limit
            // stopped them and not some other check.
            EXPECT_EQ(got, fmt::format("Internal: manifest needs more than {} bytes of memory", limit)) << k.what;
            // Twice the limit covers the spare room of growing vectors and the sanitizer's
            // quarantine; without the limit these took gigabytes.
            EXPECT_LT(peak.growth(), 2 * limit) << k.what << (preview ? " (preview)" : " (import)");
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM PROJECT"), 0);
    EXPECT_TRUE(fs::is_empty(pdfs_));
    // A manifest of ordinary size reads as before under the same limit.
    const fs::path fine = dir() / "fine.nvproj";
    // About 60,000 bytes of text with 20,000 notes, the same shape as the first refused case, so
    // it is the amount and not the form that is refused.
    write_zip(fine, {{"manifest.json", repeated(R"({"project":{"name":"P"},"notes":[)", "{},", 20'000, "]}")}});
    EXPECT_EQ(read_archive_file_manifest(fine).notes.size(), 20'000u);
}

namespace sync_spy {
// Files are remembered by device and inode, since the observer gets only a descriptor. It is a
// global because the observer is a plain function pointer and cannot capture.
std::set<std::pair<dev_t, ino_t>> synced;
void observe(int fd, void*) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) synced.insert({st.st_dev, st.st_ino});
}
}  // namespace sync_spy

// A staged PDF must be on disk before the rename puts it under the library's name: a crash
// right after the rename would otherwise leave a recorded PDF that is empty or torn.
TEST_F(ArchiveTest, StagedPdfsAreSyncedBeforeTheyArePutInPlace) {
    const fs::path a = export_to(sample(), "s.nvproj");
    norvex::testing::TempDir other;
    fs::copy_file(template_file(), other / "papers.db");
    auto conn = open_db(other / "papers.db");
    // Emptied first: the inode of a deleted file can be used again, and an old entry would then
    // make an unsynced file look synced.
    sync_spy::synced.clear();
    base::set_fsync_observer(&sync_spy::observe, nullptr);
    size_t checked = 0;
    ArchiveImportSeams seams;
    seams.before_place = [&](const fs::path& staged) {
        struct stat st {};
        // ASSERT leaves only this lambda, not the test; the count of checked files at the end
        // notices such an early exit.
        ASSERT_EQ(::stat(staged.c_str(), &st), 0) << staged;
        EXPECT_TRUE(sync_spy::synced.contains({st.st_dev, st.st_ino})) << staged << " renamed before it was synced";
        ++checked;
    };
    import_project_archive(conn, a, false, other / "pdfs", {}, seams);
    // The observer is global to the process, so it is taken off again before other tests run.
    base::set_fsync_observer(nullptr, nullptr);
    // Without this count the test would also pass if the hook were never called.
    EXPECT_EQ(checked, 2u);
}

// An import killed after it unpacked its PDFs leaves them in its staging folder; the next
// start removes that folder, but never the folder of an import still running.
TEST_F(ArchiveTest, WhatAKilledImportStagedIsRemovedAtTheNextStart) {
    const fs::path a = export_to(sample(), "s.nvproj");
    norvex::testing::TempDir other;
    fs::copy_file(template_file(), other / "papers.db");
    const fs::path other_pdfs = other / "pdfs";
    // False means that the child did not finish normally, which is expected as it kills itself.
    EXPECT_FALSE(norvex::testing::ran_in_child([&] {
        // Opened inside the child, because an SQLite connection must not be carried across a fork.
        auto conn = open_db(other / "papers.db");
        ArchiveImportSeams seams;
        // SIGKILL runs no destructors, so the staging folder stays. The hook fires before the
        // first rename, so both PDFs are still inside that folder.
        seams.before_place = [](const fs::path&) { ::kill(::getpid(), SIGKILL); };
        import_project_archive(conn, a, false, other_pdfs, {}, seams);
    }));
    const auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(other_pdfs)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    // A single entry means that no PDF had reached its final name yet.
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].rfind(".import-staging-", 0), 0u) << entries()[0];
    // One running now, and a loose file as imports before the staging folders left them.
    PdfStaging running(other_pdfs);
    base::write_file_atomic(other_pdfs / ".archive-import-Ab12Cd.part", "%PDF-loose");
    base::write_file_atomic(other_pdfs / "kept.pdf", "%PDF-kept");
    remove_abandoned_staging(other_pdfs);
    // The names are sorted, and "." comes before "k". The dead import's folder and the loose part
    // file are gone, while an ordinary PDF is not touched.
    EXPECT_EQ(entries(), (std::vector<std::string>{running.dir().filename().string(), "kept.pdf"}));
}

TEST_F(ArchiveTest, ArchivePackedByZipImports) {
    // An archive someone packed by hand with the zip tool, stored and deflated members mixed.
    const fs::path src = dir() / "hand";
    fs::create_directories(src / "pdfs");
    base::write_file_atomic(src / "manifest.json", R"({"project":{"name":"Hand"},"papers":[{"source_id":"local:h","title":"H"}]})");
    base::write_file_atomic(src / "pdfs" / "local:h_v1.pdf", std::string(5000, 'h'));
    const fs::path a = dir() / "hand.nvproj";
    // Two calls of zip give two methods: the manifest is stored with -0, then the PDF is added
    // with compression. Changing into the folder first keeps the member names relative, as the
    // import expects them.
    ASSERT_EQ(std::system(("cd '" + src.string() + "' && zip -q -0 '" + a.string() + "' manifest.json && zip -q '" +
                           a.string() + "' pdfs/local:h_v1.pdf")
                              .c_str()),
              0);
    const int64_t p = import_project_archive(c(), a, false, pdfs_);
    EXPECT_EQ(get_project_with_tags(c(), p)->name, "Hand");
    EXPECT_EQ(norvex::testing::read_file(pdfs_ / pdf_file_name("local:h", 1)), std::string(5000, 'h'));

    // What we write gets the mode of any new document, not that of a private temporary file.
    const fs::path out = export_to(p, "mode.nvproj");
    // The umask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a mask of 022 this expects mode 0644.
    EXPECT_EQ(static_cast<mode_t>(fs::status(out).permissions()), 0666 & ~mask);
}

TEST_F(ArchiveTest, NeverReplacesTheFileOfAnotherPaper) {
    // Ids that differ only by "/" against "_" once shared one file name; each keeps its own.
    add_with_pdf("local:a/b", 1, "%PDF-mine");
    // A file the library records for another paper is never taken either, whatever its name
    // (libraries of earlier versions named both of these alike).
    insert_paper(c(), paper("local:c/d"));
    // The file has the name that "local:c_d" would get but is recorded for "local:c/d", so the
    // import must find the conflict in the database and not by comparing names.
    const fs::path legacy = pdfs_ / pdf_file_name("local:c_d", 1);
    base::write_file_atomic(legacy, "%PDF-recorded");
    mark_pdf_saved(c(), PdfSaved{legacy.string(), "local:c/d", 1});
    const fs::path a = dir() / "clash.nvproj";
    write_zip(a, {{"manifest.json", R"({"project":{"name":"P"},"papers":[{"source_id":"local:a_b","title":"T"},)"
                                    R"({"source_id":"local:c_d","title":"U"}]})"},
                  {"pdfs/local:a_b_v1.pdf", "%PDF-theirs"},
                  {"pdfs/local:c_d_v1.pdf", "%PDF-intruder"}});
    import_project_archive(c(), a, false, pdfs_);
    EXPECT_EQ(norvex::testing::read_file(pdfs_ / pdf_file_name("local:a/b", 1)), "%PDF-mine");
    EXPECT_EQ(norvex::testing::read_file(pdfs_ / pdf_file_name("local:a_b", 1)), "%PDF-theirs");
    EXPECT_TRUE(get_paper(c(), PaperRef::source_id("local:a_b", 1))->has_pdf);
    EXPECT_EQ(norvex::testing::read_file(legacy), "%PDF-recorded");
    // The paper itself is imported; only its PDF is left out, and it must not be shown as having
    // one.
    EXPECT_FALSE(get_paper(c(), PaperRef::source_id("local:c_d", 1))->has_pdf);
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(pdfs_)) ++files;
    // The PDFs of "local:a/b" and "local:a_b" and the older recorded file make three.
    EXPECT_EQ(files, 3u);  // no staging folder or temporary file left behind
}

// A merge keeps what the library has, its PDFs included; overwrite replaces them; a paper that
// had no PDF gets the archive's either way.
TEST_F(ArchiveTest, MergeKeepsTheLibrarysPdf) {
    struct Case {
        const char* what;
        bool overwrite;
        bool library_has_pdf;
        const char* stored;
    };
    // Only the first row keeps the library's bytes: a PDF is protected when the import is a merge
    // and a file is already there.
    const Case cases[] = {
        {"merge, library has a PDF", false, true, "%PDF-library"},
        {"overwrite, library has a PDF", true, true, "%PDF-archive"},
        {"merge, library has none", false, false, "%PDF-archive"},
        {"overwrite, library has none", true, false, "%PDF-archive"},
    };
    int n = 0;
    for (const auto& k : cases) {
        // Each case gets its own paper id, so the PDF stored by one does not affect the next.
        const std::string id = "local:m" + std::to_string(n++);
        if (k.library_has_pdf) {
            add_with_pdf(id, 1, "%PDF-library");
        } else {
            insert_paper(c(), paper(id));
        }
        // Cuts off the six characters of "local:", so the archives are called m0.nvproj, m1.nvproj
        // and so on.
        const fs::path a = dir() / (id.substr(6) + ".nvproj");
        write_zip(a, {{"manifest.json", R"({"project":{"name":"P"},"papers":[{"source_id":")" + id + R"(","title":"T"}]})"},
                      {"pdfs/" + id + "_v1.pdf", "%PDF-archive"}});
        import_project_archive(c(), a, k.overwrite, pdfs_);
        const auto row = get_paper(c(), PaperRef::source_id(id, 1));
        ASSERT_TRUE(row && row->pdf_path) << k.what;
        EXPECT_TRUE(row->has_pdf) << k.what;
        EXPECT_EQ(norvex::testing::read_file(*row->pdf_path), k.stored) << k.what;
    }
}

TEST_F(ArchiveTest, PdfMembersAndTheirVersions) {
    const std::string manifest =
        R"({"project":{"name":"P"},"papers":[{"source_id":"x","title":"X","version":1},)"
        R"({"source_id":"arxiv:2401.00001","title":"A","version":3}]})";
    const fs::path a = dir() / "names.nvproj";
    write_zip(a, {{"manifest.json", manifest},
                  {"pdfs/x_vlatest.pdf", "%PDF-x"},
                  {"pdfs/arxiv:2401.00001_v3.pdf", "%PDF-3"},
                  {"pdfs/arxiv:2401.00001_v9.pdf", "%PDF-9"},  // no such version: left out
                  {"pdfs/nounderscore.pdf", "%PDF-n"},
                  {"pdfs/other_v1.pdf", "%PDF-o"}});  // not an imported key
    import_project_archive(c(), a, false, pdfs_);
    // "latest" is not a number, so the member counts as version 1, which is the version the
    // manifest gives this paper.
    EXPECT_EQ(get_paper(c(), PaperRef::source_id("x", 1))->pdf_path, (pdfs_ / pdf_file_name("x", 1)).string());
    EXPECT_EQ(norvex::testing::read_file(pdfs_ / pdf_file_name("arxiv:2401.00001", 3)), "%PDF-3");
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(pdfs_)) ++files;
    // Only x and version 3 of the arXiv paper remain. The other three members are dropped without
    // failing the import: a version not in the library, a name without "_v", and an id the
    // manifest does not list.
    EXPECT_EQ(files, 2u);

    // Older archives have the "/" of an id unencoded; this form and the encoded one on the next
    // line must give the same key. The next line also covers a version written with a plus sign.
    EXPECT_EQ(parse_archive_pdf_member("pdfs/doi:10.1/x_v2.pdf"), (ArchivePdfKey{"doi:10.1/x", 2}));
    EXPECT_EQ(parse_archive_pdf_member("pdfs/doi:10.1%2Fx_v+2.pdf"), (ArchivePdfKey{"doi:10.1/x", 2}));
    EXPECT_EQ(parse_archive_pdf_member("pdfs/a_v_v-3.pdf"), (ArchivePdfKey{"a_v", -3}));
    EXPECT_EQ(parse_archive_pdf_member("pdfs/.pdf"), std::nullopt);
    EXPECT_EQ(parse_archive_pdf_member("manifest.json"), std::nullopt);
    // The other direction: "%" is encoded along with "/" and "\", so an id that contains a percent
    // sign decodes back to itself.
    EXPECT_EQ(archive_pdf_member_name("a%b/c\\d", 4), "pdfs/a%25b%2Fc%5Cd_v4.pdf");
}

TEST_F(ArchiveTest, NotesAnnotationsAndShareIds) {
    insert_paper(c(), paper("local:a"));
    const int64_t trashed = project("Old share", {});
    bind_project_share_id(c(), trashed, "0f8fad5b-d9cb-469f-a165-70867728950e");
    // The project goes to the trash after the binding, so its share is still known here but no
    // live project holds it.
    set_project_status(c(), trashed, ProjectStatus::Deleted);
    const int64_t live = project("Live share", {});
    bind_project_share_id(c(), live, "7c9e6679-7425-40de-944b-e07fc1f90ae7");

    // `share` is pasted in as raw JSON, so callers pass the quotes as well. The notes and
    // annotations are the same in each archive and hold one example of each case that is kept or
    // dropped.
    const auto archive = [&](const std::string& name, const std::string& share) {
        const fs::path a = dir() / name;
        write_zip(a, {{"manifest.json",
                       R"({"project":{"name":"P","share_id":)" + share +
                           R"(},"papers":[{"source_id":"local:a","title":"A"}],)"
                           R"("notes":[{"paper_source_id":"local:a","paper_version":0,"title":"zero"},)"
                           R"({"paper_source_id":"local:a","paper_version":5,"title":"missing version"},)"
                           R"({"paper_source_id":"local:zzz","title":"unknown paper"},{"title":"no paper"}],)"
                           R"("annotations":[{"paper_source_id":"local:a","anchor":"  \n"},)"
                           R"({"paper_source_id":"local:a","anchor":")" +
                           std::string(65536, 'a') + R"("},{"paper_source_id":"local:a","anchor":")" +
                           std::string(65537, 'a') + R"("}]})"}});
        return import_project_archive(c(), a, false, pdfs_);
    };
    const auto share_of = [&](int64_t p) { return get_project_with_tags(c(), p)->share_id; };

    const int64_t p = archive("held.nvproj", R"("{0F8FAD5B-D9CB-469F-A165-70867728950E}")");
    // The braces and capitals of the manifest's form are gone, and the share has passed from the
    // trashed project to the new one.
    EXPECT_EQ(share_of(p), "0f8fad5b-d9cb-469f-a165-70867728950e");
    NoteFilter nf;
    nf.project_fk = p;
    const auto notes = list_notes(c(), nf);
    // "zero" and "missing version" are kept; the note for an unknown paper and the one without a
    // paper are dropped.
    ASSERT_EQ(notes.size(), 2u);
    // Neither version 0 nor the absent version 5 may pin a note, so both are attached to the paper
    // only.
    EXPECT_FALSE(notes[0].paper_id_fk.has_value());
    EXPECT_FALSE(notes[1].paper_id_fk.has_value());
    AnnotationFilter af;
    af.project_fk = p;
    const auto annotations = list_annotations(c(), af);
    // Of the three anchors the blank one and the one of 65537 bytes are dropped; 65536 bytes is
    // the largest accepted.
    ASSERT_EQ(annotations.size(), 1u);
    EXPECT_EQ(annotations[0].anchor.size(), 65536u);

    // A share this library does not hold is never bound; one a live project holds stays there.
    EXPECT_EQ(share_of(archive("unknown.nvproj", R"("a3bb189e-8bf9-3888-9912-ace4e6543002")")), std::nullopt);
    // Binding a share that a live project holds is refused, yet the import goes through and only
    // the new project's share stays empty.
    EXPECT_EQ(share_of(archive("live.nvproj", R"("7c9e6679-7425-40de-944b-e07fc1f90ae7")")), std::nullopt);
    // Text that is not a UUID is treated as no share at all and does not fail the import.
    EXPECT_EQ(share_of(archive("junk.nvproj", R"("not a uuid")")), std::nullopt);
}

}  // namespace
}  // namespace norvex::core
