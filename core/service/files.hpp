#pragma once

#include <filesystem>
#include <string_view>

namespace norvex::core {

// Whether `name` may be used as one file-name component: not empty, not starting with ".",
// no "/", "\\" or ":", no ".." anywhere, no control characters (a NUL would cut the path short
// at the system call) and at most 255 bytes.
bool validate_file_name(std::string_view name);

// Renames a stored PDF within `pdf_dir` and keeps the PDF size cache in step. Throws the
// rename's std::system_error; nothing else fails.
void relocate_pdf_file(const std::filesystem::path& pdf_dir, const std::filesystem::path& from,
                       const std::filesystem::path& to);

}  // namespace norvex::core
