/*
 * Checks the PDF file routines on real files in temporary folders, and mark_pdf_saved on the
 * fixture's database. Expected errors go through error_text, so a test compares kind and message
 * as one string. The size cache is shared by the whole process, so each test that counts bytes
 * uses a fresh folder to start unscanned. Several tests depend on the order of their steps:
 * whether a file is written before or after the first total decides whether the cache sees it.
 */
#include "core/storage/queries/pdf_storage.hpp"

#include <fstream>
#include <set>

#include <sys/stat.h>

#include "core/error/service_error.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/store_test_fixture.hpp"

namespace norvex::core {
namespace {

namespace fs = std::filesystem;
using testing::StoreTest;

void write(const fs::path& p, size_t bytes) {
    // The stream is a temporary that closes at the end of the statement, so all bytes are on disk
    // before the next line measures them.
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

// Catches only ServiceError; an exception of another type escapes and fails the test, so a routine
// cannot pass by throwing the wrong kind.
std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const ServiceError& e) {
        return std::string(ServiceError::kind_name(e.kind())) + ": " + e.display();
    }
    return "ok";
}

TEST(PdfFileName, Cases) {
    struct Case {
        const char* id;
        int64_t version;
        const char* name;
    };
    // "x%2F" shows why "%" is escaped too: it becomes "x%252F", while the id "x/" would become
    // "x%2F". The version is appended as it is, so an id that ends in "v2" gives "v2v1" and -1
    // gives "v-1". "é" passes through unescaped, and the newline becomes "%0A".
    const Case cases[] = {
        // Ids whose only special character is ":" keep the names their files already have.
        {"arxiv:2401.01234", 2, "arxiv_2401.01234v2.pdf"},
        {"openalex:W123", 1, "openalex_W123v1.pdf"},
        {"2401.01234v2", 1, "2401.01234v2v1.pdf"},
        {"doi:10.1000/xyz", 1, "doi_10.1000%2Fxyzv1.pdf"},
        {"local:a/b", 3, "local_a%2Fbv3.pdf"},
        {"local:a_b", 3, "local_a%5Fbv3.pdf"},
        {"x%2F", 1, "x%252Fv1.pdf"},
        {R"(x\*?"<>| é.)", -1, "x%5C%2A%3F%22%3C%3E%7C é.v-1.pdf"},
        {"a\nb", 1, "a%0Abv1.pdf"},
    };
    for (const auto& c : cases) EXPECT_EQ(pdf_file_name(c.id, c.version), c.name) << c.id;
}

// Ids that differ only where one has "/", "_", ":" or an escape's own text must never share a
// file: one's upload would replace the other's PDF, one's delete remove it.
TEST(PdfFileName, DistinctIdsNeverShareAName) {
    // "doi:10.1/a/b" and "doi_10.1/a/b" are both here because ":" turns into "_": only escaping a
    // real "_" as "%5F" keeps them apart.
    const std::vector<std::string> ids = {"doi:10.1/a/b", "doi:10.1/a_b", "doi:10.1/a:b", "doi_10.1/a/b",
                                          "doi:10.1/a%2Fb", "doi:10.1/a%5Fb", "doi:10.1/a\\b", "doi:10.1/a|b",
                                          "doi:10.1/a?b", "doi:10.1/a*b"};
    std::set<std::string> names;
    for (const auto& id : ids) {
        const std::string name = pdf_file_name(id, 1);
        // insert() reports false in .second when the name is already in the set, which means two
        // ids collided.
        EXPECT_TRUE(names.insert(name).second) << id << " shares " << name;
        EXPECT_EQ(name.find('/'), std::string::npos) << id;
    }
    // The version is split off at the last "v", which no escape writes.
    EXPECT_NE(pdf_file_name("av1", 2), pdf_file_name("a", 12));
}

// 60 + 39 and 60 + 40 stay within the limit of 100, so reaching it exactly is allowed, and 60 + 41
// is the first sum over it.
TEST(PdfSizeLimit, Boundary) {
    norvex::testing::TempDir dir;
    write(dir / "a.pdf", 60);
    const uint64_t max = UINT64_MAX;
    EXPECT_EQ(error_text([&] { check_pdf_save_limit(dir.path(), 39, 100); }), "ok");
    EXPECT_EQ(error_text([&] { check_pdf_save_limit(dir.path(), 40, 100); }), "ok");
    EXPECT_EQ(error_text([&] { check_pdf_save_limit(dir.path(), 41, 100); }),
              "PdfTooLarge: Saving this 41 byte PDF would put total PDF storage at 101 bytes, over the 100 byte limit "
              "(pdf_save_limit_mb; currently 60 bytes saved).");
    // 60 plus the largest value would wrap to 59 and pass. The capped sum is the maximum itself,
    // one above the limit, so the save is refused.
    EXPECT_EQ(error_text([&] { check_pdf_save_limit(dir.path(), max, max - 1); }),
              "PdfTooLarge: Saving this 18446744073709551615 byte PDF would put total PDF storage at "
              "18446744073709551615 bytes, over the 18446744073709551614 byte limit (pdf_save_limit_mb; currently 60 "
              "bytes saved).");
}

TEST(PdfSizeCache, ScansOnceAndFollowsTheRoutines) {
    norvex::testing::TempDir dir;
    write(dir / "a.pdf", 10);
    // The upper-case extension, the text file and the PDF in the subfolder are 100 bytes each, so
    // counting one by mistake would stand out against the expected 10.
    write(dir / "x.PDF", 100);
    write(dir / "notes.txt", 100);
    fs::create_directory(dir / "sub");
    write(dir / "sub" / "deep.pdf", 100);
    // This first call does the scan, and everything after it tests the cached entry.
    EXPECT_EQ(pdf_storage_total(dir.path()), 10u);
    const auto base = pdf_storage_total(dir.path());
    write(dir / "b.pdf", 5);  // written behind the cache's back: not seen
    // Trailing and doubled separators name the same folder.
    EXPECT_EQ(pdf_storage_total(dir.path().string() + "/"), base);
    record_pdf_size(dir / "b.pdf", 5);
    EXPECT_EQ(pdf_storage_total(dir.path().string() + "//"), base + 5);
    // The name does not end in lower-case ".pdf", so the record is ignored just as the scan
    // ignored "x.PDF".
    record_pdf_size(dir / "c.PDF", 1000);
    EXPECT_EQ(pdf_storage_total(dir.path()), base + 5);
    // Deleting a file that does not exist neither throws nor changes the total.
    delete_pdf_file(dir / "missing.pdf");
    EXPECT_EQ(pdf_storage_total(dir.path()), base + 5);
    delete_pdf_file(dir / "b.pdf");
    EXPECT_FALSE(fs::exists(dir / "b.pdf"));
    EXPECT_EQ(pdf_storage_total(dir.path()), base);
}

TEST(PdfSizeCache, MissingFolderStaysEmptyUntilRecorded) {
    norvex::testing::TempDir dir;
    const auto pdfs = dir / "pdfs";
    // Asking for the total of a missing folder already caches it as empty. That is why "a.pdf",
    // written afterwards, stays at 0 until it is recorded.
    EXPECT_EQ(pdf_storage_total(pdfs), 0u);
    fs::create_directory(pdfs);
    write(pdfs / "a.pdf", 7);
    EXPECT_EQ(pdf_storage_total(pdfs), 0u);
    record_pdf_size(pdfs / "a.pdf", 7);
    EXPECT_EQ(pdf_storage_total(pdfs), 7u);

    // A folder never totalled ignores records and is counted from the disk later.
    const auto other = dir / "other";
    fs::create_directory(other);
    write(other / "z.pdf", 3);
    // The wrong size of 1000 is deliberate: the total of 3 further down proves that the record was
    // dropped and the folder read from disk.
    record_pdf_size(other / "z.pdf", 1000);
    EXPECT_FALSE(PdfSizeCache::instance().knows(other));
    EXPECT_EQ(pdf_storage_total(other), 3u);
}

TEST(PdfFilePath, ServesOnlyFilesInsideThePdfFolder) {
    norvex::testing::TempDir dir;
    const auto pdfs = dir / "pdfs";
    fs::create_directory(pdfs);
    write(dir / "outside.pdf", 1);
    write(pdfs / "stored.pdf", 1);
    write(pdfs / pdf_file_name("arxiv:1", 2), 1);
    // The link has the conventional name of "arxiv:2" version 1 and leads to a regular file, so
    // only the check of its resolved place can reject it.
    fs::create_symlink(dir / "outside.pdf", pdfs / pdf_file_name("arxiv:2", 1));
    using P = std::optional<fs::path>;
    EXPECT_EQ(pdf_file_path(pdfs, "arxiv:1", 2, (pdfs / "stored.pdf").string()), P(pdfs / "stored.pdf"));
    // An empty stored path, a missing file and a folder all fall back to the conventional name,
    // and version 3 has no file under that name either.
    EXPECT_EQ(pdf_file_path(pdfs, "arxiv:1", 2, std::string()), P(pdfs / "arxiv_1v2.pdf"));
    EXPECT_EQ(pdf_file_path(pdfs, "arxiv:1", 2, (pdfs / "gone.pdf").string()), P(pdfs / "arxiv_1v2.pdf"));
    EXPECT_EQ(pdf_file_path(pdfs, "arxiv:1", 2, pdfs.string()), P(pdfs / "arxiv_1v2.pdf"));
    EXPECT_EQ(pdf_file_path(pdfs, "arxiv:1", 3, std::string()), P());
    // Outside paths, stored or behind a symlink, are no PDF at all.
    EXPECT_EQ(pdf_file_path(pdfs, "arxiv:9", 1, (dir / "outside.pdf").string()), P());
    // The text of this path starts with the PDF folder, and only resolving ".." shows that it
    // leads out.
    EXPECT_EQ(pdf_file_path(pdfs, "arxiv:9", 1, (pdfs / ".." / "outside.pdf").string()), P());
    EXPECT_EQ(pdf_file_path(pdfs, "arxiv:2", 1, std::nullopt), P());
    // A sibling folder whose name begins with the PDF folder's is outside it (the paths share a
    // text prefix, not a folder).
    fs::create_directory(dir / "pdfs-old");
    write(dir / "pdfs-old" / "x.pdf", 1);
    fs::create_symlink(dir / "pdfs-old" / "x.pdf", pdfs / pdf_file_name("arxiv:3", 1));
    EXPECT_EQ(pdf_file_path(pdfs, "arxiv:9", 1, (dir / "pdfs-old" / "x.pdf").string()), P());
    EXPECT_EQ(pdf_file_path(pdfs, "arxiv:3", 1, std::nullopt), P());
    EXPECT_FALSE(resolves_inside(pdfs, dir / "pdfs-old" / "x.pdf"));
    // The empty last part gives the folder a trailing separator, which must not change the result.
    EXPECT_FALSE(resolves_inside(dir / "pdfs" / "", dir / "pdfs-old" / "x.pdf"));
    EXPECT_TRUE(resolves_inside(pdfs, pdfs / "stored.pdf"));
}

TEST(RemoveManagedPdf, DeletesOnlyInsideAndReportsFailures) {
    norvex::testing::TempDir dir;
    const auto pdfs = dir / "pdfs";
    fs::create_directories(pdfs / "nested");
    write(dir / "outside.pdf", 4);
    write(pdfs / "in.pdf", 4);
    write(pdfs / "nested" / "deep.pdf", 4);
    fs::create_symlink(dir / "outside.pdf", pdfs / "link.pdf");
    // The link counts with the length of its target path, not the 4 bytes behind it, and
    // "nested/deep.pdf" does not count at all. That leaves "in.pdf" plus the link text.
    EXPECT_EQ(pdf_storage_total(pdfs), 4u + static_cast<uint64_t>(fs::read_symlink(pdfs / "link.pdf").native().size()));

    EXPECT_TRUE(remove_managed_pdf(pdfs, pdfs / "in.pdf"));
    EXPECT_FALSE(fs::exists(pdfs / "in.pdf"));
    EXPECT_EQ(pdf_storage_total(pdfs), static_cast<uint64_t>(fs::read_symlink(pdfs / "link.pdf").native().size()));
    // The file no longer exists, so this takes the route that resolves the parent folder, and the
    // answer is still true.
    EXPECT_TRUE(remove_managed_pdf(pdfs, pdfs / "in.pdf"));  // already gone
    EXPECT_TRUE(remove_managed_pdf(pdfs, pdfs / "nested" / "deep.pdf"));
    EXPECT_FALSE(fs::exists(pdfs / "nested" / "deep.pdf"));

    // Outside the folder, directly or through a symlink: never touched.
    EXPECT_FALSE(remove_managed_pdf(pdfs, dir / "outside.pdf"));
    // The link resolves to the outside file, so the call refuses and leaves both in place; the
    // link itself is checked again further down.
    EXPECT_FALSE(remove_managed_pdf(pdfs, pdfs / "link.pdf"));
    EXPECT_FALSE(remove_managed_pdf(pdfs, pdfs / ".." / "outside.pdf"));
    EXPECT_TRUE(fs::exists(dir / "outside.pdf"));
    // A look-alike sibling folder is outside as well, named directly or through a link.
    fs::create_directory(dir / "pdfs-old");
    write(dir / "pdfs-old" / "x.pdf", 4);
    fs::create_symlink(dir / "pdfs-old" / "x.pdf", pdfs / "old.pdf");
    EXPECT_FALSE(remove_managed_pdf(pdfs, dir / "pdfs-old" / "x.pdf"));
    EXPECT_FALSE(remove_managed_pdf(pdfs, pdfs / "old.pdf"));
    EXPECT_TRUE(fs::exists(dir / "pdfs-old" / "x.pdf"));
    EXPECT_TRUE(fs::is_symlink(pdfs / "link.pdf"));
    // A PDF folder that cannot be resolved holds nothing, so the answer is false and not an error.
    EXPECT_FALSE(remove_managed_pdf(dir / "no-such-folder", pdfs / "x.pdf"));
    EXPECT_FALSE(remove_managed_pdf(pdfs, "bare.pdf"));

    // A deletion that fails is an error, never a "yes".
    fs::create_directory(pdfs / "dir.pdf");
    // unlink cannot remove a folder, which gives a failure that does not depend on permissions.
    // rfind with position 0 tests for a prefix, because the rest of the message holds a path and a
    // system text.
    EXPECT_EQ(error_text([&] { remove_managed_pdf(pdfs, pdfs / "dir.pdf"); }).rfind("Internal: remove ", 0), 0u);
    EXPECT_TRUE(fs::exists(pdfs / "dir.pdf"));
}

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class MarkPdfSavedTest : public StoreTest {};

TEST_F(MarkPdfSavedTest, SetsBothColumnsOrNeither) {
    insert_paper(c(), paper("arxiv:1", 1));
    mark_pdf_saved(c(), {"/p/arxiv_1v1.pdf", "arxiv:1", 1});
    EXPECT_EQ(text("SELECT pdf_path || '|' || has_pdf FROM papers"), "/p/arxiv_1v1.pdf|1");
    // Version 9 has no row in either table, while the next case has a PAPER row only. Both end in
    // the same message because the first update covers both tables.
    EXPECT_EQ(error_text([&] { mark_pdf_saved(c(), {"/p/x.pdf", "arxiv:1", 9}); }),
              R"(Internal: mark_pdf_saved: no PAPER or PAPER_META row for source_id="arxiv:1" version=9)");
    // A version row without its metadata row: the first update finds nothing, nothing changes.
    c().exec("INSERT INTO PAPER (SOURCE_ID, VERSION, TITLE, SOURCE_FK) SELECT 'arxiv:1', 2, 't', SOURCE_FK FROM "
             "PAPER_ROOTS");
    // Finding the text exactly at the length of the prefix shows that it follows the prefix
    // directly, so this also checks how the message starts.
    EXPECT_EQ(error_text([&] { mark_pdf_saved(c(), {"/p/x.pdf", "arxiv:1", 2}); }).find("no PAPER or PAPER_META"),
              std::string("Internal: mark_pdf_saved: ").size());
    // Only version 1 may be marked: the failed call for version 2 must not have set HAS_PDF on the
    // PAPER row that does exist.
    EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER WHERE HAS_PDF = 1"), 1);
    EXPECT_FALSE(c().in_transaction());
}

}  // namespace
}  // namespace norvex::core
