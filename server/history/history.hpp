#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "base/sql/sql.hpp"
#include "core/service/app_state.hpp"
#include "server/router/request.hpp"
#include "server/wire/answers.hpp"
#include "server/wire/bodies.hpp"
#include "share/model/member_entries.hpp"
#include "share/model/model.hpp"

namespace norvex::server {

using core::AppState;
using wire::HistoryDiffAnswer;
using wire::JsonBody;
using wire::MetaChange;

// Lower-cased member id and actor ids → name, from the entries that carry a non-empty name;
// later entries win.
std::unordered_map<std::string, std::string> display_names(const std::vector<share::model::AllowlistEntry>& entries);
// From <data dir>/relay_allowlist.json; a missing, unreadable or malformed file gives none.
std::unordered_map<std::string, std::string> read_display_names();

// A diff text of at most 2000 bytes, else its longest prefix up to 2000 bytes that ends on a
// character boundary, then "…".
std::string truncate_diff_text(std::string_view text);
// Appends {field, from, to} (both cut) when the texts differ before cutting.
void push_field_change(std::vector<MetaChange>& out, std::string_view field, std::string_view before,
                       std::string_view after);

// {changes: [{hash, actor, time, message, mine, display_name}], device_actor}. A document that
// does not exist lists no changes.
Json history_list(const std::filesystem::path& dir, std::string_view name);
// What the change `at` did, against the document at its dependencies.
Json history_diff(AppState& state, const std::filesystem::path& dir, std::string_view name, const QueryMap& query);
// The folder under `share_dir` whose "<share id>.automerge" holds a share's document: hosted,
// received, encrypted, then encrypted received. RouteError 404 "share {} not found" when the id
// is no plain file name or no folder holds it.
std::filesystem::path parse_share_id_segment(const std::filesystem::path& share_dir, std::string_view share_id);
// {actor}: this device's actor as lower-case hex, or null.
Json device_actor_json();

// Fills the library keys of the diff's entries; a failed lookup leaves its keys empty.
void db_history_diff_local_ids(base::sql::Connection& conn, HistoryDiffAnswer& diff);

// The document at the given change hashes. A value that does not fit the schema is 422 naming
// the field; other failures are the share layer's answers.
share::model::SharedProject load_history_doc_at(const std::filesystem::path& dir, std::string_view name,
                                                const std::vector<std::string>& hashes);

// RouteError 404 "change {to} not in {name}" unless `to` is one of the document's changes.
void require_change_in_history(const std::filesystem::path& dir, std::string_view name, const std::string& to);

// POST /api/history/library/restore and /api/history/project/{id}/restore.
Json handle_restore_library_history(AppState& state, const JsonBody& body);
Json handle_restore_project_history(AppState& state, const std::string& id, const JsonBody& body);

}  // namespace norvex::server
