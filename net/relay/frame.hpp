#pragma once

// The relay's wire format. After TLS and an HTTP/1.1 upgrade to "norvex-relay/1" both sides
// exchange frames: a one-byte type, a 32-bit big-endian body length (at most 64 KiB) and the
// body.
//
//   1 ServerHello  version (1) ‖ 32-byte nonce
//   2 ClientAuth   node id (32) ‖ Ed25519 signature (64) over "norvex-relay-auth-v1" ‖ nonce ‖
//                  node id ‖ varint token length ‖ token (at most 1 KiB)
//   3 Accept       the address the relay sees the client at, as text
//   4 Deny         reason text ("unauthorized", "server full", "bad signature", "replaced"),
//                  then the relay closes
//   5 Send         destination id (32) ‖ datagram (at most 1500 bytes)
//   6 Recv         source id (32) ‖ datagram
//   7 PeerGone     id (32): the destination of a Send is not connected
//   8 Ping, 9 Pong the same 8 bytes back

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <asio/buffer.hpp>

#include "net/core/node_id.hpp"
#include "net/core/relay_config.hpp"

namespace norvex::net::relay {

inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::size_t kFrameHeaderSize = 5;
inline constexpr std::size_t kMaxFrameBody = 64 * 1024;
inline constexpr std::size_t kMaxDatagram = 1500;
inline constexpr std::size_t kMaxToken = 1024;
inline constexpr std::string_view kUpgradeProtocol = "norvex-relay/1";
inline constexpr std::size_t kMaxHttpHead = 8 * 1024;

enum class FrameType : std::uint8_t {
    ServerHello = 1,
    ClientAuth = 2,
    Accept = 3,
    Deny = 4,
    Send = 5,
    Recv = 6,
    PeerGone = 7,
    Ping = 8,
    Pong = 9,
};

// Node ids as they travel: the data path looks them up without decoding the point each time.
using RawId = std::array<std::uint8_t, 32>;

struct RawIdHash {
    std::size_t operator()(const RawId& id) const noexcept {
        // Ids are public keys, uniformly distributed.
        std::size_t h = 0;
        for (std::size_t i = 0; i < sizeof(std::size_t); ++i) h = (h << 8) | id[i];
        return h;
    }
};

// A peer broke the protocol; the connection ends.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Frame {
    FrameType type;
    std::span<const std::uint8_t> body;  // valid until the reader is next used
};

// Appends one frame whose body is the concatenation of the parts.
void append_frame(Bytes& out, FrameType type, std::span<const std::uint8_t> part1,
                  std::span<const std::uint8_t> part2 = {});

using Nonce = std::array<std::uint8_t, 32>;

Bytes server_hello(const Nonce& nonce);
// The nonce of a ServerHello; throws ProtocolError for another version or a malformed body.
Nonce read_server_hello(std::span<const std::uint8_t> body);

// The bytes a client signs to register its id for one session.
Bytes auth_message(const Nonce& nonce, const RawId& id);

Bytes client_auth(const SecretKey& key, const Nonce& nonce, const RelayToken& token);

struct ClientAuth {
    NodeId id;
    std::array<std::uint8_t, 64> signature;
    RelayToken token;
    bool signature_valid(const Nonce& nonce) const;
};
// Throws ProtocolError for a malformed body or an id that is no curve point.
ClientAuth read_client_auth(std::span<const std::uint8_t> body);

// Send and Recv: the peer's id, then the datagram.
struct Datagram {
    RawId peer;
    std::span<const std::uint8_t> data;
};
void append_datagram(Bytes& out, FrameType type, const RawId& peer,
                     std::span<const std::uint8_t> data);
// Throws ProtocolError unless the body holds an id and a datagram of 1 to 1500 bytes.
Datagram read_datagram(std::span<const std::uint8_t> body);
RawId read_peer_gone(std::span<const std::uint8_t> body);

std::string text_of(std::span<const std::uint8_t> body);
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline asio::mutable_buffer span_buffer(std::span<std::uint8_t> s) {
    return asio::mutable_buffer(s.data(), s.size());
}

// Splits what arrives on the byte stream into frames. Also reads the HTTP head that precedes
// them, keeping whatever follows it for the frames.
class FrameReader {
public:
    // Room for the next read from the stream.
    std::span<std::uint8_t> prepare();
    void commit(std::size_t n);

    // The next whole frame, or nullopt when more bytes are needed. Throws ProtocolError for a
    // body over the size limit.
    std::optional<Frame> next();

    // The HTTP head (up to and including the blank line) once it is complete; throws
    // ProtocolError when it grows beyond kMaxHttpHead.
    std::optional<std::string> http_head();

private:
    Bytes buf_ = Bytes(32 * 1024);
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// A header line's value from an HTTP head, by case-insensitive name.
std::optional<std::string> http_header(std::string_view head, std::string_view name);
// Whether a comma-separated header value holds the token (case-insensitively).
bool header_has_token(std::string_view value, std::string_view token);

}  // namespace norvex::net::relay
