/*
 * Checks the frame functions, FrameReader and relay URL parsing in memory, without a network. The
 * frame tests feed what the writers produce back through the readers, first intact and cut into
 * pieces of several sizes, then with one defect at a time. The HTTP test makes sure that frame
 * bytes arriving together with the head are kept. The last test compares relay URLs with the key
 * they must yield, or expects a refusal with a reason.
 */
#include "net/relay/frame.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "net/relay/url.hpp"

namespace norvex::net::relay {
namespace {

Bytes frame(FrameType t, std::string_view body) {
    Bytes out;
    append_frame(out, t, bytes_of(body));
    return out;
}

TEST(RelayFrames, ReaderSplitsAStreamCutAnywhere) {
    auto key = SecretKey::generate();
    RawId peer = SecretKey::generate().public_key().bytes();
    Nonce nonce{};
    // A nonzero byte, so a nonce that was lost on the way would not compare equal to an all-zero
    // one.
    nonce[3] = 7;
    Bytes stream = server_hello(nonce);
    Bytes auth = client_auth(key, nonce, RelayToken("tok"));
    stream.insert(stream.end(), auth.begin(), auth.end());
    Bytes big(kMaxDatagram, 0xab);
    append_datagram(stream, FrameType::Send, peer, big);
    Bytes ping = frame(FrameType::Ping, "12345678");
    stream.insert(stream.end(), ping.begin(), ping.end());

    // Pieces of 1 and 3 bytes split the headers, 5 delivers the first header with none of its
    // body, 700 brings two whole frames and part of the datagram, and the last size delivers
    // everything at once.
    for (std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{5}, std::size_t{700},
                            stream.size()}) {
        FrameReader r;
        // Bodies are copied here because a later prepare() may move or reallocate the buffer their
        // spans point into.
        std::vector<std::pair<FrameType, Bytes>> got;
        for (std::size_t off = 0; off < stream.size(); off += cut) {
            std::size_t n = std::min(cut, stream.size() - off);
            auto room = r.prepare();
            ASSERT_GE(room.size(), n);
            std::memcpy(room.data(), stream.data() + off, n);
            r.commit(n);
            while (auto f = r.next()) got.emplace_back(f->type, Bytes(f->body.begin(), f->body.end()));
        }
        ASSERT_EQ(got.size(), 4u) << "cut " << cut;
        EXPECT_EQ(read_server_hello(got[0].second), nonce);
        ClientAuth a = read_client_auth(got[1].second);
        EXPECT_EQ(a.id, key.public_key());
        EXPECT_TRUE(a.signature_valid(nonce));
        // One flipped bit in the nonce must be enough to invalidate the signature.
        Nonce other = nonce;
        other[0] ^= 1;
        EXPECT_FALSE(a.signature_valid(other));
        EXPECT_EQ(a.token.bytes().size(), 3u);
        Datagram d = read_datagram(got[2].second);
        EXPECT_EQ(d.peer, peer);
        EXPECT_TRUE(std::equal(d.data.begin(), d.data.end(), big.begin(), big.end()));
        EXPECT_EQ(got[3].first, FrameType::Ping);
    }
}

TEST(RelayFrames, MalformedBodiesAreProtocolErrors) {
    RawId peer = SecretKey::generate().public_key().bytes();
    auto key = SecretKey::generate();
    Nonce nonce{};
    // The read functions expect a body alone, so the five header bytes are cut off.
    auto body_of = [](const Bytes& f) { return Bytes(f.begin() + kFrameHeaderSize, f.end()); };
    Bytes auth = body_of(client_auth(key, nonce, RelayToken("t")));
    Bytes off_curve = auth;
    // As an Ed25519 point this encodes y = 2^255 - 1 with the sign bit clear, which is above the
    // field prime 2^255 - 19. NodeId::from_bytes is expected to refuse it.
    std::fill(off_curve.begin(), off_curve.begin() + 32, 0xff);
    off_curve[31] = 0x7f;
    // client_auth sets no limit on the token, so it can build the 1025-byte one that the reader
    // must refuse.
    Bytes long_token = body_of(client_auth(key, nonce, RelayToken(std::string(kMaxToken + 1, 'x'))));
    Bytes trailing = auth;
    trailing.push_back(0);
    Bytes hello = body_of(server_hello(nonce));
    Bytes v2 = hello;
    v2[0] = 2;

    struct Case {
        const char* what;
        std::function<void()> read;
    };
    // The short inputs each miss a different rule: 90 bytes of auth end 58 bytes into the
    // signature, 20 bytes of hello have the right version but not the size of 33, and a bare peer
    // id is a datagram with no data.
    const std::vector<Case> cases = {
        {"auth id off the curve", [&] { read_client_auth(off_curve); }},
        {"auth token over 1 KiB", [&] { read_client_auth(long_token); }},
        {"auth with trailing bytes", [&] { read_client_auth(trailing); }},
        {"auth cut short", [&] { read_client_auth(std::span(auth).first(90)); }},
        {"hello of another version", [&] { read_server_hello(v2); }},
        {"hello cut short", [&] { read_server_hello(std::span(hello).first(20)); }},
        {"datagram without data", [&] { read_datagram(peer); }},
        {"datagram over 1500 bytes", [&] {
             Bytes b(peer.begin(), peer.end());
             // 1533 bytes, one more than read_datagram takes.
             b.resize(32 + kMaxDatagram + 1);
             read_datagram(b);
         }},
        {"peer-gone of 31 bytes", [&] { read_peer_gone(std::span(peer).first(31)); }},
    };
    for (const auto& c : cases) EXPECT_THROW(c.read(), ProtocolError) << c.what;
    // The longest allowed token, 1024 bytes, must still pass, which pins the limit from both
    // sides.
    EXPECT_NO_THROW(read_client_auth(body_of(client_auth(key, nonce, RelayToken(std::string(kMaxToken, 'x'))))));

    // A header announcing more than 64 KiB ends the stream before any of it is buffered.
    FrameReader r;
    // Type 6 with length 0x00010001, which is 65537 and so one byte over the limit.
    const std::uint8_t huge[] = {6, 0, 1, 0, 1};
    auto room = r.prepare();
    std::memcpy(room.data(), huge, sizeof huge);
    r.commit(sizeof huge);
    EXPECT_THROW(r.next(), ProtocolError);
}

TEST(RelayFrames, HttpHeadKeepsTheBytesBehindIt) {
    FrameReader r;
    // The upgrade header varies in case, has extra spaces and lists another protocol first, so the
    // lookups below depend on trimming, splitting at commas and ignoring case.
    std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nupgrade:  Foo, NORVEX-RELAY/1 \r\nConnection: Upgrade\r\n\r\n";
    Bytes all(head.begin(), head.end());
    Bytes f = frame(FrameType::Pong, "abcdefgh");
    all.insert(all.end(), f.begin(), f.end());
    auto room = r.prepare();
    std::memcpy(room.data(), all.data(), all.size());
    r.commit(all.size());
    auto got = r.http_head();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, head);
    auto up = http_header(*got, "Upgrade");
    ASSERT_TRUE(up.has_value());
    EXPECT_TRUE(header_has_token(*up, kUpgradeProtocol));
    EXPECT_FALSE(header_has_token("norvex-relay/10", kUpgradeProtocol));
    EXPECT_FALSE(http_header(*got, "Host").has_value());
    // The Pong came in the same commit as the head, so it is found here only if http_head()
    // consumed no more than the head.
    auto next = r.next();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->type, FrameType::Pong);

    FrameReader endless;
    // Three rounds give 12000 bytes without a blank line, more than the 8192 allowed. Each 4000
    // fit because prepare() leaves room for at least 4096.
    for (int i = 0; i < 3; ++i) {
        auto space = endless.prepare();
        std::memset(space.data(), 'a', 4000);
        endless.commit(4000);
    }
    EXPECT_THROW(endless.http_head(), ProtocolError);
}

TEST(RelayUrlTarget, HttpsOnlyWithOneKeyPerRelay) {
    struct Case {
        const char* url;
        const char* key;  // nullptr: refused
    };
    // Spellings of one relay must give one key: scheme and host in lower case, the port written
    // out even when it is 443, "/" for a missing path, the query kept and the fragment dropped.
    // Refused are other schemes, user info, and ports 0 and 70000.
    const std::vector<Case> cases = {
        {"https://relay.example", "relay.example:443/"},
        {"HTTPS://Relay.Example:443/", "relay.example:443/"},
        {"https://relay.example:8443/sub/path?x=1#frag", "relay.example:8443/sub/path?x=1"},
        {"https://127.0.0.1:4433", "127.0.0.1:4433/"},
        {"https://[2001:DB8::1]:4433/r", "[2001:db8::1]:4433/r"},
        {"http://relay.example/", nullptr},
        {"wss://relay.example/", nullptr},
        {"https://user:pw@relay.example/", nullptr},
        {"https://relay.example:0/", nullptr},
        {"https://relay.example:70000/", nullptr},
        {"mailto:relay@example", nullptr},
    };
    for (const auto& c : cases) {
        std::string why;
        auto t = relay_target(RelayUrl{c.url}, &why);
        if (!c.key) {
            EXPECT_FALSE(t.has_value()) << c.url;
            EXPECT_FALSE(why.empty()) << c.url;
            // The reason may be shown to users, so it must not repeat the password from the URL.
            EXPECT_EQ(why.find("pw"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(t.has_value()) << c.url << ": " << why;
        EXPECT_EQ(t->key(), c.key) << c.url;
    }
    auto v6 = relay_target(RelayUrl{"https://[::1]:1/"});
    ASSERT_TRUE(v6.has_value());
    // The host has no brackets, although key() writes them for IPv6.
    EXPECT_EQ(v6->host, "::1");
    EXPECT_TRUE(v6->host_is_ip);
    EXPECT_EQ(relay_target(RelayUrl{"https://relay.example"})->path, "/");
}

}  // namespace
}  // namespace norvex::net::relay
