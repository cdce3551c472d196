#include "quorrim/error.hpp"

#include <cstdio>

namespace norvex::quorrim {
namespace {

const char* fixed_text(CgkaError::Kind k) {
    using K = CgkaError::Kind;
    switch (k) {
        case K::Conversion: return "Conversion error";
        case K::CurrentEncrypterNotFound: return "Current encrypter not found";
        case K::Decryption: return "Decryption failed: ";
        case K::DeriveNonce: return "Deriving nonce failed: ";
        case K::Encryption: return "Encryption failed: ";
        case K::EncryptedSecretNotFound: return "Encrypted secret not found";
        case K::IdentifierNotFound: return "Identifier not found";
        case K::InvalidOperation: return "Invalid operation";
        case K::InvalidPathLength: return "Invalid path length";
        case K::NoRootKey: return "No root key";
        case K::NotInitialized: return "Cgka is not initialized";
        case K::OperationNotFound: return "Operation not found";
        case K::OutOfOrderOperation: return "Operation was not received in causal order";
        case K::OwnerIdentifierNotFound: return "Owner Identifier not found";
        case K::ShareKeyNotFound: return "ShareKey not found";
        case K::SecretKeyNotFound: return "SecretKey not found";
        case K::RemoveLastMember: return "Tried to remove last member from group";
        case K::Serialize: return "Serialization failed: ";
        case K::UnexpectedKeyConflict: return "Unexpected key conflict";
        case K::UnexpectedInitialOperation: return "Expected CgkaOperation::Add for initial operation";
        case K::UnexpectedInviteOperation: return "Expected CgkaOperation::Add for invite";
        case K::UnknownPcsKey: return "Unknown PCS key";
        case K::SigningError: return "";
    }
    return "";
}

// A text as a quoted literal with the usual escapes.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

bool has_payload(CgkaError::Kind k) {
    using K = CgkaError::Kind;
    return k == K::Decryption || k == K::DeriveNonce || k == K::Encryption || k == K::Serialize ||
           k == K::SigningError;
}

}  // namespace

const char* kind_name(CgkaError::Kind k) noexcept {
    using K = CgkaError::Kind;
    switch (k) {
        case K::Conversion: return "Conversion";
        case K::CurrentEncrypterNotFound: return "CurrentEncrypterNotFound";
        case K::Decryption: return "Decryption";
        case K::DeriveNonce: return "DeriveNonce";
        case K::Encryption: return "Encryption";
        case K::EncryptedSecretNotFound: return "EncryptedSecretNotFound";
        case K::IdentifierNotFound: return "IdentifierNotFound";
        case K::InvalidOperation: return "InvalidOperation";
        case K::InvalidPathLength: return "InvalidPathLength";
        case K::NoRootKey: return "NoRootKey";
        case K::NotInitialized: return "NotInitialized";
        case K::OperationNotFound: return "OperationNotFound";
        case K::OutOfOrderOperation: return "OutOfOrderOperation";
        case K::OwnerIdentifierNotFound: return "OwnerIdentifierNotFound";
        case K::ShareKeyNotFound: return "ShareKeyNotFound";
        case K::SecretKeyNotFound: return "SecretKeyNotFound";
        case K::RemoveLastMember: return "RemoveLastMember";
        case K::Serialize: return "Serialize";
        case K::UnexpectedKeyConflict: return "UnexpectedKeyConflict";
        case K::UnexpectedInitialOperation: return "UnexpectedInitialOperation";
        case K::UnexpectedInviteOperation: return "UnexpectedInviteOperation";
        case K::UnknownPcsKey: return "UnknownPcsKey";
        case K::SigningError: return "SigningError";
    }
    return "";
}

CgkaError::CgkaError(Kind k) : CgkaError(k, "", "") {}

CgkaError::CgkaError(Kind k, std::string payload, std::string payload_debug)
    : kind_(k), payload_(std::move(payload)), payload_debug_(std::move(payload_debug)) {
    display_ = std::string(fixed_text(k)) + payload_;
}

CgkaError CgkaError::decryption(std::string text) {
    std::string d = quoted(text);
    return CgkaError(Kind::Decryption, std::move(text), std::move(d));
}

CgkaError CgkaError::derive_nonce(std::string text) {
    std::string d = quoted(text);
    return CgkaError(Kind::DeriveNonce, std::move(text), std::move(d));
}

CgkaError CgkaError::encryption() { return CgkaError(Kind::Encryption, "aead::Error", "Error"); }

CgkaError CgkaError::serialize(std::string text) {
    std::string d = quoted(text);
    return CgkaError(Kind::Serialize, std::move(text), std::move(d));
}

CgkaError CgkaError::signing(const mintrel_crypto::SigningError& e) {
    return CgkaError(Kind::SigningError, e.what(), e.debug_string());
}

std::string CgkaError::debug_string(bool alternate) const {
    std::string s = kind_name(kind_);
    if (!has_payload(kind_)) return s;
    if (alternate) return s + "(\n    " + payload_debug_ + ",\n)";
    return s + "(" + payload_debug_ + ")";
}

}  // namespace norvex::quorrim
