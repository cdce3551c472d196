/*
 * Pins down how request bodies turn into typed records, and the exact 422 text when they do not. A
 * test parses a JSON literal with body(), hands it to a record's read() or read_optional(), and
 * compares either the resulting fields or, through failure(), the detail of the RouteError thrown.
 * One table covers the failure texts; further tests cover defaults, positional arrays, omitted
 * bodies and FsOp. The last two tests read share settings from a temporary directory while a
 * fixture collects log lines, so they check both the returned settings and whether anything was
 * logged.
 */
#include "server/wire/bodies.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/error/route_error.hpp"

namespace {

using namespace norvex::server::wire;
using norvex::base::Json;
using norvex::base::parse_json;
using norvex::core::RouteError;

JsonBody body(const char* text) {
    return parse_json(text);
}

// Runs a reader and returns the 422 text it fails with ("" when it reads).
template <typename T>
std::string failure(const JsonBody& b) {
    // Only RouteError is caught. Another exception, such as a JSON library error from a failed
    // conversion, escapes to GoogleTest and fails the test instead of passing as a message.
    try {
        T::read(b);
        return "";
    } catch (const RouteError& e) {
        EXPECT_EQ(e.status, 422);
        return e.detail;
    }
}

// One row of the table. The record type differs by row, so it is hidden behind a std::function
// returning plain text, and the read happens when the loop calls it, not while the table is built.
struct MessageCase {
    std::string what;
    std::function<std::string()> read;
    std::string expected;
};

// Some rows pin which of two problems wins. {"project_id":"7"} lacks source_id as well, yet the
// wrong kind is reported, because kinds are checked while walking the given keys and missing
// fields only afterwards. Another pins a boundary: 9223372036854775808 is one above the int64_t
// maximum, so it is of the right kind but an invalid value.
TEST(BodyReaderTest, EveryReadingFailureHasTheReadersExactMessage) {
    // A length message quotes the declared field count, not the number required: ["a"] gives
    // FeedDismissBody one of three fields and fails because version, at index 1, is required,
    // though permanent may be left out.
    const std::vector<MessageCase> cases = {
        {"no body", [] { return failure<NoteCreateBody>(std::nullopt); },
         "invalid type: null, expected struct NoteCreateBody"},
        {"null body", [] { return failure<NoteCreateBody>(body("null")); },
         "invalid type: null, expected struct NoteCreateBody"},
        {"string body", [] { return failure<NoteCreateBody>(body(R"("x")")); },
         R"(invalid type: string "x", expected struct NoteCreateBody)"},
        {"escaped string body", [] { return failure<TagCreateBody>(body(R"("a\"b\\c\n")")); },
         R"(invalid type: string "a\"b\\c\n", expected struct TagCreateBody)"},
        {"boolean body", [] { return failure<TagCreateBody>(body("true")); },
         "invalid type: boolean `true`, expected struct TagCreateBody"},
        {"number body", [] { return failure<TagCreateBody>(body("-3")); },
         "invalid type: integer `-3`, expected struct TagCreateBody"},
        {"missing field", [] { return failure<NoteCreateBody>(body(R"({"title":"t"})")); },
         "missing field `source_id`"},
        {"first missing required field in declared order",
         [] { return failure<RepairFields>(body(R"({"published":"2024-01-01"})")); }, "missing field `title`"},
        {"text of wrong kind", [] { return failure<TagCreateBody>(body(R"({"label":5})")); },
         "invalid type: integer `5`, expected a string"},
        {"wrong kind found before a missing field",
         [] { return failure<NoteCreateBody>(body(R"({"project_id":"7"})")); },
         R"(invalid type: string "7", expected i64)"},
        {"null where a default applies", [] { return failure<FeedDismissBody>(body(R"({"arxiv_id":"a","version":1,"permanent":null})")); },
         "invalid type: null, expected a boolean"},
        {"float where an integer is due", [] { return failure<FeedDismissBody>(body(R"({"arxiv_id":"a","version":2.0})")); },
         "invalid type: floating point `2.0`, expected i64"},
        {"fractional float", [] { return failure<FeedDismissBody>(body(R"({"arxiv_id":"a","version":2.5})")); },
         "invalid type: floating point `2.5`, expected i64"},
        {"integer beyond i64", [] { return failure<FeedDismissBody>(body(R"({"arxiv_id":"a","version":9223372036854775808})")); },
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"limit null", [] { return failure<VersionsCheckBody>(body(R"({"limit":null})")); },
         "invalid type: null, expected i64"},
        {"list of wrong kind", [] { return failure<PaperTagsBody>(body(R"({"tags":"ml"})")); },
         R"(invalid type: string "ml", expected a sequence)"},
        {"list element of wrong kind", [] { return failure<PaperTagsBody>(body(R"({"tags":["ml",3]})")); },
         "invalid type: integer `3`, expected a string"},
        {"integer list element", [] { return failure<AuthorMergeBody>(body(R"({"duplicate_ids":[1,1.5]})")); },
         "invalid type: floating point `1.5`, expected i64"},
        {"object of wrong kind", [] { return failure<Body>(body(R"({"updates":[]})")); },
         "invalid type: sequence, expected a map"},
        {"list of objects element", [] { return failure<SearchStateBody>(body(R"({"clauses":[{},2]})")); },
         "invalid type: integer `2`, expected a map"},
        {"path of wrong kind", [] { return failure<StorageBackupBody>(body(R"({"dest_path":{}})")); },
         "invalid type: map, expected path string"},
        {"array too short", [] { return failure<RestoreBody>(body("[]")); },
         "invalid length 0, expected struct RestoreBody with 1 element"},
        {"array too short, several fields", [] { return failure<FeedDismissBody>(body(R"(["a"])")); },
         "invalid length 1, expected struct FeedDismissBody with 3 elements"},
        {"array too long", [] { return failure<RestoreBody>(body(R"(["a","b"])")); },
         "invalid length 2, expected fewer elements in array"},
        {"array element of wrong kind", [] { return failure<RestoreBody>(body("[1]")); },
         "invalid type: integer `1`, expected a string"},
        {"unknown variant of three", [] { return failure<FeedRuleCreateBody>(body(R"({"field":"title","keywords":"k"})")); },
         "unknown variant `title`, expected one of `TITLE`, `SUMMARY`, `AUTHOR`"},
        {"unknown variant of two", [] { return failure<FeedRuleCreateBody>(body(R"({"field":"TITLE","keywords":"k","action":"deny"})")); },
         "unknown variant `deny`, expected `DENY` or `ALLOW`"},
        {"variant object with two keys", [] { return failure<FeedRuleCreateBody>(body(R"({"field":{"TITLE":null,"AUTHOR":null},"keywords":"k"})")); },
         "invalid value: map, expected map with a single key"},
        {"empty variant object", [] { return failure<FeedRuleCreateBody>(body(R"({"field":{},"keywords":"k"})")); },
         "invalid value: map, expected map with a single key"},
        {"variant of wrong kind", [] { return failure<FeedRuleCreateBody>(body(R"({"field":1,"keywords":"k"})")); },
         "invalid type: integer `1`, expected string or map"},
        {"FsOp without kind", [] { return failure<FsOp>(body("{}")); }, "missing field `kind`"},
        {"FsOp kind not a string", [] { return failure<FsOp>(body(R"({"kind":1})")); },
         "invalid type: integer `1`, expected variant identifier"},
        {"FsOp unknown kind", [] { return failure<FsOp>(body(R"({"kind":"delete"})")); },
         "unknown variant `delete`, expected one of `list`, `readFile`, `writeFile`, `mkdir`, `remove`"},
        {"FsOp body of another kind", [] { return failure<FsOp>(std::nullopt); },
         "invalid type: null, expected internally tagged enum FsOp"},
        {"FsOp field of wrong kind", [] { return failure<FsOp>(body(R"({"kind":"remove","recursive":"yes"})")); },
         R"(invalid type: string "yes", expected a boolean)"},
    };
    // The row's name is printed on a mismatch, and EXPECT lets the remaining rows run, so one
    // changed message does not hide others.
    for (const auto& c : cases) EXPECT_EQ(c.read(), c.expected) << c.what;
}

// Absent and null are different inputs here. A defaulted field takes its default when the key is
// missing, while an optional one is also none for null, as project_id and color_hex show.
TEST(BodyReaderTest, DefaultsApplyOnlyToAbsentKeysAndUnknownMembersAreIgnored) {
    auto crossref = CrossrefSearchBody::read(body(R"({"query":"q","sort":"newest"})"));
    EXPECT_EQ(crossref.max_results, 25);

    auto fetch = ArxivFetchBody::read(body(R"({"source_id":"2401.00001"})"));
    EXPECT_TRUE(fetch.save);
    auto search = ArxivSearchBody::read(body(R"({"query":"q"})"));
    EXPECT_EQ(search.max_results, 25);
    EXPECT_FALSE(search.save);
    EXPECT_EQ(search.sort, "relevance");

    auto note = NoteCreateBody::read(body(R"({"source_id":" ","project_id":null})"));
    EXPECT_EQ(note.source_id, " ");  // texts are taken as they are
    EXPECT_FALSE(note.project_id);
    EXPECT_EQ(note.title, "");

    auto dismiss = FeedDismissBody::read(body(R"({"arxiv_id":"a","version":-1})"));
    EXPECT_EQ(dismiss.version, -1);
    EXPECT_FALSE(dismiss.permanent);

    // An enum word may also come as the single key of an object whose value is null, so
    // {"TITLE":null} gives the same field as "TITLE". The absent action falls back to Deny.
    auto rule = FeedRuleCreateBody::read(body(R"({"field":{"TITLE":null},"keywords":"k"})"));
    EXPECT_EQ(rule.field, FeedRuleField::Title);
    EXPECT_EQ(rule.action, FeedRuleAction::Deny);

    auto editor = CreateEditorProjectBody::read(body(R"({"project_name":"p"})"));
    EXPECT_EQ(editor.main_file, "main.tex");

    auto state = SearchStateBody::read(body("{}"));
    EXPECT_EQ(state.source, "arxiv");
    EXPECT_EQ(state.max_results, 25);
    EXPECT_FALSE(state.sort_prefs);

    auto update = ProjectUpdateBody::read(body(R"({"color_hex":null,"project_tags":["a"]})"));
    EXPECT_FALSE(update.color_hex);
    // ASSERT ends the test here when the list is none, because the next line dereferences the
    // optional.
    ASSERT_TRUE(update.project_tags);
    EXPECT_EQ(*update.project_tags, std::vector<std::string>{"a"});
}

// Elements are matched to fields by declared position, so a field in the middle cannot be skipped,
// only filled with null if it is optional. In ["s", null, 4, "t", "c"] the null holds index 1,
// which lets 4 land at index 2 as paper_id and "c" at index 4 as content.
TEST(BodyReaderTest, ArraysSupplyFieldsByPositionAndMayStopBeforeDefaults) {
    EXPECT_EQ(RestoreBody::read(body(R"(["abc"])")).to, "abc");
    auto dismiss = FeedDismissBody::read(body(R"(["a", 3])"));
    EXPECT_EQ(dismiss.arxiv_id, "a");
    EXPECT_EQ(dismiss.version, 3);
    EXPECT_FALSE(dismiss.permanent);
    auto note = NoteCreateBody::read(body(R"(["s", null, 4, "t", "c"])"));
    EXPECT_EQ(note.paper_id, 4);
    EXPECT_EQ(note.content, "c");
}

// read_optional() treats no body, null and {} alike and gives a limit of 20, while plain read()
// rejects a missing body. The last check keeps the two entry points apart.
TEST(BodyReaderTest, LimitBodiesMayBeLeftOut) {
    EXPECT_EQ(VersionsCheckBody::read_optional(std::nullopt).limit, 20);
    EXPECT_EQ(VersionsCheckBody::read_optional(body("null")).limit, 20);
    EXPECT_EQ(VersionsCheckBody::read_optional(body("{}")).limit, 20);
    EXPECT_EQ(OrcidBackfillBody::read_optional(body(R"({"limit":5})")).limit, 5);
    EXPECT_EQ(failure<VersionsCheckBody>(std::nullopt), "invalid type: null, expected struct VersionsCheckBody");
}

// The kind is found wherever it stands among the keys, here after data, and the unknown x is
// ignored. In array form the kind is the first element and the rest follow by position: "dir" is
// the path and true is recursive.
TEST(BodyReaderTest, FsOpReadsItsKindFirstAndDefaultsEveryField) {
    auto list = FsOp::read(body(R"({"kind":"list"})"));
    EXPECT_EQ(list.kind, FsOp::Kind::List);
    EXPECT_EQ(list.path, "");
    auto write = FsOp::read(body(R"({"data":"QQ==","kind":"writeFile","path":"a/b.png","binary":true,"x":1})"));
    EXPECT_EQ(write.kind, FsOp::Kind::WriteFile);
    EXPECT_EQ(write.path, "a/b.png");
    EXPECT_EQ(write.data, "QQ==");
    EXPECT_TRUE(write.binary);
    auto remove = FsOp::read(body(R"(["remove", "dir", true])"));
    EXPECT_EQ(remove.kind, FsOp::Kind::Remove);
    EXPECT_EQ(remove.path, "dir");
    EXPECT_TRUE(remove.recursive);
}

class ShareSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda captures nothing; the fixture travels as the untyped second argument and is
        // cast back to the type it was passed as. emplace_back copies the line into a std::string,
        // so the string_view need not outlive the call.
        norvex::base::set_log_sink([](std::string_view line, void* self) {
            static_cast<ShareSettingsTest*>(self)->lines_.emplace_back(line);
        }, this);
    }
    // The sink holds a raw pointer to this fixture, so it has to be cleared before the object is
    // destroyed; a later log call would otherwise write through a dangling pointer.
    void TearDown() override { norvex::base::set_log_sink(nullptr, nullptr); }
    void write(const std::string& id, const std::string& text) {
        std::filesystem::create_directories(dir_ / "settings");
        std::FILE* f = std::fopen(share_settings_path(dir_.path(), id).c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    norvex::testing::TempDir dir_;
    std::vector<std::string> lines_;
};

// A missing file, an empty object with whitespace around it and a valid file must all leave the
// log untouched. Absence is a normal state, unlike the unreadable files below.
TEST_F(ShareSettingsTest, MissingOrEmptySettingsAreTheDefaultsSilently) {
    EXPECT_EQ(share_settings_path(dir_.path(), "s1"), dir_.path() / "settings" / "s1.json");
    auto none = read_share_settings(dir_.path(), "s1");
    EXPECT_FALSE(none.paused);
    EXPECT_EQ(none.direction, SyncDirection::TwoWay);
    write("s2", " {} \n");
    EXPECT_FALSE(read_share_settings(dir_.path(), "s2").paused);
    // The direction differs from the TwoWay default, so this shows that the file's value is used.
    write("s3", R"({"paused":false,"direction":"local_to_shared"})");
    EXPECT_EQ(read_share_settings(dir_.path(), "s3").direction, SyncDirection::LocalToShared);
    EXPECT_TRUE(lines_.empty());
}

// The failure is contained: read_share_settings() returns paused settings with the default
// direction instead of throwing, and logs one line for each unreadable file.
TEST_F(ShareSettingsTest, UnreadableSettingsPauseTheShareAndSaySo) {
    write("bad", R"({"direction":"sideways"})");
    // A valid object followed by more text counts as unreadable. Its paused is false, so a reader
    // that stopped after the object would return an unpaused share here.
    write("trailing", R"({"paused":false} x)");
    for (const char* id : {"bad", "trailing"}) {
        auto s = read_share_settings(dir_.path(), id);
        EXPECT_TRUE(s.paused) << id;
        EXPECT_EQ(s.direction, SyncDirection::TwoWay);
    }
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[0],
              "share settings bad: unreadable sidecar, pausing sync: unknown variant `sideways`, expected one of "
              "`two_way`, `shared_to_local`, `local_to_shared`");
    // With position 0, rfind can match only at the start, so this is a prefix test; the wording
    // after the prefix is left open.
    EXPECT_EQ(lines_[1].rfind("share settings trailing: unreadable sidecar, pausing sync: ", 0), 0u) << lines_[1];
}

}  // namespace
