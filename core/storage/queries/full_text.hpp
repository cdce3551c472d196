#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sql/sql.hpp"
#include "core/storage/rows.hpp"

namespace norvex::core {

struct FullTextUpdate {
    std::string source_id;
    std::string text;  // may be empty: the source was fetched and held no TeX
    int64_t version = 0;
};

struct FullTextRefresh {
    std::string source_id;
    int64_t version = 0;
    bool indexed = false;
    std::optional<uint64_t> chars;     // present exactly when indexed
    std::optional<std::string> reason;  // present exactly when not indexed
};

// The latest versions of active arXiv papers that were never fetched and have a PDF URL.
// The arXiv id prefix and the PDF path marker are part of the text because both are constants.
inline constexpr const char* FULL_TEXT_PENDING_CLAUSE =
    "FROM latest_papers WHERE COALESCE(downloaded_source, 0) = 0 AND source_id GLOB 'arxiv:*' AND url GLOB '*/pdf/*'";

// Stores the text of one version and marks it fetched. An empty text never replaces a
// stored one; PaperNotFound for a version that is not in the library.
FullTextRefresh refresh_full_text(base::sql::Connection& conn, const FullTextUpdate& update);

FullTextRefresh already_indexed_refresh(const PaperRow& row);

// The row's arXiv PDF URL, from which the TeX source URL is derived; BadRequest otherwise.
std::string_view tex_source_url(const PaperRow& row);

int64_t count_full_text_pending(base::sql::Connection& conn);

}  // namespace norvex::core
