/*
 * Pins both directions of the manifest JSON code down to exact bytes and exact error texts. A
 * hand-built manifest is written, compared with a golden file and read back, so a layout change
 * shows up even when the round trip still holds. The reader is then given short literal inputs
 * that cover defaults, records written as arrays and malformed text. A helper turns a thrown
 * ManifestError into a string, which lets the failures sit in one table of input and expected
 * message.
 */
#include "core/export/manifest.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/testing/temp_dir.hpp"

namespace norvex::core {
namespace {

using namespace std::chrono;

// Every member kind the layout treats differently: nulls, empty lists and texts, ORCIDs with
// gaps, escapes, control characters, "/" and Greek written unescaped.
Manifest sample_manifest() {
    Manifest m;
    m.exported_at = "2026-01-02T03:04:05.5+00:00";
    m.project = {"Reading \xce\xb1\xce\xb2", "", "#1a2b3c", {"ml", "theory"}, std::nullopt};
    PaperEntry a;
    a.source_id = "doi:10.1000/182";
    a.version = 2;
    // The space after \x01 ends the hex escape; without it the "e" of "end" would be taken as
    // another hex digit and give byte 0x1e.
    a.title = "Quote \" back\\slash\ttab\nline \x01 end/";
    a.authors = {"Ada Lovelace", "Alan Turing"};
    // One entry per author in the same order, so the gap for the second author has to survive as
    // null rather than be dropped.
    a.author_orcids = {"0000-0002-1825-0097", std::nullopt};
    a.published = sys_days{year{2024} / 3 / 5};
    a.summary = "\xce\xa0\xce\xb5\xcf\x81\xe1\xbd\xb6";
    a.category = "cs.LG";
    a.categories = {"cs.LG", "stat.ML"};
    a.url = "https://example.org/a?b=c";
    a.tags = {"Attention"};
    a.source = "crossref";
    PaperEntry b;
    b.source_id = "local:x";
    b.title = "Bare";
    m.papers = {a, b};
    // One note is tied to a paper and one is wholly default, so both the filled and the null paper
    // reference are written.
    m.notes = {NoteEntry{"doi:10.1000/182", 2, "N", "line1\nline2", "6f1c7d4e-0000-4000-8000-000000000001"},
               NoteEntry{}};
    m.annotations = {AnnotationEntry{"local:x", R"({"page":1})", "", std::nullopt}};
    // Positional: papers, notes, annotations, has_pdfs. The counts match the lists built above and
    // need updating by hand if those change.
    m.summary = {2, 2, 1, true};
    return m;
}

TEST(ManifestJson, GoldenLayoutAndRoundTrip) {
    const Manifest m = sample_manifest();
    const std::string text = write_manifest_json(m);
    EXPECT_EQ(text, norvex::testing::read_file(norvex::testing::source_dir() / "testdata/export/manifest.json"));
    EXPECT_EQ(write_manifest_json(m), text);
    EXPECT_EQ(read_manifest_json(text), m);

    // With only the name set, the expected text shows each default, and that an empty list stays
    // on its line as [].
    Manifest empty;
    empty.project.name = "P";
    EXPECT_EQ(write_manifest_json(empty),
              "{\n  \"format_version\": 1,\n  \"exported_at\": null,\n  \"summary\": {\n    \"paper_count\": 0,\n"
              "    \"note_count\": 0,\n    \"annotation_count\": 0,\n    \"has_pdfs\": false\n  },\n"
              "  \"project\": {\n    \"name\": \"P\",\n    \"description\": \"\",\n    \"color_hex\": null,\n"
              "    \"tags\": [],\n    \"share_id\": null\n  },\n  \"papers\": [],\n  \"notes\": [],\n"
              "  \"annotations\": []\n}");
}

// Returns "ok" when the text reads, so an input that is wrongly accepted fails the comparison
// instead of passing unnoticed.
std::string read_error(std::string_view text) {
    try {
        read_manifest_json(text);
    } catch (const ManifestError& e) {
        return e.what();
    }
    return "ok";
}

TEST(ManifestJson, ReadingRules) {
    // Defaults for every missing member.
    const Manifest minimal = read_manifest_json(R"({"project":{"name":"P"}})");
    Manifest expected;
    expected.project.name = "P";
    EXPECT_EQ(minimal, expected);

    const Manifest m = read_manifest_json(R"({"project":{"name":"P","reading_status":"x"},
        "papers":[{"source_id":"a","title":"T","published":null}],
        "notes":[{}], "annotations":[{"paper_source_id":"a","anchor":"{}"}], "format_version": 7})");
    EXPECT_EQ(m.format_version, 7);
    // Stops the test here on a wrong count, before papers[0] is indexed.
    ASSERT_EQ(m.papers.size(), 1u);
    EXPECT_EQ(m.papers[0].version, 1);
    EXPECT_EQ(m.papers[0].published, std::nullopt);
    EXPECT_EQ(m.notes, std::vector<NoteEntry>{NoteEntry{}});
    EXPECT_EQ(m.annotations[0].comment, "");

    // A record may be an array of its values; trailing ones default.
    const Manifest arrays = read_manifest_json(R"([1, null, [3], ["P", "d"], [["a", 4, "T"]]])");
    // Values map by position: 1 is format_version, null is exported_at, [3] fills paper_count,
    // then come the project and the papers.
    EXPECT_EQ(arrays.summary.paper_count, 3u);
    EXPECT_EQ(arrays.project.description, "d");
    EXPECT_EQ(arrays.papers[0].version, 4);

    struct Case {
        const char* text;
        const char* error;
    };
    // Columns count from 1 and restart on each line. A missing field is known only once the object
    // closes, so its column is the one after the brace: "{}" gives 3. A bad value is reported
    // where it starts, as with null at column 20. Arrays differ by case: one too short for its
    // required members is reported just past its end, one too long at its opening bracket.
    const Case cases[] = {
        {"{}", "missing field `project` at line 1 column 3"},
        {R"({"project":{"name":"P"},"papers":[{"source_id":"a"}]})", "missing field `title` at line 1 column 52"},
        {R"({"project":{"name":"P"},"annotations":[{"paper_source_id":"a"}]})",
         "missing field `anchor` at line 1 column 63"},
        {R"({"project":{"name":"P"},"papers":[{"source_id":"a","title":"T","published":"2024-02-30"}]})",
         "invalid date `2024-02-30`: no possible date and time matching input at line 1 column 76"},
        {"{\"project\":{\"name\":\"P\"},\n\"papers\":[{\"source_id\":\"a\",\"title\":\"T\",\"title\":\"U\"}]}",
         "duplicate field `title` at line 2 column 48"},
        {R"({"project":{"name":null}})", "invalid type: null, expected a string at line 1 column 20"},
        {R"({"format_version":1.0,"project":{"name":"P"}})",
         "invalid type: floating point `1.0`, expected i64 at line 1 column 19"},
        {R"({"summary":{"paper_count":-1},"project":{"name":"P"}})",
         "invalid value: integer `-1`, expected u64 at line 1 column 27"},
        {R"([1, null, [0]])", "invalid length 3, expected struct Manifest with 7 elements at line 1 column 15"},
        {R"({"project":["P","",null,[],null,1]})",
         "invalid length 6, expected struct ProjectEntry with 5 elements at line 1 column 12"},
        {R"({"project":{"name":"P"},"papers":[["a"]]})",
         "invalid length 1, expected struct PaperEntry with 16 elements at line 1 column 40"},
        {R"({"project":{"name":"P"}} x)", "trailing characters at line 1 column 26"},
        {R"({"project":{"name":"P)", "EOF while parsing a string at line 1 column 22"},
        {"{\"project\":{\"name\":\"a\x01\"}}", "control character found while parsing a string at line 1 column 22"},
        {"\"x\"", "invalid type: string, expected struct Manifest at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;

    // Nesting beyond any manifest is refused rather than followed down the stack.
    EXPECT_EQ(read_error(std::string(100000, '[')).substr(0, 25), "recursion limit exceeded ");
}

}  // namespace
}  // namespace norvex::core
