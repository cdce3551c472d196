#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sql/sql.hpp"
#include "core/storage/rows.hpp"

namespace norvex::core {

struct NewProject {
    std::string name;
    std::string description;
    std::vector<std::string> tags;
    std::vector<int64_t> source_fks;
    std::optional<int32_t> color;
};

struct ProjectChanges {
    int64_t project_fk = 0;
    std::optional<std::string> name;
    std::optional<std::string> description;
    // Absent: leave the colour; present but empty: clear it; present with a value: set it.
    std::optional<std::optional<int32_t>> color;
    // When present, the wanted tag set.
    std::optional<std::vector<std::string>> tags;
    std::optional<ProjectStatus> status;
};

struct ProjectPaperChange {
    std::string source_id;  // as the caller gave it
    int64_t project_fk = 0;
    int64_t paper_count = 0;  // active papers after the change
    bool done = true;
};

// add_papers_to_project or remove_papers_from_project: returns the ids that named no paper.
using ProjectPaperOperation = std::vector<std::string> (*)(base::sql::Connection&, int64_t,
                                                           const std::vector<std::string>&);

// The project with its active papers and its tags.
std::optional<ProjectRow> get_project_with_tags(base::sql::Connection& conn, int64_t project_fk);
// ProjectNotFound when missing.
ProjectRow require_project(base::sql::Connection& conn, int64_t project_fk);
// ProjectNotFound when missing, BadRequest "Project {} is not in trash." unless deleted.
void require_trashed_project(base::sql::Connection& conn, int64_t project_fk);

// "#ff", "##ff" and "ff" are 255; after any leading "#", a hexadecimal number from -80000000 to
// ffffffff, kept as its 32-bit pattern ("ffffffff" and "-1" are both -1).
// Internal "bad colour hex \"…\": <reason>" otherwise.
int32_t parse_color_hex(std::string_view text);

// Validation "name cannot be blank" for a blank name. Tags are added after the project and its
// papers are committed; their failure is reported although the project stays.
int64_t create_project(base::sql::Connection& conn, const NewProject& project);

// A deleted project only changes by being made active again (ProjectDeleted otherwise). Tag
// changes are committed before the row is written.
void update_project(base::sql::Connection& conn, const ProjectChanges& changes);

// Any status, any transition; a missing project is left alone.
void set_project_status(base::sql::Connection& conn, int64_t project_fk, ProjectStatus status);

bool write_project_fields(base::sql::Connection& conn, int64_t project_fk, std::string_view name,
                          std::string_view description, std::optional<int32_t> color, ProjectStatus status,
                          std::optional<base::Timestamp> archived_at);
void rewrite_project_row(base::sql::Connection& conn, const ProjectRow& row);

// Each returns the project's labels after the change.
std::vector<std::string> add_project_tag(base::sql::Connection& conn, int64_t project_fk,
                                         const std::vector<std::string>& labels);
std::vector<std::string> remove_project_tag(base::sql::Connection& conn, int64_t project_fk,
                                            const std::vector<std::string>& labels);

// Returns the ids that named no paper.
std::vector<std::string> remove_papers_from_project(base::sql::Connection& conn, int64_t project_fk,
                                                    const std::vector<std::string>& source_ids);

// One paper in or out; PaperNotFound with the id as given when it names no paper.
ProjectPaperChange change_project_paper(base::sql::Connection& conn, int64_t project_fk, std::string_view source_id,
                                        ProjectPaperOperation operation);

std::optional<int64_t> project_for_share_id(base::sql::Connection& conn, std::string_view share_id);
// The share id the project holds afterwards (the given one or the one it had); none when the
// project does not exist.
std::optional<std::string> set_share_id_if_unset(base::sql::Connection& conn, int64_t project_fk,
                                                 std::string_view share_id);
// Frees the id from trashed projects, refuses one a live project holds (ProjectImport), then
// sets it unless the project already has one.
void bind_project_share_id(base::sql::Connection& conn, int64_t project_fk, std::string_view share_id);
bool clear_share_id(base::sql::Connection& conn, std::string_view share_id);

}  // namespace norvex::core
