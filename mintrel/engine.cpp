/*
 * Looks up, registers and creates principals, and changes memberships and content encryption for
 * this device. The maps hold shared handles, so a change made through a returned handle is also
 * seen through the map. Lookups come before registration, which keeps an entry that is already
 * there. A membership change first collects the documents this device reaches, then alters the
 * group or document, and for a group then carries the change into the key agreement of the
 * documents containing it. A CgkaError in that last stage is recorded in the result, while the
 * membership change stands.
 */
#include "mintrel/engine.hpp"

namespace norvex::mintrel {

// ---- generation and lookups ----

Mintrel Mintrel::generate(Signer signer) {
    Principals p;
    p.active = std::make_shared<Active>(Active::generate(std::move(signer)));
    auto pub = std::make_shared<Individual>(public_individual());
    // The move is only a cast until emplace builds the entry, so pub->id() is still read through a
    // valid pointer.
    p.individuals.emplace(pub->id(), std::move(pub));
    // The device's own individual sits in the ordinary map too, so get_individual and
    // receive_contact_card find it like that of a peer.
    p.individuals.emplace(p.active->id(), p.active->individual());
    return Mintrel(std::move(p));
}

namespace {

template <typename Map>
typename Map::mapped_type find_in(const Map& m, const Identifier& id) {
    // A missing key gives a null handle, which the callers test directly; a stored null would look
    // the same as no entry.
    auto it = m.find(id);
    return it == m.end() ? nullptr : it->second;
}

}  // namespace

std::shared_ptr<Individual> Mintrel::get_individual(const IndividualId& id) const { return find_in(p_.individuals, id); }
std::shared_ptr<Group> Mintrel::get_group(const GroupId& id) const { return find_in(p_.groups, id); }
std::shared_ptr<Document> Mintrel::get_document(const DocumentId& id) const { return find_in(p_.docs, id); }

// Given the device's own identifier, this reaches the entry made in generate and returns it as an
// Individual; get_agent checks for the active agent first to avoid that.
std::optional<Agent> Mintrel::get_peer(const Identifier& id) const {
    if (auto d = get_document(id)) return Agent::document(id, d);
    if (auto g = get_group(id)) return Agent::group(id, g);
    if (auto i = get_individual(id)) return Agent::individual(id, std::move(i));
    return std::nullopt;
}

std::optional<Agent> Mintrel::get_agent(const Identifier& id) const {
    if (id == p_.active->id()) return p_.active_agent();
    return get_peer(id);
}

// ---- registration and contact cards ----

bool Mintrel::register_peer(const Agent& peer) {
    // Searches across all kinds, so an identifier held as a group cannot also be registered here
    // as an individual.
    if (get_agent(peer.id())) return false;
    switch (peer.kind()) {
        case Agent::Kind::Active: return false;
        case Agent::Kind::Individual:
            // A null handle stored here would read as unknown in find_in, yet make every later
            // emplace of that identifier fail.
            if (!peer.as_individual()) return false;
            return p_.individuals.emplace(peer.id(), peer.as_individual()).second;
        case Agent::Kind::Group:
            if (auto g = peer.as_group()) return p_.groups.emplace(peer.id(), std::move(g)).second;
            return false;
        case Agent::Kind::Document:
            if (auto d = peer.as_document()) return p_.docs.emplace(peer.id(), std::move(d)).second;
            return false;
    }
    return false;
}

bool Mintrel::register_individual(const std::shared_ptr<Individual>& individual) {
    // An existing entry keeps its handle, so holders of the old one stay in step with the map. The
    // pointer must not be null.
    return p_.individuals.emplace(individual->id(), individual).second;
}

ContactCard Mintrel::get_existing_contact_card() const { return p_.active->individual()->any_prekey_op(); }

std::shared_ptr<Individual> Mintrel::receive_contact_card(const ContactCard& card) {
    const Identifier& issuer = card.issuer();
    // Every device holds the public individual already; a card cannot change it.
    if (issuer == public_id()) {
        if (auto pub = get_individual(issuer)) return pub;
    }
    if (auto known = get_individual(issuer)) {
        known->receive_prekey_op(card);
        return known;
    }
    // Built before anything is registered, so a card that makes from_peer throw leaves the map as
    // it was.
    auto fresh = std::make_shared<Individual>(Individual::from_peer(card));
    register_individual(fresh);
    return fresh;
}

// ---- principals owned by this device ----

std::shared_ptr<Group> Mintrel::generate_group(const std::vector<Agent>& coparents) {
    std::vector<Agent> parents{active_agent()};
    parents.insert(parents.end(), coparents.begin(), coparents.end());
    // The group gets a newly generated signer, whereas generate_doc passes the active agent's.
    auto g = std::make_shared<Group>(Group::generate(parents, p_.stores, Signer::generate()));
    p_.groups.emplace(g->id(), g);
    return g;
}

std::shared_ptr<Document> Mintrel::generate_doc(const std::vector<Agent>& coparents,
                                                const std::vector<ContentRef>& initial_content_heads) {
    std::vector<Agent> parents{active_agent()};
    for (const auto& c : coparents) {
        // Coparents registered here stay registered even if Document::generate throws afterwards.
        if (!get_agent(c.id())) register_peer(c);
        parents.push_back(c);
    }
    auto d = std::make_shared<Document>(
        Document::generate(parents, initial_content_heads, p_.stores, p_.active->signer()));
    p_.docs.emplace(d->id(), d);
    return d;
}

// ---- memberships and content ----

namespace {

bool contains_group(const Document& doc, const GroupId& group) {
    // Counts membership at any depth: a group inside another group of the document is found too.
    return doc.group().transitive_members().count(group) != 0;
}

}  // namespace

AddMemberResult Mintrel::add_member(const Agent& agent, const Membered& to, Access can) {
    const Signer& signer = p_.active->signer();
    std::vector<std::shared_ptr<Document>> relevant;
    for (const auto& [id, reach] : reachable_docs(p_)) relevant.push_back(reach.doc);
    // A document's own add_member is the whole operation; the loop below serves groups only.
    if (to.kind() == Membered::Kind::Document) return to.as_document()->add_member(agent, can, signer, relevant);

    AddMemberResult result = to.as_group()->add_member(agent, can, signer, relevant);
    if (can == Access::Relay) return result;
    for (const auto& [doc_id, doc] : p_.docs) {
        // Runs after the delegation is in place. Testing cgka() first spares the membership walk
        // for documents without key agreement.
        if (!doc->cgka() || !contains_group(*doc, to.id())) continue;
        for (const auto& [ind, key] : pick_individual_prekeys(agent, doc_id)) {
            try {
                // One individual per call, so a failure costs only that one. If the second of
                // three throws CgkaError, the first and third are still added and the result lists
                // one failure.
                auto ops = doc->add_cgka_members_from_prekeys({{ind, key}}, signer);
                result.cgka_ops.insert(result.cgka_ops.end(), ops.begin(), ops.end());
            } catch (const CgkaError& e) {
                result.failed_cgka_changes.push_back(KeyAgreementFailure{doc_id, ind, e.what()});
            }
        }
    }
    return result;
}

RevokeMemberResult Mintrel::revoke_member(const Identifier& member, bool reissue_dependents, const Membered& from) {
    AfterContent relevant;
    for (const auto& [id, reach] : reachable_docs(p_)) {
        const auto& heads = reach.doc->content_heads();
        relevant.insert_or_assign(id, std::vector<ContentRef>(heads.begin(), heads.end()));
    }
    const Signer& signer = p_.active->signer();

    // Must be filled before the revocation, because it is read from the delegations about to be
    // revoked. The set merges individuals reached through several of them. It stays empty when
    // revoking from a document or when the member is not in the group.
    std::set<IndividualId> affected;
    if (from.kind() == Membered::Kind::Group) {
        const auto& members = from.as_group()->members();
        if (auto it = members.find(member); it != members.end()) {
            for (const auto& d : it->second) {
                const auto behind = individuals_behind(d->payload().delegate);
                affected.insert(behind.begin(), behind.end());
            }
        }
    }

    RevokeMemberResult result = from.kind() == Membered::Kind::Group
                                    ? from.as_group()->revoke_member(member, reissue_dependents, signer, relevant)
                                    : from.as_document()->revoke_member(member, reissue_dependents, signer, relevant);
    if (affected.empty()) return result;

    for (const auto& [doc_id, doc] : p_.docs) {
        // Taken after the revocation, so it shows who still has a path. For example, an individual
        // in groups G and H of one document, revoked from G, is still listed through H and is
        // skipped below.
        const MemberAccess remaining = doc->group().transitive_members();
        if (remaining.count(from.id()) == 0 || !doc->cgka()) continue;
        for (const auto& ind : affected) {
            // Still a member through another path: keeps its leaf.
            if (auto still = remaining.find(ind); still != remaining.end()) {
                const auto kind = still->second.agent.kind();
                // An entry under this identifier that is a group or document does not count as the
                // individual's own path, so the removal goes ahead.
                if (kind == Agent::Kind::Individual || kind == Agent::Kind::Active) continue;
            }
            try {
                // Each removal is tried separately, so one CgkaError does not stop the remaining
                // individuals or documents.
                auto ops = doc->remove_from_key_agreement(ind, signer);
                result.cgka_ops.insert(result.cgka_ops.end(), ops.begin(), ops.end());
            } catch (const CgkaError& e) {
                result.failed_cgka_changes.push_back(KeyAgreementFailure{doc_id, ind, e.what()});
            }
        }
    }
    return result;
}

EncryptResult Mintrel::try_encrypt_content_keyed(const std::shared_ptr<Document>& doc, const ContentRef& content_ref,
                                                 std::span<const std::uint8_t> content,
                                                 const std::vector<ContentRef>& pred_refs) {
    // The document is used as handed in, without a lookup in the map, so the handle must not be
    // null.
    return doc->try_encrypt_content_keyed(content_ref, content, pred_refs, p_.active->signer());
}

ContentEncryption Mintrel::try_encrypt_content(const std::shared_ptr<Document>& doc, const ContentRef& content_ref,
                                               std::span<const std::uint8_t> content,
                                               const std::vector<ContentRef>& pred_refs) {
    // Shares the keyed path, then passes on just the encrypted content and the optional key
    // agreement operation.
    EncryptResult r = try_encrypt_content_keyed(doc, content_ref, content, pred_refs);
    return ContentEncryption{std::move(r.encrypted), std::move(r.update_op)};
}

PcsUpdateResult Mintrel::force_pcs_update(const std::shared_ptr<Document>& doc) {
    return doc->pcs_update(p_.active->signer());
}

}  // namespace norvex::mintrel
