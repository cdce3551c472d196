/*
 * Finds the external programs and packages that tests compare against, and reports what is absent.
 * The look-ups search PATH or a node_modules folder and pass each miss to note_missing_oracle,
 * which fails the current test only when the environment demands oracles. The caller still gets an
 * empty or false result and has to handle it.
 */
#include "base/testing/oracles.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

namespace norvex::testing {

namespace fs = std::filesystem;

namespace {

// Every executable called `name` in the folders of PATH, in PATH order.
std::vector<fs::path> on_path(const std::string& name) {
    std::vector<fs::path> out;
    const char* path = std::getenv("PATH");
    if (path == nullptr) return out;
    std::string_view rest = path;
    for (;;) {
        const size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // An empty PATH entry means the current directory, so "/bin::/usr/bin" also searches ".".
        const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / name;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) out.push_back(candidate);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return out;
}

// Wraps a path for the shell; a single quote closes the string, is escaped and reopens it, so it's
// becomes 'it'\''s'.
std::string quoted(const fs::path& p) {
    std::string out = "'";
    for (char c : p.string()) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

bool oracles_required() {
    const char* v = std::getenv("NORVEX_REQUIRE_ORACLES");
    return v != nullptr && std::string_view(v) == "1";
}

void note_missing_oracle(const std::string& what) {
    if (oracles_required()) ADD_FAILURE() << what << " is missing, and this run requires it (NORVEX_REQUIRE_ORACLES=1)";
}

std::optional<fs::path> oracle_program(const std::string& name) {
    auto found = on_path(name);
    if (found.empty()) {
        note_missing_oracle("the " + name + " command (not on PATH)");
        return std::nullopt;
    }
    return found.front();
}

bool node_package_oracle(const fs::path& project, const std::string& package) {
    // Looked up before the package test, and not joined to it by a short circuit, so that one run
    // reports both misses.
    const bool node = oracle_program("node").has_value();
    std::error_code ec;
    const fs::path installed = project / "node_modules" / package;
    const bool present = fs::is_directory(installed, ec);
    if (!present) note_missing_oracle("the npm package " + package + " (" + installed.string() + ")");
    return node && present;
}

std::optional<fs::path> python3_with_modules(std::initializer_list<std::string> modules) {
    std::string imports;
    std::string names;
    for (const auto& m : modules) {
        imports += (imports.empty() ? "import " : ", ") + m;
        names += (names.empty() ? "" : ", ") + m;
    }
    // Tries each interpreter by really importing: modules a and b run "import a, b", and exit
    // status 0 selects that python3.
    for (const auto& python : on_path("python3")) {
        const std::string cmd = quoted(python) + " -c '" + imports + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) return python;
    }
    note_missing_oracle("a python3 on PATH with the modules " + names);
    return std::nullopt;
}

}  // namespace norvex::testing
