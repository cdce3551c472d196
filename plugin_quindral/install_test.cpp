/*
 * Runs install, uninstall and check_updates end to end against one ReleaseHost that the suite
 * shares and reaches through global HTTP routing. Each fixture test starts with its own temporary
 * home, a good release and an empty event list. Snapshots of the folder tree taken before and
 * after show that a failed install or a planted link changed nothing. Since the host, the routing
 * and the stall timeout outlive a single test, a test that changes the routing, the hook or the
 * timeout puts it back itself.
 */
#include "plugin_quindral/install.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "plugin_quindral/commands.hpp"
#include "plugin_quindral/release.hpp"
#include "plugin_quindral/testing/release_fixture.hpp"

namespace norvex::plugin_quindral {
namespace {

namespace fs = std::filesystem;
using plugin_quindral::testing::make_zip;
using plugin_quindral::testing::Release;
using plugin_quindral::testing::ReleaseHost;
using plugin_quindral::testing::Scenario;

// Every file below `root` (links as their target text) except those below `skip`.
std::map<std::string, std::string> snapshot(const fs::path& root, const fs::path& skip) {
    // Keyed by full path, so two snapshots of the same root can be compared with == and a stray,
    // missing or altered entry makes them differ. An empty `skip` equals no entry and leaves
    // nothing out.
    std::map<std::string, std::string> out;
    // By default the iterator does not descend into links to folders, so what lies behind a
    // planted link never enters the map.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path p = it->path();
        if (p == skip) {
            // `continue` alone would still enter the folder at the next ++, so the descent has to
            // be cancelled first.
            it.disable_recursion_pending();
            continue;
        }
        const auto st = fs::symlink_status(p);
        if (st.type() == fs::file_type::symlink) {
            out[p.string()] = "-> " + fs::read_symlink(p).string();
        } else if (st.type() == fs::file_type::regular) {
            out[p.string()] = base::read_file(p);
        } else {
            // Folders are recorded too, so an empty staging folder left behind shows up as a
            // difference.
            out[p.string()] = "<dir>";
        }
    }
    return out;
}

// The host is static because it serves the whole suite, while the folders, the busy flag and the
// events are new for each test. env_ points into the fixture through archives_ and the captured
// `this`, so copies of it must not outlive the test.
class Install : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host_ = new ReleaseHost();
        host_->start();
        base::http::set_routing(host_->routing());
    }
    static void TearDownTestSuite() {
        // Routing is cleared before the host is deleted, so that no request can be sent towards a
        // host that is gone.
        base::http::set_routing(std::nullopt);
        delete host_;
    }

    void SetUp() override {
        fs::create_directories(home());
        // A file beside the plug-in's data that no install or uninstall should touch; the
        // snapshots of home() include it.
        std::ofstream(home() / "keep.txt") << "mine";
        fs::create_directories(app_data());
        env_.app_data = [this] { return app_data(); };
        env_.emit = [this](const InstallProgress& p) { events_.push_back(p.to_json().dump()); };
        // Left null, this would fall back to the server shared by the process, and cached archives
        // could carry over between tests.
        env_.archives = &archives_;
        host_->set(good_release());
    }

    static Release good_release() {
        Release r;
        r.editor_zip = make_zip({{"editor.html", "<html>ok</html>"}});
        r.texlive_zip = make_zip({{"cache/cmr10.tfm", "tfm"}});
        // An extra field in the manifest text: it makes the byte comparison after a good install
        // tell a saved response from one written anew out of parsed fields.
        r.extra_manifest_text = ",\n  \"notes\": \"kept as sent\"";
        return r;
    }

    fs::path home() const { return tmp_.path() / "home"; }
    fs::path app_data() const { return home() / ".local/share/com.norvex.app"; }
    fs::path plugin() const { return app_data() / "quindral-plugin"; }
    fs::path active() const { return plugin() / "active"; }

    // "ok" or "<kind>: <message>".
    std::string outcome(std::function<InstallStatus()> f) {
        // Only InstallError becomes text. An exception of another type leaves the function and
        // fails the test.
        try {
            f();
            return "ok";
        } catch (const InstallError& e) {
            return std::string(e.kind_word()) + ": " + e.what();
        }
    }
    std::string run_install() {
        return outcome([this] { return install(busy_, env_); });
    }

    static inline ReleaseHost* host_ = nullptr;
    ::norvex::testing::TempDir tmp_;
    ArchiveServer archives_;
    PluginEnv env_;
    std::atomic<bool> busy_{false};
    std::vector<std::string> events_;
};

// Follows one install from the status text through the saved files and the events to the served
// page.
TEST_F(Install, AGoodInstallKeepsTheManifestBytesAndReportsInOrder) {
    const Release r = good_release();
    host_->set(r);
    const InstallStatus s = install(busy_, env_);
    // onDiskBytes is the sum of the two zips; the manifest's own size is not part of it.
    EXPECT_EQ(s.to_json_text(), "{\"installed\":true,\"pluginVersion\":\"1.0.0\",\"bridgeProtocol\":1,\"onDiskBytes\":" +
                                    std::to_string(r.editor_zip.size() + r.texlive_zip.size()) + "}");
    EXPECT_EQ(base::read_file(active() / "manifest.json"), r.manifest_text());
    EXPECT_EQ(base::read_file(active() / "editor-build.zip"), r.editor_zip);
    // Both zips are far below the 1 MiB progress step, so each gives exactly one download event,
    // raised when the received count equals the declared size. The verify event repeats those
    // numbers, and promote carries zeros.
    const std::vector<std::string> want = {
        R"({"artifact":"editorBuild","phase":"download","received":)" + std::to_string(r.editor_zip.size()) +
            R"(,"total":)" + std::to_string(r.editor_zip.size()) + "}",
        R"({"artifact":"editorBuild","phase":"verify","received":)" + std::to_string(r.editor_zip.size()) +
            R"(,"total":)" + std::to_string(r.editor_zip.size()) + "}",
        R"({"artifact":"texliveCache","phase":"download","received":)" + std::to_string(r.texlive_zip.size()) +
            R"(,"total":)" + std::to_string(r.texlive_zip.size()) + "}",
        R"({"artifact":"texliveCache","phase":"verify","received":)" + std::to_string(r.texlive_zip.size()) +
            R"(,"total":)" + std::to_string(r.texlive_zip.size()) + "}",
        R"({"artifact":"editorBuild","phase":"promote","received":0,"total":0})"};
    EXPECT_EQ(events_, want);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(plugin())) left.push_back(e.path().filename().string());
    // Neither the staging root nor an old- folder may remain once the swap is done.
    EXPECT_EQ(left, std::vector<std::string>{"active"});
    EXPECT_FALSE(busy_.load());
    // Served through the schemes once installed.
    EXPECT_EQ(*serve_editor_build(archives_, active(), "/editor").body, "<html>ok</html>");
}

// Each row spoils one thing in a good release and names the start of the expected error. Rows on
// URLs, the manifest and redirects fail before staging exists; rows on artifacts fail with a
// staging folder to clean up.
TEST_F(Install, FailingReleasesWriteNothing) {
    struct Case {
        const char* name;
        std::function<void(Release&, Scenario&)> arrange;
        const char* want;  // prefix of "<kind>: <message>"
    };
    // Two bytes short of the cap, so that "{}" in front makes exactly 1 MiB and one more space
    // makes 1 MiB + 1. The exact size must get past the cap and fail later, in the parser.
    const std::string one_mib(kManifestSizeCap - 2, ' ');
    // The last row fails on the second artifact, when editor-build.zip is already in staging, so
    // it also checks that a partly filled folder is removed.
    const Case cases[] = {
        {"plain http manifest",
         [](Release&, Scenario& s) { s.manifest_asset_url = "http://objects.releases.norvex.app/files/manifest.json"; },
         "downloadFailed: download failed: refusing download from untrusted url: http://objects"},
        {"off-list manifest host",
         [](Release&, Scenario& s) { s.manifest_asset_url = "https://objects.releases.norvex.app.evil.test/m"; },
         "downloadFailed: download failed: refusing download from untrusted url: https://objects.releases.norvex.app.evil"},
        {"userinfo smuggled into an artifact url",
         [](Release& r, Scenario&) { r.editor_url = "https://dl.releases.norvex.app@evil.test/x"; },
         "downloadFailed: download failed: refusing download from untrusted url: https://dl.releases.norvex.app@"},
        {"manifest name differs in case", [](Release&, Scenario& s) { s.manifest_asset_name = "Manifest.json"; },
         "downloadFailed: download failed: release has no manifest.json asset"},
        {"manifest 1 MiB + 1", [&](Release&, Scenario& s) { s.manifest_override = "{}" + one_mib + " "; },
         "downloadFailed: download failed: manifest exceeds 1 MiB size cap"},
        {"manifest 1 MiB + 1 without Content-Length",
         [&](Release&, Scenario& s) {
             s.manifest_override = "{}" + one_mib + " ";
             // Without an announced length the cap has to hold on the bytes actually read.
             s.manifest_chunked = true;
         },
         "downloadFailed: download failed: manifest exceeds 1 MiB size cap"},
        {"manifest of exactly 1 MiB is read and parsed", [&](Release&, Scenario& s) { s.manifest_override = "{}" + one_mib; },
         "downloadFailed: download failed: manifest parse: missing field `schemaVersion`"},
        {"redirect off the list",
         [](Release&, Scenario& s) { s.release_redirect_target = "https://evil.test/repos/x"; },
         "downloadFailed: download failed: error following redirect for url (https://evil.test/repos/x): refusing "
         "redirect to untrusted url: https://evil.test/repos/x"},
        // Host allow-list and client both let this one through (an allowed host, https, and a
        // host that serves the release): only the per-redirect check refuses it.
        {"redirect to an allowed host on another port",
         [](Release&, Scenario& s) { s.release_redirect_target = "https://api.releases.norvex.app:8443/repositories/hop/0"; },
         "downloadFailed: download failed: error following redirect for url "
         "(https://api.releases.norvex.app:8443/repositories/hop/0): refusing redirect to untrusted url: "
         "https://api.releases.norvex.app:8443/repositories/hop/0"},
        {"the 10th redirect", [](Release&, Scenario& s) { s.release_redirects = 10; },
         "downloadFailed: download failed: error following redirect for url "
         "(https://api.releases.norvex.app/repositories/hop/10): too many redirects"},
        {"schemaVersion 2", [](Release& r, Scenario&) { r.schema_version = 2; },
         "downloadFailed: download failed: unsupported manifest schemaVersion 2"},
        {"bridgeProtocol 2", [](Release& r, Scenario&) { r.bridge_protocol = 2; },
         "noCompatibleRelease: no release matches this app's supported bridge protocol"},
        {"sha256 mismatch", [](Release& r, Scenario&) { r.editor_sha = std::string(64, '0'); },
         "checksumMismatch: a downloaded artifact failed sha256 verification"},
        {"sha256 of 65 digits", [](Release& r, Scenario&) { r.editor_sha = std::string(65, 'a'); },
         "checksumMismatch: a downloaded artifact failed sha256 verification"},
        {"compressedSize over 512 MiB", [](Release& r, Scenario&) { r.editor_size = kMaxArtifactBytes + 1; },
         "downloadFailed: download failed: manifest compressedSize 536870913 exceeds the 536870912-byte limit"},
        {"body over its limit",
         [](Release& r, Scenario& s) {
             // The good zip is tiny, so its limit is its size plus 1 MiB, and this many extra
             // bytes go over by one. The refusal must come from the limit, before any digest is
             // compared.
             s.artifact_extra_bytes = (1u << 20) + 1;
             (void)r;
         },
         "downloadFailed: download failed: response body exceeded declared compressedSize"},
        {"texlive failure", [](Release&, Scenario& s) { s.texlive_status = 503; },
         "downloadFailed: download failed: artifact download: HTTP status 503"},
    };
    for (const auto& c : cases) {
        // A previous install stays active and untouched through every failure.
        host_->set(good_release());
        // Installs a good copy again for each row, so a row that wrongly changed the disk cannot
        // disturb the next. ASSERT ends the test here, since without an active copy the comparison
        // below would prove little.
        ASSERT_EQ(run_install(), "ok");
        const auto before = snapshot(home(), fs::path());
        Release r = good_release();
        Scenario s;
        // Works on a fresh release and scenario, so changes do not add up from row to row.
        c.arrange(r, s);
        host_->set(r, s);
        const std::string got = run_install();
        // rfind with position 0 tests for a prefix; the messages may go on with a URL or a size
        // that the row leaves out.
        EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << ": " << got;
        // Compares all of home, so a staging folder, an old- folder or a changed manifest would
        // each be noticed.
        EXPECT_EQ(snapshot(home(), fs::path()), before) << c.name;
        EXPECT_FALSE(busy_.load()) << c.name;
    }
}

TEST_F(Install, RedirectsWithinTheListAreFollowed) {
    Scenario s;
    // Nine is the highest count that passes: the table above expects the 10th redirect to be
    // refused.
    s.release_redirects = 9;
    host_->set(good_release(), s);
    EXPECT_EQ(run_install(), "ok");
    const auto reqs = host_->requests();
    // ASSERT, because the next line reads index 1 and must not run on a shorter list.
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[1], "GET /repositories/hop/1");
}

TEST_F(Install, AnUnreachableHostIsOffline) {
    // Sends connections to a loopback port where no release server is expected, so connecting
    // fails at once and no real network is involved.
    base::http::set_routing(base::http::Routing{norvex::testing::test_ca_pem(), {"::127.0.0.1:1"}});
    const std::string got = run_install();
    // Restored before the checks, because the routing is global and later tests need the host
    // again.
    base::http::set_routing(host_->routing());
    EXPECT_EQ(got, "offline: couldn't reach the release server — check your connection");
    // The release is fetched before prepare_staging runs, so not even the plug-in folder may have
    // been created.
    EXPECT_FALSE(fs::exists(plugin()));
}

// Here the release is fetched and staging exists before the artifact stalls, so the equal
// snapshots also show that staging was removed.
TEST_F(Install, AServerThatStopsSendingIsOfflineAndTheActiveCopyStays) {
    ASSERT_EQ(run_install(), "ok");
    const auto before = snapshot(home(), fs::path());
    Scenario s;
    s.stall_artifacts = true;
    host_->set(good_release(), s);
    // Shortens the wait to 300 ms so that the test does not sit through the normal timeout. It is
    // reset right after the install, before anything is checked.
    set_stall_timeout_for_tests(std::chrono::milliseconds(300));
    const std::string got = run_install();
    set_stall_timeout_for_tests(std::nullopt);
    EXPECT_EQ(got, "offline: couldn't reach the release server — check your connection");
    EXPECT_EQ(snapshot(home(), fs::path()), before);
}

// Holds one install inside its download and checks that a second install and an uninstall are both
// refused, then lets it finish and uninstalls twice.
TEST_F(Install, BusyRacesAndUninstall) {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    host_->on_artifact = [&] {
        // Once this is set the worker is past the busy flag, so the main thread can count on being
        // refused. Starting the calls without waiting could let one of them win the flag.
        entered = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    std::thread t([&] { EXPECT_EQ(run_install(), "ok"); });
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The refused calls throw before they emit anything, so events_ is touched by the worker
    // thread alone and needs no lock.
    EXPECT_EQ(run_install(), "busy: an install is already in progress");
    EXPECT_EQ(outcome([this] { return uninstall(busy_, env_); }),
              "busy: an install is in progress — wait for it to finish before uninstalling");
    // Stays true from here on, so a later call of the hook returns without waiting.
    release = true;
    t.join();
    // Cleared only after join, while no install can be calling it. The hook captures locals of
    // this test, so it must not survive into the next one.
    host_->on_artifact = nullptr;
    EXPECT_TRUE(read_active_manifest(env_.app_data).installed);
    EXPECT_EQ(uninstall(busy_, env_).to_json_text(),
              R"({"installed":false,"pluginVersion":null,"bridgeProtocol":null,"onDiskBytes":null})");
    // uninstall removes the active and staging folders but keeps their parent.
    EXPECT_TRUE(fs::exists(plugin()));
    EXPECT_FALSE(fs::exists(active()));
    EXPECT_EQ(uninstall(busy_, env_).installed, false);  // nothing installed is no error
}

// Plants links at the places where install and uninstall delete or rename, all pointing to a
// folder with a canary file. Links may vanish, but the canary and everything in home outside the
// plug-in folder must stay the same.
TEST_F(Install, LeftoversAndPlantedLinksAreNeverFollowed) {
    const fs::path outside = tmp_.path() / "outside";
    fs::create_directories(outside / "sub");
    std::ofstream(outside / "sub" / "canary") << "canary";
    // Four kinds of leftover: a real old- folder, a regular file, a link to a folder, and a link
    // in place of the staging root. The folder and both links must go; the file stays.
    fs::create_directories(plugin() / "old-1" / "x");
    std::ofstream(plugin() / "old-file") << "a file named old-";
    fs::create_directory_symlink(outside, plugin() / "old-2");
    fs::create_directory_symlink(outside, plugin() / "staging");
    const auto outside_before = snapshot(outside, fs::path());
    // Skips the plug-in folder, which installs are meant to change, and so covers only what they
    // must leave alone.
    const auto home_before = snapshot(home(), plugin());

    ASSERT_EQ(run_install(), "ok");
    EXPECT_FALSE(fs::exists(plugin() / "old-1"));
    // Looks at the link itself, because fs::exists would follow it and report on the target
    // instead.
    EXPECT_EQ(fs::symlink_status(plugin() / "old-2").type(), fs::file_type::not_found);
    EXPECT_TRUE(fs::is_regular_file(plugin() / "old-file"));
    EXPECT_EQ(snapshot(outside, fs::path()), outside_before);

    // An active folder that is a link: a reinstall moves the link aside and drops it.
    fs::remove_all(active());
    fs::create_directory_symlink(outside, active());
    ASSERT_EQ(run_install(), "ok");
    // The link was renamed to an old- name and removed there, so the active path is now a real
    // folder and not a link into `outside`.
    EXPECT_EQ(fs::symlink_status(active()).type(), fs::file_type::directory);
    EXPECT_EQ(snapshot(outside, fs::path()), outside_before);
    fs::remove_all(active());
    fs::create_directory_symlink(outside, active());
    // uninstall must take away the link without emptying the folder behind it.
    EXPECT_EQ(uninstall(busy_, env_).installed, false);
    EXPECT_EQ(snapshot(outside, fs::path()), outside_before);
    EXPECT_EQ(snapshot(home(), plugin()), home_before);

    // A member named "../x" is served from nowhere and unpacked nowhere.
    Release r = good_release();
    // The second member is an ordinary page, so the archive is still a normal one and only the odd
    // name is under test.
    r.editor_zip = make_zip({{"../x", "escape"}, {"editor.html", "e"}});
    host_->set(r);
    ASSERT_EQ(run_install(), "ok");
    EXPECT_EQ(serve_editor_build(archives_, active(), "/../x").status, 404);
    EXPECT_FALSE(fs::exists(plugin() / "x"));
    EXPECT_FALSE(fs::exists(active() / ".." / "x"));
    EXPECT_EQ(snapshot(home(), plugin()), home_before);
}

// Lets the first rename happen and makes the second one fail, the moment when there is no active
// folder. promote_staging must then move the old- folder back.
TEST_F(Install, AFailedSecondRenamePutsThePreviousCopyBack) {
    ASSERT_EQ(run_install(), "ok");
    const std::string old_manifest = base::read_file(active() / "manifest.json");
    Release r = good_release();
    // A different version makes the two manifests differ, so the comparison below can tell the old
    // copy from the new one.
    r.plugin_version = "2.0.0";
    host_->set(r);
    env_.rename_staging = [](const fs::path&, const fs::path&) { throw InstallError::io("rename refused"); };
    // The hook's own error must come through, not one raised during the clean-up.
    EXPECT_EQ(run_install(), "io: rename refused");
    EXPECT_EQ(base::read_file(active() / "manifest.json"), old_manifest);
    // discard_staging removes the stamped folder and then the staging root, which is empty by
    // then.
    EXPECT_FALSE(fs::exists(plugin() / "staging"));
}

// Pins the version rules and the two size formulas without a server or files.
TEST(Release, Versions) {
    struct Case {
        const char* installed;
        const char* latest;
        bool update;
    };
    // A final release is newer than its own pre-release, but two pre-releases of one version are
    // not ranked: alpha to beta offers nothing. A lowercase v is dropped, while "V2.0.0" ranks
    // below 0.0.1. The last row has a part too large for 64 bits, and it must not make the
    // installed version look newer than 1.0.1.
    const Case cases[] = {
        {"1.10.0", "1.9.9", false},  {"1.2", "1.2.0", false},          {"1.2.3-beta.1", "1.2.3", true},
        {"1.2.3", "1.2.3-rc.1", false}, {"1.2.3-alpha", "1.2.3-beta", false}, {"v2.0.0", "2.0.0", false},
        {"V2.0.0", "0.0.1", true},   {"vv1.0.0", "1.0.1", true},        {"1.+2.0", "1.2.0", true} /* cut at the "+": 1.0.0 */,
        {"1.99999999999999999999.0", "1.0.1", true},
    };
    // The arguments run latest first, the reverse of the order in Case.
    for (const auto& c : cases) EXPECT_EQ(update_available(c.latest, c.installed), c.update) << c.installed << " " << c.latest;
    // For 10,000,000 bytes both one percent (100,000) and a tenth (1,000,000) lie below 1 MiB, so
    // the floor of 1,048,576 applies in both formulas. For 300,000,000 the shares themselves
    // apply: 3,000,000 and 30,000,000.
    EXPECT_EQ(progress_step(10'000'000), 1'048'576u);
    EXPECT_EQ(body_limit(10'000'000), 11'048'576u);
    EXPECT_EQ(progress_step(300'000'000), 3'000'000u);
    EXPECT_EQ(body_limit(300'000'000), 330'000'000u);
}

// Goes through the states in turn: nothing installed, up to date, a newer but incompatible
// release, and an unreadable active manifest.
TEST_F(Install, CheckUpdates) {
    // With nothing installed, the latest release counts as an available update.
    EXPECT_EQ(check_updates(env_.app_data).rfind(
                  R"({"compatible":true,"noCompatibleRelease":false,"latestVersion":"1.0.0","updateAvailable":true,)", 0),
              0u);
    ASSERT_EQ(run_install(), "ok");
    EXPECT_NE(check_updates(env_.app_data).find(R"("updateAvailable":false)"), std::string::npos);
    Release r = good_release();
    r.bridge_protocol = 2;
    // The version is higher than the installed one, so updateAvailable can be false only because
    // of the bridge protocol.
    r.plugin_version = "9.0.0";
    host_->set(r);
    EXPECT_EQ(check_updates(env_.app_data),
              R"({"compatible":false,"noCompatibleRelease":true,"latestVersion":"9.0.0","updateAvailable":false,"downloadBytes":null})");
    // The server is back to a good release, so the error that follows can come only from the
    // damaged local manifest.
    host_->set(good_release());
    std::ofstream(active() / "manifest.json", std::ios::trunc) << "not json";
    try {
        check_updates(env_.app_data);
        ADD_FAILURE() << "a corrupt active manifest must fail";
    } catch (const InstallError& e) {
        EXPECT_EQ(std::string(e.kind_word()), "io");
        // Only the start is compared, because the rest of the message carries the parser's own
        // wording.
        EXPECT_EQ(std::string(e.what()).rfind("corrupt active manifest: ", 0), 0u);
    }
    Quindral q(env_, {});
    EXPECT_EQ(Quindral::command_of("plugin:quindral|status"), "status");
    // A correct prefix is not enough: the rest must match a listed command exactly, so an unlisted
    // word gives no command.
    EXPECT_EQ(Quindral::command_of("plugin:quindral|remove"), std::nullopt);
}

}  // namespace
}  // namespace norvex::plugin_quindral
