#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "net/core/node_id.hpp"

namespace norvex::net {

class Connection;

namespace detail {

// What an implementation (in-memory or QUIC) provides for one sending half. Handles call these
// on the endpoint's executor only.
class SendImpl {
public:
    virtual ~SendImpl() = default;
    virtual std::uint64_t id() const = 0;
    // Takes at least one byte of a non-empty buffer once credit allows; never more than it can
    // hold without the receiver reading.
    virtual asio::awaitable<std::size_t> write(std::span<const std::uint8_t> data) = 0;
    virtual void finish() = 0;
    virtual void reset(std::uint64_t code) = 0;
    // The last handle went away: an unfinished stream is reset with code 0.
    virtual void release() noexcept = 0;
};

class RecvImpl {
public:
    virtual ~RecvImpl() = default;
    virtual std::uint64_t id() const = 0;
    // A count of at least one byte, or nullopt at the end of the stream.
    virtual asio::awaitable<std::optional<std::size_t>> read(std::span<std::uint8_t> buf) = 0;
    virtual void stop(std::uint64_t code) = 0;
    // The last handle went away: a stream not read to its end is stopped with code 0.
    virtual void release() noexcept = 0;
};

}  // namespace detail

// The sending half of a stream. Move-only. Data written before finish() is still delivered after
// the handle is dropped; dropping a stream that was neither finished nor reset resets it with
// code 0. A handle keeps its connection open. Operations are awaited on the endpoint's executor.
class SendStream {
public:
    SendStream() = default;
    SendStream(std::shared_ptr<detail::SendImpl> impl, std::shared_ptr<Connection> conn);
    SendStream(SendStream&&) noexcept = default;
    SendStream& operator=(SendStream&& other) noexcept;
    ~SendStream();

    explicit operator bool() const { return impl_ != nullptr; }
    std::uint64_t id() const;

    // Writes what the stream can take now (at least one byte of a non-empty buffer), waiting for
    // flow-control credit when there is none. Throws NetError: StreamStopped, StreamClosed,
    // ConnectionLost, Cancelled.
    asio::awaitable<std::size_t> write(std::span<const std::uint8_t> data);
    // Keeps writing until every byte has been taken.
    asio::awaitable<void> write_all(std::span<const std::uint8_t> data);
    // Ends the stream after the data written so far. Repeating it does nothing.
    void finish();
    // Abandons the stream; the receiver sees StreamReset(code).
    void reset(std::uint64_t code);

private:
    void drop() noexcept;
    std::shared_ptr<detail::SendImpl> impl_;
    std::shared_ptr<Connection> conn_;
};

// The receiving half of a stream. Move-only. Dropping it before the end stops the sender with
// code 0. A read that is cancelled part-way may have consumed bytes: the stream is then no longer
// at a frame boundary, which is why callers end the session after a cancelled read.
class RecvStream {
public:
    RecvStream() = default;
    RecvStream(std::shared_ptr<detail::RecvImpl> impl, std::shared_ptr<Connection> conn);
    RecvStream(RecvStream&&) noexcept = default;
    RecvStream& operator=(RecvStream&& other) noexcept;
    ~RecvStream();

    explicit operator bool() const { return impl_ != nullptr; }
    std::uint64_t id() const;

    // Some bytes (at least one for a non-empty buffer), or nullopt at the end of the stream.
    // Throws NetError: StreamReset(code), StreamClosed (after stop), ConnectionLost, Cancelled.
    asio::awaitable<std::optional<std::size_t>> read(std::span<std::uint8_t> buf);
    // Fills the whole buffer; an end of stream before that is FinishedEarly with both counts.
    asio::awaitable<void> read_exact(std::span<std::uint8_t> buf);
    // Everything up to the end of the stream; more than `limit` bytes is TooLong. Memory grows
    // with what actually arrives, never with the limit.
    asio::awaitable<Bytes> read_to_end(std::size_t limit);
    // Tells the sender to stop; later reads fail with StreamClosed.
    void stop(std::uint64_t code);

private:
    void drop() noexcept;
    std::shared_ptr<detail::RecvImpl> impl_;
    std::shared_ptr<Connection> conn_;
};

struct BiStream {
    SendStream send;
    RecvStream recv;
};

}  // namespace norvex::net
