#pragma once

// Agents: anything that can hold access. A delegation names its delegate as an agent, which
// carries the principal's identifier and a handle to the principal itself.
//
// Groups and documents can be members of one another (cycles included), so an agent holds a
// group or document weakly: the principal's owner (the engine's maps) keeps it alive, and a
// delegation never does. Individuals and the active agent hold no agents and are held
// strongly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mintrel/ids.hpp"

namespace norvex::mintrel {

class Active;
class Individual;
class Group;
class Document;

// The kind and identifier of the delegate of a delegation, with the active agent counted as
// an individual: the key under which revocations are indexed by whom they withdraw.
struct AgentId {
    enum class Kind : std::uint8_t { Individual = 0, Group = 1, Document = 2 };
    Kind kind = Kind::Individual;
    Identifier id;
    friend bool operator==(const AgentId&, const AgentId&) = default;
};

struct AgentIdHash {
    std::size_t operator()(const AgentId& a) const noexcept {
        return mintrel_crypto::hash_32_bytes(a.id.bytes) ^ static_cast<std::size_t>(a.kind);
    }
};

class Agent {
public:
    enum class Kind : std::uint8_t { Active = 0, Individual = 1, Group = 2, Document = 3 };

    static Agent active(const IndividualId& id, std::shared_ptr<Active> a);
    static Agent individual(const IndividualId& id, std::shared_ptr<Individual> i);
    static Agent group(const GroupId& id, const std::shared_ptr<Group>& g);
    static Agent document(const DocumentId& id, const std::shared_ptr<Document>& d);

    Kind kind() const noexcept { return kind_; }
    const Identifier& id() const noexcept { return id_; }
    AgentId agent_id() const noexcept;

    // The principal behind the agent, or null when the agent is of another kind (or, for a
    // group or document, when its owner has dropped it).
    const std::shared_ptr<Active>& as_active() const noexcept { return active_; }
    const std::shared_ptr<Individual>& as_individual() const noexcept { return individual_; }
    std::shared_ptr<Group> as_group() const noexcept { return group_.lock(); }
    std::shared_ptr<Document> as_document() const noexcept { return document_.lock(); }

    // "Active", "Individual", "Group" or "Document".
    static const char* kind_name(Kind k) noexcept;
    // The kind word and the identifier's debug text, e.g. "Group(GroupId(Identifier(0x…)))".
    std::string debug_string() const;

    // Agents are compared by kind and identifier, not by handle.
    friend bool operator==(const Agent& a, const Agent& b) noexcept { return a.kind_ == b.kind_ && a.id_ == b.id_; }

private:
    Agent(Kind k, const Identifier& id) : kind_(k), id_(id) {}
    Kind kind_;
    Identifier id_;
    std::shared_ptr<Active> active_;
    std::shared_ptr<Individual> individual_;
    std::weak_ptr<Group> group_;
    std::weak_ptr<Document> document_;
};

}  // namespace norvex::mintrel
