/*
 * Gives tests a scratch directory that lives as long as its object, and finds and reads their
 * input files. Vector paths are built from source_dir, and a missing one is reported through
 * note_missing_oracle before an empty path comes back.
 */
#include "base/testing/temp_dir.hpp"

#include "base/testing/oracles.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

namespace norvex::testing {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "norvex-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable so removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // A folder is visited before the iterator descends into it, so the added rights apply in
        // time. Symlinks are left alone, since permissions would follow them to their target.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path source_dir() {
    // A variable set to nothing counts as unset.
    if (const char* env = std::getenv("NORVEX_SOURCE_DIR"); env != nullptr && *env != '\0') {
        return env;
    }
    return NORVEX_DEFAULT_SOURCE_DIR;
}

std::filesystem::path shared_testdata(const std::string& relative) {
    auto p = source_dir().parent_path() / "shared" / "testdata" / relative;
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) {
        note_missing_oracle("the published test vectors " + p.string());
        return {};
    }
    return p;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << p;
        return {};
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace norvex::testing
