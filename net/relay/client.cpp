/*
 * Keeps one node registered at a relay over TLS and passes datagrams both ways. run() loops over
 * session(), which resolves, connects, does the TLS handshake, asks for the HTTP upgrade, answers
 * the relay's hello and then runs reader, writer and pinger side by side until one of them ends.
 * Outgoing frames collect in `out`, which the writer drains in batches. Client is a thin handle on
 * a State that the coroutines also keep alive, and its stop() or close() ends them by setting
 * `stopping`, closing the socket and waking whatever waits.
 */
#include "net/relay/client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

#include <asio/redirect_error.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/crypto/secret.hpp"
#include "net/core/signal.hpp"
#include "net/relay/url.hpp"

namespace norvex::net::relay {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsStream = asio::ssl::stream<tcp::socket>;

// The relay turned us away with a reason of its own.
struct Denied {
    std::string reason;
};

}  // namespace

// Shared by the Client handle and the running coroutines, each of which holds `self`, so it can
// outlive the Client. There are no locks: the code relies on everything running on the
// io_context's single thread.
struct Client::State : std::enable_shared_from_this<Client::State> {
    State(asio::io_context& i, const SecretKey& k, ClientOptions o,
          std::weak_ptr<ClientListener> l)
        : io(i),
          key(k.clone()),
          opts(std::move(o)),
          listener(std::move(l)),
          tls_ctx(asio::ssl::context::tls_client),
          wake(i.get_executor()),
          backoff_timer(i),
          watchdog(i) {}

    asio::io_context& io;
    SecretKey key;
    ClientOptions opts;
    std::weak_ptr<ClientListener> listener;
    // A plain back pointer, since an owning one would form a cycle with Client::st_. ~Client nulls
    // it, so callbacks have to test it before each use.
    Client* owner = nullptr;
    asio::ssl::context tls_ctx;
    std::optional<RelayTarget> target;

    RelayStatus status{RelayStatus::State::Connecting, ""};
    // Reset to 0 on Accept and raised whenever session() throws, so losing a registered connection
    // counts as 1 too.
    std::size_t failed = 0;
    bool connected = false;
    bool stopping = false;
    bool stopped = false;
    std::uint64_t generation = 0;  // one per connection attempt
    std::uint64_t timed_out = 0;   // the attempt whose deadline passed
    std::shared_ptr<TlsStream> stream;

    // Frames are appended to `out` while `writing` is on the wire. Two buffers are needed because
    // the memory handed to async_write must not change or move until the write completes.
    Bytes out;
    Bytes writing;
    bool write_busy = false;
    bool writer_idle = false;  // the writer waits for frames: only then is waking it needed
    net::detail::Signal wake;
    asio::steady_timer backoff_timer;
    asio::steady_timer watchdog;
    Clock::time_point last_heard;

    void set_status(RelayStatus s) {
        if (s == status) return;
        status = std::move(s);
        notify_status();
    }
    void notify_status() {
        // Locking keeps the listener alive for the length of the call; once it is gone, events are
        // dropped silently.
        auto l = listener.lock();
        if (l && owner) l->relay_status_changed(*owner);
    }
    // Waking the writer costs a timer update; at datagram rates that adds up, so only an idle
    // writer is woken.
    void wake_writer() {
        if (!writer_idle) return;
        // Cleared here and not only in the writer, so a burst of frames queued before the writer
        // resumes costs one notify.
        writer_idle = false;
        wake.notify();
    }
    void close_stream() {
        if (!stream) return;
        asio::error_code ec;
        // Closing makes pending socket operations complete with an error, which is how stop() and
        // the watchdog get a suspended session() to unwind. The error code is ignored because the
        // stream is being given up anyway.
        stream->lowest_layer().close(ec);
    }

    asio::awaitable<void> run();
    asio::awaitable<void> session();
    asio::awaitable<Frame> read_frame(TlsStream& s, FrameReader& r);
    asio::awaitable<void> reader(std::shared_ptr<TlsStream> s, FrameReader& r);
    asio::awaitable<void> writer(std::shared_ptr<TlsStream> s);
    asio::awaitable<void> pinger();
};

asio::awaitable<Frame> Client::State::read_frame(TlsStream& s, FrameReader& r) {
    for (;;) {
        // Frames already buffered come first: one read may bring several, and waiting on the
        // socket before handing them out could stall.
        if (auto f = r.next()) co_return *f;
        std::size_t n = co_await s.async_read_some(span_buffer(r.prepare()), asio::use_awaitable);
        r.commit(n);
        // Any bytes count as a sign of life, even part of a frame, so a long transfer does not
        // look like silence.
        last_heard = Clock::now();
    }
}

asio::awaitable<void> Client::State::reader(std::shared_ptr<TlsStream> s, FrameReader& r) {
    auto self = shared_from_this();
    for (;;) {
        Frame f = co_await read_frame(*s, r);
        switch (f.type) {
            case FrameType::Recv: {
                Datagram d = read_datagram(f.body);
                auto l = listener.lock();
                if (l && owner) l->relay_datagram(*owner, d.peer, d.data);
                break;
            }
            case FrameType::PeerGone: {
                RawId gone = read_peer_gone(f.body);
                auto l = listener.lock();
                if (l && owner) l->relay_peer_gone(*owner, gone);
                break;
            }
            case FrameType::Ping:
                // The pong echoes the ping's body, so the cap bounds what a ping can add to `out`;
                // this path does not go through the queue limit in send(). Longer pings get no
                // answer.
                if (f.body.size() <= 64) {
                    append_frame(out, FrameType::Pong, f.body);
                    wake_writer();
                }
                break;
            case FrameType::Deny:
                throw Denied{text_of(f.body)};
            default:
                break;  // Pong, and frames of later versions
        }
    }
}

asio::awaitable<void> Client::State::writer(std::shared_ptr<TlsStream> s) {
    auto self = shared_from_this();
    for (;;) {
        // A loop, because the signal is also raised for other reasons, such as a finished write or
        // stop(), with nothing queued.
        while (out.empty()) {
            writer_idle = true;
            co_await wake.wait();
            writer_idle = false;
        }
        // `writing` is empty at this point, so the swap leaves `out` free for new frames while the
        // whole batch goes out in a single write.
        writing.swap(out);
        out.clear();
        write_busy = true;
        co_await asio::async_write(*s, asio::buffer(writing), asio::use_awaitable);
        write_busy = false;
        writing.clear();
        wake.notify();  // a close waiting for the queue to drain
    }
}

asio::awaitable<void> Client::State::pinger() {
    auto self = shared_from_this();
    std::uint64_t n = 0;
    asio::steady_timer t(io);
    for (;;) {
        // Capping the interval at a third of the limit leaves room for several pings before the
        // relay is given up. The defaults give min(15 s, 45 s / 3) = 15 s; a limit of 6 s would
        // give 2 s.
        t.expires_after(std::min(opts.timings.ping_interval, opts.timings.silence_limit / 3));
        co_await t.async_wait(asio::use_awaitable);
        // Checked only on each tick, so with the defaults a silent relay may be noticed as late as
        // about 60 s after its last bytes.
        if (Clock::now() - last_heard > opts.timings.silence_limit) {
            throw std::runtime_error("the relay went silent");
        }
        std::array<std::uint8_t, 8> body{};
        ++n;
        // Writes the counter lowest byte first: n = 258 gives 2, 1 and then six zeros. Pongs are
        // not matched against it; their arrival alone refreshes last_heard.
        for (int i = 0; i < 8; ++i) body[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
        append_frame(out, FrameType::Ping, body);
        wake_writer();
    }
}

// Ends only by throwing, also after a good connection is lost; run() turns the exception into a
// status and a retry.
asio::awaitable<void> Client::State::session() {
    auto self = shared_from_this();
    const RelayTarget& t = *target;
    // The first attempt gets 1, so the initial timed_out of 0 never matches a real attempt.
    const std::uint64_t gen = ++generation;
    // One deadline for everything up to registration.
    watchdog.expires_after(opts.timings.handshake_timeout);
    // Cancelling cannot recall a handler that is already queued. The generation check keeps such a
    // handler from closing the stream of a later attempt.
    watchdog.async_wait([weak = weak_from_this(), gen](const asio::error_code& ec) {
        if (ec) return;
        auto st = weak.lock();
        if (!st || st->generation != gen) return;
        st->timed_out = gen;
        st->close_stream();
    });
    struct Disarm {
        asio::steady_timer& t;
        ~Disarm() { t.cancel(); }
    } disarm{watchdog};

    stream = std::make_shared<TlsStream>(io, tls_ctx);
    auto s = stream;
    // Steps that do not run on the socket (the name lookup) cannot be interrupted by closing it.
    auto still_wanted = [&] {
        // A deadline that passes during the lookup therefore takes effect only once the lookup
        // returns. Without this check the connect would go ahead after stop().
        if (stopping || timed_out == gen) throw std::runtime_error("connection abandoned");
    };
    try {
        tcp::resolver resolver(io);
        auto found = co_await resolver.async_resolve(t.host, std::to_string(t.port),
                                                     asio::use_awaitable);
        still_wanted();
        co_await asio::async_connect(s->lowest_layer(), found, asio::use_awaitable);
        still_wanted();
        asio::error_code ec;
        s->lowest_layer().set_option(tcp::no_delay(true), ec);
        // The server name extension takes host names only, not IP literals, and has to be set
        // before the handshake. The certificate is checked against t.host in both cases.
        if (!t.host_is_ip) SSL_set_tlsext_host_name(s->native_handle(), t.host.c_str());
        s->set_verify_mode(asio::ssl::verify_peer);
        s->set_verify_callback(asio::ssl::host_name_verification(t.host));
        {
            // The error is captured instead of thrown so that the verify result can be read first.
            asio::error_code hs;
            co_await s->async_handshake(asio::ssl::stream_base::client,
                                        asio::redirect_error(asio::use_awaitable, hs));
            if (hs) {
                // OpenSSL's own text ("certificate verify failed") does not say what about the
                // certificate failed; the verify result does (an unknown issuer, a name that
                // does not match, an expired certificate), which is what the user must fix.
                const long verdict = SSL_get_verify_result(s->native_handle());
                if (verdict != X509_V_OK && timed_out != gen) {
                    throw std::runtime_error(fmt::format("certificate verify failed: {}",
                                                         X509_verify_cert_error_string(verdict)));
                }
                throw asio::system_error(hs);
            }
        }

        // A colon in an IP host means IPv6, which needs brackets in the Host header to keep its
        // colons apart from the one before the port.
        std::string host = t.host_is_ip && t.host.find(':') != std::string::npos
                               ? "[" + t.host + "]"
                               : t.host;
        std::string request = fmt::format(
            "GET {} HTTP/1.1\r\nHost: {}:{}\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n",
            t.path, host, t.port, kUpgradeProtocol);
        co_await asio::async_write(*s, asio::buffer(request), asio::use_awaitable);

        // The same reader serves the HTTP head and the frames after it, because the read that
        // completes the head may already hold the start of the hello.
        FrameReader r;
        std::string head;
        for (;;) {
            if (auto h = r.http_head()) {
                head = std::move(*h);
                break;
            }
            std::size_t n = co_await s->async_read_some(span_buffer(r.prepare()), asio::use_awaitable);
            r.commit(n);
        }
        auto upgrade = http_header(head, "Upgrade");
        // rfind with position 0 is a prefix test. Both the 101 status and the protocol token in
        // the Upgrade header are required before any bytes are read as frames.
        if (head.rfind("HTTP/1.1 101", 0) != 0 || !upgrade ||
            !header_has_token(*upgrade, kUpgradeProtocol)) {
            std::string line = head.substr(0, head.find("\r\n"));
            throw std::runtime_error("not a relay: it answered \"" +
                                     text_of(bytes_of(line)) + "\"");
        }
        Frame hello = co_await read_frame(*s, r);
        if (hello.type != FrameType::ServerHello) throw ProtocolError("expected the relay's hello");
        Nonce nonce = read_server_hello(hello.body);
        Bytes auth = client_auth(key, nonce, opts.token);
        co_await asio::async_write(*s, asio::buffer(auth), asio::use_awaitable);
        base::crypto::secure_wipe(auth.data(), auth.size());

        Frame answer = co_await read_frame(*s, r);
        if (answer.type == FrameType::Deny) throw Denied{text_of(answer.body)};
        if (answer.type != FrameType::Accept) throw ProtocolError("expected accept or deny");
        // Registration is complete, so the deadline is lifted; from here on the pinger detects a
        // dead relay.
        watchdog.cancel();

        failed = 0;
        connected = true;
        // Emptied before set_status(), whose listener may call send() right away. Such datagrams
        // stay queued, since the writer looks at `out` before it first sleeps.
        out.clear();
        last_heard = Clock::now();
        set_status(RelayStatus{RelayStatus::State::Connected, ""});

        namespace ex = asio::experimental;
        auto exec = co_await asio::this_coro::executor;
        // The first coroutine to end cancels the other two, but the group completes only when all
        // three have finished. That is why they may use `r`, a local of this frame, by reference.
        auto [order, e1, e2, e3] =
            co_await ex::make_parallel_group(asio::co_spawn(exec, reader(s, r), ex::deferred),
                                             asio::co_spawn(exec, writer(s), ex::deferred),
                                             asio::co_spawn(exec, pinger(), ex::deferred))
                .async_wait(ex::wait_for_one(), asio::use_awaitable);
        connected = false;
        // A write that failed or was cancelled leaves this set, because the writer resets it only
        // after success.
        write_busy = false;
        out.clear();
        writing.clear();
        // The first to end says why; the others were only cancelled.
        std::exception_ptr first = order[0] == 0 ? e1 : order[0] == 1 ? e2 : e3;
        if (first) std::rethrow_exception(first);
        throw std::runtime_error("the relay connection ended");
    } catch (...) {
        connected = false;
        out.clear();
        writing.clear();
        if (stream == s) {
            close_stream();
            stream.reset();
        }
        // A passed deadline shows up as a plain socket error from the closed stream, so it is
        // replaced with a message that names the cause.
        if (timed_out == gen) throw std::runtime_error("no answer from the relay in time");
        throw;
    }
}

asio::awaitable<void> Client::State::run() {
    auto self = shared_from_this();
    auto backoff = opts.timings.backoff_min;
    while (!stopping) {
        bool replaced = false;
        try {
            co_await session();
        } catch (const Denied& d) {
            // Denied does not derive from std::exception, hence its own handler. Refused is not
            // final here: the loop still retries after the wait.
            ++failed;
            replaced = d.reason == "replaced";
            set_status(RelayStatus{RelayStatus::State::Refused, d.reason});
        } catch (const std::exception& e) {
            ++failed;
            if (!stopping) set_status(RelayStatus{RelayStatus::State::Connecting, e.what()});
        }
        // stop() may have cancelled backoff_timer before it was armed, and that does not affect a
        // later wait. Without this check the loop would sleep through a full backoff first.
        if (stopping) break;
        // The first failure after a registration starts the backoff again from the bottom.
        if (failed <= 1) backoff = opts.timings.backoff_min;
        // Someone else holds our id now: coming back at once would take it from them again.
        backoff_timer.expires_after(replaced ? opts.timings.backoff_max : backoff);
        // With the defaults, repeated failures wait 1, 2, 4, 8, 16, 32 and then 60 s each time, as
        // 64 is cut to the maximum.
        backoff = std::min(backoff * 2, opts.timings.backoff_max);
        asio::error_code ec;  // cancelled by stop(): the loop then ends
        co_await backoff_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    stopped = true;
    // Lets a close() that is still flushing see that the connection is gone instead of waiting out
    // its limit.
    wake.notify();
}

std::shared_ptr<Client> Client::start(asio::io_context& io, const SecretKey& key,
                                      ClientOptions options,
                                      std::weak_ptr<ClientListener> listener) {
    auto st = std::make_shared<State>(io, key, std::move(options), std::move(listener));
    std::shared_ptr<Client> c(new Client(st));
    st->owner = c.get();
    std::string why;
    // Reads the URL from st->opts because `options` has been moved from.
    st->target = relay_target(st->opts.url, &why);
    if (!st->target) {
        // Set directly, without set_status(), so the listener is not called; the caller finds the
        // refusal in status(). No coroutine is started, so this client never retries.
        st->status = RelayStatus{RelayStatus::State::Refused, why};
        st->failed = 1;
        st->stopped = true;
        return c;
    }
    st->tls_ctx.set_options(asio::ssl::context::default_workarounds |
                            asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                            asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    st->tls_ctx.set_default_verify_paths();
    for (const auto& pem : st->opts.extra_trust_pem) {
        // These certificates are trusted in addition to the system's default ones, not instead of
        // them.
        st->tls_ctx.add_certificate_authority(asio::buffer(pem));
    }
    asio::co_spawn(io, st->run(), asio::detached);
    return c;
}

Client::~Client() {
    // Cleared before stop(), so coroutines that unwind later cannot call the listener with a
    // destroyed Client.
    st_->owner = nullptr;
    stop();
}

const RelayUrl& Client::url() const { return st_->opts.url; }
RelayStatus Client::status() const { return st_->status; }
std::size_t Client::failed_attempts() const { return st_->failed; }

void Client::send(const RawId& to, std::span<const std::uint8_t> datagram) {
    auto& st = *st_;
    if (!st.connected || st.stopping || datagram.empty() || datagram.size() > kMaxDatagram) return;
    // Counts the whole frame, not just the payload. With the default 1,048,576 bytes, a 1,200-byte
    // datagram fits while `out` holds at most 1,047,344 bytes less the frame header. The batch in
    // `writing` is not counted.
    if (st.out.size() + kFrameHeaderSize + 32 + datagram.size() > st.opts.queue_bytes) return;
    append_datagram(st.out, FrameType::Send, to, datagram);
    st.wake_writer();
}

asio::awaitable<void> Client::close(std::chrono::milliseconds flush_limit) {
    auto st = st_;
    // A second close(), or one after stop(), returns at once and does not wait for a flush in
    // progress.
    if (st->stopping) co_return;
    // Set before the flush so that send() refuses new datagrams and the queue can only be drained,
    // apart from pings and pongs.
    st->stopping = true;
    if (st->connected) {
        auto deadline = Clock::now() + flush_limit;
        asio::steady_timer limit(st->io, deadline);
        limit.async_wait([weak = std::weak_ptr<State>(st)](const asio::error_code& ec) {
            if (ec) return;
            // The timer only wakes the loop below, which then sees for itself that the deadline
            // has passed.
            if (auto s = weak.lock()) s->wake.notify();
        });
        // An empty `out` is not enough: the writer empties it by swapping before the bytes are
        // sent, so write_busy covers the batch in flight.
        while (st->connected && (!st->out.empty() || st->write_busy) && Clock::now() < deadline) {
            co_await st->wake.wait();
        }
    }
    stop();
}

// Can be called repeatedly, and close() and the destructor both end here. `stopping` is set before
// anything is cancelled, so run() finds it set when it resumes and does not reconnect.
void Client::stop() {
    auto& st = *st_;
    st.stopping = true;
    st.connected = false;
    st.close_stream();
    st.backoff_timer.cancel();
    st.watchdog.cancel();
    st.wake.notify();
}

}  // namespace norvex::net::relay
