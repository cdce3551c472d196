/*
 * Tests the shim commands against real files in a fake home and application folder. Most tests
 * ship a program beside the executable, call a command through the dispatcher, and then check
 * three things together: the answer, the entry on disk and the log lines. Resolving the companion
 * is also tested directly where the running executable itself has to vary. Because the log is
 * compared as a whole in places, tests take the collected lines before the step they want to
 * observe.
 */
#include "app/commands/cli_shim.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "app/commands/integration_test_support.hpp"

namespace norvex::app {
namespace {

using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

// Registers the shim commands on the dispatcher of the base fixture, so the tests see the same
// answers and error texts as a caller of the commands. The shim path is spelled out here and not
// taken from cli_shim_path, which keeps the expectation independent of the code under test.
struct ShimTest : testing::IntegrationTest {
    fs::path shim() const { return fake.home() / ".local/bin/norvex"; }
    // Mode 0755 matters where the shipped file is really run through the link; one test lowers it
    // afterwards on purpose.
    void ship(const std::string& name, const std::string& bytes) {
        write_text(app_dir() / name, bytes);
        fs::permissions(app_dir() / name, fs::perms(0755));
    }
    ShimTest() { add_cli_shim_commands(d, sidecars()); }
};

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The plain case outside an AppImage: the link leads straight to the shipped file, and success is
// answered with null.
TEST_F(ShimTest, InstallLinksTheProgramBesideTheExecutable) {
    ship("norvex", "cli");
    auto a = testing::call(d, "install_cli");
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_TRUE(a.value.is_null());
    ASSERT_TRUE(fs::is_symlink(shim()));  // ~/.local/bin did not exist before
    EXPECT_EQ(fs::read_symlink(shim()), app_dir() / "norvex");
    // Taking the lines also empties the log, which the exact comparison after `is_cli_installed`
    // relies on.
    const auto lines = logs.take();
    EXPECT_EQ(lines.front(), "[norvex] install_cli: resolving bundled CLI binary…");
    EXPECT_TRUE(has_line(lines, "[norvex] install_cli: linking " + shim().string() + " -> " +
                                    (app_dir() / "norvex").string()));
    EXPECT_EQ(lines.back(), "[norvex] install_cli: symlink created at " + shim().string());

    a = testing::call(d, "is_cli_installed");
    EXPECT_TRUE(a.ok && a.value == true);
    EXPECT_EQ(logs.take(), std::vector<std::string>{"[norvex] is_cli_installed: shim present at " + shim().string()});
}

// What the shell finds when it runs `norvex` with nothing but the shim's folder on PATH.
std::string run_from_path(const fs::path& dir, const std::string& args) {
    // The PATH assignment holds for this command alone and names only the shim's folder, so a
    // `norvex` installed elsewhere on the machine cannot answer. Error output is merged in, so a
    // failure to start shows up in the compared text.
    const std::string cmd = "PATH='" + dir.string() + "' norvex " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return "popen failed";
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    // pclose gives a wait status, not an exit code, so it has to be unpacked. A program ended by a
    // signal has no exit code and is shown as -1.
    const int status = ::pclose(p);
    return out + "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// Runs both commands against each kind of entry, so six kinds give twelve rounds. Entries that are
// not links must survive with their type, and a regular file with its text too; links are replaced
// or removed wherever they lead.
TEST_F(ShimTest, OnlyALinkAtTheShimPathIsReplacedOrRemoved) {
    // Echoes its arguments, so running the link proves both that this program was reached and that
    // the arguments arrived.
    ship("norvex", "#!/bin/sh\necho \"stand-in cli: $*\"\n");
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        bool ours;  // a link, which install replaces and uninstall removes
    };
    const std::vector<Case> cases = {
        {"a script of the user's", [](const fs::path& p) { write_text(p, "#!/bin/sh\necho mine\n"); }, false},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, false},
        {"a fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
        {"dangling link", [](const fs::path& p) { fs::create_symlink("/nonexistent/norvex", p); }, true},
        {"link elsewhere", [this](const fs::path& p) { fs::create_symlink(app_dir(), p); }, true},
        {"link to a user's file", [this](const fs::path& p) {
             write_text(fake.home() / "bin/mine", "#!/bin/sh\necho mine\n");
             fs::create_symlink(fake.home() / "bin/mine", p);
         }, true},
    };
    for (const auto& c : cases) {
        for (const char* command : {"install_cli", "uninstall_cli"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + command);
            fs::create_directories(shim().parent_path());
            // Clears what the previous round left, so each command meets a fresh entry. remove_all
            // deletes a link without following it, which the last check of this test depends on.
            fs::remove_all(shim());
            c.make(shim());
            // The type is read without following links, and the text only for a regular file:
            // opening the fifo for reading would wait for a writer.
            const auto before = fs::symlink_status(shim()).type();
            const std::string before_text = before == fs::file_type::regular ? read_text(shim()) : "";
            // Drops earlier lines, so the "removing stale shim" line looked for below must come
            // from this round.
            logs.take();
            auto a = testing::call(d, command);
            if (!c.ours) {
                ASSERT_FALSE(a.ok);
                const std::string expected =
                    std::string(command) == "install_cli"
                        ? "Refusing to replace " + shim().string() +
                              ": it is not a symbolic link. Move or remove it yourself to install the norvex command."
                        : "Refusing to remove " + shim().string() +
                              ": it is not a symbolic link, so it is not the norvex command's shim.";
                EXPECT_EQ(a.value, expected);
                EXPECT_EQ(fs::symlink_status(shim()).type(), before) << "kept as it was";
                if (before == fs::file_type::regular) {
                    EXPECT_EQ(read_text(shim()), before_text);
                }
                continue;
            }
            ASSERT_TRUE(a.ok) << a.value.dump();
            if (std::string(command) == "install_cli") {
                EXPECT_EQ(fs::read_symlink(shim()), app_dir() / "norvex");
                EXPECT_TRUE(has_line(logs.take(), "[norvex] install_cli: removing stale shim at " + shim().string()));
                // The output ends with a newline from echo, so the exit code stands on its own
                // line.
                EXPECT_EQ(run_from_path(shim().parent_path(), "--version"), "stand-in cli: --version\nexit 0");
            } else {
                EXPECT_FALSE(fs::exists(fs::symlink_status(shim())));
            }
        }
    }
    EXPECT_TRUE(fs::exists(fake.home() / "bin/mine")) << "removing a link never touches what it points at";
}

// Nothing is shipped, so resolving fails before the link's folder is created and `.local` never
// appears.
TEST_F(ShimTest, MissingProgramIsAPackagingProblemAndTouchesNothing) {
    auto a = testing::call(d, "install_cli");
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Sidecar binary 'norvex' was not found at " + (app_dir() / "norvex").string() +
                           ". This looks like a packaging problem — please reinstall the app or file a bug report.");
    EXPECT_FALSE(fs::exists(fake.home() / ".local"));
}

// The companion must be told apart from the application by file identity and not by name. The
// first part makes both paths equal; the second reaches the application through links with a
// different path.
TEST_F(ShimTest, TheApplicationUnderTheProgramsNameIsAPackagingProblem) {
    ship("norvex", "the window");
    // Reports the companion's own path as the running executable, so candidate and executable are
    // one file.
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

    // The companion's name may also reach the application through a link, which a comparison of
    // path texts would take for another program.
    const fs::path app = app_dir() / "norvex-app";
    const std::vector<std::pair<const char*, std::function<void()>>> links = {
        {"symbolic link", [&] { fs::create_symlink(app, app_dir() / "norvex"); }},
        {"relative symbolic link", [&] { fs::create_symlink("norvex-app", app_dir() / "norvex"); }},
        {"hard link", [&] { fs::create_hard_link(app, app_dir() / "norvex"); }},
    };
    for (const auto& [what, link] : links) {
        SCOPED_TRACE(what);
        // Frees the name before the next link, since creating a link over an existing entry
        // throws. In the first round it holds the file shipped at the top of the test.
        fs::remove(app_dir() / "norvex");
        ship("norvex-app", "the window");
        link();
        try {
            resolve_sidecar("norvex", sidecars());
            ADD_FAILURE() << "a link to the application was taken for the program";
        } catch (const std::runtime_error& e) {
            // rfind with position 0 can match only at the start, so this is a prefix test; the
            // rest of the message is compared in full above.
            EXPECT_EQ(std::string(e.what()).rfind("Sidecar binary 'norvex' at " + (app_dir() / "norvex").string() +
                                                      " is the application itself",
                                                  0),
                      0u)
                << e.what();
        }
        EXPECT_FALSE(testing::call(d, "install_cli").ok);
        EXPECT_FALSE(fs::exists(fs::symlink_status(shim())));
    }
}

// Under an AppImage the link must lead to the copy in the data folder and not into the
// application's folder.
TEST_F(ShimTest, AppImageShimPointsAtAStableCopy) {
    fake.env.set("APPIMAGE", "");  // set, even empty, means running from an image
    const fs::path data = fake.tmp.path() / "xdg";
    fake.env.set("XDG_DATA_HOME", data.string());
    const fs::path copy = data / "com.norvex.app/bin/norvex";
    // Two rounds show that installing again refreshes the bytes of the copy while the link keeps
    // the same target path.
    for (const std::string bytes : {"first build", "second build"}) {
        ship("norvex", bytes);
        fs::permissions(app_dir() / "norvex", fs::perms(0644));  // the copy is made executable anyway
        ASSERT_TRUE(testing::call(d, "install_cli").ok);
        EXPECT_EQ(fs::read_symlink(shim()), copy);
        EXPECT_EQ(read_text(copy), bytes);
        EXPECT_EQ(fs::status(copy).permissions() & fs::perms(0777), fs::perms(0755));
        EXPECT_FALSE(fs::exists(copy.string() + ".tmp"));
    }
    // The copy from the second round still exists, yet installing fails: the bundled file is what
    // must be present, and an older copy does not replace it.
    fs::remove(app_dir() / "norvex");
    auto a = testing::call(d, "install_cli");
    EXPECT_EQ(a.value, "Sidecar binary 'norvex' was not found at " + (app_dir() / "norvex").string() +
                           " inside the AppImage. This looks like a packaging problem — please reinstall the app "
                           "or file a bug report.");
}

// A link planted where a fixed temporary name once was is never written through.
TEST_F(ShimTest, AppImageCopyNeverWritesThroughAPlantedLink) {
    fake.env.set("APPIMAGE", "");
    const fs::path data = fake.tmp.path() / "xdg";
    fake.env.set("XDG_DATA_HOME", data.string());
    const fs::path bin = data / "com.norvex.app/bin";
    fs::create_directories(bin);
    const fs::path victim = fake.tmp.path() / "victim";
    std::ofstream(victim) << "precious";
    // A copy written through the fixed name `norvex.tmp` would follow this link and overwrite the
    // victim's text.
    fs::create_symlink(victim, bin / "norvex.tmp");
    ship("norvex", "build");
    ASSERT_TRUE(testing::call(d, "install_cli").ok);
    EXPECT_EQ(read_text(victim), "precious");
    EXPECT_EQ(read_text(bin / "norvex"), "build");
    // The link is still there, so the copy neither used nor cleared that name.
    EXPECT_TRUE(fs::is_symlink(bin / "norvex.tmp"));
}

// Walks one shim through its states: linked, dangling, removed, and absent. The full log is
// compared after each query and removal.
TEST_F(ShimTest, DanglingShimIsNotInstalledButIsRemoved) {
    ship("norvex", "cli");
    ASSERT_TRUE(testing::call(d, "install_cli").ok);
    // The link points directly at this file, so deleting it leaves the shim dangling.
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

    // A second removal finds nothing and still succeeds, with a different log line.
    a = testing::call(d, "uninstall_cli");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(logs.take(),
              (std::vector<std::string>{"[norvex] uninstall_cli: no shim at " + shim().string() + " — nothing to remove",
                                        "[norvex] uninstall_cli: done"}));
    a = testing::call(d, "is_cli_installed");
    EXPECT_TRUE(a.ok && a.value == false);
    EXPECT_EQ(logs.take(), std::vector<std::string>{"[norvex] is_cli_installed: no shim at " + shim().string()});
}

// An unset, relative or empty XDG_DATA_HOME falls back to `.local/share` in the home folder, while
// `/srv/data` gives `/srv/data/com.norvex.app`.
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
