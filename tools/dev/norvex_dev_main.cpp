#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tools/dev/subcommands.hpp"
#include "tools/sources_fixtures/dev_routing.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        // Lets every subcommand reach the loopback stand-ins of the metadata services.
        norvex::tools::apply_dev_source_routing_from_env();
    } catch (const std::exception& e) {
        std::cerr << "norvex-dev: NORVEX_DEV_SOURCES: " << e.what() << "\n";
        return 2;
    }
    return norvex::tools::run_dev_tool(args, std::cout, std::cerr);
}
