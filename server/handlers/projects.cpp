/*
 * Reads, trims and checks path ids and bodies before calling run_db, so a request refused at that
 * stage has written nothing. Storage reports trouble as ServiceError; where a handler wants a 400
 * it catches that and throws a RouteError, and other kinds pass through unchanged. Adding and
 * removing a single paper go through the same storage call and differ in the function handed to
 * it. The bulk route returns its failures as a list in the answer.
 */
#include "server/handlers/projects.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/queries/project_list.hpp"
#include "core/storage/queries/project_records.hpp"
#include "core/storage/queries/projects.hpp"
#include "server/handlers/frame.hpp"
#include "server/handlers/ok_answer.hpp"
#include "server/wire/answers.hpp"
#include "server/wire/bodies.hpp"

namespace norvex::server {

namespace {

using base::sql::Connection;
using core::ServiceError;

std::string trimmed(std::string_view text) {
    return std::string(base::trim(text));
}

// The word "all" skips the parsing and leaves filter.status unset.
std::vector<core::ProjectPapers> db_list_projects(Connection& conn, const std::string& status) {
    core::ProjectFilter filter;
    if (status != "all") {
        try {
            filter.status = core::parse_project_status(status);
        } catch (const ServiceError&) {
            return {};  // an unknown word lists nothing rather than failing the page
        }
    }
    auto rows = core::list_projects(conn, filter);
    // Fixes the order by ascending project_fk, whatever order list_projects gave, before the
    // papers are resolved for the rows.
    std::sort(rows.begin(), rows.end(),
              [](const core::ProjectRow& a, const core::ProjectRow& b) { return a.project_fk < b.project_fk; });
    return core::resolve_project_papers(conn, rows);
}

}  // namespace

// Replaces the parser's own error with one fixed text, so creating and updating a project answer a
// bad colour alike.
int32_t read_color_hex(std::string_view text) {
    try {
        return core::parse_color_hex(text);
    } catch (const ServiceError&) {
        throw RouteError(400, "Invalid color_hex");
    }
}

Json handle_list_projects(AppState& state, const QueryMap& query) {
    const std::string* given = query_param(query, "status");
    const std::string status = given != nullptr ? *given : "active";
    const auto projects = run_db(state, [&](Connection& conn) { return db_list_projects(conn, status); });
    return wire::projects_json(wire::to_project_answers(projects));
}

Json handle_get_project(AppState& state, const std::string& id) {
    const int64_t project_fk = parse_int_segment(id);
    const auto answer = run_db(state, [&](Connection& conn) {
        auto row = core::get_project_with_tags(conn, project_fk);
        // This check must come before the next line, which dereferences row.
        if (!row) throw ServiceError::project_not_found(project_fk);
        // resolve_project_papers works on a list, so the single row goes in as a list of one and
        // the first result is moved out of the temporary vector.
        return std::move(core::resolve_project_papers(conn, {*row}).front());
    });
    return wire::to_project_answer(answer).to_json();
}

Json handle_create_project(AppState& state, const std::optional<Json>& body) {
    auto b = wire::ProjectCreateBody::read(body);
    core::NewProject project;
    project.name = trimmed(b.name);
    // Tested after trimming, so a name of spaces alone is refused as well.
    if (project.name.empty()) throw RouteError(400, "name cannot be blank");
    if (b.color_hex) project.color = read_color_hex(*b.color_hex);
    project.description = trimmed(b.description);
    project.tags = std::move(b.project_tags);
    const int64_t id = run_db(state, [&](Connection& conn) { return core::create_project(conn, project); });
    Json out = Json::object();
    // Sends back the trimmed name that was stored, which can differ from the one in the body.
    out["project"] = Json::object({{"id", id}, {"name", project.name}});
    return out;
}

Json handle_update_project(AppState& state, const std::string& id, const std::optional<Json>& body) {
    const int64_t project_fk = parse_int_segment(id);
    auto b = wire::ProjectUpdateBody::read(body);
    core::ProjectChanges changes;
    changes.project_fk = project_fk;
    // An unknown word is an error here, with the parser's message kept, whereas the list route
    // answers it with an empty list.
    if (b.status) {
        try {
            changes.status = core::parse_project_status(*b.status);
        } catch (const ServiceError& e) {
            throw RouteError(400, e.display());
        }
    }
    // Only a body that names "color_hex" touches the colour: null clears it.
    if (body && body->is_object() && body->contains("color_hex")) {
        // An empty b.color_hex cannot tell a missing key from a null one, which is why the raw
        // body is asked first. {"color_hex": null} gets here and assigns an empty optional, while
        // {"name": "x"} never does and leaves changes.color untouched.
        changes.color = b.color_hex ? std::optional<int32_t>(read_color_hex(*b.color_hex)) : std::nullopt;
    }
    if (b.name) {
        changes.name = trimmed(*b.name);
        // A body without a name skips this check, so leaving the name out is allowed but blanking
        // it is not.
        if (changes.name->empty()) throw RouteError(400, "name cannot be blank");
    }
    if (b.description) changes.description = trimmed(*b.description);
    changes.tags = std::move(b.project_tags);
    try {
        run_db(state, [&](Connection& conn) { core::update_project(conn, changes); });
    } catch (const ServiceError& e) {
        // These two kinds are answered as a bad request with the storage layer's message.
        if (e.kind() == ServiceError::ProjectDeleted || e.kind() == ServiceError::Validation) {
            throw RouteError(400, e.display());
        }
        // A bare throw passes on the caught exception itself, so its kind is still there for
        // whoever handles it.
        throw;
    }
    return ok_answer(true);
}

Json handle_delete_project(AppState& state, const std::string& id) {
    const int64_t project_fk = parse_int_segment(id);
    run_db(state, [&](Connection& conn) {
        // The check and the status change share one run_db call. An unknown id ends in
        // project_not_found instead of an ok answer, and the status is not touched.
        if (!core::project_exists(conn, project_fk)) throw ServiceError::project_not_found(project_fk);
        core::set_project_status(conn, project_fk, core::ProjectStatus::Deleted);
    });
    return ok_answer(true);
}

Json handle_add_project_paper(AppState& state, const std::string& id, const std::optional<Json>& body) {
    const int64_t project_fk = parse_int_segment(id);
    const auto b = wire::ProjectAddPaperBody::read(body);
    const auto change = run_db(state, [&](Connection& conn) {
        // The operation is passed as a function pointer. The removal route makes the same call
        // with remove_papers_from_project, so a change to change_project_paper affects both.
        return core::change_project_paper(conn, project_fk, b.source_id, &core::add_papers_to_project);
    });
    return wire::project_add_result_json({project_fk, b.source_id, static_cast<uint64_t>(change.paper_count)});
}

Json handle_remove_project_paper(AppState& state, const std::string& id, const std::string& sid) {
    const int64_t project_fk = parse_int_segment(id);
    const auto change = run_db(state, [&](Connection& conn) {
        return core::change_project_paper(conn, project_fk, sid, &core::remove_papers_from_project);
    });
    return wire::project_add_result_json({project_fk, sid, static_cast<uint64_t>(change.paper_count)});
}

Json handle_add_project_papers_bulk(AppState& state, const std::string& id, const std::optional<Json>& body) {
    const int64_t project_fk = parse_int_segment(id);
    const auto b = wire::ProjectAddPapersBulkBody::read(body);
    // The call returns what could not be added, so a partial failure still gives a normal answer
    // with "ok" false and the list under "failed".
    auto failed = run_db(state, [&](Connection& conn) {
        return core::add_papers_to_project(conn, project_fk, b.source_ids);
    });
    Json out = Json::object();
    // Must be read before the next line moves the list away. An empty list means ok is true.
    out["ok"] = failed.empty();
    out["failed"] = std::move(failed);
    return out;
}

}  // namespace norvex::server
