/*
 * Keeps a group's signed history and derives its members from it. Admission checks a record's
 * proof chain, adjusts the heads and stores, and marks the cached members stale; the next read
 * replays the history from the heads, dependencies first, accepting grants and cascading
 * withdrawals. Adding and revoking members choose a proof for the signer, sign a record and send
 * it through that same admission. Questions about nested groups and documents go to their own
 * member maps. Since a read after a change rebuilds the cached map, code that changes the group
 * while walking its members works on copies.
 */
#include "mintrel/group.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "mintrel/document.hpp"
#include "mintrel/membered.hpp"

namespace norvex::mintrel {

namespace {

// Of a member's delegations the one with the highest level; of equal ones the last.
const SharedDelegation& strongest(const std::vector<SharedDelegation>& list) {
    // The list must not be empty, because front() is read before the loop. The lists in a member
    // map satisfy this: a replay erases a list that becomes empty and a restore skips empty ones.
    // The reference returned points into the list and lasts only as long as it does.
    const SharedDelegation* best = &list.front();
    for (const auto& d : list) {
        if (at_least(d->payload().can, (*best)->payload().can)) best = &d;
    }
    return *best;
}

// Sorted and made unique so that one head adds at most one to the count of a key, even if two
// links of its chain share a payload. Without this the counts would no longer be numbers of heads.
std::vector<Bytes32> lineage_keys(const SignedDelegation& d) {
    std::vector<Bytes32> keys;
    for (const auto& p : proof_lineage(d)) keys.push_back(p->payload().payload_key());
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

}  // namespace

// ---- GroupState ----

GroupState::GroupState(const SharedDelegation& head, Stores stores) : id_(subject_of(*head)), stores_(std::move(stores)) {
    // Everything the head depends on goes into the stores with it: its proof chain, the
    // revocations any of those come after (the head's own included), and the delegations
    // those revocations withdraw or cite, so an archive of the stores misses nothing.
    std::vector<MembershipOperation> work{MembershipOperation(head)};
    // Chains share ancestors and revocations cite delegations that may be on the stack already, so
    // each operation is expanded once, by digest. A stack instead of recursion keeps long
    // histories off the call stack.
    std::unordered_set<Bytes32, Bytes32Hash> seen;
    while (!work.empty()) {
        const MembershipOperation op = std::move(work.back());
        work.pop_back();
        if (!seen.insert(op.digest()).second) continue;
        if (op.is_delegation()) {
            const SharedDelegation& d = op.delegation();
            stores_.delegations->emplace(d->digest(), d);
            if (d->payload().proof) work.emplace_back(d->payload().proof);
            for (const auto& r : d->payload().after_revocations) work.emplace_back(r);
        } else {
            const SharedRevocation& r = op.revocation();
            if (!stores_.revocations->contains(r->digest())) stores_.revocations->insert(r);
            work.emplace_back(r->payload().revoke);
            if (r->payload().proof) work.emplace_back(r->payload().proof);
        }
    }
    insert_head(head);
}

void GroupState::insert_head(const SharedDelegation& d) {
    const DelegationDigest digest = d->digest();
    // A digest already among the heads leaves the indexes alone; counting it twice would leave
    // entries behind after a single remove_head.
    if (!delegation_heads_.emplace(digest, d).second) return;
    by_payload_[d->payload().payload_key()].push_back(digest);
    for (const auto& k : lineage_keys(*d)) ++lineage_count_[k];
}

void GroupState::remove_head(const DelegationDigest& digest) {
    auto it = delegation_heads_.find(digest);
    if (it == delegation_heads_.end()) return;
    // A copy of the shared handle, because erasing the map entry destroys the one inside it and
    // the record is still needed to undo both indexes.
    const SharedDelegation d = it->second;
    delegation_heads_.erase(it);
    auto& same = by_payload_[d->payload().payload_key()];
    same.erase(std::remove(same.begin(), same.end(), digest), same.end());
    if (same.empty()) by_payload_.erase(d->payload().payload_key());
    // Mirrors insert_head: the same keys are computed from the same record and each count goes
    // down by one. Entries that reach zero are dropped, so a key that is absent means that no head
    // descends from it.
    for (const auto& k : lineage_keys(*d)) {
        auto c = lineage_count_.find(k);
        if (c != lineage_count_.end() && --c->second == 0) lineage_count_.erase(c);
    }
}

std::size_t GroupState::heads_descending_from(const Bytes32& key) const {
    auto it = lineage_count_.find(key);
    return it == lineage_count_.end() ? 0 : it->second;
}

// Returned by value on purpose: add_delegation calls remove_head while looping over the result,
// and remove_head edits or erases the list stored in the index.
std::vector<DelegationDigest> GroupState::heads_with_payload(const Bytes32& key) const {
    auto it = by_payload_.find(key);
    return it == by_payload_.end() ? std::vector<DelegationDigest>{} : it->second;
}

// ---- constructors ----

Group Group::from_head(const SharedDelegation& head, Stores stores) {
    GroupState state(head, std::move(stores));
    // Taken before the state is moved from in the constructor call below.
    const GroupId id = state.id();
    Group g(GroupIdentity{id}, std::move(state));
    g.stale_ = true;
    return g;
}

Group Group::from_individual(Individual individual, const SharedDelegation& head, Stores stores) {
    Group g(GroupIdentity{std::move(individual)}, GroupState(head, std::move(stores)));
    g.stale_ = true;
    return g;
}

Group Group::generate_after_content(const std::vector<Agent>& parents, const Signer& group_key, Stores stores,
                                    const AfterContent& after_content) {
    const GroupId id{group_key.public_key()};
    GroupState state(id, stores);
    // The roots carry no proof and are signed by the key whose public half is the group's
    // identifier, which is what the replay demands of a root. They become heads directly, without
    // the admission checks, and the replay that accepts them runs at the first read.
    for (const auto& parent : parents) {
        auto d = sign_delegation(Delegation(parent, Access::Admin, nullptr, {}, after_content), group_key);
        stores.delegations->emplace(d->digest(), d);
        state.insert_head(d);
    }
    Group g(GroupIdentity{id}, std::move(state));
    g.stale_ = true;
    return g;
}

Group Group::restore_shell(GroupIdentity identity, const GroupId& id, Stores stores) {
    return Group(std::move(identity), GroupState(id, std::move(stores)));
}

void Group::restore_fill_in(const std::vector<DelegationDigest>& delegation_heads,
                            const std::vector<RevocationDigest>& revocation_heads,
                            const std::vector<std::pair<Identifier, std::vector<DelegationDigest>>>& members) {
    const auto& store = *state_.stores().delegations;
    auto find = [&](const DelegationDigest& d) {
        auto it = store.find(d);
        if (it == store.end()) throw MissingDependency::delegation(d.raw);
        return it->second;
    };
    // Heads go through insert_head so that the payload and lineage indexes are rebuilt along with
    // them; the archive supplies only digests.
    for (const auto& d : delegation_heads) {
        const auto head = find(d);
        // A root delegation counts only when the group's own key signed it.
        if (head->payload().proof || head->issuer() == id()) state_.insert_head(head);
    }
    for (const auto& r : revocation_heads) {
        const auto rev = state_.stores().revocations->find(r);
        if (!rev) throw MissingDependency::revocation(r.raw);
        state_.insert_revocation_head(rev);
    }
    members_.clear();
    for (const auto& [member, digests] : members) {
        std::vector<SharedDelegation> list;
        list.reserve(digests.size());
        for (const auto& d : digests) list.push_back(find(d));
        // An empty list is left out because strongest reads the first element of any list it is
        // given.
        if (!list.empty()) members_.insert_or_assign(member, std::move(list));
    }
    active_revocations_.clear();
    stale_ = false;
    // Only the current members come from the archive, so who held access earlier has to be worked
    // out by a replay when it is first asked for.
    historic_stale_ = true;
}

// ---- admission ----

bool access_through_delegate(const Identifier& issuer, const SignedDelegation& parent, Access wanted) {
    const auto membered = Membered::from_agent(parent.payload().delegate);
    if (!membered) return false;
    const MemberAccess members = membered->transitive_members();
    auto it = members.find(issuer);
    return it != members.end() && at_least(it->second.access, wanted);
}

namespace {

// Every link of the chain above `d`, up to its root: no level above d's own, and each link
// made by the delegate of the one above it, or by a member of the group or document that one
// delegates to, holding d's level there.
void check_links(const SignedDelegation& d) {
    // The level claimed by d is held against every ancestor, not just its direct proof. If d
    // claims Admin and some link further up grants less, the walk throws at that link, even when
    // the links in between say Admin. A root delegation has no parent and passes without a step.
    const Access claimed = d.payload().can;
    const SignedDelegation* child = &d;
    for (const SignedDelegation* parent = d.payload().proof.get(); parent != nullptr;
         child = parent, parent = parent->payload().proof.get()) {
        if (!at_least(parent->payload().can, claimed)) {
            throw ProofChainError::escalation(claimed, parent->payload().can);
        }
        // This has to come before the membership lookup: a group acting with its own key matches
        // here, whereas a group's transitive members never include the group itself.
        if (child->issuer() == parent->payload().delegate.id()) continue;
        if (!access_through_delegate(child->issuer(), *parent, claimed)) throw ProofChainError::invalid_proof_chain();
    }
}

}  // namespace

// With no group to compare against, the issuer of the chain's root goes unchecked here;
// check_proof_chain adds that test.
void check_proof_links(const SignedDelegation& d) { check_links(d); }

void Group::check_proof_chain(const SignedDelegation& d) const {
    // The root's issuer decides which group a chain belongs to, so a delegation of another group
    // fails as invalid_subject before its links are looked at.
    const SignedDelegation& root = chain_root(d);
    if (root.issuer() != id()) throw ProofChainError::invalid_subject(root.issuer());
    check_links(d);
}

void Group::check_revocation(const SignedRevocation& r) const {
    const SharedDelegation& revoke = r.payload().revoke;
    const SignedDelegation& root = chain_root(*revoke);
    if (root.issuer() != id()) throw ProofChainError::invalid_subject(root.issuer());
    const SharedDelegation& proof = r.payload().proof;
    // Only the group's own key may revoke without a proof, just as only that key may issue a root
    // delegation.
    if (!proof) {
        if (r.issuer() == id()) return;
        throw ProofChainError::invalid_proof_chain();
    }
    // The revoked delegation itself also counts as part of its chain. So if A granted B access, A
    // can cite that very grant as proof when withdrawing it, being its issuer.
    const auto lineage = proof_lineage(*revoke);
    const bool in_chain = same_record(proof, revoke) ||
                          std::any_of(lineage.begin(), lineage.end(), [&](const auto& a) { return same_record(a, proof); });
    const Access revoked_can = revoke->payload().can;
    if (in_chain) {
        // The proof must be the revoker's own link of the chain: one it issued, one made out
        // to it, or one to a group or document through which it holds the revoked level.
        // A proof naming someone else authorises nothing.
        const bool own = r.issuer() == proof->issuer() || r.issuer() == proof->payload().delegate.id() ||
                         access_through_delegate(r.issuer(), *proof, revoked_can);
        if (!own) throw ProofChainError::invalid_proof_chain();
    } else {
        // A proof from elsewhere must still be a delegation of this group.
        if (subject_of(*proof) != id()) throw ProofChainError::invalid_proof_chain();
        if (!access_through_delegate(r.issuer(), *proof, revoked_can)) throw ProofChainError::invalid_proof_chain();
    }
    // The proof is a delegation in its own right, so the links above it must hold as well.
    check_links(*proof);
}

DelegationDigest Group::add_delegation(const SharedDelegation& d) {
    check_proof_chain(*d);
    // The revocations a delegation comes after join what the rebuild replays. One this device
    // has not stored (so never admitted) must pass the check it would meet arriving on its own,
    // or listing it in a delegation would be a way round that check.
    for (const auto& r : d->payload().after_revocations) {
        if (!state_.stores().revocations->contains(r->digest())) check_revocation(*r);
    }
    const DelegationDigest digest = d->digest();
    if (!state_.delegation_heads().empty()) {
        // d becomes a head unless every head already has it in its chain; the heads in d's
        // own chain stop being heads.
        const bool becomes_head = state_.heads_descending_from(d->payload().payload_key()) < state_.delegation_heads().size();
        for (const auto& p : proof_lineage(*d)) {
            // Looked up by payload key, not digest, so every head carrying the payload of an
            // ancestor of d is retired.
            for (const auto& h : state_.heads_with_payload(p->payload().payload_key())) state_.remove_head(h);
        }
        // Take heads H1 and H2. If only H1 has d in its chain, the count is 1, less than 2, and d
        // joins the heads; if both have it, 2 is not less than 2 and d is already covered.
        if (becomes_head) state_.insert_head(d);
    }
    // d names these revocations as coming before it, so they are no longer the newest points of
    // the history and stop being heads.
    for (const auto& r : d->payload().after_revocations) state_.remove_revocation_head(r->digest());
    state_.stores().delegations->emplace(digest, d);
    stale_ = true;
    return digest;
}

RevocationDigest Group::add_revocation(const SharedRevocation& r) {
    // Checked before anything is touched, so a refused revocation leaves the heads, the stores and
    // the cached members as they were.
    check_revocation(*r);
    state_.insert_revocation_head(r);
    const RevocationDigest digest = state_.stores().revocations->insert(r);
    stale_ = true;
    return digest;
}

DelegationDigest Group::receive_delegation(const SharedDelegation& d) { return add_delegation(d); }
RevocationDigest Group::receive_revocation(const SharedRevocation& r) { return add_revocation(r); }

// ---- replay ----

void Group::rebuild() const { replay(); }

void Group::relink(const std::unordered_map<DelegationDigest, SharedDelegation>& delegations,
                   const std::unordered_map<RevocationDigest, SharedRevocation>& revocations) {
    // The replacements are gathered first because swapping a head erases from the map being walked
    // here.
    std::vector<SharedDelegation> heads;
    for (const auto& [d, head] : state_.delegation_heads()) {
        if (auto it = delegations.find(d); it != delegations.end()) heads.push_back(it->second);
    }
    std::vector<SharedRevocation> revocation_heads;
    for (const auto& [d, head] : state_.revocation_heads().by_digest()) {
        if (auto it = revocations.find(d); it != revocations.end()) revocation_heads.push_back(it->second);
    }
    if (heads.empty() && revocation_heads.empty()) return;
    for (const auto& h : heads) {
        // The old record has to go first: insert_head ignores a digest it already holds and would
        // keep the outdated record. Removing it also takes its lineage out of the counts before
        // the new record's lineage goes in.
        state_.remove_head(h->digest());
        state_.insert_head(h);
    }
    for (const auto& r : revocation_heads) state_.insert_revocation_head(r);
    stale_ = true;
    historic_stale_ = true;
}

void Group::replay() const {
    replay_into(members_, active_revocations_, nullptr);
    stale_ = false;
    historic_stale_ = true;
}

void Group::replay_into(Members& members, ActiveRevocations& active, Members* historic) const {
    members.clear();
    active.clear();
    if (historic != nullptr) historic->clear();
    // Keyed by signature: accepted holds the grants in force at this point of the replay, revoked
    // those withdrawn so far, and children the grants that cite each grant as proof. Together they
    // let one revocation take down everything built on the grant it names.
    std::unordered_map<Signature, SharedDelegation, SignatureHash> accepted;
    std::unordered_set<Signature, SignatureHash> revoked;
    std::unordered_map<Signature, std::vector<Signature>, SignatureHash> children;

    auto accept = [&](const SharedDelegation& d) {
        // A signature withdrawn earlier in this replay cannot come back, and one already accepted
        // is not listed twice for its delegate.
        if (revoked.count(d->signature()) != 0) return;
        if (!accepted.emplace(d->signature(), d).second) return;
        members[d->payload().delegate.id()].push_back(d);
        // Nothing below removes from this map, which is how it keeps the grants that are withdrawn
        // later.
        if (historic != nullptr) (*historic)[d->payload().delegate.id()].push_back(d);
    };
    // Three answers: nullopt when `who` is not a member at all, otherwise whether one of its
    // grants reaches `level`. The callers treat a non-member differently from a member whose level
    // is too low. `except` leaves one grant out, so that a proof cannot vouch for itself.
    auto holds_at_least = [&](const Identifier& who, Access level, const SharedDelegation* except) -> std::optional<bool> {
        auto m = members.find(who);
        if (m == members.end()) return std::nullopt;
        return std::any_of(m->second.begin(), m->second.end(), [&](const SharedDelegation& x) {
            return (except == nullptr || !same_record(x, *except)) && at_least(x->payload().can, level);
        });
    };

    const auto ops = reverse_topsort(state_.delegation_heads(), state_.revocation_heads().by_digest());
    // The list has dependents ahead of what they depend on, so it is read backwards. A proof is
    // then settled before the grants that cite it.
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
        if (it->is_delegation()) {
            const SharedDelegation& d = it->delegation();
            const SharedDelegation& proof = d->payload().proof;
            if (!proof) {
                if (d->issuer() == id()) accept(d);
                continue;
            }
            // Recorded before it is known whether d is accepted, so that a later revocation of the
            // proof also marks a d that was turned down.
            children[proof->signature()].push_back(d->signature());
            if (accepted.count(proof->signature()) != 0 && revoked.count(proof->signature()) == 0) {
                accept(d);
                continue;
            }
            const auto held = holds_at_least(proof->issuer(), proof->payload().can, &proof);
            if (held ? *held : proof->issuer() == id()) accept(d);
            continue;
        }
        const SharedRevocation& r = it->revocation();
        const SharedDelegation& proof = r->payload().proof;
        bool apply = false;
        if (!proof) {
            apply = r->issuer() == id();
        } else if (accepted.count(proof->signature()) != 0 && revoked.count(proof->signature()) == 0) {
            apply = true;
        } else if (subject_of(*proof) == id()) {
            const auto held = holds_at_least(proof->issuer(), proof->payload().can, nullptr);
            apply = held ? *held : true;
        }
        // A proof whose chain another group's key roots authorises nothing here: its issuer is
        // never among our members, and applying it on that ground alone would let anyone
        // withdraw our members with a proof from a group of their own.
        if (!apply) continue;
        active.insert_or_assign(r->signature(), r);
        std::vector<SharedDelegation> removed;
        // With grants A to B, B to C and C to D, each the proof of the next, revoking the first
        // pops it, removes and pushes the second, then removes and pushes the third: all three end
        // up in `removed`. Only grants already replayed are reached this way; one replayed later
        // finds its proof gone from `accepted` and has to pass the other test above.
        std::vector<Signature> stack{r->payload().revoke->signature()};
        while (!stack.empty()) {
            const Signature k = stack.back();
            stack.pop_back();
            revoked.insert(k);
            if (auto a = accepted.find(k); a != accepted.end()) {
                removed.push_back(a->second);
                accepted.erase(a);
            }
            auto c = children.find(k);
            if (c == children.end()) continue;
            for (const auto& child : c->second) {
                revoked.insert(child);
                if (auto a = accepted.find(child); a != accepted.end()) {
                    removed.push_back(a->second);
                    accepted.erase(a);
                    stack.push_back(child);
                }
            }
        }
        for (const auto& d : removed) {
            auto m = members.find(d->payload().delegate.id());
            if (m == members.end()) continue;
            auto& list = m->second;
            // Only the withdrawn signature goes. A delegate that holds another accepted grant
            // stays a member, with whatever level remains.
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const SharedDelegation& x) { return x->signature() == d->signature(); }),
                       list.end());
            // Dropping the key keeps the rule that a listed member has at least one grant, on
            // which strongest relies.
            if (list.empty()) members.erase(m);
        }
    }
}

// Const, yet it may write the cached maps, so readers on several threads need a lock of their own.
// The contents behind the reference are replaced by the first read after a change.
const Members& Group::members() const {
    if (stale_) replay();
    return members_;
}

const ActiveRevocations& Group::active_revocations() const {
    if (stale_) replay();
    return active_revocations_;
}

const Members& Group::historic_members() const {
    // The ordinary replay comes first because it sets historic_stale_; otherwise a change to the
    // group could go unnoticed and an old historic map be returned.
    if (stale_) replay();
    if (historic_stale_) {
        // Only checks of received key-agreement operations need it: a replay of its own.
        Members scratch;
        // Scratch maps keep this replay away from members_, which after a restore holds the
        // archived members and may be in use through a reference.
        ActiveRevocations scratch_active;
        replay_into(scratch, scratch_active, &historic_members_);
        historic_stale_ = false;
    }
    return historic_members_;
}

// ---- transitive members ----

namespace {

// The widest path from the group to each reachable agent, where a path is as strong as its
// weakest grant. Principals are expanded strongest first (ties by identifier), so every
// principal is expanded once, at its final level, and the result does not depend on the
// order in which anything was stored or received.
MemberAccess transitive(const Group& root, bool historic) {
    auto members_of = [historic](const Group& g) -> const Members& {
        return historic ? g.historic_members() : g.members();
    };
    MemberAccess result;
    std::set<std::pair<int, Identifier>> frontier;  // (-level, id)
    std::set<Identifier> expanded;
    auto offer = [&](const Identifier& id, const Agent& agent, Access level) {
        if (id == root.id()) return;
        auto it = result.find(id);
        // A first offer is recorded; a better one replaces it only while the agent still waits.
        // Say the group grants A level 3 and B level 2, and A is a group granting B level 3. A is
        // expanded first and offers B min(3, 3) = 3, so B's frontier entry moves from -2 to -3 and
        // B is expanded at 3.
        if (it == result.end()) {
            result.emplace(id, MemberAccessEntry{agent, level});
        } else if (level > it->second.access && expanded.count(id) == 0) {
            // The set is ordered by level, so the old entry must be erased under its old key
            // before the level changes, or the agent would be expanded twice.
            frontier.erase({-static_cast<int>(it->second.access), id});
            it->second = MemberAccessEntry{agent, level};
        } else {
            return;
        }
        frontier.emplace(-static_cast<int>(level), id);
    };
    for (const auto& [id, list] : members_of(root)) {
        const auto& cap = strongest(list);
        offer(id, cap->payload().delegate, cap->payload().can);
    }
    while (!frontier.empty()) {
        // Copied out of the set, because the next line erases the element.
        const auto [neg, id] = *frontier.begin();
        frontier.erase(frontier.begin());
        expanded.insert(id);
        const Access level = static_cast<Access>(-neg);
        const auto membered = Membered::from_agent(result.at(id).agent);
        if (!membered) continue;
        for (const auto& [member, list] : members_of(membered->members_group())) {
            const auto& cap = strongest(list);
            // The minimum never exceeds the level being expanded, so later offers cannot improve
            // on an agent already expanded. This is also what ends the walk when groups contain
            // each other.
            offer(member, cap->payload().delegate, min_access(level, cap->payload().can));
        }
    }
    return result;
}

}  // namespace

SharedDelegation Group::get_capability(const Identifier& member) const {
    const auto& m = members();
    auto it = m.find(member);
    return it == m.end() ? nullptr : strongest(it->second);
}

MemberAccess Group::transitive_members() const { return transitive(*this, false); }
MemberAccess Group::historic_transitive_members() const { return transitive(*this, true); }

// ---- adding members ----

Group::MemberGroupProof Group::proof_through_member_groups(const Identifier& who, Access wanted) const {
    MemberGroupProof out;
    // A copy, so that the grants referred to in the loop stay put while other groups and documents
    // are asked for their members.
    const Members snapshot = members();
    for (const auto& [member, list] : snapshot) {
        const auto& cap = strongest(list);
        const auto membered = Membered::from_agent(cap->payload().delegate);
        if (!membered) continue;
        const MemberAccess nested = membered->transitive_members();
        auto found = nested.find(who);
        if (found == nested.end()) continue;
        if (at_least(found->second.access, wanted)) {
            out.proof = cap;
            return out;
        }
        // Kept only for the error: it lets the caller report an escalation with the best level
        // found, and not a missing proof.
        if (!out.best_seen || found->second.access > *out.best_seen) out.best_seen = found->second.access;
    }
    return out;
}

AddMemberResult Group::add_member(const Agent& agent, Access can, const Signer& signer,
                                  const std::vector<std::shared_ptr<Document>>& relevant_docs) {
    AfterContent after_content;
    for (const auto& doc : relevant_docs) {
        after_content.insert_or_assign(doc->id(),
                                       std::vector<ContentRef>(doc->content_heads().begin(), doc->content_heads().end()));
    }
    return delegate_member(agent, can, signer, after_content);
}

AddMemberResult Group::delegate_member(const Agent& agent, Access can, const Signer& signer,
                                       const AfterContent& after_content) {
    const Identifier signer_id{signer.public_key()};
    SharedDelegation proof;
    // The group's own key needs no proof and issues a root delegation. For anyone else a direct
    // grant settles the matter: a signer whose direct grant is too low is refused here, without a
    // search through member groups.
    if (signer_id != id()) {
        if (const auto cap = get_capability(signer_id)) {
            if (!at_least(cap->payload().can, can)) throw AddMemberError::access_escalation(can, cap->payload().can);
            proof = cap;
        } else {
            const auto through = proof_through_member_groups(signer_id, can);
            proof = through.proof;
            if (!proof) {
                if (!through.best_seen) throw AddMemberError::no_proof();
                throw AddMemberError::access_escalation(can, *through.best_seen);
            }
        }
    }
    // The revocations this grant comes after: the current revocation heads, in digest order.
    std::vector<SharedRevocation> after_revocations;
    for (const auto& [d, r] : state_.revocation_heads().by_digest()) after_revocations.push_back(r);
    // The list becomes part of the signed record, so its order should not depend on how the index
    // happens to be walked.
    std::sort(after_revocations.begin(), after_revocations.end(),
              [](const SharedRevocation& a, const SharedRevocation& b) { return a->digest() < b->digest(); });
    auto signed_d = sign_delegation(Delegation(agent, can, proof, std::move(after_revocations), after_content), signer);
    // The search through member groups compares only the signer's access inside the nested group.
    // Whether the grant to that group is itself high enough is tested on admission, and that
    // refusal reaches the caller as an AddMemberError.
    try {
        receive_delegation(signed_d);
    } catch (const ProofChainError& e) {
        throw AddMemberError(e);
    }
    return AddMemberResult{std::move(signed_d), {}, {}};
}

// ---- revoking members ----

RevokeMemberResult Group::revoke_member(const Identifier& member, bool reissue_dependents, const Signer& signer,
                                        const AfterContent& after_content) {
    const Identifier signer_id{signer.public_key()};
    // Taken before anything is revoked: the cascade drops the member's dependents from members(),
    // and they are needed afterwards to be issued again.
    std::vector<SharedDelegation> snapshot;
    for (const auto& [who, list] : members()) snapshot.insert(snapshot.end(), list.begin(), list.end());
    RevokeMemberResult result;
    std::vector<SharedDelegation> to_revoke;
    {
        const auto& m = members();
        auto it = m.find(member);
        // Revoking someone who is not a member is no error: the result is empty and nothing is
        // signed.
        if (it == m.end()) return result;
        // Copied because the loops below admit revocations and read members() again, which
        // rebuilds the lists.
        to_revoke = it->second;
    }

    auto make_revocation = [&](const SharedDelegation& d, const SharedDelegation& proof) {
        auto r = sign_revocation(Revocation{d, proof, after_content}, signer);
        try {
            receive_revocation(r);
        } catch (const ProofChainError& e) {
            throw RevokeMemberError(e);
        }
        result.revocations.push_back(std::move(r));
    };

    if (signer_id == id()) {
        for (const auto& d : to_revoke) make_revocation(d, nullptr);
    } else {
        for (const auto& d : to_revoke) {
            bool found = false;
            // A member with Admin removing itself: its own Admin delegations are the proofs.
            {
                std::vector<SharedDelegation> own;
                if (auto s = members().find(signer_id); s != members().end()) own = s->second;
                for (const auto& s : own) {
                    if (s->payload().delegate.id() == member && s->payload().can == Access::Admin) {
                        make_revocation(d, s);
                        found = true;
                    }
                }
            }
            if (d->issuer() == signer_id) {
                // The grant is its own proof: the signer issued it, which check_revocation accepts
                // as the signer's own link.
                make_revocation(d, d);
                continue;
            }
            // Otherwise an ancestor grant that the signer issued will do, and the first one found
            // is enough.
            for (const auto& a : proof_lineage(*d)) {
                if (a->issuer() == signer_id) {
                    make_revocation(d, a);
                    found = true;
                    break;
                }
            }
            if (found) continue;
            // The last resort is authority through a member group or document in which the signer
            // holds at least the level being withdrawn.
            const auto through = proof_through_member_groups(signer_id, d->payload().can);
            if (!through.proof) throw RevokeMemberError::missing_proof();
            make_revocation(d, through.proof);
        }
    }

    if (reissue_dependents) {
        for (const auto& e : snapshot) {
            const auto& p = e->payload();
            // Only grants resting directly on one made out to the member are picked. If B is
            // removed and had granted C, who had granted D, then C is issued again, while D's
            // grant cites one made out to C and is passed over.
            if (p.delegate.id() == member || !p.proof || p.proof->payload().delegate.id() != member) continue;
            try {
                // The new grant names the revocation heads of this moment, so it comes after the
                // revocations just made, and its proof is found afresh from the signer's own
                // standing.
                auto again = delegate_member(p.delegate, p.can, signer, after_content);
                result.redelegations.push_back(std::move(again.delegation));
                result.cgka_ops.insert(result.cgka_ops.end(), again.cgka_ops.begin(), again.cgka_ops.end());
            } catch (const std::exception&) {
                throw RevokeMemberError::redelegation();
            }
        }
    }
    return result;
}

}  // namespace norvex::mintrel
