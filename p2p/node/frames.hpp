#pragma once

// Frames on a stream between peers: an 8-byte little-endian body length, then the body. A
// length of 0 is the empty marker ("nothing from me this round", or "done"). Readers pass the
// largest length they accept; a frame's buffer grows only as its bytes arrive, so a peer that
// announces a large frame and sends little of it costs little.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "net/core/endpoint.hpp"

namespace norvex::p2p {

using Bytes = std::vector<std::uint8_t>;

// The caps of the readers (the largest body length each accepts).
inline constexpr std::uint64_t kSessionFrameCap = 64ull << 20;
inline constexpr std::uint64_t kSmallFrameCap = 512;
// What a peer's first frame may hold before anything of it has been checked: a share id (a file
// name, so at most 255 bytes), a NUL and a 32-byte access secret fit well within it, and a
// stranger costs a host no more than this until it is admitted.
inline constexpr std::uint64_t kAdmissionFrameCap = kSmallFrameCap;
// How long a reader waits for one whole frame.
inline constexpr std::chrono::milliseconds kFrameTimeout{60'000};

// Writes one frame; nothing but the 8 length bytes for an empty body. Throws P2pError
// "writing frame" with the stream's failure as its cause. Does not finish the stream.
asio::awaitable<void> write_frame(net::SendStream& send, std::span<const std::uint8_t> body);

// One frame's body, or none for the empty marker. The end of the stream before a frame is
// complete is an error, never none. Throws P2pError: "reading frame length" or "reading frame
// body" (cause: the stream's failure), "peer sent oversized frame (N bytes)" for N above `cap`
// (nothing of the body is read). After an error the stream is mid-frame: end the session.
asio::awaitable<std::optional<Bytes>> read_frame(net::RecvStream& recv, std::uint64_t cap);

// The text of the error for an announced body length above the reader's cap.
using OversizeText = std::string (*)(std::uint64_t length);
// read_frame, with the oversize error's text chosen by the caller.
asio::awaitable<std::optional<Bytes>> read_frame(net::RecvStream& recv, std::uint64_t cap, OversizeText oversized);

// read_frame within `timeout` for the whole frame; "timed out waiting for peer frame" when it
// passes (what was read of the frame is lost).
asio::awaitable<std::optional<Bytes>> read_frame_timed(net::RecvStream& recv, std::uint64_t cap,
                                                       std::chrono::milliseconds timeout = kFrameTimeout);
asio::awaitable<std::optional<Bytes>> read_frame_timed(net::RecvStream& recv, std::uint64_t cap,
                                                       std::chrono::milliseconds timeout, OversizeText oversized);

// A responder that will not serve a peer closes the whole connection with application code 1
// and the reason "refused", writing nothing on any stream first.
inline constexpr std::uint64_t kRefusedCode = 1;
void refuse_peer(net::Connection& conn);
// Whether the peer has closed the connection with application code 1 (a refusal; the reason is
// not looked at).
bool refused_by_peer(const net::Connection& conn);

}  // namespace norvex::p2p
