#pragma once

// Why a membership event received from a peer was not applied, and whether it may apply once
// more events have arrived: an event that names a record or principal this engine does not
// hold yet waits for it (Awaited); anything else will never apply as it is, or only after
// some change nobody can name.

#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "mintrel/errors.hpp"

namespace norvex::mintrel {

// What an event is waiting for: a record (delegation, revocation or key-agreement operation)
// by digest, a principal by identifier, or the key agreement of a document.
struct Awaited {
    enum class Kind : std::uint8_t { Record, Principal, KeyAgreement };
    Kind kind = Kind::Record;
    Bytes32 key{};

    static Awaited record(const Bytes32& digest) { return {Kind::Record, digest}; }
    static Awaited principal(const Identifier& id) { return {Kind::Principal, id.bytes}; }
    static Awaited key_agreement(const DocumentId& doc) { return {Kind::KeyAgreement, doc.bytes}; }
    friend bool operator==(const Awaited&, const Awaited&) = default;
};

struct AwaitedHash {
    std::size_t operator()(const Awaited& a) const noexcept {
        return mintrel_crypto::hash_32_bytes(a.key) ^ static_cast<std::size_t>(a.kind);
    }
};

// The error of receiving a delegation or a revocation. Prints as the error it carries.
class ReceiveMembershipError : public std::exception {
public:
    enum class Kind { Verification, Missing, Refused };

    explicit ReceiveMembershipError(const VerificationError& e) : kind_(Kind::Verification), text_(e.what()) {}
    explicit ReceiveMembershipError(const MissingDependency& e) : kind_(Kind::Missing), text_(e.what()), missing_(e) {}
    explicit ReceiveMembershipError(const ProofChainError& e) : kind_(Kind::Refused), text_(e.what()), refusal_(e) {}

    Kind kind() const noexcept { return kind_; }
    const std::optional<MissingDependency>& missing() const noexcept { return missing_; }
    const std::optional<ProofChainError>& refusal() const noexcept { return refusal_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    Kind kind_;
    std::string text_;
    std::optional<MissingDependency> missing_;
    std::optional<ProofChainError> refusal_;
};

// The error of receiving a key-agreement operation.
class ReceiveCgkaOpError : public std::exception {
public:
    enum class Kind { Verification, UnknownDocument, MissingSecret, NotAuthorized, Cgka };

    explicit ReceiveCgkaOpError(const VerificationError& e) : kind_(Kind::Verification), text_(e.what()) {}
    explicit ReceiveCgkaOpError(const CgkaOpNotAuthorized& e) : kind_(Kind::NotAuthorized), text_(e.what()) {}
    // A CgkaError of the document's merge. `awaited` names what it waits for when the merge
    // failed for want of an earlier operation of the same document.
    ReceiveCgkaOpError(const CgkaError& e, std::optional<Awaited> awaited);
    static ReceiveCgkaOpError unknown_document(const DocumentId& doc);
    static ReceiveCgkaOpError missing_secret(const ShareKey& key);

    Kind kind() const noexcept { return kind_; }
    const std::optional<CgkaError>& cgka() const noexcept { return cgka_; }
    const std::optional<Awaited>& awaited() const noexcept { return awaited_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    ReceiveCgkaOpError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::optional<CgkaError> cgka_;
    std::optional<Awaited> awaited_;
};

// The error of receiving one static event: the error of the operation of its kind.
class ReceiveStaticEventError : public std::exception {
public:
    enum class Kind { PrekeyOp = 0, CgkaOp = 1, Membership = 2 };
    using Error = std::variant<ReceivePrekeyOpError, ReceiveCgkaOpError, ReceiveMembershipError>;

    explicit ReceiveStaticEventError(Error e) : error_(std::move(e)) {}

    Kind kind() const noexcept { return static_cast<Kind>(error_.index()); }
    const Error& error() const noexcept { return error_; }
    const char* what() const noexcept override {
        return std::visit([](const auto& e) { return e.what(); }, error_);
    }

    // What the event waits for, when it failed only because something it names is missing.
    std::optional<Awaited> awaited() const;
    // An event refused for a reason that a later event might remove: the issuer's access is
    // not known yet, or a proof chain runs through a group whose members are not all known.
    bool may_apply_later() const;

private:
    Error error_;
};

}  // namespace norvex::mintrel
