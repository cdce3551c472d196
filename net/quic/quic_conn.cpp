/*
 * Runs QUIC connections on ngtcp2 and GnuTLS and offers their streams to the application as
 * coroutines. Packets enter through on_packet; ngtcp2 answers with callbacks that change stream
 * state and notify signals, on which the waiting open, accept, read and write loops look again.
 * Output takes the other way: a write or finish marks its stream pending, and a posted flush turns
 * pending bytes into packets. A connection goes from Handshaking through Established to Closing or
 * Draining and ends in Closed, where it lets go of the endpoint. It must be owned by a shared_ptr
 * before it is started, and its work belongs on the endpoint's thread.
 */
#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>

#include <asio/post.hpp>
#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "base/crypto/random.hpp"
#include "net/core/error.hpp"
#include "net/quic/quic_internal.hpp"

namespace norvex::net::quic {

// Nanoseconds of the steady clock. arm_timer turns ngtcp2's expiry times straight back into
// steady_timer time points, so both must keep using this clock.
ngtcp2_tstamp now_ts() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<ngtcp2_tstamp>(ns.count());
}

namespace {

// on_stream_data fills a chunk up to this size before it starts another, and read keeps an emptied
// chunk of at least this capacity for reuse.
constexpr std::size_t kRxChunk = 64 * 1024;
// Bounds the time one connection holds the thread: a flush that reaches this count stops and posts
// another one for the rest.
constexpr std::size_t kMaxPacketsPerFlush = 256;
// The kernel takes at most 64 segments and 64 KiB per segmented send.
constexpr std::size_t kMaxBatch = 44;
// Also the size of batch_ and the upper bound of the send quantum in flush, so raising kMaxBatch
// changes all three.
constexpr std::size_t kMaxBatchBytes = kMaxBatch * kMaxUdpPayload;
// A stream may hold at least this much unacknowledged data, whatever the peer's window.
constexpr std::uint64_t kMinSendBuffer = 16 * 1024;

// ngtcp2 counts durations in nanoseconds: 250 ms becomes 250,000,000.
ngtcp2_duration to_ns(std::chrono::milliseconds d) {
    return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

// The raw id bytes, not text: they may contain zeros, so the length is passed explicitly.
std::string cid_key(const ngtcp2_cid& cid) {
    return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen);
}

ngtcp2_cid random_cid() {
    ngtcp2_cid cid{};
    cid.datalen = kCidLen;
    base::crypto::random_bytes(std::span(cid.data, kCidLen));
    return cid;
}

// Borrows the address instead of copying it: the result points into `a` and must not outlive it.
// ngtcp2's struct wants a non-const pointer, hence the cast.
ngtcp2_addr addr_of(const DirectAddr& a) {
    return ngtcp2_addr{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(a.data())),
                       static_cast<ngtcp2_socklen>(a.size())};
}

// Copies the address out, so the result stays valid after the path storage it came from is written
// again.
DirectAddr from_sockaddr(const ngtcp2_addr& a) {
    DirectAddr out;
    std::memcpy(out.data(), a.addr, a.addrlen);
    out.resize(a.addrlen);
    return out;
}

QuicConn* self_of(void* user_data) { return static_cast<QuicConn*>(user_data); }

// Callbacks run inside ngtcp2 calls; an exception must never unwind through C.
template <typename F>
int guarded(const char* what, F&& f) {
    try {
        return f();
    } catch (...) {
        // Every type stops here, since any would unwind through ngtcp2. The callback failure
        // makes ngtcp2's call fail and the connection close with an internal error; that
        // close carries no text, so the exception is logged here.
        log_unpropagated(what);
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
}

// The stream offset is left unnamed because ngtcp2 delivers a stream's bytes in order and without
// gaps; on_stream_data can simply append.
int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
    return guarded("the QUIC stream data callback",
                   [&] { return self_of(ud)->on_stream_data(flags, id, data, len); });
}

int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
    return guarded("the QUIC stream open callback",
                   [&] { return self_of(ud)->on_stream_open(id); });
}

int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                    void* ud, void*) {
    return guarded("the QUIC stream close callback",
                   [&] { return self_of(ud)->on_stream_close(flags, id, code); });
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                    void*) {
    return guarded("the QUIC stream reset callback",
                   [&] { return self_of(ud)->on_stream_reset(id, code); });
}

int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud,
             void*) {
    return guarded("the QUIC acknowledgement callback",
                   [&] { return self_of(ud)->on_acked(id, offset, len); });
}

// The peer allowed more streams: this wakes open_stream, which waits on the same signal after
// NGTCP2_ERR_STREAM_ID_BLOCKED and tries again.
int cb_extend_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
    self_of(ud)->changed().notify();
    return 0;
}

int cb_handshake_completed(ngtcp2_conn*, void* ud) {
    return guarded("the QUIC handshake completion callback",
                   [&] { return self_of(ud)->on_handshake_completed(); });
}

int cb_handshake_confirmed(ngtcp2_conn*, void* ud) {
    return guarded("the QUIC handshake confirmation callback",
                   [&] { return self_of(ud)->on_handshake_confirmed(); });
}

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    base::crypto::random_bytes(std::span(dest, len));
}

int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
    return guarded("the QUIC new connection id callback",
                   [&] { return self_of(ud)->on_new_cid(cid, token, len); });
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    return guarded("the QUIC connection id removal callback",
                   [&] { return self_of(ud)->on_remove_cid(cid); });
}

int cb_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    self_of(ud)->on_stateless_reset();
    return 0;
}

// Lets the ngtcp2 crypto helper get from the TLS session to the connection, through the conn_ref_
// that the constructor fills and the start methods attach to the session.
ngtcp2_conn* cb_get_conn(ngtcp2_crypto_conn_ref* ref) { return self_of(ref->user_data)->ng(); }

int cb_verify(gnutls_session_t session) {
    // The ngtcp2 helper owns the session pointer; our connection sits behind its user data.
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    if (!ref) return -1;
    try {
        return self_of(ref->user_data)->verify_peer(session);
    } catch (...) {
        // GnuTLS calls this from C: nothing may unwind through it. -1 fails the handshake,
        // which is the safe answer to a peer we could not check; the cause is logged.
        log_unpropagated("checking the peer's certificate");
        return -1;
    }
}

// The two roles differ in how they begin and in when they count as established: a server settles
// that in handshake_completed, a client waits for handshake_confirmed, so that callback is set for
// clients alone.
ngtcp2_callbacks callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        cb.handshake_confirmed = cb_handshake_confirmed;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = cb_rand;
    cb.get_new_connection_id = cb_new_cid;
    cb.remove_connection_id = cb_remove_cid;
    cb.handshake_completed = cb_handshake_completed;
    cb.recv_stream_data = cb_recv_stream_data;
    cb.stream_open = cb_stream_open;
    cb.stream_close = cb_stream_close;
    cb.stream_reset = cb_stream_reset;
    cb.acked_stream_data_offset = cb_acked;
    cb.extend_max_local_streams_bidi = cb_extend_streams;
    cb.extend_max_local_streams_uni = cb_extend_streams;
    cb.recv_stateless_reset = cb_stateless_reset;
    return cb;
}

void settings_for(ngtcp2_settings& s, const EndpointOptions& o) {
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ts();
    s.max_tx_udp_payload_size = kMaxUdpPayload;
    // An unanswered dial ends by the caller's deadline or the idle time-out, not earlier.
    s.handshake_timeout = to_ns(o.idle_timeout);
}

// What we tell the peer it may send before we grant more. give_credit raises the data windows as
// the application reads, and forget_if_done raises the stream limits as streams are finished with.
void params_for(ngtcp2_transport_params& p, const EndpointOptions& o) {
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = o.limits.stream_window;
    p.initial_max_stream_data_bidi_remote = o.limits.stream_window;
    p.initial_max_stream_data_uni = o.limits.stream_window;
    p.initial_max_data = o.limits.connection_window;
    p.initial_max_streams_bidi = o.limits.max_streams_bidi;
    p.initial_max_streams_uni = o.limits.max_streams_uni;
    p.max_idle_timeout = to_ns(o.idle_timeout);
}

// Turns ngtcp2's record of a close into ours. The reason is copied, since it points into memory
// that ngtcp2 owns.
CloseInfo close_from(const ngtcp2_connection_close_error& e, bool by_peer) {
    CloseInfo info;
    info.by_peer = by_peer;
    info.code = e.error_code;
    if (e.reason && e.reasonlen) info.reason.assign(reinterpret_cast<const char*>(e.reason), e.reasonlen);
    switch (e.type) {
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
            info.kind = CloseInfo::Kind::Application;
            break;
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
            info.kind = CloseInfo::Kind::IdleTimeout;
            // Nobody sends an idle time-out, so it is not put down to the peer even when the
            // caller passed by_peer.
            info.by_peer = false;
            break;
        default:
            info.kind = CloseInfo::Kind::Transport;
            break;
    }
    return info;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SendBuffer

void SendBuffer::append(std::span<const std::uint8_t> data) {
    // Fills the last chunk before adding another. A new chunk is as large as the remaining data,
    // within 4 KiB and 64 KiB: 100,000 bytes on an empty buffer make one chunk of 65,536 and one
    // of 34,464. A chunk's bytes never move once written, which matters because ngtcp2 keeps
    // pointers to them until they are acknowledged.
    while (!data.empty()) {
        if (chunks_.empty() || chunks_.back().len == chunks_.back().cap) {
            std::size_t cap = std::clamp<std::size_t>(data.size(), 4 * 1024, 64 * 1024);
            if (!spare_.empty() && spare_.back().cap >= cap) {
                chunks_.push_back(std::move(spare_.back()));
                spare_.pop_back();
                chunks_.back().len = 0;
            } else {
                chunks_.push_back(
                    Chunk{std::make_unique_for_overwrite<std::uint8_t[]>(cap), cap, 0});
            }
        }
        Chunk& c = chunks_.back();
        std::size_t n = std::min(c.cap - c.len, data.size());
        std::memcpy(c.data.get() + c.len, data.data(), n);
        c.len += n;
        written += n;
        data = data.subspan(n);
    }
}

// Describes the bytes from `sent` on without copying them, in at most `max` pieces. With two full
// 4096-byte chunks, base_ 0 and sent 5000, the first chunk is skipped and the second gives 3192
// bytes from its position 904. When `max` cuts the list short, the caller must not take the end of
// the list for the end of the data.
std::size_t SendBuffer::unsent(ngtcp2_vec* out, std::size_t max) const {
    std::size_t count = 0;
    std::uint64_t off = base_;
    for (const Chunk& c : chunks_) {
        if (count == max) break;
        std::uint64_t end = off + c.len;
        if (end > sent) {
            std::uint64_t start = std::max(off, sent);
            out[count].base = c.data.get() + (start - off);
            out[count].len = static_cast<std::size_t>(end - start);
            ++count;
        }
        off = end;
    }
    return count;
}

// Frees chunks from the front once their last byte is acknowledged; a chunk acknowledged in part
// stays whole. Taking the maximum keeps `acked` from ever moving back.
void SendBuffer::ack_to(std::uint64_t offset) {
    acked = std::max(acked, offset);
    while (!chunks_.empty() && base_ + chunks_.front().len <= acked) {
        base_ += chunks_.front().len;
        // Up to two full-size chunks are kept for append, so a bulk transfer does not allocate 64
        // KiB again and again.
        if (spare_.size() < 2 && chunks_.front().cap == 64 * 1024) {
            spare_.push_back(std::move(chunks_.front()));
        }
        chunks_.pop_front();
    }
}

// Moves the offsets up to `written` instead of to zero: nothing counts as unsent or unacknowledged
// any more, while the stream position stays right. This frees the bytes, so ngtcp2 must be done
// with the stream.
void SendBuffer::clear() {
    chunks_.clear();
    spare_.clear();
    base_ = written;
    sent = written;
    acked = written;
}

// ---------------------------------------------------------------------------------------------
// Set-up

QuicConn::QuicConn(QuicEndpoint& ep, std::size_t socket, bool server)
    : ep_(&ep),
      io_(ep.io()),
      ex_(ep.io().get_executor()),
      socket_(socket),
      server_(server),
      timer_(ep.io()),
      changed_(ep.io().get_executor()) {
    // The TLS session will hold a pointer to conn_ref_, and through it to this object, so neither
    // may move after a start.
    conn_ref_.get_conn = cb_get_conn;
    conn_ref_.user_data = this;
}

void QuicConn::check_thread() const {
    // ngtcp2 connections are not thread-safe: everything runs on the endpoint's one thread.
    assert(io_.get_executor().running_in_this_thread());
}

// Either pointer may be null here, since a start can fail before it has made the connection or the
// session.
QuicConn::~QuicConn() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
}

// Prepares a client connection but sends nothing: the first packet goes out with the first flush,
// which the caller has to schedule. The expected id is stored before the handshake because
// verify_peer compares the peer's certificate with it.
void QuicConn::start_client(const DirectAddr& remote, const NodeId& expected,
                            const std::string& alpn, bool present_certificate) {
    remote_ = remote;
    expected_id_ = expected;
    alpn_ = alpn;
    ngtcp2_cid dcid = random_cid();
    ngtcp2_cid scid = random_cid();
    ngtcp2_path path{addr_of(ep_->local_addr(socket_)), addr_of(remote_), nullptr};
    auto cb = callbacks(false);
    ngtcp2_settings settings;
    settings_for(settings, ep_->options());
    ngtcp2_transport_params params;
    params_for(params, ep_->options());
    int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                    &settings, &params, nullptr, this);
    if (rv != 0) {
        // The destructor deletes conn_ when it is set, so a failed creation must leave it null.
        conn_ = nullptr;
        throw NetError(NetError::Kind::Handshake,
                       std::string("handshake failed: ") + ngtcp2_strerror(rv));
    }
    tls_ = ep_->tls().client_session(alpn, present_certificate, cb_verify);
    gnutls_session_set_ptr(tls_, &conn_ref_);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    // Our own id is what the server puts on its packets to us; without this entry the endpoint
    // could not match the replies to this connection.
    register_cid(scid);
}

// Creates the server side from a client's first packet and feeds that packet in. False means that
// the connection is not to be kept; where the client is owed a close, it has been sent by then.
bool QuicConn::start_server(const DirectAddr& remote, const ngtcp2_pkt_hd& hd,
                            std::span<const std::uint8_t> packet) {
    remote_ = remote;
    ngtcp2_cid scid = random_cid();
    ngtcp2_path path{addr_of(ep_->local_addr(socket_)), addr_of(remote_), nullptr};
    auto cb = callbacks(true);
    ngtcp2_settings settings;
    settings_for(settings, ep_->options());
    ngtcp2_transport_params params;
    params_for(params, ep_->options());
    // QUIC has the server repeat the id the client first addressed it by, and the client checks
    // it, so leaving this out would fail the handshake.
    params.original_dcid = hd.dcid;
    params.stateless_reset_token_present = 1;
    auto secret = ep_->reset_secret();
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(),
                                                     secret.size(), &scid) != 0) {
        return false;
    }
    // The client's source id becomes the destination of our packets, and scid is the id we ask the
    // client to use from now on.
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                               &params, nullptr, this) != 0) {
        conn_ = nullptr;
        return false;
    }
    try {
        tls_ = ep_->tls().server_session(ep_->alpns(), cb_verify);
    } catch (const NetError&) {
        return false;
    }
    gnutls_session_set_ptr(tls_, &conn_ref_);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);

    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, packet.data(), packet.size(), now_ts());
    if (rv != 0) {
        // A handshake we refuse (unknown ALPN, say) still owes the client its close, or the
        // dial would only end by time-out. Garbage and retries are dropped without a word.
        if (rv != NGTCP2_ERR_DROP_CONN && rv != NGTCP2_ERR_RETRY) {
            ngtcp2_connection_close_error ccerr;
            ngtcp2_connection_close_error_default(&ccerr);
            if (rv == NGTCP2_ERR_CRYPTO) {
                ngtcp2_connection_close_error_set_transport_error_tls_alert(
                    &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
            } else {
                ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
            }
            std::array<std::uint8_t, kMaxUdpPayload> buf{};
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_zero(&ps);
            ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(),
                                                                buf.size(), &ccerr, now_ts());
            // Sent directly and not through enter_closing: a refused connection does not stay
            // around to repeat its close.
            if (n > 0) ep_->send(socket_, remote_, std::span(buf.data(), static_cast<std::size_t>(n)));
        }
        return false;
    }
    register_cid(scid);
    // Until the client has seen our id it keeps addressing packets to the one it made up, a
    // repeated first packet for example, so both must lead here.
    register_cid(hd.dcid);
    return true;
}

void QuicConn::register_cid(const ngtcp2_cid& cid) {
    std::string key = cid_key(cid);
    // Remembered here as well, so that finish can take every id still in use out of the endpoint.
    cids_.push_back(key);
    ep_->add_cid(key, shared_from_this());
}

// ---------------------------------------------------------------------------------------------
// Packets in and out

void QuicConn::on_packet(const DirectAddr& from, std::span<const std::uint8_t> packet,
                         ngtcp2_tstamp received) {
    auto self = shared_from_this();
    switch (state_) {
        case State::Closed:
        case State::Draining:
            return;
        case State::Closing: {
            // Answer a peer that keeps sending with our close again, but not at its rate.
            ngtcp2_tstamp now = now_ts();
            if (ep_ && !close_packet_.empty() && now - last_close_sent_ > 50 * NGTCP2_MILLISECONDS) {
                last_close_sent_ = now;
                ep_->send(socket_, remote_, close_packet_);
            }
            return;
        }
        default:
            break;
    }
    // The peer's address is the one this packet came from, not remote_, which lets ngtcp2 notice
    // that the peer has moved.
    ngtcp2_path path{addr_of(ep_->local_addr(socket_)), addr_of(from), nullptr};
    ngtcp2_pkt_info pi{};
    const bool handshaking = state_ == State::Handshaking;
    // A flush in the middle of a batch (the handshake's last packet) must not see time run
    // backwards for the packets after it.
    const ngtcp2_tstamp ts = std::max(received, last_flush_ts_);
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, packet.data(), packet.size(), ts);
    if (rv != 0) {
        handle_error(rv);
        return;
    }
    if (handshaking && state_ == State::Established) {
        // HANDSHAKE_DONE must leave before the application can close: a client that sees the
        // close first never learns it was accepted, and a refusal would look like a failed dial.
        flush();
    } else {
        schedule_flush();
    }
}

// Posts the flush instead of running it, so several writes and packets handled in one go share it,
// and no flush starts inside an ngtcp2 callback. The flag allows one posted flush at a time and is
// cleared before the flush runs, so that the flush can post its successor.
void QuicConn::schedule_flush() {
    if (flush_posted_ || state_ == State::Closed) return;
    flush_posted_ = true;
    asio::post(ex_, [weak = weak_from_this()] {
        if (auto c = weak.lock()) {
            c->flush_posted_ = false;
            c->flush();
        }
    });
}

void QuicConn::mark_pending(const std::shared_ptr<QuicStream>& s) {
    // The flag mirrors membership in pending_, which keeps a stream from being queued twice.
    // Whoever takes a stream out of the queue must clear it.
    if (s->pending) return;
    s->pending = true;
    pending_.push_back(s);
}

// Writes packets until ngtcp2 has nothing more to send or may not send now, taking stream data
// from pending_ in order. Outside Handshaking and Established it does nothing, because then only
// the stored close packet may go out.
void QuicConn::flush() {
    if (state_ != State::Handshaking && state_ != State::Established) return;
    auto self = shared_from_this();
    const ngtcp2_tstamp ts = now_ts();
    last_flush_ts_ = ts;
    // A new round number makes the blocked marks of earlier flushes void, so no stream has to be
    // visited to clear them.
    ++round_;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::size_t packets = 0;
    std::size_t next = 0;  // index into pending_ of the stream being written
    std::optional<std::size_t> served;  // of the last stream that had bytes written
    bool more = false;

    // Packets of one size to one address go out together in one segmented send (GSO); a packet
    // shorter than the first ends a batch, as the kernel requires.
    if (batch_.size() < kMaxBatch * kMaxUdpPayload) batch_.resize(kMaxBatch * kMaxUdpPayload);
    std::size_t batch_len = 0;
    std::size_t segment = 0;
    DirectAddr batch_to;
    // The quantum is how much ngtcp2 wants sent in one burst. The clamp lets at least one packet
    // through and keeps a batch within batch_.
    const std::size_t quantum =
        std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_), kMaxUdpPayload, kMaxBatchBytes);
    auto send_batch = [&] {
        if (batch_len > 0 && ep_) {
            ep_->send(socket_, batch_to, std::span(batch_.data(), batch_len), segment);
        }
        batch_len = 0;
        segment = 0;
    };

    for (;;) {
        QuicStream* s = nullptr;
        while (next < pending_.size()) {
            QuicStream* c = pending_[next].get();
            // A stream blocked in this round is passed over, since asking again before the peer
            // grants more window would give the same answer.
            if (c->has_unsent() && c->blocked_round != round_) {
                s = c;
                break;
            }
            ++next;
        }
        std::array<ngtcp2_vec, 16> vec{};
        std::size_t vcnt = 0;
        // MORE lets ngtcp2 hold the packet open for frames of further streams; it then returns
        // NGTCP2_ERR_WRITE_MORE. Once no stream is left, the call with stream id -1 completes the
        // packet and also carries acknowledgements and other control frames.
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        std::int64_t sid = -1;
        if (s) {
            sid = s->id;
            vcnt = s->tx.unsent(vec.data(), vec.size());
            std::uint64_t offered = 0;
            for (std::size_t i = 0; i < vcnt; ++i) offered += vec[i].len;
            // FIN may go along only when the offered pieces reach the end of what was written. The
            // vector has 16 entries, so a long buffer may be offered in part, and a FIN then would
            // cut the stream short.
            if (s->fin_requested && s->tx.sent + offered == s->tx.written) {
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            }
        }
        // batch_len does not change while a packet is held open, so the repeated calls after
        // NGTCP2_ERR_WRITE_MORE get the same buffer, as ngtcp2 requires.
        std::uint8_t* dest = batch_.data() + batch_len;
        ngtcp2_ssize ndatalen = -1;
        ngtcp2_ssize nwrite =
            ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, kMaxUdpPayload, &ndatalen,
                                      flags, sid, vcnt ? vec.data() : nullptr, vcnt, ts);
        auto account = [&] {
            // A negative ndatalen means that no stream frame went into the packet. Zero is a real
            // result: a FIN without data, which must still reach the check below.
            if (!s || ndatalen < 0) return;
            if (ndatalen > 0) served = next;
            s->tx.sent += static_cast<std::uint64_t>(ndatalen);
            // FIN bookkeeping must follow every call that may have written it, including
            // NGTCP2_ERR_WRITE_MORE, or a second FIN is refused later.
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx.sent == s->tx.written) {
                s->fin_sent = true;
            }
        };
        if (nwrite < 0) {
            // The peer's window for this stream is used up. The others may still have room, so the
            // loop goes on with the next one.
            if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                s->blocked_round = round_;
                ++next;
                continue;
            }
            if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
                // The peer asked us to stop sending (we would have reset it ourselves otherwise).
                // The bytes stay until ngtcp2 closes the stream: frames it already took may
                // still point into them (a packet it is still filling, a retransmission), and
                // freeing them here let it read freed memory.
                if (s && !s->tx_reset) {
                    s->peer_stopped = true;
                    s->writable.notify();
                }
                ++next;
                continue;
            }
            if (nwrite == NGTCP2_ERR_WRITE_MORE) {
                account();
                continue;
            }
            send_batch();
            handle_error(static_cast<int>(nwrite));
            return;
        }
        account();
        // Either nothing is left to send or congestion control forbids it for now; unsent bytes
        // stay in their streams for a later flush.
        if (nwrite == 0) break;
        const auto n = static_cast<std::size_t>(nwrite);
        DirectAddr to = ps.path.remote.addrlen ? from_sockaddr(ps.path.remote) : remote_;
        if (batch_len > 0 && (to != batch_to || n > segment)) {
            // Starts a batch of its own: move it to the front once the others are out.
            std::array<std::uint8_t, kMaxUdpPayload> tmp{};
            std::memcpy(tmp.data(), dest, n);
            send_batch();
            std::memcpy(batch_.data(), tmp.data(), n);
        }
        if (batch_len == 0) {
            segment = n;
            batch_to = to;
        }
        batch_len += n;
        // With a segment of 1200, a packet of 700 closes the batch, as does the 44th full one. The
        // count also guarantees room: at most 43 segments stay behind, so another kMaxUdpPayload
        // bytes fit at dest.
        if (n < segment || batch_len + segment > quantum || batch_len / segment >= kMaxBatch) {
            send_batch();
        }
        if (++packets >= kMaxPacketsPerFlush) {
            more = true;
            break;
        }
    }
    send_batch();
    pace(ts);

    // Keep the streams that still have something to send, starting the next round with the one
    // after the last served, so no stream starves the others: a short answer opened beside a
    // bulk transfer goes out with the next flush, not once the transfer runs dry.
    std::deque<std::shared_ptr<QuicStream>> keep;
    // With A, B and C pending and B the last served, the next round's order is C, A, B. The modulo
    // below handles an index one past the end.
    const std::size_t first = served ? *served + 1 : next;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        auto& p = pending_[(first + i) % pending_.size()];
        if (p->has_unsent()) {
            keep.push_back(p);
        } else {
            // The stream leaves the queue here, so its next write or finish must be able to put it
            // back through mark_pending.
            p->pending = false;
        }
    }
    pending_.swap(keep);
    if (more) schedule_flush();
    arm_timer();
}

void QuicConn::pace(ngtcp2_tstamp ts) {
    // Before its first RTT sample this ngtcp2 spreads packets over the 333 ms initial RTT, so a
    // client's Finished waited some 20 ms behind its own Initial. Until a sample exists the
    // congestion window alone bounds the burst (at most the initial window, as RFC 9002 allows):
    // the bytes written so far are charged to a moment long past, which clears them without
    // delaying the next packet (and makes the timer fire once at once, which then finds only
    // the loss timer due).
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    ngtcp2_conn_update_pkt_tx_time(conn_, st.first_rtt_sample_ts == UINT64_MAX ? 0 : ts);
}

void QuicConn::send(const ngtcp2_path& path, std::span<const std::uint8_t> packet) {
    if (!ep_) return;
    DirectAddr to = path.remote.addrlen ? from_sockaddr(path.remote) : remote_;
    ep_->send(socket_, to, packet);
}

// ---------------------------------------------------------------------------------------------
// Timers and closes

void QuicConn::arm_timer() {
    if (state_ == State::Closed) return;
    // While closing or draining, the end of the wait is ours to keep; ngtcp2's own timers no
    // longer matter.
    ngtcp2_tstamp expiry = (state_ == State::Closing || state_ == State::Draining)
                               ? closing_deadline_
                               : ngtcp2_conn_get_expiry(conn_);
    if (expiry == armed_) return;
    // Moving the timer costs a system call for nearly every packet. A timer that fires early
    // only makes on_timer find nothing due and arm again, so an earlier one is left in place.
    if (armed_ != UINT64_MAX && expiry > armed_) return;
    armed_ = expiry;
    if (expiry == UINT64_MAX) {
        timer_.cancel();
        return;
    }
    // Setting a new time cancels the earlier wait, whose handler then sees an error and returns.
    timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
    timer_.async_wait([weak = weak_from_this(), expiry](const asio::error_code& ec) {
        if (ec) return;
        auto c = weak.lock();
        // A handler that was already queued when the timer moved arrives without an error. Its
        // expiry no longer equals armed_, which is how it is recognised and dropped.
        if (!c || c->armed_ != expiry) return;
        c->armed_ = UINT64_MAX;
        c->on_timer();
    });
}

void QuicConn::on_timer() {
    // finish makes the endpoint let go of this connection, so the object needs a reference of its
    // own until the method returns.
    auto self = shared_from_this();
    if (state_ == State::Closing || state_ == State::Draining) {
        if (now_ts() < closing_deadline_) {
            arm_timer();  // an earlier timer that was left in place
            return;
        }
        finish();
        return;
    }
    if (state_ == State::Closed) return;
    // Handles what is due, such as a lost packet or the idle time-out. Anything to be sent as a
    // result leaves with the flush below.
    int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
    if (rv != 0) {
        handle_error(rv);
        return;
    }
    flush();
}

// Sorts ngtcp2's errors by what the peer is still owed. A peer that closed gets silence while we
// drain; a dropped, timed out or version-refused connection ends at once; the rest send a close
// with the matching error code and then wait in Closing.
void QuicConn::handle_error(int liberr) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    switch (liberr) {
        case NGTCP2_ERR_DRAINING:
            enter_draining();
            return;
        case NGTCP2_ERR_DROP_CONN:
        case NGTCP2_ERR_RETRY:
            // A reason that is already recorded stays, here and below: the first cause is the one
            // the application gets to see.
            if (!close_) close_ = CloseInfo{CloseInfo::Kind::Transport, false, NGTCP2_INTERNAL_ERROR, ""};
            finish();
            return;
        case NGTCP2_ERR_IDLE_CLOSE:
        case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
            if (!close_) close_ = CloseInfo{CloseInfo::Kind::IdleTimeout, false, 0, ""};
            finish();
            return;
        case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
            if (!close_) close_ = CloseInfo{CloseInfo::Kind::Transport, true, 0, "version negotiation"};
            finish();
            return;
        case NGTCP2_ERR_CRYPTO: {
            std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
            // QUIC carries a TLS alert inside the transport error code. That is how a refused
            // protocol reaches the other side, where dial_error reads it back.
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
            break;
        }
        default:
            ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
            break;
    }
    close_transport(ccerr, CloseInfo{CloseInfo::Kind::Transport, false, ccerr.error_code, ""});
}

void QuicConn::close_transport(const ngtcp2_connection_close_error& ccerr, CloseInfo info) {
    std::array<std::uint8_t, kMaxUdpPayload> buf{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(),
                                                        buf.size(), &ccerr, now_ts());
    // Without a packet there is nothing to repeat to the peer, so the wait in Closing would serve
    // no purpose and the connection ends directly.
    if (n > 0) {
        enter_closing(std::move(info), std::span(buf.data(), static_cast<std::size_t>(n)));
    } else {
        if (!close_) close_ = std::move(info);
        finish();
    }
}

// Sends the close and keeps the packet, so that on_packet can repeat it without asking ngtcp2 for
// a new one. The reason is stored before wake_all, because the coroutines it wakes build their
// errors from it.
void QuicConn::enter_closing(CloseInfo info, std::span<const std::uint8_t> packet) {
    if (!close_) close_ = std::move(info);
    close_packet_.assign(packet.begin(), packet.end());
    last_close_sent_ = now_ts();
    if (ep_) ep_->send(socket_, remote_, close_packet_);
    state_ = State::Closing;
    // Three probe time-outs leave time for packets still on their way: with a PTO of 100 ms the
    // connection stays 300 ms and then finishes.
    closing_deadline_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
    wake_all();
    arm_timer();
}

// The peer has closed, so we send nothing more and only wait for stray packets to pass. After a
// stateless reset the reason is already set and is not replaced by ngtcp2's.
void QuicConn::enter_draining() {
    if (!close_) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
        close_ = close_from(ccerr, true);
    }
    state_ = State::Draining;
    closing_deadline_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
    wake_all();
    arm_timer();
}

void QuicConn::close_app(std::uint64_t code, std::string_view reason) {
    // Closing twice is harmless: after the first close, or once the connection is lost, this
    // returns and the recorded reason stays.
    if (state_ != State::Handshaking && state_ != State::Established) return;
    // The reason has to fit into the single close packet; text beyond the limit is cut off.
    reason = reason.substr(0, kMaxCloseReason);
    auto self = shared_from_this();
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    close_transport(ccerr,
                    CloseInfo{CloseInfo::Kind::Application, false, code, std::string(reason)});
}

// Ends the connection now: the peer gets one close packet if the connection was still running, and
// there is no wait in Closing to repeat it. A connection already closing or draining has its wait
// cut short.
void QuicConn::abandon(std::uint64_t transport_code) {
    if (state_ == State::Closed) return;
    auto self = shared_from_this();
    if (state_ == State::Handshaking || state_ == State::Established) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error(&ccerr, transport_code, nullptr, 0);
        close_transport(ccerr, CloseInfo{CloseInfo::Kind::Transport, false, transport_code, ""});
    }
    finish();
}

void QuicConn::endpoint_closing() {
    if (state_ == State::Closed) return;
    auto self = shared_from_this();
    if (state_ == State::Handshaking || state_ == State::Established) {
        close_app(0, "");
        // Has to come after close_app, which records an ordinary application close. The peer sees
        // that close with code 0, while lost turns this kind into the endpoint-closed error for
        // our own callers.
        close_ = CloseInfo{CloseInfo::Kind::EndpointClosed, false, 0, ""};
    }
    finish();
}

// The one way into Closed. The state is set before anything is called, so a nested call returns at
// the first line, and `self` keeps the object alive when the endpoint drops its reference.
void QuicConn::finish() {
    if (state_ == State::Closed) return;
    auto self = shared_from_this();
    if (!close_) close_ = CloseInfo{CloseInfo::Kind::Transport, false, NGTCP2_INTERNAL_ERROR, ""};
    state_ = State::Closed;
    armed_ = UINT64_MAX;
    timer_.cancel();
    for (auto& q : accept_q_) q.clear();
    // The flags are cleared along with the queue to keep the two in step.
    for (auto& p : pending_) p->pending = false;
    pending_.clear();
    wake_all();
    QuicEndpoint* ep = ep_;
    // Cleared before the endpoint is called: from here on the connection must not reach the
    // endpoint, and later sends test this pointer.
    ep_ = nullptr;
    if (ep) {
        for (const auto& key : cids_) ep->remove_cid(key);
        cids_.clear();
        ep->finished(this);
    }
}

// The waiting loops recheck the state after a wake, so waking one too many does no harm, while a
// missed one would leave its coroutine hanging.
void QuicConn::wake_all() {
    changed_.notify();
    if (watcher_) watcher_->notify();
    for (auto& [id, s] : streams_) s->wake();
}

DirectAddr QuicConn::remote_addr() const {
    // The peer may have moved (a NAT rebinding); ngtcp2 knows the path in use.
    if (conn_) {
        const ngtcp2_path* p = ngtcp2_conn_get_path(conn_);
        if (p && p->remote.addrlen) return from_sockaddr(p->remote);
    }
    return remote_;
}

// The error for calls on a connection that is no longer usable. Without a recorded reason, as
// during the handshake, it reports a plain transport loss with code 0.
NetError QuicConn::lost() const {
    if (close_) {
        if (close_->kind == CloseInfo::Kind::EndpointClosed) return NetError::endpoint_closed();
        return NetError::connection_lost(*close_);
    }
    return NetError::connection_lost(CloseInfo{CloseInfo::Kind::Transport, false, 0, ""});
}

// Explains a failed dial from the most specific cause to the least. The identity check comes first
// because a mismatch also fails the TLS handshake and would otherwise be reported as a mere
// handshake error.
NetError QuicConn::dial_error() const {
    if (identity_mismatch_) {
        return NetError(NetError::Kind::IdentityMismatch,
                        fmt::format("identity mismatch: dialled node {} but the peer is {}",
                                    expected_id_ ? expected_id_->short_hex() : "?",
                                    presented_id_ ? presented_id_->short_hex() : "unknown"),
                        close_);
    }
    if (close_ && close_->kind == CloseInfo::Kind::Transport) {
        if (close_->code == kTransportCryptoBase + kAlertNoApplicationProtocol) {
            return NetError(NetError::Kind::AlpnRefused,
                            fmt::format("the peer does not serve protocol \"{}\"", alpn_), close_);
        }
        // The 256 codes from the base up each stand for one TLS alert. Codes outside that range
        // are not about the handshake's cryptography and fall through to lost.
        if (close_->code >= kTransportCryptoBase && close_->code < kTransportCryptoBase + 0x100) {
            return NetError(NetError::Kind::Handshake, "handshake failed: " + close_->to_string(),
                            close_);
        }
    }
    return lost();
}

// ---------------------------------------------------------------------------------------------
// ngtcp2 events

int QuicConn::verify_peer(gnutls_session_t session) {
    // Kept even when the check fails, so that dial_error can name the node that answered.
    // remote_id_ is set only after the check has passed.
    presented_id_ = peer_node_id(session);
    if (!presented_id_) return -1;
    // A server has no expected id and accepts any peer whose certificate yields a node id; the
    // mismatch flag is therefore only ever set on a dial.
    if (expected_id_ && *expected_id_ != *presented_id_) {
        identity_mismatch_ = true;
        return -1;
    }
    remote_id_ = presented_id_;
    return 0;
}

int QuicConn::on_handshake_completed() {
    alpn_ = selected_alpn(tls_);
    // A connection without a known peer or an agreed protocol is of no use to the application, so
    // it fails here even though TLS itself succeeded.
    if (!remote_id_ || alpn_.empty()) return NGTCP2_ERR_CALLBACK_FAILURE;
    tls_done_ = true;
    // The server has judged the client's certificate by now and can go ahead. A client stays in
    // Handshaking until on_handshake_confirmed.
    if (server_) {
        state_ = State::Established;
        established_once_ = true;
        if (ep_) ep_->established(shared_from_this());
        changed_.notify();
        if (watcher_) watcher_->notify();
    }
    return 0;
}

int QuicConn::on_handshake_confirmed() {
    // A TLS 1.3 client finishes before the server has judged its certificate; only the server's
    // HANDSHAKE_DONE says the connection was accepted.
    state_ = State::Established;
    established_once_ = true;
    changed_.notify();
    if (watcher_) watcher_->notify();
    return 0;
}

std::shared_ptr<QuicStream> QuicConn::stream(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<QuicStream> QuicConn::remote_stream(std::int64_t id) {
    if (auto s = stream(id)) return s;
    // A stream of our own that is not in streams_ has been forgotten already. Creating it again
    // would offer it to accept_stream as if the peer had opened it.
    if (ngtcp2_conn_is_local_stream(conn_, id)) return nullptr;
    bool bidi = ngtcp2_is_bidi_stream(id) != 0;
    auto s = std::make_shared<QuicStream>(ex_, id, bidi, false);
    // Marks the stream as held by the accept queue. It has no handles yet, and without the mark
    // forget_if_done would drop it before the application has seen it.
    s->queued = true;
    streams_[id] = s;
    accept_q_[bidi ? 1 : 0].push_back(s);
    ++open_streams_;
    update_keep_alive();
    changed_.notify();
    return s;
}

int QuicConn::on_stream_open(std::int64_t id) {
    auto s = remote_stream(id);
    // forget_if_done returns a stream's place in the peer's limit only when this flag is set.
    if (s) s->opened_by_callback = true;
    return 0;
}

int QuicConn::on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                             std::size_t len) {
    auto s = stream(id);
    if (!s) s = remote_stream(id);
    if (!s) return 0;
    if (s->rx_stopped || s->rx_reset) {
        // Nobody will read these; give their connection credit straight back.
        ngtcp2_conn_extend_max_offset(conn_, len);
    } else if (len > 0) {
        // Bytes may go straight into a waiting reader's buffer only while rx is empty, or they
        // would overtake older ones. With a 1000-byte buffer and 1200 bytes arriving, 1000 land
        // there and 200 go on to the chunks below.
        if (s->rx.empty() && s->rx_direct_len < s->rx_direct.size()) {
            const std::size_t n = std::min(len, s->rx_direct.size() - s->rx_direct_len);
            std::memcpy(s->rx_direct.data() + s->rx_direct_len, data, n);
            s->rx_direct_len += n;
            data += n;
            len -= n;
        }
    }
    if (len > 0 && !s->rx_stopped && !s->rx_reset) {
        // Small frames share a chunk: with frames of 1200 bytes, 54 fit into the 65,536 and the
        // 55th starts a new one.
        if (!s->rx.empty() && s->rx.back().size() + len <= kRxChunk) {
            s->rx.back().insert(s->rx.back().end(), data, data + len);
        } else {
            Bytes chunk = std::move(s->rx_spare);
            chunk.clear();
            // A stream that already holds data is likely a bulk one: give it a full chunk.
            chunk.reserve(std::max(len, s->rx_buffered > 0 ? kRxChunk : std::size_t{4096}));
            chunk.assign(data, data + len);
            s->rx.push_back(std::move(chunk));
        }
        s->rx_buffered += len;
    }
    // Only notes that the end has arrived; read reports it once the buffered bytes are used up.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
    s->readable.notify();
    return 0;
}

int QuicConn::on_stream_reset(std::int64_t id, std::uint64_t code) {
    auto s = stream(id);
    if (!s) s = remote_stream(id);
    if (!s) return 0;
    // A second reset for the stream must not replace the code or return the credit twice.
    if (!s->rx_reset) {
        s->rx_reset = code;
        // The discarded bytes were counted against the window shared by all streams. Without this
        // refund each reset would shrink that window for good.
        ngtcp2_conn_extend_max_offset(conn_, s->rx_buffered + s->rx_direct_len);
        // The waiting reader then finds zero bytes, goes round its loop and throws the reset
        // error.
        s->rx_direct_len = 0;
        s->rx.clear();
        s->rx_head = 0;
        s->rx_buffered = 0;
    }
    s->readable.notify();
    return 0;
}

// ngtcp2 is done with the stream and keeps no pointers into its data. The stream object stays as
// long as handles or the accept queue need it, so received bytes can still be read.
int QuicConn::on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code) {
    auto s = stream(id);
    if (!s) return 0;
    s->ng_closed = true;
    if (open_streams_ > 0) --open_streams_;
    update_keep_alive();
    const bool sends = s->bidi || s->local;
    // This test must run before tx.clear below, which sets acked equal to written.
    if (sends && !s->tx_reset && !(s->fin_sent && s->tx.acked == s->tx.written)) {
        // The sending half ended without our FIN being acknowledged and without our reset: the
        // peer stopped it.
        s->peer_stopped = true;
        if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) s->peer_stop_code = code;
    }
    s->tx.clear();
    s->wake();
    forget_if_done(s);
    return 0;
}

int QuicConn::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
    if (auto s = stream(id)) {
        // The callback reports the newly acknowledged range and ack_to wants its end: offset 4096
        // with length 1000 frees data up to 5096. The notify lets a writer that was stopped by the
        // cap continue.
        s->tx.ack_to(offset + len);
        s->writable.notify();
    }
    return 0;
}

// Makes a further id by which the peer may address us. The reset token is derived from the
// endpoint's secret and the id, so it can be computed again from these two.
int QuicConn::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
    cid->datalen = len;
    base::crypto::random_bytes(std::span(cid->data, len));
    auto secret = ep_ ? ep_->reset_secret() : std::span<const std::uint8_t>();
    // After finish there is no endpoint and hence no secret; failing the callback is then the only
    // way out.
    if (secret.empty() ||
        ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    register_cid(*cid);
    return 0;
}

int QuicConn::on_remove_cid(const ngtcp2_cid* cid) {
    std::string key = cid_key(*cid);
    std::erase(cids_, key);
    if (ep_) ep_->remove_cid(key);
    return 0;
}

void QuicConn::on_stateless_reset() {
    // Records the reason alone. The state changes when ngtcp2's read call reports draining, and
    // enter_draining keeps what is set here.
    if (!close_) close_ = CloseInfo{CloseInfo::Kind::StatelessReset, true, 0, ""};
}

// Keeps the path alive only while streams are open; a connection without streams may run into the
// idle time-out. ngtcp2 is told only when the answer changes.
void QuicConn::update_keep_alive() {
    bool want = open_streams_ > 0 && ep_;
    if (want == keep_alive_on_ || !conn_) return;
    keep_alive_on_ = want;
    ngtcp2_conn_set_keep_alive_timeout(conn_, want ? to_ns(ep_->options().keep_alive) : 0);
}

// ---------------------------------------------------------------------------------------------
// Streams for the application

asio::awaitable<std::shared_ptr<QuicStream>> QuicConn::open_stream(bool bidi) {
    check_thread();
    auto self = shared_from_this();
    for (;;) {
        if (state_ != State::Established) throw lost();
        std::int64_t id = -1;
        int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                      : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
        if (rv == 0) {
            auto s = std::make_shared<QuicStream>(ex_, id, bidi, true);
            // One handle for each direction the application will hold; release_send and
            // release_recv take them off again.
            s->handles = bidi ? 2 : 1;
            streams_[id] = s;
            ++open_streams_;
            update_keep_alive();
            schedule_flush();
            co_return s;
        }
        // Only a used-up stream limit is worth waiting for, since the peer can raise it. Other
        // errors would come back on each try.
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
            throw NetError::connection_lost(
                CloseInfo{CloseInfo::Kind::Transport, false, NGTCP2_INTERNAL_ERROR, ""});
        }
        co_await changed_.wait();
    }
}

// Takes the oldest waiting stream of the wanted kind. The state is checked first, so streams still
// queued when the connection goes down are not handed out.
asio::awaitable<std::shared_ptr<QuicStream>> QuicConn::accept_stream(bool bidi) {
    check_thread();
    auto self = shared_from_this();
    auto& q = accept_q_[bidi ? 1 : 0];
    for (;;) {
        if (state_ != State::Established) throw lost();
        if (!q.empty()) {
            auto s = q.front();
            q.pop_front();
            // The queue's hold and the new handles change over without a suspension in between, so
            // the stream is never without an owner in the eyes of forget_if_done.
            s->queued = false;
            s->handles += bidi ? 2 : 1;
            co_return s;
        }
        co_await changed_.wait();
    }
}

// Copies bytes into the send buffer and returns how many it took, which may be fewer than offered;
// the caller has to loop. A return says nothing about delivery.
asio::awaitable<std::size_t> QuicConn::write(QuicStream& s, std::span<const std::uint8_t> data) {
    check_thread();
    auto self = shared_from_this();
    for (;;) {
        // Our own finish or reset is reported before a stop from the peer, and that before a lost
        // connection, so the caller learns the cause nearest to the stream.
        if (s.fin_requested || s.tx_reset) throw NetError::stream_closed();
        if (s.peer_stopped) throw NetError::stream_stopped(s.peer_stop_code);
        if (state_ != State::Established) throw lost();
        if (data.empty()) co_return 0;
        // Hold at most what the peer lets us have in flight on this stream: the writer blocks
        // instead of our buffer growing while the receiver does not read.
        const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn_);
        std::uint64_t cap = kMinSendBuffer;
        if (peer) {
            // The peer names its limits from its own side: a stream we opened is "remote" to it,
            // one it opened is "local".
            std::uint64_t w = !s.bidi   ? peer->initial_max_stream_data_uni
                              : s.local ? peer->initial_max_stream_data_bidi_remote
                                        : peer->initial_max_stream_data_bidi_local;
            cap = std::max(cap, w);
        }
        if (s.tx.held() < cap) {
            // With a cap of 16,384 and 10,000 bytes still held, a write of 20,000 takes 6,384 and
            // leaves the rest to the next call.
            std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(cap - s.tx.held(), data.size()));
            s.tx.append(data.first(n));
            mark_pending(stream(s.id));
            schedule_flush();
            co_return n;
        }
        co_await s.writable.wait();
    }
}

asio::awaitable<std::optional<std::size_t>> QuicConn::read(QuicStream& s,
                                                           std::span<std::uint8_t> buf) {
    check_thread();
    auto self = shared_from_this();
    for (;;) {
        // Buffered bytes and the clean end are looked at before the connection state, so whatever
        // arrived ahead of a close can still be read.
        if (s.rx_stopped) throw NetError::stream_closed();
        if (s.rx_reset) throw NetError::stream_reset(*s.rx_reset);
        if (s.rx_buffered > 0) {
            if (buf.empty()) co_return 0;
            std::size_t n = 0;
            while (n < buf.size() && !s.rx.empty()) {
                Bytes& front = s.rx.front();
                // rx_head is how far the front chunk has been read, which avoids moving its bytes.
                // With 1000 bytes left in it and a 1500-byte buffer, this takes 1000, drops the
                // chunk and takes 500 from the next.
                std::size_t take = std::min(buf.size() - n, front.size() - s.rx_head);
                std::memcpy(buf.data() + n, front.data() + s.rx_head, take);
                n += take;
                s.rx_head += take;
                if (s.rx_head == front.size()) {
                    // A full-size chunk is kept as the spare that on_stream_data fills next, so a
                    // steady bulk read needs few allocations.
                    if (front.capacity() >= kRxChunk) s.rx_spare = std::move(front);
                    s.rx.pop_front();
                    s.rx_head = 0;
                }
            }
            s.rx_buffered -= n;
            give_credit(s, n);
            co_return n;
        }
        if (s.rx_fin) {
            // nullopt means the end of the stream, while 0 means an empty buffer. The flag tells
            // release_recv that there is nothing left to stop.
            s.rx_eof_seen = true;
            co_return std::nullopt;
        }
        if (state_ != State::Established) throw lost();
        if (buf.empty()) co_return 0;
        if (!s.rx_direct.empty()) {
            // Someone else is already waiting with a buffer.
            co_await s.readable.wait();
            continue;
        }
        // Offers the caller's buffer to on_stream_data, which saves a copy. The buffer must stay
        // valid until the wait ends, and rx_direct must be cleared on each way out, or later data
        // would be written into memory the caller has taken back.
        s.rx_direct = buf;
        s.rx_direct_len = 0;
        std::exception_ptr failed;
        try {
            co_await s.readable.wait();
        } catch (...) {
            failed = std::current_exception();
        }
        const std::size_t got = s.rx_direct_len;
        s.rx_direct = {};
        s.rx_direct_len = 0;
        if (failed) {
            // A cancelled read must not lose what already landed in its buffer: it goes back in
            // front of anything that came after it.
            if (got > 0) {
                s.rx.emplace_front(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
                s.rx_head = 0;
                s.rx_buffered += got;
            }
            std::rethrow_exception(failed);
        }
        // Zero bytes after a wake means that something else happened, an end, a reset or a lost
        // connection perhaps; the loop checks them again from the top.
        if (got > 0) {
            give_credit(s, got);
            co_return got;
        }
    }
}

void QuicConn::give_credit(QuicStream& s, std::size_t n) {
    if (state_ != State::Established || n == 0) return;
    // Credit only as the application reads: what a peer can make us buffer stays bounded.
    if (!s.ng_closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
    // The new limits travel in a packet, so a flush is needed even when we have no data to send.
    ngtcp2_conn_extend_max_offset(conn_, n);
    schedule_flush();
}

// Asks for the end of the stream after the bytes already buffered. It marks the stream pending
// even when no data is left, since the FIN itself still has to be sent.
void QuicConn::finish(QuicStream& s) {
    if (s.fin_requested || s.tx_reset || s.peer_stopped || state_ != State::Established) return;
    s.fin_requested = true;
    mark_pending(stream(s.id));
    schedule_flush();
}

void QuicConn::reset(QuicStream& s, std::uint64_t code) {
    if (s.tx_reset || s.peer_stopped || s.ng_closed || state_ != State::Established) return;
    // The peer has everything including the end, so there is nothing left to take back.
    if (s.fin_sent && s.tx.acked == s.tx.written) return;
    ngtcp2_conn_shutdown_stream_write(conn_, s.id, code);
    s.tx_reset = true;
    // Kept until the stream closes, as after a stop from the peer.
    s.writable.notify();
    schedule_flush();
}

// Gives up reading. What has arrived is thrown away and its credit returned, and on_stream_data
// does the same for bytes that come later, so an ignored stream cannot use up the connection's
// window.
void QuicConn::stop(QuicStream& s, std::uint64_t code) {
    if (s.rx_stopped || s.rx_reset || s.rx_eof_seen || state_ != State::Established) return;
    s.rx_stopped = true;
    // Once the end has arrived the peer has nothing more to send, and asking it to stop would be
    // pointless.
    if (!s.rx_fin && !s.ng_closed) ngtcp2_conn_shutdown_stream_read(conn_, s.id, code);
    ngtcp2_conn_extend_max_offset(conn_, s.rx_buffered + s.rx_direct_len);
    s.rx_direct_len = 0;
    s.rx.clear();
    s.rx_head = 0;
    s.rx_buffered = 0;
    s.readable.notify();
    schedule_flush();
}

void QuicConn::release_send(const std::shared_ptr<QuicStream>& s) {
    // A send side dropped without finish is reset, so the peer sees a broken stream and does not
    // take the data for complete.
    if (!s->fin_requested && !s->tx_reset && !s->peer_stopped) reset(*s, 0);
    --s->handles;
    forget_if_done(s);
}

void QuicConn::release_recv(const std::shared_ptr<QuicStream>& s) {
    // The counterpart on the receiving side: a peer whose data nobody will read is told to stop,
    // unless the stream has ended already.
    if (!s->rx_eof_seen && !s->rx_reset && !s->rx_stopped) stop(*s, 0);
    --s->handles;
    forget_if_done(s);
}

void QuicConn::forget_if_done(const std::shared_ptr<QuicStream>& s) {
    // Called from both releases and from on_stream_close, because the last handle may go before or
    // after ngtcp2 closes the stream. Whichever comes second removes it.
    if (s->handles > 0 || s->queued) return;
    const bool alive = state_ == State::Established;
    // On a running connection ngtcp2 may still need the send buffer, so the stream waits for its
    // close. On a dead one that close may never come.
    if (!s->ng_closed && alive) return;
    // Only the call that really removes the stream goes on, which keeps the peer from getting its
    // place back twice.
    if (streams_.erase(s->id) == 0) return;
    // A stream the peer opened counts against its limit until we are done with it here, so a
    // peer cannot pile up streams faster than the application takes them.
    if (alive && !s->local && s->opened_by_callback) {
        if (s->bidi) {
            ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
        } else {
            ngtcp2_conn_extend_max_streams_uni(conn_, 1);
        }
        schedule_flush();
    }
}

// ---------------------------------------------------------------------------------------------
// Handles

namespace {

// Forwards to the connection and shares ownership of connection and stream, so both outlast the
// handle's use of them.
class QuicSend final : public net::detail::SendImpl {
public:
    QuicSend(std::shared_ptr<QuicConn> c, std::shared_ptr<QuicStream> s)
        : c_(std::move(c)), s_(std::move(s)) {}
    std::uint64_t id() const override { return static_cast<std::uint64_t>(s_->id); }
    asio::awaitable<std::size_t> write(std::span<const std::uint8_t> data) override {
        // Local copies live in the coroutine frame: a write that is suspended keeps connection and
        // stream alive even if this object goes away meanwhile.
        auto c = c_;
        auto s = s_;
        co_return co_await c->write(*s, data);
    }
    void finish() override { c_->finish(*s_); }
    void reset(std::uint64_t code) override { c_->reset(*s_, code); }
    void release() noexcept override {
        try {
            c_->release_send(s_);
        } catch (...) {
            // Releases run from handle destructors, so nothing may leave; a stream that could
            // not be reset or forgotten here is logged rather than lost without a word.
            log_unpropagated("releasing the send side of a QUIC stream");
        }
    }

private:
    std::shared_ptr<QuicConn> c_;
    std::shared_ptr<QuicStream> s_;
};

class QuicRecv final : public net::detail::RecvImpl {
public:
    QuicRecv(std::shared_ptr<QuicConn> c, std::shared_ptr<QuicStream> s)
        : c_(std::move(c)), s_(std::move(s)) {}
    std::uint64_t id() const override { return static_cast<std::uint64_t>(s_->id); }
    asio::awaitable<std::optional<std::size_t>> read(std::span<std::uint8_t> buf) override {
        // The same precaution as in QuicSend::write, for a read that is suspended.
        auto c = c_;
        auto s = s_;
        co_return co_await c->read(*s, buf);
    }
    void stop(std::uint64_t code) override { c_->stop(*s_, code); }
    void release() noexcept override {
        try {
            c_->release_recv(s_);
        } catch (...) {
            // As for the send side: called from a destructor, so the failure is logged.
            log_unpropagated("releasing the receive side of a QUIC stream");
        }
    }

private:
    std::shared_ptr<QuicConn> c_;
    std::shared_ptr<QuicStream> s_;
};

}  // namespace

QuicConnection::~QuicConnection() {
    try {
        conn_->close_app(0, "");
    } catch (...) {
        // A destructor must not throw. A close that failed leaves the peer to its idle
        // time-out, which the log line explains.
        log_unpropagated("closing a dropped QUIC connection");
    }
}

// A relayed connection reports its relay and no address, since remote_addr would give the
// synthetic address that exists only inside this endpoint.
PathInfo QuicConnection::path() const {
    if (conn_->relay()) return PathInfo{PathInfo::Kind::Relayed, std::nullopt, conn_->relay()};
    return PathInfo{PathInfo::Kind::Direct, conn_->remote_addr(), std::nullopt};
}

// Waits until the peer's limit allows another stream. Both handles share one QuicStream, matching
// the two that open_stream counted.
asio::awaitable<BiStream> QuicConnection::open_bi() {
    auto c = conn_;
    auto s = co_await c->open_stream(true);
    auto self = shared_from_this();
    co_return BiStream{SendStream(std::make_shared<QuicSend>(c, s), self),
                       RecvStream(std::make_shared<QuicRecv>(c, s), self)};
}

asio::awaitable<SendStream> QuicConnection::open_uni() {
    auto c = conn_;
    auto s = co_await c->open_stream(false);
    co_return SendStream(std::make_shared<QuicSend>(c, s), shared_from_this());
}

asio::awaitable<BiStream> QuicConnection::accept_bi() {
    auto c = conn_;
    auto s = co_await c->accept_stream(true);
    auto self = shared_from_this();
    co_return BiStream{SendStream(std::make_shared<QuicSend>(c, s), self),
                       RecvStream(std::make_shared<QuicRecv>(c, s), self)};
}

asio::awaitable<RecvStream> QuicConnection::accept_uni() {
    auto c = conn_;
    auto s = co_await c->accept_stream(false);
    co_return RecvStream(std::make_shared<QuicRecv>(c, s), shared_from_this());
}

void QuicConnection::close(std::uint64_t code, std::string_view reason) {
    conn_->close_app(code, reason);
}

// Returns at once when a reason is already recorded. Otherwise it waits on the signal that is also
// notified for new streams and raised limits, hence the loop.
asio::awaitable<CloseInfo> QuicConnection::closed() {
    auto c = conn_;
    while (!c->close_info()) co_await c->changed().wait();
    co_return *c->close_info();
}

}  // namespace norvex::net::quic
