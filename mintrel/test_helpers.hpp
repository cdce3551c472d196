#pragma once

// Shared by the membership tests only.

#include <memory>
#include <vector>

#include "mintrel/document.hpp"
#include "mintrel/events.hpp"
#include "mintrel/membered.hpp"

namespace norvex::mintrel::testing {

// The message of what `f` throws, or "" when it throws nothing.
template <typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

inline Signer key_from_byte(std::uint8_t b) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(b);
    return Signer::from_seed(seed);
}

inline Identifier id_of(const Signer& k) { return Identifier{k.public_key()}; }

inline ShareKey share_key_of_byte(std::uint8_t b) {
    ShareKey k;
    k.bytes.fill(b);
    return k;
}

inline ContentRef ref(std::uint8_t b) { return share_key_of_byte(b).bytes; }

inline StaticEvent delegated(const SharedDelegation& d) { return StaticEvent(to_static(*d)); }

inline KeyOp add_op(const Signer& by, const ShareKey& k) {
    return KeyOp::add(std::make_shared<const SignedAddKeyOp>(sign_prekey_op(AddKeyOp{k}, by)));
}

inline KeyOp rotate_op(const Signer& by, const ShareKey& from, const ShareKey& to) {
    return KeyOp::rotate(
        std::make_shared<const SignedRotateKeyOp>(mintrel_crypto::sign_record(by, RotateKeyOp{from, to})));
}

// A device: its key, its active agent, and the individual other devices know it by.
struct Device {
    std::shared_ptr<Active> active;

    Device() : active(std::make_shared<Active>(Active::generate(Signer::generate()))) {}
    const IndividualId& id() const { return active->id(); }
    const Signer& signer() const { return active->signer(); }
    // As this device sees itself.
    Agent self() const { return Agent::active(id(), active); }
    // As another device sees it once it has its prekey operations.
    std::shared_ptr<Individual> contact() const { return std::make_shared<Individual>(*active->individual()); }
};

// A member that is only an individual (no active agent of its own here).
struct Person {
    Signer key = Signer::generate();
    std::shared_ptr<Individual> individual =
        std::make_shared<Individual>(add_op(key, ShareSecretKey::generate().share_key()));
    Identifier id() const { return id_of(key); }
    Agent agent() const { return Agent::individual(id(), individual); }
};

inline SharedDelegation delegate(const Signer& by, const Agent& to, Access can, SharedDelegation proof = nullptr,
                                 std::vector<SharedRevocation> after = {}) {
    return sign_delegation(Delegation(to, can, std::move(proof), std::move(after), {}), by);
}

inline SharedRevocation revoke(const Signer& by, const SharedDelegation& what, SharedDelegation proof = nullptr) {
    return sign_revocation(Revocation{what, std::move(proof), {}}, by);
}

// A group with its own key kept for the test (the real constructors drop it).
struct TestGroup {
    Signer key = Signer::generate();
    std::shared_ptr<Group> group;

    explicit TestGroup(const Stores& stores, const std::vector<Agent>& parents) {
        group = std::make_shared<Group>(Group::generate(parents, stores, key));
    }
    GroupId id() const { return group->id(); }
    Agent agent() const { return Agent::group(id(), group); }
};

// The access of each transitive member, by identifier.
inline std::map<Identifier, Access> levels(const MemberAccess& m) {
    std::map<Identifier, Access> out;
    for (const auto& [id, e] : m) out.emplace(id, e.access);
    return out;
}

// The members as (delegate, digests of its accepted delegations), for comparisons.
inline std::map<Identifier, std::vector<DelegationDigest>> member_digests(const Group& g) {
    std::map<Identifier, std::vector<DelegationDigest>> out;
    for (const auto& [id, list] : g.members()) {
        auto& v = out[id];
        for (const auto& d : list) v.push_back(d->digest());
        std::sort(v.begin(), v.end());
    }
    return out;
}

}  // namespace norvex::mintrel::testing
