/*
 * Reads single projects and decodes raw rows into ProjectRow, which the listing code also relies
 * on. A raw row passes through the status and timestamp decoding here before anyone sees it, and
 * its paper keys come from a separate loader that takes a list of projects. Status words are
 * matched exactly in both directions of use, stored rows and given text, but fail with different
 * error kinds.
 */
#include "core/storage/queries/project_records.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/error/service_error.hpp"
#include "core/formats/quoting.hpp"
#include "core/storage/queries/in_list.hpp"
#include "core/storage/queries/row_query.hpp"

namespace norvex::core {

using base::sql::Connection;

std::optional<ProjectRow> get_project_row(Connection& conn, int64_t project_fk, bool with_papers) {
    return service_call([&]() -> std::optional<ProjectRow> {
        // Built once, since the text does not vary, and reused as the key of the cached statement.
        static const std::string sql = fmt::format("SELECT {} WHERE PROJECT_FK = ?", PROJECT_COLUMNS);
        const auto raw = base::sql::first_row(conn.cached(sql).bind_all(project_fk), ProjectRow::from_row);
        if (!raw) return std::nullopt;
        ProjectRow row = finish_project_row(*raw);
        if (with_papers) {
            // The loader leaves out a project with no active papers, so a missing entry means an
            // empty list, not an error.
            auto papers = load_project_source_fks(conn, {project_fk});
            if (auto it = papers.find(project_fk); it != papers.end()) row.source_fks = std::move(it->second);
        }
        return row;
    });
}

ProjectRow finish_project_row(const RawProjectRow& raw) {
    ProjectRow row;
    row.project_fk = raw.project_fk;
    row.name = raw.name;
    row.description = raw.description.value_or("");
    if (raw.color) row.color = static_cast<int32_t>(*raw.color);
    // Matching is case-sensitive: a stored 'Active' throws. select_project_rows decodes row by
    // row, so one such row fails its whole listing.
    if (raw.status == "active") {
        row.status = ProjectStatus::Active;
    } else if (raw.status == "archived") {
        row.status = ProjectStatus::Archived;
    } else if (raw.status == "deleted") {
        row.status = ProjectStatus::Deleted;
    } else {
        throw ServiceError(ServiceError::Internal, "unknown project status " + base::debug_quote(raw.status));
    }
    row.created_at = parse_sql_timestamp(raw.created_at);
    row.updated_at = parse_sql_timestamp(raw.updated_at);
    if (raw.archived_at) row.archived_at = parse_sql_timestamp(*raw.archived_at);
    row.share_id = raw.share_id;
    return row;
}

std::map<int64_t, std::vector<int64_t>> load_project_source_fks(Connection& conn,
                                                                const std::vector<int64_t>& project_fks) {
    return service_call([&] {
        std::map<int64_t, std::vector<int64_t>> out;
        // The inner join drops links without a root and the status test drops inactive papers.
        // Ordering by the link's own key keeps link order: links 12, 11, 10 with 11 deleted give
        // 12, 10.
        query_in_chunks(conn,
                        "SELECT p2p.PROJECT_FK, p2p.SOURCE_FK FROM PROJECT_TO_PAPER p2p JOIN PAPER_ROOTS r ON "
                        "r.SOURCE_FK = p2p.SOURCE_FK WHERE p2p.PROJECT_FK IN (",
                        ") AND r.STATUS = 'active' ORDER BY p2p.PROJECT_TO_PAPER_FK", project_fks,
                        [&](const base::sql::Row& row) { out[row.get_i64(0)].push_back(row.get_i64(1)); });
        return out;
    });
}

bool project_exists(Connection& conn, int64_t project_fk) {
    // Selects a constant, so the answer rests on whether a row came back; STATUS is not looked at.
    return query_value<int64_t>(conn, "SELECT 1 FROM PROJECT WHERE PROJECT_FK = ?1", project_fk).has_value();
}

ProjectStatus parse_project_status(std::string_view text) {
    if (text == "active") return ProjectStatus::Active;
    if (text == "archived") return ProjectStatus::Archived;
    if (text == "deleted") return ProjectStatus::Deleted;
    throw ServiceError(ServiceError::Validation,
                       fmt::format("Invalid status {}. Use 'active', 'archived', or 'deleted'.", quote_literal(text)));
}

}  // namespace norvex::core
