/*
 * Checks how SQL column values become row structs, and how lists and timestamps are read from and
 * written to text. Most tests select literals under the expected column labels, so a mapping can
 * be fed odd values that need not fit a table's constraints. The fixture migrates one database
 * file for the suite and opens a fresh connection to it for each test. The project test is the
 * exception that stores a row, and it deletes that row again because the file is shared.
 */
#include "core/storage/rows.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"

namespace {

using namespace norvex::core;
using norvex::base::sql::Connection;
using namespace std::chrono;

class RowsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new norvex::testing::TempDir();
        // This connection is local and ends with the function; the schema stays in the file for
        // the connections the tests open later.
        auto c = open_db(file());
        run_migrations(c);
    }
    // Each fixture object, and its connection with it, is gone by now, so the directory is removed
    // after the last user of the file.
    static void TearDownTestSuite() { delete dir_; }
    static std::filesystem::path file() { return *dir_ / "papers.db"; }
    void SetUp() override { conn_.emplace(open_db(file())); }
    Connection& c() { return *conn_; }

    static norvex::testing::TempDir* dir_;
    std::optional<Connection> conn_;
};
norvex::testing::TempDir* RowsTest::dir_ = nullptr;

// Maps one row of a select built from the default paper columns with some replaced.
PaperRow paper_with(Connection& c, const std::map<std::string, std::string>& replaced) {
    // Values are SQL expressions, so text carries its own single quotes. The map sorts by label,
    // which makes the select list alphabetical: authors is column 0, title 17 and updated 18. The
    // index numbers in the expected error messages depend on that order.
    std::map<std::string, std::string> cols = {
        {"paper_id", "1"},           {"source_id", "'s'"},   {"version", "1"},        {"title", "'t'"},
        {"summary", "NULL"},         {"published", "NULL"},  {"updated", "NULL"},     {"url", "NULL"},
        {"doi", "NULL"},             {"category", "NULL"},   {"categories", "NULL"},  {"journal_ref", "NULL"},
        {"comment", "NULL"},         {"authors", "NULL"},    {"tags", "NULL"},        {"has_pdf", "0"},
        {"pdf_path", "NULL"},        {"source", "NULL"},     {"full_text", "NULL"},   {"downloaded_source", "NULL"},
        {"source_fk", "1"},
    };
    // A key that is not among the defaults would add a column and shift the index of those sorted
    // after it.
    for (const auto& [k, v] : replaced) cols[k] = v;
    std::string sql = "SELECT ";
    for (const auto& [k, v] : cols) sql += v + " AS " + k + ",";
    // Drops the comma left after the last column.
    sql.pop_back();
    auto st = c.prepare(sql);
    EXPECT_TRUE(st.step());
    return PaperRow::from_row(st.row());
}

// Returns the message of the expected failure. A row that decodes gives "no error", so the
// caller's comparison fails with a readable difference.
std::string paper_error(Connection& c, const std::map<std::string, std::string>& replaced) {
    try {
        paper_with(c, replaced);
        return "no error";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.kind(), ServiceError::Internal);
        return e.display();
    }
}

TEST_F(RowsTest, PaperColumnsDecode) {
    EXPECT_FALSE(paper_with(c(), {{"has_pdf", "0"}}).has_pdf);
    // A value other than 1 still counts as true.
    EXPECT_TRUE(paper_with(c(), {{"has_pdf", "2"}}).has_pdf);
    // NULL is accepted for this flag and reads as false.
    EXPECT_FALSE(paper_with(c(), {{"downloaded_source", "NULL"}}).downloaded_source);
    EXPECT_FALSE(paper_with(c(), {{"downloaded_source", "0"}}).downloaded_source);
    EXPECT_TRUE(paper_with(c(), {{"downloaded_source", "1"}}).downloaded_source);
    EXPECT_TRUE(paper_with(c(), {{"tags", "NULL"}}).tags.empty());
    EXPECT_TRUE(paper_with(c(), {{"tags", "'[]'"}}).tags.empty());
    // Blanks around the array are allowed, in contrast to the other trailing text refused below.
    EXPECT_EQ(paper_with(c(), {{"authors", "' [\"a\",\"b\"] '"}}).authors, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(paper_with(c(), {{"published", "NULL"}}).published, std::nullopt);
    // 2024 is a leap year, so 29 February is a real day; 30 February is refused further down.
    EXPECT_EQ(paper_with(c(), {{"published", "'2024-02-29'"}}).published, sys_days{year{2024} / 2 / 29});

    EXPECT_EQ(paper_error(c(), {{"tags", "''"}}), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(paper_error(c(), {{"categories", "'[1]'"}}), "invalid type: integer `1`, expected a string");
    // Columns count from 1: in "[] x" the stray x is the fourth character.
    EXPECT_EQ(paper_error(c(), {{"categories", "'[] x'"}}), "trailing characters at line 1 column 4");
    EXPECT_EQ(paper_error(c(), {{"published", "'2024-02-30'"}}),
              "bad DATE 2024-02-30: no possible date and time matching input");
    // A time after the date is an error; it is not silently cut off.
    EXPECT_EQ(paper_error(c(), {{"published", "'2024-02-03 10:00:00'"}}), "bad DATE 2024-02-03 10:00:00: trailing input");
    // An integer is not converted to text, and the error names both the position in the select and
    // the label.
    EXPECT_EQ(paper_error(c(), {{"updated", "5"}}), "Invalid column type Integer at index: 18, name: updated");
    EXPECT_EQ(paper_error(c(), {{"title", "NULL"}}), "Invalid column type Null at index: 17, name: title");
}

TEST(ParseJsonStringList, PlainAndEscapedForms) {
    using V = std::vector<std::string>;
    const std::pair<std::string, V> read[] = {
        {"[]", {}},
        {" \t[ ]\r\n", {}},
        {R"(["a","b c"])", {"a", "b c"}},
        {R"([ "Émile" , "李" ])", {"Émile", "李"}},
        {R"(["q\"uote","back\\slash","\u00e9\n"])", {"q\"uote", "back\\slash", "é\n"}},
        {R"([""])", {""}},
    };
    for (const auto& [text, want] : read) EXPECT_EQ(parse_json_string_list(text), want) << text;
    // Covers broken syntax, a raw control character, a byte that is not valid UTF-8, and
    // well-formed JSON of the wrong shape. A JSON null is refused here, although a NULL column
    // gives an empty list in PaperRow.
    for (const std::string bad : {"", "[", "[\"a\",]", "[\"a\" \"b\"]", "[\"a\"] x", "{}", "[\"\x01\"]",
                                  "[\"\xff\"]", "[\"open]", "[1]", "null"}) {
        EXPECT_THROW(parse_json_string_list(bad), ServiceError) << bad;
    }
}

TEST_F(RowsTest, Timestamps) {
    // Builds a time on 2024-01-05, the day used by the parsed texts below.
    auto at = [](int h, int m, int s, int ms = 0) {
        return norvex::base::Timestamp{sys_days{year{2024} / 1 / 5}} + hours{h} + minutes{m} + seconds{s} +
               milliseconds{ms};
    };
    EXPECT_EQ(parse_sql_timestamp("2024-01-05 10:20:30"), at(10, 20, 30));
    EXPECT_EQ(parse_sql_timestamp("2024-01-05T10:20:30.250"), at(10, 20, 30, 250));
    // The offset is subtracted to reach UTC: 12:20:30 at +02:00 is 10:20:30.
    EXPECT_EQ(parse_sql_timestamp("2024-01-05T12:20:30+02:00"), at(10, 20, 30));
    EXPECT_EQ(parse_sql_timestamp("2024-01-05T10:20:30Z"), at(10, 20, 30));
    // A date alone is too short for a timestamp, and text after a complete zone is refused.
    for (auto [text, message] : {std::pair{"2024-01-05", "bad TIMESTAMP 2024-01-05: premature end of input"},
                                 std::pair{"yesterday", "bad TIMESTAMP yesterday: input contains invalid characters"},
                                 std::pair{"2024-01-05T10:20:30+02:00 x",
                                           "bad TIMESTAMP 2024-01-05T10:20:30+02:00 x: trailing input"}}) {
        try {
            parse_sql_timestamp(text);
            // Records the failure without leaving the loop, so the remaining inputs still run.
            ADD_FAILURE() << text;
        } catch (const ServiceError& e) {
            EXPECT_EQ(e.display(), message);
        }
    }
    EXPECT_EQ(timestamp_json_text(at(10, 20, 30)), "2024-01-05T10:20:30");
    EXPECT_EQ(timestamp_json_text(at(10, 20, 30, 250)), "2024-01-05T10:20:30.250");
}

TEST_F(RowsTest, NotesAndAnnotationsMapByLabelInAnyCase) {
    // Labels are lower case here and upper case in the selects below; both must map.
    auto st = c().prepare("SELECT 4 AS note_sk, NULL AS note_uuid, 1 AS source_fk, NULL AS paper_id_fk, "
                          "2 AS project_fk, NULL AS title, NULL AS note, '2024-01-05 10:20:30' AS created_at, "
                          "'2024-01-05T10:20:30.5' AS updated_at");
    ASSERT_TRUE(st.step());
    NoteRow n = NoteRow::from_row(st.row());
    EXPECT_EQ(n.id, 4);
    // NULL in the uuid, title and note columns becomes an empty string, while a NULL paper_id_fk
    // stays without a value and is written as JSON null.
    EXPECT_EQ(n.uuid, "");
    EXPECT_EQ(n.title, "");
    EXPECT_EQ(n.content, "");
    EXPECT_EQ(n.paper_id_fk, std::nullopt);
    // The stored fraction .5 is written with three digits as .500. The keys differ from the
    // labels: note_sk becomes id, project_fk becomes project_id and note becomes content.
    EXPECT_EQ(norvex::base::to_compact(n.to_json()),
              R"({"id":4,"uuid":"","source_fk":1,"paper_id_fk":null,"project_id":2,"title":"","content":"",)"
              R"("created_at":"2024-01-05T10:20:30","updated_at":"2024-01-05T10:20:30.500"})");

    auto bad = c().prepare("SELECT 1 AS NOTE_SK, 1 AS SOURCE_FK, NULL AS PAPER_ID_FK, NULL AS PROJECT_FK, "
                           "NULL AS NOTE_UUID, NULL AS TITLE, x'00' AS NOTE, 'soon' AS CREATED_AT, 'x' AS UPDATED_AT");
    ASSERT_TRUE(bad.step());
    EXPECT_THROW(NoteRow::from_row(bad.row()), norvex::base::sql::SqlError);  // a stored blob
    // Neither timestamp decodes. The message expected below quotes 'soon', so created_at has to be
    // decoded before updated_at.
    auto late = c().prepare("SELECT 1 AS ANNOTATION_SK, NULL AS ANNOTATION_UUID, 1 AS SOURCE_FK, NULL AS PROJECT_FK, "
                            "'{}' AS ANCHOR, '' AS COMMENT, 'soon' AS CREATED_AT, 'x' AS UPDATED_AT");
    ASSERT_TRUE(late.step());
    try {
        AnnotationRow::from_row(late.row());
        FAIL();
    } catch (const norvex::base::sql::SqlError& e) {
        // the decoder's own message survives the conversion to a ServiceError
        EXPECT_EQ(ServiceError::from_sqlite(e).display(), "bad TIMESTAMP soon: input contains invalid characters");
    }
}

TEST_F(RowsTest, ProjectColumnsReadByPosition) {
    // STATUS and CREATED_AT are left out, so the checks below also cover the schema's defaults for
    // them.
    c().exec("INSERT INTO PROJECT (PROJECT_FK, NAME, COLOR, DESCRIPTION) VALUES (9, 'n', 16711680, NULL)");
    // PROJECT_COLUMNS already ends in "FROM PROJECT", so only the condition is appended.
    auto st = c().prepare(std::string("SELECT ") + PROJECT_COLUMNS + " WHERE PROJECT_FK = 9");
    ASSERT_TRUE(st.step());
    RawProjectRow raw = ProjectRow::from_row(st.row());
    EXPECT_EQ(raw.color, 16711680);
    EXPECT_EQ(raw.description, std::nullopt);
    EXPECT_EQ(raw.status, "active");
    // The raw row keeps timestamps as text; this shows that the default the database fills in can
    // be decoded.
    EXPECT_NO_THROW(parse_sql_timestamp(raw.created_at));
    c().exec("DELETE FROM PROJECT WHERE PROJECT_FK = 9");
}

}  // namespace
