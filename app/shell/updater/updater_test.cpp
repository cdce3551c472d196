/*
 * Drives the updater against a loopback release host and checks what is left on disk, what was
 * requested and which error the page would see. The FeedHost shared by the suite answers with the
 * Feed that a test hands to set(), and routing sends the updater's requests there; each fixture
 * test writes its own AppImage into a temporary folder and signs with keys made once. set() has to
 * come before the updater runs, since it also clears the counts. Without minisign the fixture's
 * tests are skipped, while the version table, which needs no fixture, still runs.
 */
#include "app/shell/updater/updater.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <tuple>
#include <functional>
#include <mutex>

#include "base/codec/base64.hpp"
#include "base/http/testing/loopback_server.hpp"
#include "base/minisign/testing/test_signer.hpp"
#include "base/rt.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvex::app::shell {
namespace {

namespace fs = std::filesystem;

const std::string kFeed = "https://releases.norvex.app/norvex-dev/norVex/releases/latest/download/latest.json";
// FeedHost also answers as a subdomain and as a foreign host that are left out here, so a refused
// hop that was followed after all would show up among the downloads.
const std::vector<std::string> kHosts = {"releases.norvex.app", "dl.releases.norvex.app", "objects.releases.norvex.app"};

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string b64(const std::string& s) {
    return base::codec::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// What the loopback release host serves for one case.
struct Feed {
    int manifest_status = 200;
    std::string manifest;
    std::string appimage{};           // served at /files/norVex.AppImage
    std::optional<std::string> hop{};  // where /hop redirects
    bool cut_short = false;           // declare the whole length, send half, then drop the line
};

// Handlers run on the server's threads while the test thread calls set() and reads the counts, so
// the shared members are used under mutex_.
class FeedHost {
public:
    FeedHost() : server_({"releases.norvex.app", "dl.releases.norvex.app", "objects.releases.norvex.app",
                          "x.releases.norvex.app", "evil.example"}) {
        auto& s = server_.server();
        s.Get("/norvex-dev/norVex/releases/latest/download/latest.json",
              [this](const httplib::Request&, httplib::Response& res) {
                  std::lock_guard lock(mutex_);
                  ++manifest_requests_;
                  res.status = feed_.manifest_status;
                  res.set_content(feed_.manifest, "application/json");
              });
        s.Get("/hop", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.status = 302;
            res.set_header("Location", feed_.hop.value_or(""));
        });
        s.Get("/files/norVex.AppImage", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            // The Host header tells under which name the file was requested, since one server
            // stands behind all the names.
            downloads_.push_back(req.get_header_value("Host"));
            // Runs with mutex_ held and before the body goes out, so the callback sees the
            // updater's sibling already created but must not call back into this host, where the
            // mutex would be locked twice.
            if (on_download_) on_download_();
            // A copy, because the content provider below still reads it after the handler has
            // returned and the lock is gone.
            const std::string body = feed_.appimage;
            if (!feed_.cut_short) {
                res.set_content(body, "application/octet-stream");
                return;
            }
            res.set_content_provider(body.size(), "application/octet-stream",
                                     [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         // The first call starts at 0 and sends half; the next
                                         // starts at that half and returns false, which breaks off
                                         // an answer whose full length was already declared.
                                         if (offset >= body.size() / 2) return false;  // the line drops
                                         sink.write(body.data(), body.size() / 2);
                                         return true;
                                     });
        });
        server_.start();
        base::http::set_routing(server_.routing());
    }
    // Takes the routing back before the members go, so later requests are not sent to a server
    // that has ended.
    ~FeedHost() { base::http::set_routing(std::nullopt); }
    void set(Feed f, std::function<void()> on_download = {}) {
        std::lock_guard lock(mutex_);
        feed_ = std::move(f);
        on_download_ = std::move(on_download);
        downloads_.clear();
        manifest_requests_ = 0;
    }
    std::vector<std::string> downloads() {
        std::lock_guard lock(mutex_);
        return downloads_;
    }
    int manifest_requests() {
        std::lock_guard lock(mutex_);
        return manifest_requests_;
    }

private:
    std::mutex mutex_;
    Feed feed_;
    std::function<void()> on_download_;
    std::vector<std::string> downloads_;
    int manifest_requests_ = 0;
    // Declared last and therefore destroyed first, while the mutex and feed its handlers use still
    // exist.
    norvex::testing::LoopbackHttpsServer server_;
};

// Takes the signature file's plain text and encodes it here, so a text that is no signature still
// decodes as base64 and fails only in the parsing after it.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature_file) {
    return Json{{"version", version},
                {"notes", "faster start"},
                {"pub_date", "2026-05-01T12:00:00Z"},
                {"platforms", {{std::string(update_platform()), {{"url", url}, {"signature", b64(signature_file)}}}}}}
        .dump();
}

struct UpdaterTest : ::testing::Test {
    static inline FeedHost* host = nullptr;
    static inline norvex::testing::TempDir* keys = nullptr;
    // signer stays empty if minisign is missing; stranger holds a second key, one that the updater
    // is not configured with.
    static inline std::optional<norvex::testing::TestSigner> signer, stranger;
    static void SetUpTestSuite() {
        host = new FeedHost();
        keys = new norvex::testing::TempDir();
        signer = norvex::testing::TestSigner::make(keys->path(), "release");
        if (signer) stranger = norvex::testing::TestSigner::make(keys->path(), "stranger");
    }
    static void TearDownTestSuite() {
        delete host;
        signer.reset();
        stranger.reset();
        delete keys;
    }
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, which would read the empty
        // signer.
        if (!signer) GTEST_SKIP() << "minisign is missing";
        fs::create_directories(apps());
        write_text(appimage(), old_build);
        fs::permissions(appimage(), fs::perms(0755));
    }

    norvex::testing::TempDir tmp;
    const std::string old_build = "the running AppImage 0.6.0";
    // 19 bytes of text and 300,000 of filler make 300,019, the size the cap cases are measured
    // against.
    const std::string new_build = std::string("the AppImage 0.7.0\n") + std::string(300'000, '7');
    fs::path apps() const { return tmp.path() / "Applications"; }
    fs::path appimage() const { return apps() / "norVex.AppImage"; }

    UpdaterSettings settings(std::optional<std::string> image) const {
        UpdaterSettings s;
        s.endpoints = {kFeed};
        s.pubkey = signer->public_key_base64();
        s.current_version = "0.6.0";
        s.hosts = kHosts;
        // Stands in for the APPIMAGE variable, so the tests leave the environment alone.
        s.appimage = [image] { return image; };
        return s;
    }
    UpdaterSettings settings() const { return settings(appimage().string()); }
    // Everything in the AppImage's folder, hidden siblings included.
    std::vector<std::string> folder() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(apps())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(UpdaterTest, AGoodSignatureReplacesTheAppImage) {
    const std::string url = "https://dl.releases.norvex.app/files/norVex.AppImage";
    std::vector<unsigned> sibling_modes;
    // The callback looks into the folder while the AppImage is being requested, when the sibling
    // already exists and its mode can be read.
    host->set({200, manifest("v0.7.0", url, signer->sign_bytes(new_build)), new_build}, [&] {
        for (const auto& e : fs::directory_iterator(apps()))
            if (e.path().filename().string().starts_with(".norVex.AppImage.update-"))
                sibling_modes.push_back(static_cast<unsigned>(e.status().permissions()));
    });
    // What the running process has open keeps its bytes: the file is replaced, never written.
    fs::create_hard_link(appimage(), tmp.path() / "as-running");

    Updater u(settings());
    const Json found = u.check();
    ASSERT_TRUE(found.is_object()) << found.dump();
    EXPECT_EQ(found["currentVersion"], "0.6.0");
    EXPECT_EQ(found["version"], "0.7.0");
    EXPECT_EQ(found["date"], "2026-05-01T12:00:00Z");
    EXPECT_EQ(found["body"], "faster start");
    u.download_and_install(found["rid"].get<std::int64_t>());

    EXPECT_EQ(read_text(appimage()), new_build);
    EXPECT_EQ(fs::status(appimage()).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(folder(), std::vector<std::string>{"norVex.AppImage"});
    EXPECT_EQ(read_text(tmp.path() / "as-running"), old_build);
    // One element means one sibling, and 0600 that it was private before its first byte was
    // written.
    EXPECT_EQ(sibling_modes, std::vector<unsigned>{0600}) << "downloaded into one private sibling";
    EXPECT_EQ(host->downloads(), std::vector<std::string>{"dl.releases.norvex.app"});
    // install() erased the entry, so the rid is unknown now.
    EXPECT_THROW(u.install(found["rid"].get<std::int64_t>()), std::runtime_error) << "an update installs once";
}

TEST_F(UpdaterTest, RefusalsReplaceNothing) {
    const std::string url = "https://dl.releases.norvex.app/files/norVex.AppImage";
    const std::string good = signer->sign_bytes(new_build);
    struct Case {
        const char* what;
        Feed feed;
        std::string error;  // its beginning
        // False where the refusal comes before the file itself is requested; the hop cases do
        // reach /hop, which is not counted.
        bool fetched;       // whether the AppImage was requested
        std::uint64_t cap = kMaxUpdateBytes;
    };
    // The first three fetch everything and fail at the signature. The cut-off answer declares
    // 300,019 bytes and sends 150,009. The last case sets the cap to 300,018, one byte too few, so
    // the request is made and then refused for its size.
    const std::vector<Case> cases = {
        {"signature of other bytes", {200, manifest("0.7.0", url, signer->sign_bytes("other")), new_build},
         "The update's signature does not verify against the updater key: it does not match the file", true},
        {"a stranger's signature", {200, manifest("0.7.0", url, stranger->sign_bytes(new_build)), new_build},
         "The update's signature does not verify against the updater key: it was made with another key", true},
        {"tampered AppImage", {200, manifest("0.7.0", url, good), new_build + "!"},
         "The update's signature does not verify against the updater key: it does not match the file", true},
        {"truncated download", {200, manifest("0.7.0", url, good), new_build, std::nullopt, true}, "Download failed: ",
         true},
        {"unreadable signature", {200, manifest("0.7.0", url, "<html>"), new_build}, "The update's signature is unreadable (",
         false},
        {"hop off the list",
         {200, manifest("0.7.0", "https://releases.norvex.app/hop", good), new_build, "https://evil.example/files/norVex.AppImage"},
         "Refusing to download the update from an untrusted host", false},
        {"hop to a subdomain",
         {200, manifest("0.7.0", "https://releases.norvex.app/hop", good), new_build,
          "https://x.releases.norvex.app/files/norVex.AppImage"},
         "Refusing to download the update from an untrusted host", false},
        {"hop with credentials",
         {200, manifest("0.7.0", "https://releases.norvex.app/hop", good), new_build,
          "https://me:pw@dl.releases.norvex.app/files/norVex.AppImage"},
         "Refusing to download the update from an untrusted host", false},
        {"larger than the cap", {200, manifest("0.7.0", url, good), new_build}, "The update is larger than expected", true,
         new_build.size() - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host->set(c.feed);
        UpdaterSettings s = settings();
        s.max_bytes = c.cap;
        Updater u(s);
        std::string error;
        try {
            const Json found = u.check();
            ASSERT_TRUE(found.is_object());
            u.download_and_install(found["rid"].get<std::int64_t>());
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        // rfind with position 0 tests for a beginning. If nothing was thrown, error is empty and
        // the check fails.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_EQ(read_text(appimage()), old_build);
        EXPECT_EQ(folder(), std::vector<std::string>{"norVex.AppImage"}) << "no sibling left behind";
        EXPECT_EQ(!host->downloads().empty(), c.fetched);
    }
    // An exact cap is enough.
    host->set({200, manifest("0.7.0", url, good), new_build});
    UpdaterSettings s = settings();
    // Exactly 300,019 bytes: the limit is inclusive.
    s.max_bytes = new_build.size();
    Updater u(s);
    u.download_and_install(u.check()["rid"].get<std::int64_t>());
    EXPECT_EQ(read_text(appimage()), new_build);
}

TEST_F(UpdaterTest, NothingToInstall) {
    const std::string url = "https://dl.releases.norvex.app/files/norVex.AppImage";
    const std::string sig = signer->sign_bytes(new_build);
    // Outside an AppImage the feed is not even asked.
    for (const auto& image : std::vector<std::optional<std::string>>{
             std::nullopt, "", "relative/norVex.AppImage", (apps() / "missing.AppImage").string(), apps().string()}) {
        // In turn: unset, empty, relative, a file that does not exist and a folder.
        // running_appimage() turns each into none, so check() returns before it builds a client.
        SCOPED_TRACE(image.value_or("unset"));
        host->set({200, manifest("0.7.0", url, sig), new_build});
        Updater u(settings(image));
        EXPECT_TRUE(u.check().is_null());
        EXPECT_EQ(host->manifest_requests(), 0);
    }
    // The first three compare as 0, -1 and -1 against 0.6.0, since a release candidate stands
    // below its release; the last is newer but offers no entry for this machine.
    const std::vector<std::pair<const char*, std::string>> feeds = {
        {"same version", manifest("0.6.0", url, sig)},
        {"older version", manifest("v0.5.9", url, sig)},
        {"its own release candidate", manifest("0.6.0-rc.1", url, sig)},
        {"no build for this platform",
         Json{{"version", "0.7.0"}, {"platforms", {{"windows-x86_64", {{"url", url}, {"signature", "x"}}}}}}.dump()},
    };
    for (const auto& [what, text] : feeds) {
        SCOPED_TRACE(what);
        host->set({200, text, new_build});
        Updater u(settings());
        EXPECT_TRUE(u.check().is_null());
        // One request shows that null came from reading the feed and not from the early return
        // used outside an AppImage.
        EXPECT_EQ(host->manifest_requests(), 1);
    }
    // A feed that cannot be read is an error, not "no update".
    const std::vector<std::pair<Feed, std::string>> broken = {
        {{404, "{}", ""}, "The update feed answered 404"},
        {{200, "<html>", ""}, "The update manifest is not JSON: "},
        {{200, R"({"platforms": {}})", ""}, "The update manifest has no text `version` at its top"},
        {{200, manifest("0.7.0", "https://evil.example/files/norVex.AppImage", sig), ""},
         "Refusing to download the update from an untrusted host"},
    };
    // The foreign download address fails already in check(), before a rid exists; the missing
    // version is reported before the platforms are looked at.
    for (const auto& [feed, error] : broken) {
        SCOPED_TRACE(error);
        host->set(feed);
        Updater u(settings());
        try {
            u.check();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(error, 0), 0u) << e.what();
        }
    }
    EXPECT_EQ(read_text(appimage()), old_build);
}

TEST_F(UpdaterTest, TheCommandsAnswerThroughThePool) {
    const std::string url = "https://dl.releases.norvex.app/files/norVex.AppImage";
    host->set({200, manifest("0.7.0", url, signer->sign_bytes(new_build)), new_build});
    base::rt::WorkerPool pool{1};
    Updater u(settings());
    auto call = [&](const std::string& name, const Json& args) {
        // The responder sets the promise from whichever thread answers, and get() waits for it, so
        // the calls below read as if they were synchronous.
        auto p = std::make_shared<std::promise<std::pair<bool, Json>>>();
        auto f = p->get_future();
        Responder r([p](bool ok, Json v) { p->set_value({ok, std::move(v)}); });
        EXPECT_TRUE(u.handle(name, args, r, pool)) << name;
        r = Responder();
        return f.get();
    };
    // Neither an unknown command nor another plug-in's prefix is taken, and the responder stays
    // unused.
    EXPECT_FALSE(u.handle("plugin:updater|nope", Json::object(), Responder([](bool, Json) {}), pool));
    EXPECT_FALSE(u.handle("plugin:app|version", Json::object(), Responder([](bool, Json) {}), pool));
    // Rejected by handle() itself before a job is posted; rid 41 below is well formed and fails
    // only in take_pending() on the pool.
    EXPECT_EQ(call("plugin:updater|download_and_install", Json::object()),
              std::make_pair(false, Json("invalid args `rid` for command `download_and_install`: expected an integer")));
    EXPECT_EQ(call("plugin:updater|install", Json{{"rid", 41}}), std::make_pair(false, Json("Unknown update 41")));
    const auto found = call("plugin:updater|check", Json::object());
    ASSERT_TRUE(found.first && found.second.is_object()) << found.second.dump();
    const Json rid = {{"rid", found.second["rid"]}};
    // The failed install leaves the entry in place, so the same rid can still be downloaded and
    // installed.
    EXPECT_EQ(call("plugin:updater|install", rid).first, false) << "not downloaded yet";
    EXPECT_EQ(call("plugin:updater|download", rid), std::make_pair(true, Json()));
    EXPECT_EQ(read_text(appimage()), old_build) << "downloading alone changes nothing";
    EXPECT_EQ(call("plugin:updater|install", rid), std::make_pair(true, Json()));
    EXPECT_EQ(read_text(appimage()), new_build);
}

TEST(UpdaterVersions, Compare) {
    // 0.10.0 is above 0.9.9 because pieces compare as numbers, 10 over 9, where text order would
    // say the opposite. 1.0 equals 1.0.0 through the missing piece read as 0, and x.1 gives 0
    // because its first piece is unreadable.
    const std::vector<std::tuple<const char*, const char*, int>> cases = {
        {"0.6.1", "0.6.0", 1},  {"v0.6.1", "0.6.0", 1},     {"0.6.0", "0.6.0", 0},    {"0.7.0-beta.1", "0.6.0", 1},
        {"1.0.0-rc1", "1.0.0", -1}, {"1.0", "1.0.0", 0},    {"0.10.0", "0.9.9", 1},   {"x.1", "0.1", 0},
        {" V2 ", "1.9", 1},     {"1.0.0", "1.0.0-rc1", 1},
    };
    for (const auto& [a, b, want] : cases) EXPECT_EQ(compare_versions(a, b), want) << a << " vs " << b;
}

}  // namespace
}  // namespace norvex::app::shell
