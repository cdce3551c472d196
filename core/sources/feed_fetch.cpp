/*
 * Downloads a feed by following redirects itself, one hop at a time, so that a redirect target
 * goes through the same steps as the first URL. A hop is parsed, limited to http(s), looked up and
 * tested for private addresses, then sent with the arXiv steps before and after it. A redirect
 * replaces the current URL and starts the loop again; a 2xx answer has its body collected under a
 * byte cap. One absolute deadline spans all hops and the body. Client failures while sending or
 * reading are rethrown as ServiceError.
 */
#include "core/sources/feed_fetch.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <fmt/format.h>

#include "base/http/http.hpp"
#include "core/error/service_error.hpp"
#include "core/formats/text_encoding.hpp"
#include "core/formats/url.hpp"
#include "core/sources/http_policy.hpp"
#include "core/sources/pdf_link.hpp"

namespace norvex::core {
namespace {

// The views point at string literals, so they stay valid after the return. An unlisted status
// gives an empty view, which status_text takes as "no phrase".
std::string_view reason_phrase(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 418: return "I'm a teapot";
        case 422: return "Unprocessable Entity";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        default: return "";
    }
}

// 404 becomes "404 Not Found", while an unlisted status such as 599 becomes just "599", with no
// trailing space.
std::string status_text(int status) {
    std::string_view reason = reason_phrase(status);
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

ServiceError private_address() {
    return ServiceError(ServiceError::BadRequest, "feed URL resolves to a private address");
}

// Every address the host stands for must be public; the connection itself is checked again at
// connect time, so this early check is what gives the clear message, not what keeps us safe.
void check_host(const std::string& current, const ParsedUrl& url) {
    // inet_pton takes an IPv6 address only without the brackets a URL puts around it.
    std::string host = strip_brackets(url.host.value_or(""));
    in_addr a4{};
    in6_addr a6{};
    // A literal address needs no resolver: it is judged directly, and the function ends here
    // either way.
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
        if (!is_public_address_text(host)) throw private_address();
        return;
    }
    // The caller has already limited the scheme to http and https, so anything but https means
    // port 80.
    uint16_t port = url.port.value_or(url.scheme == "https" ? 443 : 80);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        if (found) freeaddrinfo(found);
        // The developer tools route the services' names to loopback stand-ins that no resolver
        // knows; the address each connection uses is still checked when it connects.
        if (loopback_treated_as_public()) return;
        throw ServiceError(ServiceError::Upstream,
                           fmt::format("resolve feed host for {}: {}", current, rc != 0 ? gai_strerror(rc) : "no address"));
    }
    // One non-public address is enough to refuse the name, because the connection might use any
    // address in the list. A name with one public and one private address is therefore rejected.
    bool all_public = true;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        all_public = all_public && is_public_address(ai->ai_addr, ai->ai_addrlen);
    }
    // The list is freed before the throw below, which would otherwise leak it.
    freeaddrinfo(found);
    if (!all_public) throw private_address();
}

}  // namespace

// Only whole seconds use the short form: 2000 ms gives "2s", 2001 ms gives "2001ms", and zero
// gives "0s".
std::string format_feed_deadline(std::chrono::milliseconds deadline) {
    if (deadline.count() % 1000 == 0) return fmt::format("{}s", deadline.count() / 1000);
    return fmt::format("{}ms", deadline.count());
}

std::string fetch_feed(const std::string& url, const std::optional<std::filesystem::path>& data_dir,
                       std::chrono::milliseconds deadline) {
    // For callers that need no charset; the checks and errors are those of fetch_feed_body.
    return fetch_feed_body(url, data_dir, deadline).bytes;
}

FeedBody fetch_feed_body(const std::string& url, const std::optional<std::filesystem::path>& data_dir,
                         std::chrono::milliseconds deadline) {
    // A fixed point on the steady clock, so changes of the system time don't move it and redirects
    // don't renew it. With 15 s in total, a hop that starts after 9 s has 6 s left.
    const auto until = std::chrono::steady_clock::now() + deadline;
    auto timed_out = [&] {
        // The message names the whole deadline the caller gave, not the time left for the hop that
        // ran out.
        return ServiceError(ServiceError::Upstream,
                            fmt::format("feed fetch timed out after {}", format_feed_deadline(deadline)));
    };
    std::string current = url;
    // hop counts the redirects already followed. With a limit of 10, hops 0 to 10 may send, which
    // is 11 requests at most; an eleventh redirect fails before its target is parsed or looked up.
    for (int hop = 0;; ++hop) {
        if (hop > kMaxFeedRedirects) {
            throw ServiceError(ServiceError::Upstream,
                               fmt::format("too many redirects (>{}) starting at {}", kMaxFeedRedirects, url));
        }
        std::string reason;
        // Parsed again on every pass because current may be a redirect target, which can switch to
        // a scheme such as ftp that the first URL didn't have.
        std::optional<ParsedUrl> parsed = parse_url(current, &reason);
        if (!parsed) throw ServiceError(ServiceError::BadRequest, fmt::format("invalid url {}: {}", current, reason));
        if (parsed->scheme != "http" && parsed->scheme != "https") {
            throw ServiceError(ServiceError::BadRequest,
                               fmt::format("unsupported scheme {} \u2014 only http(s) feed URLs are allowed",
                                           parsed->scheme));
        }
        check_host(current, *parsed);
        // The name lookup is not given the deadline, so the time it took is accounted for here,
        // before anything is sent.
        if (std::chrono::steady_clock::now() >= until) throw timed_out();

        base::http::RequestOptions options;
        options.time_bound = base::http::TimeBound::Total;
        options.deadline = until;
        // The client applies this to the address it connects to; a refusal comes back as
        // AddressRefused and gets the same message as the early check.
        options.allow_address = is_public_address;
        std::optional<base::http::Response> response;
        try {
            options.headers = arxiv_before_send(current, data_dir, {});
            // For arXiv URLs the call above may sleep for a rate limit or a request slot, so the
            // deadline is tested again before sending.
            if (std::chrono::steady_clock::now() >= until) throw timed_out();
            response.emplace(init_shared_http_client().get(current, options));
        } catch (const base::http::HttpError& e) {
            switch (e.kind()) {
                case base::http::HttpErrorKind::AddressRefused: throw private_address();
                case base::http::HttpErrorKind::Deadline: throw timed_out();
                case base::http::HttpErrorKind::BadUrl:
                    throw ServiceError(ServiceError::BadRequest, fmt::format("invalid url {}: {}", current, e.what()));
                default: throw ServiceError(ServiceError::Upstream, fmt::format("GET {} failed: {}", current, e.what()));
            }
        }
        // Must run before the status is examined: with a data directory, an arXiv 403 or 429
        // throws its own error here. Otherwise those statuses reach the general "returned" error
        // below.
        arxiv_after_receive(current, data_dir, *response);

        const int status = response->status();
        // Every 3xx counts as a redirect, so a status such as 304 without a Location ends in the
        // error below.
        if (status >= 300 && status <= 399) {
            std::optional<std::string> location = response->header("Location");
            if (!location || !visible_ascii(*location)) {
                throw ServiceError(ServiceError::Upstream, fmt::format("redirect from {} without Location", current));
            }
            try {
                current = base::http::resolve_reference(current, *location);
            } catch (const base::http::HttpError& e) {
                throw ServiceError(ServiceError::Upstream, fmt::format("bad redirect target {}: {}", *location, e.what()));
            }
            continue;
        }
        if (status < 200 || status > 299) {
            throw ServiceError(ServiceError::Upstream,
                               fmt::format("feed GET {} returned {}", response->url(), status_text(status)));
        }
        // Refuses a declared oversize before reading any of the body. The length may be absent, so
        // the loop below counts the bytes as well.
        if (auto length = response->content_length(); length && *length > kMaxFeedBytes) {
            throw ServiceError(ServiceError::Upstream, fmt::format("feed larger than {} bytes", kMaxFeedBytes));
        }
        std::string body;
        std::string chunk;
        for (;;) {
            // The chunk is emptied on each pass so that bytes already added to the body aren't
            // added twice.
            chunk.clear();
            size_t n = 0;
            try {
                n = response->read_some(chunk, 65536);
            } catch (const base::http::HttpError& e) {
                if (e.kind() == base::http::HttpErrorKind::Deadline) throw timed_out();
                throw ServiceError(ServiceError::Upstream, fmt::format("feed read body: {}", e.what()));
            }
            if (n == 0) break;
            // Tested before appending, so the body never grows past the cap. A body of exactly
            // 2097152 bytes is accepted; one more byte fails.
            if (body.size() + chunk.size() > kMaxFeedBytes) {
                throw ServiceError(ServiceError::Upstream, fmt::format("feed larger than {} bytes", kMaxFeedBytes));
            }
            body += chunk;
        }
        return FeedBody{std::move(body), charset_of_content_type(response->header("Content-Type"))};
    }
}

}  // namespace norvex::core
