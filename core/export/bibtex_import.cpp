/*
 * Turns a parse result into stored papers and optional project links, reporting parse and link
 * failures as ServiceError.
 */
#include "core/export/bibtex_import.hpp"

#include <fmt/format.h>

#include "core/error/service_error.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/queries/paper_store.hpp"

namespace norvex::core {

std::vector<std::string> import_parsed_bibtex(base::sql::Connection& conn, const BibtexParse& parsed,
                                              std::optional<int64_t> project_fk) {
    if (project_fk) require_active_project(conn, *project_fk);
    // A parse failure arrives as the string alternative; past this check the std::get below finds
    // the papers.
    if (auto* error = std::get_if<std::string>(&parsed)) throw ServiceError(ServiceError::BadRequest, *error);
    auto ids = save_papers_batch(conn, std::get<std::vector<SourcePaper>>(parsed));
    if (project_fk && !ids.empty()) {
        // The papers are already stored here, so the rethrown error carries their count.
        try {
            link_papers_to_project(conn, *project_fk, ids);
        } catch (const std::exception& e) {
            throw ServiceError(ServiceError::PaperLink,
                               fmt::format("{} paper(s) were imported but could not be linked: {}", ids.size(), e.what()));
        }
    }
    return ids;
}

std::vector<std::string> import_bibtex(base::sql::Connection& conn, std::string_view text,
                                       std::optional<int64_t> project_fk) {
    // Parsing runs before the project check, yet its error travels inside the result, so a missing
    // project is still reported first.
    return import_parsed_bibtex(conn, parse_bibtex(text), project_fk);
}

}  // namespace norvex::core
