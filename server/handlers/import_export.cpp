#include "server/handlers/import_export.hpp"

#include <system_error>

#include "base/files.hpp"
#include "base/text.hpp"
#include "core/export/bibtex_import.hpp"
#include "core/storage/queries/projects.hpp"
#include "core/storage/queries/search.hpp"
#include "server/handlers/frame.hpp"
#include "server/handlers/ok_answer.hpp"
#include "server/wire/bodies.hpp"

namespace norvex::server {

Json handle_import_bibtex(AppState& state, const std::optional<Json>& body) {
    const auto b = wire::ImportBibtexBody::read(body);
    const std::string text = base::decode_utf8_lossy(wire::decode_upload_base64(b.file_b64));
    auto ids = run_db(state, [&](base::sql::Connection& conn) { return core::import_bibtex(conn, text, b.project_id); });
    Json answer = Json::object();
    answer["saved_count"] = ids.size();
    answer["source_ids"] = std::move(ids);
    return answer;
}

Json handle_export_project_format(AppState& state, const RouteRequest& request, const std::string& id,
                                  core::ExportWriter writer) {
    require_local_origin(request);
    const int64_t project_fk = parse_int_segment(id);
    const auto dest = request.query.find("dest_path");
    if (dest == request.query.end() || dest->second.empty()) {
        throw RouteError(400, "dest_path is required for in-process export");
    }
    const std::string text = run_db(state, [&](base::sql::Connection& conn) {
        const auto project = core::require_project(conn, project_fk);
        return writer(core::query_paper_rows_in(conn, project.source_fks));
    });
    // Through a temporary file and a rename: a failed write leaves an earlier export whole.
    try {
        base::write_file_atomic(dest->second, text, 0644);
    } catch (const std::system_error& e) {
        throw RouteError(500, e.what());
    }
    return ok_answer(true);
}

}  // namespace norvex::server
