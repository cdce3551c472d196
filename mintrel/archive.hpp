#pragma once

// The membership archive: the whole state of one engine as one self-contained record, every
// shared handle replaced by the identifier or digest of what it points to, and its compact
// byte form. The node writes it, followed by its own list of project bindings, into its
// membership state file and reads both back at start-up.
//
// The archive holds secrets (the device's prekey secrets, every document's key-agreement
// secrets and PCS keys), never the device's signing key. Its bytes are as secret as they are.
//
// Maps and sets are written in ascending order of their keys, so one state gives one byte
// string. The reader takes any order, keeps the later value of a repeated key, bounds every
// advance reservation by the bytes left and stops at the first fault with
// base::codec::RecordError; nothing decoded survives an error.

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mintrel/active.hpp"
#include "mintrel/events.hpp"
#include "mintrel/individual.hpp"
#include "quorrim/cgka.hpp"

namespace norvex::mintrel {

struct IndividualArchive {
    IndividualId id;
    std::set<ShareKey> prekeys;
    PrekeyOps prekey_ops;
};

IndividualArchive archive_individual(const Individual& i);
Individual restore_individual(const IndividualArchive& a);

struct GroupArchive {
    // The group's own identifier, or the individual record it keeps.
    std::variant<GroupId, IndividualArchive> identity;
    // Each member's accepted delegations, never an empty list.
    std::map<Identifier, std::vector<DelegationDigest>> members;
    GroupId id;
    std::set<DelegationDigest> delegation_heads;
    std::set<RevocationDigest> revocation_heads;
};

struct DocumentArchive {
    GroupArchive group;
    std::set<ContentRef> content_heads;
    std::set<ContentRef> content_state;
    std::optional<quorrim::Cgka> cgka;
};

using StaticMembershipOperation = std::variant<Signed<StaticDelegation>, Signed<StaticRevocation>>;

struct Archive {
    PrekeyPairs active_prekey_secrets;
    IndividualArchive active_individual;
    // Every delegation and revocation, each after every record it names, with its digest.
    std::vector<std::pair<Bytes32, StaticMembershipOperation>> topsorted_ops;
    std::map<IndividualId, IndividualArchive> individuals;
    std::map<GroupId, GroupArchive> groups;
    std::map<DocumentId, DocumentArchive> docs;
    std::vector<StaticEvent> pending_events;
};

// The node's own entry per shared project: the project's identifier and the principals that
// hold its membership.
struct NodeBinding {
    std::string project_id;
    std::optional<Bytes32> group_id;
    Bytes32 doc_id{};
    friend bool operator==(const NodeBinding&, const NodeBinding&) = default;
};

struct MembershipState {
    Archive archive;
    std::vector<NodeBinding> node_bindings;
};

void write_compact(base::codec::RecordWriter& w, const Archive& a);
Archive read_archive(base::codec::RecordReader& r);

// The archive followed by the node's bindings: the payload of the membership state file.
std::vector<std::uint8_t> encode_membership_state(const Archive& a, const std::vector<NodeBinding>& bindings);
// Bytes after the bindings are ignored. Throws base::codec::RecordError.
MembershipState decode_membership_archive(std::span<const std::uint8_t> bytes);

}  // namespace norvex::mintrel
