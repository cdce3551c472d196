#include "net/core/node_addr.hpp"

#include <algorithm>
#include <cctype>

namespace norvex::net {
namespace {

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Schemes whose URLs always name a host after "//".
bool needs_host(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp";
}

}  // namespace

std::optional<RelayUrl> RelayUrl::parse(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string scheme(text.substr(0, colon));
    if (std::isalpha(static_cast<unsigned char>(scheme[0])) == 0) return std::nullopt;
    if (!std::all_of(scheme.begin(), scheme.end(), is_scheme_char)) return std::nullopt;
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A URL is one token: spaces, controls and non-ASCII bytes would have to be escaped.
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7f) return std::nullopt;
    }
    std::string_view rest = text.substr(colon + 1);
    if (needs_host(scheme)) {
        if (rest.substr(0, 2) != "//") return std::nullopt;
        std::string_view authority = rest.substr(2);
        authority = authority.substr(0, authority.find_first_of("/?#"));
        auto at = authority.rfind('@');
        if (at != std::string_view::npos) authority = authority.substr(at + 1);
        std::string_view host = authority;
        if (!host.empty() && host.front() == '[') {
            auto close = host.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            std::string_view port = host.substr(close + 1);
            host = host.substr(0, close + 1);
            if (!port.empty() && port.front() != ':') return std::nullopt;
            port = port.empty() ? port : port.substr(1);
            if (!std::all_of(port.begin(), port.end(),
                             [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
                return std::nullopt;
        } else if (auto pc = host.rfind(':'); pc != std::string_view::npos) {
            std::string_view port = host.substr(pc + 1);
            host = host.substr(0, pc);
            if (!std::all_of(port.begin(), port.end(),
                             [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
                return std::nullopt;
        }
        if (host.empty() || host == "[]") return std::nullopt;
    } else if (rest.empty()) {
        return std::nullopt;
    }
    return RelayUrl{std::string(text)};
}

NodeAddr::NodeAddr(NodeId id, std::vector<TransportAddr> addrs)
    : id_(id), addrs_(std::move(addrs)) {
    std::sort(addrs_.begin(), addrs_.end());
    addrs_.erase(std::unique(addrs_.begin(), addrs_.end()), addrs_.end());
}

std::vector<DirectAddr> NodeAddr::direct_addrs() const {
    std::vector<DirectAddr> out;
    for (const auto& a : addrs_) {
        if (const auto* d = std::get_if<DirectAddr>(&a)) out.push_back(*d);
    }
    return out;
}

std::vector<RelayUrl> NodeAddr::relay_urls() const {
    std::vector<RelayUrl> out;
    for (const auto& a : addrs_) {
        if (const auto* r = std::get_if<RelayUrl>(&a)) out.push_back(*r);
    }
    return out;
}

bool NodeAddr::has_relay() const {
    return std::any_of(addrs_.begin(), addrs_.end(),
                       [](const TransportAddr& a) { return std::holds_alternative<RelayUrl>(a); });
}

NodeAddr NodeAddr::relays_only() const {
    std::vector<TransportAddr> relays;
    for (const auto& a : addrs_) {
        if (std::holds_alternative<RelayUrl>(a)) relays.push_back(a);
    }
    return NodeAddr(id_, std::move(relays));
}

}  // namespace norvex::net
