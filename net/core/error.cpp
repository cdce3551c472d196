/*
 * Builds the texts and error values that report how connections, streams and calls failed. The
 * NetError factories each pair a kind with a message, and attach the close details or stream code
 * where there is one, so callers can test fields instead of parsing text. Connection errors take
 * their wording from CloseInfo::to_string(), which passes the peer's reason through the escaping
 * helpers. Exceptions that cannot travel further end in a log line instead.
 */
#include "net/core/error.hpp"

#include <exception>

#include <fmt/format.h>

#include "base/log.hpp"

namespace norvex::net {
namespace {

// Reasons are bytes from the wire: show printable ASCII as it is and escape the rest, so a
// hostile reason can neither forge log lines nor carry control characters into messages.
std::string printable(const std::string& reason) {
    std::string out;
    out.reserve(reason.size());
    for (char ch : reason) {
        // Where char is signed, a byte such as 0xe9 would be negative; the cast makes it 233,
        // which is written as \xe9. A newline becomes \x0a.
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(ch);
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
    }
    return out;
}

std::string with_reason(std::string head, const std::string& reason) {
    // An empty reason adds no colon: code 1 with "refused" gives "application code 1: refused",
    // without a reason just "application code 1".
    if (!reason.empty()) head += ": " + printable(reason);
    return head;
}

}  // namespace

std::string CloseInfo::to_string() const {
    // Used only for application and transport closes; the other kinds have fixed texts that ignore
    // by_peer, code and reason.
    const char* who = by_peer ? "closed by peer" : "closed locally";
    switch (kind) {
        case Kind::Application:
            return fmt::format("{} ({})", who,
                               with_reason(fmt::format("application code {}", code), reason));
        case Kind::Transport:
            return fmt::format("{} ({})", who,
                               with_reason(fmt::format("transport code {:#x}", code), reason));
        case Kind::IdleTimeout:
            return "timed out";
        case Kind::StatelessReset:
            return "reset by peer (stateless reset)";
        case Kind::EndpointClosed:
            return "endpoint closed";
    }
    return "closed";
}

bool peer_app_closed(const CloseInfo& info, std::optional<std::uint64_t> code) {
    // Without a code, any application close by the peer matches. A given 0 is still compared,
    // because the test is whether the optional holds a value.
    return info.by_peer && info.kind == CloseInfo::Kind::Application &&
           (!code || info.code == *code);
}

NetError::NetError(Kind kind, std::string message, std::optional<CloseInfo> close,
                   std::optional<std::uint64_t> code)
    : std::runtime_error(std::move(message)), kind_(kind), close_(std::move(close)), code_(code) {}

NetError NetError::bind_failed(const std::string& cause) {
    return NetError(Kind::Bind, "binding endpoint failed: " + cause);
}

NetError NetError::connection_lost(CloseInfo info) {
    // The text must be made before `info` is moved into the error, or its reason could already be
    // gone.
    std::string text = "connection lost: " + info.to_string();
    return NetError(Kind::ConnectionLost, std::move(text), std::move(info));
}

NetError NetError::stream_reset(std::uint64_t code) {
    return NetError(Kind::StreamReset, fmt::format("stream reset by peer (code {})", code),
                    std::nullopt, code);
}

NetError NetError::stream_stopped(std::optional<std::uint64_t> code) {
    // With no code from the peer, the error's own code stays empty too, so it can be told from
    // code 0.
    if (!code) return NetError(Kind::StreamStopped, "stream stopped by peer");
    return NetError(Kind::StreamStopped, fmt::format("stream stopped by peer (code {})", *code),
                    std::nullopt, code);
}

NetError NetError::finished_early(std::size_t got, std::size_t wanted) {
    return NetError(Kind::FinishedEarly,
                    fmt::format("stream ended after {} of {} bytes", got, wanted));
}

NetError NetError::too_long(std::size_t limit) {
    return NetError(Kind::TooLong, fmt::format("stream exceeds the read limit of {} bytes", limit));
}

NetError NetError::stream_closed() {
    return NetError(Kind::StreamClosed, "stream already closed on this side");
}

NetError NetError::cancelled() { return NetError(Kind::Cancelled, "operation cancelled"); }

NetError NetError::endpoint_closed() { return NetError(Kind::EndpointClosed, "endpoint closed"); }

void log_unpropagated(std::string_view where) noexcept {
    try {
        std::string what = "an exception that is not a std::exception";
        // Call this from inside a catch block: that is where current_exception() has something to
        // return. Rethrowing it here is how its type is found.
        if (auto current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                // Copying the text can itself throw; that skips the sibling handler and lands in
                // the outer catch.
                what = e.what();
            } catch (...) {
                // Any other type has no text to show; the line says so instead.
            }
        }
        base::logf("[norvex] net: {} failed: {}", where, what);
    } catch (...) {
        // The line itself could not be made or written (memory, a broken standard error):
        // nothing is left to report it with, and this must not throw.
    }
}

}  // namespace norvex::net
