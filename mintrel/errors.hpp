/*
 * Carries failures of membership, key agreement and content encryption to callers as exceptions
 * that pair a kind with a ready-made text. Lower errors are wrapped on the way up: a CgkaError or
 * ProofChainError can become an AddMemberError, which in turn can become a DocumentAddMemberError.
 * Where a wrapper keeps the cause, it holds a copy in an optional, so the cause outlives the
 * handler that caught it. Callers should test kind() first, since the other accessors have meaning
 * only for the kinds that fill them. The encryption and decryption errors put a prefix before the
 * text of their cause.
 */
#pragma once

// The errors of the membership principals. Messages are fixed texts that peers and callers
// may match, spelling included; an error that wraps another prints the wrapped one's message
// unchanged. None of them ever carries a secret.

#include <exception>
#include <optional>
#include <string>

#include "mintrel/access.hpp"
#include "mintrel/ids.hpp"
#include "mintrel_crypto/signed.hpp"
#include "quorrim/error.hpp"

namespace norvex::mintrel {

using mintrel_crypto::SigningError;
using mintrel_crypto::VerificationError;
using quorrim::CgkaError;

// A delegation or revocation whose chain of proofs does not hold.
class ProofChainError : public std::exception {
public:
    // InvalidSubject fills subject(), Escalation fills claimed() and held(), and InvalidProofChain
    // fills none of them.
    enum class Kind { InvalidSubject, Escalation, InvalidProofChain };

    static ProofChainError invalid_subject(const Identifier& root_issuer);
    static ProofChainError escalation(Access claimed, Access held);
    static ProofChainError invalid_proof_chain();

    Kind kind() const noexcept { return kind_; }
    const Identifier& subject() const noexcept { return subject_; }
    Access claimed() const noexcept { return claimed_; }
    Access held() const noexcept { return held_; }
    // The pointer refers to text_ inside this object, so it must not be used after the exception
    // is destroyed.
    const char* what() const noexcept override { return text_.c_str(); }

private:
    // Left non-explicit on purpose of use: the factories return {kind, text}, and that form would
    // not compile with an explicit constructor. Being private, it keeps outside code from pairing
    // a kind with the wrong text or leaving its fields unset.
    ProofChainError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
    Kind kind_;
    Identifier subject_{};
    // Relay is only a filler for the kinds that claim no level, so reading it without checking for
    // Escalation would look like a real answer.
    Access claimed_ = Access::Relay;
    Access held_ = Access::Relay;
    std::string text_;
};

// Failure to add a member, either found directly (no proof, or more access wanted than held) or
// passed on from signing, key agreement or the proof chain. The type of the wrapped error selects
// the kind in the constructor.
class AddMemberError : public std::exception {
public:
    enum class Kind { Cgka, Signing, NoProof, AccessEscalation, ProofChain };

    explicit AddMemberError(const CgkaError& e) : kind_(Kind::Cgka), text_(e.what()), cgka_(e) {}
    // A signing error leaves only its text behind; no accessor gives the SigningError back.
    explicit AddMemberError(const SigningError& e) : kind_(Kind::Signing), text_(e.what()) {}
    explicit AddMemberError(const ProofChainError& e)
        : kind_(Kind::ProofChain), text_(e.what()), proof_chain_(e) {}
    static AddMemberError no_proof();
    static AddMemberError access_escalation(Access wanted, Access have);

    Kind kind() const noexcept { return kind_; }
    Access wanted() const noexcept { return wanted_; }
    Access have() const noexcept { return have_; }
    // Set only for Kind::ProofChain. An AccessEscalation made by access_escalation() leaves it
    // empty and reports its levels through wanted() and have(), so the two sorts of escalation are
    // read in different places.
    const std::optional<ProofChainError>& proof_chain() const noexcept { return proof_chain_; }
    const std::optional<CgkaError>& cgka() const noexcept { return cgka_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    AddMemberError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    Access wanted_ = Access::Relay;
    Access have_ = Access::Relay;
    std::optional<CgkaError> cgka_;
    std::optional<ProofChainError> proof_chain_;
};

// Failure to revoke a member. MissingProof and Redelegation come from the factories and carry no
// cause, while the other three kinds are set by the constructor that takes the wrapped error.
class RevokeMemberError : public std::exception {
public:
    enum class Kind { ProofChain, MissingProof, Signing, Cgka, Redelegation };

    explicit RevokeMemberError(const ProofChainError& e)
        : kind_(Kind::ProofChain), text_(e.what()), proof_chain_(e) {}
    explicit RevokeMemberError(const SigningError& e) : kind_(Kind::Signing), text_(e.what()) {}
    explicit RevokeMemberError(const CgkaError& e) : kind_(Kind::Cgka), text_(e.what()), cgka_(e) {}
    static RevokeMemberError missing_proof();
    static RevokeMemberError redelegation();

    Kind kind() const noexcept { return kind_; }
    const std::optional<ProofChainError>& proof_chain() const noexcept { return proof_chain_; }
    // Empty unless kind() is Cgka, so test it before dereferencing.
    const std::optional<CgkaError>& cgka() const noexcept { return cgka_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    RevokeMemberError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::optional<ProofChainError> proof_chain_;
    std::optional<CgkaError> cgka_;
};

// Making a document: its group's first delegations or its key agreement failed.
class GenerateGroupError : public std::exception {
public:
    enum class Kind { Cgka, Signing };
    // Explicit, so that a bare CgkaError does not turn into this type unnoticed; the code that
    // wraps it has to say so.
    explicit GenerateGroupError(const CgkaError& e) : kind_(Kind::Cgka), text_(e.what()), cgka_(e) {}
    explicit GenerateGroupError(const SigningError& e) : kind_(Kind::Signing), text_(e.what()) {}
    Kind kind() const noexcept { return kind_; }
    const std::optional<CgkaError>& cgka() const noexcept { return cgka_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    Kind kind_;
    std::string text_;
    std::optional<CgkaError> cgka_;
};

// Refusal of a prekey operation, either because verification failed or because the signer is not
// the individual expected. The first keeps the verifier's text, the second has a fixed one.
class ReceivePrekeyOpError : public std::exception {
public:
    enum class Kind { VerificationFailed, WrongIssuer };
    explicit ReceivePrekeyOpError(const VerificationError& e) : kind_(Kind::VerificationFailed), text_(e.what()) {}
    static ReceivePrekeyOpError wrong_issuer();
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    ReceivePrekeyOpError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// Content encryption and forced key updates of a document.
class EncryptContentError : public std::exception {
public:
    // PcsUpdateFailed and AppSecretFailed both wrap a CgkaError and differ in the step that
    // failed. EncryptFailed comes from the cipher and leaves cgka() empty.
    enum class Kind { EncryptFailed, PcsUpdateFailed, AppSecretFailed, SignCgkaOpFailed };
    // The cipher's own error carries no detail.
    static EncryptContentError encrypt_failed(const std::exception& aead);
    static EncryptContentError pcs_update_failed(const CgkaError& e);
    static EncryptContentError app_secret_failed(const CgkaError& e);
    Kind kind() const noexcept { return kind_; }
    const std::optional<CgkaError>& cgka() const noexcept { return cgka_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    EncryptContentError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::optional<CgkaError> cgka_;
};

// Content decryption. NoKey never says why no key was found.
class DecryptContentError : public std::exception {
public:
    enum class Kind { NoKey, DecryptFailed };
    static DecryptContentError no_key();
    // Takes any std::exception and keeps only its what() text, so the cipher's own type is not
    // available to callers.
    static DecryptContentError decrypt_failed(const std::exception& aead);
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    DecryptContentError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// Adding a member to a document can fail in the membership step or in the key agreement, and the
// kind says which wrapper is filled. Causes nest: for an add refused over its proof chain, kind()
// is AddMember, and add_member()->proof_chain() leads to the original error.
class DocumentAddMemberError : public std::exception {
public:
    enum class Kind { AddMember, Cgka };
    explicit DocumentAddMemberError(const AddMemberError& e) : kind_(Kind::AddMember), text_(e.what()), add_(e) {}
    explicit DocumentAddMemberError(const CgkaError& e) : kind_(Kind::Cgka), text_(e.what()), cgka_(e) {}
    Kind kind() const noexcept { return kind_; }
    const std::optional<AddMemberError>& add_member() const noexcept { return add_; }
    // Covers only a CgkaError passed in directly. One that arrived inside an AddMemberError is
    // found through add_member()->cgka(), and this stays empty.
    const std::optional<CgkaError>& cgka() const noexcept { return cgka_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    Kind kind_;
    std::string text_;
    std::optional<AddMemberError> add_;
    std::optional<CgkaError> cgka_;
};

// A record or principal that a stored or received record names and that is not held.
class MissingDependency : public std::exception {
public:
    // The kind also says how to read named(): the first two hold a record's digest, the other four
    // a principal's identifier. MissingAgent is for a name whose sort of principal is not stated.
    enum class Kind { MissingDelegation, MissingRevocation, MissingIndividual, MissingGroup, MissingDocument, MissingAgent };
    static MissingDependency delegation(const Bytes32& digest);
    static MissingDependency revocation(const Bytes32& digest);
    static MissingDependency individual(const IndividualId& id);
    static MissingDependency group(const GroupId& id);
    static MissingDependency document(const DocumentId& id);
    static MissingDependency agent(const Identifier& id);

    Kind kind() const noexcept { return kind_; }
    // The digest or identifier named.
    const Bytes32& named() const noexcept { return named_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    MissingDependency(Kind k, const Bytes32& named, std::string text) : kind_(k), named_(named), text_(std::move(text)) {}
    Kind kind_;
    Bytes32 named_;
    std::string text_;
};

// A key-agreement operation received for a document whose issuer the document's
// delegations do not allow to make it. The signature alone admits nothing.
class CgkaOpNotAuthorized : public std::exception {
public:
    // The caller gives only the reason; the fixed prefix is added here, so a reason that repeats
    // it would print it twice.
    explicit CgkaOpNotAuthorized(std::string reason)
        : text_("Key-agreement operation not authorized: " + std::move(reason)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

}  // namespace norvex::mintrel
