/*
 * Checks file names one code point at a time, and renames PDFs so that the size cache learns of
 * each rename that succeeded.
 */
#include "core/service/files.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#include "base/files.hpp"
#include "base/text.hpp"
#include "core/storage/queries/pdf_storage.hpp"

namespace norvex::core {

namespace fs = std::filesystem;

bool validate_file_name(std::string_view name) {
    if (name.empty() || name.size() > 255 || name.front() == '.') return false;
    if (name.find("..") != std::string_view::npos) return false;
    size_t pos = 0;
    while (pos < name.size()) {
        const char32_t c = base::next_code_point(name, pos);
        if (c == U'/' || c == U'\\' || c == U':') return false;
        // Code points are compared, not bytes: the second byte of "Ü" (C3 9C) lies in the C1
        // range, yet U+00DC passes.
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
    }
    return true;
}

void relocate_pdf_file(const fs::path& pdf_dir, const fs::path& from, const fs::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) base::throw_io_error(errno, "rename", from);
    std::error_code ec;
    const auto size = fs::file_size(to, ec);
    // The rename has already happened here, so an unreadable size is passed on as nullopt instead
    // of being thrown.
    PdfSizeCache::instance().renamed(pdf_dir, from, to, ec ? std::nullopt : std::optional<uint64_t>(size));
}

}  // namespace norvex::core
