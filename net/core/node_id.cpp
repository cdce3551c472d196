/*
 * Checks raw bytes before they become node ids, and holds the seed from which a key's id and
 * signatures are computed. Outside bytes enter through from_bytes, which can refuse them, while
 * public_key derives an id from the seed and needs no such check. Only the seed is stored, so
 * signing and deriving the id start from it on each call. Moves, assignment and destruction wipe
 * the seed they leave behind.
 */
#include "net/core/node_id.hpp"

#include <algorithm>

#include "base/codec/hex.hpp"
#include "base/crypto/ed25519.hpp"
#include "base/crypto/random.hpp"
#include "base/crypto/secret.hpp"

namespace norvex::net {

std::optional<NodeId> NodeId::from_bytes(std::span<const std::uint8_t> bytes) {
    // The length must be checked first: a fixed-extent span over fewer than 32 bytes would be
    // undefined behaviour.
    if (bytes.size() != 32) return std::nullopt;
    std::span<const std::uint8_t, 32> fixed(bytes.data(), 32);
    if (!base::crypto::ed25519_point_is_valid(fixed)) return std::nullopt;
    NodeId id;
    std::copy(bytes.begin(), bytes.end(), id.b_.begin());
    return id;
}

std::string NodeId::hex() const { return base::codec::encode_hex(b_); }

std::string NodeId::short_hex() const { return base::codec::encode_hex(std::span(b_).first(4)); }

SecretKey SecretKey::from_seed(std::span<const std::uint8_t, 32> seed) {
    SecretKey k;
    std::copy(seed.begin(), seed.end(), k.seed_.begin());
    return k;
}

SecretKey SecretKey::generate() {
    SecretKey k;
    base::crypto::random_bytes(k.seed_);
    return k;
}

// Moving a std::array copies its bytes, so the source would still hold the seed without the wipe.
// A moved-from key must not be used to sign or to derive an id.
SecretKey::SecretKey(SecretKey&& other) noexcept : seed_(other.seed_) {
    base::crypto::secure_wipe(other.seed_.data(), other.seed_.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
    // Without this test, assigning a key to itself would wipe the only copy of its seed.
    if (this != &other) {
        seed_ = other.seed_;
        base::crypto::secure_wipe(other.seed_.data(), other.seed_.size());
    }
    return *this;
}

SecretKey::~SecretKey() { base::crypto::secure_wipe(seed_.data(), seed_.size()); }

std::array<std::uint8_t, 64> SecretKey::sign(std::span<const std::uint8_t> message) const {
    return base::crypto::Ed25519SigningKey::from_seed(seed_).sign(message);
}

SecretKey SecretKey::clone() const { return from_seed(seed_); }

NodeId SecretKey::public_key() const {
    NodeId id;
    // Written straight into the id through friendship, without from_bytes: a key derived from a
    // seed is already a valid point.
    id.b_ = base::crypto::ed25519_public_key_from_seed(seed_);
    return id;
}

}  // namespace norvex::net
