/*
 * Checks the author queries against papers that are inserted through insert_paper and then
 * adjusted with direct SQL, for states such as trashed papers, missing positions or shared ORCIDs.
 * The tests follow the order of the queries: listing, detail, update, find and delete, then the
 * two ORCID functions. Expected lists are compared whole, so they pin the sort order along with
 * the content.
 */
#include "core/storage/queries/authors.hpp"

#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/query_test_support.hpp"
#include "core/storage/queries/store_test_fixture.hpp"

namespace norvex::core {
namespace {

using testing::error_of;

class AuthorStoreTest : public testing::StoreTest {
protected:
    // Calling this again with the same id and a higher version adds a version to the paper, which
    // is how tests give its versions different authors.
    void authored(const std::string& id, std::vector<std::string> authors, int64_t version = 1,
                  std::string title = "T") {
        auto p = paper(id, version, std::move(title));
        p.authors = std::move(authors);
        insert_paper(c(), p);
    }
    // Names serve as keys here, so each test must keep the ones it looks up unique.
    int64_t author(const std::string& name) {
        return count("SELECT AUTHOR_FK FROM AUTHOR WHERE AUTHOR_FULL_NAME = ?", name);
    }
    void trash(const std::string& id) { c().execute("UPDATE PAPER_ROOTS SET STATUS = 'deleted' WHERE SOURCE_ID = ?", id); }
};

// Ada is on both versions of the first paper and on the second paper, which makes 2 and not 3.
// Alan is on the older version only and still counts 1. Kurt's one paper is in the trash, so he is
// missing even at a minimum of 1.
TEST_F(AuthorStoreTest, ListingCountsActivePapersOnly) {
    authored("arxiv:1", {"Ada Lovelace", "Alan Turing"});
    authored("arxiv:1", {"Ada Lovelace"}, 2);
    authored("arxiv:2", {"Ada Lovelace", "Grace Hopper"});
    authored("arxiv:3", {"Kurt Goedel"});
    trash("arxiv:3");
    // Grace gets no last name on purpose: "Hopper" would sort before "Lovelace", but without one
    // she must come last.
    c().exec("UPDATE AUTHOR SET AUTHOR_LAST = 'Turing' WHERE AUTHOR_FULL_NAME = 'Alan Turing';"
             "UPDATE AUTHOR SET AUTHOR_LAST = 'Lovelace' WHERE AUTHOR_FULL_NAME = 'Ada Lovelace';");
    auto names = [&](int64_t min) {
        std::vector<std::pair<std::string, int64_t>> out;
        for (const auto& a : list_authors(c(), min)) out.emplace_back(*a.author.full_name, a.paper_count);
        return out;
    };
    // Last names first in byte order, authors without one after them.
    EXPECT_EQ(names(1), (std::vector<std::pair<std::string, int64_t>>{
                            {"Ada Lovelace", 2}, {"Alan Turing", 1}, {"Grace Hopper", 1}}));
    EXPECT_EQ(names(2), (std::vector<std::pair<std::string, int64_t>>{{"Ada Lovelace", 2}}));
}

TEST_F(AuthorStoreTest, DetailListsLatestVersionsByTitle) {
    authored("arxiv:1", {"Ada"}, 1, "Zebra");
    authored("arxiv:1", {"Someone"}, 2, "Beta");  // linked to v1 only, shown as v2
    authored("arxiv:2", {"Ada"}, 1, "Gamma");
    authored("arxiv:3", {"Ada"}, 1, "Alpha");
    // "Aardvark" would head the list by title, so its absence shows that trashed papers are left
    // out.
    authored("arxiv:4", {"Ada"}, 1, "Aardvark");
    trash("arxiv:4");
    const auto detail = get_author_detail(c(), author("Ada"));
    ASSERT_TRUE(detail);
    std::vector<std::pair<std::string, int64_t>> got;
    for (const auto& p : detail->papers) got.emplace_back(p.source_id, p.version);
    // The first paper sorts as "Beta", the title of its latest version; under "Zebra", the title
    // of the version that Ada is on, it would come last.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"arxiv:3", 1}, {"arxiv:1", 2}, {"arxiv:2", 1}}));
    EXPECT_EQ(detail->papers[1].title, "Beta");
    EXPECT_FALSE(get_author_detail(c(), 999));
}

TEST_F(AuthorStoreTest, UpdateSetsOnlyGivenNonEmptyFields) {
    authored("arxiv:1", {"Ada"});
    const int64_t ada = author("Ada");
    // A field is given here, so the missing author is the only thing wrong with the call.
    EXPECT_EQ(error_of([&] { update_author(c(), 999, "x", {}, {}, {}); }).display(), "Author 999 not found");
    const auto none = error_of([&] { update_author(c(), ada, {}, {}, {}, {}); });
    EXPECT_EQ(none.kind(), ServiceError::Validation);
    EXPECT_EQ(none.message(), "at least one of full_name, first_name, last_name, or orcid must be provided");

    update_author(c(), ada, {}, {}, {}, "");  // an empty text changes nothing
    EXPECT_FALSE(get_author(c(), ada)->orcid);
    // The empty first name is skipped while the other three are written, so first_name stays unset
    // below.
    update_author(c(), ada, "Ada King", "", "King", "0000-0001");
    const auto row = get_author(c(), ada);
    EXPECT_EQ(row->full_name, "Ada King");
    EXPECT_FALSE(row->first_name);
    EXPECT_EQ(row->last_name, "King");
    EXPECT_EQ(row->orcid, "0000-0001");
}

TEST_F(AuthorStoreTest, FindAndDelete) {
    // The paper goes to the trash before the delete is tried, so the Conflict below shows that
    // trashed papers count as links.
    authored("arxiv:1", {"Linked"});
    trash("arxiv:1");
    // Zed is inserted before Amy, so finding Amy proves the sort by name and not the order of
    // insertion.
    c().exec("INSERT INTO AUTHOR (AUTHOR_FULL_NAME, AUTHOR_ORCID) VALUES ('Zed', 'X'), ('Amy', 'X'), ('Free', NULL)");
    EXPECT_EQ(find_author(c(), AuthorKey::orcid("X"))->full_name, "Amy");
    EXPECT_FALSE(find_author(c(), AuthorKey::orcid(std::nullopt)));
    EXPECT_FALSE(find_author(c(), AuthorKey::orcid("Y")));

    const auto linked = error_of([&] { delete_author(c(), AuthorKey::id(author("Linked"))); });
    EXPECT_EQ(linked.kind(), ServiceError::Conflict);
    EXPECT_EQ(linked.message(), "Author is linked to 1 paper(s); unlink before deleting.");
    EXPECT_EQ(error_of([&] { delete_author(c(), AuthorKey::id(999)); }).message(), "Author not found");
    delete_author(c(), AuthorKey::id(author("Free")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM AUTHOR WHERE AUTHOR_FULL_NAME = 'Free'"), 0);
}

TEST_F(AuthorStoreTest, OrcidsByAuthorPosition) {
    authored("arxiv:1", {"A", "B", "C"});
    authored("arxiv:2", {"D"});
    authored("arxiv:3", {});
    const int64_t p1 = count("SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = 'arxiv:1'");
    const int64_t p2 = count("SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = 'arxiv:2'");
    const int64_t p3 = count("SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = 'arxiv:3'");
    // Dropping index 1 leaves the first paper with links at 0 and 2 but an author list of three
    // names. Its count is therefore max(2, 3) = 3, and index 2 is still accepted; the links alone
    // would give 2 and lose "orcid-c".
    c().exec(R"(
        DELETE FROM PAPER_TO_AUTHOR WHERE AUTHOR_INDEX = 1;
        UPDATE AUTHOR SET AUTHOR_ORCID = 'orcid-c' WHERE AUTHOR_FULL_NAME = 'C';
        UPDATE AUTHOR SET AUTHOR_ORCID = 'orcid-d' WHERE AUTHOR_FULL_NAME = 'D';
        INSERT INTO AUTHOR (AUTHOR_FK, AUTHOR_FULL_NAME, AUTHOR_ORCID) VALUES (900, 'E', 'orcid-e'), (901, 'F', 'orcid-f');
    )");
    // An unindexed author comes after the indexed positions; a position far beyond the
    // paper's author count (a corrupt or hostile import) is ignored rather than padded to.
    c().execute("INSERT INTO PAPER_TO_AUTHOR (PAPER_ID, AUTHOR_FK, AUTHOR_INDEX) VALUES (?, 900, NULL)", p2);
    // The second paper now has three links, so its count is 3 and 2000000000 is far outside it.
    c().execute("INSERT INTO PAPER_TO_AUTHOR (PAPER_ID, AUTHOR_FK, AUTHOR_INDEX) VALUES (?, 901, 2000000000)", p2);
    const auto got = author_orcids_for_papers(c(), {p1, p2, p3});
    using L = OrcidPositions;
    // The first none is an author without an ORCID, the second a position without a link; the
    // result does not tell them apart.
    EXPECT_EQ(got.at(p1), (L{std::nullopt, std::nullopt, "orcid-c"}));
    EXPECT_EQ(got.at(p2), (L{"orcid-d", "orcid-e"}));
    // A paper without links has no key at all, not an empty list.
    EXPECT_FALSE(got.count(p3));
    EXPECT_TRUE(author_orcids_for_papers(c(), {}).empty());
}

// Only the first of the six candidates may be written. The others fail in turn on an accent, a
// doubled space, a position without an ORCID, an ORCID already stored and a DOI with no works.
TEST_F(AuthorStoreTest, BackfillMatchesNamesIgnoringAsciiCaseAndNeverOverwrites) {
    c().exec("INSERT INTO AUTHOR (AUTHOR_FK, AUTHOR_FULL_NAME) VALUES (1, 'ada lovelace'), (2, 'Jose Garcia'), "
             "(3, 'Alan Turing'), (4, 'Grace Hopper');"
             "INSERT INTO AUTHOR (AUTHOR_FK, AUTHOR_FULL_NAME, AUTHOR_ORCID) VALUES (5, 'Kept', 'mine');");
    // Builds a fetched work with just the two parallel lists that the backfill reads.
    auto work = [](std::vector<std::string> authors, std::optional<std::vector<std::optional<std::string>>> orcids) {
        SourcePaper p;
        p.authors = std::move(authors);
        p.author_orcids = std::move(orcids);
        return p;
    };
    const std::map<std::string, std::vector<SourcePaper>> works{
        {"10.1/a",
         {work({"Ada Lovelace"}, std::nullopt),                           // no ORCIDs at all: next record
          work({"ADA LOVELACE", "José García"}, {{"o-ada", "o-jose"}})}},  // accents must match exactly
        {"10.1/b", {work({"Alan  Turing", "Grace Hopper"}, {{"o-alan", std::nullopt}})}},
        {"10.1/c", {work({"Kept"}, {{"theirs"}})}},
    };
    const std::vector<OrcidCandidate> candidates{
        {1, "ada lovelace", "10.1/a"}, {2, "Jose Garcia", "10.1/a"}, {3, "Alan Turing", "10.1/b"},
        {4, "Grace Hopper", "10.1/b"}, {5, "Kept", "10.1/c"},        {3, "Alan Turing", "10.1/missing"}};
    EXPECT_EQ(backfill_author_orcid(c(), candidates, works), (std::vector<OrcidCandidate>{candidates[0]}));
    EXPECT_EQ(texts("SELECT IFNULL(AUTHOR_ORCID, '-') FROM AUTHOR ORDER BY AUTHOR_FK"),
              (std::vector<std::string>{"o-ada", "-", "-", "-", "mine"}));
    // The same match is found again, but the author has an ORCID by now, so no row changes and
    // nothing is reported.
    EXPECT_TRUE(backfill_author_orcid(c(), candidates, works).empty());  // nothing left to write
    EXPECT_FALSE(c().in_transaction());

    // Both ends of the range, 1 and 100, are allowed.
    for (int64_t ok : {1, 20, 100}) EXPECT_NO_THROW(validate_orcid_backfill_limit(ok));
    for (int64_t bad : {0, -1, 101}) {
        EXPECT_EQ(error_of([&] { validate_orcid_backfill_limit(bad); }).message(), "limit must be between 1 and 100");
    }
}

}  // namespace
}  // namespace norvex::core
