/*
 * Builds the errors for key-agreement operations and answers two questions about a failed event:
 * what it waits for, and whether it is worth retrying although it can name nothing. Both answers
 * come from the variant inside the static event error. Prekey errors give neither.
 */
#include "mintrel/receive_errors.hpp"

namespace norvex::mintrel {

ReceiveCgkaOpError::ReceiveCgkaOpError(const CgkaError& e, std::optional<Awaited> awaited)
    : kind_(Kind::Cgka), text_(e.what()), cgka_(e), awaited_(awaited) {}

ReceiveCgkaOpError ReceiveCgkaOpError::unknown_document(const DocumentId& doc) {
    ReceiveCgkaOpError e(Kind::UnknownDocument, "Unknown document: " + id_text(doc));
    e.awaited_ = Awaited::principal(doc);
    return e;
}

ReceiveCgkaOpError ReceiveCgkaOpError::missing_secret(const ShareKey& key) {
    return {Kind::MissingSecret, "No prekey secret for the invited share key " + key.to_hex(true)};
}

std::optional<Awaited> ReceiveStaticEventError::awaited() const {
    if (const auto* m = std::get_if<ReceiveMembershipError>(&error_)) {
        if (!m->missing()) return std::nullopt;
        const MissingDependency& d = *m->missing();
        // Delegations and revocations are awaited by digest; the remaining kind names an agent, so
        // its bytes are read as an identifier.
        switch (d.kind()) {
            case MissingDependency::Kind::MissingDelegation:
            case MissingDependency::Kind::MissingRevocation: return Awaited::record(d.named());
            default: return Awaited::principal(Identifier{d.named()});
        }
    }
    if (const auto* c = std::get_if<ReceiveCgkaOpError>(&error_)) return c->awaited();
    return std::nullopt;
}

bool ReceiveStaticEventError::may_apply_later() const {
    if (const auto* m = std::get_if<ReceiveMembershipError>(&error_)) {
        // A missing dependency carries no refusal, so it yields false here and is reported through
        // awaited() instead.
        return m->refusal() && m->refusal()->kind() == ProofChainError::Kind::InvalidProofChain;
    }
    if (const auto* c = std::get_if<ReceiveCgkaOpError>(&error_)) {
        return c->kind() == ReceiveCgkaOpError::Kind::NotAuthorized;
    }
    return false;
}

}  // namespace norvex::mintrel
