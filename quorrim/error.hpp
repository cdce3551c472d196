#pragma once

// The one error type of the key-agreement tree and its state. Display texts reach the
// membership engine's errors and logs unchanged.

#include <exception>
#include <string>

#include "mintrel_crypto/signed.hpp"

namespace norvex::quorrim {

class CgkaError : public std::exception {
public:
    // In this order: the position is the variant's index wherever the error is stored.
    enum class Kind {
        Conversion,
        CurrentEncrypterNotFound,
        Decryption,
        DeriveNonce,
        Encryption,
        EncryptedSecretNotFound,
        IdentifierNotFound,
        InvalidOperation,
        InvalidPathLength,
        NoRootKey,
        NotInitialized,
        OperationNotFound,
        OutOfOrderOperation,
        OwnerIdentifierNotFound,
        ShareKeyNotFound,
        SecretKeyNotFound,
        RemoveLastMember,
        Serialize,
        UnexpectedKeyConflict,
        UnexpectedInitialOperation,
        UnexpectedInviteOperation,
        UnknownPcsKey,
        SigningError,
    };

    // For the variants without payload.
    explicit CgkaError(Kind k);
    static CgkaError decryption(std::string text);
    static CgkaError derive_nonce(std::string text);
    // The cipher's error carries no detail; it shows as "aead::Error".
    static CgkaError encryption();
    static CgkaError serialize(std::string text);
    static CgkaError signing(const mintrel_crypto::SigningError& e);

    Kind kind() const noexcept { return kind_; }
    int index() const noexcept { return static_cast<int>(kind_); }
    // The text payload (Decryption, DeriveNonce, Serialize).
    const std::string& text() const noexcept { return payload_; }
    const char* what() const noexcept override { return display_.c_str(); }
    // The variant name, with its payload in parentheses where it has one; `alternate` puts
    // the payload on its own indented line.
    std::string debug_string(bool alternate = false) const;

private:
    CgkaError(Kind k, std::string payload, std::string payload_debug);
    Kind kind_;
    std::string payload_;
    std::string payload_debug_;
    std::string display_;
};

const char* kind_name(CgkaError::Kind k) noexcept;

}  // namespace norvex::quorrim
