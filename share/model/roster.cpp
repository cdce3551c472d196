/*
 * Keeps the root lists "member_meta" and "presence" of an automerge document, and turns presence
 * entries into rows that say who is online. Changes go one way: the list is read strictly, altered
 * in memory and written back whole in one transaction. A list that does not read stops this before
 * the write. The display readers share the same reading step but show an empty list instead of
 * failing. upsert_presence and presence_rows work on plain vectors with the time passed in, so
 * they need neither document nor clock.
 */
#include "share/model/roster.hpp"

#include <chrono>

#include "automerge/error.hpp"
#include "share/model/read.hpp"
#include "share/model/share_error.hpp"
#include "share/model/write.hpp"

namespace norvex::share::model {

namespace am = automerge;

namespace {

// Keeps two cases apart for its callers: an absent key is an empty list, while a value that is no
// list, or a list with one unreadable entry, is nullopt.
template <typename T>
std::optional<std::vector<T>> read_roster_list(const am::ReadView& doc, const char* key, EntryReader<T> read) {
    auto v = doc.get(am::ObjId::root(), key);
    if (!v) return std::vector<T>{};
    const auto* ref = std::get_if<am::ObjRef>(&*v);
    // A scalar value leaves ref null, so this test has to come before the type is looked at.
    if (ref == nullptr || ref->type != am::ObjType::List) return std::nullopt;
    try {
        return hydrate_record_list<T>(doc, ref->id, read);
    } catch (const DocReadError&) {
        return std::nullopt;
    }
}

template <typename T>
std::vector<T> strict(const am::ReadView& doc, const char* key, EntryReader<T> read) {
    auto list = read_roster_list<T>(doc, key, read);
    if (!list) throw ShareError::crdt(std::string("root ") + key + " does not read; not writing it back");
    return std::move(*list);
}

template <typename T>
void write_list(am::Document& doc, const char* key, const std::vector<T>& entries) {
    auto tx = doc.transaction();
    try {
        reconcile_keyed_list(tx, am::ObjId::root(), key, entries);
        // The commit carries the current time in whole seconds since the Unix epoch.
        tx.commit(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                      .count());
    } catch (const am::Error& e) {
        tx.rollback();
        throw ShareError::crdt(e.what());
    } catch (const DocReadError& e) {
        tx.rollback();
        throw ShareError::crdt(e.what());
    }
}

// Age from which a last_seen is renewed. Younger entries are left alone, so frequent refreshes do
// not each add a change to the document.
constexpr auto kFresh = std::chrono::seconds(300);

}  // namespace

std::vector<MemberMeta> hydrate_member_meta(const am::ReadView& doc) {
    return read_roster_list<MemberMeta>(doc, "member_meta", hydrate_member_meta_entry).value_or(std::vector<MemberMeta>{});
}

std::vector<PresenceEntry> hydrate_presence(const am::ReadView& doc) {
    return read_roster_list<PresenceEntry>(doc, "presence", hydrate_presence_entry).value_or(std::vector<PresenceEntry>{});
}

std::vector<MemberMeta> read_member_meta_strict(const am::ReadView& doc) {
    return strict<MemberMeta>(doc, "member_meta", hydrate_member_meta_entry);
}

std::vector<PresenceEntry> read_presence_strict(const am::ReadView& doc) {
    return strict<PresenceEntry>(doc, "presence", hydrate_presence_entry);
}

void reconcile_member_meta(am::Document& doc, const std::vector<MemberMeta>& entries) {
    write_list(doc, "member_meta", entries);
}

void reconcile_presence(am::Document& doc, const std::vector<PresenceEntry>& entries) {
    write_list(doc, "presence", entries);
}

void add_member_meta(am::Document& doc, const MemberMeta& entry) {
    auto list = read_member_meta_strict(doc);
    // The match is replaced in place, so the member keeps its position. Later entries with the
    // same id stay as they are.
    auto it = std::find_if(list.begin(), list.end(), [&](const MemberMeta& m) { return m.member_id == entry.member_id; });
    if (it != list.end()) {
        *it = entry;
    } else {
        list.push_back(entry);
    }
    reconcile_member_meta(doc, list);
}

size_t remove_member_meta(am::Document& doc, const std::string& member_id) {
    auto list = read_member_meta_strict(doc);
    const size_t removed = std::erase_if(list, [&](const MemberMeta& m) { return m.member_id == member_id; });
    // An unknown member leads to no write, so the document gets no change.
    if (removed > 0) reconcile_member_meta(doc, list);
    return removed;
}

std::string presence_time_text(base::Timestamp t) {
    auto text = base::format_rfc3339(t);
    // For example "2024-06-01T12:00:00Z" becomes "2024-06-01T12:00:00+00:00".
    if (!text.empty() && text.back() == 'Z') {
        text.pop_back();
        text += "+00:00";
    }
    return text;
}

bool upsert_presence(std::vector<PresenceEntry>& entries, std::string member_id, base::Timestamp now,
                     const ReadingUpdate& update) {
    using K = ReadingUpdate::Kind;
    // Empty for both Keep and Clear. A new member therefore starts without a reading under Keep;
    // for a known one the two are told apart below.
    const std::optional<std::string> wanted =
        update.kind == K::Set ? std::optional<std::string>(update.source_id) : std::nullopt;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const PresenceEntry& e) { return e.member_id == member_id; });
    if (it == entries.end()) {
        entries.push_back({std::move(member_id), presence_time_text(now), wanted});
        return true;
    }
    if (auto seen = base::parse_rfc3339(it->last_seen)) {
        // The distance counts in both directions, so a last_seen 299 s ahead of now is as fresh as
        // one 299 s behind.
        const auto diff = now > *seen ? now - *seen : *seen - now;
        if (diff < kFresh && (update.kind == K::Keep || it->reading == wanted)) return false;
    }
    // Reached when the entry is stale, its time does not parse, or the reading differs; the time
    // is renewed in all three cases.
    it->last_seen = presence_time_text(now);
    if (update.kind != K::Keep) it->reading = wanted;
    return true;
}

bool refresh_presence(am::Document& doc, const std::string& member_id, base::Timestamp now, const ReadingUpdate& update) {
    auto list = read_presence_strict(doc);
    if (!upsert_presence(list, member_id, now, update)) return false;
    reconcile_presence(doc, list);
    return true;
}

std::vector<PresenceRow> presence_rows(std::vector<PresenceEntry> entries, const std::vector<MemberMeta>& roster,
                                       base::Timestamp now) {
    std::vector<PresenceRow> out;
    out.reserve(entries.size());
    for (auto& e : entries) {
        PresenceRow r;
        if (auto seen = base::parse_rfc3339(e.last_seen)) {
            // Signed: negative when last_seen lies ahead of now. Both limits are exclusive, so
            // 599.9 s ago is online and 600 s ago is not, 3599 s ahead is online and 3600 s is
            // not. A time that does not parse leaves the row offline.
            const auto age = now - *seen;
            r.online = age > -std::chrono::seconds(3600) && age < std::chrono::seconds(600);
        }
        // Must run before member_id is moved out of the entry below.
        auto m = std::find_if(roster.begin(), roster.end(), [&](const MemberMeta& x) { return x.member_id == e.member_id; });
        if (m != roster.end()) r.name = m->name;
        if (r.online) r.reading = std::move(e.reading);
        r.member_id = std::move(e.member_id);
        r.last_seen = std::move(e.last_seen);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace norvex::share::model
