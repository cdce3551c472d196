/*
 * Turns share records into the JSON the API answers with, and reads a sync direction back from
 * JSON. Each builder starts from an empty object and adds its members one by one, so the order of
 * the assignments is the order in the output. Absent optional texts go through optional_text and
 * become null, which keeps the key present.
 */
#include "share/model/share_json.hpp"

#include <iterator>

#include "base/json.hpp"

namespace norvex::share::model {

namespace {

// Indexed by the enum's value, for writing and for reading, so the order must match SyncDirection.
constexpr const char* kDirectionNames[] = {"two_way", "shared_to_local", "local_to_shared"};

base::Json optional_text(const std::optional<std::string>& v) { return v ? base::Json(*v) : base::Json(nullptr); }

}  // namespace

const char* sync_direction_name(SyncDirection d) { return kDirectionNames[static_cast<size_t>(d)]; }

std::optional<SyncDirection> read_sync_direction(const base::Json& value) {
    const std::string* name = nullptr;
    // {"shared_to_local": null} takes its key as the name, matches at index 1 and gives
    // SharedToLocal. The size test comes before begin() is read, so an empty object is never
    // dereferenced. The name points into value and is not copied.
    if (value.is_string()) {
        name = value.get_ptr<const std::string*>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        name = &value.begin().key();
    }
    if (name == nullptr) return std::nullopt;
    for (size_t i = 0; i < std::size(kDirectionNames); ++i) {
        if (*name == kDirectionNames[i]) return static_cast<SyncDirection>(i);
    }
    return std::nullopt;
}

base::Json share_settings_to_json(bool paused, SyncDirection direction) {
    base::Json j = base::Json::object();
    j["paused"] = paused;
    j["direction"] = sync_direction_name(direction);
    return j;
}

base::Json member_row_json(const MemberRow& row) {
    base::Json j = base::Json::object();
    j["member_id"] = row.member_id;
    j["name"] = optional_text(row.name);
    j["role"] = row.role;
    j["invited_at"] = row.invited_at;
    j["revoked"] = row.revoked;
    j["verified"] = row.verified;
    j["invite"] = optional_text(row.invite);
    return j;
}

base::Json members_answer_json(const std::vector<MemberRow>& rows, const std::string& self_member_id,
                               const std::string& self_role) {
    base::Json members = base::Json::array();
    for (const auto& r : rows) members.push_back(member_row_json(r));
    base::Json j = base::Json::object();
    j["members"] = std::move(members);
    j["self_member_id"] = self_member_id;
    j["self_role"] = self_role;
    return j;
}

std::vector<SharedNoteView> shared_note_views(const std::vector<SharedNote>& notes) {
    std::vector<SharedNoteView> out;
    out.reserve(notes.size());
    // Filled by position: the first three fields are all strings, so a swapped pair would still
    // compile.
    for (const auto& n : notes) out.push_back({n.uuid, n.title, n.body, n.created_at, n.updated_at});
    return out;
}

base::Json shared_note_view_json(const SharedNoteView& note) {
    base::Json j = base::Json::object();
    // The note's uuid goes out under the key "id".
    j["id"] = note.uuid;
    j["title"] = note.title;
    j["body"] = note.body;
    j["created_at"] = optional_text(note.created_at);
    j["updated_at"] = optional_text(note.updated_at);
    return j;
}

}  // namespace norvex::share::model
