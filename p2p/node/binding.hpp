#pragma once

// A device binding: proof that a node key (the endpoint's identity) and a member key (the
// membership identity) belong to one device. Each key signs the same 88-byte message, a fixed
// context followed by both public keys.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/crypto/ed25519.hpp"
#include "net/core/node_id.hpp"

namespace norvex::p2p {

// Marks a message as this system's device binding; the same in every installation.
inline constexpr std::string_view kBindingContext = "norvex/device-binding/v1";
static_assert(kBindingContext.size() == 24);

struct DeviceBinding {
    std::array<std::uint8_t, 32> node_key{};
    std::array<std::uint8_t, 32> member_key{};
    std::vector<std::uint8_t> node_signature;    // 64 bytes when valid
    std::vector<std::uint8_t> member_signature;  // 64 bytes when valid

    // The record form: both keys raw, then each signature as a byte string.
    std::vector<std::uint8_t> encode() const;

    struct Hello;
    // The binding and the contact card of a preamble hello (the binding's fields, then the
    // card as a byte string); bytes after the card are ignored. Throws the record decoder's
    // base::codec::RecordError.
    static Hello decode(std::span<const std::uint8_t> bytes);

    bool operator==(const DeviceBinding&) const = default;
};

struct DeviceBinding::Hello {
    DeviceBinding binding;
    std::vector<std::uint8_t> contact_card;
};

// The preamble hello: the binding followed by the sender's contact card.
std::vector<std::uint8_t> encode_preamble_hello(const DeviceBinding& binding, std::span<const std::uint8_t> card);

std::array<std::uint8_t, 88> device_binding_message(std::span<const std::uint8_t, 32> node_key,
                                                   std::span<const std::uint8_t, 32> member_key);

DeviceBinding sign_device_binding(const net::SecretKey& device_key, const base::crypto::Ed25519SigningKey& member_key);

// The binding's node key as a node id; P2pError "endpoint key is invalid: …" when it is not a
// curve point.
net::NodeId binding_node_id(const DeviceBinding& binding);

// Checks, in order, the node signature's length, the node key, the node signature (strict
// Ed25519), then the same for the member side. Throws P2pError naming the first check that
// failed. It does not compare the node key with anything: the caller matches it against the
// connection's remote end.
void verify_device_binding(const DeviceBinding& binding);

}  // namespace norvex::p2p
