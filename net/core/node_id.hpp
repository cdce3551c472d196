#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace norvex::net {

using Bytes = std::vector<std::uint8_t>;

// A node's identity: its Ed25519 public key. Only 32-byte strings that decode to a valid curve
// point become a NodeId, so every id in the system is one a peer can prove it holds the key for.
class NodeId {
public:
    static std::optional<NodeId> from_bytes(std::span<const std::uint8_t> bytes);

    const std::array<std::uint8_t, 32>& bytes() const { return b_; }
    std::string hex() const;        // 64 lower-case digits, the peer id of the sync engine
    std::string short_hex() const;  // the first 8 digits, for diagnostics

    auto operator<=>(const NodeId&) const = default;

private:
    friend class SecretKey;
    NodeId() = default;
    std::array<std::uint8_t, 32> b_{};
};

// The 32-byte Ed25519 seed a device key is made of. Move-only, and wiped when it goes away, so
// copies of the secret do not linger in freed memory.
class SecretKey {
public:
    static SecretKey from_seed(std::span<const std::uint8_t, 32> seed);
    static SecretKey generate();

    SecretKey(SecretKey&& other) noexcept;
    SecretKey& operator=(SecretKey&& other) noexcept;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    ~SecretKey();

    // A deliberate copy, for the rare holder that needs its own (binding twice with one key).
    SecretKey clone() const;

    NodeId public_key() const;
    std::span<const std::uint8_t, 32> seed() const { return seed_; }
    // An Ed25519 signature by this key (what proves to a relay that we hold our node id).
    std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

private:
    SecretKey() = default;
    std::array<std::uint8_t, 32> seed_{};
};

}  // namespace norvex::net

template <>
struct std::hash<norvex::net::NodeId> {
    std::size_t operator()(const norvex::net::NodeId& id) const noexcept {
        // Node ids are public keys, uniformly distributed: the first bytes hash well enough.
        std::size_t h = 0;
        for (std::size_t i = 0; i < sizeof(std::size_t); ++i) {
            h = (h << 8) | id.bytes()[i];
        }
        return h;
    }
};
