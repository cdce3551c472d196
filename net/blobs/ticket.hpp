#pragma once

#include <string>
#include <string_view>

#include "net/blobs/hash.hpp"
#include "net/core/node_addr.hpp"

namespace norvex::net::blobs {

// Names one blob and the node that provides it: "blob" followed by the lower-case base32 of
// the record (varint 0, the provider's node address record, the 32 hash bytes, the format
// byte). The body is read in either case; the prefix must be exact.
struct BlobTicket {
    NodeAddr provider;
    Hash hash;
    BlobFormat format = BlobFormat::Raw;

    std::string encode() const;
    // Throws TicketError: Prefix, Encoding, or Record (also for an unknown format). Bytes
    // after the record are ignored.
    static BlobTicket parse(std::string_view text);

    bool operator==(const BlobTicket&) const = default;
};

}  // namespace norvex::net::blobs
