#include "app/commands/package_update.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

#include "app/commands/integration_test_support.hpp"
#include "base/codec/hex.hpp"
#include "base/crypto/sha2.hpp"
#include "base/http/testing/loopback_server.hpp"
#include "base/json.hpp"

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
    int release_status = 200;
    std::string release_body;
    std::string package = "the package bytes";
    std::optional<std::string> redirect;  // where "/hop" sends the download
};

class ReleaseHost {
public:
    ReleaseHost()
        : server_({"api.releases.norvex.app", "releases.norvex.app", "dl.releases.norvex.app",
                   "objects.releases.norvex.app", "evil.example"}) {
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
            res.set_header("Location", scenario_.redirect.value_or(""));
        });
        s.Get(R"(/files/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            downloads_.push_back(req.get_header_value("Host"));
            res.set_content(scenario_.package, "application/octet-stream");
        });
        server_.start();
        restore_routing();
    }
    void restore_routing() { base::http::set_routing(server_.routing()); }
    ~ReleaseHost() { base::http::set_routing(std::nullopt); }

    void set(Scenario s) {
        std::lock_guard lock(mutex_);
        scenario_ = std::move(s);
        downloads_.clear();
    }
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
    norvex::testing::LoopbackHttpsServer server_;
};

Json asset(const std::string& name, const std::string& url, const Json& digest) {
    Json a = {{"name", name}, {"browser_download_url", url}, {"size", 1}};
    if (!digest.is_discarded()) a["digest"] = digest;
    return a;
}

// Fake package tools on a PATH of their own: each records its arguments and exits as told, so
// no real package tool or pkexec ever runs.
struct PackageUpdateTest : ::testing::Test {
    norvex::testing::TempDir tmp;
    ScopedEnv env;
    LogCapture logs;
    static inline ReleaseHost* host = nullptr;

    static void SetUpTestSuite() { host = new ReleaseHost(); }
    static void TearDownTestSuite() {
        delete host;
        host = nullptr;
    }

    fs::path bin() const { return tmp.path() / "bin"; }
    fs::path calls() const { return tmp.path() / "calls"; }
    fs::path temp() const { return tmp.path() / "tmp"; }
    PackageUpdateConfig config() const {
        PackageUpdateConfig c;
        c.executable = [] { return fs::path("/usr/lib/norvex/norvex-app"); };
        return c;
    }

    PackageUpdateTest() {
        fs::create_directories(bin());
        fs::create_directories(calls());
        fs::create_directories(temp());
        env.set("PATH", bin().string());
        env.set("TMPDIR", temp().string());
    }
    void tool(const std::string& name, int code) {
        write_text(bin() / name, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (calls() / name).string() + "'\nexit " +
                                     std::to_string(code) + "\n");
        fs::permissions(bin() / name, fs::perms(0755));
    }
    // Records its arguments, the mode and the bytes of the package file it was given.
    void pkexec(int code) {
        const std::string c = calls().string();
        write_text(bin() / "pkexec", "#!/bin/sh\nPATH=/usr/bin:/bin\nfor last; do :; done\nprintf '%s\\n' \"$@\" > '" +
                                         c + "/pkexec'\nstat -c %a \"$last\" > '" + c + "/mode'\ncp \"$last\" '" + c +
                                         "/package'\nexit " + std::to_string(code) + "\n");
        fs::permissions(bin() / "pkexec", fs::perms(0755));
    }
    std::string apply() {
        try {
            apply_linux_package_update(config());
            return "ok";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    bool temp_is_empty() const { return fs::is_empty(temp()); }
};

TEST_F(PackageUpdateTest, DetectionAsksTheToolsInOrder) {
    struct Case {
        std::vector<std::pair<std::string, int>> tools;
        Json kind;
    };
    const std::vector<Case> cases = {
        {{}, nullptr},
        {{{"dpkg", 1}, {"rpm", 1}, {"pacman", 1}}, nullptr},
        {{{"dpkg", 0}, {"rpm", 0}}, "deb"},
        {{{"dpkg", 1}, {"rpm", 0}, {"pacman", 0}}, "rpm"},
        {{{"pacman", 0}}, "pacman"},
    };
    base::rt::WorkerPool pool{1};
    Wakeups w;
    CommandDispatcher d{pool, w};
    add_package_update_commands(d, config());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind.dump());
        fs::remove_all(bin());
        fs::create_directories(bin());
        for (const auto& [name, code] : c.tools) tool(name, code);
        auto a = testing::call(d, "get_linux_package_kind");
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.value, c.kind);
    }
    // the owner query names the running executable as one argument
    EXPECT_EQ(read_text(calls() / "dpkg"), "-S\n/usr/lib/norvex/norvex-app\n");
    EXPECT_EQ(read_text(calls() / "pacman"), "-Qo\n/usr/lib/norvex/norvex-app\n");
}

TEST_F(PackageUpdateTest, AssetChoice) {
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
    const std::vector<Case> cases = {
        {"rpm", {"norvex-1.0.x86_64.rpm.sig", "norvex-1.0.aarch64.rpm", "norvex-1.0.x86_64.rpm"}, "norvex-1.0.x86_64.rpm"},
        {"pacman", {"other-1.0-1-x86_64.pkg.tar.zst", "norvex-1.0-1-x86_64.pkg.tar.zst"}, "norvex-1.0-1-x86_64.pkg.tar.zst"},
        {"deb", {"norvex_1.0_x86_64.deb", "norvex-1.0.x86_64.rpm"}, std::nullopt},
        {"deb", {"norvex_1.0_amd64.deb.sha256", "norvex_1.0_amd64.deb"}, "norvex_1.0_amd64.deb"},
    };
    for (const auto& c : cases) {
        const auto list = names(c.assets);
        const ReleaseAsset* a = pick_asset(list, *package_kind(c.kind));
        EXPECT_EQ(a ? std::optional<std::string>(a->name) : std::nullopt, c.chosen) << c.kind;
    }
}

TEST_F(PackageUpdateTest, DownloadUrlsMustBeHttpsOnAnAllowedHostWithoutCredentials) {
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
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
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

TEST_F(PackageUpdateTest, InstallsAVerifiedPackageThroughPkexec) {
    tool("dpkg", 0);
    pkexec(0);
    Scenario s;
    s.release_body = Json{{"tag_name", "v2"},
                          {"assets",
                           {asset("norvex_2.0_amd64.deb.sig", "https://evil.example/files/sig", nullptr),
                            asset("norvex_2.0_amd64.deb", "https://releases.norvex.app/hop",
                                  "sha256:" + sha256_hex(s.package))}}}
                         .dump();
    s.redirect = "https://objects.releases.norvex.app/files/norvex_2.0_amd64.deb";
    host->set(s);
    ASSERT_EQ(apply(), "ok");

    const std::string args = read_text(calls() / "pkexec");
    const std::string prefix = "dpkg\n-i\n" + temp().string() + "/norvex-update-";
    ASSERT_EQ(args.rfind(prefix, 0), 0u) << args;
    const std::string file = args.substr(8, args.size() - 9);  // "dpkg\n-i\n" FILE "\n"
    EXPECT_EQ(file.size(), (temp() / "norvex-update-XXXXXX.deb").string().size()) << file;
    EXPECT_TRUE(file.ends_with(".deb"));
    EXPECT_EQ(read_text(calls() / "mode"), "600\n");
    EXPECT_EQ(read_text(calls() / "package"), s.package);
    EXPECT_TRUE(temp_is_empty());
    EXPECT_EQ(host->downloads(), std::vector<std::string>{"objects.releases.norvex.app"});
    EXPECT_EQ(host->release_headers(), std::make_pair(std::string("norVex-updater"), std::string("application/vnd.github+json")));
    const auto lines = logs.take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[norvex] apply_linux_package_update: downloading https://releases.norvex.app/hop");
    EXPECT_EQ(lines[1], "[norvex] apply_linux_package_update: pkexec dpkg -i " + file);
    EXPECT_EQ(lines[2], "[norvex] apply_linux_package_update: installed, ready to relaunch");
}

TEST_F(PackageUpdateTest, EveryRefusalLeavesNothingInstalled) {
    const std::string pkg = "the package bytes";
    const std::string good = "sha256:" + sha256_hex(pkg);
    const std::string deb = "norvex_2.0_amd64.deb";
    auto release = [](Json assets) { return Json{{"assets", assets}}.dump(); };
    struct Case {
        std::string what;
        std::function<void(Scenario&)> setup;
        std::string error;
        bool downloads = false;  // whether the package was fetched before the refusal
    };
    const std::vector<Case> cases = {
        {"error answer", [](Scenario& s) { s.release_status = 404; s.release_body = R"({"message":"Not Found"})"; },
         "Unexpected response from GitHub: missing field `assets`"},
        {"not json", [](Scenario& s) { s.release_body = "<html>"; }, "Unexpected response from GitHub: "},
        {"duplicate digest",
         [&](Scenario& s) {
             s.release_body = R"({"assets":[{"name":")" + deb +
                              R"(","browser_download_url":"https://releases.norvex.app/files/a","digest":")" + good +
                              R"(","digest":null}]})";
         },
         "Unexpected response from GitHub: duplicate field `digest`"},
        {"no asset", [&](Scenario& s) { s.release_body = release({asset("norvex_2.0_x86_64.deb", "https://releases.norvex.app/files/a", good)}); },
         "No amd64 deb asset found on the latest release"},
        {"plain http", [&](Scenario& s) { s.release_body = release({asset(deb, "http://releases.norvex.app/files/a", good)}); },
         "Refusing to download from an untrusted host"},
        {"user name", [&](Scenario& s) { s.release_body = release({asset(deb, "https://me@releases.norvex.app/files/a", good)}); },
         "Refusing to download from an untrusted host"},
        {"other host", [&](Scenario& s) { s.release_body = release({asset(deb, "https://evil.example/files/a", good)}); },
         "Refusing to download from an untrusted host"},
        {"redirect off the list",
         [&](Scenario& s) {
             s.release_body = release({asset(deb, "https://releases.norvex.app/hop", good)});
             s.redirect = "https://evil.example/files/a";
         },
         "Refusing to download from an untrusted host"},
        {"no digest", [&](Scenario& s) { s.release_body = release({asset(deb, "https://releases.norvex.app/files/a", Json(Json::value_t::discarded))}); },
         "Release asset has no checksum on file; refusing to install", true},
        {"null digest", [&](Scenario& s) { s.release_body = release({asset(deb, "https://releases.norvex.app/files/a", nullptr)}); },
         "Release asset has no checksum on file; refusing to install", true},
        {"wrong digest",
         [&](Scenario& s) {
             s.release_body = release({asset(deb, "https://releases.norvex.app/files/a", good)});
             s.package = "tampered";
         },
         "Downloaded package does not match the release's checksum", true},
    };
    tool("dpkg", 0);
    pkexec(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scenario s;
        s.package = pkg;
        c.setup(s);
        host->set(s);
        const std::string got = apply();
        EXPECT_EQ(got.substr(0, c.error.size()), c.error);
        if (c.error.ends_with(": ")) {
            EXPECT_GT(got.size(), c.error.size());
        }
        EXPECT_EQ(!host->downloads().empty(), c.downloads);
        EXPECT_FALSE(fs::exists(calls() / "pkexec"));
        EXPECT_TRUE(temp_is_empty());
    }
}

TEST_F(PackageUpdateTest, SizeLimitIsInclusive) {
    tool("rpm", 0);
    pkexec(0);
    PackageUpdateConfig c = config();
    c.max_bytes = 1000;
    for (const std::size_t size : {std::size_t{1000}, std::size_t{1001}}) {
        Scenario s;
        s.package = std::string(size, 'p');
        s.release_body = Json{{"assets", {asset("norvex-2.0.x86_64.rpm", "https://dl.releases.norvex.app/files/r",
                                                "sha256:" + sha256_hex(s.package))}}}
                             .dump();
        host->set(s);
        fs::remove(calls() / "pkexec");
        std::string got = "ok";
        try {
            apply_linux_package_update(c);
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, size == 1000 ? "ok" : "Release asset is larger than expected; refusing to install");
        EXPECT_EQ(fs::exists(calls() / "pkexec"), size == 1000);
    }
    EXPECT_EQ(kMaxPackageBytes, 314'572'800u);
}

TEST_F(PackageUpdateTest, InstallFailuresNameTheToolAndCleanUp) {
    const std::string pkg(70'000, 'z');  // more than one write
    struct Case {
        std::string kind;
        std::optional<int> pkexec_code;  // none: no pkexec on PATH
        std::string error;
        std::string args;  // pkexec's arguments before the file
    };
    const std::vector<Case> cases = {
        {"pacman", 126, "pacman exited with exit status: 126", "pacman\n-U\n--noconfirm\n"},
        {"rpm", 1, "rpm exited with exit status: 1", "rpm\n-U\n"},
        {"deb", std::nullopt, "Could not launch pkexec: No such file or directory", ""},
        {"snap", 0, "Unsupported package manager: snap", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        fs::remove(bin() / "pkexec");
        fs::remove(calls() / "pkexec");
        if (c.pkexec_code) pkexec(*c.pkexec_code);
        EXPECT_EQ(install_package(pkg, c.kind), c.error);
        if (!c.args.empty()) {
            const std::string args = read_text(calls() / "pkexec");
            EXPECT_EQ(args.rfind(c.args + temp().string() + "/norvex-update-", 0), 0u) << args;
            EXPECT_EQ(read_text(calls() / "package"), pkg);
        }
        EXPECT_TRUE(temp_is_empty());
    }
    env.set("TMPDIR", (tmp.path() / "missing").string());
    EXPECT_EQ(install_package(pkg, "deb"), "Could not create temp file: No such file or directory");
}

TEST_F(PackageUpdateTest, UnreachableAndUnsupported) {
    EXPECT_EQ(apply(), "Not a supported native package install");
    tool("dpkg", 0);
    base::http::set_routing(base::http::Routing{norvex::testing::test_ca_pem(), {"::127.0.0.1:1"}});
    const std::string got = apply();
    host->restore_routing();
    EXPECT_EQ(got.rfind("Could not reach GitHub: ", 0), 0u) << got;
}

}  // namespace
}  // namespace norvex::app
