#pragma once

#include <compare>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/udp.hpp>

#include "net/core/node_id.hpp"

namespace norvex::base::codec {
class RecordReader;
class RecordWriter;
}  // namespace norvex::base::codec

namespace norvex::net {

// The URL of a relay server, kept as the text it was given. Only absolute URLs are accepted.
struct RelayUrl {
    std::string text;
    static std::optional<RelayUrl> parse(std::string_view text);
    auto operator<=>(const RelayUrl&) const = default;
};

using DirectAddr = asio::ip::udp::endpoint;
using TransportAddr = std::variant<RelayUrl, DirectAddr>;

// Where a node can be reached: its id and a set of transport addresses. The set is kept sorted
// and free of duplicates, so two nodes with the same addresses always write the same bytes.
class NodeAddr {
public:
    explicit NodeAddr(NodeId id, std::vector<TransportAddr> addrs = {});

    const NodeId& id() const { return id_; }
    const std::vector<TransportAddr>& addrs() const { return addrs_; }
    std::vector<DirectAddr> direct_addrs() const;
    std::vector<RelayUrl> relay_urls() const;

    bool has_relay() const;
    // The same node with only its relay URLs.
    NodeAddr relays_only() const;

    // The node address record: the 32-byte id, then the set of addresses (0 = relay URL text;
    // 1 = direct: 0 = IPv4 or 1 = IPv6 bytes, then the port as a varint). Decoding throws
    // base::codec::RecordError for an id off the curve, a relay text that is not an absolute URL,
    // an unknown alternative, and the custom alternative 2, which this build has no use for.
    void encode(base::codec::RecordWriter& w) const;
    static NodeAddr decode(base::codec::RecordReader& r);

    bool operator==(const NodeAddr&) const = default;

private:
    NodeId id_;
    std::vector<TransportAddr> addrs_;
};

// A ticket could not be read. The texts carry no detail of the inner failure.
class TicketError : public std::runtime_error {
public:
    enum class Kind { Prefix, Encoding, Record };
    TicketError(Kind kind, std::string_view prefix);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The text form every ticket kind shares: the kind's exact prefix, then the record in lower-case
// RFC 4648 base32 without padding.
std::string encode_ticket(std::string_view prefix, std::span<const std::uint8_t> record);
// The record bytes of a ticket. The prefix is compared byte for byte; the rest is read in either
// case. Throws TicketError (Prefix or Encoding).
Bytes decode_ticket(std::string_view prefix, std::string_view text);

// This layer's own ticket for a node: "endpoint" + base32 of (varint 0, node address record).
struct EndpointTicket {
    NodeAddr addr;
    std::string encode() const;
    // Throws TicketError; bytes after the record are ignored.
    static EndpointTicket parse(std::string_view text);
};

}  // namespace norvex::net
