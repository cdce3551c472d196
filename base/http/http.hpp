#pragma once

// The one HTTP client of the process, on libcurl. The client never follows redirects by itself:
// `get_following_redirects` does, so that every hop passes the caller's checks again. Bodies are
// pulled by the caller piece by piece, so a caller can stop after the first kilobyte or refuse a
// body by its declared length without downloading it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/socket.h>

namespace norvex::base::http {

struct Header {
    std::string name;
    std::string value;
};
using Headers = std::vector<Header>;

enum class HttpErrorKind {
    BadUrl,          // the URL does not parse, has no host or has a scheme other than http(s)
    HostNotAllowed,  // the host is outside the caller's allow-list
    Transport,       // connecting, TLS, sending or receiving failed, or a client time limit hit
    Redirect,        // a redirect that cannot be followed
    Deadline,        // the caller's deadline passed
    TooLarge,        // the body is longer than the caller's cap
    AddressRefused,  // the caller's address check refused the address a connection would use
};

class HttpError : public std::runtime_error {
public:
    HttpError(HttpErrorKind kind, const std::string& message, bool unreachable = false)
        : std::runtime_error(message), kind_(kind), unreachable_(unreachable) {}
    HttpErrorKind kind() const { return kind_; }
    // A Transport failure to reach the server at all (name lookup, connect, TLS handshake) or
    // a time limit of the client: what a caller reports as being offline.
    bool unreachable() const { return unreachable_; }

private:
    HttpErrorKind kind_;
    bool unreachable_ = false;
};

// How the duration of one transfer is bounded. `Total` limits the whole exchange (connecting,
// head and body); `Stall` only ends a transfer that made no progress for the stall time, so a
// large download on a slow line can finish.
enum class TimeBound { Total, Stall };

struct ClientSettings {
    std::string default_user_agent;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{30'000};
    std::chrono::milliseconds stall_timeout{30'000};
};

struct RequestOptions {
    // Sent in this order; a "User-Agent" among them replaces the client's default.
    Headers headers{};
    TimeBound time_bound = TimeBound::Total;
    // Hosts the request may go to: a host passes when it equals an entry or ends with "." and
    // the entry. Checked on the host exactly as the transfer will use it. Absent: any host.
    std::optional<std::vector<std::string>> allowed_hosts{};
    // A point after which the request and the reading of its body fail with `Deadline`.
    std::optional<std::chrono::steady_clock::time_point> deadline{};
    // Asked for the address of every connection the request opens, right before it connects;
    // a refusal fails the request with `AddressRefused`. Checking the address actually
    // connected to (rather than what a lookup said earlier) is what keeps a name that
    // re-resolves between check and connect from reaching another network. While set, the
    // request never reuses a pooled connection and its own is not kept.
    std::function<bool(const sockaddr* address, socklen_t length)> allow_address{};
};

// One answer, its body not yet read. Reading and destroying happen on one thread at a time;
// dropping a response with an unread body closes its connection.
class Response {
public:
    struct Impl;
    explicit Response(std::unique_ptr<Impl> impl);
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    int status() const;
    // The URL this answer came from.
    const std::string& url() const;
    // Header lines of the final answer, in the order received.
    const Headers& headers() const;
    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    // The body length the server declared, when it declared one for the body as it will be
    // read (not for a compressed transfer encoding).
    std::optional<std::uint64_t> content_length() const;

    // Replaces the deadline the request was made with, for reading the rest of the body.
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);

    // Appends at most `max` further body bytes to `out`; returns how many, 0 at the end of the
    // body. Throws `HttpError` (Transport with the client's error text, or Deadline).
    std::size_t read_some(std::string& out, std::size_t max);
    // The rest of the body. With a cap, more than `cap` bytes fail with `TooLarge` and the
    // reading stops as soon as the cap is passed.
    std::string read_all(std::optional<std::size_t> cap = std::nullopt);

private:
    std::unique_ptr<Impl> impl_;
};

// What a caller does on each hop of `get_following_redirects`. Every member may be empty.
struct HopHooks {
    // First thing on every hop, with the URL about to be requested; throws to refuse it.
    std::function<void(const std::string& url)> check{};
    // After the checks, right before sending: waits if it must, and gives the headers that go
    // before `RequestOptions::headers` on this hop.
    std::function<Headers(const std::string& url)> prepare{};
    // Sees each answer before a redirect is followed or the answer returned; may throw.
    std::function<void(const std::string& url, Response& response)> inspect{};
};

inline constexpr int kMaxRedirects = 10;

class Client {
public:
    explicit Client(ClientSettings settings);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const ClientSettings& settings() const { return settings_; }

    // One GET; a 3xx answer is returned like any other. Throws `HttpError`: BadUrl for a URL
    // that does not parse or is not http(s) ("invalid url {}: {}", "unsupported scheme {} —
    // only http(s) URLs are allowed"), HostNotAllowed ("host {} is not in the allowlist {}"),
    // Transport ("GET {} failed: {}"), Deadline.
    Response get(const std::string& url, const RequestOptions& options) const;

    // GET that follows up to `kMaxRedirects` redirects itself, keeping the method and the
    // headers. Only http and https are followed, and never from https down to http. Failures
    // beyond those of `get`, all Redirect: "redirect from {} without Location" (missing, or a
    // byte other than tab and 0x20..0x7E), "bad redirect target {}: {}", "redirect from {} to {}
    // refused: {}", "too many redirects (>{}) starting at {}".
    Response get_following_redirects(const std::string& url, const RequestOptions& options,
                                     const HopHooks& hooks) const;

private:
    struct Shared;
    ClientSettings settings_;
    std::unique_ptr<Shared> shared_;
};

// For tests and developer tools: trust this CA (PEM) instead of the system store and connect
// "host:port" pairs elsewhere (curl's connect-to form "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT").
// Applies to every client of the process from the next request on. Absent: normal routing.
struct Routing {
    std::string ca_pem;
    std::vector<std::string> connect_to;
};
void set_routing(std::optional<Routing> routing);

// Resolves `reference` against `base` as a browser would for a Location header. Returns the
// absolute URL, or throws `HttpError` (BadUrl) with the parser's reason.
std::string resolve_reference(const std::string& base, const std::string& reference);

// `url` with its host replaced by `host`. Throws `HttpError` (BadUrl): "invalid url {}: {}" when
// it does not parse, "cannot set host {}: {}" when it cannot carry that host.
std::string replace_host(const std::string& url, const std::string& host);

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" stay, a space becomes
// "+", every other byte "%XX".
std::string form_encode(std::string_view text);

// `url` with the pairs appended to its query, form-encoded, in order.
std::string append_query(std::string url,
                         const std::vector<std::pair<std::string, std::string>>& pairs);

// Text that goes into a URL path as data: "/" stays a separator, the other characters a path
// segment may hold as they are stay, everything else is "%XX", and the dots of a "." or ".."
// segment become "%2E" so that no part of the text can change the path around it, its query
// or its fragment.
std::string encode_path_data(std::string_view text);

// True when `host` equals `entry` or is a subdomain of it (ends with "." + entry).
bool host_matches(std::string_view host, std::string_view entry);

}  // namespace norvex::base::http
