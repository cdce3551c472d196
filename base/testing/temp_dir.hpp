#pragma once

#include <filesystem>
#include <string>

namespace norvex::testing {

// A private directory under the system temporary folder, removed with everything in it when
// the object goes away. Tests use it as their data directory.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The repository root (NORVEX_SOURCE_DIR wins, so tests run from anywhere under CTest).
std::filesystem::path source_dir();

// A file of the published test vectors kept beside the checkout in ../shared/testdata.
// Returns an empty path when that folder is absent; callers then GTEST_SKIP naming the file.
std::filesystem::path shared_testdata(const std::string& relative);

// Reads a whole file; fails the current test when it cannot be read.
std::string read_file(const std::filesystem::path& p);

}  // namespace norvex::testing
