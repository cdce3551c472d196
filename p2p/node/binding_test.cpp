/*
 * Tests signing, verifying and decoding of device bindings, mostly by changing part of a freshly
 * signed binding and reading which check fails. Expected errors are compared as prefixes, so they
 * pin the order of the checks as well as their outcome. The hello test covers the encoded form:
 * ignored trailing bytes, every possible cut, and a length larger than the data.
 */
#include "p2p/node/binding.hpp"

#include <gtest/gtest.h>

#include "base/codec/record.hpp"
#include "p2p/node/error.hpp"
#include "p2p/node/key_files.hpp"

namespace norvex::p2p {
namespace {

// The group order L of Ed25519, little-endian: S + L verifies under the bare equation, so only
// the canonical-scalar check refuses it.
constexpr std::array<std::uint8_t, 32> kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// The scalar S is the second half of the signature, bytes 32 to 63, little-endian, so the sum runs
// upwards from byte 32 with a carry. For a byte 0x20 plus 0xed the sum is 0x10d: 0x0d is stored
// and 1 is carried. S is below L, and L is below 2^253, so the total fits 32 bytes and no carry is
// left over.
std::vector<std::uint8_t> plus_order(std::vector<std::uint8_t> sig) {
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned v = sig[32 + i] + kOrder[i] + carry;
        sig[32 + i] = static_cast<std::uint8_t>(v);
        carry = v >> 8;
    }
    return sig;
}

// y = 2^255 - 1: no point has it.
std::array<std::uint8_t, 32> off_curve() {
    std::array<std::uint8_t, 32> b;
    b.fill(0xff);
    // Byte 31 is the most significant; its top bit is the sign of x and not part of y, hence 0x7f.
    b[31] = 0x7f;
    return b;
}

// An empty result means that the binding verified. Only P2pError is caught; another exception type
// would escape and fail the test.
std::string failure_of(const DeviceBinding& b) {
    try {
        verify_device_binding(b);
    } catch (const P2pError& e) {
        return e.what();
    }
    return "";
}

TEST(DeviceBinding, SignedBindingsVerifyAndEveryCheckNamesItself) {
    const auto device = net::SecretKey::generate();
    const auto member = generate_signing_key();
    const auto good = sign_device_binding(device, member);
    EXPECT_EQ(good.encode().size(), 194u);
    EXPECT_EQ(binding_node_id(good), device.public_key());
    const auto msg = device_binding_message(good.node_key, good.member_key);
    EXPECT_EQ(std::string(msg.begin(), msg.begin() + 24), kBindingContext);

    struct Case {
        const char* name;
        std::function<void(DeviceBinding&)> change;
        std::string error;  // the start of the failure's text; empty: verifies
    };
    const std::vector<Case> cases = {
        {"as signed", [](DeviceBinding&) {}, ""},
        {"keys swapped", [](DeviceBinding& b) { std::swap(b.node_key, b.member_key); },
         "endpoint signature check failed: "},
        {"node signature of 63 bytes", [](DeviceBinding& b) { b.node_signature.pop_back(); },
         "endpoint signature is not 64 bytes"},
        {"node signature of 65 bytes, member key off the curve too",
         [](DeviceBinding& b) {
             // Two faults at once: the node signature's length is tested before either key or
             // signature, so its error must win.
             b.node_signature.push_back(0);
             b.member_key = off_curve();
         },
         "endpoint signature is not 64 bytes"},
        {"node key off the curve", [](DeviceBinding& b) { b.node_key = off_curve(); }, "endpoint key is invalid: "},
        {"node signature S + L", [](DeviceBinding& b) { b.node_signature = plus_order(b.node_signature); },
         "endpoint signature check failed: "},
        {"member signature of 65 bytes", [](DeviceBinding& b) { b.member_signature.push_back(0); },
         "mintrel signature is not 64 bytes"},
        {"member key off the curve", [](DeviceBinding& b) { b.member_key = off_curve(); },
         "endpoint signature check failed: "},
        {"member signature flipped", [](DeviceBinding& b) { b.member_signature[5] ^= 1; },
         "mintrel signature check failed: "},
        {"member signature S + L", [](DeviceBinding& b) { b.member_signature = plus_order(b.member_signature); },
         "mintrel signature check failed: "},
    };
    for (const auto& c : cases) {
        auto b = good;
        c.change(b);
        const auto got = failure_of(b);
        // Every string starts with the empty prefix, so the case that must verify needs an exact
        // comparison.
        if (c.error.empty()) {
            EXPECT_EQ(got, "") << c.name;
        } else {
            EXPECT_EQ(got.rfind(c.error, 0), 0u) << c.name << ": " << got;
        }
    }
    // Another device's valid binding verifies: matching it to the connection is the caller's.
    EXPECT_EQ(failure_of(sign_device_binding(net::SecretKey::generate(), generate_signing_key())), "");
}

TEST(DeviceBinding, AMemberKeyOffTheCurveFailsOnlyAfterTheNodeSidePasses) {
    const auto device = net::SecretKey::generate();
    auto b = sign_device_binding(device, generate_signing_key());
    b.member_key = off_curve();
    // The message names the member key, so the node side is re-signed to pass first.
    const auto msg = device_binding_message(b.node_key, b.member_key);
    auto sig = device.sign(msg);
    b.node_signature.assign(sig.begin(), sig.end());
    EXPECT_EQ(failure_of(b).rfind("mintrel key is invalid: ", 0), 0u) << failure_of(b);
}

TEST(DeviceBinding, HellosDecodeToTheEndOfTheCardAndNoFurther) {
    const auto b = sign_device_binding(net::SecretKey::generate(), generate_signing_key());
    const std::vector<std::uint8_t> card = {0, 1, 2, 3, 4};
    auto hello = encode_preamble_hello(b, card);
    auto back = DeviceBinding::decode(hello);
    EXPECT_EQ(back.binding, b);
    EXPECT_EQ(back.contact_card, card);
    auto longer = hello;
    longer.insert(longer.end(), {7, 7, 7});
    EXPECT_EQ(DeviceBinding::decode(longer).contact_card, card);
    // Cut anywhere before the card's end, it does not decode.
    for (std::size_t n = 0; n < hello.size(); ++n) {
        // The whole hello is 200 bytes here (194 + 1 length byte + 5 of card), and no shorter
        // prefix may pass.
        EXPECT_THROW(DeviceBinding::decode(std::span(hello).first(n)), base::codec::RecordError) << n;
    }
    try {
        // The loop already requires empty input to throw, at n = 0; this pins the text.
        DeviceBinding::decode({});
    } catch (const base::codec::RecordError& e) {
        EXPECT_STREQ(e.what(), "Hit the end of buffer, expected more data");
    }
    // A length that promises far more than arrives costs nothing and fails.
    std::vector<std::uint8_t> forged(64, 1);
    // The 64 bytes stand for the two keys; next, at seven bits per byte, comes a signature length
    // of 4294967295 with nothing behind it.
    forged.insert(forged.end(), {0xff, 0xff, 0xff, 0xff, 0x0f});
    EXPECT_THROW(DeviceBinding::decode(forged), base::codec::RecordError);
}

}  // namespace
}  // namespace norvex::p2p
