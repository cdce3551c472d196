/*
 * Checks the SQLite wrapper against real databases: in-memory ones where one connection is enough,
 * files in a temporary directory where locks or commits must be seen by a second connection. SQL
 * text goes through a connection into a prepared or cached statement, is bound and stepped, and
 * its values are read through the current row. Misuse and SQLite failures come back as SqlError,
 * whose exact text the tests compare. Every test builds its own database, so tests do not depend
 * on each other, but inside a test the steps build on the rows and open runs left by earlier ones.
 */
#include "base/sql/sql.hpp"

#include <gtest/gtest.h>

#include "base/testing/child.hpp"
#include "base/testing/temp_dir.hpp"

namespace {

using namespace norvex::base::sql;

// Row 1 holds a value in each column and row 2 is NULL in all but its key, so one table serves
// both the typed and the NULL reads. Tests count on exactly these two rows.
Connection memory() {
    auto c = Connection::open(":memory:");
    c.exec("CREATE TABLE T (ID INTEGER PRIMARY KEY, NAME TEXT, SCORE REAL, DATA BLOB);"
           "INSERT INTO T VALUES (1, 'a', 1.5, x'00ff'), (2, NULL, NULL, NULL);");
    return c;
}

// Turns a failure into a comparable string. An exception other than SqlError is not caught here
// and fails the calling test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const SqlError& e) {
        return e.what();
    }
    // Reached when `f` returned normally; the text matches no expected message, so a missing error
    // shows up in the comparison.
    return "no error";
}

TEST(Sql, TypedReadsByPositionAndLabel) {
    auto c = memory();
    // The alias is lower case while the reads below ask for "id" and "NAME", so both lookups
    // succeed only by ignoring ASCII case. Error messages show the column's own spelling, "name".
    auto& st = c.cached("SELECT ID, NAME AS name, SCORE, DATA FROM T ORDER BY ID");
    st.bind_all();
    ASSERT_TRUE(st.step());
    auto r = st.row();
    EXPECT_EQ(r.get_i64("id"), 1);
    EXPECT_EQ(r.get_text("NAME"), "a");
    EXPECT_DOUBLE_EQ(r.get_f64(2), 1.5);
    EXPECT_EQ(r.get_blob(3), (std::vector<uint8_t>{0x00, 0xff}));
    EXPECT_EQ(error_of([&] { r.get_i64(1); }), "Invalid column type Text at index: 1, name: name");
    EXPECT_EQ(error_of([&] { r.get_i64("missing"); }), "Invalid column name: missing");
    // The statement has columns 0 to 3, so 4 is the first index past the end.
    EXPECT_EQ(error_of([&] { r.get_i64(4); }), "Invalid column index: 4");
    ASSERT_TRUE(st.step());
    r = st.row();
    EXPECT_EQ(r.get_opt_text(1), std::nullopt);
    EXPECT_EQ(r.get_opt_text_view(1), std::nullopt);
    // SCORE is declared REAL, but the check goes by the storage class of the value, and a NULL
    // reads as none.
    EXPECT_EQ(r.get_opt_i64(2), std::nullopt);
    EXPECT_EQ(error_of([&] { r.get_text(1); }), "Invalid column type Null at index: 1, name: name");
    EXPECT_EQ(error_of([&] { r.get_text_view(1); }), "Invalid column type Null at index: 1, name: name");
    EXPECT_FALSE(st.step());

    // The views are the texts the copying reads give, refused where those are.
    auto texts = c.prepare("SELECT 'é x', CAST(x'ff' AS TEXT) AS bad, 7");
    // One row covers three cases: valid non-ASCII text, the byte ff, which is not valid UTF-8, and
    // an integer, which an optional text read must refuse rather than return as none.
    ASSERT_TRUE(texts.step());
    const Row t = texts.row();
    EXPECT_EQ(t.get_text_view(0), t.get_text(0));
    EXPECT_EQ(t.get_opt_text_view(0), std::optional<std::string_view>("é x"));
    EXPECT_EQ(error_of([&] { t.get_text_view(1); }), error_of([&] { t.get_text(1); }));
    EXPECT_EQ(error_of([&] { t.get_opt_text_view(1); }), error_of([&] { t.get_opt_text(1); }));
    EXPECT_EQ(error_of([&] { t.get_opt_text_view(2); }), error_of([&] { t.get_opt_text(2); }));
}

TEST(Sql, LabelLookupWithAHintKeepsTheFirstMatch) {
    auto c = memory();
    {
        auto st = c.prepare("SELECT 1 AS a, 2 AS A, 3 AS Bee");
        ASSERT_TRUE(st.step());
        const Row r = st.row();
        EXPECT_EQ(r.index_of("A", 1), 0);  // the later duplicate is never taken
        // The hint points at "a", which does not match, so the lookup falls back to scanning the
        // names and finds position 2.
        EXPECT_EQ(r.index_of("bee", 0), 2);
        EXPECT_EQ(r.index_of("BEE", 2), 2);
        // A hint past the last column is no error; the scan still finds position 0.
        EXPECT_EQ(r.index_of("a", 7), 0);
        EXPECT_EQ(error_of([&] { r.index_of("c", 2); }), "Invalid column name: c");
    }
    // Names are read again after a reset, so a re-prepared statement maps its own columns.
    c.exec("CREATE TABLE V (X INTEGER); INSERT INTO V VALUES (1)");
    auto st = c.prepare("SELECT * FROM V");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.row().index_of("x", 0), 0);
    st.reset();
    c.exec("ALTER TABLE V ADD COLUMN Y INTEGER DEFAULT 5");
    // Stepping after the schema change makes SQLite prepare the statement again, and the star now
    // yields X and Y. Names kept from the first run would not contain "y". The existing row reads
    // Y as its default, 5.
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.row().get_i64("y"), 5);
}

TEST(Sql, PositionsOfALabelListAreResolvedPerRun) {
    auto c = memory();
    // The order is the reverse of the selected columns, so the position tried first is wrong for
    // both labels. The array is static and keeps one address, which is what remembered positions
    // are matched by.
    static constexpr std::string_view labels[] = {"name", "id"};
    auto& st = c.cached("SELECT ID, NAME FROM T ORDER BY ID");
    st.bind_all();
    int at[2] = {};
    while (st.step()) {
        st.row().positions_of(labels, at);
        EXPECT_EQ(at[0], 1);
        EXPECT_EQ(at[1], 0);
    }
    // Another label list on the same run is resolved for itself, and a missing label is an
    // error that leaves nothing behind for the next row.
    st.bind_all();
    ASSERT_TRUE(st.step());
    static constexpr std::string_view other[] = {"id", "missing"};
    // "id" resolves before "missing" fails. The second identical call must fail too, which it
    // would not if the half-resolved list had been remembered.
    EXPECT_EQ(error_of([&] { st.row().positions_of(other, at); }), "Invalid column name: missing");
    EXPECT_EQ(error_of([&] { st.row().positions_of(other, at); }), "Invalid column name: missing");
    st.row().positions_of(labels, at);
    EXPECT_EQ(at[0], 1);
    // A re-prepared statement with other columns maps them afresh.
    c.exec("CREATE TABLE V (NAME TEXT, ID INTEGER); INSERT INTO V VALUES ('v', 9)");
    auto view = c.prepare("SELECT * FROM V");
    ASSERT_TRUE(view.step());
    view.row().positions_of(labels, at);
    EXPECT_EQ(at[0], 0);
    view.reset();
    // The columns become OLD, ID, NAME, so "name" moves from 0 to 2. The label array is the same
    // as before, so only dropping the remembered positions with the old run gives the new answer.
    c.exec("ALTER TABLE V RENAME COLUMN NAME TO OLD; ALTER TABLE V ADD COLUMN NAME TEXT DEFAULT 'n'");
    ASSERT_TRUE(view.step());
    view.row().positions_of(labels, at);
    EXPECT_EQ(at[0], 2);
    EXPECT_EQ(view.row().get_text(at[0]), "n");
}

TEST(Sql, TextReadsInEitherDatabaseEncoding) {
    for (const char* encoding : {"UTF-8", "UTF-16le"}) {
        auto c = Connection::open(":memory:");
        // Has to come before the first table, because a database's encoding is fixed once it is
        // created.
        c.exec(std::string("PRAGMA encoding = '") + encoding + "'");
        c.exec("CREATE TABLE T (S TEXT)");
        // The length is given because construction from a plain literal would stop at the embedded
        // NUL.
        const std::string nul("a\0b", 3), upper_nul("A\0B", 3);
        c.execute("INSERT INTO T VALUES (?), (?), ('')", "h\u00e9llo \u4e16\u754c", nul);
        // Reads each text both as a stored column and as a function result. SQLite's built-in
        // upper() changes ASCII letters only, so the accented letter stays as it is.
        auto& st = c.cached("SELECT S, upper(S) FROM T ORDER BY rowid");
        st.bind_all();
        std::vector<std::string> got;
        while (st.step()) {
            got.push_back(st.row().get_text(0));
            got.push_back(*st.row().get_opt_text(1));
        }
        EXPECT_EQ(got, (std::vector<std::string>{"h\u00e9llo \u4e16\u754c", "H\u00e9LLO \u4e16\u754c", nul, upper_nul, "", ""}))
            << encoding;
    }
}

TEST(Sql, BindingChecksParameterCount) {
    auto c = memory();
    EXPECT_EQ(error_of([&] { c.execute("UPDATE T SET NAME = ? WHERE ID = ?", "x"); }),
              "Wrong number of parameters passed to query. Got 1, needed 2");
    // An empty optional binds NULL, and the result is the number of changed rows, here the one
    // with ID 1.
    EXPECT_EQ(c.execute("UPDATE T SET NAME = ? WHERE ID = ?", std::optional<std::string>{}, 1), 1);
    // With no ID given, SQLite takes the largest key plus one: 2 + 1 = 3.
    c.execute("INSERT INTO T (NAME) VALUES (?)", "new");
    EXPECT_EQ(c.last_insert_rowid(), 3);
    auto& st = c.cached("SELECT COUNT(*) FROM T WHERE ID IN (?, ?)");
    st.bind_values({int64_t{1}, int64_t{3}});
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.row().get_i64(0), 2);
    // the cache hands out the same statement for the same text
    EXPECT_EQ(&c.cached("SELECT COUNT(*) FROM T WHERE ID IN (?, ?)"), &st);
    EXPECT_EQ(error_of([&] { c.execute("SELECT 1"); }), "Execute returned results - did you mean to call query?");
    EXPECT_EQ(error_of([&] { c.prepare("SELECT 1; SELECT 2"); }), "Multiple statements provided");
}

TEST(Sql, SqliteMessagesPassThrough) {
    auto c = memory();
    // Row 1 already holds 'a', so inserting it again breaks the index. SQLite's message names the
    // table and column, not the index.
    c.exec("CREATE UNIQUE INDEX u ON T (NAME)");
    EXPECT_EQ(error_of([&] { c.execute("INSERT INTO T (NAME) VALUES ('a')"); }), "UNIQUE constraint failed: T.NAME");
    EXPECT_EQ(error_of([&] { c.exec("SELECT * FROM nowhere"); }), "no such table: nowhere");
}

TEST(Sql, TransactionRollsBackUnlessCommitted) {
    auto c = memory();
    try {
        // Declared inside the try block, so unwinding destroys it and rolls back before the code
        // after the handler looks at the connection.
        Transaction tx(c);
        c.execute("DELETE FROM T");
        throw std::runtime_error("abandon");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(c.in_transaction());
    auto& st = c.cached("SELECT COUNT(*) FROM T");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.row().get_i64(0), 2);
    // Ends the run left open by the step above, so no read is pending when the next transaction
    // begins.
    st.reset();
    {
        Transaction tx(c, Transaction::Mode::Deferred);
        c.execute("DELETE FROM T WHERE ID = 1");
        tx.commit();
    }
    st.bind_all();
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.row().get_i64(0), 1);
}

TEST(Sql, NestedTransactionsAreSavepointsOfTheOuterOne) {
    auto c = memory();
    // The query resets its statement on return, so this can be called inside and between
    // transactions. COUNT(*) yields a row even for an empty table, so the optional has a value.
    auto count = [&] { return *c.query_value<int64_t>("SELECT COUNT(*) FROM T"); };
    {
        Transaction outer(c);
        {
            Transaction inner(c);
            c.execute("DELETE FROM T WHERE ID = 1");
            inner.commit();
        }
        EXPECT_TRUE(c.in_transaction());
        try {
            Transaction inner(c);
            c.execute("DELETE FROM T WHERE ID = 2");
            throw std::runtime_error("abandon the inner one only");
        } catch (const std::runtime_error&) {
        }
        EXPECT_TRUE(c.in_transaction());
        EXPECT_EQ(count(), 1);  // the first inner delete stands, the second was undone
    }
    // The outer transaction was never committed: the committed inner one goes with it.
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(count(), 2);
    {
        Transaction outer(c);
        {
            Transaction inner(c);
            c.execute("DELETE FROM T WHERE ID = 1");
            inner.commit();
        }
        outer.commit();
    }
    EXPECT_EQ(count(), 1);
}

TEST(Sql, BusyIsDetected) {
    // Declared before the connections, so it is destroyed after they are closed.
    norvex::testing::TempDir dir;
    auto path = (dir / "x.db").string();
    auto a = Connection::open(path);
    auto b = Connection::open(path);
    a.exec("CREATE TABLE X (V INTEGER)");
    // Immediate mode takes the write lock at once, without waiting for a first write, so the other
    // connection's BEGIN IMMEDIATE is refused.
    Transaction hold(a, Transaction::Mode::Immediate);
    try {
        b.exec("BEGIN IMMEDIATE");
        FAIL();
    } catch (const SqlError& e) {
        EXPECT_TRUE(e.is_busy());
    }
    EXPECT_EQ(b.filename(), path);
    EXPECT_EQ(Connection::open(":memory:").filename(), "");
}

// A read that stops after its first row, or throws part-way, must not leave its cached
// statement holding the file's read lock: a writer on another connection would be refused.
TEST(Sql, RowReadersResetTheirStatementHoweverTheyEnd) {
    norvex::testing::TempDir dir;
    const auto path = (dir / "r.db").string();
    auto reader = Connection::open(path);
    auto writer = Connection::open(path);
    reader.exec("CREATE TABLE R (ID INTEGER PRIMARY KEY, NAME TEXT); INSERT INTO R VALUES (1, 'a'), (2, NULL), (3, 'c');");
    struct Named {
        std::string name;
        // Reads NAME as plain text, so a NULL is an error here; the failing read further down
        // relies on that.
        static Named from_row(const Row& r) { return {r.get_text(1)}; }
    };
    // Leaves the values as they were but still needs the write lock, so it fails while the reader
    // has a run open.
    auto write = [&] { writer.exec("UPDATE R SET ID = ID"); };

    // Stops after the first of three rows; the write that follows succeeds only if the statement
    // was reset.
    EXPECT_EQ(reader.query_value<int64_t>("SELECT ID FROM R ORDER BY ID"), 1);
    EXPECT_NO_THROW(write());
    EXPECT_EQ(reader.query_row<Named>("SELECT * FROM R WHERE ID = ?", 3)->name, "c");
    EXPECT_EQ(reader.query_row<Named>("SELECT * FROM R WHERE ID = ?", 9), std::nullopt);
    EXPECT_EQ(reader.query_values<std::optional<std::string>>("SELECT NAME FROM R ORDER BY ID"),
              (std::vector<std::optional<std::string>>{"a", std::nullopt, "c"}));
    // the second row's NULL name fails the read in the middle of the run
    EXPECT_EQ(error_of([&] { reader.query_rows<Named>("SELECT * FROM R ORDER BY ID"); }),
              "Invalid column type Null at index: 1, name: NAME");
    EXPECT_NO_THROW(write());

    auto& st = reader.cached("SELECT ID FROM R ORDER BY ID");
    {
        StatementScope scope(st.bind_all());
        ASSERT_TRUE(scope->step());
        EXPECT_THROW(write(), SqlError);  // the run is open while the scope lives
    }
    EXPECT_NO_THROW(write());
    std::vector<int64_t> ids;
    each_row(st.bind_all(), [&](const Row& r) { ids.push_back(r.get<int64_t>(0)); });
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3}));
}

// What a reader keeps is valid while the data version it was learnt at holds; every commit must
// move it, whoever makes it, and a read must not.
TEST(Sql, DataVersionMovesWithEveryCommitToTheFile) {
    norvex::testing::TempDir dir;
    const auto path = (dir / "v.db").string();
    auto reader = Connection::open(path);
    reader.exec("PRAGMA journal_mode=WAL; CREATE TABLE V (ID INTEGER PRIMARY KEY)");
    auto other = Connection::open(path);
    // Inside a read transaction, as a reader takes it.
    auto version = [&] {
        // A deferred transaction takes its snapshot at the first read, so the query has to run
        // before the version is asked for. The commit then lets the next call see newer commits.
        Transaction read(reader, Transaction::Mode::Deferred);
        reader.query_value<int64_t>("SELECT COUNT(*) FROM V");
        const auto v = reader.data_version();
        read.commit();
        return v;
    };
    const auto at_start = version();
    ASSERT_TRUE(at_start);
    EXPECT_EQ(version(), at_start) << "a read alone";

    struct Case {
        const char* what;
        std::function<void()> write;
        bool changes;
    };
    const std::vector<Case> cases = {
        {"this connection", [&] { reader.exec("INSERT INTO V DEFAULT VALUES"); }, true},
        {"another connection", [&] { other.exec("INSERT INTO V DEFAULT VALUES"); }, true},
        {"another process",
         [&] {
             // A failed ASSERT returns from this lambda only, not from the whole test.
             ASSERT_TRUE(norvex::testing::ran_in_child([&] { Connection::open(path).exec("INSERT INTO V DEFAULT VALUES"); }));
         },
         true},
        {"a write rolled back",
         [&] {
             Transaction tx(other);
             other.exec("INSERT INTO V DEFAULT VALUES");
             tx.rollback();
         },
         false},
    };
    for (const auto& c : cases) {
        // Taken anew for each case, so a change made by an earlier case does not count for this
        // one.
        const auto before = version();
        c.write();
        if (c.changes) {
            EXPECT_NE(version(), before) << c.what;
        } else {
            EXPECT_EQ(version(), before) << c.what;
        }
    }
    // Of the four cases three commit one row each and the last is rolled back.
    EXPECT_EQ(reader.query_value<int64_t>("SELECT COUNT(*) FROM V"), 3);

    // Uncommitted changes of the connection's own do not move it, which is why readers that
    // keep what they learnt must not keep it from inside a write.
    Transaction tx(reader, Transaction::Mode::Deferred);
    // Starts the read snapshot without writing, so the connection is in a transaction but not yet
    // `writing()`; the insert below changes that.
    reader.query_value<int64_t>("SELECT COUNT(*) FROM V");
    EXPECT_FALSE(reader.writing());
    const auto read_at = reader.data_version();
    reader.exec("INSERT INTO V DEFAULT VALUES");
    EXPECT_EQ(reader.data_version(), read_at);
    EXPECT_TRUE(reader.writing());
    tx.rollback();
    EXPECT_FALSE(reader.writing());
}

TEST(Sql, MemosLiveAndDieWithTheirConnection) {
    struct Seen : Connection::Memo {
        int value = 0;
    };
    // Has the same fields as the type above, so only the type itself can keep the two objects
    // apart.
    struct Other : Connection::Memo {
        int value = 0;
    };
    auto a = Connection::open(":memory:");
    a.memo<Seen>().value = 7;
    EXPECT_EQ(a.memo<Seen>().value, 7);
    EXPECT_EQ(a.memo<Other>().value, 0) << "one object per type";
    auto moved = std::move(a);
    EXPECT_EQ(moved.memo<Seen>().value, 7) << "moved with the connection";
    moved = Connection::open(":memory:");
    EXPECT_EQ(moved.memo<Seen>().value, 0) << "a connection put in its place starts without";
    // A value other than the default, so that a fresh object can be told from a kept one after the
    // close.
    moved.memo<Seen>().value = 3;
    moved.close();
    EXPECT_EQ(moved.memo<Seen>().value, 0) << "closing drops it";
}

}  // namespace
