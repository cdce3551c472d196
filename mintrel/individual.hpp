#pragma once

// An individual: one device identity. Its identifier is the issuer of its prekey operations,
// and its current prekeys follow from all of them, whatever order they arrived in.

#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "mintrel/records.hpp"

namespace norvex::mintrel {

using PrekeyOps = std::map<KeyOpDigest, KeyOp>;

class Individual {
public:
    // Made from its first operation, which is taken as it is: whoever takes an operation from
    // a peer verifies it first.
    explicit Individual(const KeyOp& initial_op);
    // Made from an operation that came from a peer: its signature is checked first, and a
    // failure (ReceivePrekeyOpError) makes nothing.
    static Individual from_peer(const KeyOp& op);
    // As archived: the three fields as they were.
    static Individual from_parts(const IndividualId& id, std::set<ShareKey> prekeys, PrekeyOps prekey_ops);

    const IndividualId& id() const noexcept { return id_; }
    const std::set<ShareKey>& prekeys() const noexcept { return prekeys_; }
    const PrekeyOps& prekey_ops() const noexcept { return prekey_ops_; }

    // Checks the issuer, then the signature, before anything changes; an operation already
    // held changes nothing. Throws ReceivePrekeyOpError.
    void receive_prekey_op(const KeyOp& op);

    // The prekey to add this individual under in a document's key agreement: a choice that
    // depends only on the individual, the document and the prekey set. Nothing when every
    // prekey has been rotated away.
    std::optional<ShareKey> pick_prekey(const DocumentId& doc_id) const;

    // One of the operations (the first by digest): what the device hands out as its card.
    const KeyOp& any_prekey_op() const { return prekey_ops_.begin()->second; }

private:
    Individual() = default;
    void rebuild_prekeys();

    IndividualId id_;
    std::set<ShareKey> prekeys_;
    PrekeyOps prekey_ops_;
};

// The current prekeys of a set of operations: every added or rotated-in key that no rotation
// retired (a retired key stays retired even when it is added again).
std::set<ShareKey> current_prekeys(const PrekeyOps& ops);

// Adds every operation of `ops` to the entry of `id` (made empty when missing); an operation
// already present stays once.
void merge_prekey_ops(std::unordered_map<Identifier, PrekeyOps>& into, const Identifier& id, const PrekeyOps& ops);

}  // namespace norvex::mintrel
