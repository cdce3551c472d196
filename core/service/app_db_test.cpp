#include "core/service/app_db.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/testing/temp_dir.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "core/storage/queries/latest.hpp"

namespace {

using namespace norvex::core;
using norvex::base::sql::Connection;
namespace fs = std::filesystem;

class AppDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto conn = open_db(file());
        run_migrations(conn);
    }
    fs::path file() const { return dir_ / "papers.db"; }
    norvex::testing::TempDir dir_;
};

int64_t tag_count(Connection& c) {
    auto& st = c.cached("SELECT COUNT(*) FROM TAG");
    st.bind_all();
    st.step();
    auto n = st.row().get_i64(0);
    st.reset();
    return n;
}

// Both modes must serialise operations under the one lock.
void run_overlapping_inserts(AppDb& db) {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    auto op = [&](int i) {
        with_app_db(db, [&](Connection& c) {
            if (++inside > 1) overlapped = true;
            int64_t before = tag_count(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            c.execute("INSERT INTO TAG (TAG) VALUES (?)", "t" + std::to_string(i));
            EXPECT_EQ(tag_count(c), before + 1);
            --inside;
        });
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) threads.emplace_back(op, i);
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(with_app_db(db, [](Connection& c) { return tag_count(c); }), 6);
}

TEST_F(AppDbTest, OperationsRunOneAfterAnotherAndSeeEachOthersWrites) {
    AppDb db(file());
    EXPECT_FALSE(db.keeps_connection());
    run_overlapping_inserts(db);
}

TEST_F(AppDbTest, SharedModeSerialisesOnTheOneKeptConnection) {
    AppDb db(file(), open_db(file()));
    EXPECT_TRUE(db.keeps_connection());
    run_overlapping_inserts(db);
    // A temporary table lives only as long as its connection: the next operation sees it.
    with_app_db(db, [](Connection& c) { c.exec("CREATE TEMP TABLE kept (x)"); });
    EXPECT_NO_THROW(with_app_db(db, [](Connection& c) { c.exec("INSERT INTO kept VALUES (1)"); }));
    EXPECT_THROW(with_app_db(db, [](Connection&) -> int { throw std::runtime_error("fault"); }), std::runtime_error);
    EXPECT_EQ(with_app_db(db, [](Connection& c) { return tag_count(c); }), 6);

    AppDb per_op(file());
    with_app_db(per_op, [](Connection& c) { c.exec("CREATE TEMP TABLE gone (x)"); });
    EXPECT_THROW(with_app_db(per_op, [](Connection& c) { c.exec("INSERT INTO gone VALUES (1)"); }),
                 norvex::base::sql::SqlError);
}

TEST_F(AppDbTest, AFailedOpenIsAFaultAndTheNextCallRetries) {
    AppDb db(file());
    fs::rename(file(), dir_ / "moved.db");
    fs::create_directory(file());  // a folder where the database was: no connection can open it
    bool ran = false;
    try {
        with_app_db(db, [&](Connection&) { ran = true; });
        FAIL();
    } catch (const AppDbUnavailable& e) {
        EXPECT_STREQ(e.what(), "reopen the app database (it was openable at startup)");
    }
    EXPECT_FALSE(ran);
    fs::remove(file());
    fs::rename(dir_ / "moved.db", file());
    EXPECT_EQ(with_app_db(db, [](Connection& c) { return tag_count(c); }), 0);
}

TEST_F(AppDbTest, FailingOperationsLeaveTheHandleUsableAndErrorsPassThrough) {
    AppDb db(file());
    EXPECT_THROW(with_app_db(db, [](Connection&) -> int { throw std::runtime_error("fault"); }), std::runtime_error);
    try {
        with_app_db(db, [](Connection&) { throw ServiceError::project_not_found(3); });
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.kind(), ServiceError::ProjectNotFound);
    }
    EXPECT_EQ(with_app_db(db, [](Connection& c) { return tag_count(c); }), 0);
}

TEST_F(AppDbTest, ADeletedFileComesBackEmptyWithoutTheSchema) {
    AppDb db(file());
    fs::remove(file());
    try {
        with_app_db(db, [](Connection& c) { return tag_count(c); });
        FAIL();
    } catch (const norvex::base::sql::SqlError& e) {
        EXPECT_EQ(std::string(e.what()), "no such table: TAG");
    }
}

// An operation's connection is kept for the next one, but nothing the operation left on it may
// reach the next: each of these leaves something behind, and the next operation must see a
// connection as a fresh open gives it.
TEST_F(AppDbTest, AKeptConnectionCarriesNothingFromOneOperationToTheNext) {
    AppDb db(file());
    const auto handle = with_app_db(db, [](Connection& c) { return static_cast<void*>(c.handle()); });
    EXPECT_EQ(with_app_db(db, [](Connection& c) { return static_cast<void*>(c.handle()); }), handle)
        << "an operation that leaves nothing behind hands its connection on";

    struct Case {
        const char* name;
        void (*leave)(Connection&);
    };
    const Case cases[] = {
        {"open transaction", [](Connection& c) { c.exec("BEGIN IMMEDIATE; INSERT INTO TAG (TAG) VALUES ('x')"); }},
        {"temporary table", [](Connection& c) { c.exec("CREATE TEMP TABLE left_over (x)"); }},
        {"attached database", [](Connection& c) { c.exec("ATTACH DATABASE ':memory:' AS other"); }},
        {"foreign keys off", [](Connection& c) { c.exec("PRAGMA foreign_keys = OFF"); }},
        {"fault after a write began", [](Connection& c) {
             c.exec("BEGIN IMMEDIATE; INSERT INTO TAG (TAG) VALUES ('y')");
             throw std::runtime_error("fault");
         }},
    };
    for (const Case& c : cases) {
        try {
            with_app_db(db, c.leave);
        } catch (const std::runtime_error&) {
        }
        with_app_db(db, [&](Connection& conn) {
            EXPECT_FALSE(conn.in_transaction()) << c.name;
            EXPECT_EQ(tag_count(conn), 0) << c.name;
            EXPECT_EQ(conn.query_value<int64_t>("SELECT count(*) FROM temp.sqlite_schema"), 0) << c.name;
            EXPECT_EQ(conn.query_value<int64_t>("SELECT count(*) FROM pragma_database_list"), 2) << c.name;
            EXPECT_EQ(conn.query_value<int64_t>("PRAGMA foreign_keys"), 1) << c.name;
        });
    }
}

// A read stopped part-way keeps its snapshot; the next operation must read the file as it is,
// with what another process committed in between.
TEST_F(AppDbTest, AReadStoppedPartWayDoesNotHideLaterCommits) {
    {
        auto other = open_db(file());
        other.exec("INSERT INTO TAG (TAG) VALUES ('a'); INSERT INTO TAG (TAG) VALUES ('b')");
    }
    AppDb db(file());
    with_app_db(db, [](Connection& c) {
        auto& st = c.cached("SELECT TAG FROM TAG ORDER BY TAG");
        st.bind_all();
        EXPECT_TRUE(st.step());  // and left there
    });
    auto other = open_db(file());
    other.exec("INSERT INTO TAG (TAG) VALUES ('c')");
    EXPECT_EQ(with_app_db(db, [](Connection& c) { return tag_count(c); }), 3);
}

// The file the name leads to is what each operation works on, as when every operation opened
// it: a file renamed into place, a deleted file, a file that can no longer be opened.
TEST_F(AppDbTest, AKeptConnectionFollowsTheFileBehindTheName) {
    AppDb db(file());
    with_app_db(db, [](Connection& c) { c.exec("INSERT INTO TAG (TAG) VALUES ('old')"); });

    {
        auto other = open_db(dir_ / "other.db");
        run_migrations(other);
        other.exec("INSERT INTO TAG (TAG) VALUES ('new1'); INSERT INTO TAG (TAG) VALUES ('new2')");
        other.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(file().string() + suffix);
    fs::rename(dir_ / "other.db", file());
    EXPECT_EQ(with_app_db(db, [](Connection& c) { return tag_count(c); }), 2);

    fs::remove(file());
    try {
        with_app_db(db, [](Connection& c) { return tag_count(c); });
        FAIL();
    } catch (const norvex::base::sql::SqlError& e) {
        EXPECT_EQ(std::string(e.what()), "no such table: TAG");
    }

    fs::remove(file());
    fs::create_directory(file());
    EXPECT_THROW(with_app_db(db, [](Connection& c) { return tag_count(c); }), AppDbUnavailable);
}

// A restore hands the operation's slot a connection of its own; that one is closed, and the
// next operation opens the file anew.
TEST_F(AppDbTest, AReplacedConnectionIsNotKept) {
    AppDb db(file());
    with_app_db(db, [](Connection& c) { c = Connection::open(":memory:"); });
    EXPECT_EQ(with_app_db(db, [](Connection& c) { return tag_count(c); }), 0);
}

void add_paper(Connection& c, const std::string& id) {
    c.execute("INSERT INTO PAPER_ROOTS (SOURCE_ID) VALUES (?)", id);
    c.execute("INSERT INTO PAPER (SOURCE_ID, VERSION, TITLE, SOURCE_FK) VALUES (?, 1, ?, ?)", id, id, c.last_insert_rowid());
    c.execute("INSERT INTO PAPER_META (PAPER_ID, PUBLISHED, AUTHORS) VALUES (?, '2024-01-01', '[]')", c.last_insert_rowid());
}

std::vector<std::string> listed(Connection& c) {
    std::vector<std::string> out;
    for (const auto& row : walk_latest_page(c, std::nullopt, 0, PaperSort::Title, false)) out.push_back(row.source_id);
    return out;
}

// What a deep page's walk learnt is worth keeping only because the connection outlives the
// operation; the file renamed into place under the name is another library, and is listed as one.
TEST_F(AppDbTest, DeepPagesRememberAcrossOperationsOnTheSameFile) {
    AppDb db(file());
    with_app_db(db, [](Connection& c) { add_paper(c, "arxiv:a"); });
    EXPECT_EQ(with_app_db(db, [](Connection& c) { return listed(c); }), std::vector<std::string>{"arxiv:a"});
    EXPECT_TRUE(with_app_db(db, [](Connection& c) { return latest_order_remembered(c, PaperSort::Title); }));

    {
        auto other = open_db(dir_ / "other.db");
        run_migrations(other);
        add_paper(other, "arxiv:b");
        other.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(file().string() + suffix);
    fs::rename(dir_ / "other.db", file());
    EXPECT_EQ(with_app_db(db, [](Connection& c) { return listed(c); }), std::vector<std::string>{"arxiv:b"});
}

}  // namespace
