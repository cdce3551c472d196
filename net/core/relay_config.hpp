#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/secret.hpp"
#include "net/core/node_addr.hpp"

namespace norvex::net {

// The access token of a relay. A credential: it has no printable form, and its debug text says
// only whether there is one, so it can reach no log line, debug dump or error message.
class RelayToken {
public:
    RelayToken() = default;
    explicit RelayToken(std::string_view text)
        : bytes_(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {}

    bool empty() const { return bytes_.empty(); }
    std::span<const std::uint8_t> bytes() const { return bytes_.span(); }
    std::string debug() const { return empty() ? "none" : "<redacted>"; }

private:
    base::crypto::SecretBuffer bytes_;
};

// Which relay the endpoint registers with. Without a URL the endpoint has no relay and is
// reachable on its direct addresses only: this build ships no public relays.
struct RelayConfig {
    std::optional<RelayUrl> url;
    RelayToken token;
    // CA certificates (PEM) trusted beside the system's store: self-hosted relays and tests.
    std::vector<std::string> extra_trust_pem;
};

}  // namespace norvex::net
