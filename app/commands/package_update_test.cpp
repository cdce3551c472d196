/*
 * Runs the package update from end to end against a loopback HTTPS server that plays the release
 * host and shell scripts that play pkexec and the package tools. A test describes the host's
 * answers in a Scenario, hands it to the suite's shared host, calls the update or one of its
 * steps, and judges the returned text together with the requests the host saw and the records the
 * scripts left in calls(). Routing in base::http is set by a free function and outlasts a test, so
 * a test that changes it has to put it back. The last suite swaps the recording pkexec for one
 * that runs the real dpkg and rpm on a scratch root.
 */
#include "app/commands/package_update.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>

#include "app/commands/integration_test_support.hpp"
#include "base/codec/hex.hpp"
#include "base/crypto/sha2.hpp"
#include "base/http/testing/loopback_server.hpp"
#include "base/json.hpp"
#include "base/minisign/testing/test_signer.hpp"

namespace norvex::app {
namespace {

using base::Json;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

std::string sha256_hex(const std::string& bytes) { return base::codec::encode_hex(base::crypto::sha256(bytes)); }

// What the fake release host answers; read by its handlers on the server's thread.
struct Scenario {
    // The status goes out together with release_body, so a case can pair an error status with a
    // well-formed JSON body.
    int release_status = 200;
    std::string release_body;
    std::string package = "the package bytes";  // any file not named in `files`
    std::map<std::string, std::string> files;     // "/files/<name>"
    // While unset, "/hop" still answers 302, with an empty Location.
    std::optional<std::string> redirect;           // where "/hop" sends the download
};

// The handlers run on the server's thread while the test's thread calls set() and the readers, so
// mutex_ guards the scenario and the recorded requests. The readers return copies, which stay
// valid after the lock is released.
class ReleaseHost {
public:
    // The names include hosts that the update must refuse, such as evil.example and
    // x.releases.norvex.app. A request that slipped past a check would therefore arrive here and
    // show up in downloads(), instead of failing for want of a server.
    ReleaseHost()
        : server_({"api.releases.norvex.app", "releases.norvex.app", "dl.releases.norvex.app",
                   "objects.releases.norvex.app", "x.releases.norvex.app", "evil.example"}) {
        // The routes are registered before start(), so no request can meet a server without them.
        auto& s = server_.server();
        s.Get("/repos/norvex-dev/norVex/releases/latest", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            release_agent_ = req.get_header_value("User-Agent");
            release_accept_ = req.get_header_value("Accept");
            res.status = scenario_.release_status;
            res.set_content(scenario_.release_body, "application/json");
        });
        s.Get("/hop", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.status = 302;
            // The hop itself is not recorded; only requests under /files/ enter downloads_.
            res.set_header("Location", scenario_.redirect.value_or(""));
        });
        s.Get(R"(/files/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            // One server answers for several host names, so the Host header is what tells them
            // apart. A fetch of /files/a from dl.releases.norvex.app is recorded as
            // "dl.releases.norvex.app/files/a".
            downloads_.push_back(req.get_header_value("Host") + req.path);
            // The map's key is the part after "/files/", without the folder. A name missing from
            // the map is answered with the package, so a test that needs a valid signature must
            // register "<asset>.sig" itself.
            auto it = scenario_.files.find(req.matches[1]);
            res.set_content(it != scenario_.files.end() ? it->second : scenario_.package, "application/octet-stream");
        });
        server_.start();
        restore_routing();
    }
    // Called by the constructor and again by a test that pointed the routing elsewhere, since the
    // host is built only once for a suite.
    void restore_routing() { base::http::set_routing(server_.routing()); }
    // The body runs before the members are destroyed, so the routing is withdrawn while the server
    // still exists.
    ~ReleaseHost() { base::http::set_routing(std::nullopt); }

    // Also clears the recorded downloads, so each case in a loop starts from an empty list. The
    // recorded release headers stay until the next release request overwrites them.
    void set(Scenario s) {
        std::lock_guard lock(mutex_);
        scenario_ = std::move(s);
        downloads_.clear();
    }
    // Host and path of every file fetched since the last set().
    std::vector<std::string> downloads() {
        std::lock_guard lock(mutex_);
        return downloads_;
    }
    std::pair<std::string, std::string> release_headers() {
        std::lock_guard lock(mutex_);
        return {release_agent_, release_accept_};
    }

private:
    std::mutex mutex_;
    Scenario scenario_;
    std::vector<std::string> downloads_;
    std::string release_agent_, release_accept_;
    // Declared last so that it is destroyed first: its handlers use the mutex, the scenario and
    // the lists above, which must outlive it.
    norvex::testing::LoopbackHttpsServer server_;
};

// A discarded `digest` leaves the member out of the object, while nullptr writes "digest": null;
// the reader has to cope with both. "size" is a member that ReleaseAsset has no field for, so the
// reader also meets one it does not need.
Json asset(const std::string& name, const std::string& url, const Json& digest) {
    Json a = {{"name", name}, {"browser_download_url", url}, {"size", 1}};
    if (!digest.is_discarded()) a["digest"] = digest;
    return a;
}

// Fake package tools in a folder of their own (the configuration names it, as it names
// /usr/bin in the application): each records its arguments and exits as told, so no real
// package tool or pkexec runs as root. The release is signed by a key made for the suite with
// the minisign tool.
struct PackageUpdateTest : ::testing::Test {
    norvex::testing::TempDir tmp;
    ScopedEnv env;
    LogCapture logs;
    // The server and the keys are shared by the tests of a suite. RealPackages inherits the set-up
    // and tear-down functions, so GoogleTest runs the pair again for it, and tear-down must leave
    // these members empty.
    static inline ReleaseHost* host = nullptr;
    static inline norvex::testing::TempDir* keys = nullptr;
    static inline std::optional<norvex::testing::TestSigner> signer, stranger;

    static void SetUpTestSuite() {
        host = new ReleaseHost();
        keys = new norvex::testing::TempDir();
        signer = norvex::testing::TestSigner::make(keys->path(), "release");
        // Both signers depend on the same tool, so there is no point in trying the second when the
        // first could not be made.
        if (signer) stranger = norvex::testing::TestSigner::make(keys->path(), "stranger");
    }
    static void TearDownTestSuite() {
        // The host goes first, which also withdraws the routing. The signers are reset before the
        // folder in which their keys were made is deleted.
        delete host;
        host = nullptr;
        signer.reset();
        stranger.reset();
        delete keys;
        keys = nullptr;
    }
    void SetUp() override {
        // A skip here keeps the test body from running, which is why config() and the tests can
        // dereference `signer` without a check.
        if (!signer) GTEST_SKIP() << "minisign is missing";
    }

    // The four folders have separate jobs: bin() holds the programs the configuration names,
    // path_dir() the decoys on PATH, calls() the records, and temp() only what the update itself
    // creates. A record written to temp() would spoil temp_is_empty().
    fs::path bin() const { return tmp.path() / "bin"; }
    fs::path calls() const { return tmp.path() / "calls"; }
    fs::path temp() const { return tmp.path() / "tmp"; }
    fs::path path_dir() const { return tmp.path() / "on-path"; }
    // Both paths lead into bin(), so a tool the test has not written there is simply absent,
    // whatever the machine has installed.
    InstallTools tools() const {
        InstallTools t;
        t.pkexec = bin() / "pkexec";
        t.tool_dir = bin();
        return t;
    }
    // The download hosts, size limit and timeout keep their defaults, so the tests exercise the
    // real host list. The executable need not exist: the fake tools only record the path and exit
    // with the code they were given.
    PackageUpdateConfig config() const {
        PackageUpdateConfig c;
        c.executable = [] { return fs::path("/usr/lib/norvex/norvex-app"); };
        c.tools = tools();
        c.pubkey = signer->public_key_base64();
        return c;
    }

    PackageUpdateTest() {
        fs::create_directories(bin());
        fs::create_directories(calls());
        fs::create_directories(temp());
        fs::create_directories(path_dir());
        // Programs of the same names on PATH must never be the ones run.
        env.set("PATH", path_dir().string() + ":/usr/bin:/bin");
        // The decoys exit with 0, so a lookup through PATH would appear to succeed; the
        // "from-path" marker they leave is what ran_from_path() looks for.
        for (const char* name : {"pkexec", "dpkg", "rpm", "pacman"}) {
            write_text(path_dir() / name, "#!/bin/sh\ntouch '" + (calls() / "from-path").string() + "'\nexit 0\n");
            fs::permissions(path_dir() / name, fs::perms(0755));
        }
        // The update's private folder is created below TMPDIR, so pointing it at a folder of its
        // own lets temp_is_empty() prove the clean-up.
        env.set("TMPDIR", temp().string());
    }
    // Writes one argument per line, which shows where each argument ends: "-S" and the path come
    // out as two lines. Each run overwrites the record, so the file holds the arguments of the
    // latest run only.
    void tool(const std::string& name, int code) {
        write_text(bin() / name, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (calls() / name).string() + "'\nexit " +
                                     std::to_string(code) + "\n");
        fs::permissions(bin() / name, fs::perms(0755));
    }
    // Records its arguments, the modes of the package file and its folder, and the file's bytes.
    void pkexec(int code) {
        // The empty `for last` loop leaves the final argument, the package file, in $last. Modes
        // and bytes are taken while the script runs, because install_package removes the folder
        // once pkexec returns. The script sets its own PATH so that stat, dirname and cp do not
        // depend on the caller's environment.
        const std::string c = calls().string();
        write_text(bin() / "pkexec", "#!/bin/sh\nPATH=/usr/bin:/bin\nfor last; do :; done\nprintf '%s\\n' \"$@\" > '" +
                                         c + "/pkexec'\nstat -c %a \"$last\" > '" + c + "/mode'\nstat -c %a \"$(dirname \"$last\")\" > '" +
                                         c + "/folder-mode'\ncp \"$last\" '" + c + "/package'\nexit " + std::to_string(code) + "\n");
        fs::permissions(bin() / "pkexec", fs::perms(0755));
    }
    // Folds both outcomes into one string, so a case can compare success and every failure text in
    // the same way.
    std::string apply(const PackageUpdateConfig& c) {
        try {
            apply_linux_package_update(c);
            return "ok";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    std::string apply() { return apply(config()); }
    bool temp_is_empty() const { return fs::is_empty(temp()); }
    bool ran_from_path() const { return fs::exists(calls() / "from-path"); }
};

// A release listing `name` and its signature file, both on the release host.
std::string release_with(const std::string& name, const std::string& package, const std::string& url = "") {
    // An empty `url` places the package on the release host under its own name. The signature's
    // asset carries a null digest; only the package needs one, because the signature is checked
    // against the updater key.
    return Json{{"assets",
                 {asset(name, url.empty() ? "https://releases.norvex.app/files/" + name : url,
                        "sha256:" + sha256_hex(package)),
                  asset(name + ".sig", "https://dl.releases.norvex.app/files/" + name + ".sig", nullptr)}}}
        .dump();
}

// Goes through the registered command instead of calling detect_linux_package_kind, so the
// conversion of the answer to JSON is covered too: no owner becomes null.
TEST_F(PackageUpdateTest, DetectionAsksTheToolsInOrder) {
    struct Case {
        std::vector<std::pair<std::string, int>> tools;
        Json kind;
    };
    // The number is the tool's exit status, and 0 means it owns the executable. With dpkg and rpm
    // both at 0 the answer is "deb", and with dpkg at 1 and rpm and pacman both at 0 it is "rpm",
    // so the first owner in the order dpkg, rpm, pacman wins.
    const std::vector<Case> cases = {
        {{}, nullptr},  // the tools on PATH say yes, and are not asked
        {{{"dpkg", 1}, {"rpm", 1}, {"pacman", 1}}, nullptr},
        {{{"dpkg", 0}, {"rpm", 0}}, "deb"},
        {{{"dpkg", 1}, {"rpm", 0}, {"pacman", 0}}, "rpm"},
        {{{"pacman", 0}}, "pacman"},
    };
    // The pool and the wakeups are declared before the dispatcher that is given them, so they are
    // destroyed after it.
    base::rt::WorkerPool pool{1};
    Wakeups w;
    CommandDispatcher d{pool, w};
    // One registration serves all the cases: the configuration holds only the path of bin(), and
    // the loop changes the programs found there.
    add_package_update_commands(d, config());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind.dump());
        // Without this, a tool from an earlier case would still answer in a later one.
        fs::remove_all(bin());
        fs::create_directories(bin());
        for (const auto& [name, code] : c.tools) tool(name, code);
        auto a = testing::call(d, "get_linux_package_kind");
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.value, c.kind);
    }
    EXPECT_FALSE(ran_from_path());
    // the owner query names the running executable as one argument
    EXPECT_EQ(read_text(calls() / "dpkg"), "-S\n/usr/lib/norvex/norvex-app\n");
    // calls() is not emptied between cases, so pacman's record comes from the last case and dpkg's
    // from the one before it, where dpkg was asked first and said no.
    EXPECT_EQ(read_text(calls() / "pacman"), "-Qo\n/usr/lib/norvex/norvex-app\n");
}

TEST_F(PackageUpdateTest, AssetChoice) {
    // The choice rests on the name alone, so every asset gets the same URL and no digest.
    auto names = [](std::vector<std::string> n) {
        std::vector<ReleaseAsset> out;
        for (auto& s : n) out.push_back({s, "https://releases.norvex.app/x", std::nullopt});
        return out;
    };
    struct Case {
        std::string kind;
        std::vector<std::string> assets;
        std::optional<std::string> chosen;
    };
    // The suffix must end the name, so "norvex-1.0.x86_64.rpm.sig" is passed over, and the
    // architecture must be written the format's way: a deb needs "amd64", so
    // "norvex_1.0_x86_64.deb" does not fit. The expected names are those of an x86-64 machine,
    // since package_kind() supplies the machine's own word.
    const std::vector<Case> cases = {
        {"rpm", {"norvex-1.0.x86_64.rpm.sig", "norvex-1.0.aarch64.rpm", "norvex-1.0.x86_64.rpm"}, "norvex-1.0.x86_64.rpm"},
        {"pacman", {"other-1.0-1-x86_64.pkg.tar.zst", "norvex-1.0-1-x86_64.pkg.tar.zst"}, "norvex-1.0-1-x86_64.pkg.tar.zst"},
        {"deb", {"norvex_1.0_x86_64.deb", "norvex-1.0.x86_64.rpm"}, std::nullopt},
        {"deb", {"norvex_1.0_amd64.deb.sha256", "norvex_1.0_amd64.deb"}, "norvex_1.0_amd64.deb"},
    };
    for (const auto& c : cases) {
        // pick_asset answers a pointer into this list, so the list has to be a named variable that
        // lives until the name has been compared.
        const auto list = names(c.assets);
        const ReleaseAsset* a = pick_asset(list, *package_kind(c.kind));
        EXPECT_EQ(a ? std::optional<std::string>(a->name) : std::nullopt, c.chosen) << c.kind;
    }
}

TEST_F(PackageUpdateTest, DownloadUrlsMustBeHttpsOnAnAllowedHostWithoutCredentials) {
    // Taken from a default configuration, so the test covers the host list the application uses
    // and not a copy of it.
    const std::vector<std::string> hosts = PackageUpdateConfig{}.download_hosts;
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://releases.norvex.app/norvex-dev/norVex/releases/download/v1/a.deb", true},
        {"https://objects.releases.norvex.app/a.deb?sig=1", true},
        {"HTTPS://DL.releases.norvex.app/a.deb", true},
        {"http://releases.norvex.app/a.deb", false},
        {"https://user@releases.norvex.app/a.deb", false},
        {"https://:secret@releases.norvex.app/a.deb", false},
        {"https://releases.norvex.app@evil.example/a.deb", false},
        {"https://evil.example/a.deb", false},
        {"https://x.releases.norvex.app/a.deb", false},
        {"https://releases.norvex.app.evil.example/a.deb", false},
        {"https://releases.norvex.app\\@evil.example/a.deb", false},
        {"not a url", false},
        {"ftp://releases.norvex.app/a.deb", false},
    };
    for (const auto& [url, ok] : cases) EXPECT_EQ(download_url_allowed(url, hosts), ok) << url;
}

TEST_F(PackageUpdateTest, DigestForms) {
    const std::string bytes = "pkg";
    const std::string hex = sha256_hex(bytes);
    std::string upper = hex;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char can hold.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The prefix is compared exactly while the hex is not: "SHA256:" is an unknown format, yet
    // upper-case digits pass. "sha256" without the colon is a format error, whereas "sha256:" has
    // the right form with an empty value and so counts as a mismatch. One digit too many is a
    // mismatch too, so a matching beginning is not enough.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {"sha256:" + hex, std::nullopt},
        {"sha256:" + upper, std::nullopt},
        {std::nullopt, "Release asset has no checksum on file; refusing to install"},
        {"SHA256:" + hex, "Unrecognized digest format: SHA256:" + hex},
        {"sha512:" + hex, "Unrecognized digest format: sha512:" + hex},
        {"sha256", "Unrecognized digest format: sha256"},
        {"sha256:", "Downloaded package does not match the release's checksum"},
        {"sha256:" + hex + "0", "Downloaded package does not match the release's checksum"},
        {"sha256:" + sha256_hex("other"), "Downloaded package does not match the release's checksum"},
    };
    for (const auto& [digest, failure] : cases) EXPECT_EQ(digest_failure(digest, bytes), failure) << digest.value_or("-");
}

TEST_F(PackageUpdateTest, SignatureForms) {
    const std::string pkg = "pkg";
    const std::string key = signer->public_key_base64();
    const std::string good = signer->sign_bytes(pkg);
    struct Case {
        const char* what;
        std::string key, signature;
        std::optional<std::string> failure;  // its beginning
    };
    // The failures are told apart by cause: the right key over "pkh" instead of "pkg" gives a
    // mismatch with the file, and a stranger's signature over the right bytes gives another key.
    // The legacy form is accepted as well as the current one.
    const std::vector<Case> cases = {
        {"ours", key, good, std::nullopt},
        {"ours, legacy form", key, signer->sign_bytes(pkg, true), std::nullopt},
        {"over other bytes", key, signer->sign_bytes("pkh"),
         "Release asset's signature does not verify against the updater key: it does not match the file"},
        {"a stranger's", key, stranger->sign_bytes(pkg),
         "Release asset's signature does not verify against the updater key: it was made with another key"},
        {"not a signature", key, "<html>", "Release asset's signature is unreadable ("},
        {"a key that is not one", "AAAA", good, "The updater key is not usable ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = signature_failure(c.key, c.signature, pkg);
        // An assertion that stops the test, because the lines below dereference c.failure whenever
        // `got` is set.
        ASSERT_EQ(got.has_value(), c.failure.has_value()) << got.value_or("");
        if (got) {
            // rfind with position 0 can only match at the very start, so this is a prefix test.
            // The text after an opening parenthesis is the reader's own and is not pinned; the
            // ending is checked on the next line.
            EXPECT_EQ(got->rfind(*c.failure, 0), 0u) << *got;
            EXPECT_TRUE(got->ends_with("; refusing to install")) << *got;
        }
    }
}

TEST_F(PackageUpdateTest, InstallsAVerifiedPackageThroughPkexec) {
    tool("dpkg", 0);
    pkexec(0);
    Scenario s;
    const std::string deb = "norvex_2.0_amd64.deb";
    // Only the signature needs an entry; the package is served by the fallback for names that are
    // not in the map.
    s.files[deb + ".sig"] = signer->sign_bytes(s.package);
    // The first asset is a decoy whose name merely contains ".deb" and whose URL is on a refused
    // host, so picking it would make the update fail. The package's URL leads through a redirect
    // between two allowed hosts, the path a real download takes.
    s.release_body = Json{{"tag_name", "v2"},
                          {"assets",
                           {asset("norvex_2.0_amd64.deb.sha256", "https://evil.example/files/sum", nullptr),
                            asset(deb, "https://releases.norvex.app/hop", "sha256:" + sha256_hex(s.package)),
                            asset(deb + ".sig", "https://objects.releases.norvex.app/files/" + deb + ".sig", nullptr)}}}
                         .dump();
    s.redirect = "https://objects.releases.norvex.app/files/" + deb;
    host->set(s);
    ASSERT_EQ(apply(), "ok");

    const std::string args = read_text(calls() / "pkexec");
    // The arguments must start with the package tool's absolute path, its option and the private
    // folder. The random part of the folder's name follows, so only the beginning can be compared.
    const std::string prefix = (bin() / "dpkg").string() + "\n-i\n" + temp().string() + "/norvex-update-";
    ASSERT_EQ(args.rfind(prefix, 0), 0u) << args;
    // Steps back from the end of the prefix by the length of its last piece, so `file` starts at
    // the temporary folder and holds the whole path.
    const std::string file = args.substr(prefix.size() - (temp().string() + "/norvex-update-").size());
    // Drops the newline that the script's printf wrote after the last argument.
    const std::string file_path = file.substr(0, file.size() - 1);
    // A private folder of its own, holding the one file.
    EXPECT_EQ(file_path.size(), (temp() / "norvex-update-XXXXXX/norvex-update-XXXXXX.deb").string().size()) << file;
    EXPECT_TRUE(file_path.ends_with(".deb"));
    // These modes were recorded while pkexec ran; by now the folder is gone.
    EXPECT_EQ(read_text(calls() / "mode"), "600\n");
    EXPECT_EQ(read_text(calls() / "folder-mode"), "700\n");
    EXPECT_EQ(read_text(calls() / "package"), s.package);
    EXPECT_TRUE(temp_is_empty());
    EXPECT_FALSE(ran_from_path());
    // The package is fetched first, from the redirect's target, and then the signature, each
    // exactly once.
    EXPECT_EQ(host->downloads(), (std::vector<std::string>{"objects.releases.norvex.app/files/" + deb,
                                                           "objects.releases.norvex.app/files/" + deb + ".sig"}));
    EXPECT_EQ(host->release_headers(), std::make_pair(std::string("norVex-updater"), std::string("application/vnd.github+json")));
    const auto lines = logs.take();
    // Must stop the test on a mismatch, since the lines below index the list.
    ASSERT_EQ(lines.size(), 3u);
    // The log names the URL given in the release, not the one the redirect led to.
    EXPECT_EQ(lines[0], "[norvex] apply_linux_package_update: downloading https://releases.norvex.app/hop");
    EXPECT_EQ(lines[1], "[norvex] apply_linux_package_update: pkexec " + (bin() / "dpkg").string() + " -i " + file_path);
    EXPECT_EQ(lines[2], "[norvex] apply_linux_package_update: installed, ready to relaunch");
}

TEST_F(PackageUpdateTest, EveryRefusalLeavesNothingInstalled) {
    const std::string pkg = "the package bytes";
    const std::string good = "sha256:" + sha256_hex(pkg);
    const std::string deb = "norvex_2.0_amd64.deb";
    const std::string sig_url = "https://dl.releases.norvex.app/files/" + deb + ".sig";
    auto release = [&](Json package_asset, bool with_sig = true) {
        Json assets = Json::array({package_asset});
        if (with_sig) assets.push_back(asset(deb + ".sig", sig_url, nullptr));
        return Json{{"assets", assets}}.dump();
    };
    // `to` is captured by value because the returned function is called after this helper has
    // ended; the names captured by reference belong to the test and outlive the table.
    auto redirected = [&](const std::string& to) {
        return [&, to](Scenario& s) {
            s.release_body = release(asset(deb, "https://releases.norvex.app/hop", good));
            s.redirect = to;
        };
    };
    struct Case {
        std::string what;
        std::function<void(Scenario&)> setup;
        std::string error;
        // Left empty, it demands that the refusal came before any file was requested.
        std::vector<std::string> fetched{};  // files fetched before the refusal
    };
    const std::string at = "dl.releases.norvex.app/files/";
    // The last column pins the order of the checks. Both URLs and the presence of a signature
    // asset are settled before the first download, so those cases fetch nothing. The digest is
    // judged once the package has arrived, and the signature is fetched only after the digest has
    // matched. An error text ending in ": " or "(" is a beginning whose rest comes from a parser.
    const std::vector<Case> cases = {
        {"error answer", [](Scenario& s) { s.release_status = 404; s.release_body = R"({"message":"Not Found"})"; },
         "Unexpected response from GitHub: missing field `assets`"},
        {"not json", [](Scenario& s) { s.release_body = "<html>"; }, "Unexpected response from GitHub: "},
        {"duplicate digest",
         [&](Scenario& s) {
             // Written by hand because a Json object keeps one value per key and could not express
             // the repeated member.
             s.release_body = R"({"assets":[{"name":")" + deb +
                              R"(","browser_download_url":"https://releases.norvex.app/files/a","digest":")" + good +
                              R"(","digest":null}]})";
         },
         "Unexpected response from GitHub: duplicate field `digest`"},
        {"no asset", [&](Scenario& s) { s.release_body = release(asset("norvex_2.0_x86_64.deb", "https://releases.norvex.app/files/a", good)); },
         "No amd64 deb asset found on the latest release"},
        {"plain http", [&](Scenario& s) { s.release_body = release(asset(deb, "http://releases.norvex.app/files/a", good)); },
         "Refusing to download from an untrusted host"},
        {"user name", [&](Scenario& s) { s.release_body = release(asset(deb, "https://me@releases.norvex.app/files/a", good)); },
         "Refusing to download from an untrusted host"},
        {"other host", [&](Scenario& s) { s.release_body = release(asset(deb, "https://evil.example/files/a", good)); },
         "Refusing to download from an untrusted host"},
        {"signature on another host",
         [&](Scenario& s) {
             // The package's own URL is allowed here, so the refusal can only come from the
             // signature's URL.
             s.release_body = Json{{"assets", {asset(deb, "https://releases.norvex.app/files/" + deb, good),
                                                asset(deb + ".sig", "https://evil.example/files/" + deb + ".sig", nullptr)}}}
                                  .dump();
         },
         "Refusing to download from an untrusted host"},
        // Redirects: the allow-list of the client admits subdomains and does not look at
        // credentials or the scheme, so only the check of every hop refuses these.
        {"redirect off the list", redirected("https://evil.example/files/a"), "Refusing to download from an untrusted host"},
        {"redirect to a subdomain", redirected("https://x.releases.norvex.app/files/" + deb),
         "Refusing to download from an untrusted host"},
        {"redirect with credentials", redirected("https://me:pw@releases.norvex.app/files/" + deb),
         "Refusing to download from an untrusted host"},
        // Leaving https on a redirect the client refuses by itself as well.
        {"redirect to plain http", redirected("http://releases.norvex.app/files/" + deb),
         "Download failed: redirect from https://releases.norvex.app/hop to http://releases.norvex.app/files/" + deb +
             " refused: it leaves https"},
        {"no digest", [&](Scenario& s) { s.release_body = release(asset(deb, "https://dl.releases.norvex.app/files/a", Json(Json::value_t::discarded))); },
         "Release asset has no checksum on file; refusing to install", {at + "a"}},
        {"null digest", [&](Scenario& s) { s.release_body = release(asset(deb, "https://dl.releases.norvex.app/files/a", nullptr)); },
         "Release asset has no checksum on file; refusing to install", {at + "a"}},
        {"wrong digest",
         [&](Scenario& s) {
             // The digest still describes the original bytes while the host serves others. The
             // signature is never requested, which shows that the digest is checked first.
             s.release_body = release(asset(deb, "https://dl.releases.norvex.app/files/a", good));
             s.package = "tampered";
         },
         "Downloaded package does not match the release's checksum", {at + "a"}},
        {"no signature", [&](Scenario& s) { s.release_body = release(asset(deb, "https://dl.releases.norvex.app/files/a", good), false); },
         "Release asset has no signature on file; refusing to install"},
        {"bad signature",
         [&](Scenario& s) {
             // The digest matches the served package in this case and the ones below, so the
             // signature alone decides.
             s.release_body = release(asset(deb, "https://dl.releases.norvex.app/files/a", good));
             s.files[deb + ".sig"] = signer->sign_bytes("other bytes");
         },
         "Release asset's signature does not verify against the updater key: it does not match the file; refusing to install",
         {at + "a", at + deb + ".sig"}},
        {"foreign signature",
         [&](Scenario& s) {
             s.release_body = release(asset(deb, "https://dl.releases.norvex.app/files/a", good));
             s.files[deb + ".sig"] = stranger->sign_bytes(pkg);
         },
         "Release asset's signature does not verify against the updater key: it was made with another key",
         {at + "a", at + deb + ".sig"}},
        {"a page for a signature",
         [&](Scenario& s) {
             s.release_body = release(asset(deb, "https://dl.releases.norvex.app/files/a", good));
             s.files[deb + ".sig"] = "<html>";
         },
         "Release asset's signature is unreadable (", {at + "a", at + deb + ".sig"}},
        {"a huge signature",
         [&](Scenario& s) {
             s.release_body = release(asset(deb, "https://dl.releases.norvex.app/files/a", good));
             // One byte over the limit: 16,385 where 16,384 are allowed. The bytes are no
             // signature either, so the error text shows that the size is checked before the
             // content is read.
             s.files[deb + ".sig"] = std::string(kMaxSignatureBytes + 1, 'x');
         },
         "Release asset's signature is larger than expected; refusing to install", {at + "a", at + deb + ".sig"}},
    };
    // dpkg claims the executable in every case, and pkexec would succeed if it were reached, so a
    // missing record means that the update stopped before it.
    tool("dpkg", 0);
    pkexec(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scenario s;
        // The defaults describe a good package with a good signature and must be in place before
        // setup(), which then changes only what its case is about.
        s.package = pkg;
        s.files[deb + ".sig"] = signer->sign_bytes(pkg);
        c.setup(s);
        host->set(s);
        const std::string got = apply();
        EXPECT_EQ(got.substr(0, c.error.size()), c.error);
        // For texts that end where a parser's message begins, make sure that a message follows.
        if (c.error.ends_with(": ") || c.error.ends_with("(")) {
            EXPECT_GT(got.size(), c.error.size());
        }
        EXPECT_EQ(host->downloads(), c.fetched);
        EXPECT_FALSE(fs::exists(calls() / "pkexec"));
        EXPECT_FALSE(ran_from_path());
        EXPECT_TRUE(temp_is_empty());
    }
}

TEST_F(PackageUpdateTest, SizeLimitIsInclusive) {
    tool("rpm", 0);
    pkexec(0);
    PackageUpdateConfig c = config();
    // A small limit stands in for the real one so that no package of 300 MiB has to be built; the
    // last line of the test pins the real value.
    c.max_bytes = 1000;
    // At a limit of 1000 bytes, 1000 must pass and 1001 must not. Digest and signature are right
    // for both sizes, so only the size can make the difference.
    for (const std::size_t size : {std::size_t{1000}, std::size_t{1001}}) {
        Scenario s;
        s.package = std::string(size, 'p');
        s.files["norvex-2.0.x86_64.rpm.sig"] = signer->sign_bytes(s.package);
        s.release_body = release_with("norvex-2.0.x86_64.rpm", s.package);
        host->set(s);
        // The first size leaves a record, which would otherwise make the refused second one look
        // installed.
        fs::remove(calls() / "pkexec");
        EXPECT_EQ(apply(c), size == 1000 ? "ok" : "Release asset is larger than expected; refusing to install");
        EXPECT_EQ(fs::exists(calls() / "pkexec"), size == 1000);
    }
    // 300 × 1,048,576 = 314,572,800.
    EXPECT_EQ(kMaxPackageBytes, 314'572'800u);
}

// Calls install_package directly, so there is no ownership query, download or signature here; the
// kind comes straight from the case.
TEST_F(PackageUpdateTest, InstallFailuresNameTheToolAndCleanUp) {
    const std::string pkg(70'000, 'z');  // more than one write
    struct Case {
        std::string kind;
        std::optional<int> pkexec_code;  // none: no pkexec at its path
        std::string error;
        std::string args;  // pkexec's arguments before the file
    };
    // The error names the package tool although pkexec is the program that was started, because
    // pkexec passes on the status of what it ran; its own 126, given when authorization is not
    // obtained, is reported in the same way. Only a pkexec that cannot be started is named itself.
    // An unknown kind is refused even though a working pkexec is there.
    const std::vector<Case> cases = {
        {"pacman", 126, "pacman exited with exit status: 126", (bin() / "pacman").string() + "\n-U\n--noconfirm\n"},
        {"deb", 126, "dpkg exited with exit status: 126", (bin() / "dpkg").string() + "\n-i\n"},
        {"rpm", 1, "rpm exited with exit status: 1", (bin() / "rpm").string() + "\n-U\n"},
        {"deb", std::nullopt, "Could not launch pkexec: No such file or directory", ""},
        {"snap", 0, "Unsupported package manager: snap", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        fs::remove(bin() / "pkexec");
        fs::remove(calls() / "pkexec");
        if (c.pkexec_code) pkexec(*c.pkexec_code);
        EXPECT_EQ(install_package(pkg, c.kind, tools()), c.error);
        // Empty arguments mark the cases in which pkexec never ran and left no record to read.
        if (!c.args.empty()) {
            const std::string args = read_text(calls() / "pkexec");
            EXPECT_EQ(args.rfind(c.args + temp().string() + "/norvex-update-", 0), 0u) << args;
            EXPECT_EQ(read_text(calls() / "package"), pkg);
        }
        EXPECT_FALSE(ran_from_path()) << "no pkexec or package tool is taken from PATH";
        EXPECT_TRUE(temp_is_empty());
    }
    // The folder does not exist, so creating the private folder fails before anything can be
    // written.
    env.set("TMPDIR", (tmp.path() / "missing").string());
    EXPECT_EQ(install_package(pkg, "deb", tools()), "Could not create temp file: No such file or directory");
}

TEST_F(PackageUpdateTest, ThePrivateFolderIsCheckedAgainBeforePkexec) {
    const std::string pkg = "checked bytes";
    pkexec(0);
    // Each change on its own must stop the install. The link's target holds the same bytes, so
    // content and length would not give it away. A hard link leaves mode, size and content as they
    // were and shows only in the file's link count, which matters because the second name would
    // let the file be altered from outside the folder.
    const std::vector<std::pair<const char*, std::function<void(const fs::path&, const fs::path&)>>> cases = {
        {"folder opened to others", [](const fs::path& dir, const fs::path&) { fs::permissions(dir, fs::perms(0755)); }},
        {"file opened to others", [](const fs::path&, const fs::path& f) { fs::permissions(f, fs::perms(0644)); }},
        {"file replaced by a link",
         [this](const fs::path&, const fs::path& f) {
             fs::remove(f);
             write_text(tmp.path() / "other.deb", "checked bytes");
             fs::create_symlink(tmp.path() / "other.deb", f);
         }},
        {"file grown", [](const fs::path&, const fs::path& f) { std::ofstream(f, std::ios::app) << "more"; }},
        {"file hard-linked elsewhere",
         [this](const fs::path&, const fs::path& f) { fs::create_hard_link(f, tmp.path() / "kept.deb"); }},
    };
    for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        InstallTools t = tools();
        fs::path folder;
        // Runs between the writing and the second check. It also keeps the folder's path, whose
        // random name the expected error text contains.
        t.after_write = [&](const fs::path& dir, const fs::path& file) {
            folder = dir;
            change(dir, file);
        };
        fs::remove(calls() / "pkexec");
        const auto got = install_package(pkg, "deb", t);
        EXPECT_EQ(got, "The update's private folder " + folder.string() + " changed before the install; refusing to install");
        EXPECT_FALSE(fs::exists(calls() / "pkexec"));
        // A refused install still removes the folder, even when its content was changed.
        EXPECT_TRUE(temp_is_empty());
        fs::remove(tmp.path() / "kept.deb");
    }
}

// Real packages, built with dpkg-deb and rpmbuild and signed with minisign, go the whole way:
// release host, checks, private folder, and a pkexec stand-in (the seam) that runs the real
// package tool into a scratch root instead of asking for root.
struct RealPackages : PackageUpdateTest {
    fs::path root() const { return tmp.path() / "root"; }
    fs::path build() const { return tmp.path() / "build"; }

    // The first argument is the tool's path in bin(), where only the fake ownership script lies.
    // The script takes its base name, drops it with `shift` and hands the remaining arguments, the
    // options and the file, to the real program in /usr/bin. `exec` makes that program's exit
    // status the status of pkexec.
    void seam() {
        // Both tools are confined to root(), dpkg with its own admin folder as well. rpm has to
        // change its root folder, which an ordinary user may not do, so `unshare -r` first makes
        // that user root in a new user namespace.
        const std::string r = root().string();
        write_text(bin() / "pkexec",
                   "#!/bin/sh\n"
                   "PATH=/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin; export PATH\n"
                   "tool=\"$(basename \"$1\")\"; shift\n"
                   "case \"$tool\" in\n"
                   "  dpkg) exec /usr/bin/dpkg --root='" + r + "' --admindir='" + r + "/var/lib/dpkg' --force-not-root "
                   "--force-script-chrootless --log=/dev/null \"$@\" ;;\n"
                   "  rpm) if [ \"$(id -u)\" = 0 ]; then exec /usr/bin/rpm --root '" + r + "' --nodeps --noscripts \"$@\"; "
                   "else exec unshare -r /usr/bin/rpm --root '" + r + "' --nodeps --noscripts \"$@\"; fi ;;\n"
                   "esac\n"
                   "exit 127\n");
        fs::permissions(bin() / "pkexec", fs::perms(0755));
    }
    // Answers the path of the built file. Its name ends up in the release, so it must fit
    // pick_asset: on an x86-64 machine it is norvex-app_0.7.0_amd64.deb.
    std::string deb() {
        const fs::path tree = build() / "deb";
        write_text(tree / "DEBIAN/control", "Package: norvex-app\nVersion: 0.7.0\nArchitecture: " +
                                                std::string(package_kind("deb")->arch) +
                                                "\nMaintainer: norvex-dev <dev@norvex.invalid>\nDescription: norVex desktop app\n");
        write_text(tree / "opt/norvex/norvex-app", "window 0.7.0 (deb)\n");
        const fs::path out = build() / ("norvex-app_0.7.0_" + std::string(package_kind("deb")->arch) + ".deb");
        // --root-owner-group records the files as owned by root without the build having to run as
        // root.
        const auto r = norvex::testing::run_tool({"/usr/bin/dpkg-deb", "--root-owner-group", "-b", tree.string(), out.string()});
        // An EXPECT, because GoogleTest's ASSERT macros return without a value and cannot be used
        // in a function that answers one.
        EXPECT_EQ(r.exit_code, 0) << r.output;
        return out.string();
    }
    std::string rpm() {
        const std::string arch(package_kind("rpm")->arch);
        write_text(build() / "src/norvex-app", "window 0.7.0 (rpm)\n");
        write_text(build() / "rpm/SPECS/norvex-app.spec",
                   "Name: norvex-app\nVersion: 0.7.0\nRelease: 1\nSummary: norVex desktop app\nLicense: Proprietary\n"
                   "BuildArch: " + arch + "\n%description\nnorVex desktop app\n%install\nmkdir -p %{buildroot}/opt/norvex\n"
                   "cp %{_sourcedir}/norvex-app %{buildroot}/opt/norvex/norvex-app\n%files\n/opt/norvex/norvex-app\n");
        // _topdir and _sourcedir keep the build inside the test's folder. The other definitions
        // switch off build-id links, the steps after %install and the debug package, so the result
        // holds just the one file.
        const auto r = norvex::testing::run_tool(
            {"/usr/bin/rpmbuild", "-bb", "--define", "_topdir " + (build() / "rpm").string(), "--define",
             "_sourcedir " + (build() / "src").string(), "--define", "_build_id_links none", "--define",
             "__os_install_post %{nil}", "--define", "debug_package %{nil}", (build() / "rpm/SPECS/norvex-app.spec").string()});
        EXPECT_EQ(r.exit_code, 0) << r.output;
        // rpmbuild chooses this name itself, as name-version-release.arch.rpm in a folder for the
        // architecture, so it must follow the spec's fields above.
        return (build() / "rpm/RPMS" / arch / ("norvex-app-0.7.0-1." + arch + ".rpm")).string();
    }
    static std::string bytes_of(const std::string& path) { return read_text(path); }
};

TEST_F(RealPackages, ASignedDebAndRpmAreInstalledByTheirTools) {
    for (const char* program : {"dpkg-deb", "dpkg", "dpkg-query", "rpmbuild", "rpm"})
        if (!norvex::testing::tool_available(program)) GTEST_SKIP() << program << " is missing";
    for (const std::string kind : {"deb", "rpm"}) {
        SCOPED_TRACE(kind);
        fs::remove_all(root());
        // bin() is emptied so that the owner script of the previous kind cannot answer; tool() and
        // seam() must come after this, since they write into it.
        fs::remove_all(bin());
        fs::create_directories(bin());
        tool(kind == "deb" ? "dpkg" : "rpm", 0);  // the running executable belongs to this kind
        seam();
        // A fresh root has no package database. dpkg is content with an empty status file and its
        // two folders, while rpm has to create its own database.
        if (kind == "deb") {
            fs::create_directories(root() / "var/lib/dpkg/updates");
            fs::create_directories(root() / "var/lib/dpkg/info");
            write_text(root() / "var/lib/dpkg/status", "");
        } else {
            fs::create_directories(root());
            const auto init = norvex::testing::run_tool({"/usr/bin/rpm", "--root", root().string(), "--initdb"});
            ASSERT_EQ(init.exit_code, 0) << init.output;
        }
        const std::string built = kind == "deb" ? deb() : rpm();
        const std::string name = fs::path(built).filename().string();
        const std::string package = bytes_of(built);
        ASSERT_FALSE(package.empty());
        Scenario s;
        s.files[name] = package;
        s.files[name + ".sig"] = signer->sign_file(built);
        // The digest is computed from the same bytes the host serves, so the release agrees with
        // itself.
        s.release_body = release_with(name, package);
        host->set(s);

        ASSERT_EQ(apply(), "ok");
        EXPECT_EQ(read_text(root() / "opt/norvex/norvex-app"), "window 0.7.0 (" + kind + ")\n");
        const auto query = kind == "deb"
                               ? norvex::testing::run_tool({"/usr/bin/dpkg-query", "--admindir=" + (root() / "var/lib/dpkg").string(),
                                                            "-W", "-f=${Version}", "norvex-app"})
                               : norvex::testing::run_tool({"/usr/bin/rpm", "--root", root().string(), "-q", "--qf", "%{VERSION}",
                                                            "norvex-app"});
        // Compares only the last five characters, the length of "0.7.0", so that warnings printed
        // ahead of the version do no harm. std::min keeps the subtraction from wrapping when the
        // output is shorter.
        EXPECT_EQ(query.output.substr(query.output.size() - std::min<std::size_t>(query.output.size(), 5)), "0.7.0")
            << query.output;
        EXPECT_TRUE(temp_is_empty());

        // The same package under a stranger's signature is never handed to the tool.
        fs::remove(root() / "opt/norvex/norvex-app");
        // The host keeps its own copy of the scenario, so the change takes effect only with
        // another set(). Package and digest stay the same, which leaves the signature as the only
        // cause of the refusal.
        s.files[name + ".sig"] = stranger->sign_file(built);
        host->set(s);
        EXPECT_EQ(apply().rfind("Release asset's signature does not verify against the updater key", 0), 0u);
        EXPECT_FALSE(fs::exists(root() / "opt/norvex/norvex-app"));
        EXPECT_TRUE(temp_is_empty());
    }
}

TEST_F(PackageUpdateTest, UnreachableAndUnsupported) {
    // bin() is still empty here, so no tool can claim the executable.
    EXPECT_EQ(apply(), "Not a supported native package install");
    tool("dpkg", 0);
    // Replaces the fake host's routing, so the request for the release no longer reaches that
    // server.
    base::http::set_routing(base::http::Routing{norvex::testing::test_ca_pem(), {"::127.0.0.1:1"}});
    const std::string got = apply();
    // Put back before the result is judged: the suite's other tests share this host and do not set
    // the routing themselves.
    host->restore_routing();
    EXPECT_EQ(got.rfind("Could not reach GitHub: ", 0), 0u) << got;
}

}  // namespace
}  // namespace norvex::app
