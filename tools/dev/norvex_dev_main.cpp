#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/sources/pdf_link.hpp"
#include "tools/dev/subcommands.hpp"
#include "tools/sources_fixtures/dev_routing.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // This tool is built beside the other tools, not beside the application: the PDF worker
    // and the PDF library are looked up in the application's folder, as the application does.
    norvex::core::set_application_dir(NORVEX_APP_BUILD_DIR);
    try {
        // Lets every subcommand reach the loopback stand-ins of the metadata services.
        norvex::tools::apply_dev_source_routing_from_env();
    } catch (const std::exception& e) {
        std::cerr << "norvex-dev: NORVEX_DEV_SOURCES: " << e.what() << "\n";
        return 2;
    }
    // The end-to-end checks serve PDF links on 127.0.0.1; with this set, the link import takes
    // loopback for a public address so that those links can be followed at all.
    if (const char* v = std::getenv("NORVEX_DEV_LINKS_LOOPBACK_PUBLIC"); v != nullptr && std::string(v) == "1") {
        norvex::core::treat_loopback_as_public_for_tests(true);
    }
    return norvex::tools::run_dev_tool(args, std::cout, std::cerr);
}
