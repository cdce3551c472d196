/*
 * Gives callers move-only handles over the two halves of a stream and builds whole-buffer
 * operations from single reads and writes. Each handle shares an implementation, which does the
 * actual transfer, and a connection, which it keeps alive. An empty handle, whether
 * default-constructed or moved from, throws StreamClosed from its operations. Destruction and move
 * assignment both go through drop(), which tells the implementation that its handle is gone.
 */
#include "net/core/stream.hpp"

#include <algorithm>

#include "net/core/endpoint.hpp"
#include "net/core/error.hpp"

namespace norvex::net {
namespace {

// read_to_end grows its buffer in steps of this size, so a peer that announces nothing can make
// us hold no more than it actually sent (plus one step).
constexpr std::size_t kReadStep = 64 * 1024;

}  // namespace

SendStream::SendStream(std::shared_ptr<detail::SendImpl> impl, std::shared_ptr<Connection> conn)
    : impl_(std::move(impl)), conn_(std::move(conn)) {}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
    if (this != &other) {
        // The stream held so far must be released first; overwriting the pointer would skip
        // release() and leave its peer uninformed.
        drop();
        impl_ = std::move(other.impl_);
        conn_ = std::move(other.conn_);
    }
    return *this;
}

SendStream::~SendStream() { drop(); }

void SendStream::drop() noexcept {
    // Clearing impl_ afterwards makes a second drop() harmless, and a moved-from handle has
    // nothing to release. The connection is let go last.
    if (impl_) impl_->release();
    impl_.reset();
    conn_.reset();
}

std::uint64_t SendStream::id() const {
    if (!impl_) throw NetError::stream_closed();
    return impl_->id();
}

asio::awaitable<std::size_t> SendStream::write(std::span<const std::uint8_t> data) {
    if (!impl_) throw NetError::stream_closed();
    // The local copy keeps the implementation alive if the handle is moved or destroyed while the
    // write is suspended.
    auto impl = impl_;
    co_return co_await impl->write(data);
}

asio::awaitable<void> SendStream::write_all(std::span<const std::uint8_t> data) {
    if (!impl_) throw NetError::stream_closed();
    auto impl = impl_;
    // Progress relies on write taking at least one byte each time. Empty data returns without a
    // write, and when a write throws, the caller is not told how much was already taken.
    while (!data.empty()) {
        std::size_t n = co_await impl->write(data);
        data = data.subspan(n);
    }
}

void SendStream::finish() {
    if (!impl_) throw NetError::stream_closed();
    impl_->finish();
}

void SendStream::reset(std::uint64_t code) {
    if (!impl_) throw NetError::stream_closed();
    impl_->reset(code);
}

RecvStream::RecvStream(std::shared_ptr<detail::RecvImpl> impl, std::shared_ptr<Connection> conn)
    : impl_(std::move(impl)), conn_(std::move(conn)) {}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
    if (this != &other) {
        drop();
        impl_ = std::move(other.impl_);
        conn_ = std::move(other.conn_);
    }
    return *this;
}

RecvStream::~RecvStream() { drop(); }

void RecvStream::drop() noexcept {
    if (impl_) impl_->release();
    impl_.reset();
    conn_.reset();
}

std::uint64_t RecvStream::id() const {
    if (!impl_) throw NetError::stream_closed();
    return impl_->id();
}

asio::awaitable<std::optional<std::size_t>> RecvStream::read(std::span<std::uint8_t> buf) {
    if (!impl_) throw NetError::stream_closed();
    auto impl = impl_;
    co_return co_await impl->read(buf);
}

asio::awaitable<void> RecvStream::read_exact(std::span<std::uint8_t> buf) {
    if (!impl_) throw NetError::stream_closed();
    auto impl = impl_;
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = co_await impl->read(buf.subspan(got));
        // If the stream ends after 4 bytes of a 10-byte buffer, the error carries 4 and 10. An
        // empty buffer never gets here, so it does not notice the end of the stream.
        if (!n) throw NetError::finished_early(got, buf.size());
        got += *n;
    }
}

asio::awaitable<Bytes> RecvStream::read_to_end(std::size_t limit) {
    if (!impl_) throw NetError::stream_closed();
    auto impl = impl_;
    Bytes out;
    for (;;) {
        // Room for one byte past the limit, so an overlong stream is told apart from one that
        // ends exactly at it.
        std::size_t room = std::min(kReadStep, limit - std::min(limit, out.size()) + 1);
        // With a limit of 100 the first read has room for 101 bytes. Once 100 are held the room is
        // 1, and that read finds either the end or the byte that is too many.
        std::size_t old = out.size();
        out.resize(old + room);
        auto n = co_await impl->read(std::span(out).subspan(old));
        if (!n) {
            // Takes off the room added for a read that brought nothing.
            out.resize(old);
            co_return out;
        }
        // Shrinks to what arrived, so the next read continues right behind it and the limit is
        // compared with real bytes only.
        out.resize(old + *n);
        // The bytes read so far are discarded with the exception, and the rest of the stream stays
        // unread.
        if (out.size() > limit) throw NetError::too_long(limit);
    }
}

void RecvStream::stop(std::uint64_t code) {
    if (!impl_) throw NetError::stream_closed();
    impl_->stop(code);
}

}  // namespace norvex::net
