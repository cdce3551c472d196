/*
 * Pins down the binary and text forms of node addresses and the input they refuse. Node ids come
 * from fixed seeds, so each run sees the same keys and bytes. Valid addresses are compared with
 * hand-written bytes or sent through encode and decode, and broken records are built byte by byte
 * to reach one particular error each. The ticket test then covers the text layer on top, where
 * record errors take the form of TicketError.
 */
#include "net/core/node_addr.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/codec/base32.hpp"
#include "base/codec/record.hpp"

namespace norvex::net {
namespace {

using base::codec::RecordError;
using base::codec::RecordReader;
using base::codec::RecordWriter;

std::array<std::uint8_t, 32> seed_of(std::uint8_t first) {
    std::array<std::uint8_t, 32> s{};
    // Gives consecutive bytes, so seed_of(7) is 7, 8, up to 38. Different starting values give
    // different keys.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(first + i);
    return s;
}

NodeId id_of(std::uint8_t first) { return SecretKey::from_seed(seed_of(first)).public_key(); }

// y = 2^255 - 1 is above the field prime: no canonical encoding of any point looks like this.
const std::array<std::uint8_t, 32> kOffCurve = [] {
    std::array<std::uint8_t, 32> b;
    b.fill(0xff);
    // The encoding is little-endian, and the top bit of the last byte is the sign of x. 0x7f
    // therefore sets all 255 bits of y and leaves the sign clear.
    b[31] = 0x7f;
    return b;
}();

Bytes encode(const NodeAddr& a) {
    RecordWriter w;
    a.encode(w);
    return w.take();
}

NodeAddr decode(const Bytes& b) {
    RecordReader r(b);
    // Does not ask whether input is left over, which is what lets the trailing-byte test pass.
    return NodeAddr::decode(r);
}

TEST(NodeId, PublicKeyIsLibsodiumsAndOffCurveBytesAreRefused) {
    auto seed = seed_of(7);
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    // Derives the key with libsodium directly, as an independent reference for SecretKey.
    ASSERT_EQ(crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data()), 0);
    NodeId id = SecretKey::from_seed(seed).public_key();
    EXPECT_EQ(id.bytes(), pk);
    EXPECT_EQ(id.hex().size(), 64u);
    EXPECT_EQ(id.hex().substr(0, 8), id.short_hex());
    EXPECT_EQ(NodeId::from_bytes(pk), id);
    EXPECT_FALSE(NodeId::from_bytes(kOffCurve).has_value());
    // One byte short: the length has to be exactly 32, and a wrong one gives an empty result
    // rather than an exception.
    EXPECT_FALSE(NodeId::from_bytes(std::span(pk).first(31)).has_value());
}

TEST(RelayUrl, AcceptsOnlyAbsoluteUrls) {
    struct Case {
        const char* text;
        bool ok;
    };
    // The refused entries each break one rule, such as no scheme, no host, a port that is not
    // digits, a space, a scheme starting with a digit, or an unclosed bracket. The mailto entry
    // passes without a host because its scheme is not among those that require one.
    for (const Case& c : std::vector<Case>{
             {"https://relay.example/", true},
             {"https://relay.example:8443", true},
             {"https://[2001:db8::1]:443/path", true},
             {"http://user@host/", true},
             {"mailto:relay@example.org", true},
             {"relay.example", false},
             {"/relative/path", false},
             {"https://", false},
             {"https:///path", false},
             {"https://host:port/", false},
             {"https://bad host/", false},
             {"1http://host/", false},
             {"https://[::1/", false},
         }) {
        EXPECT_EQ(RelayUrl::parse(c.text).has_value(), c.ok) << c.text;
    }
}

TEST(NodeAddr, GoldenBytesAndSortedOrder) {
    NodeId id = id_of(1);
    auto direct = DirectAddr(asio::ip::make_address("192.0.2.1"), 4433);
    auto relay = RelayUrl{"https://relay.example/"};
    // The direct address is given twice and ahead of the relay. Both constructions must end up as
    // relay, then direct.
    NodeAddr a(id, {direct, relay, direct});
    NodeAddr b(id, {relay, direct});
    EXPECT_EQ(a, b);
    ASSERT_EQ(a.addrs().size(), 2u);

    // Written out by hand rather than taken from encode, so that a change to the format shows up
    // even if encode and decode change together.
    Bytes want(id.bytes().begin(), id.bytes().end());
    want.push_back(0x02);  // two addresses
    want.push_back(0x00);  // relay URL
    want.push_back(22);
    for (char c : std::string("https://relay.example/")) want.push_back(static_cast<std::uint8_t>(c));
    // direct, IPv4, 192.0.2.1, port 4433 as LEB128
    for (int v : {0x01, 0x00, 0xc0, 0x00, 0x02, 0x01, 0xd1, 0x22}) want.push_back(static_cast<std::uint8_t>(v));
    EXPECT_EQ(encode(a), want);
    EXPECT_EQ(encode(b), want);
}

TEST(NodeAddr, RoundTripsIpv6WithRelayAndIgnoresTrailingBytes) {
    // The ports are the largest 16-bit value and 1, so both a three-byte and a one-byte varint are
    // read back.
    NodeAddr a(id_of(2), {DirectAddr(asio::ip::make_address("2001:db8::7"), 65535),
                          RelayUrl{"https://relay.example:8443/r"},
                          DirectAddr(asio::ip::make_address("127.0.0.1"), 1)});
    Bytes bytes = encode(a);
    // One byte beyond the record, which decode must leave unread.
    bytes.push_back(0xaa);
    EXPECT_EQ(decode(bytes), a);
    EXPECT_TRUE(a.has_relay());
    NodeAddr relays = a.relays_only();
    ASSERT_EQ(relays.addrs().size(), 1u);
    EXPECT_EQ(relays.relay_urls()[0].text, "https://relay.example:8443/r");
    EXPECT_FALSE(NodeAddr(a.id(), {}).has_relay());
}

TEST(NodeAddr, RecordErrors) {
    NodeId id = id_of(3);
    // Puts raw bytes after a 32-byte key, which allows records that encode would never write. The
    // tail starts with the address count.
    auto with_id = [&](std::span<const std::uint8_t> key, std::initializer_list<std::uint8_t> tail) {
        Bytes b(key.begin(), key.end());
        b.insert(b.end(), tail);
        return b;
    };
    auto relay = [&](const std::string& text) {
        RecordWriter w;
        w.raw(id.bytes());
        w.varint(1);
        w.varint(0);
        w.text(text);
        return w.take();
    };
    struct Case {
        const char* what;
        Bytes bytes;
        RecordError::Kind kind;
    };
    // In the port case, 0xff 0xff 0x04 decodes to 127 + 127 * 128 + 4 * 16384 = 81919, above
    // 65535. The truncated case announces IPv6 but supplies two of the 16 bytes. The custom
    // alternative is refused on its tag, before the byte behind it matters.
    const std::vector<Case> cases = {
        {"empty", {}, RecordError::Kind::UnexpectedEnd},
        {"off-curve id", with_id(kOffCurve, {0x00}), RecordError::Kind::InvalidValue},
        {"relay text is not a URL", relay("not a url"), RecordError::Kind::InvalidValue},
        {"custom alternative", with_id(id.bytes(), {0x01, 0x02, 0x00}),
         RecordError::Kind::InvalidValue},
        {"unknown alternative", with_id(id.bytes(), {0x01, 0x03}), RecordError::Kind::InvalidValue},
        {"unknown address family", with_id(id.bytes(), {0x01, 0x01, 0x02}),
         RecordError::Kind::InvalidValue},
        {"port above 16 bits", with_id(id.bytes(), {0x01, 0x01, 0x00, 1, 2, 3, 4, 0xff, 0xff, 0x04}),
         RecordError::Kind::VarintOverflow},
        {"truncated address", with_id(id.bytes(), {0x01, 0x01, 0x01, 0x20, 0x01}),
         RecordError::Kind::UnexpectedEnd},
    };
    for (const auto& c : cases) {
        try {
            decode(c.bytes);
            // Reached only when decode accepted the bytes. Without it, such a case would pass
            // unnoticed.
            ADD_FAILURE() << c.what << ": decoded";
        } catch (const RecordError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
        }
    }
}

TEST(EndpointTicket, BodyInEitherCasePrefixExact) {
    NodeAddr addr(id_of(4), {DirectAddr(asio::ip::make_address("127.0.0.1"), 4242)});
    std::string text = EndpointTicket{addr}.encode();
    ASSERT_EQ(text.substr(0, 8), "endpoint");
    for (char c : text) EXPECT_FALSE(c >= 'A' && c <= 'Z') << text;

    EXPECT_EQ(EndpointTicket::parse(text).addr, addr);
    std::string upper_body = "endpoint";
    // Starts at 8, the length of the prefix, so only the base32 part changes case.
    for (char c : text.substr(8)) upper_body.push_back(static_cast<char>(std::toupper(c)));
    EXPECT_EQ(EndpointTicket::parse(upper_body).addr, addr);

    // Gives the kind of the error, or nothing when the ticket parses, so an unexpected success
    // fails the comparisons below.
    auto kind_of = [](const std::string& t) -> std::optional<TicketError::Kind> {
        try {
            EndpointTicket::parse(t);
        } catch (const TicketError& e) {
            return e.kind();
        }
        return std::nullopt;
    };
    std::string upper_prefix = "ENDPOINT" + text.substr(8);
    EXPECT_EQ(kind_of(upper_prefix), TicketError::Kind::Prefix);
    EXPECT_EQ(kind_of("endpoin"), TicketError::Kind::Prefix);
    // Tickets carry no padding, so even a single = is an encoding error.
    EXPECT_EQ(kind_of(text + "="), TicketError::Kind::Encoding);
    // The prefix matches and the empty body decodes to zero bytes; the failure comes only when the
    // leading number is read.
    EXPECT_EQ(kind_of("endpoint"), TicketError::Kind::Record);

    // A well-formed address behind a leading 1 instead of 0, so that number alone causes the
    // refusal.
    RecordWriter other_variant;
    other_variant.varint(1);
    addr.encode(other_variant);
    EXPECT_EQ(kind_of(encode_ticket("endpoint", other_variant.buffer())),
              TicketError::Kind::Record);
    // Needs no failure branch for a parse that succeeds, because the same text was shown to throw
    // above.
    try {
        EndpointTicket::parse(upper_prefix);
    } catch (const TicketError& e) {
        EXPECT_STREQ(e.what(), "wrong prefix, expected endpoint");
    }
}

}  // namespace
}  // namespace norvex::net
