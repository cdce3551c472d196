#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/udp.hpp>

#include "net/core/node_id.hpp"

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

    bool operator==(const NodeAddr&) const = default;

private:
    NodeId id_;
    std::vector<TransportAddr> addrs_;
};

}  // namespace norvex::net
