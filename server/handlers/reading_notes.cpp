/*
 * Serves a paper's reading status, notes and annotations, each handler reading its input first and
 * then doing its storage work in one run_db call. The two list routes share a scope read from the
 * query and answer an unknown paper with an empty list. The create routes refuse an empty source
 * id, then look up the paper's key and insert the row in the same call. Reading, changing or
 * deleting a single note or annotation that does not exist gives a 404.
 */
#include "server/handlers/reading_notes.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/annotations.hpp"
#include "core/storage/queries/notes.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/reading.hpp"
#include "server/handlers/frame.hpp"
#include "server/handlers/ok_answer.hpp"
#include "server/router/query.hpp"
#include "server/wire/bodies.hpp"

namespace norvex::server {

namespace {

using base::sql::Connection;
using core::ServiceError;

// The query every list of a paper's notes or annotations takes.
struct PaperScope {
    std::string source_id;  // exact, as received
    // Empty when the query names no project; handed on to the list query as it is, together with
    // all_projects.
    std::optional<int64_t> project_id;
    bool all_projects = false;
};

// Refuses a missing source_id but does not test for an empty one, unlike require_source_id on the
// create routes.
PaperScope read_paper_scope(const QueryMap& query) {
    const std::string* sid = query_param(query, "source_id");
    if (sid == nullptr) throw RouteError(422, "Missing required query parameter: source_id");
    return {*sid, query_param_i64(query, "project_id"), query_param_bool(query, "all_projects")};
}

// Catches the empty string only; the id is not trimmed, so one made of spaces goes on to the
// lookup.
void require_source_id(const std::string& source_id) {
    if (source_id.empty()) throw RouteError(422, "source_id must not be empty");
}

// Shared by the note routes so that their 404 text is the same. Being noreturn, it lets callers
// use the note right after their check without an else branch.
[[noreturn]] void note_not_found(int64_t id) {
    throw RouteError(404, fmt::format("Note {} not found", id));
}

}  // namespace

Json handle_put_reading_status(AppState& state, const std::string& sid, const std::optional<Json>& body) {
    const auto b = wire::ReadingStatusPutBody::read(body);
    core::ReadingStatus status;
    // The words are matched exactly and by case, so "Read" falls through to the 422, which quotes
    // the word received.
    if (b.status == "unread") {
        status = core::ReadingStatus::Unread;
    } else if (b.status == "reading") {
        status = core::ReadingStatus::Reading;
    } else if (b.status == "read") {
        status = core::ReadingStatus::Read;
    } else {
        throw RouteError(422, fmt::format("Invalid reading status {}. Use 'unread', 'reading', or 'read'.",
                                          base::debug_quote(b.status)));
    }
    const int64_t applied = run_db(state, [&](Connection& conn) { return core::set_reading_status(conn, sid, status); });
    Json out = Json::object();
    out["ok"] = true;
    // The number from storage is reported as it came. "ok" is true whatever it is, so a caller who
    // needs to know whether anything changed must look at this field.
    out["applied"] = applied;
    return out;
}

Json handle_list_reading_statuses(AppState& state) {
    Json statuses = run_db(state, [](Connection& conn) { return core::list_reading_status(conn); });
    Json out = Json::object();
    out["statuses"] = std::move(statuses);
    return out;
}

Json handle_list_notes(AppState& state, const QueryMap& query) {
    const PaperScope scope = read_paper_scope(query);
    // The return type is spelled out because the bare {} for an unknown paper gives the compiler
    // nothing to deduce it from.
    const auto rows = run_db(state, [&](Connection& conn) -> std::vector<core::NoteRow> {
        const auto root = core::get_paper_root(conn, scope.source_id);
        // A paper that is not in the library has no notes to show, so this is an empty list and
        // not a 404.
        if (!root) return {};
        return core::list_notes(conn, {root->source_fk, std::nullopt, scope.project_id, scope.all_projects});
    });
    Json notes = Json::array();
    for (const auto& n : rows) notes.push_back(n.to_json());
    Json out = Json::object();
    out["notes"] = std::move(notes);
    return out;
}

Json handle_get_note(AppState& state, const std::string& id) {
    const int64_t note_sk = parse_int_segment(id);
    const auto note = run_db(state, [&](Connection& conn) { return core::get_note(conn, note_sk); });
    if (!note) note_not_found(note_sk);
    Json out = Json::object();
    out["note"] = note->to_json();
    return out;
}

Json handle_create_note(AppState& state, const std::optional<Json>& body) {
    auto b = wire::NoteCreateBody::read(body);
    require_source_id(b.source_id);
    const auto note = run_db(state, [&](Connection& conn) {
        core::NewNote n;
        // The key is resolved in the same run_db call as the insert, so both work as one step on
        // the same connection.
        n.source_fk = core::find_paper_by_source_id(conn, b.source_id);
        n.paper_id_fk = b.paper_id;
        n.project_fk = b.project_id;
        // The body's text is moved, not copied, which is why b is not const. After this the lambda
        // could not be run a second time with the same content.
        n.title = std::move(b.title);
        n.content = std::move(b.content);
        return core::insert_note(conn, n);
    });
    return note.to_json();
}

Json handle_update_note(AppState& state, const std::string& id, const std::optional<Json>& body) {
    const int64_t note_sk = parse_int_segment(id);
    auto b = wire::NoteUpdateBody::read(body);
    const auto note = run_db(state, [&](Connection& conn) {
        // Title and content are moved out of b here, so this call cannot simply be repeated. An
        // empty result means there is no such note.
        return core::update_note(conn, {note_sk, std::move(b.title), std::move(b.content)});
    });
    if (!note) note_not_found(note_sk);
    return note->to_json();
}

Json handle_delete_note(AppState& state, const std::string& id) {
    const int64_t note_sk = parse_int_segment(id);
    // The vault directory goes along because removing the note can also remove files. The result
    // tells whether a note was found, and false becomes the 404 below.
    const bool deleted =
        run_db(state, [&](Connection& conn) { return core::delete_note_and_vault(conn, state.vault_dir, note_sk); });
    if (!deleted) note_not_found(note_sk);
    Json out = Json::object();
    out["deleted_note_id"] = note_sk;
    return out;
}

Json handle_list_annotations(AppState& state, const QueryMap& query) {
    const PaperScope scope = read_paper_scope(query);
    // Same path as the notes list: the source id is resolved to its root first, and an unknown
    // paper yields no rows.
    const auto rows = run_db(state, [&](Connection& conn) -> std::vector<core::AnnotationRow> {
        const auto root = core::get_paper_root(conn, scope.source_id);
        if (!root) return {};
        return core::list_annotations(conn, {root->source_fk, scope.project_id, scope.all_projects});
    });
    Json annotations = Json::array();
    for (const auto& a : rows) annotations.push_back(a.to_json());
    Json out = Json::object();
    out["annotations"] = std::move(annotations);
    return out;
}

Json handle_create_annotation(AppState& state, const std::optional<Json>& body) {
    auto b = wire::AnnotationCreateBody::read(body);
    require_source_id(b.source_id);
    // Lookup and insert share one call, as for notes, but only the new id is returned and not the
    // whole row.
    const int64_t id = run_db(state, [&](Connection& conn) {
        core::NewAnnotation a;
        a.source_fk = core::find_paper_by_source_id(conn, b.source_id);
        a.project_fk = b.project_id;
        a.anchor = std::move(b.anchor);
        a.comment = std::move(b.comment);
        return core::create_annotation(conn, a);
    });
    Json out = Json::object();
    out["id"] = id;
    return out;
}

Json handle_update_annotation(AppState& state, const std::string& id, const std::optional<Json>& body) {
    const int64_t annotation_sk = parse_int_segment(id);
    auto b = wire::AnnotationUpdateBody::read(body);
    const bool changed = run_db(state, [&](Connection& conn) {
        return core::update_annotation(conn, {annotation_sk, std::move(b.comment), std::move(b.anchor)});
    });
    // update_annotation reports just whether a row was changed, so this route answers ok where the
    // note route returns the updated note.
    if (!changed) throw RouteError(404, "Annotation not found");
    return ok_answer(true);
}

Json handle_delete_annotation(AppState& state, const std::string& id) {
    const int64_t annotation_sk = parse_int_segment(id);
    const bool deleted = run_db(state, [&](Connection& conn) { return core::delete_annotation(conn, annotation_sk); });
    if (!deleted) throw RouteError(404, "Annotation not found");
    return ok_answer(true);
}

}  // namespace norvex::server
