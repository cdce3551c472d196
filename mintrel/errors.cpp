/*
 * Pairs each error kind with its message for the factories the header declares. A factory that
 * reports only a kind and a text returns both in braces through the private constructor. One with
 * more to report makes a named object first and then fills its private fields, so a caller can
 * branch on kind() and read the stored values without parsing what().
 */
#include "mintrel/errors.hpp"

namespace norvex::mintrel {

ProofChainError ProofChainError::invalid_subject(const Identifier& root_issuer) {
    ProofChainError e(Kind::InvalidSubject, "Invalid subject " + id_text(root_issuer));
    e.subject_ = root_issuer;
    return e;
}

// The level claimed comes first and the level the proof holds second, in the arguments and the
// text alike. Both have the same type, so swapped arguments would still compile and give a false
// report.
ProofChainError ProofChainError::escalation(Access claimed, Access held) {
    ProofChainError e(Kind::Escalation, "Escelation: claims " + std::string(access_name(claimed)) +
                                             ", but the proof has " + std::string(access_name(held)));
    e.claimed_ = claimed;
    e.held_ = held;
    return e;
}

// No field is filled here, so subject() stays value-initialised and claimed() and held() stay at
// Relay.
ProofChainError ProofChainError::invalid_proof_chain() { return {Kind::InvalidProofChain, "Invalid proof chain"}; }

AddMemberError AddMemberError::no_proof() { return {Kind::NoProof, "No proof found"}; }

AddMemberError AddMemberError::access_escalation(Access wanted, Access have) {
    AddMemberError e(Kind::AccessEscalation, "Access escalation. Wanted " + std::string(access_name(wanted)) +
                                                 ", only have " + std::string(access_name(have)) + ".");
    e.wanted_ = wanted;
    e.have_ = have;
    return e;
}

RevokeMemberError RevokeMemberError::missing_proof() {
    return {Kind::MissingProof, "Proof missing to authorize revocation"};
}
RevokeMemberError RevokeMemberError::redelegation() { return {Kind::Redelegation, "Redelagation error"}; }

ReceivePrekeyOpError ReceivePrekeyOpError::wrong_issuer() {
    return {Kind::WrongIssuer, "The op was not signed by the expected individual."};
}

// Only the text of the cause is taken over, and cgka() stays empty for this kind.
EncryptContentError EncryptContentError::encrypt_failed(const std::exception& aead) {
    return {Kind::EncryptFailed, std::string("Encryption failed: ") + aead.what()};
}
EncryptContentError EncryptContentError::pcs_update_failed(const CgkaError& c) {
    EncryptContentError e(Kind::PcsUpdateFailed, std::string("Unable to PCS update: ") + c.what());
    e.cgka_ = c;
    return e;
}
// Differs from a failed PCS update only in kind and prefix, so kind() tells which step the
// CgkaError came from.
EncryptContentError EncryptContentError::app_secret_failed(const CgkaError& c) {
    EncryptContentError e(Kind::AppSecretFailed, std::string("Failed to make app secret: ") + c.what());
    e.cgka_ = c;
    return e;
}

DecryptContentError DecryptContentError::no_key() { return {Kind::NoKey, "Key not found"}; }
DecryptContentError DecryptContentError::decrypt_failed(const std::exception& aead) {
    return {Kind::DecryptFailed, std::string("Decryption error: ") + aead.what()};
}

MissingDependency MissingDependency::delegation(const Bytes32& d) {
    return {Kind::MissingDelegation, d, "Missing delegation: " + digest_text(d)};
}
MissingDependency MissingDependency::revocation(const Bytes32& d) {
    return {Kind::MissingRevocation, d, "Missing revocation: " + digest_text(d)};
}
MissingDependency MissingDependency::individual(const IndividualId& id) {
    return {Kind::MissingIndividual, id.bytes, "Missing individual: " + id_text(id)};
}
MissingDependency MissingDependency::group(const GroupId& id) {
    return {Kind::MissingGroup, id.bytes, "Missing group: " + id_text(id)};
}
MissingDependency MissingDependency::document(const DocumentId& id) {
    return {Kind::MissingDocument, id.bytes, "Missing document: " + id_text(id)};
}
// For this kind named() gives identifier bytes; for a delegation or revocation the same field
// holds a digest, so kind() has to be read first.
MissingDependency MissingDependency::agent(const Identifier& id) {
    return {Kind::MissingAgent, id.bytes, "Missing agent: " + id_text(id)};
}

}  // namespace norvex::mintrel
