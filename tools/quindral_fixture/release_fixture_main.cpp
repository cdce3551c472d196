// norvex-release-fixture <routing-file>: serves a generated release of the editor plug-in on a
// loopback HTTPS server under the release host's names, writes the routing file norvex-dev
// and the application read through NORVEX_DEV_SOURCES, and serves until standard input closes.
// The editor build is our own page that speaks the bridge and reports what it saw; the TeX
// Live cache holds made-up files.

#include <iostream>
#include <string>

#include "base/files.hpp"
#include "plugin_quindral/testing/release_fixture.hpp"
#include "tools/sources_fixtures/dev_routing.hpp"

int main(int argc, char** argv) {
    namespace t = norvex::plugin_quindral::testing;
    if (argc != 2) {
        std::cerr << "usage: norvex-release-fixture <routing-file>\n";
        return 2;
    }
    const std::string page = norvex::base::read_file(NORVEX_FIXTURE_EDITOR_PAGE);
    t::Release r;
    r.plugin_version = "1.2.0";
    r.editor_zip = t::make_zip({{"editor.html", page}, {"404.html", "<!doctype html><p>not found</p>"}});
    r.texlive_zip = t::make_zip({{"cache/cmr10.tfm", "made-up font metrics"}, {"cache/article.cls", "% made-up class"}});
    t::ReleaseHost host;
    host.set(r);
    host.start();
    norvex::tools::DevRouting routing;
    routing.routing = host.routing();
    norvex::base::write_file_atomic(argv[1], norvex::tools::dev_routing_to_json(routing));
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
