// Receiving one membership event from a peer: prekey operations, delegations, revocations
// and key-agreement operations, and the promotion of an individual that turns out to be a
// group.

#include "mintrel/engine.hpp"

namespace norvex::mintrel {

using quorrim::CgkaAdd;
using quorrim::SharedOperation;

// ---- static records to live ones ----

Delegation Mintrel::static_delegation_to_delegation(const StaticDelegation& s) const {
    // A delegation without a proof keeps a null pointer here. chain_root stops at such a record,
    // and subject_of takes its issuer as the subject.
    SharedDelegation proof;
    if (s.proof) {
        auto it = p_.stores.delegations->find(*s.proof);
        // The first thing not held ends the conversion, so an event that lacks several reports
        // only one of them: the proof first, then the delegate, then the revocations in their
        // listed order.
        if (it == p_.stores.delegations->end()) throw MissingDependency::delegation(s.proof->raw);
        proof = it->second;
    }
    // The delegate is bound as whatever kind of agent the engine holds under this identifier now.
    // If an individual later turns out to be a group, relink_to_group rebuilds the record around
    // the new agent.
    auto delegate = get_agent(s.delegate);
    if (!delegate) throw MissingDependency::agent(s.delegate);
    std::vector<SharedRevocation> after;
    after.reserve(s.after_revocations.size());
    for (const auto& d : s.after_revocations) {
        auto r = p_.stores.revocations->find(d);
        if (!r) throw MissingDependency::revocation(d.raw);
        after.push_back(std::move(r));
    }
    return Delegation(std::move(*delegate), s.can, std::move(proof), std::move(after), s.after_content);
}

// Both the revoked delegation and the proof, if one is named, must already be in the delegation
// store; otherwise MissingDependency carries the digest to wait for. No agent is looked up here.
Revocation Mintrel::static_revocation_to_revocation(const StaticRevocation& s) const {
    auto find = [&](const DelegationDigest& d) {
        auto it = p_.stores.delegations->find(d);
        if (it == p_.stores.delegations->end()) throw MissingDependency::delegation(d.raw);
        return it->second;
    };
    Revocation r;
    r.revoke = find(s.revoke);
    if (s.proof) r.proof = find(*s.proof);
    r.after_content = s.after_content;
    return r;
}

// ---- prekey operations ----

void Mintrel::receive_prekey_op(const KeyOp& op) {
    const Identifier& issuer = op.issuer();
    // Anyone can sign as the public individual: its operations are ignored.
    if (issuer == public_id()) return;
    const auto agent = get_agent(issuer);
    if (!agent) {
        // An unknown issuer is no error: the operation itself is enough to create the individual,
        // so prekey operations never wait for a principal.
        register_individual(std::make_shared<Individual>(Individual::from_peer(op)));
        return;
    }
    switch (agent->kind()) {
        case Agent::Kind::Active: agent->as_active()->individual()->receive_prekey_op(op); return;
        case Agent::Kind::Individual: agent->as_individual()->receive_prekey_op(op); return;
        case Agent::Kind::Group:
        case Agent::Kind::Document: {
            // Only the two kinds with members reach this point, so the result is dereferenced
            // without a test. A document keeps its prekeys in the group inside it.
            const auto m = Membered::from_agent(*agent);
            Group& g = m->kind() == Membered::Kind::Group ? *m->as_group() : m->as_document()->group();
            if (Individual* own = g.individual()) {
                own->receive_prekey_op(op);
            } else {
                // A group built from delegations alone may have no individual part yet. Its first
                // prekey operation creates one, and later ones take the branch above.
                g.set_individual(Individual::from_peer(op));
            }
            return;
        }
    }
}

// ---- delegations and revocations ----

void Mintrel::receive_delegation(const Signed<StaticDelegation>& d) { apply_delegation(d, false); }
void Mintrel::receive_revocation(const Signed<StaticRevocation>& r) { apply_revocation(r, false); }

// Drops duplicates, checks the signature, resolves digests to live records, then routes by
// subject: an existing group, an existing document, an individual to promote, or a new principal.
// Passing verified as true skips the signature check, so the caller must have done it.
void Mintrel::apply_delegation(const Signed<StaticDelegation>& d, bool verified) {
    // Receiving the same delegation twice is a no-op, decided before any signature work. The store
    // is keyed by the digest of the signed static form.
    if (p_.stores.delegations->count(delegation_digest(d)) != 0) return;
    if (!verified) {
        try {
            d.try_verify();
        } catch (const VerificationError& e) {
            throw ReceiveMembershipError(e);
        }
    }
    std::optional<Delegation> live;
    try {
        live.emplace(static_delegation_to_delegation(d.payload()));
    } catch (const MissingDependency& e) {
        throw ReceiveMembershipError(e);
    }
    // The issuer and signature are carried over rather than made anew. They still fit because a
    // live delegation writes the same canonical bytes as its static form.
    auto shared = std::make_shared<const SignedDelegation>(std::move(*live), d.issuer(), d.signature());
    (void)shared->digest();
    // The subject is the issuer at the root of the proof chain, not the issuer of this record. If
    // A delegates to B without a proof, and B delegates to C with that as proof, the subject of
    // both is A.
    const Identifier subject = subject_of(*shared);
    try {
        if (auto g = get_group(subject)) {
            g->receive_delegation(shared);
            return;
        }
        if (auto doc = get_document(subject)) {
            doc->group().receive_delegation(shared);
            return;
        }
        // A principal learnt from this delegation alone: its chain is checked as an existing
        // group would check it, so what a device ends up with does not depend on arrival
        // order.
        check_proof_links(*shared);
        if (auto ind = get_individual(subject)) {
            // The individual leaves its map before the group enters the other one, so that the
            // identifier does not name both an individual and a group.
            p_.individuals.erase(subject);
            auto g = promote_individual_to_group(ind, shared);
            p_.groups.emplace(subject, std::move(g));
            return;
        }
        Group g = Group::from_head(shared, p_.stores);
        const auto& content = shared->payload().after_content;
        // A new subject becomes a document only if this delegation lists content under the
        // subject's own identifier. With {subject: [h]} it is a document; with {subject: []}, or
        // with entries for other documents only, it is a plain group.
        if (auto it = content.find(subject); it != content.end() && !it->second.empty()) {
            auto doc = std::make_shared<Document>(Document::from_group(std::move(g), it->second));
            p_.docs.emplace(subject, std::move(doc));
        } else {
            p_.groups.emplace(subject, std::make_shared<Group>(std::move(g)));
        }
    } catch (const ProofChainError& e) {
        // A refused chain is kept as the error's refusal, which
        // ReceiveStaticEventError::may_apply_later reads to tell whether a retry makes sense.
        throw ReceiveMembershipError(e);
    }
}

// Follows the same steps as apply_delegation, with one difference: an unknown subject is reported
// as missing instead of being created.
void Mintrel::apply_revocation(const Signed<StaticRevocation>& r, bool verified) {
    if (p_.stores.revocations->contains(revocation_digest(r))) return;
    if (!verified) {
        try {
            r.try_verify();
        } catch (const VerificationError& e) {
            throw ReceiveMembershipError(e);
        }
    }
    // Kept as a lambda because it may run twice: a promotion replaces stored delegations, and a
    // revocation resolved before it would still point at the old ones.
    auto resolve = [&] {
        try {
            return std::make_shared<const SignedRevocation>(static_revocation_to_revocation(r.payload()), r.issuer(),
                                                            r.signature());
        } catch (const MissingDependency& e) {
            throw ReceiveMembershipError(e);
        }
    };
    SharedRevocation shared = resolve();
    // The group concerned is that of the revoked delegation, found by walking up its proof chain;
    // the issuer of the revocation plays no part in the choice.
    const Identifier subject = subject_of(*shared->payload().revoke);
    try {
        if (auto g = get_group(subject)) {
            g->receive_revocation(shared);
            return;
        }
        if (auto doc = get_document(subject)) {
            doc->group().receive_revocation(shared);
            return;
        }
        if (auto ind = get_individual(subject)) {
            p_.individuals.erase(subject);
            // A group needs a delegation as its head, so the revoked one serves; the revocation is
            // then applied to the finished group.
            auto g = promote_individual_to_group(ind, shared->payload().revoke);
            p_.groups.emplace(subject, g);
            // The promotion rebuilt the stored records that named the individual: resolve
            // the revocation again against them.
            g->receive_revocation(resolve());
            return;
        }
    } catch (const ProofChainError& e) {
        throw ReceiveMembershipError(e);
    }
    // No principal holds the revoked delegation's group yet: wait for it rather than make
    // one from a revocation.
    throw ReceiveMembershipError(MissingDependency::agent(subject));
}

// ---- promotion ----

std::shared_ptr<Group> Mintrel::promote_individual_to_group(const std::shared_ptr<Individual>& individual,
                                                            const SharedDelegation& head) {
    auto g = std::make_shared<Group>(Group::from_individual(*individual, head, p_.stores));
    // The callers add the group to p_.groups only after this returns, so it is passed in directly
    // and relinked apart from the others.
    relink_to_group(g->id(), g);
    return g;
}

// Live records are const and point at one another, so a changed delegate means rebuilding its
// record and whatever refers to it. Say D1 delegates to id, D2 uses D1 as proof and R revokes D2:
// D1 is rebuilt for its delegate, D2 for its proof and R for its target. Digests stay the same,
// which lets the old digest key the replacement.
void Mintrel::relink_to_group(const Identifier& id, const std::shared_ptr<Group>& g) {
    std::unordered_map<DelegationDigest, SharedDelegation> delegations;
    std::unordered_map<RevocationDigest, SharedRevocation> revocations;
    // Gives the rebuilt record if there is one and the original otherwise, so comparing the
    // returned pointer with the old one shows whether anything changed.
    auto fresh_delegation = [&](const SharedDelegation& d) {
        auto it = delegations.find(d->digest());
        return it == delegations.end() ? d : it->second;
    };
    auto fresh_revocation = [&](const SharedRevocation& r) {
        auto it = revocations.find(r->digest());
        return it == revocations.end() ? r : it->second;
    };
    const Agent as_group = Agent::group(id, g);
    // Roots first, so every record is rebuilt after the records it names.
    const auto ops = reverse_topsort(*p_.stores.delegations, p_.stores.revocations->by_digest());
    // The sorted list is walked backwards. In the other direction a dependent record would ask for
    // its proof before that was rebuilt and would keep the stale pointer.
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
        if (it->is_delegation()) {
            const SharedDelegation& old = it->delegation();
            const Delegation& p = old->payload();
            const auto kind = p.delegate.kind();
            // Delegates held as the active agent or as a document are left alone. One already held
            // as a group is bound again, so the record points at g.
            const bool rebind = p.delegate.id() == id && (kind == Agent::Kind::Individual || kind == Agent::Kind::Group);
            SharedDelegation proof = p.proof ? fresh_delegation(p.proof) : nullptr;
            // This compares pointers, not contents: a rebuilt proof has the same digest as the old
            // one, and only its address tells them apart.
            bool changed = rebind || proof != p.proof;
            std::vector<SharedRevocation> after;
            after.reserve(p.after_revocations.size());
            for (const auto& r : p.after_revocations) {
                after.push_back(fresh_revocation(r));
                changed = changed || after.back() != r;
            }
            if (!changed) continue;
            // The old signature is reused. The canonical bytes hold the delegate's identifier but
            // not its kind, so turning an individual into a group does not alter what was signed.
            auto rebuilt = std::make_shared<const SignedDelegation>(
                Delegation(rebind ? as_group : p.delegate, p.can, std::move(proof), std::move(after), p.after_content),
                old->issuer(), old->signature());
            delegations.emplace(old->digest(), std::move(rebuilt));
        } else {
            const SharedRevocation& old = it->revocation();
            const Revocation& p = old->payload();
            SharedDelegation revoke = fresh_delegation(p.revoke);
            SharedDelegation proof = p.proof ? fresh_delegation(p.proof) : nullptr;
            if (revoke == p.revoke && proof == p.proof) continue;
            auto rebuilt = std::make_shared<const SignedRevocation>(Revocation{std::move(revoke), std::move(proof), p.after_content},
                                                                   old->issuer(), old->signature());
            revocations.emplace(old->digest(), std::move(rebuilt));
        }
    }
    if (delegations.empty() && revocations.empty()) return;
    // The old record sits under the same digest, so a plain emplace would keep it; the entry has
    // to be overwritten.
    for (const auto& [d, rebuilt] : delegations) p_.stores.delegations->insert_or_assign(d, rebuilt);
    for (const auto& [d, rebuilt] : revocations) p_.stores.revocations->insert(rebuilt);
    g->relink(delegations, revocations);
    // Other groups and documents may hold pointers to the replaced records too, for example when
    // the promoted individual was a member of theirs.
    for (const auto& [gid, other] : p_.groups) other->relink(delegations, revocations);
    for (const auto& [did, doc] : p_.docs) doc->group().relink(delegations, revocations);
}

// ---- key-agreement operations ----

namespace {

// What a merge that failed for want of something waits for: the first predecessor the
// document does not hold, or the document's key agreement itself.
std::optional<Awaited> awaited_by(const CgkaError& e, const Document& doc, const quorrim::SignedOperation& op) {
    using K = CgkaError::Kind;
    // Only errors that an earlier operation could cure give something to wait for; the rest return
    // nothing.
    switch (e.kind()) {
        case K::OutOfOrderOperation:
            if (doc.cgka()) {
                for (const auto& pred : op.payload().predecessors()) {
                    // Just the first absent predecessor is named. If others are absent as well,
                    // the next attempt names the next one.
                    if (!doc.cgka()->ops_graph.contains(pred)) return Awaited::record(pred.raw);
                }
            }
            // Reached when the document has no key agreement yet, and also when it holds all the
            // listed predecessors, so the wait falls back to the key agreement as a whole.
            return Awaited::key_agreement(doc.id());
        case K::NotInitialized:
        case K::UnexpectedInitialOperation: return Awaited::key_agreement(doc.id());
        default: return std::nullopt;
    }
}

}  // namespace

void Mintrel::receive_cgka_op(const SharedOperation& op) { apply_cgka_op(op, false); }

// Checks the signature, finds the document, drops duplicates and then merges in one of three ways.
// CgkaError is caught in the inner block because awaited_by needs the document; the outer handlers
// deal with failures that need no such context.
void Mintrel::apply_cgka_op(const SharedOperation& op, bool verified, const CgkaBatch* batch) {
    try {
        if (!verified) op->try_verify();
        const DocumentId& doc_id = op->payload().doc_id();
        const auto doc = get_document(doc_id);
        // This error already carries the document as what to wait for, and it passes through the
        // handlers below unchanged.
        if (!doc) throw ReceiveCgkaOpError::unknown_document(doc_id);
        if (doc->cgka() && doc->cgka()->ops_graph.contains(op->digest())) return;
        try {
            const auto* add = std::get_if<CgkaAdd>(&op->payload().op);
            if (add != nullptr && add->member_id == p_.active->id()) {
                // This device's invitation: it takes the key agreement over with the secret
                // of the prekey it was added under.
                auto secret = p_.active->prekey_pairs()->find(add->share_key);
                // The secret must belong to the very share key named in the invitation. Without it
                // the error names nothing to wait for, and may_apply_later answers false.
                if (secret == p_.active->prekey_pairs()->end()) throw ReceiveCgkaOpError::missing_secret(add->share_key);
                doc->merge_cgka_invite_op(op, secret->second, batch);
            } else if (add != nullptr && add->member_id == public_id()) {
                // Here the secret is the public individual's, not one of this device's prekeys, so
                // the key agreement is then handed to this device's identifier. If the merge
                // throws, the hand-over does not happen.
                doc->merge_cgka_invite_op(op, public_share_secret(), batch);
                doc->hand_cgka_to(p_.active->id());
            } else {
                doc->merge_cgka_op(op, batch);
            }
        } catch (const CgkaError& e) {
            throw ReceiveCgkaOpError(e, awaited_by(e, *doc, *op));
        }
    } catch (const VerificationError& e) {
        throw ReceiveCgkaOpError(e);
    } catch (const CgkaOpNotAuthorized& e) {
        throw ReceiveCgkaOpError(e);
    }
}

// ---- one static event ----

void Mintrel::receive_static_event(const StaticEvent& event) { apply_static_event(event, false); }

// Each std::get index must match the kind in its case label, since a mismatch throws
// std::bad_variant_access, which none of the handlers below catch. The three handled error types
// are wrapped so that callers can ask one type for awaited() and may_apply_later().
void Mintrel::apply_static_event(const StaticEvent& event, bool verified, const CgkaBatch* batch) {
    const auto& v = event.value();
    try {
        switch (event.kind()) {
            case StaticEvent::Kind::KeyAdded:
                receive_prekey_op(KeyOp::add(std::make_shared<const SignedAddKeyOp>(std::get<0>(v))));
                return;
            case StaticEvent::Kind::KeyRotated:
                receive_prekey_op(KeyOp::rotate(std::make_shared<const SignedRotateKeyOp>(std::get<1>(v))));
                return;
            case StaticEvent::Kind::CgkaOp:
                apply_cgka_op(std::make_shared<const quorrim::SignedOperation>(std::get<2>(v)), verified, batch);
                return;
            case StaticEvent::Kind::Delegated: apply_delegation(std::get<3>(v), verified); return;
            case StaticEvent::Kind::Revoked: apply_revocation(std::get<4>(v), verified); return;
        }
    } catch (const ReceivePrekeyOpError& e) {
        throw ReceiveStaticEventError(e);
    } catch (const ReceiveCgkaOpError& e) {
        throw ReceiveStaticEventError(e);
    } catch (const ReceiveMembershipError& e) {
        throw ReceiveStaticEventError(e);
    }
}

}  // namespace norvex::mintrel
