#pragma once

// The answer records of the share routes that several routes build: list entries, the join
// answers and the detail of a received share. Keys in the order the page and the peers expect;
// a key "left out when not set" is not written at all.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "share/model/model.hpp"

namespace norvex::server::wire {

struct ShareListEntry {
    std::string share_id;
    std::string name;
    std::optional<std::string> description;  // left out when empty
    std::uint64_t paper_count = 0;
    std::uint64_t note_count = 0;
    std::uint64_t tag_count = 0;
    std::optional<std::string> synced_at;  // null when unknown
    bool paused = false;
    std::optional<int64_t> project_fk;
    std::optional<bool> e2ee;
    std::optional<std::uint64_t> member_count;
    std::optional<bool> pending;
    std::optional<std::string> role;
    // Received encrypted shares whose membership answered that this device holds no access.
    std::optional<bool> revoked;
    // While the share's syncs fail: the last failure (a reason word or an error's text) and
    // when the run of failures began.
    std::optional<std::string> sync_error;
    std::optional<std::string> sync_failing_since;
};

base::Json share_list_entry_json(const ShareListEntry& e);
// {"<key>": [entries]}
base::Json share_list_json(const char* key, const std::vector<ShareListEntry>& entries);

// {"share_id", "name", "paper_count", "note_count", "tag_count"[, "e2ee": true]}
base::Json join_answer_json(const share::model::SharedProject& p, bool e2ee);
// {"share_id", "e2ee": true, "pending": true, "reason"}
base::Json join_pending_answer_json(const std::string& share_id, const std::string& reason);

// {"share_id", "name", "description", "color", "tags", "papers", "notes"}
base::Json received_share_answer_json(const share::model::SharedProject& p);

// The modification time of a file as the lists show it (RFC 3339, "+00:00"), none when unreadable.
std::optional<std::string> file_synced_at(const std::filesystem::path& p);

}  // namespace norvex::server::wire
