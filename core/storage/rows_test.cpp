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
        auto c = open_db(file());
        run_migrations(c);
        c.exec(R"(
            INSERT INTO PAPER_ROOTS (SOURCE_FK, SOURCE_ID) VALUES (1, 'arxiv:2401.00001');
            INSERT INTO PAPER (PAPER_ID, SOURCE_ID, VERSION, TITLE, SOURCE_FK, HAS_PDF) VALUES
                (1, 'arxiv:2401.00001', 1, 'One', 1, 0), (2, 'arxiv:2401.00001', 2, 'Two', 1, 2);
            INSERT INTO PAPER_META (PAPER_ID, PUBLISHED, AUTHORS, TAGS, CATEGORIES, FULL_TEXT, PROVIDER,
                                    DOWNLOADED_SOURCE) VALUES
                (1, '2024-01-05', '["A"]', NULL, '[]', NULL, 'arxiv', NULL),
                (2, '2024-01-06', '["A","B"]', '["ml"]  ', NULL, 'indexed words', 'arxiv', 1);
            INSERT INTO TAG (TAG_FK, TAG) VALUES (1, 'ml');
        )");
    }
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
    std::map<std::string, std::string> cols = {
        {"paper_id", "1"},           {"source_id", "'s'"},   {"version", "1"},        {"title", "'t'"},
        {"summary", "NULL"},         {"published", "NULL"},  {"updated", "NULL"},     {"url", "NULL"},
        {"doi", "NULL"},             {"category", "NULL"},   {"categories", "NULL"},  {"journal_ref", "NULL"},
        {"comment", "NULL"},         {"authors", "NULL"},    {"tags", "NULL"},        {"has_pdf", "0"},
        {"pdf_path", "NULL"},        {"source", "NULL"},     {"full_text", "NULL"},   {"downloaded_source", "NULL"},
        {"source_fk", "1"},
    };
    for (const auto& [k, v] : replaced) cols[k] = v;
    std::string sql = "SELECT ";
    for (const auto& [k, v] : cols) sql += v + " AS " + k + ",";
    sql.pop_back();
    auto st = c.prepare(sql);
    EXPECT_TRUE(st.step());
    return PaperRow::from_row(st.row());
}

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
    EXPECT_TRUE(paper_with(c(), {{"has_pdf", "2"}}).has_pdf);
    EXPECT_FALSE(paper_with(c(), {{"downloaded_source", "NULL"}}).downloaded_source);
    EXPECT_FALSE(paper_with(c(), {{"downloaded_source", "0"}}).downloaded_source);
    EXPECT_TRUE(paper_with(c(), {{"downloaded_source", "1"}}).downloaded_source);
    EXPECT_TRUE(paper_with(c(), {{"tags", "NULL"}}).tags.empty());
    EXPECT_TRUE(paper_with(c(), {{"tags", "'[]'"}}).tags.empty());
    EXPECT_EQ(paper_with(c(), {{"authors", "' [\"a\",\"b\"] '"}}).authors, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(paper_with(c(), {{"published", "NULL"}}).published, std::nullopt);
    EXPECT_EQ(paper_with(c(), {{"published", "'2024-02-29'"}}).published, sys_days{year{2024} / 2 / 29});

    EXPECT_EQ(paper_error(c(), {{"tags", "''"}}), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(paper_error(c(), {{"categories", "'[1]'"}}), "invalid type: integer `1`, expected a string");
    EXPECT_EQ(paper_error(c(), {{"categories", "'[] x'"}}), "trailing characters at line 1 column 4");
    EXPECT_EQ(paper_error(c(), {{"published", "'2024-02-30'"}}),
              "bad DATE 2024-02-30: no possible date and time matching input");
    EXPECT_EQ(paper_error(c(), {{"published", "'2024-02-03 10:00:00'"}}), "bad DATE 2024-02-03 10:00:00: trailing input");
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
    for (const std::string bad : {"", "[", "[\"a\",]", "[\"a\" \"b\"]", "[\"a\"] x", "{}", "[\"\x01\"]",
                                  "[\"\xff\"]", "[\"open]", "[1]", "null"}) {
        EXPECT_THROW(parse_json_string_list(bad), ServiceError) << bad;
    }
}

TEST_F(RowsTest, Timestamps) {
    auto at = [](int h, int m, int s, int ms = 0) {
        return norvex::base::Timestamp{sys_days{year{2024} / 1 / 5}} + hours{h} + minutes{m} + seconds{s} +
               milliseconds{ms};
    };
    EXPECT_EQ(parse_sql_timestamp("2024-01-05 10:20:30"), at(10, 20, 30));
    EXPECT_EQ(parse_sql_timestamp("2024-01-05T10:20:30.250"), at(10, 20, 30, 250));
    EXPECT_EQ(parse_sql_timestamp("2024-01-05T12:20:30+02:00"), at(10, 20, 30));
    EXPECT_EQ(parse_sql_timestamp("2024-01-05T10:20:30Z"), at(10, 20, 30));
    for (auto [text, message] : {std::pair{"2024-01-05", "bad TIMESTAMP 2024-01-05: premature end of input"},
                                 std::pair{"yesterday", "bad TIMESTAMP yesterday: input contains invalid characters"},
                                 std::pair{"2024-01-05T10:20:30+02:00 x",
                                           "bad TIMESTAMP 2024-01-05T10:20:30+02:00 x: trailing input"}}) {
        try {
            parse_sql_timestamp(text);
            ADD_FAILURE() << text;
        } catch (const ServiceError& e) {
            EXPECT_EQ(e.display(), message);
        }
    }
    EXPECT_EQ(timestamp_json_text(at(10, 20, 30)), "2024-01-05T10:20:30");
    EXPECT_EQ(timestamp_json_text(at(10, 20, 30, 250)), "2024-01-05T10:20:30.250");
}

TEST_F(RowsTest, NotesAndAnnotationsMapByLabelInAnyCase) {
    auto st = c().prepare("SELECT 4 AS note_sk, NULL AS note_uuid, 1 AS source_fk, NULL AS paper_id_fk, "
                          "2 AS project_fk, NULL AS title, NULL AS note, '2024-01-05 10:20:30' AS created_at, "
                          "'2024-01-05T10:20:30.5' AS updated_at");
    ASSERT_TRUE(st.step());
    NoteRow n = NoteRow::from_row(st.row());
    EXPECT_EQ(n.id, 4);
    EXPECT_EQ(n.uuid, "");
    EXPECT_EQ(n.title, "");
    EXPECT_EQ(n.content, "");
    EXPECT_EQ(n.paper_id_fk, std::nullopt);
    EXPECT_EQ(norvex::base::to_compact(n.to_json()),
              R"({"id":4,"uuid":"","source_fk":1,"paper_id_fk":null,"project_id":2,"title":"","content":"",)"
              R"("created_at":"2024-01-05T10:20:30","updated_at":"2024-01-05T10:20:30.500"})");

    auto bad = c().prepare("SELECT 1 AS NOTE_SK, 1 AS SOURCE_FK, NULL AS PAPER_ID_FK, NULL AS PROJECT_FK, "
                           "NULL AS NOTE_UUID, NULL AS TITLE, x'00' AS NOTE, 'soon' AS CREATED_AT, 'x' AS UPDATED_AT");
    ASSERT_TRUE(bad.step());
    EXPECT_THROW(NoteRow::from_row(bad.row()), norvex::base::sql::SqlError);  // a stored blob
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

TEST_F(RowsTest, PaperLookups) {
    auto latest = query_paper_rows(c(), "arxiv:2401.00001", std::nullopt);
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->version, 2);
    EXPECT_EQ(latest->full_text, std::nullopt);  // never loaded by the list columns
    EXPECT_EQ(latest->tags, std::vector<std::string>{"ml"});
    EXPECT_TRUE(latest->has_pdf);
    EXPECT_EQ(query_paper_rows(c(), "arxiv:2401.00001", 0)->version, 2);
    EXPECT_EQ(query_paper_rows(c(), "arxiv:2401.00001", 1)->title, "One");
    EXPECT_EQ(query_paper_rows(c(), "arxiv:2401.00001", 7), std::nullopt);
    EXPECT_EQ(query_paper_rows(c(), "arxiv:9999.00001", std::nullopt), std::nullopt);
    EXPECT_EQ(source_id_for_fk(c(), 1), "arxiv:2401.00001");
    EXPECT_EQ(source_id_for_fk(c(), 99), std::nullopt);

    auto j = query_paper_rows(c(), "arxiv:2401.00001", 1)->to_json();
    EXPECT_EQ(j.size(), 20u);
    EXPECT_FALSE(j.contains("full_text"));
    EXPECT_EQ(norvex::base::to_compact(j),
              R"({"paper_id":1,"source_id":"arxiv:2401.00001","version":1,"title":"One","summary":null,)"
              R"("published":"2024-01-05","updated":null,"url":null,"doi":null,"category":null,"categories":[],)"
              R"("journal_ref":null,"comment":null,"authors":["A"],"tags":[],"has_pdf":false,"pdf_path":null,)"
              R"("source":"arxiv","downloaded_source":false,"source_fk":1})");
}

TEST_F(RowsTest, TagsAreFoundIgnoringAsciiCaseOnly) {
    norvex::base::sql::Transaction tx(c());
    EXPECT_EQ(get_or_create_tag(c(), "ML"), 1);
    int64_t accented = get_or_create_tag(c(), "Élan");
    EXPECT_NE(get_or_create_tag(c(), "élan"), accented);
    auto keys = get_or_create_tags(c(), {"", "ml", " "});
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], 1);
    EXPECT_EQ(get_or_create_tag(c(), " "), keys[1]);
    tx.rollback();
    EXPECT_EQ(sql_placeholders(3), (std::vector<std::string>{"?", "?", "?"}));
    auto f = status_filter_clause("deleted");
    EXPECT_EQ(f.clause, "STATUS = ?");
    ASSERT_EQ(f.params.size(), 1u);
    EXPECT_EQ(std::get<std::string>(f.params[0]), "deleted");
}

TEST_F(RowsTest, ProjectAnswers) {
    ProjectRow row;
    row.project_fk = 5;
    row.name = "P";
    row.color = 255;
    row.status = ProjectStatus::Archived;
    row.source_fks = {1, 2, 3};
    row.tags = {"x"};
    row.archived_at = norvex::base::Timestamp{sys_days{year{2024} / 3 / 1}};
    auto a = to_project_answer(row, {{1, "arxiv:1"}, {3, "doi:3"}});
    EXPECT_EQ(a.color_hex, "#0000ff");
    EXPECT_EQ(a.source_ids, (std::vector<std::string>{"arxiv:1", "doi:3"}));
    EXPECT_EQ(a.paper_count, 2);
    auto j = a.to_json();
    EXPECT_EQ(j["status"], "archived");
    EXPECT_EQ(j["archived_at"], "2024-03-01T00:00:00");
    EXPECT_EQ(j["share_id"], nullptr);
    EXPECT_EQ(j.begin().key(), "id");

    row.color = std::nullopt;
    EXPECT_EQ(to_project_answer(row, {}).to_json()["color_hex"], nullptr);
    row.color = -1;
    EXPECT_EQ(to_project_answer(row, {}).color_hex, "#ffffffff");
    row.project_fk = std::nullopt;
    try {
        to_project_answer(row, {});
        FAIL();
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.display(), "Project has no id");
    }

    c().exec("INSERT INTO PROJECT (PROJECT_FK, NAME, COLOR, DESCRIPTION) VALUES (9, 'n', 16711680, NULL)");
    auto st = c().prepare(std::string("SELECT ") + PROJECT_COLUMNS + " WHERE PROJECT_FK = 9");
    ASSERT_TRUE(st.step());
    RawProjectRow raw = ProjectRow::from_row(st.row());
    EXPECT_EQ(raw.color, 16711680);
    EXPECT_EQ(raw.description, std::nullopt);
    EXPECT_EQ(raw.status, "active");
    EXPECT_NO_THROW(parse_sql_timestamp(raw.created_at));
    c().exec("DELETE FROM PROJECT WHERE PROJECT_FK = 9");
}

}  // namespace
