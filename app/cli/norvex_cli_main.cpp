// norvex-cli pdf-meta <file>: prints the file's `Extracted` record as one JSON object and exits
// 0; a usage error or an unreadable file exits 1 (the caller then takes nothing as extracted).

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "base/json.hpp"
#include "core/pdf/pdfium_library.hpp"

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "pdf-meta") {
        std::fputs("usage: norvex-cli pdf-meta <file.pdf>\n", stderr);
        return 1;
    }
    std::string bytes;
    try {
        bytes = norvex::base::read_file(argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "norvex-cli: %s\n", e.what());
        return 1;
    }
    std::string json = norvex::core::extract_in_process(bytes).to_json().dump();
    std::fwrite(json.data(), 1, json.size(), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
