/*
 * Builds the error values of the key agreement and their two texts: a display text for people and
 * a debug text that names the kind. The display text is put together once, in the constructor,
 * from a fixed part and an optional payload. The debug text is made on request from the kind's
 * name and a second form of the payload that was prepared when the error was created. A new kind
 * therefore needs an entry in both switches, and one that carries a payload also needs one in
 * has_payload.
 */
#include "quorrim/error.hpp"

#include <cstdio>

namespace norvex::quorrim {
namespace {

// The fixed part of the display text. Kinds with a payload end in a colon and a space because the
// payload is appended directly: a decryption error with the text bad tag reads Decryption failed:
// bad tag. SigningError adds nothing, so its payload stands alone.
const char* fixed_text(CgkaError::Kind k) {
    using Kind = CgkaError::Kind;
    switch (k) {
        case Kind::Conversion: return "Conversion error";
        case Kind::CurrentEncrypterNotFound: return "Current encrypter not found";
        case Kind::Decryption: return "Decryption failed: ";
        case Kind::DeriveNonce: return "Deriving nonce failed: ";
        case Kind::Encryption: return "Encryption failed: ";
        case Kind::EncryptedSecretNotFound: return "Encrypted secret not found";
        case Kind::IdentifierNotFound: return "Identifier not found";
        case Kind::InvalidOperation: return "Invalid operation";
        case Kind::InvalidPathLength: return "Invalid path length";
        case Kind::NoRootKey: return "No root key";
        case Kind::NotInitialized: return "Cgka is not initialized";
        case Kind::OperationNotFound: return "Operation not found";
        case Kind::OutOfOrderOperation: return "Operation was not received in causal order";
        case Kind::OwnerIdentifierNotFound: return "Owner Identifier not found";
        case Kind::ShareKeyNotFound: return "ShareKey not found";
        case Kind::SecretKeyNotFound: return "SecretKey not found";
        case Kind::RemoveLastMember: return "Tried to remove last member from group";
        case Kind::Serialize: return "Serialization failed: ";
        case Kind::UnexpectedKeyConflict: return "Unexpected key conflict";
        case Kind::UnexpectedInitialOperation: return "Expected CgkaOperation::Add for initial operation";
        case Kind::UnexpectedInviteOperation: return "Expected CgkaOperation::Add for invite";
        case Kind::UnknownPcsKey: return "Unknown PCS key";
        case Kind::SigningError: return "";
    }
    // Reached only by a value outside the enumeration. With no default label in the switch,
    // compilers can warn when a new kind is left out.
    return "";
}

// A text as a quoted literal with the usual escapes.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char ch : s) {
        // Where char is signed, a byte from 0x80 up would be negative and pass the test for
        // control characters below. As unsigned it is copied unchanged, so UTF-8 text stays
        // intact.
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

// Decides whether debug_string adds parentheses. It has to agree with the factory functions below:
// a kind left out here would lose its payload in the debug text.
bool has_payload(CgkaError::Kind k) {
    using Kind = CgkaError::Kind;
    return k == Kind::Decryption || k == Kind::DeriveNonce || k == Kind::Encryption || k == Kind::Serialize ||
           k == Kind::SigningError;
}

}  // namespace

const char* kind_name(CgkaError::Kind k) noexcept {
    using Kind = CgkaError::Kind;
    switch (k) {
        case Kind::Conversion: return "Conversion";
        case Kind::CurrentEncrypterNotFound: return "CurrentEncrypterNotFound";
        case Kind::Decryption: return "Decryption";
        case Kind::DeriveNonce: return "DeriveNonce";
        case Kind::Encryption: return "Encryption";
        case Kind::EncryptedSecretNotFound: return "EncryptedSecretNotFound";
        case Kind::IdentifierNotFound: return "IdentifierNotFound";
        case Kind::InvalidOperation: return "InvalidOperation";
        case Kind::InvalidPathLength: return "InvalidPathLength";
        case Kind::NoRootKey: return "NoRootKey";
        case Kind::NotInitialized: return "NotInitialized";
        case Kind::OperationNotFound: return "OperationNotFound";
        case Kind::OutOfOrderOperation: return "OutOfOrderOperation";
        case Kind::OwnerIdentifierNotFound: return "OwnerIdentifierNotFound";
        case Kind::ShareKeyNotFound: return "ShareKeyNotFound";
        case Kind::SecretKeyNotFound: return "SecretKeyNotFound";
        case Kind::RemoveLastMember: return "RemoveLastMember";
        case Kind::Serialize: return "Serialize";
        case Kind::UnexpectedKeyConflict: return "UnexpectedKeyConflict";
        case Kind::UnexpectedInitialOperation: return "UnexpectedInitialOperation";
        case Kind::UnexpectedInviteOperation: return "UnexpectedInviteOperation";
        case Kind::UnknownPcsKey: return "UnknownPcsKey";
        case Kind::SigningError: return "SigningError";
    }
    return "";
}

CgkaError::CgkaError(Kind k) : CgkaError(k, "", "") {}

CgkaError::CgkaError(Kind k, std::string payload, std::string payload_debug)
    : kind_(k), payload_(std::move(payload)), payload_debug_(std::move(payload_debug)) {
    // Reads the member and not the parameter, which has already been moved from.
    display_ = std::string(fixed_text(k)) + payload_;
}

CgkaError CgkaError::decryption(std::string text) {
    // Quoted in a statement of its own because the next line moves text away. Inside one call the
    // order of evaluating the arguments is not fixed, and the quoting could see an emptied string.
    std::string d = quoted(text);
    return CgkaError(Kind::Decryption, std::move(text), std::move(d));
}

CgkaError CgkaError::derive_nonce(std::string text) {
    std::string d = quoted(text);
    return CgkaError(Kind::DeriveNonce, std::move(text), std::move(d));
}

// Takes no text: the display always reads Encryption failed: aead::Error, and the debug payload is
// the bare word Error without quotes.
CgkaError CgkaError::encryption() { return CgkaError(Kind::Encryption, "aead::Error", "Error"); }

CgkaError CgkaError::serialize(std::string text) {
    std::string d = quoted(text);
    return CgkaError(Kind::Serialize, std::move(text), std::move(d));
}

CgkaError CgkaError::signing(const mintrel_crypto::SigningError& e) {
    // Both forms come from the signing error itself, so its debug form is used as it is and not
    // quoted again.
    return CgkaError(Kind::SigningError, e.what(), e.debug_string());
}

std::string CgkaError::debug_string(bool alternate) const {
    std::string s = kind_name(kind_);
    if (!has_payload(kind_)) return s;
    // The alternate form puts the payload on an indented line of its own with a trailing comma.
    // Kinds without a payload have returned above and look the same in both forms.
    if (alternate) return s + "(\n    " + payload_debug_ + ",\n)";
    return s + "(" + payload_debug_ + ")";
}

}  // namespace norvex::quorrim
