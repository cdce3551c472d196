#include "net/blobs/provider.hpp"

#include <algorithm>
#include <map>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "base/codec/record.hpp"
#include "base/log.hpp"

namespace norvex::net::blobs {

namespace {

// The request tasks of one connection, cancelled together when serving it ends.
struct Requests {
    std::map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> running;
    std::uint64_t next = 0;

    void cancel_all() {
        for (auto& [id, signal] : running) signal->emit(asio::cancellation_type::terminal);
    }
};

asio::awaitable<void> answer(SendStream& send, AnswerStatus status) {
    const Bytes b{static_cast<std::uint8_t>(status)};
    co_await send.write_all(b);
    send.finish();
}

asio::awaitable<Verdict> ask(const std::weak_ptr<const ProviderHook>& hook, ProviderRequest request) {
    auto h = hook.lock();
    if (!h || !*h) co_return Verdict::Deny;
    std::exception_ptr failure;
    try {
        co_return co_await (*h)(std::move(request));
    } catch (const NetError& e) {
        if (e.kind() == NetError::Kind::Cancelled) throw;
        failure = std::current_exception();
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        base::logf("[norvex] blobs: request hook failed, request denied: {}", e.what());
    }
    co_return Verdict::Deny;
}

// Sends blobs known to be complete, each as size ‖ bytes. A stored file found damaged on the
// way throws before its last chunk leaves, and the caller resets the stream: the asker never
// holds all of such a blob, and checks the hash of what it does hold anyway.
asio::awaitable<void> send_blobs(SendStream& send, BlobStore& store, const std::vector<Hash>& hashes) {
    Bytes head{static_cast<std::uint8_t>(AnswerStatus::Ok)};
    for (const auto& h : hashes) {
        auto reader = co_await store.open_reader(h);
        put_u64(head, reader->size());
        co_await send.write_all(head);
        head.clear();
        for (;;) {
            auto chunk = co_await reader->next();
            if (chunk.empty()) break;
            co_await send.write_all(chunk);
        }
    }
    if (!head.empty()) co_await send.write_all(head);
    send.finish();
}

asio::awaitable<void> serve_request(Connection& conn, BlobStore& store, const std::weak_ptr<const ProviderHook>& hook,
                                    BiStream& s) {
    std::uint8_t kind_byte = 0;
    {
        auto n = co_await s.recv.read(std::span(&kind_byte, 1));
        if (!n) {
            s.send.reset(kStreamMalformed);
            co_return;
        }
    }
    if (kind_byte > static_cast<std::uint8_t>(RequestKind::Range)) {
        s.recv.stop(kStreamMalformed);
        co_await answer(s.send, AnswerStatus::Unsupported);
        co_return;
    }
    const auto kind = static_cast<RequestKind>(kind_byte);
    if (kind == RequestKind::Push) {
        // Refused before its bytes are read: the peer learns at once not to send them.
        s.recv.stop(kStreamMalformed);
        co_await answer(s.send, AnswerStatus::Unsupported);
        co_return;
    }

    Request req;
    bool malformed = false;
    try {
        auto body = co_await s.recv.read_to_end(max_request_body(kind));
        req = decode_request(kind, body);
    } catch (const base::codec::RecordError&) {
        malformed = true;
    } catch (const NetError& e) {
        if (e.kind() != NetError::Kind::TooLong) throw;
        malformed = true;
    }
    if (malformed) {
        s.send.reset(kStreamMalformed);
        co_return;
    }
    if (kind != RequestKind::Observe && (req.format != static_cast<std::uint8_t>(BlobFormat::Raw) || req.flags != 0)) {
        co_await answer(s.send, AnswerStatus::Unsupported);
        co_return;
    }
    if (kind == RequestKind::Range && req.length > kMaxRange) {
        co_await answer(s.send, AnswerStatus::Unsupported);
        co_return;
    }

    ProviderRequest asked{conn.remote_node_id(), kind, req.hashes};
    if (co_await ask(hook, std::move(asked)) != Verdict::Allow) {
        co_await answer(s.send, AnswerStatus::Denied);
        co_return;
    }

    if (kind == RequestKind::Observe) {
        const auto status = co_await store.status(req.hashes[0]);
        const auto size = co_await store.size_of(req.hashes[0]);
        Bytes out{static_cast<std::uint8_t>(AnswerStatus::Ok), static_cast<std::uint8_t>(status)};
        put_u64(out, size.value_or(0));
        co_await s.send.write_all(out);
        s.send.finish();
        co_return;
    }

    if (kind == RequestKind::Range) {
        const auto size = co_await store.size_of(req.hashes[0]);
        if (!size) {
            co_await answer(s.send, AnswerStatus::NotFound);
            co_return;
        }
        const std::uint64_t from = std::min(req.offset, *size);
        const auto n = static_cast<std::size_t>(std::min(req.length, *size - from));
        // Not checked against the blob's name: an asker takes a range for what it is, a look
        // ahead at bytes it checks once it holds the whole blob.
        const auto bytes = co_await store.read_at(req.hashes[0], from, n);
        Bytes out{static_cast<std::uint8_t>(AnswerStatus::Ok)};
        put_u64(out, *size);
        out.insert(out.end(), bytes.begin(), bytes.end());
        co_await s.send.write_all(out);
        s.send.finish();
        co_return;
    }

    // Every blob must be there before the first byte goes out: the answer is all or nothing.
    for (const auto& h : req.hashes) {
        if (!co_await store.size_of(h)) {
            co_await answer(s.send, AnswerStatus::NotFound);
            co_return;
        }
    }
    co_await send_blobs(s.send, store, req.hashes);
}

// `signal` is the one the task is bound to: it has to outlive the task's removal from the map.
asio::awaitable<void> run_request(std::shared_ptr<Requests> requests, std::uint64_t id,
                                  std::shared_ptr<asio::cancellation_signal> signal, std::shared_ptr<Connection> conn,
                                  std::shared_ptr<BlobStore> store, std::weak_ptr<const ProviderHook> hook,
                                  BiStream s) {
    try {
        co_await serve_request(*conn, *store, hook, s);
    } catch (const NetError&) {
        // The asker stopped or reset the stream, or the connection ended: there is no one left
        // to answer, and nothing of ours is lost.
    } catch (const std::exception& e) {
        base::logf("[norvex] blobs: serving a request from {} failed: {}", conn->remote_node_id().short_hex(),
                   e.what());
        try {
            if (s.send) s.send.reset(kStreamMalformed);
        } catch (const NetError&) {
            // Already reset or finished: the asker sees the stream end short either way.
        }
    }
    requests->running.erase(id);
    (void)signal;
}

}  // namespace

asio::awaitable<void> serve_provider(std::shared_ptr<Connection> conn, std::shared_ptr<BlobStore> store,
                                     std::weak_ptr<const ProviderHook> hook) {
    auto ex = co_await asio::this_coro::executor;
    auto requests = std::make_shared<Requests>();
    struct CancelOnExit {
        Requests& r;
        ~CancelOnExit() { r.cancel_all(); }
    } cancel_on_exit{*requests};
    for (;;) {
        BiStream s;
        try {
            s = co_await conn->accept_bi();
        } catch (const NetError& e) {
            if (e.kind() == NetError::Kind::Cancelled) throw;
            break;  // the connection is closed
        }
        const std::uint64_t id = requests->next++;
        auto signal = std::make_shared<asio::cancellation_signal>();
        requests->running.emplace(id, signal);
        asio::co_spawn(ex, run_request(requests, id, signal, conn, store, hook, std::move(s)),
                       asio::bind_cancellation_slot(signal->slot(), asio::detached));
    }
}

}  // namespace norvex::net::blobs
