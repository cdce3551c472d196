/*
 * Translates requests to and from their wire form, with integers of fixed width in little-endian
 * order. encode_request writes the kind byte and then the body, whereas decode_request expects the
 * kind to have been read already and takes the body alone. Field order must therefore match in
 * both switches, and max_request_body must follow any change to either.
 */
#include "net/blobs/protocol.hpp"

#include <stdexcept>

#include "base/codec/record.hpp"

namespace norvex::net::blobs {

using base::codec::RecordReader;
using base::codec::RecordWriter;

Bytes encode_request(const Request& request) {
    RecordWriter w;
    w.u8(static_cast<std::uint8_t>(request.kind));
    switch (request.kind) {
        case RequestKind::Get:
            // at() throws std::out_of_range for a request without a hash, rather than reading past
            // the list.
            w.raw(request.hashes.at(0).bytes());
            w.u8(request.format);
            w.u8(request.flags);
            break;
        case RequestKind::GetMany:
            w.u8(request.format);
            w.u8(request.flags);
            w.varint(request.hashes.size());
            for (const auto& h : request.hashes) w.raw(h.bytes());
            break;
        case RequestKind::Observe: w.raw(request.hashes.at(0).bytes()); break;
        case RequestKind::Range:
            w.raw(request.hashes.at(0).bytes());
            w.u8(request.format);
            w.u8(request.flags);
            // The offset goes first, then the length; the decoder reads them back in that order.
            for (const auto v : {request.offset, request.length}) {
                Bytes le;
                put_u64(le, v);
                w.raw(le);
            }
            break;
        case RequestKind::Push: throw std::logic_error("push requests are not sent by this build");
    }
    return w.take();
}

// The largest body per kind, without the kind byte: 34 bytes for Get, 50 for Range. GetMany allows
// 10 bytes for its count, and Push gets 0.
std::size_t max_request_body(RequestKind kind) {
    switch (kind) {
        case RequestKind::Get: return 32 + 2;
        case RequestKind::GetMany: return 2 + 10 + kMaxGetMany * 32;
        case RequestKind::Observe: return 32;
        case RequestKind::Range: return 32 + 2 + 8 + 8;
        case RequestKind::Push: break;
    }
    return 0;
}

Request decode_request(RequestKind kind, std::span<const std::uint8_t> body) {
    RecordReader r(body);
    Request req;
    req.kind = kind;
    switch (kind) {
        case RequestKind::Get:
            req.hashes.emplace_back(r.raw_array<32>());
            req.format = r.u8();
            req.flags = r.u8();
            break;
        case RequestKind::GetMany: {
            req.format = r.u8();
            req.flags = r.u8();
            std::uint64_t n = r.count();
            // The count comes from the sender, so it is checked before it sizes the reservation or
            // drives the loop.
            if (n > kMaxGetMany) RecordReader::invalid();
            req.hashes.reserve(r.reservation(n, kMaxGetMany));
            for (std::uint64_t i = 0; i < n; ++i) req.hashes.emplace_back(r.raw_array<32>());
            break;
        }
        case RequestKind::Observe: req.hashes.emplace_back(r.raw_array<32>()); break;
        case RequestKind::Range:
            req.hashes.emplace_back(r.raw_array<32>());
            req.format = r.u8();
            req.flags = r.u8();
            req.offset = get_u64(r.raw_array<8>());
            req.length = get_u64(r.raw_array<8>());
            break;
        case RequestKind::Push: RecordReader::invalid();
    }
    // Trailing bytes are an error: a Get body of 35 bytes is refused although its first 34 decode.
    if (!r.empty()) RecordReader::invalid();
    return req;
}

// Appends the lowest byte first: 0x0102 becomes 02 01 followed by six zero bytes.
void put_u64(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get_u64(std::span<const std::uint8_t, 8> in) {
    std::uint64_t v = 0;
    // Starts at the highest byte, the last one, and shifts it up as lower ones follow, which
    // undoes put_u64.
    for (int i = 7; i >= 0; --i) v = v << 8 | in[static_cast<std::size_t>(i)];
    return v;
}

}  // namespace norvex::net::blobs
