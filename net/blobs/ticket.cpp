/*
 * Converts a blob ticket between its fields and prefixed text through one record layout, so the
 * order in which encode writes the fields must stay the order in which parse reads them.
 */
#include "net/blobs/ticket.hpp"

#include "base/codec/record.hpp"

namespace norvex::net::blobs {

namespace {
constexpr std::string_view kPrefix = "blob";
}

std::string BlobTicket::encode() const {
    base::codec::RecordWriter w;
    w.varint(0);
    provider.encode(w);
    w.raw(hash.bytes());
    w.u8(static_cast<std::uint8_t>(format));
    return encode_ticket(kPrefix, w.buffer());
}

BlobTicket BlobTicket::parse(std::string_view text) {
    Bytes bytes = decode_ticket(kPrefix, text);
    try {
        base::codec::RecordReader r(bytes);
        if (r.varint_u32() != 0) base::codec::RecordReader::invalid();
        NodeAddr provider = NodeAddr::decode(r);
        Hash hash(r.raw_array<32>());
        const std::uint8_t format = r.u8();
        // Checked before the cast below, so a byte above HashSeq, such as 2, is refused instead of
        // becoming a BlobFormat value with no name.
        if (format > static_cast<std::uint8_t>(BlobFormat::HashSeq)) base::codec::RecordReader::invalid();
        // Bytes after the record are left for later versions, as in endpoint tickets.
        return BlobTicket{std::move(provider), hash, static_cast<BlobFormat>(format)};
    } catch (const base::codec::RecordError&) {
        throw TicketError(TicketError::Kind::Record, kPrefix);
    }
}

}  // namespace norvex::net::blobs
