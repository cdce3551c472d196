/*
 * Cuts a peer's byte stream into session frames, each an eight-byte little-endian length followed
 * by a body of one tag byte and the payload. Both readers first wait in fill_one until a whole
 * frame is at hand, then remove it with take, which never reads. Small frames collect in buf_,
 * where start_ marks the first unconsumed byte; a large one moves into its own payload and is
 * filled there directly. A length of zero is a frame without a body and comes out as an empty
 * optional.
 */
#include "p2p/engine/frame_buffer.hpp"

#include <algorithm>
#include <exception>
#include <span>

#include <fmt/format.h>

#include "net/core/deadline.hpp"
#include "net/core/error.hpp"
#include "p2p/node/error.hpp"
#include "p2p/node/frames.hpp"

namespace norvex::p2p {

// Waits for one frame only, then adds those already complete in the buffer. An empty entry ends
// the batch, and bytes after it stay buffered for the next call.
asio::awaitable<std::vector<std::optional<SessionFrame>>> FrameBuffer::next_batch() {
    std::vector<std::optional<SessionFrame>> out;
    co_await fill_one();
    while (auto f = take()) {
        const bool end = !*f;
        out.push_back(std::move(*f));
        if (end) break;
    }
    co_return out;
}

asio::awaitable<std::optional<SessionFrame>> FrameBuffer::next() {
    co_await fill_one();
    co_return std::move(*take());
}

std::uint64_t FrameBuffer::body_length() const {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < 8; ++i) n |= std::uint64_t{buf_[start_ + i]} << (8 * i);
    return n;
}

// Size of the frame at start_ including its length field; 0 means the length itself is still
// incomplete.
std::size_t FrameBuffer::whole() const {
    if (buffered() < 8) return 0;
    return 8 + static_cast<std::size_t>(body_length());
}

// The outer optional says whether a frame was complete, the inner one whether it had a body. A
// length of 5 gives need 13: tag at offset 8, four payload bytes at 9 to 12.
std::optional<std::optional<SessionFrame>> FrameBuffer::take() {
    if (large_) {
        if (large_filled_ < large_->payload.size()) return std::nullopt;
        std::optional<SessionFrame> f = std::move(large_);
        // A moved-from optional still counts as engaged, so without the reset the next call would
        // take large_ for a pending frame.
        large_.reset();
        return f;
    }
    const std::size_t need = whole();
    if (need == 0 || buffered() < need) return std::nullopt;
    std::optional<SessionFrame> f;
    if (need > 8) {
        f.emplace();
        f->tag = buf_[start_ + 8];
        f->payload.assign(buf_.begin() + static_cast<std::ptrdiff_t>(start_ + 9),
                          buf_.begin() + static_cast<std::ptrdiff_t>(start_ + need));
    }
    start_ += need;
    return f;
}

// Needs the length and tag buffered and the frame incomplete; all buffered bytes then belong to
// it, and buf_ is left fully consumed.
void FrameBuffer::begin_large() {
    const std::size_t need = whole();
    large_.emplace();
    large_->tag = buf_[start_ + 8];
    large_->payload.resize(need - 9);
    const std::size_t have = std::min(buffered(), need) - 9;
    std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(start_ + 9), have, large_->payload.begin());
    large_filled_ = have;
    start_ += 9 + have;
}

asio::awaitable<void> FrameBuffer::fill_one() {
    // One deadline covers the whole frame, so a peer sending it in small pieces does not extend
    // the wait.
    const auto until = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
        // Comes before the length sizes any read or payload here.
        if (!large_ && buffered() >= 8 && body_length() > kSessionFrameCap) {
            throw P2pError(fmt::format("peer sent oversized frame ({} bytes)", body_length()));
        }
        if (large_) {
            if (large_filled_ == large_->payload.size()) co_return;
        } else {
            const std::size_t need = whole();
            if (need != 0 && buffered() >= need) co_return;
            if (buffered() >= 9 && need - 8 > kLargeFrame) {
                begin_large();
                continue;
            }
        }
        const bool in_length = !large_ && buffered() < 8;
        // Room for the frame's rest and whatever follows it, a piece at a time.
        if (start_ > 0 && (start_ >= buf_.size() / 2 || buffered() == 0)) {
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
            start_ = 0;
        }
        std::span<std::uint8_t> into;
        std::size_t have = 0;
        if (large_) {
            // Nothing past the frame's end: what follows it goes to the buffer.
            into = std::span(large_->payload).subspan(large_filled_);
        } else {
            have = buf_.size();
            const std::size_t need = whole();
            const std::size_t want = in_length ? 8 - buffered() : need - buffered();
            // The lower bound wins, so a read may ask for more than this frame lacks and pick up
            // following ones.
            const std::size_t piece = std::max(std::min<std::size_t>(want, kMaxPiece), kMinPiece);
            buf_.resize(have + piece);
            into = std::span(buf_).subspan(have, piece);
        }
        std::optional<std::size_t> got;
        std::exception_ptr failure;
        try {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            auto read = co_await net::within(std::max(left, std::chrono::milliseconds(0)), recv_.read(into));
            if (!read) {
                // Takes back the room added for the read; otherwise bytes that never arrived would
                // count as buffered.
                if (!large_) buf_.resize(have);
                throw P2pError("timed out waiting for peer frame");
            }
            got = *read;
        } catch (const P2pError&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (!large_) buf_.resize(have);
            throw P2pError::context(in_length ? "reading frame length" : "reading frame body", failure);
        }
        if (!got) {
            if (!large_) buf_.resize(have);
            // Body counts include the tag, hence the 1 added for a large frame, whose payload
            // excludes it.
            const auto early = in_length   ? net::NetError::finished_early(buffered(), 8)
                               : large_     ? net::NetError::finished_early(1 + large_filled_, 1 + large_->payload.size())
                                            : net::NetError::finished_early(buffered() - 8, whole() - 8);
            throw P2pError::context(in_length ? "reading frame length" : "reading frame body",
                                    std::make_exception_ptr(early));
        }
        if (large_) {
            large_filled_ += *got;
        } else {
            buf_.resize(have + *got);
        }
    }
}

}  // namespace norvex::p2p
