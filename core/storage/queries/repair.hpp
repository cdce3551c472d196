#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sql/sql.hpp"
#include "core/formats/source_paper.hpp"

namespace norvex::core {

struct RepairRequest {
    int64_t source_fk = 0;
    SourcePaper paper;                 // the paper's new identity and latest metadata
    std::optional<std::string> actor;  // when given, the repair is recorded in PAPER_REPAIRS
};

// Rewrites one paper in place in one transaction: a new source_id on the root, every version
// and the tag links, and the record's metadata, authors and tags on the latest version. The
// root keeps its key, so everything attached to it stays. A missing root changes nothing; an
// identifier that another paper has fails and changes nothing.
void repair_paper_identity(base::sql::Connection& conn, const RepairRequest& request);

// The root's key, creating it or bringing a trashed one back, in its own transaction.
int64_t ensure_paper_root(base::sql::Connection& conn, std::string_view source_id);

}  // namespace norvex::core
