/*
 * Runs the `api` subcommand in-process against a data directory of its own and checks exit codes,
 * printed JSON and error text. Tests put papers into the library directly through the store
 * functions, then read them back through the command, so each request passes through argument
 * parsing, set-up, migration and routing. Exit code 0 stands for an answer, 1 for a route error
 * printed as JSON on the output stream, and 2 for arguments or a body refused before any routing,
 * with the reason on the error stream only.
 */
#include "tools/dev/api_command.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "appconfig/security_policy.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/formats/source_paper.hpp"
#include "core/storage/db.hpp"
#include "core/storage/queries/full_text.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "tools/dev/subcommands.hpp"

namespace {

namespace fs = std::filesystem;
using norvex::base::Json;

struct Outcome {
    int code;
    std::string out;
    std::string err;
};

// Points the command at a directory through NORVEX_DATA_DIR, which is process-wide state: the
// command sets it again itself, so it must be cleared after each test or the next code in this
// process would inherit a path that is gone.
class ApiCommandTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("NORVEX_DATA_DIR", data_.c_str(), 1); }
    void TearDown() override { ::unsetenv("NORVEX_DATA_DIR"); }

    Outcome api(std::vector<std::string> args) {
        // The dev tool picks its subcommand from the first argument, so the tests pass only what
        // follows `api`.
        args.insert(args.begin(), "api");
        std::ostringstream out, err;
        const int code = norvex::tools::run_dev_tool(args, out, err);
        return {code, out.str(), err.str()};
    }
    // The source ids of a successful paper list.
    std::vector<std::string> ids(const std::string& path) {
        const Outcome r = api({"GET", path});
        EXPECT_EQ(r.code, 0) << path << ": " << r.out << r.err;
        std::vector<std::string> out;
        // An ASSERT macro cannot be used in a function that returns a value, so the failure is
        // recorded above and an empty list is returned instead of parsing an error answer.
        if (r.code != 0) return out;
        const Json answer = norvex::base::parse_json(r.out);
        for (const auto& p : answer["papers"]) out.push_back(p["source_id"].get<std::string>());
        return out;
    }
    // A paper stored through the store, in the library the command set up.
    void store(const std::string& sid, const std::string& title, int year, const char* category) {
        // Any request creates and migrates the library as part of its start-up, so a cheap one is
        // sent when the database is not there yet. Opening the file directly would skip those
        // migrations.
        if (!fs::exists(data_ / "papers.db")) {
            ASSERT_EQ(api({"GET", "/api/stats"}).code, 0);
        }
        auto conn = norvex::core::open_db(data_ / "papers.db");
        norvex::core::SourcePaper p;
        p.source_id = sid;
        p.title = title;
        p.published = norvex::base::Date{std::chrono::year{year} / 1 / 1};
        // A null category leaves the field unset, which is not the same as storing an empty
        // string.
        if (category != nullptr) p.category = category;
        p.authors = {"Grace Hopper"};
        norvex::core::insert_paper(conn, p);
    }

    norvex::testing::TempDir tmp_;
    // Two levels below the temporary directory, and created by nothing here, so the first request
    // has to make the whole path. It is built from `tmp_`, which must therefore stay declared
    // before it.
    fs::path data_ = tmp_ / "fresh" / "data";
};

using Ids = std::vector<std::string>;

TEST_F(ApiCommandTest, AFreshDataDirectoryAnswersFromARealLibrary) {
    const Outcome empty = api({"GET", "/api/papers"});
    EXPECT_EQ(empty.code, 0) << empty.err;
    // The whole output is compared, including the one newline that ends the line of compact JSON.
    EXPECT_EQ(empty.out, "{\"papers\":[]}\n");
    EXPECT_TRUE(fs::exists(data_ / "papers.db"));
    EXPECT_EQ(api({"GET", "/api/stats"}).out,
              "{\"paper_count\":0,\"tag_count\":0,\"category_count\":0,\"pdf_count\":0,\"recent_papers\":[]}\n");

    store("arxiv:a", "banana", 2019, "cs.LG");
    store("arxiv:b", "Apple", 2021, "cs.AI");
    store("arxiv:c", "cherry", 2020, "cs.LG");
    // Without parameters the newest publication comes first: 2021, 2020, 2019.
    EXPECT_EQ(ids("/api/papers"), (Ids{"arxiv:b", "arxiv:c", "arxiv:a"}));
    // A limit of 0 is raised to 1 and so gives one paper, not none.
    EXPECT_EQ(ids("/api/papers?limit=0"), (Ids{"arxiv:b"}));
    EXPECT_EQ(ids("/api/papers?limit=99999&offset=1"), (Ids{"arxiv:c", "arxiv:a"}));
    // A limit that is no number falls back to the default instead of failing, unlike the project
    // filter below.
    EXPECT_EQ(ids("/api/papers?limit=two"), (Ids{"arxiv:b", "arxiv:c", "arxiv:a"}));
    EXPECT_EQ(ids("/api/papers?sort=title"), (Ids{"arxiv:b", "arxiv:a", "arxiv:c"}));
    EXPECT_EQ(ids("/api/papers?sort=published&dir=asc"), (Ids{"arxiv:a", "arxiv:c", "arxiv:b"}));
    // Added order follows the calls to `store`, a then b then c, so descending gives c first. The
    // publication years would give b first, which tells the two sorts apart.
    EXPECT_EQ(ids("/api/papers?sort=added&dir=desc"), (Ids{"arxiv:c", "arxiv:b", "arxiv:a"}));
    // A well-formed project number that matches nothing is an empty list with exit code 0, not an
    // error.
    EXPECT_EQ(ids("/api/papers?project=12"), Ids{});

    const Outcome project = api({"GET", "/api/papers?project=x1"});
    EXPECT_EQ(project.code, 1);
    EXPECT_EQ(project.out, "{\"status\":422,\"detail\":\"project must be an integer\"}\n");

    const Json stats = norvex::base::parse_json(api({"GET", "/api/stats"}).out);
    EXPECT_EQ(stats["paper_count"], 3);
    // Three papers share two categories, so this counts distinct values.
    EXPECT_EQ(stats["category_count"], 2);
    EXPECT_EQ(stats["recent_papers"].size(), 3u);
    EXPECT_EQ(api({"GET", "/api/categories"}).out, "{\"categories\":[\"cs.AI\",\"cs.LG\"]}\n");
}

TEST_F(ApiCommandTest, BodiesComeInlineOrFromAFileAndMistakesAreUsageErrors) {
    store("arxiv:a", "banana", 2019, nullptr);
    const fs::path body = tmp_ / "body.json";
    norvex::base::write_file_atomic(body, R"({"source_ids":["arxiv:a","arxiv:zz"]})");
    // The ids may arrive as a list inside an outer array or under a `source_ids` key. Both forms
    // also name arxiv:zz, which is not in the library and must be left out of the answer.
    for (const std::string& arg : {std::string(R"([["arxiv:zz","arxiv:a"]])"), "@" + body.string()}) {
        const Outcome r = api({"POST", "/api/papers/saved", arg});
        EXPECT_EQ(r.code, 0) << arg << ": " << r.out << r.err;
        EXPECT_EQ(r.out, "{\"saved_source_ids\":[\"arxiv:a\"]}\n") << arg;
    }
    // JSON null is no body, which the body reader refuses like a missing one.
    const Outcome null_body = api({"POST", "/api/papers/saved", "null"});
    // The text null parses well, so the command goes on to the router and the refusal is a route
    // error with code 1, not a usage error with code 2.
    EXPECT_EQ(null_body.code, 1);
    EXPECT_EQ(norvex::base::parse_json(null_body.out)["status"], 422);

    const Outcome missing = api({"GET", "/api/nothing"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.out, "{\"status\":404,\"detail\":\"route not found\"}\n");

    // In turn: no arguments, a method without a path, one argument too many, a body that is not
    // JSON, and a body file that does not exist. Callers that parse the output stream must find it
    // empty in all five.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"GET"}, {"GET", "/api/stats", "{}", "extra"}, {"POST", "/api/papers/saved", "{oops"},
             {"POST", "/api/papers/saved", "@" + (tmp_ / "absent.json").string()}}) {
        const Outcome r = api(args);
        EXPECT_EQ(r.code, 2) << ::testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(r.err.empty());
    }
}

// A paper whose versions hold full texts (version 6 has none), compared version against
// version the way the paper page asks for it. The hunks are those the reference document
// library's patches give for the same texts.
TEST_F(ApiCommandTest, FullTextDiffOfTwoStoredVersions) {
    store("arxiv:seed", "seed", 2020, nullptr);  // creates the library
    // Entry v - 1 is the text of version v. Versions 1 and 3 are equal to give an empty diff, 4
    // and 5 differ in the last person of the emoji and in the accent, and the null leaves version
    // 6 stored without a text.
    const char* texts[] = {
        "the quick brown fox",
        "the quick red fox",
        "the quick brown fox",
        "family \U0001F468\u200D\U0001F469\u200D\U0001F467 e\u0301",
        "family \U0001F468\u200D\U0001F469\u200D\U0001F466 e",
        nullptr,
    };
    {
        auto conn = norvex::core::open_db(data_ / "papers.db");
        for (int v = 1; v <= 6; ++v) {
            norvex::core::SourcePaper p;
            p.source_id = "arxiv:d";
            p.version = v;
            p.title = "Diffs";
            p.authors = {"Grace Hopper"};
            norvex::core::insert_paper(conn, p);
            if (texts[v - 1] != nullptr) norvex::core::refresh_full_text(conn, {"arxiv:d", texts[v - 1], v});
        }
    }
    struct Row {
        const char* what;
        std::string path;
        int code;
        std::string out;
    };
    const std::string d = "/api/papers/arxiv:d/full-text-diff";
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F466";
    // Hunk positions count in the `from` text and are not shifted by earlier hunks. From version 1
    // to 2, the b at 10 goes, the r at 11 stays, "ed" is inserted at 12 and the three characters
    // "own" from 12 are deleted, which turns brown into red. In the emoji row "family " fills 0 to
    // 6, the emoji 7 to 11 and a space 12, so the e starts at 13.
    const std::vector<Row> rows = {
        {"a replaced word, positions in the older text", d + "?from=1&to=2", 0,
         R"({"from_version":1,"to_version":2,"hunks":[{"pos":10,"delete_len":1,"insert":""},)"
         R"({"pos":12,"delete_len":0,"insert":"ed"},{"pos":12,"delete_len":3,"insert":""}]})"},
        {"the other way round", d + "?from=2&to=1", 0,
         R"({"from_version":2,"to_version":1,"hunks":[{"pos":10,"delete_len":0,"insert":"b"},)"
         R"({"pos":11,"delete_len":0,"insert":"ow"},{"pos":11,"delete_len":2,"insert":""},)"
         R"({"pos":13,"delete_len":0,"insert":"n"}]})"},
        {"identical texts", d + "?from=1&to=3", 0, R"({"from_version":1,"to_version":3,"hunks":[]})"},
        // The family emoji is one grapheme of five scalar values, e with its accent one of two:
        // each goes and comes whole, counted in scalar values.
        {"emoji sequence and combining mark", d + "?from=4&to=5", 0,
         R"({"from_version":4,"to_version":5,"hunks":[{"pos":7,"delete_len":0,"insert":")" + family +
             R"("},{"pos":7,"delete_len":5,"insert":""},{"pos":13,"delete_len":0,"insert":"e"},)"
             R"({"pos":13,"delete_len":2,"insert":""}]})"},
        {"the same version twice", d + "?from=1&to=1", 1,
         R"({"status":422,"detail":"from and to must be different versions"})"},
        {"no to", d + "?from=1", 1, R"({"status":422,"detail":"to must be an integer >= 1"})"},
        {"from below 1", d + "?from=0&to=2", 1, R"({"status":422,"detail":"from must be an integer >= 1"})"},
        {"an unknown paper", "/api/papers/arxiv:zz/full-text-diff?from=1&to=2", 1,
         R"({"status":404,"detail":"No stored full text for arxiv:zz v1"})"},
        {"the id without its prefix", "/api/papers/d/full-text-diff?from=1&to=2", 1,
         R"({"status":404,"detail":"No stored full text for d v1"})"},
        {"a version never extracted", d + "?from=1&to=6", 1,
         R"({"status":404,"detail":"No stored full text for arxiv:d v6"})"},
        {"a version not stored", d + "?from=9&to=1", 1,
         R"({"status":404,"detail":"No stored full text for arxiv:d v9"})"},
        {"sfk is a root number first", "/api/papers/sfk/full-text-diff?from=1&to=2", 1,
         R"({"status":422,"detail":"Invalid path parameter: \"full-text-diff\""})"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const Outcome got = api({"GET", r.path});
        EXPECT_EQ(got.code, r.code) << got.err;
        EXPECT_EQ(got.out, r.out + "\n");
    }
}

// Bytes that are not UTF-8, from a row, a file or the path, end as a route error the command
// prints as valid JSON; before, the answer writer threw and the command aborted.
TEST_F(ApiCommandTest, TextThatIsNotUtf8EndsAsARouteError) {
    store("arxiv:a", "banana", 2019, nullptr);
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string path;
        int status;
        std::string detail;  // empty: any text, as long as it is valid UTF-8
    };
    // The UTF-8 encoding of U+FFFD, the replacement character, which stands in the answer for the
    // byte that could not be decoded.
    const std::string replacement = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"a title in the library",
         [&] {
             auto conn = norvex::core::open_db(data_ / "papers.db");
             // The bytes are "ban" followed by FF, which never occurs in UTF-8, so the fourth byte
             // is the bad one. The cast stores them as text, not as a blob.
             conn.execute("UPDATE PAPER SET TITLE = CAST(X'62616EFF' AS TEXT)");
         },
         "/api/papers", 500, "Invalid UTF-8 in column title at index: 4"},
        {"a raw byte in the path", [] {}, "/api/papers/arxiv:\xff", 404, "Paper arxiv:" + replacement + " not found"},
        {"an encoded byte in the path", [] {}, "/api/papers/arxiv:%FF", 404,
         "Paper arxiv:" + replacement + " not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // What a case plants stays for the later ones. The damaged title does not disturb them,
        // since they ask for single papers that do not exist.
        c.plant();
        const Outcome r = api({"GET", c.path});
        EXPECT_EQ(r.code, 1) << r.err;
        const Json answer = norvex::base::parse_json(r.out);  // throws on bytes that are not UTF-8
        EXPECT_EQ(answer["status"], c.status);
        ASSERT_TRUE(answer["detail"].is_string());
        if (!c.detail.empty()) {
            EXPECT_EQ(answer["detail"], c.detail);
        }
    }
    // A settings file with such bytes is damaged: the read sets it aside and answers the
    // defaults, and the answer naming it is still valid JSON.
    norvex::base::write_file_atomic(data_ / "user_settings.json", "{\"a\": \"\xff\"}");
    const Outcome r = api({"GET", "/api/settings"});
    EXPECT_EQ(r.code, 0) << r.err;
    const Json answer = norvex::base::parse_json(r.out);
    ASSERT_TRUE(answer.contains("settings_file_set_aside")) << r.out;
    EXPECT_TRUE(answer["settings_file_set_aside"].is_string());
    // Nothing from the damaged file may show up among the defaults.
    EXPECT_FALSE(answer.contains("a"));
}

// A body file over the cap of every transport is refused from its size, before it is read.
TEST_F(ApiCommandTest, ABodyFileOverTheCapIsNotRead) {
    const fs::path big = tmp_ / "big.json";
    { std::ofstream(big.string()).put(' '); }
    // One byte over, because a file of exactly the limit still passes the size check. The file is
    // created with one byte first, as resizing needs an existing file.
    fs::resize_file(big, norvex::appconfig::kMaxRequestBytes + 1);  // sparse: nothing to read fast
    const Outcome r = api({"POST", "/api/tags", "@" + big.string()});
    // The refusal happens while the body is read, so it counts as a usage error and the router
    // never sees the request.
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("exceeds the limit of " + std::to_string(norvex::appconfig::kMaxRequestBytes) + " bytes"),
              std::string::npos)
        << r.err;
}

}  // namespace
