#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sql/sql.hpp"
#include "core/formats/source_paper.hpp"
#include "core/storage/rows.hpp"

namespace norvex::core {

// Building blocks shared by every writer of papers. Except for insert_paper, none opens a
// transaction: they run inside the caller's "BEGIN IMMEDIATE" … "COMMIT". All throw
// ServiceError (database failures as Internal with SQLite's message).

using TagList = std::optional<std::vector<std::string>>;
using OrcidList = std::optional<std::vector<std::optional<std::string>>>;

// The compact JSON array form of the AUTHORS, TAGS and CATEGORIES columns.
std::string json_string_list(const std::vector<std::string>& items);

struct StoredVersion {
    std::string source_id;
    int64_t version = 0;
};

// Stores one version in its own immediate transaction. Storing a version that is already
// stored changes nothing but bringing a trashed root back.
StoredVersion insert_paper(base::sql::Connection& conn, const SourcePaper& paper, const TagList& extra_tags = {});
void insert_paper_tx(base::sql::Connection& conn, const SourcePaper& paper, const TagList& extra_tags = {});

// The root's SOURCE_FK, creating the root or reviving a trashed one (with its full text).
int64_t upsert_paper_root(base::sql::Connection& conn, std::string_view source_id);

// Replaces the version's author links by `authors` (positions from 0), creating authors as
// needed, filling ORCIDs that are still empty, and deleting the old authors left with no paper
// and never enriched.
void relink_paper_authors(base::sql::Connection& conn, int64_t paper_id, const std::vector<std::string>& authors,
                          const OrcidList& orcids);

// (PAPER_ID, VERSION) of one paper's versions.
using VersionKeys = std::vector<std::pair<int64_t, int64_t>>;
// PAPER_ID and VERSION of every stored version of the paper, of any status.
VersionKeys version_keys(base::sql::Connection& conn, std::string_view source_id);
// The tag list of the paper's latest active version; none when it has none.
std::optional<std::vector<std::string>> latest_paper_tags(base::sql::Connection& conn, std::string_view source_id);

// Replaces the tag links of the given versions by `labels` (none: no links).
void relink_paper_tags(base::sql::Connection& conn, const VersionKeys& versions, std::string_view source_id,
                       const TagList& labels);

// Rebuilds the paper's papers_fts rows from paper_index_text (none while it is trashed).
void resync_paper_fts(base::sql::Connection& conn, std::string_view source_id);

std::optional<PaperRoot> get_paper_root(base::sql::Connection& conn, std::string_view source_id);

// ProjectNotFound for a missing project, ProjectDeleted for a deleted one; archived is fine.
void require_active_project(base::sql::Connection& conn, int64_t project_fk);

// Adds the roots to the project (existing memberships stay); no project check.
void add_paper_to_project(base::sql::Connection& conn, int64_t project_fk, const std::vector<int64_t>& source_fks);

// require_active_project, then adds the paper when it has a root.
void link_paper_to_project(base::sql::Connection& conn, int64_t project_fk, std::string_view source_id);

}  // namespace norvex::core
