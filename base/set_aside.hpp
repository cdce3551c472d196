#pragma once

#include <filesystem>

namespace norvex::base {

// Moves a file that cannot be read as what it should be out of the way, so that a sound one can
// take its place and nothing of the old is lost: renamed to "<file>.damaged-<UTC stamp>", or
// with "-2", "-3", … behind that when the name is taken. Answers the new name;
// std::system_error when the rename fails.
std::filesystem::path set_aside_damaged(const std::filesystem::path& file);

}  // namespace norvex::base
