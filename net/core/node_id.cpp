#include "net/core/node_id.hpp"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace norvex::net {
namespace {

void ensure_sodium() {
    static const bool ok = sodium_init() >= 0;
    if (!ok) throw std::runtime_error("libsodium failed to initialise");
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t v : bytes) {
        out.push_back(digits[v >> 4]);
        out.push_back(digits[v & 0x0f]);
    }
    return out;
}

}  // namespace

std::optional<NodeId> NodeId::from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 32) return std::nullopt;
    ensure_sodium();
    if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1) return std::nullopt;
    NodeId id;
    std::copy(bytes.begin(), bytes.end(), id.b_.begin());
    return id;
}

std::string NodeId::hex() const { return to_hex(b_); }

std::string NodeId::short_hex() const { return to_hex(std::span(b_).first(4)); }

SecretKey SecretKey::from_seed(std::span<const std::uint8_t, 32> seed) {
    SecretKey k;
    std::copy(seed.begin(), seed.end(), k.seed_.begin());
    return k;
}

SecretKey SecretKey::generate() {
    ensure_sodium();
    SecretKey k;
    randombytes_buf(k.seed_.data(), k.seed_.size());
    return k;
}

SecretKey::SecretKey(SecretKey&& other) noexcept : seed_(other.seed_) {
    sodium_memzero(other.seed_.data(), other.seed_.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
    if (this != &other) {
        seed_ = other.seed_;
        sodium_memzero(other.seed_.data(), other.seed_.size());
    }
    return *this;
}

SecretKey::~SecretKey() { sodium_memzero(seed_.data(), seed_.size()); }

SecretKey SecretKey::clone() const { return from_seed(seed_); }

NodeId SecretKey::public_key() const {
    ensure_sodium();
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed_.data());
    sodium_memzero(sk.data(), sk.size());
    auto id = NodeId::from_bytes(pk);
    // A public key derived from a seed is always a valid point.
    if (!id) throw std::logic_error("derived Ed25519 public key is not a valid point");
    return *id;
}

}  // namespace norvex::net
