/*
 * Sends one request over its own stream of an existing connection and reads the answer back,
 * either whole as JSON or as a header line with a payload to stream. Both forms start in
 * open_api_stream, which gives back the receiving half. From there the API form collects the bytes
 * and parses them, while the byte lane reads as far as the header line and hands the rest to a
 * LaneStream. Failures surface as P2pError, and LaneRefused is attached where the node turned the
 * request away, so callers can tell that from a timeout or a malformed answer.
 */
#include "p2p/node/api_lane.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "base/text.hpp"
#include "net/core/deadline.hpp"
#include "p2p/node/error.hpp"

namespace norvex::p2p {

namespace {

bool closed_by_remote_app(const net::Connection& conn) {
    auto info = conn.close_reason();
    return info && net::peer_app_closed(*info);
}

// A read failure as the lane reports it: refused when the node's application closed the
// connection.
P2pError read_failure(const net::Connection& conn, P2pError error) {
    // The tag is added to the error that already exists, so its message stays as it was.
    if (closed_by_remote_app(conn)) return std::move(error).with(LaneRefused{});
    return error;
}

using base::as_text;
}  // namespace

base::Json api_request(std::string_view method, std::string_view path, base::Json body) {
    base::Json r = base::Json::object();
    r["method"] = std::string(method);
    r["path"] = std::string(path);
    r["body"] = std::move(body);
    return r;
}

std::string pdf_request_path(std::string_view source_id, std::optional<std::int64_t> version) {
    std::string out = "/api/papers/";
    for (char ch : source_id) {
        // A plain char may be signed; going through unsigned char keeps bytes from 0x80 up in
        // 128..255, so 0xC3 prints as "%C3" and not as a negative number.
        auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(ch);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    out += "/pdf";
    if (version) out += fmt::format("?version={}", *version);
    return out;
}

asio::awaitable<net::RecvStream> open_api_stream(net::Connection& conn, const base::Json& request) {
    net::BiStream bi;
    std::exception_ptr failure;
    try {
        bi = co_await conn.open_bi();
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure to open is not checked for a refusal, unlike the write and read failures further
    // on.
    if (failure) throw P2pError::context("opening request stream", failure);
    const std::string text = base::to_compact(request);
    try {
        // The span only views `text`, which must stay alive in this coroutine until the write has
        // completed.
        co_await bi.send.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        bi.send.finish();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        throw read_failure(conn, P2pError(std::string("writing request: ") + P2pError::from(failure).what()));
    }
    co_return std::move(bi.recv);
}

asio::awaitable<Bytes> read_api_answer(net::Connection& conn, net::RecvStream& recv, const LaneOptions& options) {
    std::optional<Bytes> got;
    std::exception_ptr failure;
    try {
        got = co_await net::within(options.answer_timeout, recv.read_to_end(kApiAnswerLimit));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        throw read_failure(conn, P2pError(std::string("reading api response: ") + P2pError::from(failure).what()));
    }
    // An empty optional means the time ran out; an answer of zero bytes is a present, empty value
    // and goes on to the parser.
    if (!got) throw P2pError("timed out waiting for api response");
    co_return std::move(*got);
}

asio::awaitable<base::Json> await_api_response(net::Connection& conn, const base::Json& request, LaneOptions options) {
    auto recv = co_await open_api_stream(conn, request);
    auto bytes = co_await read_api_answer(conn, recv, options);
    co_return parse_api_answer(bytes);
}

base::Json parse_api_answer(std::span<const std::uint8_t> bytes) {
    try {
        return base::parse_json(as_text(bytes), kApiAnswerDepth);
    } catch (const std::exception& e) {
        P2pError err(std::string("response is not valid JSON: ") + e.what());
        // Zero bytes fail to parse like other bad text, so the message is the same and the tag
        // alone marks the refusal.
        if (bytes.empty()) throw std::move(err).with(LaneRefused{});
        throw err;
    }
}

asio::awaitable<std::optional<std::size_t>> LaneStream::read(std::span<std::uint8_t> buf) {
    // Bytes read ahead and bytes from the stream are not mixed in one call. With 5 bytes ahead and
    // a buffer of 3, the calls give 3, then 2, and the next one goes to the stream.
    if (pos_ < ahead_.size()) {
        const std::size_t n = std::min(buf.size(), ahead_.size() - pos_);
        std::copy_n(ahead_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
        pos_ += n;
        // Once drained, the buffer's memory is released and the position returns to 0, so the test
        // above stays false from then on.
        if (pos_ == ahead_.size()) {
            ahead_.clear();
            ahead_.shrink_to_fit();
            pos_ = 0;
        }
        co_return n;
    }
    co_return co_await recv_.read(buf);
}

std::uint64_t byte_lane_size(const base::Json& header) {
    if (!header.is_object()) return 0;
    auto it = header.find("size");
    if (it == header.end()) return 0;
    // Tested before the signed case so that sizes above the signed 64-bit maximum keep their
    // value.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    return 0;
}

namespace {

struct HeaderRead {
    std::string line;
    Bytes ahead;
    bool ended_empty = false;
};

asio::awaitable<HeaderRead> read_header_line(net::RecvStream& recv) {
    HeaderRead out;
    Bytes buf(64 * 1024);
    for (;;) {
        auto n = co_await recv.read(buf);
        // The end of the stream closes the line too. A bare line feed does not count as
        // ended_empty: it yields an empty line, which fails later as JSON.
        if (!n) {
            out.ended_empty = out.line.empty();
            co_return out;
        }
        auto piece = std::span<const std::uint8_t>(buf).first(*n);
        auto lf = std::find(piece.begin(), piece.end(), std::uint8_t{'\n'});
        const auto take = static_cast<std::size_t>(lf - piece.begin());
        // Checked before appending, so the stored line stays within the limit; the line feed
        // itself is not counted.
        if (out.line.size() + take > kByteLaneHeaderLimit) {
            throw P2pError(fmt::format("byte-lane header exceeds {} bytes", kByteLaneHeaderLimit));
        }
        out.line.append(as_text(piece.first(take)));
        if (lf != piece.end()) {
            out.ahead.assign(lf + 1, piece.end());
            co_return out;
        }
    }
}

}  // namespace

asio::awaitable<ByteLane> read_byte_lane_header(net::Connection& conn, const base::Json& request, LaneOptions options) {
    auto recv = co_await open_api_stream(conn, request);
    std::optional<HeaderRead> got;
    std::exception_ptr failure;
    try {
        // The limit error from read_header_line passes through with its own text, without the
        // added context or a refusal check.
        got = co_await net::within(options.answer_timeout, read_header_line(recv));
    } catch (const P2pError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw read_failure(conn, P2pError::context("reading byte-lane header", failure));
    if (!got) throw P2pError("timed out waiting for byte-lane header");
    if (got->ended_empty) throw P2pError("byte lane ended before its header").with(LaneRefused{});
    ByteLane lane;
    try {
        lane.header = base::parse_json(got->line, kApiAnswerDepth);
    } catch (const std::exception& e) {
        throw P2pError(std::string("byte-lane header is not valid JSON: ") + e.what());
    }
    lane.size = byte_lane_size(lane.header);
    // The time limit covered the header alone; reads of the payload through LaneStream have none
    // here.
    lane.payload = LaneStream(std::move(got->ahead), std::move(recv));
    co_return lane;
}

}  // namespace norvex::p2p
