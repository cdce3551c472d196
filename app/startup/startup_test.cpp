#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "app/startup/startup.hpp"
#include "base/files.hpp"
#include "base/sql/sql.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/service/app_db.hpp"

namespace norvex::app {
namespace {

TEST(SetupTest, CreatesPrivateDataDirAndMigratesTheLibrary) {
    testing::TempDir d;
    const auto data = d.path() / "new" / "library";
    ::setenv("NORVEX_DATA_DIR", data.c_str(), 1);
    auto r = setup_app(data, "");
    EXPECT_EQ(r.data_dir, data);
    struct stat st{};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((d.path() / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(data / "device_actor"));
    ASSERT_TRUE(r.state);
    EXPECT_EQ(r.state->pdf_dir, data / "pdfs");
    EXPECT_EQ(r.state->vault_dir, data / "vaults");
    EXPECT_FALSE(std::filesystem::exists(data / "pdfs"));
    EXPECT_EQ(r.state->db->db_file(), data / "papers.db");
    auto conn = base::sql::Connection::open((data / "papers.db").string());
    auto stmt = conn.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table'");
    ASSERT_TRUE(stmt.step());
    EXPECT_GT(stmt.row().get_i64(0), 5);

    // A second start on the same library passes unchanged: the same schema and version, the
    // same device actor, the rows kept, and no migration backup taken.
    conn.execute("INSERT INTO PAPER_ROOTS (SOURCE_ID) VALUES (?)", std::string("arxiv:kept"));
    auto snapshot = [&] {
        auto c = base::sql::Connection::open((data / "papers.db").string());
        std::string out;
        auto schema = c.prepare("SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master ORDER BY 1");
        while (schema.step()) out += schema.row().get_text(0) + "\n";
        auto version = c.prepare("PRAGMA user_version");
        if (version.step()) out += "version " + std::to_string(version.row().get_i64(0)) + "\n";
        auto roots = c.prepare("SELECT group_concat(SOURCE_ID) FROM PAPER_ROOTS");
        if (roots.step()) out += "roots " + roots.row().get_opt_text(0).value_or("") + "\n";
        out += "actor " + base::read_file(data / "device_actor") + "\n";
        std::error_code ec;
        out += "backups " + std::to_string(std::distance(std::filesystem::directory_iterator(data / "backups", ec),
                                                         std::filesystem::directory_iterator()));
        return out;
    };
    const std::string before = snapshot();
    EXPECT_NE(before.find("roots arxiv:kept"), std::string::npos) << before;
    EXPECT_NO_THROW(setup_app(data, ""));
    EXPECT_EQ(snapshot(), before);
    ::unsetenv("NORVEX_DATA_DIR");
}

TEST(SetupTest, StopsWithTheErrorText) {
    try {
        setup_app(std::nullopt, "no home directory: cannot resolve the OS data dir");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "no home directory: cannot resolve the OS data dir");
    }
    testing::TempDir d;
    std::ofstream(d / "file") << "x";
    EXPECT_THROW(setup_app(d / "file" / "lib", ""), std::exception);
}

}  // namespace
}  // namespace norvex::app
