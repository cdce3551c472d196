/*
 * Treats groups and documents as one kind of principal with members, and finds the individuals
 * behind an agent. The factories fill the one pointer that matches the kind, and members_group and
 * agent choose by that kind. walk_individuals uses from_agent to open each group or document it
 * meets, and the two functions at the end differ in what they keep of each individual found.
 */
#include "mintrel/membered.hpp"

#include <unordered_set>

#include "mintrel/active.hpp"
#include "mintrel/document.hpp"

namespace norvex::mintrel {

Membered Membered::group(const GroupId& id, std::shared_ptr<Group> g) {
    Membered m(Kind::Group, id);
    m.group_ = std::move(g);
    return m;
}

Membered Membered::document(const DocumentId& id, std::shared_ptr<Document> d) {
    Membered m(Kind::Document, id);
    m.document_ = std::move(d);
    return m;
}

std::optional<Membered> Membered::from_agent(const Agent& agent) {
    if (agent.kind() == Agent::Kind::Group) {
        if (auto g = agent.as_group()) return group(agent.id(), std::move(g));
    } else if (agent.kind() == Agent::Kind::Document) {
        if (auto d = agent.as_document()) return document(agent.id(), std::move(d));
    }
    return std::nullopt;
}

// The pointer for the kind must not be null; from_agent ensures this by testing it before building
// the value.
const Group& Membered::members_group() const { return kind_ == Kind::Group ? *group_ : document_->group(); }

Agent Membered::agent() const {
    return kind_ == Kind::Group ? Agent::group(id_, group_) : Agent::document(id_, document_);
}

PrekeyOps key_ops(const Agent& agent) {
    switch (agent.kind()) {
        case Agent::Kind::Active: return agent.as_active()->individual()->prekey_ops();
        case Agent::Kind::Individual: return agent.as_individual()->prekey_ops();
        case Agent::Kind::Group:
            if (auto g = agent.as_group(); g && g->individual()) return g->individual()->prekey_ops();
            return {};
        case Agent::Kind::Document:
            if (auto d = agent.as_document(); d && d->group().individual()) return d->group().individual()->prekey_ops();
            return {};
    }
    return {};
}

namespace {

// Depth first from the agent, each identifier handled once; groups and documents give the
// delegates of every delegation of every member.
template <typename OnIndividual>
void walk_individuals(const Agent& start, OnIndividual&& on_individual) {
    // An explicit stack keeps deeply nested groups from deepening the call stack.
    std::vector<Agent> stack{start};
    std::unordered_set<Identifier> seen;
    while (!stack.empty()) {
        const Agent agent = std::move(stack.back());
        stack.pop_back();
        // Ends the walk when groups contain each other: with G in H and H in G, the second visit
        // to G stops here.
        if (!seen.insert(agent.id()).second) continue;
        switch (agent.kind()) {
            case Agent::Kind::Active:
            case Agent::Kind::Individual: on_individual(agent); break;
            case Agent::Kind::Group:
            case Agent::Kind::Document: {
                const auto m = Membered::from_agent(agent);
                // A principal no longer held has no members to offer, so this branch ends and the
                // rest of the stack goes on.
                if (!m) break;
                for (const auto& [id, list] : m->members_group().members()) {
                    // A member may hold several delegations, so the same delegate can be pushed
                    // more than once; the check on seen drops the repeats.
                    for (const auto& d : list) stack.push_back(d->payload().delegate);
                }
                break;
            }
        }
    }
}

}  // namespace

std::map<IndividualId, ShareKey> pick_individual_prekeys(const Agent& agent, const DocumentId& doc_id) {
    std::map<IndividualId, ShareKey> out;
    walk_individuals(agent, [&](const Agent& a) {
        const Individual* ind = a.kind() == Agent::Kind::Active ? a.as_active()->individual().get() : a.as_individual().get();
        if (ind == nullptr) return;
        // The choice depends on the document, so one individual may be given different prekeys for
        // different documents.
        if (auto k = ind->pick_prekey(doc_id)) out.insert_or_assign(a.id(), *k);
    });
    return out;
}

std::set<IndividualId> individuals_behind(const Agent& agent) {
    std::set<IndividualId> out;
    // Unlike pick_individual_prekeys, this keeps individuals that have no prekey left.
    walk_individuals(agent, [&](const Agent& a) { out.insert(a.id()); });
    return out;
}

}  // namespace norvex::mintrel
