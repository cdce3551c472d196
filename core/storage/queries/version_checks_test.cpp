/*
 * Tests the queries that find out which papers have newer versions, against a store set up by the
 * fixture. Papers go in through insert_paper, while states such as a deleted root or an old check
 * time are forced with raw SQL. Results are read through the query functions and straight from
 * VERSION_CHECK, where a paper is found by the SOURCE_FK of its PAPER_ROOTS row. The path covered
 * runs from picking candidates, through applying what was fetched, to listing and acknowledging
 * the flags. The last test covers a separate query that picks authors to look up by DOI.
 */
#include "core/storage/queries/version_checks.hpp"

#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/query_test_support.hpp"
#include "core/storage/queries/store_test_fixture.hpp"

namespace norvex::core {
namespace {

using testing::error_of;

class VersionCheckTest : public testing::StoreTest {
protected:
    int64_t fk(const std::string& id) { return count("SELECT SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID = ?", id); }
    // Keeps the order the query gave, so a comparison with a list checks the ranking as well as
    // the members.
    std::vector<std::string> candidate_ids(int64_t limit) {
        std::vector<std::string> out;
        for (const auto& c : version_check_candidates(c(), limit)) out.push_back(c.source_id);
        return out;
    }
    // Flag and time joined by a space, as in "3 2000-01-01 00:00:00", so the first two characters
    // tell a one-digit flag. IFNULL is needed because joining NULL with || makes the whole string
    // NULL in SQLite. Empty when the paper has no check row at all.
    std::optional<std::string> check_row(const std::string& id) {
        return text("SELECT IFNULL(NEW_VERSION, '-') || ' ' || LAST_CHECKED_AT FROM VERSION_CHECK WHERE SOURCE_FK = ?",
                    fk(id));
    }
};

TEST_F(VersionCheckTest, CandidatesNeverCheckedFirstThenLongestUnchecked) {
    // The last two must not come back: one has another source, the other writes the prefix in
    // capitals.
    for (const char* id : {"arxiv:a", "arxiv:b", "arxiv:c", "arxiv:d", "doi:10.1/x", "ARXIV:e"}) {
        insert_paper(c(), paper(id));
    }
    // A second version must not list the paper twice; it only raises the max_version expected
    // below.
    insert_paper(c(), paper("arxiv:a", 3));
    insert_paper(c(), paper("arxiv:t"));
    // Two more that must stay out: a deleted paper, and a root that has no version to compare
    // with.
    c().exec("UPDATE PAPER_ROOTS SET STATUS = 'deleted' WHERE SOURCE_ID = 'arxiv:t';"
             "INSERT INTO PAPER_ROOTS (SOURCE_ID) VALUES ('arxiv:no-versions');");
    // arxiv:a was checked a month after arxiv:c, so it comes last; arxiv:b and arxiv:d have no
    // check row and lead.
    c().execute("INSERT INTO VERSION_CHECK (SOURCE_FK, LAST_CHECKED_AT) VALUES (?, '2024-02-01 00:00:00')", fk("arxiv:a"));
    c().execute("INSERT INTO VERSION_CHECK (SOURCE_FK, LAST_CHECKED_AT) VALUES (?, '2024-01-01 00:00:00')", fk("arxiv:c"));
    EXPECT_EQ(candidate_ids(10), (std::vector<std::string>{"arxiv:b", "arxiv:d", "arxiv:c", "arxiv:a"}));
    EXPECT_EQ(version_check_candidates(c(), 10).back().max_version, 3);
    EXPECT_EQ(candidate_ids(0), std::vector<std::string>{"arxiv:b"});  // clamped to one

    // With the four above this makes 124 candidates, so the 500 asked for below must be cut to
    // 100. One transaction around the loop spares a commit for each insert.
    c().exec("BEGIN");
    for (int i = 0; i < 120; ++i) {
        c().execute("INSERT INTO PAPER_ROOTS (SOURCE_ID) VALUES (?)", "arxiv:n" + std::to_string(i));
        // last_insert_rowid is evaluated before this insert runs, so it still gives the key of the
        // root added just above.
        c().execute("INSERT INTO PAPER (SOURCE_ID, VERSION, TITLE, SOURCE_FK) VALUES (?, 1, 't', ?)",
                    "arxiv:n" + std::to_string(i), c().last_insert_rowid());
    }
    c().exec("COMMIT");
    EXPECT_EQ(candidate_ids(500).size(), 100u);
}

TEST_F(VersionCheckTest, FlagLifecycle) {
    insert_paper(c(), paper("arxiv:x", 2));
    const int64_t x = fk("arxiv:x");
    // The first check of a paper creates its row even when there is no news.
    record_version_check(c(), x, std::nullopt);
    EXPECT_EQ(check_row("arxiv:x")->substr(0, 2), "- ");
    EXPECT_TRUE(list_new_versions(c()).empty());

    insert_paper(c(), paper("arxiv:x", 3, "Third"));
    record_version_check(c(), x, 3);
    // Moves the time far back, so that the stamp of the next check can be told apart without
    // waiting.
    c().exec("UPDATE VERSION_CHECK SET LAST_CHECKED_AT = '2000-01-01 00:00:00'");
    record_version_check(c(), x, std::nullopt);  // a check that finds nothing keeps the flag
    const auto row = check_row("arxiv:x");
    EXPECT_EQ(row->substr(0, 2), "3 ");
    EXPECT_NE(row->substr(2), "2000-01-01 00:00:00");
    const auto listed = list_new_versions(c());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].title, "Third");
    EXPECT_EQ(listed[0].new_version, 3);

    record_version_check(c(), x, 4);  // no row for version 4: flagged but not listed
    EXPECT_EQ(check_row("arxiv:x")->substr(0, 2), "4 ");
    EXPECT_TRUE(list_new_versions(c()).empty());
    acknowledge_new_version(c(), x);
    EXPECT_EQ(check_row("arxiv:x")->substr(0, 2), "- ");
    // x has just lost its flag and x + 100 belongs to no paper; both get the same error.
    for (int64_t key : {x, x + 100}) {
        const auto e = error_of([&] { acknowledge_new_version(c(), key); });
        EXPECT_EQ(e.kind(), ServiceError::NotFound);
        EXPECT_EQ(e.message(), "no new version flagged for this paper");
    }

    // Version 3 is stored, so this flag would be listed; only the deleted status can empty the
    // list below.
    record_version_check(c(), x, 3);
    c().exec("UPDATE PAPER_ROOTS SET STATUS = 'deleted'");
    EXPECT_TRUE(list_new_versions(c()).empty());  // trashed papers' flags are not shown
}

TEST_F(VersionCheckTest, ApplyStoresNewerVersionsAndStampsTheRest) {
    for (const char* id : {"arxiv:same", "arxiv:gone", "arxiv:trashed", "arxiv:newer", "arxiv:fails"}) {
        insert_paper(c(), paper(id, 2));
    }
    record_version_check(c(), fk("arxiv:same"), 2);  // a pending flag survives a check without news
    // Taken while all five papers are active. One is deleted afterwards, so apply_version_checks
    // meets a candidate whose status has changed since.
    const auto candidates = version_check_candidates(c(), 10);
    ASSERT_EQ(candidates.size(), 5u);
    // The trigger is created after version 2 went in, so it refuses only the version that the
    // apply step tries to add.
    c().exec("UPDATE PAPER_ROOTS SET STATUS = 'deleted' WHERE SOURCE_ID = 'arxiv:trashed';"
             "CREATE TEMP TRIGGER refuse AFTER INSERT ON PAPER WHEN new.SOURCE_ID = 'arxiv:fails' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // arxiv:gone is missing on purpose: a candidate with nothing fetched is still stamped as
    // checked.
    const std::vector<SourcePaper> fetched{paper("arxiv:same", 2), paper("arxiv:newer", 3, "Newer"),
                                           paper("arxiv:fails", 5), paper("arxiv:trashed", 9)};
    // The refused insert does not surface as an exception; its paper is merely absent from the
    // result.
    const auto applied = apply_version_checks(c(), candidates, fetched);
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].source_id, "arxiv:newer");
    EXPECT_EQ(applied[0].title, "Newer");
    EXPECT_EQ(applied[0].version, 3);
    EXPECT_EQ(applied[0].source_fk, fk("arxiv:newer"));

    EXPECT_EQ(check_row("arxiv:same")->substr(0, 2), "2 ");
    EXPECT_EQ(check_row("arxiv:gone")->substr(0, 2), "- ");
    EXPECT_FALSE(check_row("arxiv:trashed"));
    EXPECT_EQ(check_row("arxiv:newer")->substr(0, 2), "3 ");
    EXPECT_FALSE(check_row("arxiv:fails"));  // rolled back with its version
    EXPECT_EQ(count("SELECT MAX(VERSION) FROM PAPER WHERE SOURCE_ID = 'arxiv:fails'"), 2);
    EXPECT_EQ(count("SELECT MAX(VERSION) FROM PAPER WHERE SOURCE_ID = 'arxiv:trashed'"), 2);
    EXPECT_FALSE(c().in_transaction());

    // Out of range is an error here, whereas version_check_candidates turns a limit of 0 into 1.
    for (int64_t ok : {1, 100}) EXPECT_EQ(validate_version_check_limit(ok), ok);
    for (int64_t bad : {0, 101}) {
        EXPECT_EQ(error_of([&] { validate_version_check_limit(bad); }).message(), "limit must be between 1 and 100");
    }
}

TEST_F(VersionCheckTest, OrcidCandidatesListEachAuthorOnceWithADoi) {
    auto with = [&](const std::string& id, std::vector<std::string> authors, std::optional<std::string> doi) {
        auto p = paper(id);
        p.authors = std::move(authors);
        p.doi = std::move(doi);
        insert_paper(c(), p);
    };
    // Known is given an ORCID further down and must drop out; Busy is on three papers but may be
    // listed once.
    with("arxiv:1", {"Busy", "Known"}, "10.1/1");
    with("arxiv:2", {"Busy"}, "10.1/2");
    // An empty DOI counts as none, so Blank, who has no other paper, is not a candidate.
    with("arxiv:3", {"Busy", "Blank"}, "");
    with("arxiv:4", {"Old"}, "10.1/4");
    with("arxiv:4v", {"Nodoi"}, std::nullopt);
    // Only the latest version's DOI counts.
    auto v2 = paper("arxiv:4", 2);
    // Old is an author of version 1 only and goes out of sight with it.
    v2.authors = {"Other"};
    v2.doi = "10.1/4b";
    insert_paper(c(), v2);
    c().exec("UPDATE AUTHOR SET AUTHOR_ORCID = 'x' WHERE AUTHOR_FULL_NAME = 'Known'");
    const auto all = orcid_backfill_candidates(c(), 100);
    ASSERT_EQ(all.size(), 2u);
    std::set<std::string> names;
    for (const auto& cand : all) {
        names.insert(cand.full_name);
        // Either of Busy's two DOIs will do; 10.1/4 from the replaced version would fail.
        EXPECT_TRUE(cand.doi == "10.1/1" || cand.doi == "10.1/2" || cand.doi == "10.1/4b") << cand.doi;
    }
    EXPECT_EQ(names, (std::set<std::string>{"Busy", "Other"}));
    EXPECT_EQ(orcid_backfill_candidates(c(), 1).size(), 1u);
}

}  // namespace
}  // namespace norvex::core
