#pragma once

// The membership engine of this device: its own active agent, every individual, group and
// document it knows, the shared stores of delegations and revocations, and the events that
// wait for records not yet received. Peers' events come in through the receive operations
// (one event) and ingest (a batch in any order); the node and the sync host change
// memberships and content keys through it, and it survives a restart as an archive.
//
// Plain synchronous code: the owner holds one lock around each call, and a principal handle
// handed out is read and changed only under that lock.
//
// Which map an identifier is looked up in, when it is known in several: the active agent,
// then documents, then groups, then individuals. Receipt and restore resolve the delegate of
// a delegation with that one rule, so a restart keeps the kind of every delegate.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mintrel/archive.hpp"
#include "mintrel/events.hpp"
#include "mintrel/receive_errors.hpp"
#include "mintrel/reachability.hpp"

namespace norvex::mintrel {

// A device's contact card: one of its signed prekey operations. The member it speaks for is
// the operation's issuer; it carries no secret.
using ContactCard = KeyOp;

// This batch's events that did not apply.
struct RejectedEvent {
    StaticEvent event;
    std::string reason;
};
struct IngestResult {
    // Waiting for a record or principal this engine does not hold yet: kept as pending
    // events and offered again with the next batch. Past kMaxPendingEvents waiting events,
    // the rest of this batch's are rejected and older pending ones dropped.
    std::vector<StaticEvent> stuck;
    // Can never apply as they are (bad signatures, refused proof chains, operations their
    // issuer may not make): dropped. The peer sends its events again at every session.
    std::vector<RejectedEvent> rejected;
};

struct ContentEncryption {
    quorrim::EncryptedContent encrypted;
    std::optional<quorrim::SharedOperation> update_op;
};

class Mintrel {
public:
    // A fresh engine: a new active agent with seven published prekeys; it knows the public
    // individual and its own individual.
    static Mintrel generate(Signer signer);
    // The engine the archive records, with the device's own key, which the archive does not
    // hold. Verifies no signature: the archive is this device's own record. Throws
    // MissingDependency (an archive of another device names no individual of this key).
    static Mintrel try_from_archive(const Archive& archive, Signer signer);
    // A snapshot of the whole state; changes nothing.
    Archive into_archive() const;

    const IndividualId& id() const noexcept { return p_.active->id(); }
    Agent active_agent() const { return p_.active_agent(); }
    const Principals& principals() const noexcept { return p_; }
    const std::vector<StaticEvent>& pending_events() const noexcept { return pending_; }

    // ---- lookups ----
    std::shared_ptr<Individual> get_individual(const IndividualId& id) const;
    std::shared_ptr<Group> get_group(const GroupId& id) const;
    std::shared_ptr<Document> get_document(const DocumentId& id) const;
    // Documents, then groups, then individuals (never the active agent).
    std::optional<Agent> get_peer(const Identifier& id) const;
    // The active agent first, then as get_peer.
    std::optional<Agent> get_agent(const Identifier& id) const;

    // ---- registration and contact cards ----
    // Adds the principal under its kind's map unless its identifier is known anywhere.
    bool register_peer(const Agent& peer);
    // Adds the individual unless an individual of its identifier is registered (groups and
    // documents of that identifier do not count).
    bool register_individual(const std::shared_ptr<Individual>& individual);
    ContactCard get_existing_contact_card() const;
    // The card's individual, registered when new. A card whose signature does not check out
    // registers nothing; a card of the public individual changes nothing. Throws
    // ReceivePrekeyOpError.
    std::shared_ptr<Individual> receive_contact_card(const ContactCard& card);

    // ---- principals owned by this device ----
    std::shared_ptr<Group> generate_group(const std::vector<Agent>& coparents);
    // Unknown coparents are registered first. Throws GenerateGroupError.
    std::shared_ptr<Document> generate_doc(const std::vector<Agent>& coparents,
                                           const std::vector<ContentRef>& initial_content_heads);

    // ---- receipt ----
    // Throws ReceiveStaticEventError.
    void receive_static_event(const StaticEvent& event);
    // Throws ReceivePrekeyOpError.
    void receive_prekey_op(const KeyOp& op);
    // Throws ReceiveCgkaOpError.
    void receive_cgka_op(const quorrim::SharedOperation& op);
    // Both throw ReceiveMembershipError. A record whose digest is held is accepted again
    // without effect.
    void receive_delegation(const Signed<StaticDelegation>& d);
    void receive_revocation(const Signed<StaticRevocation>& r);
    // Throw MissingDependency; change nothing.
    Delegation static_delegation_to_delegation(const StaticDelegation& d) const;
    Revocation static_revocation_to_revocation(const StaticRevocation& r) const;
    // The group made from an individual that turned out to be one, keeping its record, with
    // `head` as its first delegation. Every stored record that named the identifier as an
    // individual (or as a group held under an older handle) is rebuilt to name the new group,
    // as a restore from the archive would resolve it. The caller swaps the map entries.
    std::shared_ptr<Group> promote_individual_to_group(const std::shared_ptr<Individual>& individual,
                                                       const SharedDelegation& head);

    // Applies every event that can be applied, in whatever order the dependencies allow,
    // together with the events still pending from earlier batches. Never throws.
    IngestResult ingest_unsorted_static_events(std::vector<StaticEvent> events);
    static constexpr std::size_t kMaxPendingEvents = 1820;

    // Every event the agent should hold, in static form, by event digest.
    StaticEventMap static_events_for_agent(const Agent& agent) const { return mintrel::static_events_for_agent(p_, agent); }

    // ---- memberships and content ----
    // Grants `can` in the group or document, after the content of every document this
    // device reaches. Adding to a group also adds the agent's individuals to the key
    // agreement of every document that contains the group (none for Relay); additions that
    // fail are listed in the result. Throws AddMemberError or DocumentAddMemberError.
    AddMemberResult add_member(const Agent& agent, const Membered& to, Access can);
    // Revokes every delegation to the member; revoking from a group also removes the
    // member's individuals from the key agreement of every document that contains the group
    // and that they no longer reach otherwise. Removals that fail are listed in the result,
    // not raised. Throws RevokeMemberError.
    RevokeMemberResult revoke_member(const Identifier& member, bool reissue_dependents, const Membered& from);

    // Throw EncryptContentError.
    EncryptResult try_encrypt_content_keyed(const std::shared_ptr<Document>& doc, const ContentRef& content_ref,
                                            std::span<const std::uint8_t> content,
                                            const std::vector<ContentRef>& pred_refs);
    ContentEncryption try_encrypt_content(const std::shared_ptr<Document>& doc, const ContentRef& content_ref,
                                          std::span<const std::uint8_t> content,
                                          const std::vector<ContentRef>& pred_refs);
    PcsUpdateResult force_pcs_update(const std::shared_ptr<Document>& doc);

private:
    explicit Mintrel(Principals p) : p_(std::move(p)) {}

    // The receipt steps after the signature check, which ingest makes once per event.
    void apply_delegation(const Signed<StaticDelegation>& d, bool verified);
    void apply_revocation(const Signed<StaticRevocation>& r, bool verified);
    // `batch`: the key-agreement operations received together with this one.
    void apply_cgka_op(const quorrim::SharedOperation& op, bool verified, const CgkaBatch* batch = nullptr);
    void apply_static_event(const StaticEvent& event, bool verified, const CgkaBatch* batch = nullptr);

    // Re-links the stored records after `id` became the group `g`.
    void relink_to_group(const Identifier& id, const std::shared_ptr<Group>& g);

    Principals p_;
    std::vector<StaticEvent> pending_;
};

}  // namespace norvex::mintrel
