/*
 * Pins the text form of a blob ticket and the kind of error each sort of bad text gives. A fixed
 * sample ticket feeds the tests: one compares it with a golden string and parses it back, the
 * other damages its prefix, its body or its record. Records that encode cannot produce are written
 * field by field, then wrapped as tickets.
 */
#include "net/blobs/ticket.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "base/codec/record.hpp"
#include "net/blobs/test_support.hpp"

namespace norvex::net::blobs {
namespace {

// The seed counts up from first, so id_of(4) uses the bytes 4 to 35 and gives the same key on
// every run, which the golden text needs.
NodeId id_of(std::uint8_t first) {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
    return SecretKey::from_seed(seed).public_key();
}

const std::string_view kHello = "hello";

BlobTicket sample() {
    NodeAddr provider(id_of(4),
                      {DirectAddr(asio::ip::make_address("127.0.0.1"), 4242), RelayUrl{"https://relay.example/"}});
    return BlobTicket{provider, Hash::of({reinterpret_cast<const std::uint8_t*>(kHello.data()), kHello.size()}),
                      BlobFormat::Raw};
}

std::optional<TicketError::Kind> parse_failure(const std::string& text) {
    try {
        BlobTicket::parse(text);
    } catch (const TicketError& e) {
        return e.kind();
    }
    return std::nullopt;
}

TEST(BlobTicket, GoldenTextRoundTripsWithTheBodyInEitherCase) {
    const BlobTicket t = sample();
    const std::string text = t.encode();
    // Checked byte by byte: 00 (version), the 32-byte node id, 02 (two addresses), 00 16
    // "https://relay.example/", 01 00 7f000001 9221 (127.0.0.1:4242), the BLAKE3 of "hello"
    // (ea8f163d…, as b3sum gives it), 00 (raw). A change here breaks every ticket already stored
    // in shared documents.
    EXPECT_EQ(text, "blobabiztdgp3775qpmxereqqggkekuxuayndc5svhlum2hxfoa4h6syqaqaczuhi5dqom5c6l3smvwgc6jomv"
                    "4gc3lqnrss6aiap4aaaamsehvi6fr5wodifes6isi4lzmnjozva3xyyfhlpcug5eemkyskm4qa6aa");
    EXPECT_EQ(BlobTicket::parse(text), t);

    std::string upper = "blob";
    for (char c : text.substr(4)) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    EXPECT_EQ(BlobTicket::parse(upper), t);

    BlobTicket seq = t;
    seq.format = BlobFormat::HashSeq;
    EXPECT_EQ(BlobTicket::parse(seq.encode()), seq);
}

TEST(BlobTicket, PrefixIsExactAndRecordFaultsAreRecordErrors) {
    const std::string text = sample().encode();
    EXPECT_EQ(parse_failure("BLOB" + text.substr(4)), TicketError::Kind::Prefix);
    EXPECT_EQ(parse_failure("endpoint" + text.substr(4)), TicketError::Kind::Prefix);
    EXPECT_EQ(parse_failure("blo"), TicketError::Kind::Prefix);
    // The digit 1 is not in the base32 alphabet, so the body fails before a record is read.
    EXPECT_EQ(parse_failure(text + "1"), TicketError::Kind::Encoding);
    // An empty body decodes to no bytes, so the failure comes from reading the version.
    EXPECT_EQ(parse_failure("blob"), TicketError::Kind::Record);

    // With cut set, the record ends after 31 hash bytes, so the reader runs out inside the hash.
    auto record = [](std::uint32_t version, std::uint8_t format, bool cut) {
        base::codec::RecordWriter w;
        w.varint(version);
        sample().provider.encode(w);
        Bytes hash(32, 7);
        w.raw(cut ? std::span(hash).first(31) : std::span(hash));
        if (!cut) w.u8(format);
        return encode_ticket("blob", w.buffer());
    };
    // The control: unaltered, the hand-written record parses, so each failure below comes from its
    // one change.
    EXPECT_EQ(parse_failure(record(0, 0, false)), std::nullopt);
    EXPECT_EQ(parse_failure(record(1, 0, false)), TicketError::Kind::Record);
    EXPECT_EQ(parse_failure(record(0, 2, false)), TicketError::Kind::Record);
    EXPECT_EQ(parse_failure(record(0, 0, true)), TicketError::Kind::Record);
}

}  // namespace
}  // namespace norvex::net::blobs
