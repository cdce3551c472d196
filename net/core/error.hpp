#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace norvex::net {

// How a connection ended. `reason` holds the bytes of the close frame as they were sent.
struct CloseInfo {
    enum class Kind {
        Application,     // an application close with `code` and `reason`
        Transport,       // a transport error (handshake failures, refusals, protocol errors)
        IdleTimeout,     // nothing was heard from the peer within the idle time-out
        StatelessReset,  // the peer no longer knew the connection
        EndpointClosed,  // our own endpoint was closed underneath it
    };
    Kind kind = Kind::Application;
    bool by_peer = false;
    std::uint64_t code = 0;
    std::string reason;

    // "closed by peer (application code 1: refused)", "timed out", …
    std::string to_string() const;
    bool operator==(const CloseInfo&) const = default;
};

// True when the peer closed the connection at application level (with that code, if given):
// the way a responder refuses a peer.
bool peer_app_closed(const CloseInfo& info, std::optional<std::uint64_t> code = std::nullopt);

// Close reasons longer than this are cut: a peer keeps no more of a received one, and a longer
// one might not fit the close packet at all.
inline constexpr std::size_t kMaxCloseReason = 1024;

// Transport error codes the layer itself produces or tells apart.
inline constexpr std::uint64_t kTransportNoError = 0x0;
inline constexpr std::uint64_t kTransportConnectionRefused = 0x2;
inline constexpr std::uint64_t kTransportCryptoBase = 0x100;  // + TLS alert
inline constexpr std::uint8_t kAlertBadCertificate = 42;
inline constexpr std::uint8_t kAlertCertificateRequired = 116;
inline constexpr std::uint8_t kAlertNoApplicationProtocol = 120;

// The failures of the endpoint layer. Each kind's text names it and its numbers.
class NetError : public std::runtime_error {
public:
    enum class Kind {
        Bind,              // "binding endpoint failed: …"
        NoAddresses,       // a node address without any address this endpoint can use
        Handshake,         // the TLS/QUIC handshake failed (carries the close)
        IdentityMismatch,  // the peer presented a key other than the dialled node id
        AlpnRefused,       // the peer does not serve the protocol
        RelayRefused,      // the relay turned us away (a wrong or missing token, say)
        RelayUnavailable,  // the relay cannot be reached, or the node is not connected to it
        ConnectionLost,    // the connection is closed (carries the close)
        StreamReset,       // the peer reset the stream it sends on (carries the code)
        StreamStopped,     // the peer stopped reading the stream we send on (code if known)
        FinishedEarly,     // the stream ended before an exact read was satisfied
        TooLong,           // the stream exceeds a read limit
        StreamClosed,      // this side already finished, reset or stopped the stream
        Cancelled,         // the awaiting operation was cancelled
        EndpointClosed,    // the endpoint is closed
    };

    NetError(Kind kind, std::string message, std::optional<CloseInfo> close = std::nullopt,
             std::optional<std::uint64_t> code = std::nullopt);

    Kind kind() const { return kind_; }
    const std::optional<CloseInfo>& close() const { return close_; }
    std::optional<std::uint64_t> code() const { return code_; }

    static NetError bind_failed(const std::string& cause);
    static NetError connection_lost(CloseInfo info);
    static NetError stream_reset(std::uint64_t code);
    static NetError stream_stopped(std::optional<std::uint64_t> code);
    static NetError finished_early(std::size_t got, std::size_t wanted);
    static NetError too_long(std::size_t limit);
    static NetError stream_closed();
    static NetError cancelled();
    static NetError endpoint_closed();

private:
    Kind kind_;
    std::optional<CloseInfo> close_;
    std::optional<std::uint64_t> code_;
};

// For the few places an error has no caller to go to (a noexcept release or notify, a
// destructor, a callback from C): writes the exception being handled as one "[norvex] net: "
// line, `where` naming what failed, so that it is seen rather than lost. Call it only inside a
// catch block; it never throws.
void log_unpropagated(std::string_view where) noexcept;

}  // namespace norvex::net
