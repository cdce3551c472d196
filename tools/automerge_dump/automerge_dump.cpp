// Prints a saved document (or concatenated change chunks) as JSON: heads, changes and the
// tree with conflicts, in the same shape the oracle harness prints.
//
//   automerge_dump FILE

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "automerge/inspect.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: automerge_dump FILE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "automerge_dump: cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        auto doc = norvex::automerge::Document::load(bytes);
        std::cout << norvex::automerge::inspect_json(doc) << "\n";
    } catch (const std::exception& e) {
        std::fprintf(stderr, "automerge_dump: %s\n", e.what());
        return 1;
    }
    return 0;
}
