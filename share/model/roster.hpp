#pragma once

#include <optional>
#include <string>
#include <vector>

#include "automerge/document.hpp"
#include "base/time.hpp"
#include "share/model/model.hpp"

namespace norvex::share::model {

// For display: what cannot be read (no list, another kind, one unreadable item) is an empty
// list, without telling the cases apart.
std::vector<MemberMeta> hydrate_member_meta(const automerge::ReadView& doc);
std::vector<PresenceEntry> hydrate_presence(const automerge::ReadView& doc);

// For read-modify-write: an absent key is an empty list, but a list that is there and does not
// read is ShareError::Crdt, so writing back can never drop entries that were merely unreadable.
std::vector<MemberMeta> read_member_meta_strict(const automerge::ReadView& doc);
std::vector<PresenceEntry> read_presence_strict(const automerge::ReadView& doc);

// Make the root list equal to the entries as one committed change; on failure the document
// keeps its state and the error is Crdt.
void reconcile_member_meta(automerge::Document& doc, const std::vector<MemberMeta>& entries);
void reconcile_presence(automerge::Document& doc, const std::vector<PresenceEntry>& entries);

// Replaces the first entry of the member by `entry`, or appends it.
void add_member_meta(automerge::Document& doc, const MemberMeta& entry);
// Drops every entry of the member; returns how many there were.
size_t remove_member_meta(automerge::Document& doc, const std::string& member_id);

struct ReadingUpdate {
    enum class Kind { Keep, Clear, Set };
    Kind kind = Kind::Keep;
    std::string source_id;  // for Set
    static ReadingUpdate keep() { return {}; }
    static ReadingUpdate clear() { return {Kind::Clear, {}}; }
    static ReadingUpdate set(std::string id) { return {Kind::Set, std::move(id)}; }
};

// True when the list changed and must be written: a new member, a stale (300 s or more, or
// unparseable) last_seen, or a different reading.
bool upsert_presence(std::vector<PresenceEntry>& entries, std::string member_id, base::Timestamp now,
                     const ReadingUpdate& update);
// Reads strictly, applies upsert_presence and writes only when it changed something.
bool refresh_presence(automerge::Document& doc, const std::string& member_id, base::Timestamp now,
                      const ReadingUpdate& update);

struct PresenceRow {
    std::string member_id;
    std::optional<std::string> name;
    std::string last_seen;
    bool online = false;
    std::optional<std::string> reading;
    bool operator==(const PresenceRow&) const = default;
};
std::vector<PresenceRow> presence_rows(std::vector<PresenceEntry> entries, const std::vector<MemberMeta>& roster,
                                       base::Timestamp now);

// RFC 3339 in UTC with "+00:00", the fraction only when not zero (3, 6 or 9 digits).
std::string presence_time_text(base::Timestamp t);

}  // namespace norvex::share::model
