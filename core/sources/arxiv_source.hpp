#pragma once

// The TeX source archive of an arXiv paper downloaded into a folder, published under its name
// only whole. Its address and file name come from arxiv_politeness.hpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace norvex::core {

inline constexpr uint64_t kMaxSourceArchiveBytes = 209'715'200;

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
