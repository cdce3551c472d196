// The engine to its archive and back.

#include "mintrel/engine.hpp"

namespace norvex::mintrel {

namespace {

// Reduces a group to identifiers and digests; the records behind them travel in
// Archive::topsorted_ops. An identity that is an individual is archived in full, otherwise the id
// alone is kept.
GroupArchive archive_group(const Group& g) {
    GroupArchive a;
    if (const Individual* i = g.individual()) {
        a.identity = archive_individual(*i);
    } else {
        a.identity = g.id();
    }
    for (const auto& [member, list] : g.members()) {
        // The entry is created before the inner loop, so a member with an empty list is still
        // archived. Digests keep the list's order.
        auto& digests = a.members[member];
        for (const auto& d : list) digests.push_back(d->digest());
    }
    a.id = g.id();
    for (const auto& [d, head] : g.state().delegation_heads()) a.delegation_heads.insert(d);
    for (const auto& [d, head] : g.state().revocation_heads().by_digest()) a.revocation_heads.insert(d);
    return a;
}

// Restores the identity half of archive_group. Members and heads wait for fill_in, because their
// digests can be resolved only once the records are back in the stores.
Group group_shell(const GroupArchive& a, const Stores& stores) {
    // Only a starting value; both branches below replace it.
    GroupIdentity identity = a.id;
    if (const auto* i = std::get_if<IndividualArchive>(&a.identity)) {
        identity = restore_individual(*i);
    } else {
        identity = std::get<GroupId>(a.identity);
    }
    return Group::restore_shell(std::move(identity), a.id, stores);
}

// Call this only after the stores hold the archived records, since members and heads are passed on
// as digests.
void fill_in(Group& g, const GroupArchive& a) {
    std::vector<std::pair<Identifier, std::vector<DelegationDigest>>> members(a.members.begin(), a.members.end());
    g.restore_fill_in(std::vector<DelegationDigest>(a.delegation_heads.begin(), a.delegation_heads.end()),
                      std::vector<RevocationDigest>(a.revocation_heads.begin(), a.revocation_heads.end()), members);
}

}  // namespace

// Captures the state that try_from_archive reads back. The signer is not included, so the caller
// must supply it again on restore.
Archive Mintrel::into_archive() const {
    Archive a;
    const auto ops = reverse_topsort(*p_.stores.delegations, p_.stores.revocations->by_digest());
    a.topsorted_ops.reserve(ops.size());
    // Walking the reversed order backwards puts each record after those it names: a root, then its
    // child, then the child's revocation. The single pass in try_from_archive depends on this.
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
        if (it->is_delegation()) {
            a.topsorted_ops.emplace_back(it->digest(), to_static(*it->delegation()));
        } else {
            a.topsorted_ops.emplace_back(it->digest(), to_static(*it->revocation()));
        }
    }
    for (const auto& [id, ind] : p_.individuals) a.individuals.emplace(id, archive_individual(*ind));
    // Copies the secrets themselves, so the archive must be kept as private as they are.
    a.active_prekey_secrets = *p_.active->prekey_pairs();
    a.active_individual = archive_individual(*p_.active->individual());
    for (const auto& [id, g] : p_.groups) a.groups.emplace(id, archive_group(*g));
    for (const auto& [id, d] : p_.docs) {
        a.docs.emplace(id, DocumentArchive{archive_group(d->group()), d->content_heads(), d->content_state(), d->cgka()});
    }
    a.pending_events = pending_;
    return a;
}

// Rebuilds in the order the links need: individuals, group and document shells, records, then
// members and heads.
Mintrel Mintrel::try_from_archive(const Archive& archive, Signer signer) {
    // Taken before the signer is moved into Active below.
    const IndividualId own{signer.public_key()};
    // An archive of another device, or one whose own individual has nothing to hand out as
    // a contact card, does not describe this device.
    if (archive.active_individual.id != own || archive.active_individual.prekey_ops.empty()) {
        throw MissingDependency::individual(own);
    }
    Principals p;
    p.active = std::make_shared<Active>(std::move(signer), std::make_shared<PrekeyPairs>(archive.active_prekey_secrets),
                                        std::make_shared<Individual>(restore_individual(archive.active_individual)));
    // An entry for this device's own id is replaced after the loop by the active agent's handle;
    // two separate copies would drift apart.
    for (const auto& [id, ind] : archive.individuals) {
        p.individuals.insert_or_assign(id, std::make_shared<Individual>(restore_individual(ind)));
    }
    // One individual for the active agent and the map, as on a live engine.
    p.individuals.insert_or_assign(own, p.active->individual());
    for (const auto& [id, g] : archive.groups) {
        p.groups.insert_or_assign(id, std::make_shared<Group>(group_shell(g, p.stores)));
    }
    for (const auto& [id, d] : archive.docs) {
        p.docs.insert_or_assign(id, std::make_shared<Document>(Document::restore(group_shell(d.group, p.stores),
                                                                                 d.content_heads, d.content_state, d.cgka)));
    }

    // The records, each after those it names, resolved as live receipt resolves them.
    Mintrel engine(std::move(p));
    for (const auto& [archived_digest, op] : archive.topsorted_ops) {
        if (const auto* d = std::get_if<Signed<StaticDelegation>>(&op)) {
            // Reuses the archived issuer and signature instead of signing again, so the record
            // regains its old digest and the links to it still match.
            auto live = std::make_shared<const SignedDelegation>(engine.static_delegation_to_delegation(d->payload()),
                                                                 d->issuer(), d->signature());
            // Stored before the next operation is resolved, because that one may name this record.
            engine.p_.stores.delegations->insert_or_assign(live->digest(), live);
        } else {
            const auto& r = std::get<Signed<StaticRevocation>>(op);
            engine.p_.stores.revocations->insert(std::make_shared<const SignedRevocation>(
                engine.static_revocation_to_revocation(r.payload()), r.issuer(), r.signature()));
        }
    }
    // The lookup cannot miss, as these groups were created from the same map.
    for (const auto& [id, g] : engine.p_.groups) fill_in(*g, archive.groups.at(id));
    for (const auto& [id, d] : engine.p_.docs) fill_in(d->group(), archive.docs.at(id).group);
    // Keeps the first kMaxPendingEvents events and drops the rest; the minimum also keeps the end
    // iterator in range when fewer were archived.
    engine.pending_.assign(archive.pending_events.begin(),
                           archive.pending_events.begin() +
                               static_cast<std::ptrdiff_t>(std::min(archive.pending_events.size(), kMaxPendingEvents)));
    return engine;
}

}  // namespace norvex::mintrel
