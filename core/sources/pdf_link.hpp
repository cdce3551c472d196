#pragma once

// Fetching a PDF from a link the user (or, later, a peer) gave. The link is outside input, so
// only http(s) is followed, redirects are followed here and checked again on every hop, and the
// address every connection actually uses must be public: a name that resolves to a public
// address when checked and to a private one when connected (DNS rebinding) is refused at
// connect time.

#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/formats/url.hpp"

namespace norvex::core {

// False for loopback, private, link-local, shared, documentation, benchmarking, multicast and
// reserved ranges (IPv4-mapped IPv6 judged as its IPv4 address); true for every other address.
bool is_public_address(const sockaddr* address, socklen_t length);
// The same for an address literal ("10.0.0.5", "::1"); false for text that is no address.
bool is_public_address_text(const std::string& literal);

// A URL's host without the brackets around an IPv6 literal ("[::1]" → "::1").
std::string strip_brackets(std::string host);
// True when a header value a server sent is printable ASCII (and tabs) only, so it can be
// followed as a redirect target or shown in a message.
bool visible_ascii(std::string_view v);

// True when the URL's host is a public literal address, or a name that resolves to at least
// one address, all of them public. Blocks while the name is resolved.
bool url_host_is_public(const ParsedUrl& url);

// For the developer tool's checks against loopback fixtures only: while on, loopback
// addresses count as public. Shipped code never turns it on.
void treat_loopback_as_public_for_tests(bool on);
bool loopback_treated_as_public();

inline constexpr uint64_t kMaxLinkPdfBytes = 209'715'200;

// Downloads `link` to `dest` (renamed into place whole), allowing at most `allowance` bytes.
// Throws ServiceError: BadRequest "Invalid URL: …" and "bad redirect target: …"; Validation for
// an unsafe scheme, a host in a disallowed range, an unexpected Content-Type, a Content-Length
// or body over the allowance; Upstream for transport failures, HTTP errors, "too many
// redirects" (more than 10) and a redirect without Location; Internal for local file failures.
void download_pdf_to_file(const std::string& link, const std::filesystem::path& dest, uint64_t allowance);

// ".dl-<pid>-<ns since the epoch>-<counter>.tmp".
std::string download_temp_name();

}  // namespace norvex::core
