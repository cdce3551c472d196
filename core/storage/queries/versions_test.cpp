/*
 * Tests the version queries against a temporary store and real files in the fixture's directory.
 * Papers are inserted through the fixture, then raw SQL sets the paths, flags and statuses that a
 * case needs, and the checks look at the returned values, the rows and the file system. Within a
 * test the cases build on each other, so a step added in the middle changes what later queries
 * see. Several statements pick their row by the lowest or highest PAPER_ID and so depend on the
 * order of the inserts.
 */
#include "core/storage/queries/versions.hpp"

#include <fstream>
#include <functional>

#include "core/error/service_error.hpp"
#include "core/storage/queries/facets.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "core/storage/queries/store_test_fixture.hpp"

namespace norvex::core {
namespace {

namespace fs = std::filesystem;
using testing::StoreTest;

class VersionsTest : public StoreTest {
protected:
    // Inserts in the order given, which need not be ascending; ListVersions uses that to check the
    // sorting.
    void versions(const std::string& id, std::initializer_list<int64_t> vs) {
        for (int64_t v : vs) insert_paper(c(), paper(id, v));
    }
    // The content is only a PDF header, as the tests look at whether the file exists. The folder
    // must be there already, since a stream that cannot open its file fails without a word.
    void write(const fs::path& p) { std::ofstream(p) << "%PDF-1.7"; }
};

TEST_F(VersionsTest, PdfLocations) {
    versions("arxiv:2401.1", {1, 2});
    // Only version 2 gets a path, which leaves version 1 as the case of a row without one.
    c().exec("UPDATE PAPER_META SET PDF_PATH = '/p/' || PAPER_ID WHERE PAPER_ID = (SELECT MAX(PAPER_ID) FROM PAPER)");
    // Covers two things at once: 0 means the latest version, and the bare number is resolved to
    // the id with its prefix.
    const auto latest = get_pdf_for_version(c(), "2401.1", 0);
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->source_id, "arxiv:2401.1");
    EXPECT_EQ(latest->version, 2);
    EXPECT_TRUE(latest->pdf_path);
    EXPECT_EQ(get_pdf_for_version(c(), "2401.1", 1)->pdf_path, std::nullopt);
    EXPECT_FALSE(get_pdf_for_version(c(), "2401.1", 3));
    // std::in_place builds an outer optional that is present and holds none. A plain nullopt would
    // be the outer none, which the next check expects for a version that does not exist.
    EXPECT_EQ(pdf_path_for_version(c(), "arxiv:2401.1", 1), std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
    EXPECT_EQ(pdf_path_for_version(c(), "arxiv:2401.1", 3), std::nullopt);
    c().exec("UPDATE PAPER_ROOTS SET STATUS = 'deleted'");
    EXPECT_FALSE(get_pdf_for_version(c(), "arxiv:2401.1", std::nullopt));
}

// The paths are read again after every commit that could have moved one, however it was made,
// and answered from the last read while nothing was committed.
TEST_F(VersionsTest, StoredPdfPathsAreReadAgainAfterEveryCommit) {
    versions("arxiv:2401.1", {1});
    // Turns a missing entry into a visible word, so that no path and an unexpected path read
    // differently in a failure.
    const auto path_of = [](const StoredPdfPaths& s) {
        const auto it = s.paths.find({"arxiv:2401.1", 1});
        return it == s.paths.end() ? std::string("<none>") : it->second;
    };
    // A second connection to the same file. Its commits reach c() only through the data version,
    // not through any state in the first connection.
    auto other = open_db(db_file());
    // The last of the three leaves every path alone. It must still cause a new read, because the
    // version moves with any commit.
    const std::vector<std::pair<const char*, std::function<void()>>> commits = {
        {"this connection", [&] { mark_pdf_saved(c(), PdfSaved{"/p/one.pdf", "arxiv:2401.1", 1}); }},
        {"another connection", [&] { other.exec("UPDATE PAPER_META SET PDF_PATH = '/p/two.pdf'"); }},
        {"a column beside the path", [&] { c().exec("UPDATE PAPER SET HAS_PDF = 1 - HAS_PDF"); }},
    };
    auto last = current_stored_pdf_paths(c());
    EXPECT_EQ(path_of(*last), "<none>");
    EXPECT_EQ(current_stored_pdf_paths(c())->read, last->read) << "read again with nothing committed";
    for (const auto& [how, commit] : commits) {
        commit();
        const auto now = current_stored_pdf_paths(c());
        EXPECT_NE(now->read, last->read) << how;
        // Compared with the column itself rather than a fixed text, so the same check serves all
        // three commits.
        EXPECT_EQ(path_of(*now), text("SELECT pdf_path FROM papers").value_or("<none>")) << how;
        // Each commit is measured against the read just before it, not against the first one.
        last = now;
    }
    // Inside a write of its own, nothing read is kept: the commit that follows need not move
    // the version past what was read.
    {
        base::sql::Transaction tx(c(), base::sql::Transaction::Mode::Immediate);
        c().exec("UPDATE PAPER_META SET PDF_PATH = '/p/three.pdf'");
        // The connection sees its own uncommitted path, and the second call gets a new number,
        // which shows that the first result was not kept.
        const auto inside = current_stored_pdf_paths(c());
        EXPECT_EQ(path_of(*inside), "/p/three.pdf");
        EXPECT_NE(current_stored_pdf_paths(c())->read, inside->read);
        tx.rollback();
    }
    // Had the read inside the transaction been remembered, the path that was rolled back could
    // turn up here.
    EXPECT_EQ(path_of(*current_stored_pdf_paths(c())), "/p/two.pdf");
}

TEST_F(VersionsTest, ListVersions) {
    versions("arxiv:v", {5, 1, 2});
    c().exec("UPDATE PAPER SET HAS_PDF = 1 WHERE VERSION = 2");
    // The store holds a single paper, so the query needs no condition.
    const int64_t root = count("SELECT SOURCE_FK FROM PAPER_ROOTS");
    const auto listed = list_paper_versions(c(), PaperRef::source_fk(root));
    ASSERT_TRUE(listed);
    std::vector<int64_t> order;
    for (const auto& v : listed->versions) order.push_back(v.version);
    EXPECT_EQ(order, (std::vector<int64_t>{1, 2, 5}));
    EXPECT_EQ(listed->latest_version, 5);
    // Index 1 is version 2 once the list is sorted; in insertion order it would be version 1,
    // which has no PDF.
    EXPECT_TRUE(listed->versions[1].has_pdf);
    EXPECT_TRUE(listed->versions[0].published);
    EXPECT_FALSE(list_paper_versions(c(), PaperRef::source_fk(root + 1)));
    c().exec("UPDATE PAPER_ROOTS SET STATUS = 'deleted'");
    EXPECT_FALSE(list_paper_versions(c(), PaperRef::source_fk(root)));
}

TEST_F(VersionsTest, DeletePaperPdfs) {
    const fs::path pdfs = dir() / "pdfs";
    fs::create_directory(pdfs);
    versions("arxiv:2401.7", {1, 2});
    // The conventional file name: the colon of the id becomes an underscore and the version
    // follows, so arxiv:2401.7 version 1 is arxiv_2401.7v1.pdf.
    write(pdfs / "arxiv_2401.7v1.pdf");
    c().execute("UPDATE PAPER_META SET PDF_PATH = ? WHERE PAPER_ID = (SELECT MIN(PAPER_ID) FROM PAPER)",
                (pdfs / "arxiv_2401.7v1.pdf").string());
    // Version 2 points outside the folder, but no file exists there. There is nothing to protect,
    // so the call below still succeeds.
    c().exec("UPDATE PAPER_META SET PDF_PATH = '/somewhere/else.pdf' WHERE PAPER_ID = (SELECT MAX(PAPER_ID) FROM PAPER);"
             "UPDATE PAPER SET HAS_PDF = 1");
    EXPECT_TRUE(delete_paper_pdfs(c(), pdfs, "2401.7"));  // the bare number finds the stored paper
    EXPECT_FALSE(fs::exists(pdfs / "arxiv_2401.7v1.pdf"));
    // quote tells an empty string from NULL. The removed file's path was blanked, while the path
    // that led nowhere was left alone.
    EXPECT_EQ(texts("SELECT HAS_PDF || '|' || quote(PDF_PATH) FROM PAPER JOIN PAPER_META USING (PAPER_ID) ORDER BY VERSION"),
              (std::vector<std::string>{"0|''", "0|'/somewhere/else.pdf'"}));

    // An existing file outside the folder is never deleted: the answer is no, and the versions
    // before it stay changed.
    versions("arxiv:out", {1, 2});
    write(dir() / "outside.pdf");
    // Version 1 has no stored path, so its file has to be found by the conventional name.
    write(pdfs / "arxiv_outv1.pdf");
    c().execute("UPDATE PAPER_META SET PDF_PATH = ? WHERE PAPER_ID IN (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = "
                "'arxiv:out' AND VERSION = 2)",
                (dir() / "outside.pdf").string());
    c().exec("UPDATE PAPER SET HAS_PDF = 1 WHERE SOURCE_ID = 'arxiv:out'");
    EXPECT_FALSE(delete_paper_pdfs(c(), pdfs, "arxiv:out"));
    EXPECT_TRUE(fs::exists(dir() / "outside.pdf"));
    EXPECT_FALSE(fs::exists(pdfs / "arxiv_outv1.pdf"));
    // The refusal comes before the update of version 2, so that row keeps both its flag and its
    // path.
    EXPECT_EQ(texts("SELECT HAS_PDF || '|' || quote(PDF_PATH) FROM PAPER JOIN PAPER_META USING (PAPER_ID) "
                    "WHERE SOURCE_ID = 'arxiv:out' ORDER BY VERSION"),
              (std::vector<std::string>{"0|''", "1|'" + (dir() / "outside.pdf").string() + "'"}));

    // A link under the version's own name that leads out of the folder (what an import leaves
    // when it drops a reference to a file outside) is outside managed storage too: the answer
    // is no, and the link, its target and the row stay.
    versions("arxiv:linked", {1});
    write(dir() / "theirs.pdf");
    fs::create_symlink(dir() / "theirs.pdf", pdfs / "arxiv_linkedv1.pdf");
    c().exec("UPDATE PAPER SET HAS_PDF = 1 WHERE SOURCE_ID = 'arxiv:linked'");
    EXPECT_FALSE(delete_paper_pdfs(c(), pdfs, "arxiv:linked"));
    EXPECT_TRUE(fs::is_symlink(pdfs / "arxiv_linkedv1.pdf"));
    EXPECT_TRUE(fs::exists(dir() / "theirs.pdf"));
    EXPECT_EQ(count("SELECT has_pdf FROM papers WHERE source_id = 'arxiv:linked'"), 1);

    // No file found (a folder under the conventional name is none): HAS_PDF is cleared, the
    // stored path stays.
    versions("arxiv:stuck", {1});
    fs::create_directory(pdfs / "arxiv_stuckv1.pdf");
    c().exec("UPDATE PAPER SET HAS_PDF = 1 WHERE SOURCE_ID = 'arxiv:stuck';"
             "UPDATE PAPER_META SET PDF_PATH = 'kept' WHERE PAPER_ID = (SELECT MAX(PAPER_ID) FROM PAPER)");
    EXPECT_TRUE(delete_paper_pdfs(c(), pdfs, "arxiv:stuck"));
    // The flag 0 and the path joined into one string.
    EXPECT_EQ(text("SELECT has_pdf || pdf_path FROM papers WHERE source_id = 'arxiv:stuck'"), "0kept");
    EXPECT_TRUE(fs::is_directory(pdfs / "arxiv_stuckv1.pdf"));
    // An id without versions throws instead of returning false, which is kept for a PDF that may
    // not be removed.
    try {
        delete_paper_pdfs(c(), pdfs, "arxiv:missing");
        FAIL();
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.display(), "Paper arxiv:missing not found");
    }
}

TEST_F(VersionsTest, RemovePaperTagsComparesExactly) {
    auto p = paper("arxiv:t", 1);
    // Two spellings and a repeated label: only the exact "Physics" may go, both "ml" stay, and the
    // unknown "nope" changes nothing.
    p.tags = std::vector<std::string>{"physics", "ml", "ml", "Physics"};
    insert_paper(c(), p);
    p.version = 2;
    insert_paper(c(), p);
    EXPECT_EQ(remove_paper_tags(c(), "arxiv:t", {"Physics", "nope"}), (std::vector<std::string>{"physics", "ml", "ml"}));
    EXPECT_EQ(texts("SELECT TAGS FROM PAPER_META"),
              (std::vector<std::string>{R"(["physics","ml","ml"])", R"(["physics","ml","ml"])"}));
    // Three remaining labels on each of two versions make six links, so the repeated "ml" is
    // linked twice.
    EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER_TO_TAG"), 6);
    // This throws with the transaction already open; the next line checks that it was closed on
    // the way out.
    EXPECT_THROW(remove_paper_tags(c(), "arxiv:none", {"ml"}), ServiceError);
    EXPECT_FALSE(c().in_transaction());
}

TEST_F(VersionsTest, CountLibrary) {
    auto empty = count_library(c());
    EXPECT_EQ(empty.paper_count, 0);
    EXPECT_EQ(empty.pdf_count, 0);
    EXPECT_EQ(empty.tag_count, 0u);
    EXPECT_EQ(empty.category_count, 0u);
    EXPECT_TRUE(empty.recent_papers.empty());

    // Twelve papers, one for each year from 2000 to 2011, so the order by date is known and one
    // more than ten remains after the deletion below.
    for (int i = 0; i < 12; ++i) {
        auto p = paper("arxiv:" + std::to_string(i), 1, "t" + std::to_string(i));
        p.published = std::chrono::sys_days{std::chrono::year{2000 + i} / 1 / 1};
        p.category = i % 2 ? "cs" : "math";
        p.tags = std::vector<std::string>{"shared", i == 0 ? "Reading-List" : "x"};
        insert_paper(c(), p);
    }
    // Replaces arxiv:0 as the latest version, with the fixture's own title and date and without a
    // PDF.
    insert_paper(c(), paper("arxiv:0", 2));
    // Of the two flagged papers only arxiv:1 still has the flagged version as its latest.
    c().exec("UPDATE PAPER SET HAS_PDF = 1 WHERE VERSION = 1 AND SOURCE_ID IN ('arxiv:0', 'arxiv:1');"
             "UPDATE PAPER_ROOTS SET STATUS = 'deleted' WHERE SOURCE_ID = 'arxiv:11'");
    const auto stats = count_library(c());
    // Twelve papers less the deleted one; the second version of arxiv:0 adds nothing.
    EXPECT_EQ(stats.paper_count, 11);
    EXPECT_EQ(stats.pdf_count, 1);  // arxiv:0's latest version has none
    EXPECT_EQ(stats.tag_count, 2u);  // the reading-list tag is not a filter
    EXPECT_EQ(list_tag_filters(c()), (std::vector<std::string>{"shared", "x"}));
    EXPECT_EQ(list_categories(c()), (std::vector<std::string>{"cs", "math"}));
    EXPECT_EQ(stats.category_count, 2u);
    ASSERT_EQ(stats.recent_papers.size(), 10u);
    EXPECT_EQ(stats.recent_papers[0].title, "A title");  // arxiv:0's version 2, from 2024
    // The paper from 2011 is the deleted one, so 2010 comes next. The list ends before t1, the
    // eleventh by date.
    EXPECT_EQ(stats.recent_papers[1].title, "t10");
}

}  // namespace
}  // namespace norvex::core
