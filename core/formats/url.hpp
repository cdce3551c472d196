#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvex::core {

// The parts of an absolute URL that host checks need, parsed as the WHATWG URL standard does:
// the scheme in lower case, and the host serialised (a domain in lower-case ASCII after IDNA
// processing, an IPv4 address in dotted decimal even when written in hex or octal, an IPv6
// address compressed and in brackets).
struct ParsedUrl {
    std::string scheme;
    std::optional<std::string> host;  // none for URLs without one (mailto:, file:///x)
    std::optional<uint16_t> port;     // none when absent or the scheme's default
};

// On failure `reason` receives the parser's reason: "relative URL without a base", "empty
// host", "invalid port number", "invalid IPv4 address", "invalid IPv6 address", "invalid
// domain character", "invalid international domain name".
std::optional<ParsedUrl> parse_url(std::string_view input, std::string* reason = nullptr);

}  // namespace norvex::core
