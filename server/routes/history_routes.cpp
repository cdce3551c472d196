#include "core/config/config.hpp"
#include "server/handlers/frame.hpp"
#include "server/history/history.hpp"
#include "server/journal/journal.hpp"
#include "server/routes/groups.hpp"
#include "share/model/doc_files.hpp"

namespace norvex::server {
namespace {

std::filesystem::path share_history_dir() { return core::data_dir() / share::model::kShareDirName; }

}  // namespace

// The library's and the projects' histories are the journal's documents; the document name
// comes from the route alone ("library", or "p" and the parsed id).
std::span<const Route> history_routes() {
    static const Route kRoutes[] = {
        {"GET", "/api/history/library", [](const RouteCall&) { return history_list(journal_dir(), "library"); }},
        {"GET", "/api/history/library/diff",
         [](const RouteCall& c) { return history_diff(c.state, journal_dir(), "library", c.query()); }},
        // The actor names this device's own changes; a peer must not take it for its own.
        {"GET", "/api/history/actor",
         [](const RouteCall& c) {
             require_local_origin(c.request);
             return device_actor_json();
         }},
        {"GET", "/api/history/project/{id}",
         [](const RouteCall& c) { return history_list(journal_dir(), project_doc_name(parse_int_segment(c.param(0)))); }},
        {"GET", "/api/history/project/{id}/diff",
         [](const RouteCall& c) {
             const auto name = project_doc_name(parse_int_segment(c.param(0)));
             return history_diff(c.state, journal_dir(), name, c.query());
         }},
        // A share's history is read only: its document is the sharing layer's, never restored here.
        {"GET", "/api/history/share/{id}",
         [](const RouteCall& c) {
             const std::string id = c.param(0);
             return history_list(parse_share_id_segment(share_history_dir(), id), id);
         }},
        {"GET", "/api/history/share/{id}/diff",
         [](const RouteCall& c) {
             const std::string id = c.param(0);
             return history_diff(c.state, parse_share_id_segment(share_history_dir(), id), id, c.query());
         }},
        {"POST", "/api/history/library/restore",
         [](const RouteCall& c) { return handle_restore_library_history(c.state, c.body()); }},
        {"POST", "/api/history/project/{id}/restore",
         [](const RouteCall& c) { return handle_restore_project_history(c.state, c.param(0), c.body()); }},
    };
    return kRoutes;
}

}  // namespace norvex::server
