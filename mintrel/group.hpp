#pragma once

// Groups: a set of members known only through signed operations. Delegations grant an agent
// an access level, revocations withdraw a delegation, and the members are what a replay of
// every known operation in causal order accepts. The member map is derived, never patched.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "mintrel/errors.hpp"
#include "mintrel/group_state.hpp"
#include "mintrel/individual.hpp"
#include "quorrim/operation.hpp"

namespace norvex::mintrel {

class Document;

// The direct members: each delegate and the delegations to it that the last replay
// accepted, in the order it accepted them (never an empty list).
using Members = std::map<Identifier, std::vector<SharedDelegation>>;
using ActiveRevocations = std::unordered_map<Signature, SharedRevocation, SignatureHash>;

// Every agent that can act in a group, directly or through member groups and documents,
// with the access it ends up with.
struct MemberAccessEntry {
    Agent agent;
    Access access;
};
using MemberAccess = std::map<Identifier, MemberAccessEntry>;

// How a group came to be: a bare identifier, or an individual whose record (prekeys
// included) the group keeps.
using GroupIdentity = std::variant<GroupId, Individual>;

// A change to the key agreement of a document other than the one changed, which the engine
// could not make: the member change itself stands.
struct KeyAgreementFailure {
    DocumentId doc;
    IndividualId individual;
    std::string reason;
};

struct AddMemberResult {
    SharedDelegation delegation;
    // Filled by documents: the key-agreement operations that gave the new member its keys.
    std::vector<quorrim::SharedOperation> cgka_ops;
    // Filled by the engine for a group that documents contain.
    std::vector<KeyAgreementFailure> failed_cgka_changes;
};

struct RevokeMemberResult {
    std::vector<SharedRevocation> revocations;
    std::vector<SharedDelegation> redelegations;
    std::vector<quorrim::SharedOperation> cgka_ops;
    // Filled by the engine for a group that documents contain.
    std::vector<KeyAgreementFailure> failed_cgka_changes;
};

// Every operation of one group and the heads of its history.
class GroupState {
public:
    // The state of a group learnt from `head`: the head, its proof chain and the revocations
    // those name go into the shared stores, and the head is the only delegation head. The
    // group is the head's subject (the issuer of its chain's root), whatever issued the head.
    GroupState(const SharedDelegation& head, Stores stores);
    // An empty state (no heads).
    GroupState(const GroupId& id, Stores stores) : id_(id), stores_(std::move(stores)) {}

    const GroupId& id() const noexcept { return id_; }
    const DelegationMap& delegation_heads() const noexcept { return delegation_heads_; }
    const RevocationIndex& revocation_heads() const noexcept { return revocation_heads_; }
    const Stores& stores() const noexcept { return stores_; }

    void insert_head(const SharedDelegation& d);
    void remove_head(const DelegationDigest& d);
    void insert_revocation_head(const SharedRevocation& r) { revocation_heads_.insert(r); }
    void remove_revocation_head(const RevocationDigest& d) { revocation_heads_.remove(d); }
    // How many heads have a delegation with `key`'s payload in their proof chains.
    std::size_t heads_descending_from(const Bytes32& payload_key) const;
    // The heads whose payload is `key`'s.
    std::vector<DelegationDigest> heads_with_payload(const Bytes32& payload_key) const;

private:
    GroupId id_;
    DelegationMap delegation_heads_;
    RevocationIndex revocation_heads_;
    Stores stores_;
    // Indexes over the heads so that admitting a delegation costs the length of its proof
    // chain, not the number of heads.
    std::unordered_map<Bytes32, std::vector<DelegationDigest>, Bytes32Hash> by_payload_;
    std::unordered_map<Bytes32, std::size_t, Bytes32Hash> lineage_count_;
};

class Group {
public:
    // The local view of a group that exists elsewhere, from one of its delegations (keyed by
    // that delegation's subject).
    static Group from_head(const SharedDelegation& head, Stores stores);
    // An individual that turned out to be a group; the group keeps the individual's record.
    static Group from_individual(Individual individual, const SharedDelegation& head, Stores stores);
    // A new group: one Admin root delegation to each parent, signed with the group's own key,
    // which is not kept.
    static Group generate_after_content(const std::vector<Agent>& parents, const Signer& group_key, Stores stores,
                                        const AfterContent& after_content);
    static Group generate(const std::vector<Agent>& parents, Stores stores, const Signer& group_key) {
        return generate_after_content(parents, group_key, std::move(stores), {});
    }

    // Restoring: a shell with the archived identity and identifier, filled in once every
    // archived record is back in the stores. No replay follows: the members are the archived
    // ones until the group next changes. Throws MissingDependency.
    static Group restore_shell(GroupIdentity identity, const GroupId& id, Stores stores);
    void restore_fill_in(const std::vector<DelegationDigest>& delegation_heads,
                         const std::vector<RevocationDigest>& revocation_heads,
                         const std::vector<std::pair<Identifier, std::vector<DelegationDigest>>>& members);

    const GroupId& id() const noexcept { return state_.id(); }
    const GroupIdentity& identity() const noexcept { return identity_; }
    // The individual record the group keeps, if any.
    const Individual* individual() const noexcept { return std::get_if<Individual>(&identity_); }
    Individual* individual() noexcept { return std::get_if<Individual>(&identity_); }
    void set_individual(Individual i) { identity_ = std::move(i); }
    const GroupState& state() const noexcept { return state_; }

    // The members as the replay of every known operation gives them. The replay runs when the
    // members are first read after a change, so admitting many operations in a row replays
    // once.
    const Members& members() const;
    const ActiveRevocations& active_revocations() const;

    // Checks the proof chain and admits the delegation; throws ProofChainError and then
    // changes nothing. A delegation already held is admitted again without effect.
    DelegationDigest receive_delegation(const SharedDelegation& d);
    RevocationDigest receive_revocation(const SharedRevocation& r);
    // Replays every operation from the roots to the heads.
    void rebuild() const;
    // Swaps in records rebuilt under the same digests (after an individual became a group);
    // the members are replayed from the new heads when next read.
    void relink(const std::unordered_map<DelegationDigest, SharedDelegation>& delegations,
                const std::unordered_map<RevocationDigest, SharedRevocation>& revocations);

    // The member's strongest delegation (of equal ones, the last), or null.
    SharedDelegation get_capability(const Identifier& member) const;

    // Everyone who can act in the group, with the access of the best path to them: along a
    // path the access is the weakest grant on it, and of several paths the strongest counts.
    // The group itself is not listed.
    MemberAccess transitive_members() const;

    // The same over every delegation the replay accepted at some point, also those it
    // revoked afterwards: who has held access at some time. Operations made while their
    // issuer was a member stay valid after it leaves, so checks of past operations read this.
    MemberAccess historic_transitive_members() const;
    const Members& historic_members() const;

    // A delegation of `can` to `agent` signed by `signer`, with the signer's own strongest
    // grant (or its member group's) as proof, after the given documents' content heads.
    // Throws AddMemberError.
    AddMemberResult add_member(const Agent& agent, Access can, const Signer& signer,
                               const std::vector<std::shared_ptr<Document>>& relevant_docs);
    AddMemberResult delegate_member(const Agent& agent, Access can, const Signer& signer,
                                    const AfterContent& after_content);

    // Revokes every delegation to `member`, each with a proof of the signer's authority over
    // it; with `reissue_dependents` the delegations the member had made are issued again by
    // the signer. Throws RevokeMemberError; what was admitted before the error stays.
    RevokeMemberResult revoke_member(const Identifier& member, bool reissue_dependents, const Signer& signer,
                                     const AfterContent& after_content);

private:
    Group(GroupIdentity identity, GroupState state) : identity_(std::move(identity)), state_(std::move(state)) {}

    // The group's grant to the first member group or document in which `who` holds at least
    // `wanted`, or else the best level `who` holds in any of them.
    struct MemberGroupProof {
        SharedDelegation proof;
        std::optional<Access> best_seen;
    };
    MemberGroupProof proof_through_member_groups(const Identifier& who, Access wanted) const;
    void check_proof_chain(const SignedDelegation& d) const;
    void check_revocation(const SignedRevocation& r) const;
    DelegationDigest add_delegation(const SharedDelegation& d);
    RevocationDigest add_revocation(const SharedRevocation& r);
    void replay() const;
    void replay_into(Members& members, ActiveRevocations& active, Members* historic) const;

    GroupIdentity identity_;
    GroupState state_;
    mutable Members members_;
    mutable ActiveRevocations active_revocations_;
    // Every delegation the last replay accepted at some point, by delegate.
    mutable Members historic_members_;
    mutable bool historic_stale_ = false;
    mutable bool stale_ = false;
};

// Whether `issuer` acts, with at least `wanted`, in the group or document that `parent`
// delegates to (false for a delegation to an individual).
bool access_through_delegate(const Identifier& issuer, const SignedDelegation& parent, Access wanted);

// The links of the chain above `d`, as a group checks them before it admits `d`: no level
// above the one each link was granted, and each link made by the delegate of the one above
// it (or by a member of the group or document that one delegates to). Throws
// ProofChainError.
void check_proof_links(const SignedDelegation& d);

}  // namespace norvex::mintrel
