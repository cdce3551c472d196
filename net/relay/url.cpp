/*
 * Splits a relay URL by hand into host, port and path, and builds a canonical text for comparing
 * targets. The parser cuts at "://", separates the authority from the rest, then takes host and
 * port out of the authority; a step that cannot go on returns through one failure helper. IP
 * literals are rewritten in asio's own text form while parsing, whereas names keep their case
 * until the key is built.
 */
#include "net/relay/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <asio/ip/address.hpp>
#include <fmt/format.h>

namespace norvex::net::relay {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // std::tolower is undefined for negative values other than EOF, and char may be signed, hence
    // the cast.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<RelayTarget> fail(std::string* why, const char* reason) {
    if (why) *why = reason;
    return std::nullopt;
}

}  // namespace

std::string RelayTarget::key() const {
    std::string h = lower(host);
    // An IPv6 host gets its brackets back so its colons stay apart from the port: "[::1]:443/".
    if (host_is_ip && h.find(':') != std::string::npos) h = "[" + h + "]";
    return fmt::format("{}:{}{}", h, port, path);
}

std::optional<RelayTarget> relay_target(const RelayUrl& url, std::string* why) {
    std::string_view text = url.text;
    auto colon = text.find("://");
    if (colon == std::string_view::npos) return fail(why, "relay URL has no host");
    if (lower(text.substr(0, colon)) != "https") return fail(why, "relay URL must use https");
    std::string_view rest = text.substr(colon + 3);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (authority.find('@') != std::string_view::npos) {
        return fail(why, "relay URL must not carry user information");
    }
    RelayTarget t;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return fail(why, "relay URL has a malformed host");
        t.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail(why, "relay URL has a malformed host");
            port = after.substr(1);
        }
    } else {
        auto pc = authority.rfind(':');
        t.host = std::string(authority.substr(0, pc));
        if (pc != std::string_view::npos) port = authority.substr(pc + 1);
    }
    if (t.host.empty()) return fail(why, "relay URL has no host");
    // "host:" with nothing after the colon keeps the default 443.
    if (!port.empty()) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The whole text must be a number: "80x" stops early, "0" and "70000" are out of range,
        // and all three are refused.
        if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
            return fail(why, "relay URL has an invalid port");
        }
        t.port = static_cast<std::uint16_t>(value);
    }
    asio::error_code ec;
    auto ip = asio::ip::make_address(t.host, ec);
    t.host_is_ip = !ec;
    // "0:0:0:0:0:0:0:1" becomes "::1", so different spellings of one address give the same key.
    if (t.host_is_ip) t.host = ip.to_string();
    // The fragment never leaves the client; the query is part of what the relay is asked for.
    tail = tail.substr(0, tail.find('#'));
    if (tail.empty() || tail.front() != '/') {
        t.path = "/" + std::string(tail);
    } else {
        t.path = std::string(tail);
    }
    return t;
}

}  // namespace norvex::net::relay
