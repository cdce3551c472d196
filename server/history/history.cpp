/*
 * Answers what changes a history document has, what one change did, and what the document held at
 * given hashes. A listing labels the changes with names from the allowlist file. A diff loads the
 * states before and after a change, compares the two models, then adds library keys and paper
 * titles. The key lookup must run before the titles are filled in, because both use the same field
 * of an annotation entry. Failures to read a document become RouteErrors, while a failed allowlist
 * read or library lookup only leaves fields empty.
 */
#include "server/history/history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config/config.hpp"
#include "core/config/data_layout.hpp"
#include "core/error/route_error.hpp"
#include "core/storage/queries/in_list.hpp"
#include "server/handlers/frame.hpp"
#include "server/router/query.hpp"
#include "server/wire/share_errors.hpp"
#include "core/service/files.hpp"
#include "share/model/device_actor.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/history.hpp"
#include "share/model/share_error.hpp"

namespace norvex::server {

using base::sql::Connection;
using core::RouteError;
using share::model::ShareError;
using share::model::SharedProject;

std::unordered_map<std::string, std::string> display_names(const std::vector<share::model::AllowlistEntry>& entries) {
    std::unordered_map<std::string, std::string> names;
    for (const auto& e : entries) {
        const auto* full = std::get_if<share::model::AllowlistEntry::Full>(&e.value);
        // Entries of another kind and entries without a name are skipped, so their ids are missing
        // from the map instead of mapping to an empty label.
        if (full == nullptr || !full->name || full->name->empty()) continue;
        names[base::ascii_lower(full->id)] = *full->name;
        // The listed actor ids get the member's name too, because a change carries an actor id and
        // not a member id.
        for (const auto& a : full->actors) names[base::ascii_lower(a)] = *full->name;
    }
    return names;
}

std::unordered_map<std::string, std::string> read_display_names() {
    try {
        // The file is read anew on each call, so an edited allowlist shows in the next listing.
        const auto text = base::read_file(core::data_dir() / core::data_layout::kRelayAllowlistFile);
        return display_names(share::model::read_relay_allowlist(text));
    } catch (const std::exception&) {
        // The file is optional and only labels changes: without it every name is null.
        return {};
    }
}

std::string truncate_diff_text(std::string_view text) {
    constexpr size_t kMax = 2000;
    if (text.size() <= kMax) return std::string(text);
    // text[cut] is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx) the
    // cut moves back, so a character across the limit is dropped whole: with a three-byte
    // character at bytes 1999 to 2001, cut goes from 2000 to 1999 and stops at its lead byte. The
    // index is valid because the text is longer than kMax here.
    size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // The ellipsis comes on top of the limit: its three UTF-8 bytes can make the result 2003 bytes
    // long.
    return std::string(text.substr(0, cut)) + "\u2026";
}

void push_field_change(std::vector<MetaChange>& out, std::string_view field, std::string_view before,
                       std::string_view after) {
    // The full texts are compared, so two that differ only after the cut still give an entry,
    // whose two sides then read the same.
    if (before == after) return;
    out.push_back({std::string(field), truncate_diff_text(before), truncate_diff_text(after)});
}

namespace {

std::optional<std::string> device_actor_text() {
    if (auto a = share::model::device_actor()) return a->hex();
    return std::nullopt;
}

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The changes of a history document. One that cannot be read (damaged bytes, something other
// than a file in its place) is this device's fault, not the caller's: the answer says which
// history it is, and the reader's own words go to the log only.
std::vector<share::model::DocChange> history_changes(const std::filesystem::path& dir, std::string_view name,
                                                     bool missing_is_empty) {
    try {
        return share::model::list_doc_changes(dir, name);
    } catch (const ShareError& e) {
        // A document that does not exist yet is an empty history for a listing, but an error for
        // callers that ask for a particular change in it.
        if (e.kind() == ShareError::NotFound) {
            if (missing_is_empty) return {};
            throw route_error_from_share_error(e);
        }
        base::logf("[norvex] history of {}: {}", name, e.what());
        throw RouteError(500, fmt::format("the history of {} cannot be read; a new one starts with the next change",
                                          name));
    }
}

// Returns a reference into `changes`, so the caller must keep that vector alive and unchanged
// while using it. The hash has to match in full and in the same case; anything else is a 404.
const share::model::DocChange& find_change(const std::vector<share::model::DocChange>& changes, std::string_view name,
                                           std::string_view hash) {
    for (const auto& c : changes) {
        if (c.hash == hash) return c;
    }
    throw RouteError(404, fmt::format("change {} not in {}", hash, name));
}

// The map points at the items instead of copying them, so the vector must outlive it. When a uuid
// occurs twice, try_emplace keeps the first item.
template <typename T>
std::unordered_map<std::string, const T*> by_uuid(const std::vector<T>& items) {
    std::unordered_map<std::string, const T*> out;
    for (const auto& i : items) out.try_emplace(i.uuid, &i);
    return out;
}

// Compares two states of a document: papers are matched by source id, tags by their text, notes
// and annotations by uuid. Entries come out in the order of the model's own lists, since the hash
// sets and maps serve only for lookups. The library keys stay empty here and are filled by
// db_history_diff_local_ids.
HistoryDiffAnswer diff_models(const SharedProject& before, const SharedProject& after) {
    HistoryDiffAnswer d;
    std::unordered_set<std::string> before_ids, after_ids;
    for (const auto& p : before.papers) before_ids.insert(p.source_id);
    for (const auto& p : after.papers) after_ids.insert(p.source_id);
    for (const auto& p : after.papers) {
        if (!before_ids.contains(p.source_id)) d.papers_added.push_back({p.source_id, p.title, std::nullopt});
    }
    for (const auto& p : before.papers) {
        if (!after_ids.contains(p.source_id)) d.papers_removed.push_back({p.source_id, p.title, std::nullopt});
    }
    // A paper in both models whose own fields changed: an edit of its title is a change too.
    std::unordered_map<std::string, const share::model::SharedPaper*> before_papers;
    for (const auto& p : before.papers) before_papers.try_emplace(p.source_id, &p);
    // Turns a list into one text that can be compared and shown: "A" and "B" become "A; B". For a
    // paper's authors and tags a new order therefore counts as a change.
    auto joined = [](const std::vector<std::string>& items) {
        std::string out;
        for (const auto& i : items) out += (out.empty() ? "" : "; ") + i;
        return out;
    };
    for (const auto& p : after.papers) {
        auto it = before_papers.find(p.source_id);
        if (it == before_papers.end()) continue;
        const share::model::SharedPaper& was = *it->second;
        // A missing publication date is compared as empty text, so going from none to an empty one
        // is no change.
        const std::pair<const char*, std::pair<std::string, std::string>> fields[] = {
            {"title", {was.title, p.title}},
            {"authors", {joined(was.authors), joined(p.authors)}},
            {"summary", {was.summary, p.summary}},
            {"published", {was.published.value_or(""), p.published.value_or("")}},
            {"tags", {joined(was.tags), joined(p.tags)}},
        };
        for (const auto& [field, texts] : fields) {
            // Each changed field gets its own entry, so a paper whose title and summary both
            // changed is listed twice, both times under its new title.
            if (texts.first == texts.second) continue;
            d.papers_changed.push_back({p.source_id, p.title, std::nullopt, field, truncate_diff_text(texts.first),
                                        truncate_diff_text(texts.second)});
        }
    }
    // The document's own tags are compared as sets, so putting them in another order gives no
    // entry.
    const std::unordered_set<std::string> before_tags(before.tags.begin(), before.tags.end());
    const std::unordered_set<std::string> after_tags(after.tags.begin(), after.tags.end());
    for (const auto& t : after.tags) {
        if (!before_tags.contains(t)) d.tags_added.push_back(t);
    }
    for (const auto& t : before.tags) {
        if (!after_tags.contains(t)) d.tags_removed.push_back(t);
    }

    const auto before_notes = by_uuid(before.notes);
    const auto after_notes = by_uuid(after.notes);
    for (const auto& n : after.notes) {
        auto it = before_notes.find(n.uuid);
        if (it == before_notes.end()) {
            // An added note has only an after text and a removed one only a before text; the other
            // side stays null.
            d.notes_added.push_back({n.uuid, n.title, std::nullopt, truncate_diff_text(n.body), std::nullopt, std::nullopt});
        } else if (it->second->title != n.title || it->second->body != n.body) {
            // A new title alone is enough to be listed here; the two bodies are then the same.
            d.notes_changed.push_back({n.uuid, n.title, truncate_diff_text(it->second->body), truncate_diff_text(n.body),
                                       std::nullopt, std::nullopt});
        }
    }
    for (const auto& n : before.notes) {
        if (!after_notes.contains(n.uuid)) {
            d.notes_removed.push_back({n.uuid, n.title, truncate_diff_text(n.body), std::nullopt, std::nullopt, std::nullopt});
        }
    }

    const auto before_ann = by_uuid(before.annotations);
    const auto after_ann = by_uuid(after.annotations);
    for (const auto& a : after.annotations) {
        auto it = before_ann.find(a.uuid);
        if (it == before_ann.end()) {
            // The paper's source id is put in the entry's title for now. db_history_diff_local_ids
            // looks the paper up by it, and titles_from_papers then replaces it with the readable
            // title.
            d.annotations_added.push_back(
                {a.uuid, a.paper_source_id, std::nullopt, truncate_diff_text(a.comment), std::nullopt, std::nullopt});
        } else if (it->second->comment != a.comment) {
            // Only the comment text decides whether an annotation present in both states is listed
            // as changed.
            d.annotations_changed.push_back({a.uuid, a.paper_source_id, truncate_diff_text(it->second->comment),
                                             truncate_diff_text(a.comment), std::nullopt, std::nullopt});
        }
    }
    for (const auto& a : before.annotations) {
        if (!after_ann.contains(a.uuid)) {
            d.annotations_removed.push_back(
                {a.uuid, a.paper_source_id, truncate_diff_text(a.comment), std::nullopt, std::nullopt, std::nullopt});
        }
    }

    // A missing color becomes empty text, so setting color 5 where there was none shows as a
    // change from "" to "5".
    auto color_text = [](const std::optional<int64_t>& c) { return c ? std::to_string(*c) : std::string(); };
    push_field_change(d.meta, "name", before.name, after.name);
    push_field_change(d.meta, "description", before.description, after.description);
    push_field_change(d.meta, "color", color_text(before.color), color_text(after.color));
    return d;
}

// Replaces the source id held in each annotation entry's title with the paper's title. Titles from
// `after` overwrite those from `before`, so a renamed paper shows its new name, while a paper
// found only in `before` still names the annotations removed with it. When the paper is unknown or
// its title is empty, the source id stays.
void titles_from_papers(HistoryDiffAnswer& d, const SharedProject& before, const SharedProject& after) {
    std::unordered_map<std::string, std::string> titles;
    for (const auto& p : before.papers) titles[p.source_id] = p.title;
    for (const auto& p : after.papers) titles[p.source_id] = p.title;
    for (auto* list : {&d.annotations_added, &d.annotations_removed, &d.annotations_changed}) {
        for (auto& a : *list) {
            auto it = titles.find(a.title);
            if (it != titles.end() && !it->second.empty()) a.title = it->second;
        }
    }
}

}  // namespace

std::filesystem::path parse_share_id_segment(const std::filesystem::path& share_dir, std::string_view share_id) {
    // The id becomes a file name: anything but one plain component could reach outside the folders.
    if (!core::validate_file_name(share_id)) throw RouteError(404, fmt::format("share {} not found", share_id));
    const std::string file = std::string(share_id) + ".automerge";
    namespace model = share::model;
    for (const std::filesystem::path& dir : {share_dir, share_dir / model::kReceivedDirName,
                                             share_dir / model::kE2eeDirName, model::e2ee_received_dir(share_dir)}) {
        // With an error code, exists does not throw: a folder that cannot be examined counts as
        // not holding the file, and the search goes on to the next one.
        std::error_code ec;
        if (std::filesystem::exists(dir / file, ec)) return dir;
    }
    throw RouteError(404, fmt::format("share {} not found", share_id));
}

// Reads the names and this device's actor once, then labels the changes from them, keeping the
// order in which list_doc_changes gave them.
Json history_list(const std::filesystem::path& dir, std::string_view name) {
    const auto names = read_display_names();
    const auto me = device_actor_text();
    const auto changes = history_changes(dir, name, true);
    Json list = Json::array();
    for (const auto& c : changes) {
        Json o = Json::object();
        o["hash"] = c.hash;
        o["actor"] = c.actor;
        o["time"] = c.time;
        o["message"] = optional_json(c.message);
        // False for every change when this device has no actor.
        o["mine"] = me && *me == c.actor;
        // The keys made by display_names are lower-cased, so the actor has to be lower-cased as
        // well to be found.
        auto it = names.find(base::ascii_lower(c.actor));
        o["display_name"] = it == names.end() ? Json(nullptr) : Json(it->second);
        list.push_back(std::move(o));
    }
    Json out = Json::object();
    out["changes"] = std::move(list);
    out["device_actor"] = optional_json(me);
    return out;
}

Json history_diff(AppState& state, const std::filesystem::path& dir, std::string_view name, const QueryMap& query) {
    const std::string* at = query_param(query, "at");
    if (at == nullptr) throw RouteError(422, "missing ?at=<change hash>");
    const auto changes = history_changes(dir, name, false);
    const auto& change = find_change(changes, name, *at);
    // Only a hash found among the document's own changes is used from here on.
    const auto before = load_history_doc_at(dir, name, change.deps);
    // Loading at one hash gives that change and what it builds on, without changes made
    // concurrently. `before` is the same document at the change's dependencies, so the two states
    // differ by this change alone.
    const auto after = load_history_doc_at(dir, name, {change.hash});
    HistoryDiffAnswer diff = diff_models(before, after);
    try {
        run_db(state, [&](Connection& conn) { db_history_diff_local_ids(conn, diff); });
    } catch (const std::exception&) {
        // The keys only make entries clickable; the diff stands without them.
    }
    // Runs even when the lookup above threw, since the titles come from the two models and not
    // from the library.
    titles_from_papers(diff, before, after);
    return diff.to_json();
}

Json device_actor_json() {
    Json out = Json::object();
    out["actor"] = optional_json(device_actor_text());
    return out;
}

// Collects the source ids and note uuids of the entries, fetches their keys with one chunked query
// for papers and one for notes, and writes the keys back into the entries. An id without a row
// gets null. The two queries fail separately: when the one for notes throws, the papers still get
// their keys.
void db_history_diff_local_ids(Connection& conn, HistoryDiffAnswer& diff) {
    std::vector<std::string> source_ids;
    for (const auto* list : {&diff.papers_added, &diff.papers_removed}) {
        for (const auto& p : *list) source_ids.push_back(p.source_id);
    }
    for (const auto& p : diff.papers_changed) source_ids.push_back(p.source_id);
    for (const auto* list : {&diff.annotations_added, &diff.annotations_removed, &diff.annotations_changed}) {
        // The title still holds the paper's source id at this point.
        for (const auto& a : *list) source_ids.push_back(a.title);
    }
    // Several entries can name the same paper, and std::unique drops only neighbouring repeats, so
    // the ids are sorted first: b, a, b becomes a, b.
    std::sort(source_ids.begin(), source_ids.end());
    source_ids.erase(std::unique(source_ids.begin(), source_ids.end()), source_ids.end());
    std::unordered_map<std::string, int64_t> fks;
    try {
        // Rows with DELETED_AT set are left out, so an entry for a deleted paper gets no key.
        core::query_in_chunks(conn, "SELECT SOURCE_ID, SOURCE_FK FROM PAPER_ROOTS WHERE DELETED_AT IS NULL AND SOURCE_ID IN (",
                              ")", source_ids,
                              [&](const base::sql::Row& r) { fks.emplace(r.get_text(0), r.get_i64(1)); });
    } catch (const std::exception&) {
        // A query that fails part way may already have added rows; clearing them makes the keys of
        // this lookup all or nothing.
        fks.clear();
    }
    std::vector<std::string> uuids;
    for (const auto* list : {&diff.notes_added, &diff.notes_removed, &diff.notes_changed}) {
        for (const auto& n : *list) uuids.push_back(n.uuid);
    }
    std::unordered_map<std::string, int64_t> notes;
    try {
        // The uuids go in without sorting or removing repeats; emplace ignores a row whose uuid is
        // already in the map.
        core::query_in_chunks(conn, "SELECT NOTE_UUID, NOTE_SK FROM NOTE WHERE NOTE_UUID IN (", ")", uuids,
                              [&](const base::sql::Row& r) { notes.emplace(r.get_text(0), r.get_i64(1)); });
    } catch (const std::exception&) {
        notes.clear();
    }
    auto lookup = [](const auto& map, const std::string& key) -> std::optional<int64_t> {
        auto it = map.find(key);
        if (it == map.end()) return std::nullopt;
        return it->second;
    };
    for (auto* list : {&diff.papers_added, &diff.papers_removed}) {
        for (auto& p : *list) p.source_fk = lookup(fks, p.source_id);
    }
    for (auto& p : diff.papers_changed) p.source_fk = lookup(fks, p.source_id);
    for (auto* list : {&diff.notes_added, &diff.notes_removed, &diff.notes_changed}) {
        for (auto& n : *list) n.note_id = lookup(notes, n.uuid);
    }
    for (auto* list : {&diff.annotations_added, &diff.annotations_removed, &diff.annotations_changed}) {
        // The key given to an annotation entry is that of its paper, not of the annotation.
        for (auto& a : *list) a.paper_sfk = lookup(fks, a.title);
    }
}

SharedProject load_history_doc_at(const std::filesystem::path& dir, std::string_view name,
                                  const std::vector<std::string>& hashes) {
    try {
        return share::model::load_project_doc_at(dir, name, hashes);
    } catch (const ShareError& e) {
        // A value of the wrong kind (a title written as a text object, say) is the document's
        // fault, not ours: the answer names where it is, and nothing has been read into the
        // library.
        if (e.field()) {
            throw RouteError(422, fmt::format("malformed history document {}: {}: {}", name, *e.field(), e.text()));
        }
        throw route_error_from_share_error(e);
    }
}

void require_change_in_history(const std::filesystem::path& dir, std::string_view name, const std::string& to) {
    const auto changes = history_changes(dir, name, false);
    // The change found is not needed: find_change throws when there is none, and that is the whole
    // check.
    find_change(changes, name, to);
}

}  // namespace norvex::server
