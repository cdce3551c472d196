/*
 * Runs the migrations against real SQLite files in temporary folders and checks new, current, old
 * and failing databases as well as the backups taken on the way. Tests open papers.db under dir_,
 * call run_migrations and read tables, sqlite_master and the backups folder back as text. Old
 * contents have to be loaded before run_migrations, because the run takes its starting state from
 * what the file holds. Upgraded databases are compared by schema signature with a new one built in
 * a second folder, so the reference adds no files beside the database under test.
 */
#include "core/storage/migrations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <sys/stat.h>
#include <utime.h>

#include "base/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/db.hpp"

namespace {

using namespace norvex::core;
using norvex::base::sql::Connection;
namespace fs = std::filesystem;

// Turns each value into text so that expectations can be nested string lists: the integer 5
// becomes "5", SQL NULL becomes "NULL" and a value that is neither integer nor text becomes "?". A
// stored text 'NULL' would therefore look the same as a real NULL.
std::vector<std::vector<std::string>> rows(Connection& c, const std::string& query) {
    auto st = c.prepare(query);
    std::vector<std::vector<std::string>> out;
    while (st.step()) {
        auto r = st.row();
        std::vector<std::string> row;
        for (int i = 0; i < r.column_count(); ++i) {
            auto v = r.get_value(i);
            if (std::holds_alternative<std::nullptr_t>(v)) {
                row.push_back("NULL");
            } else if (auto* n = std::get_if<int64_t>(&v)) {
                row.push_back(std::to_string(*n));
            } else if (auto* s = std::get_if<std::string>(&v)) {
                row.push_back(*s);
            } else {
                row.push_back("?");
            }
        }
        out.push_back(std::move(row));
    }
    return out;
}

// Takes the first column of the first row and ignores the rest, so a query that can match several
// rows needs its own ORDER BY. The "<no row>" text keeps an empty result apart from a NULL value
// and avoids indexing an empty list.
std::string one(Connection& c, const std::string& query) {
    auto r = rows(c, query);
    return r.empty() ? "<no row>" : r[0][0];
}

class MigrationsTest : public ::testing::Test {
protected:
    fs::path db() const { return dir_ / "papers.db"; }
    fs::path backups() const { return dir_ / "backups"; }
    // Starts from an empty file in ref_, not dir_, so nothing it creates is counted by
    // backup_names(). ref_ is a fixture member and outlives the returned connection, which still
    // has its file open there.
    Connection fresh_reference() {
        auto c = open_db(ref_ / "papers.db");
        run_migrations(c);
        return c;
    }
    // The connection is local and is released on return, before the test opens the same file again
    // through open_db. No migration runs here, so the fixture's old tables are still untouched
    // when the test starts.
    void load_fixture(const std::string& name) {
        auto c = Connection::open(db().string());
        c.exec(norvex::testing::read_file(norvex::testing::source_dir() / "testdata" / "migrations" / name));
    }
    // With the error_code overload a missing folder gives an empty list instead of an exception.
    // Sorting is needed because directory order is unspecified and tests address the names by
    // index.
    std::vector<std::string> backup_names() {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(backups(), ec)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    norvex::testing::TempDir dir_;
    norvex::testing::TempDir ref_;
};

TEST_F(MigrationsTest, NewDatabaseGetsTheWholeSchemaAndOneEvent) {
    auto c = open_db(db());
    run_migrations(c);
    // A new database ends with two version rows, and the one with the highest VERSION_FK is the
    // current version. FROM_VERSION and REPORT_PATH stay NULL below because there was no earlier
    // version and nothing to back up.
    EXPECT_EQ(rows(c, "SELECT VERSION FROM DB_VERSION ORDER BY VERSION_FK"),
              (std::vector<std::vector<std::string>>{{"0.1.2"}, {"0.6.0"}}));
    EXPECT_EQ(rows(c, "SELECT FROM_VERSION, TARGET_VERSION, STATUS, REPORT_PATH FROM SCHEMA_MIGRATION_EVENTS"),
              (std::vector<std::vector<std::string>>{{"NULL", "0.6.0", "succeeded", "NULL"}}));
    EXPECT_FALSE(fs::exists(backups()));
    EXPECT_EQ(one(c, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(one(c, "PRAGMA foreign_keys"), "1");
    // The steps ran with fewer syncs; the connection's own setting (FULL) is back.
    EXPECT_EQ(one(c, "PRAGMA synchronous"), "2");

    // The type is part of each name, and comparing whole sets makes an extra object fail just like
    // a missing one, so a schema change has to update this list. In GLOB the underscore is
    // literal: papers_fts does not match *_fts_* and stays in. Triggers such as notes_fts_ad do
    // match, which is why the exclusion is limited to tables.
    std::set<std::string> names;
    // leaving out SQLite's own objects and the full-text shadow tables
    for (const auto& r : rows(c, "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT GLOB 'sqlite_*' "
                                 "AND NOT (type = 'table' AND name GLOB '*_fts_*')")) {
        names.insert(r[0]);
    }
    const std::set<std::string> expected = {
        "table ANNOTATION", "table AUTHOR", "table DB_VERSION", "table INTEGRITY_QUARANTINE", "table NOTE",
        "table PAPER", "table PAPER_META", "table PAPER_REPAIRS", "table PAPER_ROOTS", "table PAPER_TO_AUTHOR",
        "table PAPER_TO_READING", "table PAPER_TO_TAG", "table PROJECT", "table PROJECT_TO_PAPER",
        "table PROJECT_TO_TAG", "table RSS_CACHE_ENTRY", "table RSS_FILTER_RULE", "table RSS_PAPER",
        "table RSS_PAPER_ROOTS", "table SCHEMA_MIGRATION_EVENTS", "table SEARCH_HISTORY", "table SEARCH_STATE",
        "table TAG", "table VERSION_CHECK", "table notes_fts", "table papers_fts",
        "index IDX_RSS_PAPER_REMOVAL_TYPE", "index IDX_RSS_PAPER_ROOTS_REMOVAL_TYPE", "index IDX_RSS_PAPER_SOURCE_FK",
        "index idx_annotation_project_fk", "index idx_annotation_source_fk", "index idx_annotation_uuid_unique",
        "index idx_author_full_name", "index idx_note_paper_id_fk", "index idx_note_project_fk",
        "index idx_note_source_fk", "index idx_note_uuid_unique", "index idx_paper_lineage_unique",
        "index idx_paper_meta_published", "index idx_paper_meta_published_dated", "index idx_paper_source_fk_version",
        "index idx_paper_title_nocase", "index idx_paper_to_author_author_fk", "index idx_paper_to_author_paper_id",
        "index idx_paper_to_author_unique", "index idx_paper_to_reading_source_fk", "index idx_paper_to_tag_paper_id",
        "index idx_paper_to_tag_tag_fk", "index idx_project_share_id_unique", "index idx_project_to_paper_source_fk",
        "index idx_project_to_paper_unique", "index idx_project_to_tag_tag_fk", "index idx_project_to_tag_unique",
        "index idx_search_history_term", "index idx_tag_label_unique", "trigger notes_fts_ad", "trigger notes_fts_ai",
        "trigger notes_fts_au", "trigger papers_fts_meta_ad", "trigger papers_fts_meta_ai",
        "trigger papers_fts_meta_au", "view author_paper_counts", "view deleted_papers", "view latest_papers",
        "view paper_index_text", "view papers",
    };
    EXPECT_EQ(names, expected);
    // columns in statement order on a new database
    EXPECT_EQ(rows(c, "SELECT group_concat(name, ',') FROM pragma_table_info('PROJECT')")[0][0],
              "PROJECT_FK,NAME,DESCRIPTION,COLOR,STATUS,IS_READING_LIST,SHARE_ID,CREATED_AT,UPDATED_AT,ARCHIVED_AT");
    EXPECT_EQ(rows(c, "SELECT count(*) FROM pragma_table_info('papers')")[0][0], "23");
}

// Compares the stored SQL text, which is stricter than a schema signature: an object recreated
// with different wording would show up. Ordering by type and name keeps the comparison independent
// of the order in which objects were created.
TEST_F(MigrationsTest, ACurrentDatabaseIsLeftAsItIs) {
    auto c = open_db(db());
    run_migrations(c);
    auto before = rows(c, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
    run_migrations(c);
    auto c2 = open_db(db());
    // The setting belongs to one connection, so it has to be made on c2 itself, after opening. It
    // must read 0 (OFF) again after the run, not the FULL that a plain connection has.
    c2.exec("PRAGMA synchronous = OFF");  // a setting below the one migrations use is left alone
    run_migrations(c2);
    EXPECT_EQ(one(c2, "PRAGMA synchronous"), "0");
    EXPECT_EQ(rows(c2, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name"), before);
    EXPECT_EQ(one(c2, "SELECT COUNT(*) FROM SCHEMA_MIGRATION_EVENTS"), "1");
    EXPECT_EQ(one(c2, "SELECT COUNT(*) FROM DB_VERSION"), "2");
    EXPECT_FALSE(fs::exists(backups()));

    auto memory = open_db(":memory:");  // no file: no lock, no backup
    run_migrations(memory);
    run_migrations(memory);
    EXPECT_EQ(one(memory, "SELECT COUNT(*) FROM SCHEMA_MIGRATION_EVENTS"), "1");
}

TEST_F(MigrationsTest, UnversionedLibraryMigratesToTheCurrentSchema) {
    load_fixture("legacy_unversioned.sql");
    auto c = open_db(db());
    run_migrations(c);
    auto ref = fresh_reference();
    EXPECT_EQ(schema_signature(c), schema_signature(ref));

    auto names = backup_names();
    ASSERT_EQ(names.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // name holds a time that differs on each run. "unknown" takes the place of the version when
    // the library has none.
    EXPECT_EQ(names[0].rfind("papers-pre-unknown-", 0), 0u) << names[0];
    EXPECT_EQ(rows(c, "SELECT FROM_VERSION, TARGET_VERSION, STATUS, REPORT_PATH FROM SCHEMA_MIGRATION_EVENTS"),
              (std::vector<std::vector<std::string>>{{"NULL", "0.6.0", "succeeded", (backups() / names[0]).string()}}));
    // the backup is the database as it was
    auto old = Connection::open((backups() / names[0]).string());
    // Six tags before against three after: keys 3, 5 and 11 survive below, while 7, 9 and 12 go to
    // quarantine.
    EXPECT_EQ(one(old, "SELECT COUNT(*) FROM TAG"), "6");

    // tags folded by full lower case onto the oldest key, the losers quarantined
    EXPECT_EQ(rows(c, "SELECT TAG_FK, COALESCE(TAG, 'NULL') FROM TAG ORDER BY TAG_FK"),
              (std::vector<std::vector<std::string>>{{"3", "ML"}, {"5", "NULL"}, {"11", "Élan"}}));
    EXPECT_EQ(rows(c, "SELECT SOURCE_TABLE, SOURCE_KEY, REASON, json_extract(PAYLOAD_JSON, '$.TAG') "
                      "FROM INTEGRITY_QUARANTINE WHERE SOURCE_TABLE = 'TAG' ORDER BY QUARANTINE_FK"),
              (std::vector<std::vector<std::string>>{
                  {"TAG", "7", "tag_label_unique_index: case-fold duplicate of TAG_FK 3", "ml"},
                  {"TAG", "9", "tag_label_unique_index: case-fold duplicate of TAG_FK 3", "Ml"},
                  {"TAG", "12", "tag_label_unique_index: case-fold duplicate of TAG_FK 11", "éLAN"}}));
    // Links must not go on naming removed tags: the remaining rows here and in PAPER_TO_TAG refer
    // to 3 or 11, not to 7, 9 or 12.
    EXPECT_EQ(rows(c, "SELECT PROJECT_FK, TAG_FK FROM PROJECT_TO_TAG ORDER BY PROJECT_FK"),
              (std::vector<std::vector<std::string>>{{"1", "3"}, {"2", "3"}}));
    EXPECT_EQ(rows(c, "SELECT PTT_FK, PAPER_ID, TAG_FK FROM PAPER_TO_TAG ORDER BY PTT_FK"),
              (std::vector<std::vector<std::string>>{{"1", "10", "3"}, {"3", "11", "3"}, {"4", "20", "11"}}));

    // the oldest of duplicate links stays
    EXPECT_EQ(rows(c, "SELECT PROJECT_TO_PAPER_FK FROM PROJECT_TO_PAPER ORDER BY 1"),
              (std::vector<std::vector<std::string>>{{"1"}, {"3"}, {"4"}}));
    EXPECT_EQ(rows(c, "SELECT PTA_FK, AUTHOR_INDEX FROM PAPER_TO_AUTHOR ORDER BY 1"),
              (std::vector<std::vector<std::string>>{{"1", "0"}, {"3", "0"}}));

    // a reading status without membership is kept aside, not lost
    EXPECT_EQ(rows(c, "SELECT PROJECT_FK, SOURCE_FK, STATUS FROM PAPER_TO_READING"),
              (std::vector<std::vector<std::string>>{{"1", "1", "reading"}}));
    // The two-part key is stored as one text, "2:2", and the row itself goes into the JSON
    // payload, so the status "read" can still be looked up.
    EXPECT_EQ(rows(c, "SELECT SOURCE_KEY, REASON, json_extract(PAYLOAD_JSON, '$.STATUS') FROM INTEGRITY_QUARANTINE "
                      "WHERE SOURCE_TABLE = 'PAPER_TO_READING'"),
              (std::vector<std::vector<std::string>>{
                  {"2:2", "paper_to_reading_cascade_fk: no PROJECT_TO_PAPER membership", "read"}}));

    // notes: a pin to another paper is dropped, every note got its own v4 UUID and is indexed
    EXPECT_EQ(rows(c, "SELECT NOTE_SK, COALESCE(PAPER_ID_FK, 'NULL') FROM NOTE ORDER BY 1"),
              (std::vector<std::vector<std::string>>{{"1", "11"}, {"2", "NULL"}, {"3", "NULL"}}));
    // The pattern asks for eight hex digits and a later group starting with 4, the version digit
    // of a random UUID. DISTINCT makes a value shared by two notes bring the count below 3.
    EXPECT_EQ(one(c, "SELECT COUNT(DISTINCT NOTE_UUID) FROM NOTE WHERE NOTE_UUID GLOB "
                     "'[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]-*-4*'"),
              "3");
    EXPECT_EQ(one(c, "SELECT rowid FROM notes_fts WHERE notes_fts MATCH 'second'"), "2");

    // the paper index holds one row per version with text, keyed by PAPER_ID
    EXPECT_EQ(rows(c, "SELECT rowid, source_id, version FROM papers_fts ORDER BY rowid"),
              (std::vector<std::vector<std::string>>{{"10", "arxiv:2401.00001", "1"}, {"11", "arxiv:2401.00001", "2"}}));
    EXPECT_EQ(one(c, "SELECT COUNT(*) FROM latest_papers"), "2");
    EXPECT_EQ(one(c, "SELECT source FROM papers WHERE paper_id = 10"), "arxiv");

    // a second opening changes nothing and takes no second backup
    run_migrations(c);
    EXPECT_EQ(backup_names().size(), 1u);
    EXPECT_EQ(one(c, "SELECT COUNT(*) FROM SCHEMA_MIGRATION_EVENTS"), "1");
}

TEST_F(MigrationsTest, VersionedLibraryIsBackedUpUnderItsVersion) {
    load_fixture("v0_5_1.sql");
    auto c = open_db(db());
    run_migrations(c);
    auto ref = fresh_reference();
    EXPECT_EQ(schema_signature(c), schema_signature(ref));
    auto names = backup_names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("papers-pre-0.5.1-", 0), 0u) << names[0];
    // Comparing lengths checks the tail without knowing the time: 17 characters of prefix, 15 of
    // date and time and 3 of extension make 35, so a longer or shorter stamp would fail.
    EXPECT_EQ(names[0].size(), std::string("papers-pre-0.5.1-20240101-000000.db").size());
    EXPECT_EQ(one(c, "SELECT FROM_VERSION || ' ' || REPORT_PATH FROM SCHEMA_MIGRATION_EVENTS"),
              "0.5.1 " + (backups() / names[0]).string());
    EXPECT_EQ(one(c, "SELECT VERSION FROM DB_VERSION ORDER BY VERSION_FK DESC LIMIT 1"), "0.6.0");
    // A UUID that is already present must survive, since the backfill is only for rows without a
    // value.
    EXPECT_EQ(one(c, "SELECT NOTE_UUID FROM NOTE WHERE NOTE_SK = 1"), "0b6c2f4e-8d7a-4c51-9e3f-2a1b0c9d8e7f");
    EXPECT_EQ(one(c, "SELECT COUNT(DISTINCT ANNOTATION_UUID) FROM ANNOTATION"), "2");
    EXPECT_EQ(one(c, "SELECT COALESCE(PAPER_ID_FK, 'NULL') FROM NOTE WHERE NOTE_SK = 2"), "NULL");
    // the trashed paper's text is not indexed; both versions of the active one are
    EXPECT_EQ(rows(c, "SELECT rowid, version FROM papers_fts ORDER BY rowid"),
              (std::vector<std::vector<std::string>>{{"1", "1"}, {"2", "2"}}));
}

// Seven old backups and the one taken by this run make eight, so the three oldest, 0.4.0 to 0.4.2,
// have to go. That leaves 0.4.3 to 0.4.6 and the new 0.5.1.
TEST_F(MigrationsTest, OnlyTheFiveNewestBackupsAreKept) {
    fs::create_directories(backups());
    for (int i = 0; i < 7; ++i) {
        auto p = backups() / ("papers-pre-0.4." + std::to_string(i) + "-20200101-00000" + std::to_string(i) + ".db");
        norvex::base::write_file_atomic(p, "x");
        // Files written in a quick loop would have almost equal modification times, so each gets
        // its own, 100 seconds apart and rising with the version.
        struct utimbuf t {1000000000 + i * 100, 1000000000 + i * 100};
        ASSERT_EQ(::utime(p.c_str(), &t), 0);
    }
    norvex::base::write_file_atomic(backups() / "notes.txt", "kept");
    // Has the backup prefix but not the .db ending, so it must be neither deleted nor listed, and
    // it must not use up one of the five places.
    norvex::base::write_file_atomic(backups() / "papers-pre-x.db.bak", "kept");
    load_fixture("v0_5_1.sql");
    auto c = open_db(db());
    run_migrations(c);
    auto names = backup_names();
    ASSERT_EQ(names.size(), 7u);  // five backups and the two unrelated files
    EXPECT_EQ(names[0], "notes.txt");
    EXPECT_EQ(names[1], "papers-pre-0.4.3-20200101-000003.db");
    EXPECT_EQ(names[4], "papers-pre-0.4.6-20200101-000006.db");
    EXPECT_EQ(names[5].rfind("papers-pre-0.5.1-", 0), 0u);
    auto listed = list_migration_backups(db());
    ASSERT_EQ(listed.size(), 5u);
    EXPECT_EQ(listed[0].name, names[5]);
    EXPECT_EQ(listed[1].name, "papers-pre-0.4.6-20200101-000006.db");
    // File 6 was stamped 1000000000 + 600 seconds, which is this time in UTC. Its size of 1 is the
    // single "x" written above.
    EXPECT_EQ(listed[1].modified_at, "2001-09-09T01:56:40");
    EXPECT_EQ(listed[1].bytes, 1u);
}

TEST_F(MigrationsTest, AFailingStepIsRecordedAndTheVersionStays) {
    load_fixture("legacy_unversioned.sql");
    {
        // a reading status the rebuilt table refuses
        auto raw = Connection::open(db().string());
        raw.exec("PRAGMA ignore_check_constraints = ON;"
                 "INSERT INTO PAPER_TO_READING (PROJECT_FK, SOURCE_FK, STATUS) VALUES (1, 2, 'unread');");
    }
    auto c = open_db(db());
    try {
        run_migrations(c);
        FAIL();
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.kind(), ServiceError::Internal);
        EXPECT_NE(e.display().find("CHECK constraint failed"), std::string::npos) << e.display();
    }
    // The error path has to leave the connection usable: no transaction left open, and synchronous
    // back at FULL (2).
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(one(c, "PRAGMA synchronous"), "2");
    // The event row outlives the rollback of the failed step, so the failure can still be seen in
    // the database afterwards.
    EXPECT_EQ(rows(c, "SELECT FROM_VERSION, STATUS FROM SCHEMA_MIGRATION_EVENTS"),
              (std::vector<std::vector<std::string>>{{"NULL", "failed-unrestored"}}));
    // FROM_VERSION is NULL, so 0.1.2 was recorded during this run: work finished before the
    // failing step stays, but 0.6.0 is not reached.
    EXPECT_EQ(one(c, "SELECT VERSION FROM DB_VERSION ORDER BY VERSION_FK DESC LIMIT 1"), "0.1.2");
    EXPECT_EQ(backup_names().size(), 1u);
    // the rebuild rolled back as a whole
    EXPECT_EQ(one(c, "SELECT COUNT(*) FROM PAPER_TO_READING"), "3");
}

TEST_F(MigrationsTest, BackupRefusesAnExistingTarget) {
    auto c = open_db(db());
    run_migrations(c);
    auto target = dir_ / "copy.db";
    auto b = backup_before_migration(c, target);
    EXPECT_EQ(b.path, target);
    EXPECT_EQ(b.bytes, fs::file_size(target));
    try {
        backup_before_migration(c, target);
        FAIL();
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.kind(), ServiceError::BadRequest);
        EXPECT_EQ(e.display(), "destination already exists: " + target.string() + " — remove it or choose another path");
    }
    // Table and column names match in any letter case here, while the index lookup below is exact:
    // the upper-case spelling of an existing index is not found. An unknown table gives false, not
    // an error.
    EXPECT_TRUE(column_exists(c, "paper_meta", "provider"));
    EXPECT_FALSE(column_exists(c, "PAPER_META", "NOPE"));
    EXPECT_FALSE(column_exists(c, "NO_SUCH_TABLE", "X"));
    EXPECT_TRUE(index_exists(c, "idx_tag_label_unique"));
    EXPECT_FALSE(index_exists(c, "IDX_TAG_LABEL_UNIQUE"));
    EXPECT_TRUE(list_migration_backups(dir_ / "elsewhere" / "papers.db").empty());
}

}  // namespace
