/*
 * Builds the four kinds of agent and turns them into index keys and debug text. Each factory fills
 * only the handle of its own kind, so the accessors for the other kinds return null.
 */
#include "mintrel/agent.hpp"

namespace norvex::mintrel {

Agent Agent::active(const IndividualId& id, std::shared_ptr<Active> a) {
    Agent x(Kind::Active, id);
    x.active_ = std::move(a);
    return x;
}
Agent Agent::individual(const IndividualId& id, std::shared_ptr<Individual> i) {
    Agent x(Kind::Individual, id);
    x.individual_ = std::move(i);
    return x;
}
// Storing into a weak pointer takes no share in ownership, so the id stays readable after the
// group is gone while as_group gives null.
Agent Agent::group(const GroupId& id, const std::shared_ptr<Group>& g) {
    Agent x(Kind::Group, id);
    x.group_ = g;
    return x;
}
Agent Agent::document(const DocumentId& id, const std::shared_ptr<Document>& d) {
    Agent x(Kind::Document, id);
    x.document_ = d;
    return x;
}

// Active and Individual give the same key, so one principal is found under one entry whichever way
// a delegation names it.
AgentId Agent::agent_id() const noexcept {
    switch (kind_) {
        case Kind::Active:
        case Kind::Individual: return {AgentId::Kind::Individual, id_};
        case Kind::Group: return {AgentId::Kind::Group, id_};
        case Kind::Document: return {AgentId::Kind::Document, id_};
    }
    // Reached only by a value outside the enum.
    return {AgentId::Kind::Individual, id_};
}

const char* Agent::kind_name(Kind k) noexcept {
    switch (k) {
        case Kind::Active: return "Active";
        case Kind::Individual: return "Individual";
        case Kind::Group: return "Group";
        case Kind::Document: return "Document";
    }
    return "?";
}

std::string Agent::debug_string() const {
    std::string inner;
    switch (kind_) {
        case Kind::Active:
        case Kind::Individual: inner = individual_id_debug(id_); break;
        case Kind::Group: inner = group_id_debug(id_); break;
        case Kind::Document: inner = document_id_debug(id_); break;
    }
    return std::string(kind_name(kind_)) + "(" + inner + ")";
}

}  // namespace norvex::mintrel
