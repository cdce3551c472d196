/*
 * Turns relay messages into framed bytes and back. The frame writers go through append_frame,
 * while the read functions take a body that FrameReader::next() has cut from the stream and throw
 * ProtocolError when it is malformed. FrameReader keeps received bytes in one buffer, with start_
 * and end_ marking the unread part. The caller reads into prepare(), reports the count to
 * commit(), takes the HTTP head once with http_head(), then calls next() until it returns nullopt.
 * Frame bodies point into that buffer, so they must be used or copied before the next prepare().
 */
#include "net/relay/frame.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/codec/record.hpp"
#include "base/crypto/ed25519.hpp"

namespace norvex::net::relay {
namespace {

constexpr std::string_view kAuthContext = "norvex-relay-auth-v1";

// The length goes out high byte first, whatever the host's byte order: a body of 1532 bytes gives
// 00 00 05 fc. No limit is applied here, so callers keep len within kMaxFrameBody or the reading
// side throws.
void put_header(Bytes& out, FrameType type, std::size_t len) {
    out.push_back(static_cast<std::uint8_t>(type));
    out.push_back(static_cast<std::uint8_t>(len >> 24));
    out.push_back(static_cast<std::uint8_t>(len >> 16));
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len));
}

bool iequal(std::string_view a, std::string_view b) {
    // The sizes come first because std::equal reads b for as many characters as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values other than EOF, and a plain char above
               // 0x7f can be negative.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

void append_frame(Bytes& out, FrameType type, std::span<const std::uint8_t> part1,
                  std::span<const std::uint8_t> part2) {
    // The parts must not point into out: appending can reallocate it and leave them dangling.
    put_header(out, type, part1.size() + part2.size());
    out.insert(out.end(), part1.begin(), part1.end());
    out.insert(out.end(), part2.begin(), part2.end());
}

Bytes server_hello(const Nonce& nonce) {
    std::uint8_t version = kProtocolVersion;
    Bytes out;
    append_frame(out, FrameType::ServerHello, std::span(&version, 1), nonce);
    return out;
}

Nonce read_server_hello(std::span<const std::uint8_t> body) {
    // Checked before the size, so a hello from another version is reported as such even if its
    // body has another length.
    if (body.empty() || body[0] != kProtocolVersion) {
        throw ProtocolError("the relay speaks another protocol version");
    }
    if (body.size() != 1 + sizeof(Nonce)) throw ProtocolError("malformed relay hello");
    Nonce n;
    std::copy(body.begin() + 1, body.end(), n.begin());
    return n;
}

// 20 bytes of context, 32 of nonce and 32 of id make 84 bytes, and the fixed lengths leave no
// doubt where a field ends. The context keeps the signature from fitting other uses of the key,
// and the nonce ties it to one hello.
Bytes auth_message(const Nonce& nonce, const RawId& id) {
    Bytes m(kAuthContext.size() + nonce.size() + id.size());
    std::memcpy(m.data(), kAuthContext.data(), kAuthContext.size());
    std::memcpy(m.data() + kAuthContext.size(), nonce.data(), nonce.size());
    std::memcpy(m.data() + kAuthContext.size() + nonce.size(), id.data(), id.size());
    return m;
}

Bytes client_auth(const SecretKey& key, const Nonce& nonce, const RelayToken& token) {
    const RawId id = key.public_key().bytes();
    auto sig = key.sign(auth_message(nonce, id));
    base::codec::RecordWriter w(32 + 64 + 2 + token.bytes().size());
    w.raw(id);
    w.raw(sig);
    w.bytes(token.bytes());
    Bytes out;
    append_frame(out, FrameType::ClientAuth, w.buffer());
    // The frame holds the token: wipe the writer's copy rather than leave it in freed memory.
    Bytes scratch = w.take();
    base::crypto::secure_wipe(scratch.data(), scratch.size());
    return out;
}

// The message is rebuilt from the id in the frame, so the signature has to come from that id's own
// key. The nonce must be the one sent on this same connection.
bool ClientAuth::signature_valid(const Nonce& nonce) const {
    return base::crypto::ed25519_verify(id.bytes(), auth_message(nonce, id.bytes()), signature);
}

// Reads the fields in the order client_auth writes them. The signature is not checked here: the
// caller does that with signature_valid().
ClientAuth read_client_auth(std::span<const std::uint8_t> body) {
    try {
        base::codec::RecordReader r(body);
        auto id_bytes = r.raw_array<32>();
        auto sig = r.raw_array<64>();
        auto token = r.bytes_view();
        // Nothing may follow the token, and a token of 1024 bytes passes where 1025 do not.
        if (!r.empty() || token.size() > kMaxToken) throw ProtocolError("malformed client auth");
        auto id = NodeId::from_bytes(id_bytes);
        if (!id) throw ProtocolError("client id is not a valid key");
        return ClientAuth{*id, sig,
                          RelayToken(std::string_view(reinterpret_cast<const char*>(token.data()),
                                                      token.size()))};
    } catch (const base::codec::RecordError&) {
        throw ProtocolError("malformed client auth");
    }
}

void append_datagram(Bytes& out, FrameType type, const RawId& peer,
                     std::span<const std::uint8_t> data) {
    append_frame(out, type, peer, data);
}

Datagram read_datagram(std::span<const std::uint8_t> body) {
    // Sizes 33 to 1532 pass; an id with no data behind it is refused.
    if (body.size() <= 32 || body.size() > 32 + kMaxDatagram) {
        throw ProtocolError("malformed datagram frame");
    }
    Datagram d;
    std::memcpy(d.peer.data(), body.data(), 32);
    // A view into body, unlike the peer id, which is copied.
    d.data = body.subspan(32);
    return d;
}

RawId read_peer_gone(std::span<const std::uint8_t> body) {
    if (body.size() != 32) throw ProtocolError("malformed peer-gone frame");
    RawId id;
    std::memcpy(id.data(), body.data(), 32);
    return id;
}

std::string text_of(std::span<const std::uint8_t> body) {
    // Texts from the other side end up in status lines: printable ASCII only, and short.
    std::string out;
    for (std::uint8_t c : body.first(std::min<std::size_t>(body.size(), 200))) {
        out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
    return out;
}

std::span<std::uint8_t> FrameReader::prepare() {
    constexpr std::size_t kMinRoom = 4 * 1024;
    if (start_ == end_) start_ = end_ = 0;
    // Moving the unread bytes to the front is tried before growing. With a buffer of 32768, start_
    // 30000 and end_ 30100, only 2668 bytes are free; moving 100 bytes frees 32668.
    if (buf_.size() - end_ < kMinRoom && start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    // Callers take every whole frame before reading again, so what stays is one partial frame
    // (or HTTP head) within the limits: the buffer stays bounded.
    if (buf_.size() - end_ < kMinRoom) buf_.resize(buf_.size() * 2);
    return std::span(buf_).subspan(end_);
}

void FrameReader::commit(std::size_t n) { end_ += n; }

std::optional<Frame> FrameReader::next() {
    std::size_t avail = end_ - start_;
    if (avail < kFrameHeaderSize) return std::nullopt;
    const std::uint8_t* p = buf_.data() + start_;
    // Widened before shifting: a byte of 0x80 or more, promoted to a 32-bit int, would turn
    // negative at << 24.
    std::size_t len = (std::size_t{p[1]} << 24) | (std::size_t{p[2]} << 16) |
                      (std::size_t{p[3]} << 8) | std::size_t{p[4]};
    // Tested before waiting for the body, so the five header bytes are enough to refuse it.
    if (len > kMaxFrameBody) throw ProtocolError("frame exceeds 65536 bytes");
    if (avail < kFrameHeaderSize + len) return std::nullopt;
    Frame f{static_cast<FrameType>(p[0]), std::span(p + kFrameHeaderSize, len)};
    start_ += kFrameHeaderSize + len;
    return f;
}

std::optional<std::string> FrameReader::http_head() {
    std::string_view have(reinterpret_cast<const char*>(buf_.data() + start_), end_ - start_);
    auto pos = have.find("\r\n\r\n");
    if (pos == std::string_view::npos) {
        if (have.size() > kMaxHttpHead) throw ProtocolError("HTTP head too large");
        return std::nullopt;
    }
    // A head that arrives complete in one read does not pass through the check above, so its size
    // is tested here too.
    if (pos + 4 > kMaxHttpHead) throw ProtocolError("HTTP head too large");
    std::string head(have.substr(0, pos + 4));
    start_ += pos + 4;
    return head;
}

std::optional<std::string> http_header(std::string_view head, std::string_view name) {
    // Starting at the first line end skips the request or status line. The first header with a
    // matching name wins.
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
        std::size_t begin = pos + 2;
        std::size_t end = head.find("\r\n", begin);
        std::string_view line = head.substr(begin, end - begin);
        auto colon = line.find(':');
        if (colon != std::string_view::npos && iequal(trim(line.substr(0, colon)), name)) {
            return std::string(trim(line.substr(colon + 1)));
        }
        pos = end;
    }
    return std::nullopt;
}

bool header_has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        auto comma = value.find(',');
        // Whole list items are compared, so "norvex-relay/10" does not match "norvex-relay/1".
        // Without a comma, substr takes all that is left.
        if (iequal(trim(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace norvex::net::relay
