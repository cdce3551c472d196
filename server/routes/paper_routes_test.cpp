/*
 * Drives the paper routes through the API fixture and checks their JSON answers and refusals.
 * Papers are added straight to storage, sometimes altered with SQL to reach states the helpers do
 * not offer, and then read back over the routes. The ok helper yields the JSON of a successful
 * call, while refused yields the status and message as one string, such as "404 Paper 7777 not
 * found". Expected lists depend on the order in which a test inserts its rows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/storage/queries/projects.hpp"
#include "server/routes/api_test_fixture.hpp"

namespace {

using norvex::server::Json;
using norvex::server::testing::ApiTest;
using norvex::server::testing::day;

class PaperRoutesTest : public ApiTest {
protected:
    // The source ids of a {"papers": [...]} answer, in order.
    std::vector<std::string> ids(const std::string& path) {
        // The answer stays in a named local because, before C++23, a range-for over a member of a
        // temporary would read a destroyed object.
        std::vector<std::string> out;
        const Json answer = ok(path);
        for (const auto& p : answer["papers"]) out.push_back(p["source_id"].get<std::string>());
        return out;
    }
    // Clears the publication date, to test sorting without one. The date sits in PAPER_META and
    // the source id in PAPER, hence the subselect, which covers each stored version of that source
    // id.
    void undate(const std::string& sid) {
        db().execute("UPDATE PAPER_META SET PUBLISHED = NULL WHERE PAPER_ID IN (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = ?)",
                     sid);
    }
    // Inserts through the storage layer so that a test can choose the URL; the source id doubles
    // as the title and the date is arbitrary.
    void add_with_url(const std::string& sid, const std::string& url) {
        norvex::core::SourcePaper p;
        p.source_id = sid;
        p.title = sid;
        p.published = day(2020, 1, 1);
        p.url = url;
        norvex::core::insert_paper(db(), p);
    }
    // Reads the root key that the /sfk/ routes take. The paper must already be stored, since the
    // lookup goes through ok.
    int64_t source_fk(const std::string& sid) { return ok("/api/papers/" + sid)["source_fk"].get<int64_t>(); }
};

using Ids = std::vector<std::string>;

// Covers sorting, paging and the project filter on four papers. Insertion order matters, as it
// settles ties and is itself the "added" order.
TEST_F(PaperRoutesTest, ListOrdersPagesAndFilters) {
    EXPECT_EQ(ok("/api/papers"), Json::parse(R"({"papers":[]})"));
    add("arxiv:a", "beta", day(2020, 1, 1));
    add("arxiv:b", "Alpha", day(2022, 1, 1));
    add("arxiv:c", "alpha", day(2022, 1, 1));  // same date as b: the later row comes first
    add("arxiv:d", "Gamma", day(2021, 1, 1));
    undate("arxiv:d");

    // Newest first: c and b share 2022, then a from 2020, and d comes last for want of a date.
    // Undated papers also stay last when the direction is reversed below.
    EXPECT_EQ(ids("/api/papers"), (Ids{"arxiv:c", "arxiv:b", "arxiv:a", "arxiv:d"}));
    EXPECT_EQ(ids("/api/papers?sort=published&dir=asc"), (Ids{"arxiv:a", "arxiv:b", "arxiv:c", "arxiv:d"}));
    // Sort names are matched by exact case, so "Title" is unknown and the default order applies.
    EXPECT_EQ(ids("/api/papers?sort=Title"), ids("/api/papers"));
    // Titles compare without regard to case: Alpha, alpha, beta, Gamma. A plain byte comparison
    // would put Gamma ahead of alpha. The tie between b and c follows insertion order, and
    // descending order reverses that as well.
    EXPECT_EQ(ids("/api/papers?sort=title"), (Ids{"arxiv:b", "arxiv:c", "arxiv:a", "arxiv:d"}));
    EXPECT_EQ(ids("/api/papers?sort=title&dir=desc"), (Ids{"arxiv:d", "arxiv:a", "arxiv:c", "arxiv:b"}));
    EXPECT_EQ(ids("/api/papers?sort=added"), (Ids{"arxiv:d", "arxiv:c", "arxiv:b", "arxiv:a"}));
    // An unrecognised direction such as "ASC" leaves the newest-added-first default in place.
    EXPECT_EQ(ids("/api/papers?sort=added&dir=ASC"), ids("/api/papers?sort=added"));

    struct Case {
        const char* query;
        Ids expected;
    };
    // Paging values are corrected, not refused: a limit of 0 or -5 becomes 1, a negative offset
    // becomes 0, and a limit that is not a number falls back to the default. Project -1 is a valid
    // integer that matches nothing, so the list is empty.
    const Case pages[] = {
        {"limit=0", {"arxiv:c"}},
        {"limit=-5", {"arxiv:c"}},
        {"limit=2&offset=1", {"arxiv:b", "arxiv:a"}},
        {"limit=x", {"arxiv:c", "arxiv:b", "arxiv:a", "arxiv:d"}},
        {"limit=100000&offset=-3", {"arxiv:c", "arxiv:b", "arxiv:a", "arxiv:d"}},
        {"offset=3", {"arxiv:d"}},
        {"project=-1", {}},
    };
    for (const auto& c : pages) EXPECT_EQ(ids(std::string("/api/papers?") + c.query), c.expected) << c.query;

    // Unlike limit, a project value that is not an integer is an error, and so is an empty one.
    EXPECT_EQ(refused("/api/papers?project=a"), "422 project must be an integer");
    EXPECT_EQ(refused("/api/papers?project="), "422 project must be an integer");
    const int64_t project = ok("/api/projects", "POST", Json::parse(R"({"name":"P"})"))["project"]["id"].get<int64_t>();
    ok("/api/projects/" + std::to_string(project) + "/papers", "POST", Json::parse(R"({"source_id":"arxiv:a"})"));
    EXPECT_EQ(ids("/api/papers?project=" + std::to_string(project)), (Ids{"arxiv:a"}));
}

TEST_F(PaperRoutesTest, ListLimitIsClampedAtFiveThousand) {
    // One paper more than the largest page, so the clamp shows: the default page holds 200, a
    // limit of 100000 yields 5000, and offset 5000 leaves 5001 - 5000 = 1.
    for (int i = 0; i < 5001; ++i) add("local:p" + std::to_string(i), "t", day(2020, 1, 1));
    EXPECT_EQ(ok("/api/papers")["papers"].size(), 200u);
    EXPECT_EQ(ok("/api/papers?limit=100000")["papers"].size(), 5000u);
    EXPECT_EQ(ok("/api/papers?limit=5000&offset=5000")["papers"].size(), 1u);
}

TEST_F(PaperRoutesTest, LookupsBySourceIdAndRoot) {
    // Two versions under one source id share one root, which is what lets the sfk path choose
    // between them with ?version=.
    add("arxiv:2101.00001", "First", day(2021, 1, 1), 1);
    add("arxiv:2101.00001", "First, revised", day(2021, 1, 1), 2);
    const int64_t fk = source_fk("arxiv:2101.00001");
    const std::string sfk = "/api/papers/sfk/" + std::to_string(fk);

    // A bare id resolves to its stored form; the latest version answers.
    const Json latest = ok("/api/papers/2101.00001");
    EXPECT_EQ(latest["source_id"], "arxiv:2101.00001");
    EXPECT_EQ(latest["version"], 2);
    // Pins the number of fields, so adding or dropping one in the answer must be matched here.
    EXPECT_EQ(latest.size(), 20u);
    EXPECT_EQ(ok(sfk), latest);
    EXPECT_EQ(ok(sfk + "?version=1")["title"], "First");

    EXPECT_EQ(refused("/api/papers/arxiv:9999.1"), "404 Paper arxiv:9999.1 not found");
    EXPECT_EQ(refused("/api/papers/sfk/7777"), "404 Paper 7777 not found");
    // An unknown root is reported as a missing paper even when a version is asked for; the version
    // message needs a root that exists.
    EXPECT_EQ(refused("/api/papers/sfk/7777?version=1"), "404 Paper 7777 not found");
    EXPECT_EQ(refused(sfk + "?version=9"), "404 Version 9 not stored");
    // Segment before query, and both before the database.
    EXPECT_EQ(refused("/api/papers/sfk/12a?version=0"), "422 Invalid path parameter: \"12a\"");
    EXPECT_EQ(refused(sfk + "?version=0"), "422 version must be an integer >= 1");
    // The two fixed words are never taken as source ids.
    EXPECT_EQ(ok("/api/papers/full-text-pending"), Json::parse(R"({"pending":0})"));
    EXPECT_EQ(refused("/api/papers/search"), "422 Query must contain at least 3 non-whitespace characters");
}

TEST_F(PaperRoutesTest, SearchChecksItsQueryInCharacters) {
    add("arxiv:s1", "One", day(2020, 1, 1));
    add("arxiv:s2", "Two", day(2020, 1, 1));
    // Both papers get the same full text and neither title contains "graphene", so the hits below
    // must come from the text.
    db().execute("UPDATE PAPER_META SET FULL_TEXT = 'tunnelling in graphene sheets'");
    // Whitespace at the ends is not counted: "%20ab%20" is four characters once decoded, but only
    // two remain after trimming.
    const char* too_short[] = {"", "%20ab%20", "ab", "%E3%80%80%E3%80%80x%E3%80%80"};
    for (const char* q : too_short) {
        EXPECT_EQ(refused(std::string("/api/papers/search?q=") + q),
                  "422 Query must contain at least 3 non-whitespace characters")
            << q;
    }
    // A space inside the query does count, so "a b" reaches three characters. The escaped query is
    // nine bytes long, yet it is characters that are counted.
    for (const char* q : {"a%20b", "%E9%87%8F%E5%AD%90%E5%8A%9B"}) {
        EXPECT_TRUE(ok(std::string("/api/papers/search?q=") + q)["papers"].is_array()) << q;
    }
    EXPECT_EQ(ids("/api/papers/search?q=graphene").size(), 2u);
    // Limits behave as in the list: 0 is raised to 1, and a value that is not a number falls back
    // to the default.
    EXPECT_EQ(ids("/api/papers/search?q=graphene&limit=0").size(), 1u);
    EXPECT_EQ(ids("/api/papers/search?q=%20graphene%20&limit=x").size(), 2u);
}

// A row that cannot be read fails the whole answer instead of quietly shortening the list.
TEST_F(PaperRoutesTest, AnUnreadableRowFailsTheAnswer) {
    add("arxiv:good", "Good", day(2020, 1, 1));
    add("arxiv:bad", "Bad", day(2021, 1, 1));
    // "[1" is an unterminated JSON array, so the author list of this one paper cannot be parsed.
    db().execute("UPDATE PAPER_META SET AUTHORS = '[1' WHERE PAPER_ID IN (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = "
                 "'arxiv:bad')");
    for (const char* path : {"/api/papers", "/api/stats", "/api/papers/arxiv:bad"}) {
        EXPECT_EQ(refused(path).substr(0, 4), "500 ") << path << ": " << refused(path);
    }
    // The failure stays with answers that read the damaged row; another paper can still be fetched
    // by itself.
    EXPECT_EQ(ok("/api/papers/arxiv:good")["title"], "Good");
}

TEST_F(PaperRoutesTest, FullTextPendingCountsArxivPdfPapersWithoutSource) {
    // Only arxiv:1 counts. The second has an abs URL instead of a pdf one, the third is not an
    // arXiv paper despite its pdf path, and the last is marked below as having its source
    // downloaded.
    add_with_url("arxiv:1", "https://arxiv.org/pdf/1");
    add_with_url("arxiv:2", "https://arxiv.org/abs/2");
    add_with_url("doi:10.1/x", "https://example.org/pdf/x");
    add_with_url("arxiv:3", "https://arxiv.org/pdf/3");
    db().execute("UPDATE PAPER_META SET DOWNLOADED_SOURCE = 1 WHERE PAPER_ID IN (SELECT PAPER_ID FROM PAPER WHERE "
                 "SOURCE_ID = 'arxiv:3')");
    EXPECT_EQ(ok("/api/papers/full-text-pending"), Json::parse(R"({"pending":1})"));
}

}  // namespace
