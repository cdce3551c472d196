#pragma once

// The client side of the API lane ("norvex-api/1"): one bidirectional stream per request; the
// request is the compact JSON text of {method, path, body}, ended by finishing the sending
// half. The answer is either one JSON value (the API form) or a one-line JSON header with the
// payload's "size" followed by the raw payload (the byte lane, for PDFs).

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/json.hpp"
#include "net/core/endpoint.hpp"
#include "p2p/node/frames.hpp"

namespace norvex::p2p {

inline constexpr std::size_t kApiAnswerLimit = 8'388'608;
inline constexpr std::size_t kByteLaneHeaderLimit = 8'388'608;

struct LaneOptions {
    // From the end of the request's write.
    std::chrono::milliseconds answer_timeout{60'000};
};

// The node refused the request: its answer ended before a single byte, or a read failed on a
// connection its application had closed. Found on the error by type, beside its own text.
struct LaneRefused {
    std::string text() const { return "refused by the node"; }
    std::string diagnostic() const { return "LaneRefused"; }
};

// {"method", "path", "body"} in that order.
base::Json api_request(std::string_view method, std::string_view path, base::Json body = nullptr);
// "/api/papers/" + the source id percent-encoded byte by byte (letters, digits and "-._~" as
// they are, every other byte as "%XX" in upper case) + "/pdf", and "?version=N" when asked.
std::string pdf_request_path(std::string_view source_id, std::optional<std::int64_t> version);

// Opens a stream, writes the request's compact text and finishes the sending half. Throws
// P2pError "opening request stream" (cause attached) or "writing request: <cause>".
asio::awaitable<net::RecvStream> open_api_stream(net::Connection& conn, const base::Json& request);

// The whole answer of an API-form request, at most 8,388,608 bytes, within the time limit.
// Throws P2pError "timed out waiting for api response" or "reading api response: <cause>".
asio::awaitable<Bytes> read_api_answer(net::Connection& conn, net::RecvStream& recv, const LaneOptions& options);

// How deeply an answer or a byte-lane header may nest. The API's answers nest a few levels (a
// list of records with their fields); the limit leaves ample room for stored JSON values while
// keeping the recursion of copying, writing and freeing a value far from any thread's stack.
inline constexpr std::size_t kApiAnswerDepth = 512;

// An answer's bytes as exactly one JSON value (white space around it allowed), nested at most
// kApiAnswerDepth deep: "response is not valid JSON: <detail>" otherwise, a refusal when
// nothing came.
base::Json parse_api_answer(std::span<const std::uint8_t> bytes);

// open_api_stream, read_api_answer, then exactly one JSON value (white space around it
// allowed): "response is not valid JSON: <detail>" otherwise.
asio::awaitable<base::Json> await_api_response(net::Connection& conn, const base::Json& request,
                                               LaneOptions options = {});

// The receiving half of a byte lane past its header: the bytes read ahead with the header
// first, then the stream.
class LaneStream {
public:
    LaneStream() = default;
    LaneStream(Bytes ahead, net::RecvStream recv) : ahead_(std::move(ahead)), recv_(std::move(recv)) {}
    // Some bytes (at least one for a non-empty buffer), or none at the end of the stream.
    asio::awaitable<std::optional<std::size_t>> read(std::span<std::uint8_t> buf);

private:
    Bytes ahead_;
    std::size_t pos_ = 0;
    net::RecvStream recv_;
};

struct ByteLane {
    base::Json header;
    // The header's "size" when it is a non-negative integer, else 0.
    std::uint64_t size = 0;
    LaneStream payload;
};

// open_api_stream, then the header line (up to the first line feed, or the end of the stream
// after at least one byte) within the time limit. Throws P2pError "reading byte-lane header"
// (cause attached), "byte-lane header exceeds 8388608 bytes", "timed out waiting for byte-lane
// header", "byte-lane header is not valid JSON: <detail>", and LaneRefused when nothing came.
asio::awaitable<ByteLane> read_byte_lane_header(net::Connection& conn, const base::Json& request,
                                                LaneOptions options = {});

// The "size" rule of a byte-lane header.
std::uint64_t byte_lane_size(const base::Json& header);

}  // namespace norvex::p2p
