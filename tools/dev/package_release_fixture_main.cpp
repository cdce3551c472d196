// norvex-package-release-fixture <dir> <routing-file>: the application's latest release on a
// loopback HTTPS server under the release hosts' names, for trying the native package update
// from the About page. It builds a real .deb of version 0.7.0 with dpkg-deb, signs it with a
// key made here by the minisign tool, and lays out in <dir>:
//   release.json         what the release host answers (the page's own check reads it too)
//   package-update.json  serve's --package-update file: that key and the seam's programs
//   bin/                 the seam: a pkexec stand-in that runs the real dpkg into root/ instead
//                        of asking for root, and a dpkg owner query that claims the executable
//   root/                the scratch system the package lands in
// It writes the routing file norvex-dev reads through NORVEX_DEV_SOURCES, prints "ready", and
// serves until standard input closes. The line "sign stranger" re-signs the package with a key
// nobody trusts, "sign release" with the release key again; each is answered "ok".

#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "app/commands/package_update.hpp"
#include "base/codec/hex.hpp"
#include "base/crypto/sha2.hpp"
#include "base/files.hpp"
#include "base/http/testing/loopback_server.hpp"
#include "base/json.hpp"
#include "base/minisign/testing/test_signer.hpp"
#include "tools/sources_fixtures/dev_routing.hpp"

namespace {

namespace fs = std::filesystem;
using norvex::base::Json;

[[noreturn]] void die(const std::string& why) {
    std::cerr << "norvex-package-release-fixture: " << why << "\n";
    std::exit(1);
}

void write_program(const fs::path& file, const std::string& text) {
    norvex::base::write_file_atomic(file, text, 0755);
    fs::permissions(file, fs::perms(0755));
}

// The seam: the package tool runs unprivileged into the scratch root; nothing else is run.
std::string pkexec_seam(const fs::path& root) {
    const std::string r = root.string();
    return "#!/bin/sh\n"
           "PATH=/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin; export PATH\n"
           "tool=\"$(basename \"$1\")\"; shift\n"
           "[ \"$tool\" = dpkg ] || exit 127\n"
           "exec /usr/bin/dpkg --root='" + r + "' --admindir='" + r + "/var/lib/dpkg' --force-not-root "
           "--force-script-chrootless --log=/dev/null \"$@\"\n";
}

std::string build_deb(const fs::path& build) {
    const std::string arch(norvex::app::package_kind("deb")->arch);
    const fs::path tree = build / "deb";
    fs::create_directories(tree / "DEBIAN");
    fs::create_directories(tree / "opt/norvex");
    norvex::base::write_file_atomic(tree / "DEBIAN/control",
                                    "Package: norvex-app\nVersion: 0.7.0\nArchitecture: " + arch +
                                        "\nMaintainer: norvex-dev <dev@norvex.invalid>\nDescription: norVex desktop app\n");
    norvex::base::write_file_atomic(tree / "opt/norvex/norvex-app", "window 0.7.0 (deb)\n");
    const fs::path out = build / ("norvex-app_0.7.0_" + arch + ".deb");
    const auto r = norvex::testing::run_tool({"/usr/bin/dpkg-deb", "--root-owner-group", "-b", tree.string(), out.string()});
    if (r.exit_code != 0) die("dpkg-deb failed: " + r.output);
    return out.string();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: norvex-package-release-fixture <dir> <routing-file>\n";
        return 2;
    }
    const fs::path dir = fs::absolute(argv[1]);
    for (const char* sub : {"keys", "build", "bin", "root/var/lib/dpkg/updates", "root/var/lib/dpkg/info"})
        fs::create_directories(dir / sub);
    norvex::base::write_file_atomic(dir / "root/var/lib/dpkg/status", "");

    auto release_key = norvex::testing::TestSigner::make(dir / "keys", "release");
    auto stranger = norvex::testing::TestSigner::make(dir / "keys", "stranger");
    if (!release_key || !stranger) die("the minisign tool is missing");
    const std::string deb = build_deb(dir / "build");
    const std::string name = fs::path(deb).filename().string();
    const std::string package = norvex::base::read_file(deb);

    std::mutex mutex;
    std::map<std::string, std::string> files{{name, package}, {name + ".sig", release_key->sign_file(deb)}};
    const Json release = {
        {"tag_name", "v0.7.0"},
        {"html_url", "https://releases.norvex.app/norvex-dev/norVex/releases/tag/v0.7.0"},
        {"assets",
         {{{"name", name},
           {"browser_download_url", "https://releases.norvex.app/files/" + name},
           {"size", package.size()},
           {"digest", "sha256:" + norvex::base::codec::encode_hex(norvex::base::crypto::sha256(package))}},
          {{"name", name + ".sig"}, {"browser_download_url", "https://dl.releases.norvex.app/files/" + name + ".sig"}}}}};
    norvex::base::write_file_atomic(dir / "release.json", release.dump());

    write_program(dir / "bin/pkexec", pkexec_seam(dir / "root"));
    write_program(dir / "bin/dpkg", "#!/bin/sh\n[ \"$1\" = -S ] && exit 0\nexit 1\n");
    const Json serve_config = {{"pubkey", release_key->public_key_base64()},
                               {"tool_dir", (dir / "bin").string()},
                               {"pkexec", (dir / "bin/pkexec").string()},
                               {"executable", "/opt/norvex/norvex-app"}};
    norvex::base::write_file_atomic(dir / "package-update.json", serve_config.dump(), 0600);

    norvex::testing::LoopbackHttpsServer server({"api.releases.norvex.app", "releases.norvex.app", "dl.releases.norvex.app",
                                                 "objects.releases.norvex.app"});
    const std::string release_text = release.dump();
    server.server().Get("/repos/norvex-dev/norVex/releases/latest", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(release_text, "application/json");
    });
    server.server().Get(R"(/files/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        auto it = files.find(req.matches[1]);
        if (it == files.end()) {
            res.status = 404;
            return;
        }
        res.set_content(it->second, "application/octet-stream");
    });
    server.start();
    norvex::tools::DevRouting routing;
    routing.routing = server.routing();
    norvex::base::write_file_atomic(argv[2], norvex::tools::dev_routing_to_json(routing));
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line != "sign stranger" && line != "sign release") continue;
        const auto& signer = line == "sign stranger" ? *stranger : *release_key;
        {
            std::lock_guard lock(mutex);
            files[name + ".sig"] = signer.sign_file(deb);
        }
        std::cout << "ok" << std::endl;
    }
    return 0;
}
