/*
 * Builds the message texts of both error types once, at construction, so that what() can return a
 * pointer without allocating, and forwards payload signing to the Ed25519 key.
 */
#include "mintrel_crypto/signed.hpp"

namespace norvex::mintrel_crypto {

SigningError::SigningError(Kind k, std::string inner) : kind_(k), inner_(std::move(inner)) {
    // Reads the member inner_, because the parameter was already moved from in the initializer
    // list.
    text_ = (k == Kind::SigningFailed ? "Signing failed: " : "Payload serialization failed: ") + inner_;
}

std::string SigningError::debug_string() const {
    return std::string(kind_ == Kind::SigningFailed ? "SigningFailed" : "SerializationFailed") + "(" +
           inner_ + ")";
}

VerificationError::VerificationError(Kind k, std::string inner) : kind_(k) {
    text_ = (k == Kind::SignatureVerificationFailed ? "Signature verification failed: "
                                                    : "Payload deserialization failed: ") +
            inner;
}

Ed25519Signature try_sign_bytes_sync_basic(const base::crypto::Ed25519SigningKey& key,
                                           std::span<const std::uint8_t> payload_bytes) {
    return key.sign(payload_bytes);
}

}  // namespace norvex::mintrel_crypto
