/*
 * Answers the editor's routes: creates and lists projects, loads one project's document and runs
 * file operations in a project's vault folder. Path, query and body are parsed before run_db, so
 * malformed input never takes the library lock, and each JSON answer is built from values that
 * run_db has returned. A file operation uses the library only to check that its note is a vault
 * project.
 */
#include "server/handlers/editor_vault.hpp"

#include "core/error/service_error.hpp"
#include "core/storage/queries/notes.hpp"
#include "core/vault/editor_vault.hpp"
#include "server/handlers/frame.hpp"
#include "server/wire/bodies.hpp"

namespace norvex::server {

namespace {

using base::sql::Connection;
using core::ServiceError;

[[noreturn]] void project_not_found() { throw RouteError(404, "Editor project not found"); }

// Takes the operation by value so that path and file contents can be moved on instead of copied.
// The switch has no default, so a compiler with switch warnings reports a wire kind that is not
// mapped here.
core::VaultFsOp to_vault_op(wire::FsOp op) {
    core::VaultFsOp out;
    switch (op.kind) {
        case wire::FsOp::Kind::List: out.kind = core::VaultFsOp::List; break;
        case wire::FsOp::Kind::ReadFile: out.kind = core::VaultFsOp::ReadFile; break;
        case wire::FsOp::Kind::WriteFile: out.kind = core::VaultFsOp::WriteFile; break;
        case wire::FsOp::Kind::Mkdir: out.kind = core::VaultFsOp::Mkdir; break;
        case wire::FsOp::Kind::Remove: out.kind = core::VaultFsOp::Remove; break;
    }
    out.path = std::move(op.path);
    out.data = std::move(op.data);
    out.binary = op.binary;
    out.recursive = op.recursive;
    return out;
}

}  // namespace

Json handle_create_editor_project(AppState& state, const std::optional<Json>& body) {
    auto b = wire::CreateEditorProjectBody::read(body);
    if (b.project_name.empty()) throw RouteError(422, "project_name must not be empty");
    const auto made = run_db(state, [&](Connection& conn) {
        return core::create_editor_project(conn, state.vault_dir, b.project_name, b.main_file, b.source_id,
                                           b.project_id);
    });
    Json out = Json::object();
    out["noteId"] = made.note_id;
    out["projectName"] = made.project_name;
    out["mainFile"] = made.main_file;
    return out;
}

Json handle_list_editor_projects(AppState& state, const QueryMap& query) {
    // Optional filter: without the parameter, nullopt is handed to the listing.
    const auto project_id = query_param_i64(query, "project_id");
    const auto entries = run_db(state, [&](Connection& conn) { return core::list_editor_projects(conn, project_id); });
    Json list = Json::array();
    for (const auto& e : entries) list.push_back(e.to_json());
    Json out = Json::object();
    out["projects"] = std::move(list);
    return out;
}

Json handle_get_editor_project_doc(AppState& state, const std::string& note_id) {
    const int64_t id = parse_int_segment(note_id);
    const auto doc =
        run_db(state, [&](Connection& conn) { return core::load_editor_project(conn, state.vault_dir, id); });
    if (!doc) project_not_found();
    return doc->to_json();
}

Json handle_editor_vault_fs(AppState& state, const RouteRequest& request, const std::string& note_id) {
    // First of all checks, so a remote caller gets 403 whether or not its id and body are well
    // formed.
    require_local_origin(request);
    const int64_t id = parse_int_segment(note_id);
    auto op = to_vault_op(wire::FsOp::read(request.body));
    const bool project = run_db(state, [&](Connection& conn) { return core::is_vault_note(conn, id); });
    // An id that is no vault note ends here, before any file operation is tried for it.
    if (!project) project_not_found();
    // The file work runs after the library lock is released.
    try {
        return core::run_vault_fs_op(state.vault_dir, id, op);
    } catch (const ServiceError& e) {
        // A missing file is a 404 of its own, worded apart from the missing project above. Every
        // other ServiceError becomes 400 here, in place of the status the router would have picked
        // for its kind.
        if (e.kind() == ServiceError::NotFound) throw RouteError(404, "Not found: " + e.message());
        throw RouteError(400, e.display());
    }
}

}  // namespace norvex::server
