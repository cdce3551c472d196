/*
 * Turns the three ticket types into prefixed text and back. Each encode() writes its fields in a
 * fixed order into one record, and the matching parse() reads them in that same order, so the two
 * must change together. Parsing goes through read_record, which decodes the text first and then
 * runs the type's own reader on the bytes.
 */
#include "p2p/node/tickets.hpp"

#include "base/codec/record.hpp"

namespace norvex::p2p {

namespace {

using base::codec::RecordError;
using base::codec::RecordReader;
using base::codec::RecordWriter;

// Reads the record of a ticket; any fault of the record is the record kind of parse error.
template <typename F>
auto read_record(std::string_view prefix, std::string_view text, F read) {
    // Outside the try, so the prefix and base32 errors of the decoder pass through with their own
    // kinds.
    net::Bytes bytes = net::decode_ticket(prefix, text);
    try {
        RecordReader r(bytes);
        return read(r);
    } catch (const RecordError&) {
        throw TicketParseError(TicketParseError::Kind::Record, prefix);
    }
}

}  // namespace

std::string ShareTicket::encode() const {
    RecordWriter w;
    host.encode(w);
    w.text(share_id);
    if (secret) w.raw(secret->span());
    return net::encode_ticket(kShareTicketPrefix, w.buffer());
}

ShareTicket ShareTicket::parse(std::string_view text) {
    return read_record(kShareTicketPrefix, text, [](RecordReader& r) {
        auto host = net::NodeAddr::decode(r);
        std::string id = r.text();
        std::optional<AccessSecret> secret;
        // With fewer than 32 bytes left the secret stays empty and they are ignored; with 40 left
        // the first 32 are the secret and 8 go unread.
        if (r.remaining() >= AccessSecret::kSize) {
            auto raw = r.raw(AccessSecret::kSize);
            secret.emplace(std::span<const std::uint8_t, 32>(raw.data(), 32));
        }
        return ShareTicket{std::move(host), std::move(id), std::move(secret)};
    });
}

std::string InviteTicket::encode() const {
    RecordWriter w;
    host.encode(w);
    w.text(share_id);
    w.raw(engine_doc_id);
    w.raw(membership_doc_id);
    w.raw(group_id);
    return net::encode_ticket(kInviteTicketPrefix, w.buffer());
}

InviteTicket InviteTicket::parse(std::string_view text) {
    return read_record(kInviteTicketPrefix, text, [](RecordReader& r) {
        auto host = net::NodeAddr::decode(r);
        // Braces evaluate left to right, and the host was decoded above, so the text read here is
        // the share id.
        InviteTicket t{std::move(host), r.text()};
        t.engine_doc_id = r.raw_array<16>();
        t.membership_doc_id = r.raw_array<32>();
        t.group_id = r.raw_array<32>();
        return t;
    });
}

std::string NodeTicket::encode() const {
    RecordWriter w;
    addr.encode(w);
    return net::encode_ticket(kNodeTicketPrefix, w.buffer());
}

NodeTicket NodeTicket::parse(std::string_view text) {
    return read_record(kNodeTicketPrefix, text, [](RecordReader& r) { return NodeTicket{net::NodeAddr::decode(r)}; });
}

}  // namespace norvex::p2p
