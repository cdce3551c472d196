#pragma once

// The principals that have members (groups and documents), and the walks from an agent to
// the individuals behind it.

#include <map>
#include <memory>
#include <optional>
#include <set>

#include "mintrel/group.hpp"

namespace norvex::mintrel {

class Membered {
public:
    enum class Kind : std::uint8_t { Group = 0, Document = 1 };

    static Membered group(const GroupId& id, std::shared_ptr<Group> g);
    static Membered document(const DocumentId& id, std::shared_ptr<Document> d);
    // A group or document agent whose principal is still held; nothing for any other.
    static std::optional<Membered> from_agent(const Agent& agent);

    Kind kind() const noexcept { return kind_; }
    const Identifier& id() const noexcept { return id_; }
    // The group itself, or the document's group.
    const Group& members_group() const;
    const std::shared_ptr<Group>& as_group() const noexcept { return group_; }
    const std::shared_ptr<Document>& as_document() const noexcept { return document_; }
    Agent agent() const;

    MemberAccess transitive_members() const { return members_group().transitive_members(); }

private:
    Membered(Kind k, const Identifier& id) : kind_(k), id_(id) {}
    Kind kind_;
    Identifier id_;
    std::shared_ptr<Group> group_;
    std::shared_ptr<Document> document_;
};

// The prekey operations of the individual behind an agent: the individual's own, the active
// agent's individual's, or those of the individual record a group or document keeps (none
// when it keeps none).
PrekeyOps key_ops(const Agent& agent);

// Every individual reachable through the agent (members of any access, Relay included), each
// with the prekey it is to be added under in the document's key agreement. An individual
// whose prekeys have all been rotated away has nothing to be added under and is left out.
std::map<IndividualId, ShareKey> pick_individual_prekeys(const Agent& agent, const DocumentId& doc_id);

// The identifiers of the individuals (and the active agent) reachable through the agent.
std::set<IndividualId> individuals_behind(const Agent& agent);

}  // namespace norvex::mintrel
