#pragma once

// The JSON forms of the share records the API answers with. Members are written in the order
// the front end and the peers expect; the JSON object type keeps insertion order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"
#include "share/model/member_entries.hpp"
#include "share/model/model.hpp"

namespace norvex::share::model {

enum class SyncDirection { TwoWay, SharedToLocal, LocalToShared };

// "two_way", "shared_to_local", "local_to_shared".
const char* sync_direction_name(SyncDirection d);

// The variant name as a string, or an object whose one member is named after the variant and
// holds null; names match exactly. Anything else is none.
std::optional<SyncDirection> read_sync_direction(const base::Json& value);

// {"paused", "direction"}.
base::Json share_settings_to_json(bool paused, SyncDirection direction);

// {"member_id", "name", "role", "invited_at", "revoked", "verified", "invite"}.
base::Json member_row_json(const MemberRow& row);
// {"members": [...], "self_member_id", "self_role"}.
base::Json members_answer_json(const std::vector<MemberRow>& rows, const std::string& self_member_id,
                               const std::string& self_role);

// A received note as the project answer shows it: the paper it hangs on is left out.
struct SharedNoteView {
    std::string uuid;
    std::string title;
    std::string body;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    bool operator==(const SharedNoteView&) const = default;
};
std::vector<SharedNoteView> shared_note_views(const std::vector<SharedNote>& notes);
// {"id", "title", "body", "created_at", "updated_at"}, absent times as null.
base::Json shared_note_view_json(const SharedNoteView& note);

}  // namespace norvex::share::model
