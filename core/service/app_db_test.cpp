#include "core/service/app_db.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/testing/temp_dir.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"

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

}  // namespace
