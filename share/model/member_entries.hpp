#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace norvex::share::model {

// One entry of a share's members sidecar file.
struct MemberSidecarEntry {
    std::string member_id_hex;
    std::string role;
    std::optional<std::string> name;
    std::string invited_at;
    std::optional<std::string> invite;
    bool revoked = false;
};

// One row of the members answer.
struct MemberRow {
    std::string member_id;
    std::optional<std::string> name;
    std::string role;
    std::string invited_at;
    bool revoked = false;
    bool verified = false;
    std::optional<std::string> invite;
    bool operator==(const MemberRow&) const = default;
};

// "hoster" shows as a verified "admin"; a revoked entry shows no invite.
std::vector<MemberRow> member_rows(std::vector<MemberSidecarEntry> entries);

enum class AllowlistRole { None, Read, ReadWrite, Admin };

// One entry of relay_allowlist.json: a plain text, or the full form.
struct AllowlistEntry {
    struct Full {
        std::string id;
        AllowlistRole role = AllowlistRole::None;
        std::optional<std::string> name;
        std::vector<std::string> actors;
        bool operator==(const Full&) const = default;
    };
    std::variant<std::string, Full> value;
    bool operator==(const AllowlistEntry&) const = default;
};

// The whole file: a JSON array of entries, read in order. An entry that is neither form fails
// the read with "data did not match any variant of untagged enum MemberEntry". Repeated
// members are seen as they stand in the text (a JSON object would keep only one of them).
std::vector<AllowlistEntry> read_relay_allowlist(std::string_view json_text);

}  // namespace norvex::share::model
