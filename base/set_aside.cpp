/*
 * Renames a damaged file to a stamped name beside it and reports a failed rename as an exception.
 */
#include "base/set_aside.hpp"

#include <string>
#include <system_error>

#include "base/time.hpp"

namespace norvex::base {

namespace fs = std::filesystem;

fs::path set_aside_damaged(const fs::path& file) {
    const std::string stem = file.string() + ".damaged-" + format_file_stamp(utc_now());
    fs::path aside = stem;
    std::error_code ec;
    for (int n = 2; n < 1000; ++n) {
        // symlink_status does not follow links, so a dangling link still counts as a taken name.
        const auto type = fs::symlink_status(aside, ec).type();
        if (type == fs::file_type::not_found || type == fs::file_type::none) break;
        aside = stem + "-" + std::to_string(n);
    }
    fs::rename(file, aside, ec);
    if (ec) throw std::system_error(ec, "set aside " + file.string());
    return aside;
}

}  // namespace norvex::base
