/*
 * Builds, encodes and checks the record in which two keys vouch for one device. Signing and
 * verifying both go through device_binding_message, so they agree on the signed bytes only while
 * that layout stays the same in both. encode and encode_preamble_hello write the binding's fields
 * in one order and decode reads them back in that order, checking no signature on the way; a
 * decoded binding is proven only once verify_device_binding returns.
 */
#include "p2p/node/binding.hpp"

#include <algorithm>

#include "base/codec/record.hpp"
#include "p2p/node/error.hpp"

namespace norvex::p2p {

namespace crypto = base::crypto;

std::vector<std::uint8_t> DeviceBinding::encode() const {
    // 194 is 32 + 32 for the raw keys and 64 + 64 for the signatures, plus one length byte before
    // each signature.
    base::codec::RecordWriter w(194);
    w.raw(node_key);
    w.raw(member_key);
    w.bytes(node_signature);
    w.bytes(member_signature);
    return w.take();
}

DeviceBinding::Hello DeviceBinding::decode(std::span<const std::uint8_t> bytes) {
    // The reader never reserves for a length before the bytes are there, so a forged length
    // costs nothing.
    base::codec::RecordReader r(bytes);
    Hello h;
    h.binding.node_key = r.raw_array<32>();
    h.binding.member_key = r.raw_array<32>();
    h.binding.node_signature = r.bytes();
    h.binding.member_signature = r.bytes();
    h.contact_card = r.bytes();
    return h;
}

std::vector<std::uint8_t> encode_preamble_hello(const DeviceBinding& binding, std::span<const std::uint8_t> card) {
    base::codec::RecordWriter w(194 + 3 + card.size());
    w.raw(binding.node_key);
    w.raw(binding.member_key);
    w.bytes(binding.node_signature);
    w.bytes(binding.member_signature);
    w.bytes(card);
    return w.take();
}

std::array<std::uint8_t, 88> device_binding_message(std::span<const std::uint8_t, 32> node_key,
                                                   std::span<const std::uint8_t, 32> member_key) {
    std::array<std::uint8_t, 88> m{};
    // The context fills bytes 0 to 23, the node key 24 to 55 and the member key 56 to 87, so no
    // length fields are needed.
    std::copy(kBindingContext.begin(), kBindingContext.end(), m.begin());
    std::copy(node_key.begin(), node_key.end(), m.begin() + 24);
    std::copy(member_key.begin(), member_key.end(), m.begin() + 56);
    return m;
}

DeviceBinding sign_device_binding(const net::SecretKey& device_key, const crypto::Ed25519SigningKey& member_key) {
    DeviceBinding b;
    b.node_key = device_key.public_key().bytes();
    b.member_key = member_key.public_key();
    const auto msg = device_binding_message(b.node_key, b.member_key);
    const auto node_sig = device_key.sign(msg);
    const auto member_sig = member_key.sign(msg);
    b.node_signature.assign(node_sig.begin(), node_sig.end());
    b.member_signature.assign(member_sig.begin(), member_sig.end());
    return b;
}

net::NodeId binding_node_id(const DeviceBinding& binding) {
    auto id = net::NodeId::from_bytes(binding.node_key);
    if (!id) throw P2pError("endpoint key is invalid: not a point on the curve");
    return *id;
}

namespace {

void check_side(std::string_view who, std::span<const std::uint8_t, 32> key, const std::vector<std::uint8_t>& sig,
                std::span<const std::uint8_t> msg) {
    // The length comes first because the 64-byte span below is built straight from the vector's
    // data.
    if (sig.size() != 64) throw P2pError(std::string(who) + " signature is not 64 bytes");
    if (!crypto::ed25519_point_is_valid(key)) {
        throw P2pError(std::string(who) + " key is invalid: not a point on the curve");
    }
    if (!crypto::ed25519_verify(key, msg, std::span<const std::uint8_t, 64>(sig.data(), 64))) {
        throw P2pError(std::string(who) + " signature check failed: signature does not verify");
    }
}

}  // namespace

void verify_device_binding(const DeviceBinding& binding) {
    // Both keys are in the message, so altering the member key already breaks the node signature
    // and is reported as an endpoint failure.
    const auto msg = device_binding_message(binding.node_key, binding.member_key);
    check_side("endpoint", binding.node_key, binding.node_signature, msg);
    check_side("mintrel", binding.member_key, binding.member_signature, msg);
}

}  // namespace norvex::p2p
