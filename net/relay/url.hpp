#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/core/node_addr.hpp"

namespace norvex::net::relay {

// Where a relay URL points: what the client connects to and asks for. Only https URLs name a
// relay this build can use; tokens travel inside that TLS session and nowhere else.
struct RelayTarget {
    std::string host;  // a name or an IP literal, without brackets
    bool host_is_ip = false;
    std::uint16_t port = 443;
    std::string path = "/";  // what the upgrade request asks for

    // One text for every spelling of the same relay ("HTTPS://Host:443" and "https://host/").
    std::string key() const;
};

// The target of a relay URL, or nullopt with the reason in `why` (a fixed text that never
// repeats the URL, since URLs may carry user information).
std::optional<RelayTarget> relay_target(const RelayUrl& url, std::string* why = nullptr);

}  // namespace norvex::net::relay
