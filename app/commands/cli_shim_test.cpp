#include "app/commands/cli_shim.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/commands/integration_test_support.hpp"

namespace norvex::app {
namespace {

using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

struct ShimTest : testing::IntegrationTest {
    fs::path shim() const { return fake.home() / ".local/bin/norvex"; }
    void ship(const std::string& name, const std::string& bytes) {
        write_text(app_dir() / name, bytes);
        fs::permissions(app_dir() / name, fs::perms(0755));
    }
    ShimTest() { add_cli_shim_commands(d, sidecars()); }
};

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(ShimTest, InstallLinksTheProgramBesideTheExecutable) {
    ship("norvex", "cli");
    auto a = testing::call(d, "install_cli");
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_TRUE(a.value.is_null());
    ASSERT_TRUE(fs::is_symlink(shim()));  // ~/.local/bin did not exist before
    EXPECT_EQ(fs::read_symlink(shim()), app_dir() / "norvex");
    const auto lines = logs.take();
    EXPECT_EQ(lines.front(), "[norvex] install_cli: resolving bundled CLI binary…");
    EXPECT_TRUE(has_line(lines, "[norvex] install_cli: linking " + shim().string() + " -> " +
                                    (app_dir() / "norvex").string()));
    EXPECT_EQ(lines.back(), "[norvex] install_cli: symlink created at " + shim().string());

    a = testing::call(d, "is_cli_installed");
    EXPECT_TRUE(a.ok && a.value == true);
    EXPECT_EQ(logs.take(), std::vector<std::string>{"[norvex] is_cli_installed: shim present at " + shim().string()});
}

TEST_F(ShimTest, InstallReplacesWhateverHoldsTheShimPath) {
    ship("norvex", "cli");
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
        {"regular file", [](const fs::path& p) { write_text(p, "old"); }},
        {"dangling link", [](const fs::path& p) { fs::create_symlink("/nonexistent/norvex", p); }},
        {"link elsewhere", [this](const fs::path& p) { fs::create_symlink(app_dir(), p); }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        fs::create_directories(shim().parent_path());
        fs::remove(shim());
        make(shim());
        logs.take();
        ASSERT_TRUE(testing::call(d, "install_cli").ok);
        EXPECT_EQ(fs::read_symlink(shim()), app_dir() / "norvex");
        EXPECT_TRUE(has_line(logs.take(), "[norvex] install_cli: removing stale shim at " + shim().string()));
    }
}

TEST_F(ShimTest, MissingProgramIsAPackagingProblemAndTouchesNothing) {
    auto a = testing::call(d, "install_cli");
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Sidecar binary 'norvex' was not found at " + (app_dir() / "norvex").string() +
                           ". This looks like a packaging problem — please reinstall the app or file a bug report.");
    EXPECT_FALSE(fs::exists(fake.home() / ".local"));
}

TEST_F(ShimTest, TheApplicationUnderTheProgramsNameIsAPackagingProblem) {
    ship("norvex", "the window");
    const SidecarEnv itself{"com.norvex.app", [dir = app_dir()] { return dir / "norvex"; }};
    try {
        resolve_sidecar("norvex", itself);
        ADD_FAILURE() << "the application itself was taken for the program";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Sidecar binary 'norvex' at " + (app_dir() / "norvex").string() +
                                             " is the application itself, not the bundled program. This looks "
                                             "like a packaging problem — please reinstall the app or file a bug "
                                             "report.");
    }
    EXPECT_EQ(resolve_sidecar("norvex", sidecars()), app_dir() / "norvex") << "beside another executable it is found";
}

TEST_F(ShimTest, AppImageShimPointsAtAStableCopy) {
    fake.env.set("APPIMAGE", "");  // set, even empty, means running from an image
    const fs::path data = fake.tmp.path() / "xdg";
    fake.env.set("XDG_DATA_HOME", data.string());
    const fs::path copy = data / "com.norvex.app/bin/norvex";
    for (const std::string bytes : {"first build", "second build"}) {
        ship("norvex", bytes);
        fs::permissions(app_dir() / "norvex", fs::perms(0644));  // the copy is made executable anyway
        ASSERT_TRUE(testing::call(d, "install_cli").ok);
        EXPECT_EQ(fs::read_symlink(shim()), copy);
        EXPECT_EQ(read_text(copy), bytes);
        EXPECT_EQ(fs::status(copy).permissions() & fs::perms(0777), fs::perms(0755));
        EXPECT_FALSE(fs::exists(copy.string() + ".tmp"));
    }
    fs::remove(app_dir() / "norvex");
    auto a = testing::call(d, "install_cli");
    EXPECT_EQ(a.value, "Sidecar binary 'norvex' was not found at " + (app_dir() / "norvex").string() +
                           " inside the AppImage. This looks like a packaging problem — please reinstall the app "
                           "or file a bug report.");
}

TEST_F(ShimTest, DanglingShimIsNotInstalledButIsRemoved) {
    ship("norvex", "cli");
    ASSERT_TRUE(testing::call(d, "install_cli").ok);
    fs::remove(app_dir() / "norvex");
    logs.take();
    auto a = testing::call(d, "is_cli_installed");
    EXPECT_TRUE(a.ok && a.value == false);
    EXPECT_EQ(logs.take(), std::vector<std::string>{"[norvex] is_cli_installed: shim at " + shim().string() +
                                                    " is dangling (target missing)"});

    ASSERT_TRUE(testing::call(d, "uninstall_cli").ok);
    EXPECT_FALSE(fs::exists(fs::symlink_status(shim())));
    EXPECT_EQ(logs.take(), (std::vector<std::string>{"[norvex] uninstall_cli: removing shim at " + shim().string(),
                                                     "[norvex] uninstall_cli: done"}));

    a = testing::call(d, "uninstall_cli");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(logs.take(),
              (std::vector<std::string>{"[norvex] uninstall_cli: no shim at " + shim().string() + " — nothing to remove",
                                        "[norvex] uninstall_cli: done"}));
    a = testing::call(d, "is_cli_installed");
    EXPECT_TRUE(a.ok && a.value == false);
    EXPECT_EQ(logs.take(), std::vector<std::string>{"[norvex] is_cli_installed: no shim at " + shim().string()});
}

TEST_F(ShimTest, AppDataDirTakesOnlyAnAbsoluteXdgDataHome) {
    const std::vector<std::pair<std::optional<std::string>, fs::path>> cases = {
        {std::nullopt, fake.home() / ".local/share/com.norvex.app"},
        {"relative/data", fake.home() / ".local/share/com.norvex.app"},
        {"", fake.home() / ".local/share/com.norvex.app"},
        {"/srv/data", "/srv/data/com.norvex.app"},
    };
    for (const auto& [xdg, expected] : cases) {
        fake.env.set("XDG_DATA_HOME", xdg);
        fake.env.set("NORVEX_DATA_DIR", "/elsewhere");  // only moves the library
        EXPECT_EQ(resolve_app_data_dir("com.norvex.app"), expected);
    }
}

}  // namespace
}  // namespace norvex::app
