#pragma once

// The TeX source of an arXiv paper: the archive's address and file name derived from the PDF
// link, and the download of the archive into a folder, published under its name only whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvex::core {

inline constexpr uint64_t kMaxSourceArchiveBytes = 209'715'200;

// Every "/pdf/" replaced by "/src/".
std::string pdf_url_to_src_url(std::string_view pdf_url);

// The last "/"-separated segment with every character other than a letter or digit (any
// script), "-", "." and "_" replaced by "_", then "." and the extension.
std::string sanitize_path_component(std::string_view text, std::string_view extension);

// Downloads `url` through the arXiv client into `dir`/`file_name` (created with its parents)
// and answers that path. The body goes to a hidden part file first, renamed into place when
// complete and removed on any failure. Throws ServiceError: Internal for local file failures
// ("mkdir {}: {}", "create {}: {}", "write {}: {}", "flush {}: {}", "rename -> {}: {}"),
// Upstream "GET {} -> HTTP {}", "stream {}: {}", "{} exceeds the {} byte download limit", and the
// arXiv client's own failures.
std::filesystem::path download_arxiv_source(const std::string& url, const std::filesystem::path& dir,
                                            const std::string& file_name,
                                            const std::optional<std::filesystem::path>& data_dir,
                                            uint64_t max_bytes);

}  // namespace norvex::core
