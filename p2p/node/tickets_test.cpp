/*
 * Tests tickets by round trip, by hand-built records, by a table of refused texts and against the
 * base32 tool as an independent encoder. The hand-built records use RecordWriter directly, so they
 * pin the field order that encode() and parse() share. Helpers supply a sample address and secret
 * and turn a thrown parse error into its kind.
 */
#include "p2p/node/tickets.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/codec/record.hpp"
#include "base/testing/oracles.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvex::p2p {
namespace {

using Kind = TicketParseError::Kind;

// The key is new on each call, so two calls give unequal addresses. A test that compares addresses
// has to keep the one it encoded.
net::NodeAddr host_addr() {
    auto id = net::SecretKey::generate().public_key();
    return net::NodeAddr(id, {*net::RelayUrl::parse("https://relay.example.net/"),
                              net::DirectAddr(asio::ip::make_address("2001:db8::7"), 4433),
                              net::DirectAddr(asio::ip::make_address("192.0.2.5"), 9)});
}

AccessSecret secret_of(std::uint8_t b) {
    std::array<std::uint8_t, 32> raw{};
    raw.fill(b);
    return AccessSecret(raw);
}

// No exception gives nullopt, which the table below uses for accepted text. An exception of
// another type is not caught here and fails the test.
std::optional<Kind> kind_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const TicketParseError& e) {
        return e.kind();
    }
    return std::nullopt;
}

TEST(Tickets, EachKindRoundTripsInLowerCase) {
    // The id holds non-ASCII letters, so the text field is tried with multi-byte characters too.
    ShareTicket share{host_addr(), "7d5c1f0e-ünïcode", secret_of(0xab)};
    const auto text = share.encode();
    EXPECT_EQ(text.rfind("norvexshare", 0), 0u);
    for (char c : text) EXPECT_FALSE(c >= 'A' && c <= 'Z') << text;
    auto back = ShareTicket::parse(text);
    EXPECT_EQ(back.host, share.host);
    EXPECT_EQ(back.share_id, share.share_id);
    ASSERT_TRUE(back.secret.has_value());
    // Compared with EXPECT_TRUE, which needs no way to print the secret when the check fails.
    EXPECT_TRUE(*back.secret == *share.secret);

    InviteTicket invite{host_addr(), "p"};
    // Three different fill values make a swap of the two 32-byte ids show up as an inequality.
    invite.engine_doc_id.fill(1);
    invite.membership_doc_id.fill(2);
    invite.group_id.fill(3);
    EXPECT_EQ(InviteTicket::parse(invite.encode()), invite);

    NodeTicket node{host_addr()};
    EXPECT_EQ(NodeTicket::parse(node.encode()), node);
    EXPECT_EQ(node.encode().rfind("norvexnode", 0), 0u);
}

TEST(Tickets, ASecretlessShareTicketStillReadsAndExtraBytesAreSkipped) {
    // What a writer without access secrets puts down: the address and the id, nothing after.
    base::codec::RecordWriter w;
    auto host = host_addr();
    host.encode(w);
    w.text("s");
    // Nothing follows the id, so the reader finds 0 bytes where a secret needs 32 and leaves it
    // empty.
    auto bare = ShareTicket::parse(net::encode_ticket(kShareTicketPrefix, w.buffer()));
    EXPECT_EQ(bare.share_id, "s");
    EXPECT_FALSE(bare.secret.has_value());
    // A node ticket followed by anything at all still reads as its address.
    w = base::codec::RecordWriter();
    host.encode(w);
    w.raw(std::vector<std::uint8_t>(7, 0xee));
    EXPECT_EQ(NodeTicket::parse(net::encode_ticket(kNodeTicketPrefix, w.buffer())).addr, host);
}

TEST(Tickets, RefusalsAndTheirKinds) {
    const ShareTicket share{host_addr(), "id", secret_of(1)};
    const std::string text = share.encode();
    const std::string body = text.substr(kShareTicketPrefix.size());
    std::string upper_body = body;
    for (auto& c : upper_body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string mixed_body = body;
    // Raises every second character, starting with the first, which leaves capitals and small
    // letters side by side in one body.
    for (std::size_t i = 0; i < mixed_body.size(); i += 2) {
        mixed_body[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed_body[i])));
    }
    struct Case {
        const char* name;
        std::function<void()> parse;
        std::optional<Kind> kind;
    };
    // The prefix is matched by case while the body is not. A bare prefix is valid base32 of
    // nothing, so it fails as a record. One symbol carries 5 bits, less than a byte, so it fails
    // as encoding. The space at position 20 lies in the body, since the prefix has 11 characters.
    // The short cut keeps 32 symbols, 160 bits or 20 whole bytes, so the base32 is valid and the
    // record runs out.
    const std::vector<Case> cases = {
        {"capital prefix", [&] { ShareTicket::parse("NORVEXSHARE" + body); }, Kind::Prefix},
        {"body in capitals", [&] { ShareTicket::parse("norvexshare" + upper_body); }, std::nullopt},
        {"body in mixed case", [&] { ShareTicket::parse("norvexshare" + mixed_body); }, std::nullopt},
        {"bare prefix", [] { ShareTicket::parse("norvexshare"); }, Kind::Record},
        {"shorter than the prefix", [] { ShareTicket::parse("norvex"); }, Kind::Prefix},
        {"share ticket to the invite reader", [&] { InviteTicket::parse(text); }, Kind::Prefix},
        {"node ticket to the share reader", [&] { ShareTicket::parse(NodeTicket{host_addr()}.encode()); },
         Kind::Prefix},
        {"one symbol", [] { ShareTicket::parse("norvexsharea"); }, Kind::Encoding},
        {"padding", [&] { ShareTicket::parse(text + "="); }, Kind::Encoding},
        {"a space", [&] { ShareTicket::parse(text.substr(0, 20) + " " + text.substr(20)); }, Kind::Encoding},
        {"cut short", [&] { ShareTicket::parse(text.substr(0, 11 + 32)); }, Kind::Record},
    };
    for (const auto& c : cases) {
        // The name tells which row failed, as the loop goes on after a mismatch.
        EXPECT_EQ(kind_of(c.parse), c.kind) << c.name;
    }
}

TEST(Tickets, TheThreeErrorTextsNameTheirKindOnly) {
    EXPECT_STREQ(TicketParseError(Kind::Prefix, kInviteTicketPrefix).what(), "wrong prefix, expected norvexinvite");
    const std::string record = TicketParseError(Kind::Record, kShareTicketPrefix).what();
    const std::string encoding = TicketParseError(Kind::Encoding, kShareTicketPrefix).what();
    // Looks for one word of each text, so the rest of the wording may change without breaking the
    // test.
    EXPECT_NE(record.find("record"), std::string::npos);
    EXPECT_NE(encoding.find("base32"), std::string::npos);
    EXPECT_NE(record, encoding);
}

// The body of a ticket is RFC 4648 base32 of its record, as coreutils writes it, folded to
// lower case and without padding.
TEST(Tickets, TheBodyIsWhatCoreutilsBase32Writes) {
    norvex::testing::TempDir dir;
    const ShareTicket share{host_addr(), "base32 check", secret_of(9)};
    // Repeats the field order of ShareTicket::encode() by hand: address, id, secret. A new field
    // there needs a line here.
    base::codec::RecordWriter w;
    share.host.encode(w);
    w.text(share.share_id);
    w.raw(share.secret->span());
    const auto file = dir / "record.bin";
    {
        // The inner scope closes the stream, so the whole record is in the file before the command
        // reads it.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(w.buffer().data()), static_cast<std::streamsize>(w.buffer().size()));
    }
    // -w0 turns off line wrapping, which would otherwise put line feeds inside the expected text.
    const std::string cmd = "base32 -w0 " + file.string() + " 2>/dev/null";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string oracle;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) oracle += buf;
    // A missing tool shows up as a non-zero status from the shell, or as no output, and skips the
    // test instead of failing it.
    const int rc = ::pclose(pipe);
    if (rc != 0 || oracle.empty()) {
        norvex::testing::note_missing_oracle("coreutils base32");
        GTEST_SKIP() << "base32 is not installed";
    }
    while (!oracle.empty() && (oracle.back() == '=' || oracle.back() == '\n')) oracle.pop_back();
    for (auto& c : oracle) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(share.encode(), "norvexshare" + oracle);
}

}  // namespace
}  // namespace norvex::p2p
