/*
 * Runs SQL on a small file database and compares the row changes told to an observer with the
 * expected ones. Told turns each change into a line of text, which the first two tests check; the
 * third records changes_column() for the columns of each row instead. The fixture sets up a
 * cascading foreign key, a trigger and a unique column, so that one statement can touch rows of
 * several tables.
 */
#include "base/sql/row_changes.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/testing/temp_dir.hpp"

namespace {

using namespace norvex::base::sql;

// Quotes keep the text '7' apart from the integer 7 and the text 'null' apart from NULL; reals and
// blobs become "?".
std::string text_of(const Value& v) {
    if (std::holds_alternative<std::nullptr_t>(v)) return "null";
    if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    if (const auto* s = std::get_if<std::string>(&v)) return "'" + *s + "'";
    return "?";
}

// "op table rowid: column 1 before -> after" for every row told.
class Told {
public:
    // The observer holds `this` and is not removed on destruction, so watched statements may run
    // only while this object lives or after another observer is set.
    explicit Told(Connection& c) {
        watch_row_changes(c, [this](const RowChange& ch) {
            const char* op = ch.op() == RowOp::Insert ? "insert" : ch.op() == RowOp::Update ? "update" : "delete";
            const int64_t key = ch.op() == RowOp::Insert ? ch.new_rowid() : ch.old_rowid();
            // Column 1 is the second one: in C that is P, so an update of BODY in row 11 reads "1
            // -> 1".
            lines.push_back(fmt::format("{} {} {}: {} -> {}", op, ch.table(), key, text_of(ch.old_value(1)),
                                        text_of(ch.new_value(1))));
        });
    }
    std::vector<std::string> lines;
};

class RowChanges : public ::testing::Test {
protected:
    void SetUp() override {
        // A file and not a memory database, because a second connection has to open the same data.
        conn_.emplace(Connection::open((dir_ / "t.db").string()));
        c().exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;"
                 "CREATE TABLE P (ID INTEGER PRIMARY KEY, NAME TEXT UNIQUE);"
                 "CREATE TABLE C (ID INTEGER PRIMARY KEY, P INTEGER REFERENCES P(ID) ON DELETE CASCADE, BODY TEXT);"
                 "CREATE TABLE L (ID INTEGER PRIMARY KEY, V TEXT);"
                 "CREATE TABLE LOG (ID INTEGER PRIMARY KEY, WHAT TEXT);"
                 "CREATE TRIGGER C_LOG AFTER UPDATE ON C BEGIN INSERT INTO LOG (WHAT) VALUES (NEW.BODY); END;"
                 "INSERT INTO P VALUES (1, 'one'), (2, 'two');"
                 "INSERT INTO C VALUES (10, 1, 'a'), (11, 1, 'b'), (12, 2, 'c');"
                 "INSERT INTO L VALUES (1, 'x'), (2, 'y');");
    }
    Connection& c() { return *conn_; }
    norvex::testing::TempDir dir_;
    // Declared after dir_ and so destroyed first: the connection closes before the directory
    // object goes.
    std::optional<Connection> conn_;
};

TEST_F(RowChanges, EveryRowAStatementTouchesIsToldWithItsValues) {
    struct Case {
        const char* sql;
        std::vector<std::string> told;
    };
    // Each case runs on what the ones before it left.
    const Case cases[] = {
        {"INSERT INTO L (ID, V) VALUES (3, 'z')", {"insert L 3: null -> 'z'"}},
        {"UPDATE L SET V = 'w' WHERE ID = 1", {"update L 1: 'x' -> 'w'"}},
        // A trigger's rows are told too.
        {"UPDATE C SET BODY = 'bb' WHERE ID = 11", {"update C 11: 1 -> 1", "insert LOG 1: null -> 'bb'"}},
        // Deleting every row of a table without triggers or keys is done wholesale unless rows
        // are watched; watched, each is told.
        {"DELETE FROM L", {"delete L 1: 'w' -> null", "delete L 2: 'y' -> null", "delete L 3: 'z' -> null"}},
        // The rows a foreign key's cascade takes.
        {"DELETE FROM P WHERE ID = 1",
         {"delete P 1: 'one' -> null", "delete C 10: 1 -> null", "delete C 11: 1 -> null"}},
        // The row a REPLACE pushes out, and the one it puts in.
        {"INSERT OR REPLACE INTO P (ID, NAME) VALUES (5, 'two')",
         {"insert P 5: null -> 'two'", "delete P 2: 'two' -> null", "delete C 12: 2 -> null"}},
    };
    for (const auto& cs : cases) {
        // A new one for each statement, so the lines start empty and the previous observer is
        // replaced.
        Told told(c());
        c().exec(cs.sql);
        auto got = told.lines;
        auto want = cs.told;
        // Sorted on both sides: which rows are told matters here, not their order.
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << cs.sql;
    }
}

TEST_F(RowChanges, RolledBackRowsAreToldAndOtherConnectionsAreNot) {
    Told told(c());
    c().exec("BEGIN; UPDATE L SET V = 'gone' WHERE ID = 2; ROLLBACK;");
    EXPECT_EQ(told.lines, (std::vector<std::string>{"update L 2: 'y' -> 'gone'"}));
    auto other = Connection::open((dir_ / "t.db").string());
    other.exec("UPDATE L SET V = 'elsewhere' WHERE ID = 1");
    EXPECT_EQ(told.lines.size(), 1u);
    // An empty observer stops the telling; closing the connection leaves no hook behind.
    watch_row_changes(c(), {});
    c().exec("UPDATE L SET V = 'quiet'");
    EXPECT_EQ(told.lines.size(), 1u);
    // Set again so that the connection closes with a hook in place.
    Told again(c());
    conn_.reset();
    EXPECT_TRUE(again.lines.empty());
}

TEST_F(RowChanges, AnUpdateTellsWhichColumnsItChanges) {
    c().exec("CREATE TABLE W (ID INTEGER PRIMARY KEY, A TEXT, B BLOB, N INTEGER, R REAL);"
             "INSERT INTO W VALUES (1, 'same', x'0102', 7, 1.5);");
    std::vector<std::vector<bool>> seen;
    watch_row_changes(c(), [&](const RowChange& ch) {
        std::vector<bool> row;
        for (int i = 0; i < ch.column_count(); ++i) row.push_back(ch.changes_column(i));
        seen.push_back(row);
    });
    // Writing the same values still tells the row, but none of its five columns counts as changed.
    c().exec("UPDATE W SET A = 'same', B = x'0102', N = 7, R = 1.5");
    c().exec("UPDATE W SET A = 'other', N = '7', R = 2.5");
    // Same length, one byte different, so the contents decide.
    c().exec("UPDATE W SET B = x'0103'");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], (std::vector<bool>{false, false, false, false, false}));
    // '7' into an INTEGER column is stored as the integer 7: no change.
    EXPECT_EQ(seen[1], (std::vector<bool>{false, true, false, false, true}));
    EXPECT_EQ(seen[2], (std::vector<bool>{false, false, true, false, false}));
}

}  // namespace
