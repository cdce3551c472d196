/*
 * Exercises setup_app and locate_pdfium against temporary directories and the real process
 * environment. The first test sets up a new library, adds a row, sets it up again and compares
 * text snapshots taken before and after; the next covers two ways setup fails. The PDF library
 * test runs a table of starting states, each in a fresh directory with standard error captured.
 * NORVEX_DATA_DIR and NORVEX_PDFIUM_LIB are shared by the whole process, so the tests that use
 * them set or clear them around the calls.
 */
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
    // Neither level exists yet, so setup has to create the parent "new" as well, and both are
    // checked below for owner-only access.
    const auto data = d.path() / "new" / "library";
    ::setenv("NORVEX_DATA_DIR", data.c_str(), 1);
    auto r = setup_app(data, "");
    EXPECT_EQ(r.data_dir, data);
    struct stat st{};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also carries, leaving the permissions alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((d.path() / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(data / "device_actor"));
    ASSERT_TRUE(r.state);
    EXPECT_EQ(r.state->pdf_dir, data / "pdfs");
    EXPECT_EQ(r.state->vault_dir, data / "vaults");
    // The state already names the PDF folder, but setup leaves creating it for later.
    EXPECT_FALSE(std::filesystem::exists(data / "pdfs"));
    EXPECT_EQ(r.state->db->db_file(), data / "papers.db");
    auto conn = base::sql::Connection::open((data / "papers.db").string());
    auto stmt = conn.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table'");
    ASSERT_TRUE(stmt.step());
    EXPECT_GT(stmt.row().get_i64(0), 5);

    // A second start on the same library passes unchanged: the same schema and version, the
    // same device actor, the rows kept, and no migration backup taken.
    conn.execute("INSERT INTO PAPER_ROOTS (SOURCE_ID) VALUES (?)", std::string("arxiv:kept"));
    // Folds everything a second start could alter into one string, so one comparison covers it and
    // a failure prints it. Each call opens a new connection and so reads what was committed.
    auto snapshot = [&] {
        auto c = base::sql::Connection::open((data / "papers.db").string());
        std::string out;
        // SQLite keeps no SQL text for its automatic indexes, and joining NULL would turn the
        // whole line into NULL, hence the coalesce. The fixed order makes two snapshots
        // comparable.
        auto schema = c.prepare("SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master ORDER BY 1");
        while (schema.step()) out += schema.row().get_text(0) + "\n";
        auto version = c.prepare("PRAGMA user_version");
        if (version.step()) out += "version " + std::to_string(version.row().get_i64(0)) + "\n";
        // group_concat over no rows yields NULL, which is why the value is read as optional.
        auto roots = c.prepare("SELECT group_concat(SOURCE_ID) FROM PAPER_ROOTS");
        if (roots.step()) out += "roots " + roots.row().get_opt_text(0).value_or("") + "\n";
        out += "actor " + base::read_file(data / "device_actor") + "\n";
        // With an error code, a missing backups folder gives the end iterator, so the count is 0
        // instead of an exception.
        std::error_code ec;
        out += "backups " + std::to_string(std::distance(std::filesystem::directory_iterator(data / "backups", ec),
                                                         std::filesystem::directory_iterator()));
        return out;
    };
    // Finding the added row first proves that the snapshot sees the data; two equally blank
    // snapshots would also compare equal.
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
    // "file" is a regular file, so no directory can be created beneath it.
    EXPECT_THROW(setup_app(d / "file" / "lib", ""), std::exception);
}

// Which bundled PDF library the process names, by what the resource folder holds and what the
// environment already says.
TEST(LocatePdfiumTest, TheVariableFirstThenEitherPlaceElseAWarning) {
    struct Case {
        const char* name;
        std::optional<std::string> preset;  // NORVEX_PDFIUM_LIB before the call
        bool first, second;                 // which of the two places hold a library
        std::optional<std::string> want;    // the variable after it; "{1}"/"{2}" name the places
        bool warns;
    };
    const Case cases[] = {
        {"already set", "/elsewhere/libpdfium.so", true, true, "/elsewhere/libpdfium.so", false},
        {"set but empty", "", false, false, "", false},
        {"both places", std::nullopt, true, true, "{1}", false},
        {"only the bin place", std::nullopt, false, true, "{2}", false},
        {"neither place", std::nullopt, false, false, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir d;
        const auto first = d.path() / "pdfium" / "libpdfium.so";
        const auto second = d.path() / "pdfium" / "bin" / "libpdfium.so";
        // Creating the bin folder also creates its parent, so the "only the bin place" case has a
        // pdfium folder with no library directly in it.
        for (const auto& [wanted, at] : {std::pair{c.first, first}, std::pair{c.second, second}}) {
            if (!wanted) continue;
            std::filesystem::create_directories(at.parent_path());
            std::ofstream(at) << "ELF";
        }
        if (c.preset) {
            ::setenv("NORVEX_PDFIUM_LIB", c.preset->c_str(), 1);
        } else {
            ::unsetenv("NORVEX_PDFIUM_LIB");
        }
        ::testing::internal::CaptureStderr();
        locate_pdfium(d.path());
        const std::string said = ::testing::internal::GetCapturedStderr();
        const char* now = std::getenv("NORVEX_PDFIUM_LIB");
        std::optional<std::string> want = c.want;
        // The temporary path differs for each case, so the table's placeholders can only be filled
        // in here.
        if (want == "{1}") want = first.string();
        if (want == "{2}") want = second.string();
        // The optional keeps an unset variable apart from one set to the empty string, which the
        // second and last cases depend on.
        EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, want);
        if (c.warns) {
            EXPECT_EQ(said, "norvex: bundled pdfium lib not found at " + first.string() + " or " + second.string() +
                                "; PDF metadata extraction will be degraded\n");
        } else {
            EXPECT_EQ(said, "");
        }
    }
    // Without a resource folder nothing is looked for and nothing said.
    ::unsetenv("NORVEX_PDFIUM_LIB");
    ::testing::internal::CaptureStderr();
    locate_pdfium(std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(std::getenv("NORVEX_PDFIUM_LIB"), nullptr);
}

}  // namespace
}  // namespace norvex::app
