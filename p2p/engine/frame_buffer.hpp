#pragma once

// How a session reads the engine frames of its peer (see FrameBuffer).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/core/stream.hpp"
#include "p2p/engine/session.hpp"

namespace norvex::p2p {

// The peer's frames of the engine rounds, read in pieces as large as what has arrived: the
// frames that came while a drive ran are taken in together by the next drive, so a member
// fetching thousands of commits pays one engine run per batch of answers rather than one per
// answer. A large frame (a long history's summary) is read straight into a payload of its own
// size, so it is neither copied out of the buffer nor leaves the buffer that large for the
// rest of the session. Each frame is waited for at most the frame timeout, and a frame's
// failures read as read_frame's. Used only where the peer sends nothing the session reads
// otherwise.
class FrameBuffer {
public:
    FrameBuffer(net::RecvStream& recv, std::chrono::milliseconds timeout) : recv_(recv), timeout_(timeout) {}

    // Waits for one whole frame, then gives it and every whole frame that followed it; an end
    // marker (none) ends the list.
    asio::awaitable<std::vector<std::optional<SessionFrame>>> next_batch();
    // One frame, as read_session_frame gives it.
    asio::awaitable<std::optional<SessionFrame>> next();

    // Frames whose body is larger than this are read into a payload of their own.
    static constexpr std::size_t kLargeFrame = 256 * 1024;

private:
    std::size_t buffered() const { return buf_.size() - start_; }
    std::uint64_t body_length() const;
    // How many bytes the next frame takes, once its length is in; 0 before.
    std::size_t whole() const;
    // The next frame when it is in whole (an end marker is none inside).
    std::optional<std::optional<SessionFrame>> take();
    // A frame too large for the buffer's pieces, once its length and tag are in: its payload
    // gets a home of its own, which takes what the buffer holds of it.
    void begin_large();
    asio::awaitable<void> fill_one();

    static constexpr std::size_t kMinPiece = 64 * 1024;
    static constexpr std::size_t kMaxPiece = 1024 * 1024;
    net::RecvStream& recv_;
    std::chrono::milliseconds timeout_;
    Bytes buf_;
    std::size_t start_ = 0;
    std::optional<SessionFrame> large_;
    std::size_t large_filled_ = 0;
};

}  // namespace norvex::p2p
