#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sql/sql.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/rows.hpp"

namespace norvex::core {

// The library's sort orders: by published date (undated papers last in both directions), by
// when the paper was added (SOURCE_FK), by title ignoring letter case.
enum class PaperSort { Published, Added, Title };

// " ORDER BY …" with paper_id in the same direction as the last key, so pages never overlap.
std::string order_by(PaperSort sort, bool descending);

// One page of the latest version of every active paper, optionally of one project's papers.
std::vector<PaperRow> list_latest_papers(base::sql::Connection& conn, std::optional<int64_t> limit, int64_t offset,
                                         std::optional<int64_t> project, PaperSort sort, bool descending);

// The paper a reference names (a SourceId is resolved first; version 0 means the latest).
std::optional<PaperRow> get_paper(base::sql::Connection& conn, const PaperRef& ref);

// Appends the tags the paper does not carry yet (exact comparison) to every version and
// returns the new list; PaperNotFound when it has no latest version.
std::vector<std::string> add_paper_tags(base::sql::Connection& conn, std::string_view source_id,
                                        const std::vector<std::string>& tags);

// Turns a NotFound error raised while `source_id` was looked up into PaperNotFound for it.
[[noreturn]] void paper_not_found_for(const ServiceError& error, std::string_view source_id);

// The stored full text of one version, none when missing.
std::optional<std::string> full_text_for_version(base::sql::Connection& conn, std::string_view source_id, int64_t version);

// Which of the ids are active papers of the library, each once.
std::vector<std::string> saved_source_ids(base::sql::Connection& conn, const std::vector<std::string>& ids);

// Trimmed, without blanks and repeats, in input order.
std::vector<std::string> distinct_trimmed(const std::vector<std::string>& texts);

}  // namespace norvex::core
