/*
 * Sends tag and author requests through the API fixture, then reads the tables directly to see
 * what was stored. Tag labels and author names live twice, in link tables and as JSON lists in
 * PAPER_META, so the tests check that both sides change together or not at all. Papers are
 * inserted below the HTTP layer, and some lists are overwritten by SQL to build states the
 * endpoints would not produce. Within a test the steps build on each other: later counts and
 * refusals depend on earlier links and edits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "server/routes/api_test_fixture.hpp"

namespace {

using norvex::server::Json;
using norvex::server::testing::ApiTest;
using norvex::server::testing::day;

// Helpers for seeding papers and for reading stored values without going through the handlers
// under test.
class TagAuthorRoutesTest : public ApiTest {
protected:
    // Inserts through the storage layer, which also creates or reuses the author rows and links
    // them in list order.
    void paper(const std::string& sid, const std::vector<std::string>& authors) {
        norvex::core::SourcePaper p;
        p.source_id = sid;
        p.title = "About " + sid;
        p.published = day(2024, 3, 1);
        p.authors = authors;
        norvex::core::insert_paper(db(), p);
    }
    // Gives nullopt both when no row matches and when the column is NULL, so a nullopt alone does
    // not tell the two apart.
    std::optional<std::string> text(const std::string& sql, const std::string& arg) {
        auto st = db().prepare(sql);
        st.bind_all(arg);
        if (!st.step()) return std::nullopt;
        return st.row().get_opt_text(0);
    }
    // Reads the first column of the first row as an integer, so it also serves to fetch ids and
    // indexes. The query must yield a row, as an aggregate does even over an empty table.
    int64_t count(const std::string& sql) {
        auto st = db().prepare(sql);
        st.step();
        return st.row().get_i64(0);
    }
    // Returns the stored text rather than parsed JSON, so comparisons also catch changes in
    // spacing and label order.
    std::optional<std::string> tags_of(const std::string& sid) {
        return text("SELECT m.TAGS FROM PAPER_META m JOIN PAPER p ON p.PAPER_ID = m.PAPER_ID WHERE p.SOURCE_ID = ?", sid);
    }
    // Writes the list alone and leaves PAPER_TO_TAG as it is, which lets a test make list and
    // links disagree. A null pointer stores SQL NULL, not the JSON text "null".
    void set_tags(const std::string& sid, const char* json) {
        db().execute("UPDATE PAPER_META SET TAGS = ?1 WHERE PAPER_ID = (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = ?2)",
                     json == nullptr ? std::optional<std::string>() : std::optional<std::string>(json), sid);
    }
    std::optional<std::string> authors_of(const std::string& sid) {
        return text("SELECT m.AUTHORS FROM PAPER_META m JOIN PAPER p ON p.PAPER_ID = m.PAPER_ID WHERE p.SOURCE_ID = ?",
                    sid);
    }
    // Looks the name up in the spelling the row holds: "John Doe" also stands for a paper that
    // delivered "john doe", because both share the row created first.
    int64_t author(const std::string& full_name) {
        auto st = db().prepare("SELECT AUTHOR_FK FROM AUTHOR WHERE AUTHOR_FULL_NAME = ?");
        st.bind_all(full_name);
        EXPECT_TRUE(st.step()) << full_name;
        return st.row().get_i64(0);
    }
    // For merges that must succeed; refused merges are sent through refused() instead.
    Json merge(int64_t target, const Json& body) {
        return ok("/api/authors/" + std::to_string(target) + "/merge", "POST", body);
    }
};

TEST_F(TagAuthorRoutesTest, CreateAndPaperTagsNormalise) {
    const Json first = ok("/api/tags", "POST", Json{{"label", "  ML  "}});
    EXPECT_EQ(first["label"], "ML");
    // The second spelling reuses the existing tag, hence the same id, while the response echoes
    // the label as it was sent.
    EXPECT_EQ(ok("/api/tags", "POST", Json{{"label", "ml"}}), Json::object({{"tag_id", first["tag_id"]}, {"label", "ml"}}));

    paper("arxiv:2401.00001", {"Ada Lovelace"});
    // Labels are trimmed, blanks dropped, and repeats folded without regard to case, keeping the
    // first spelling. So " a " and "A" give "a", and folding covers accented letters too: "éTÉ" is
    // lost to "Été".
    EXPECT_EQ(ok("/api/papers/arxiv:2401.00001/tags", "POST", Json{{"tags", {" a ", "A", "", "b", "\u00c9t\u00e9", "\u00e9T\u00c9"}}}),
              Json::parse(R"({"source_id":"arxiv:2401.00001","tags":["a","b","Été"]})"));
    // Removal matches labels exactly.
    EXPECT_EQ(ok("/api/papers/arxiv:2401.00001/tags", "DELETE", Json{{"tags", {"B"}}})["tags"],
              Json::parse(R"(["a","b","Été"])"));
    EXPECT_EQ(ok("/api/papers/arxiv:2401.00001/tags", "DELETE", Json{{"tags", {"b"}}})["tags"],
              Json::parse(R"(["a","Été"])"));
    // Each row is method, path, body and the expected status with message. A null Json means no
    // body is sent, unlike Json::object(), which sends an empty object.
    const std::vector<std::tuple<std::string, std::string, Json, std::string>> refusals = {
        {"POST", "/api/tags", Json{{"label", " \t "}}, "422 label must not be empty"},
        {"POST", "/api/tags", Json::object(), "422 missing field `label`"},
        {"POST", "/api/papers/arxiv:2401.00001/tags", Json{{"tags", {" ", ""}}}, "422 tags must not be empty"},
        {"POST", "/api/papers/arxiv:nope/tags", Json{{"tags", {"x"}}}, "404 Paper arxiv:nope not found"},
        {"POST", "/api/tags/x", Json{{"label", "x"}}, "404 route not found"},
        {"DELETE", "/api/tags/abc", Json(), "422 Invalid path parameter: \"abc\""},
        {"DELETE", "/api/tags/999", Json(), "404 Tag 999 not found"},
        // Labels are capped as anchors are; a huge one is stored nowhere.
        {"POST", "/api/tags", Json{{"label", std::string(1025, 'x')}}, "422 tag label exceeds maximum size"},
        {"POST", "/api/papers/arxiv:2401.00001/tags", Json{{"tags", {"fine", std::string(1025, 'y')}}},
         "422 tag label exceeds maximum size"},
        {"POST", "/api/projects", Json{{"name", "Big"}, {"project_tags", {std::string(1025, 'z')}}},
         "422 tag label exceeds maximum size"},
    };
    for (const auto& [method, path, body, expected] : refusals) {
        EXPECT_EQ(refused(path, method, body.is_null() ? std::nullopt : std::optional<Json>(body)), expected)
            << method << " " << path;
    }

    // 1024 characters is the longest label accepted. The size of 3 is "a", "Été" and the new
    // label; had the refused request stored its valid "fine", it would be 4.
    EXPECT_EQ(ok("/api/papers/arxiv:2401.00001/tags", "POST", Json{{"tags", {std::string(1024, 'w')}}})["tags"].size(), 3u);
    // The fallback of -1 makes a query without a value fail instead of passing as zero.
    EXPECT_EQ(db().query_value<int64_t>("SELECT COUNT(*) FROM TAG WHERE length(TAG) > 1024").value_or(-1), 0);
    // The accepted list is a little over 1024 characters long; adding the refused 1025-character
    // label would have taken it past 2000.
    EXPECT_EQ(db().query_value<int64_t>("SELECT COUNT(*) FROM PAPER_META WHERE length(TAGS) > 2000").value_or(-1), 0);
    // The label check refuses the whole project, not just its oversized tag.
    EXPECT_EQ(db().query_value<int64_t>("SELECT COUNT(*) FROM PROJECT WHERE NAME = 'Big'").value_or(-1), 0);

    // The reserved reading-list tag is never listed nor found by label.
    ok("/api/projects", "POST", Json{{"name", "R"}, {"project_tags", {"Reading-List"}}});
    const Json tags = ok("/api/tags");
    for (const auto& t : tags["tags"]) EXPECT_NE(norvex::base::to_lower(t["label"].get<std::string>()), "reading-list");
    // The label comes back in the requested spelling because nothing was found; a hit would return
    // the stored "Reading-List". The lookup of "A" below shows the contrast, answering with the
    // stored "a".
    EXPECT_EQ(ok("/api/tags/READING-list")["label"], "READING-list");
    EXPECT_EQ(ok("/api/tags/A")["label"], "a");
    EXPECT_EQ(ok("/api/tags/A")["papers"].size(), 1u);
}

// Covers a delete that fails midway and then the same delete succeeding, with versions whose lists
// and links agree, disagree or are missing.
TEST_F(TagAuthorRoutesTest, DeleteRewritesEveryLinkedVersionInOneTransaction) {
    paper("arxiv:1", {"X"});
    paper("arxiv:2", {"X"});
    paper("arxiv:3", {"X"});
    paper("arxiv:4", {"X"});
    // Only these three get link rows, which is why arxiv:3 stays outside the delete whatever its
    // list says.
    for (const char* sid : {"arxiv:1", "arxiv:2", "arxiv:4"}) {
        ok(std::string("/api/papers/") + sid + "/tags", "POST", Json{{"tags", {"ml", "Vision"}}});
    }
    // Posting an existing label is used here as a way to learn its id.
    const int64_t id = ok("/api/tags", "POST", Json{{"label", "ml"}})["tag_id"];
    // "ML" resolves to the same tag as "ml", so this project holds the one PROJECT_TO_TAG row that
    // the delete must remove.
    ok("/api/projects", "POST", Json{{"name", "P"}, {"project_tags", {"ML"}}});
    // Both spellings are put in one list to show that deleting a tag drops its label in any case,
    // unlike removal from a single paper, which matches exactly.
    set_tags("arxiv:1", R"(["ML","ml","Vision"])");
    set_tags("arxiv:2", nullptr);      // linked, but no list to rewrite
    set_tags("arxiv:3", R"(["ml"])");  // holds the label without a link: not rewritten
    set_tags("arxiv:4", R"(["ml", "Vision"])");

    // A malformed list on one linked version fails the whole delete and leaves every table.
    set_tags("arxiv:2", "not json");
    const std::string path = "/api/tags/" + std::to_string(id);
    // Only the status is compared, since the rest of the message is not part of what is tested.
    EXPECT_EQ(refused(path, "DELETE").substr(0, 4), "500 ");
    // If arxiv:1 was rewritten before the bad list was reached, the rollback must have restored
    // it, along with the three paper links and the project link.
    EXPECT_EQ(tags_of("arxiv:1"), R"(["ML","ml","Vision"])");
    EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER_TO_TAG WHERE TAG_FK = " + std::to_string(id)), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM PROJECT_TO_TAG"), 1);

    // NULL is skipped where malformed text fails, so the same request now goes through.
    set_tags("arxiv:2", nullptr);
    EXPECT_EQ(ok(path, "DELETE"), Json::object({{"deleted_tag_id", id}}));
    EXPECT_EQ(tags_of("arxiv:1"), R"(["Vision"])");
    EXPECT_EQ(tags_of("arxiv:2"), std::nullopt);
    EXPECT_EQ(tags_of("arxiv:3"), R"(["ml"])");
    EXPECT_EQ(tags_of("arxiv:4"), R"(["Vision"])");  // rewritten compact
    EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER_TO_TAG WHERE TAG_FK = " + std::to_string(id)), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM PROJECT_TO_TAG"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM TAG WHERE TAG_FK = " + std::to_string(id)), 0);
    EXPECT_EQ(refused(path, "DELETE"), "404 Tag " + std::to_string(id) + " not found");
}

// The duplicate John Doe is linked to the version before the target J. Doe, so its link row is
// the one that survives, now pointing at the target.
TEST_F(TagAuthorRoutesTest, MergeFoldsNamesAndLinks) {
    // The order matters: John Doe takes author index 0 and J. Doe index 1, so the surviving link
    // can be recognised by its index as well as by its id.
    paper("arxiv:1", {"John Doe", "J. Doe", "A. N. Other"});
    paper("arxiv:2", {"john doe"});  // the same author row as John Doe
    paper("arxiv:3", {"Someone Else"});
    // Gives arxiv:3 the duplicate's name in its list while its link still points at Someone Else,
    // to show that a merge picks versions by link and not by text.
    db().execute("UPDATE PAPER_META SET AUTHORS = '[\"John Doe\"]' WHERE PAPER_ID = (SELECT PAPER_ID FROM PAPER "
                 "WHERE SOURCE_ID = 'arxiv:3')");
    const int64_t target = author("J. Doe");
    const int64_t dup = author("John Doe");
    const int64_t other = author("A. N. Other");
    // The duplicate has links to arxiv:1 and arxiv:2; the smaller id belongs to arxiv:1, which was
    // inserted first.
    const int64_t surviving = count("SELECT MIN(PTA_FK) FROM PAPER_TO_AUTHOR WHERE AUTHOR_FK = " + std::to_string(dup));

    // The target itself, the unknown id 4242 and the repeated id are skipped without an error,
    // leaving one merged id.
    const Json r = merge(target, Json{{"duplicate_ids", {target, dup, 4242, dup}}});
    EXPECT_EQ(r["merged_ids"], Json::array({dup}));
    EXPECT_EQ(r["author_id"], target);
    EXPECT_EQ(r["full_name"], "J. Doe");
    // The target had one paper and the duplicate two, but arxiv:1 is common to both and counts
    // once.
    EXPECT_EQ(r["paper_count"], 2);
    // Pins the order of the response fields, which comparing values by key would not check.
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"author_id", "orcid", "full_name", "first_name", "last_name", "paper_count",
                                              "papers", "merged_ids"}));
    // Renaming John Doe gives "J. Doe" twice, and the repeat is folded into the first position.
    EXPECT_EQ(authors_of("arxiv:1"), R"(["J. Doe","A. N. Other"])");
    EXPECT_EQ(authors_of("arxiv:2"), R"(["J. Doe"])");
    EXPECT_EQ(authors_of("arxiv:3"), R"(["John Doe"])");  // not linked to the duplicate: untouched
    // Three links existed between the two authors; the one that would have linked arxiv:1 twice is
    // gone.
    EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER_TO_AUTHOR WHERE AUTHOR_FK = " + std::to_string(target)), 2);
    const std::string on_first = " AND PAPER_ID = (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = 'arxiv:1')";
    EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER_TO_AUTHOR WHERE AUTHOR_FK IN (" + std::to_string(target) + ", " +
                    std::to_string(dup) + ")" + on_first),
              1);
    EXPECT_EQ(count("SELECT PTA_FK FROM PAPER_TO_AUTHOR WHERE AUTHOR_FK = " + std::to_string(target) + on_first),
              surviving);
    // The kept row retains the duplicate's index 0, in step with the name's place in the rewritten
    // list.
    EXPECT_EQ(count("SELECT AUTHOR_INDEX FROM PAPER_TO_AUTHOR WHERE AUTHOR_FK = " + std::to_string(target) + on_first),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM AUTHOR WHERE AUTHOR_FK = " + std::to_string(dup)), 0);

    // Nothing to merge: only the target, or no list at all.
    EXPECT_EQ(merge(target, Json{{"duplicate_ids", {target}}})["merged_ids"], Json::array());
    EXPECT_EQ(merge(target, Json::object())["merged_ids"], Json::array());
    EXPECT_EQ(refused("/api/authors/999/merge", "POST", Json::object()), "404 Author not found");
    EXPECT_EQ(count("SELECT COUNT(*) FROM AUTHOR WHERE AUTHOR_FK = " + std::to_string(other)), 1);
}

TEST_F(TagAuthorRoutesTest, MergeIntoANamelessTargetDropsTheNameAndABadListUndoesAll) {
    paper("arxiv:1", {"J. Doe", "John Doe", "A. N. Other"});
    paper("arxiv:2", {"Grace Hopper"});
    // Sets the last name only, so the full name stays NULL and the merge has no name to write into
    // the lists.
    db().execute("INSERT INTO AUTHOR (AUTHOR_LAST) VALUES ('Doe')");
    // Must be read before another insert on this connection replaces the value.
    const int64_t nameless = db().last_insert_rowid();
    const int64_t dup = author("John Doe");
    const int64_t grace = author("Grace Hopper");

    // A version whose list is not a JSON array of strings fails the merge as a whole.
    db().execute("UPDATE PAPER_META SET AUTHORS = '[1]' WHERE PAPER_ID = (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = "
                 "'arxiv:2')");
    // Grace's paper carries the bad list, so including her must also leave John Doe unmerged,
    // though his own paper is well formed.
    EXPECT_EQ(refused("/api/authors/" + std::to_string(nameless) + "/merge", "POST",
                      Json{{"duplicate_ids", {grace, dup}}})
                  .substr(0, 4),
              "500 ");
    // Five are the three authors of arxiv:1, Grace Hopper and the nameless row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM AUTHOR"), 5);
    EXPECT_EQ(authors_of("arxiv:1"), R"(["J. Doe","John Doe","A. N. Other"])");
    EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER_TO_AUTHOR WHERE AUTHOR_FK = " + std::to_string(dup)), 1);

    // Leaving Grace out keeps the bad list out of reach, so the merge succeeds.
    const Json r = merge(nameless, Json{{"duplicate_ids", {dup}}});
    EXPECT_EQ(r["merged_ids"], Json::array({dup}));
    EXPECT_EQ(r["full_name"], nullptr);
    // With no target name to put in its place, the duplicate's name is removed and the others keep
    // their order.
    EXPECT_EQ(authors_of("arxiv:1"), R"(["J. Doe","A. N. Other"])");
}

TEST_F(TagAuthorRoutesTest, AuthorEditsLinksAndCandidates) {
    paper("arxiv:1", {"Ada Lovelace", "Charles Babbage"});
    paper("arxiv:2", {"Grace Hopper"});
    // The double blank makes this a separate author: it does not appear among Ada's name
    // candidates below and is counted on its own in the listing.
    paper("arxiv:4", {"Ada  Lovelace"});
    // Authors a source delivered under other spellings, as older libraries hold them.
    db().execute("INSERT INTO AUTHOR (AUTHOR_FULL_NAME) VALUES ('ADA LOVELACE'), ('ada lovelace')");
    const int64_t ada = author("Ada Lovelace");
    const int64_t upper = author("ADA LOVELACE");
    const int64_t lower = author("ada lovelace");
    // Gives one other spelling both a shared ORCID and a shared name, and leaves the upper-case
    // one with the name alone, so the two candidate lists can be told apart.
    db().execute("UPDATE AUTHOR SET AUTHOR_ORCID = '0000-0001' WHERE AUTHOR_FK IN (?1, ?2)", ada, lower);
    const Json c = ok("/api/authors/" + std::to_string(ada) + "/merge-candidates");
    ASSERT_EQ(c["candidates"].size(), 1u);
    EXPECT_EQ(c["candidates"][0]["author_id"], lower);  // shares the ORCID and the name: listed once
    ASSERT_EQ(c["name_candidates"].size(), 1u);
    EXPECT_EQ(c["name_candidates"][0]["author_id"], upper);

    const std::string a = "/api/authors/" + std::to_string(ada);
    // An empty full name counts as a provided field, so the request is accepted, but the stored
    // name is kept.
    EXPECT_EQ(ok(a, "PATCH", Json{{"full_name", ""}})["full_name"], "Ada Lovelace");
    EXPECT_EQ(ok(a, "PATCH", Json{{"last_name", "Lovelace"}, {"orcid", nullptr}})["last_name"], "Lovelace");
    // The link routes take the numeric PAPER_ID, not the source id that the paper tag routes use.
    const int64_t pid = count("SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = 'arxiv:2'");
    const std::string link = a + "/papers/" + std::to_string(pid);
    EXPECT_EQ(ok(link, "POST"), Json::object({{"ok", true}}));
    // Linking twice succeeds without a second effect: the count below is 2, for arxiv:1 and
    // arxiv:2. Unlinking twice is accepted in the same way.
    EXPECT_EQ(ok(link, "POST"), Json::object({{"ok", true}}));
    EXPECT_EQ(ok(a)["paper_count"], 2);
    EXPECT_EQ(ok(link, "DELETE"), Json::object({{"ok", true}}));
    EXPECT_EQ(ok(link, "DELETE"), Json::object({{"ok", true}}));

    // The 409 row relies on the unlink above, which leaves Ada with arxiv:1 only. The empty PATCH
    // on author 999 shows that a missing author is reported before an empty body.
    const std::vector<std::tuple<std::string, std::string, Json, std::string>> refusals = {
        {"GET", "/api/authors/abc", Json(), "422 Invalid path parameter: \"abc\""},
        {"GET", "/api/authors/999", Json(), "404 Author not found"},
        {"PATCH", a, Json::object(), "422 at least one of full_name, first_name, last_name, or orcid must be provided"},
        {"PATCH", "/api/authors/999", Json::object(), "404 Author 999 not found"},
        {"DELETE", a, Json(), "409 Author is linked to 1 paper(s); unlink before deleting."},
        {"POST", a + "/papers/999999", Json(), "404 Paper not found"},
        {"DELETE", a + "/papers/999999", Json(), "404 Paper not found"},
        {"POST", "/api/authors/999/papers/" + std::to_string(pid), Json(), "404 Author not found"},
    };
    for (const auto& [method, path, body, expected] : refusals) {
        EXPECT_EQ(refused(path, method, body.is_null() ? std::nullopt : std::optional<Json>(body)), expected)
            << method << " " << path;
    }

    const auto paper_id = [&](const char* sid) {
        return std::to_string(count(std::string("SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = '") + sid + "'"));
    };
    EXPECT_EQ(ok("/api/authors")["authors"].size(), 4u);  // the two spellings without papers are left out
    // The value "yes" does not switch the filter on, so the list is the same as without it.
    EXPECT_EQ(ok("/api/authors?exclude_single=yes")["authors"].size(), 4u);
    // Linking the upper-case spelling to two papers makes it the only author with more than one,
    // which is what exclude_single=true keeps.
    for (const char* sid : {"arxiv:1", "arxiv:2"}) ok("/api/authors/" + std::to_string(upper) + "/papers/" + paper_id(sid), "POST");
    const Json several = ok("/api/authors?exclude_single=true");
    ASSERT_EQ(several["authors"].size(), 1u);
    EXPECT_EQ(several["authors"][0]["author_id"], upper);
    EXPECT_EQ(several["authors"][0]["paper_count"], 2);
    // The link has to go first, as a linked author is refused with 409.
    ok("/api/authors/" + std::to_string(author("Ada  Lovelace")) + "/papers/" + paper_id("arxiv:4"), "DELETE");
    EXPECT_EQ(ok("/api/authors/" + std::to_string(author("Ada  Lovelace")), "DELETE"), Json::object({{"ok", true}}));
}

}  // namespace
