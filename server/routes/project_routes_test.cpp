/*
 * Exercises the project routes from creation to deletion, together with colour parsing and paper
 * membership. Projects are made and changed through the API itself, so what is checked is what a
 * client would read back. Deleting a project only changes its status: it stays readable and can be
 * restored, but refuses other edits until then. The tests compare exact refusal texts, so a
 * reworded message has to be changed here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/routes/api_test_fixture.hpp"

namespace {

using norvex::server::Json;
using norvex::server::testing::ApiTest;
using norvex::server::testing::day;

class ProjectRoutesTest : public ApiTest {
protected:
    // Creates a project and returns its id; the fixture's ok means that a refused body fails the
    // test here.
    int64_t create(const Json& body) {
        const Json r = ok("/api/projects", "POST", body);
        return r["project"]["id"].get<int64_t>();
    }
    Json project(int64_t id) { return ok("/api/projects/" + std::to_string(id)); }
};

TEST_F(ProjectRoutesTest, ColourTextsReadBackAndRoundTrip) {
    // Pairs of colour sent and colour read back. The text is a hexadecimal number after any
    // leading '#' signs, shown with at least six digits: "fff" is 0xfff and becomes "#000fff", not
    // the CSS shorthand for white. Negative input is shown as its 32-bit pattern, so "-1" reads
    // "#ffffffff".
    const std::vector<std::pair<std::string, std::string>> colours = {
        {"#ff0000", "#ff0000"}, {"ff0000", "#ff0000"}, {"##ff0000", "#ff0000"},  {"fff", "#000fff"},
        {"FF", "#0000ff"},      {"+ff", "#0000ff"},    {"7fffffff", "#7fffffff"}, {"-1", "#ffffffff"},
        {"ffffffff", "#ffffffff"}, {"80000000", "#80000000"},
    };
    for (const auto& [sent, shown] : colours) {
        const int64_t id = create({{"name", "P " + sent}, {"color_hex", sent}});
        const Json read = project(id);
        EXPECT_EQ(read["color_hex"], shown) << sent;
        // What the page read must be accepted when it sends it back, and keep its value.
        EXPECT_EQ(ok("/api/projects/" + std::to_string(id), "PATCH", Json{{"color_hex", read["color_hex"]}}),
                  Json::object({{"ok", true}}))
            << sent;
        EXPECT_EQ(project(id)["color_hex"], shown) << sent;
    }
    const int64_t id = create({{"name", "Target"}});
    const std::string path = "/api/projects/" + std::to_string(id);
    // Refused are texts without digits, a 0x prefix, a leading space and non-hex letters. The last
    // two are out of range: 100000000 needs 33 bits, and -80000001 is one below the smallest
    // signed 32-bit value.
    for (const char* bad : {"", "#", "-", "0x10", " ff", "gg", "100000000", "-80000001"}) {
        EXPECT_EQ(refused("/api/projects", "POST", Json{{"name", "x"}, {"color_hex", bad}}), "400 Invalid color_hex")
            << bad;
        EXPECT_EQ(refused(path, "PATCH", Json{{"color_hex", bad}}), "400 Invalid color_hex") << bad;
    }
    // The refused edits above left the project without a colour.
    EXPECT_EQ(project(id)["color_hex"], nullptr);
    ok(path, "PATCH", Json{{"color_hex", "abc"}});
    ok(path, "PATCH", Json{{"name", "Renamed"}});  // no color_hex key: the colour stays
    EXPECT_EQ(project(id)["color_hex"], "#000abc");
    // An explicit null clears the colour, whereas leaving the key out keeps it.
    ok(path, "PATCH", Json::parse(R"({"color_hex":null})"));
    EXPECT_EQ(project(id)["color_hex"], nullptr);
}

TEST_F(ProjectRoutesTest, CreateUpdateAndListByStatus) {
    // Name and description are trimmed before storing. The id is 1 because this is the first
    // project in the test's database, and later lines rely on that.
    EXPECT_EQ(ok("/api/projects", "POST", Json{{"name", "  Thesis  "}, {"description", " d "}}),
              Json::parse(R"({"project":{"id":1,"name":"Thesis"}})"));
    const Json p = project(1);
    EXPECT_EQ(p["description"], "d");
    EXPECT_EQ(p["status"], "active");
    EXPECT_EQ(p.size(), 12u);
    const int64_t archived = create({{"name", "Old"}});
    ok("/api/projects/" + std::to_string(archived), "PATCH", Json{{"status", "archived"}});

    // Without a status only active projects are listed. The word is matched exactly, and an
    // unknown one, such as "Active" with a capital, gives an empty list instead of an error.
    const std::vector<std::pair<std::string, std::vector<int64_t>>> lists = {
        {"", {1}}, {"?status=archived", {archived}}, {"?status=all", {1, archived}}, {"?status=Active", {}},
        {"?status=bogus", {}}};
    for (const auto& [q, ids] : lists) {
        std::vector<int64_t> got;
        const Json listed = ok("/api/projects" + q);
        for (const auto& j : listed["projects"]) got.push_back(j["id"].get<int64_t>());
        EXPECT_EQ(got, ids) << q;
    }

    const std::vector<std::tuple<std::string, std::string, Json, std::string>> refusals = {
        {"POST", "/api/projects", Json{{"name", " \u3000 "}}, "400 name cannot be blank"},
        {"PATCH", "/api/projects/1", Json{{"name", "  "}}, "400 name cannot be blank"},
        {"PATCH", "/api/projects/1", Json{{"status", "gone"}},
         "400 Invalid status 'gone'. Use 'active', 'archived', or 'deleted'."},
        {"PATCH", "/api/projects/999", Json{{"name", "x"}}, "404 Project 999 not found"},
        {"PATCH", "/api/projects/1x", Json{{"name", "x"}}, "422 Invalid path parameter: \"1x\""},
        {"DELETE", "/api/projects/999", Json(), "404 Project 999 not found"},
        {"PUT", "/api/projects/1", Json{{"name", "x"}}, "404 route not found"},
    };
    for (const auto& [method, path, body, expected] : refusals) {
        // A null Json in the table stands for a request without a body.
        EXPECT_EQ(refused(path, method, body.is_null() ? std::nullopt : std::optional<Json>(body)), expected)
            << method << " " << path;
    }
    // Sending no body and sending a JSON null are refused in the same words.
    EXPECT_EQ(refused("/api/projects", "POST"), refused("/api/projects", "POST", Json()));
    EXPECT_EQ(refused("/api/projects", "POST").substr(0, 4), "422 ");

    ok("/api/projects/1", "DELETE");
    EXPECT_EQ(project(1)["status"], "deleted");
    EXPECT_EQ(refused("/api/projects/1", "PATCH", Json{{"name", "x"}}), "400 cannot update a deleted project");
    // A deleted project accepts an edit that also sets the status back, so restoring and renaming
    // work in one request.
    ok("/api/projects/1", "PATCH", Json{{"status", "active"}, {"name", "Back"}});
    EXPECT_EQ(project(1)["name"], "Back");
    EXPECT_EQ(project(1)["archived_at"], nullptr);
}

TEST_F(ProjectRoutesTest, PapersSingleAndBulk) {
    add("arxiv:2401.00001", "One", day(2024, 1, 1));
    add("arxiv:2401.00002", "Two", day(2024, 1, 2));
    add("arxiv:2401.00003", "Three", day(2024, 1, 3));
    const int64_t id = create({{"name", "P"}});
    const std::string base = "/api/projects/" + std::to_string(id);

    const Json added = ok(base + "/papers", "POST", Json{{"source_id", " arxiv:2401.00001 "}});
    // Comparing the dumped text also fixes the key order. The answer echoes the id as it was sent,
    // spaces included, although the trimmed form is what found the paper.
    EXPECT_EQ(added.dump(),
              R"({"ok":true,"project_id":)" + std::to_string(id) + R"(,"paper_id":" arxiv:2401.00001 ","paper_count":1})");
    // Adding a paper twice is accepted and leaves the count at 1.
    EXPECT_EQ(ok(base + "/papers", "POST", Json{{"source_id", "arxiv:2401.00001"}})["paper_count"], 1);
    EXPECT_EQ(refused(base + "/papers", "POST", Json{{"source_id", "nope"}}), "404 Paper nope not found");

    // The second id is the first once trimmed, the third names no paper.
    EXPECT_EQ(ok(base + "/papers/bulk", "POST",
                 Json{{"source_ids", {"arxiv:2401.00002", " arxiv:2401.00002", "arxiv:missing"}}}),
              Json::parse(R"({"ok":false,"failed":["arxiv:missing"]})"));
    // An empty list is a success with nothing to do.
    EXPECT_EQ(ok(base + "/papers/bulk", "POST", Json{{"source_ids", Json::array()}}),
              Json::parse(R"({"ok":true,"failed":[]})"));
    // The bulk call that reported a failure still added its valid paper, and the repeated id did
    // not add it twice.
    EXPECT_EQ(project(id)["source_ids"], Json::parse(R"(["arxiv:2401.00001","arxiv:2401.00002"])"));

    EXPECT_EQ(ok(base + "/papers/arxiv:2401.00002", "DELETE")["paper_count"], 1);
    // Removing a paper that is no longer in the project succeeds again with the same count.
    EXPECT_EQ(ok(base + "/papers/arxiv:2401.00002", "DELETE")["paper_count"], 1);

    // Membership is frozen once the project is deleted, for single and bulk additions alike.
    ok(base, "DELETE");
    EXPECT_EQ(refused(base + "/papers", "POST", Json{{"source_id", "arxiv:2401.00003"}}),
              "400 cannot update a deleted project");
    EXPECT_EQ(refused(base + "/papers/bulk", "POST", Json{{"source_ids", {"arxiv:2401.00003"}}}),
              "400 cannot update a deleted project");
}

}  // namespace
