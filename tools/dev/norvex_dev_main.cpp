#include <iostream>
#include <string>
#include <vector>

#include "tools/dev/subcommands.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return norvex::tools::run_dev_tool(args, std::cout, std::cerr);
}
