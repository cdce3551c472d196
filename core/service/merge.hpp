#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sql/sql.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/paper_ids.hpp"

namespace norvex::core {

struct MergeOutcome {
    int64_t winner_source_fk = 0;
    std::string winner_source_id;
    std::string merged_source_id;
    uint64_t notes_moved = 0;
    uint64_t annotations_moved = 0;
    uint64_t memberships_moved = 0;
    uint64_t memberships_collapsed = 0;
    uint64_t reading_statuses_moved = 0;
    uint64_t versions_transplanted = 0;
    uint64_t versions_collapsed = 0;
    std::vector<std::string> tags_added;
    uint64_t pdfs_renamed = 0;
    uint64_t pdfs_adopted = 0;
    uint64_t pdfs_deleted = 0;
    uint64_t pdfs_kept_external = 0;
    uint64_t pdfs_missing = 0;
};

// (version, stored PDF path) of a root's versions, ascending.
using VersionList = std::vector<std::pair<int64_t, std::optional<std::string>>>;
// (old path, new path) of every file moved, in order.
using RenameJournal = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;

// Joins the loser into the winner: versions only the loser has move over, shared versions
// collapse onto the winner's rows (its PDF adopted when the winner's is unusable), notes,
// annotations, memberships, reading statuses, tags and saved picks follow, and the loser's
// root is deleted. PDF files are moved before the transaction and moved back when it does not
// commit; loser files made redundant are deleted after it. Conflict when the papers are the
// same, trashed, the loser is shared, or either changed while the merge was prepared.
MergeOutcome merge_papers(base::sql::Connection& conn, const std::filesystem::path& pdf_dir, const PaperRef& winner,
                          const PaperRef& loser);

// PaperNotFound when the reference names no paper.
int64_t paper_ref_to_source_fk(base::sql::Connection& conn, const PaperRef& ref);
// (source_id, status); PaperNotFound carrying the key.
std::pair<std::string, std::string> read_root_identity(base::sql::Connection& conn, int64_t source_fk);
// Conflict when the paper belongs to a project with a share id.
void check_not_in_shared_project(base::sql::Connection& conn, int64_t source_fk, std::string_view source_id);
VersionList list_versions_with_pdf(base::sql::Connection& conn, int64_t source_fk);
// The labels of the highest version.
std::vector<std::string> latest_tags(base::sql::Connection& conn, int64_t source_fk);
std::optional<std::string> read_saved_ids_json(base::sql::Connection& conn);
void write_saved_ids_json(base::sql::Connection& conn, std::string_view text);

// Moves every journalled file back, last move first; one text per move that failed.
std::vector<std::string> undo_pdf_renames(const std::filesystem::path& pdf_dir, const RenameJournal& journal);
// The error itself, or Internal naming the renames that could not be undone as well.
ServiceError with_undo_failures(const ServiceError& error, const std::vector<std::string>& failures);

}  // namespace norvex::core
