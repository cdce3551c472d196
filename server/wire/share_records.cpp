/*
 * Turns share data into the JSON objects the share routes answer with, and reads a file's
 * modification time as text. The builders hold no state and touch no database: list entries come
 * from an already filled ShareListEntry, the join and detail answers from a SharedProject. Keys
 * are written in the order of the assignments, so moving a line changes the order in which they
 * are added.
 */
#include "server/wire/share_records.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/time.hpp"
#include "share/model/share_json.hpp"

namespace norvex::server::wire {

base::Json share_list_entry_json(const ShareListEntry& e) {
    base::Json o = base::Json::object();
    o["share_id"] = e.share_id;
    o["name"] = e.name;
    // A description that is set but empty is left out like one that was never set.
    if (e.description && !e.description->empty()) o["description"] = *e.description;
    o["paper_count"] = e.paper_count;
    o["note_count"] = e.note_count;
    o["tag_count"] = e.tag_count;
    // Unlike the optional keys further down, synced_at and project_fk stay in the answer as null
    // when they have no value.
    o["synced_at"] = base::json_or_null(e.synced_at);
    o["paused"] = e.paused;
    o["project_fk"] = base::json_or_null(e.project_fk);
    if (e.e2ee) o["e2ee"] = *e.e2ee;
    if (e.member_count) o["member_count"] = *e.member_count;
    if (e.pending) o["pending"] = *e.pending;
    if (e.role) o["role"] = *e.role;
    if (e.revoked) o["revoked"] = *e.revoked;
    if (e.sync_error) o["sync_error"] = *e.sync_error;
    if (e.sync_failing_since) o["sync_failing_since"] = *e.sync_failing_since;
    return o;
}

base::Json share_list_json(const char* key, const std::vector<ShareListEntry>& entries) {
    base::Json list = base::Json::array();
    for (const auto& e : entries) list.push_back(share_list_entry_json(e));
    base::Json o = base::Json::object();
    o[key] = std::move(list);
    return o;
}

base::Json join_answer_json(const share::model::SharedProject& p, bool e2ee) {
    base::Json o = base::Json::object();
    o["share_id"] = p.share_id;
    o["name"] = p.name;
    o["paper_count"] = p.papers.size();
    o["note_count"] = p.notes.size();
    o["tag_count"] = p.tags.size();
    // Written only when true, so a reader must take a missing key as false.
    if (e2ee) o["e2ee"] = true;
    return o;
}

base::Json join_pending_answer_json(const std::string& share_id, const std::string& reason) {
    base::Json o = base::Json::object();
    o["share_id"] = share_id;
    o["e2ee"] = true;
    o["pending"] = true;
    o["reason"] = reason;
    return o;
}

base::Json received_share_answer_json(const share::model::SharedProject& p) {
    base::Json o = base::Json::object();
    o["share_id"] = p.share_id;
    o["name"] = p.name;
    o["description"] = p.description;
    o["color"] = base::json_or_null(p.color);
    o["tags"] = p.tags;
    base::Json papers = base::Json::array();
    for (const auto& paper : p.papers) {
        base::Json x = base::Json::object();
        x["source_id"] = paper.source_id;
        x["version"] = paper.version;
        x["title"] = paper.title;
        x["summary"] = paper.summary;
        x["authors"] = paper.authors;
        x["tags"] = paper.tags;
        // Tells just whether a PDF reference exists; the reference itself is not part of the
        // answer.
        x["has_pdf"] = paper.pdf_blob.has_value();
        papers.push_back(std::move(x));
    }
    o["papers"] = std::move(papers);
    base::Json notes = base::Json::array();
    for (const auto& n : share::model::shared_note_views(p.notes)) notes.push_back(share::model::shared_note_view_json(n));
    o["notes"] = std::move(notes);
    return o;
}

std::optional<std::string> file_synced_at(const std::filesystem::path& p) {
    // With an error code, a missing or unreadable file gives no time instead of an exception.
    std::error_code ec;
    const auto t = std::filesystem::last_write_time(p, ec);
    if (ec) return std::nullopt;
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before it is formatted.
    const auto sys = std::chrono::file_clock::to_sys(t);
    return base::format_utc_timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(sys)) + "+00:00";
}

}  // namespace norvex::server::wire
