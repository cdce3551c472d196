#pragma once

// The blob protocol, one bidirectional stream per request. The asker writes one request and
// finishes its side:
//   Get      0 ‖ hash (32) ‖ format (u8) ‖ flags (u8)
//   GetMany  1 ‖ format (u8) ‖ flags (u8) ‖ varint count (≤ 1024) ‖ count × hash
//   Observe  2 ‖ hash
//   Push     3 ‖ hash ‖ size (u64 LE) ‖ bytes        (always refused)
//   Range    4 ‖ hash (32) ‖ format (u8) ‖ flags (u8) ‖ offset (u64 LE) ‖ length (u64 LE)
// The provider answers with a status byte (AnswerStatus), then for Ok:
//   Get and GetMany: every blob in request order as size (u64 LE) ‖ bytes;
//   Observe: the blob's BlobStatus (u8) ‖ its size (u64 LE, 0 unless complete);
//   Range: the blob's size (u64 LE) ‖ those of its bytes from `offset` on that it holds, at
//     most `length` (none from an offset at or past its end);
// and finishes. Flags are reserved for a verified streaming mode and must be 0 for now.
//
// Range came after the others: a provider of an older build answers it Unsupported, as it does
// any kind it does not know, and an asker then does without it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "net/blobs/hash.hpp"
#include "net/blobs/store.hpp"

namespace norvex::net::blobs {

inline constexpr std::string_view kBlobsAlpn = "norvex/blobs/0";

enum class RequestKind : std::uint8_t { Get = 0, GetMany = 1, Observe = 2, Push = 3, Range = 4 };
enum class AnswerStatus : std::uint8_t { Ok = 0, Denied = 1, NotFound = 2, Unsupported = 3 };

inline constexpr std::size_t kMaxGetMany = 1024;
// The longest range a provider sends; a longer one is answered Unsupported (Get is for wholes).
inline constexpr std::uint64_t kMaxRange = 1 << 20;

// Application codes on request streams.
inline constexpr std::uint64_t kStreamMalformed = 1;  // the provider could not read the request
inline constexpr std::uint64_t kStreamAbandoned = 2;  // the asker wants no more of the answer

struct Request {
    RequestKind kind = RequestKind::Get;
    std::uint8_t format = static_cast<std::uint8_t>(BlobFormat::Raw);
    std::uint8_t flags = 0;
    std::vector<Hash> hashes;  // one for Get, Observe and Range
    std::uint64_t offset = 0, length = 0;  // Range
};

// Get, GetMany, Observe and Range.
Bytes encode_request(const Request& request);
// The longest body (after the kind byte) a request of that kind may have; Push has no limit
// because its body is never read.
std::size_t max_request_body(RequestKind kind);
// The request from its kind and body. Throws base::codec::RecordError when the body is
// malformed, too long for its count, or has bytes left over.
Request decode_request(RequestKind kind, std::span<const std::uint8_t> body);

void put_u64(Bytes& out, std::uint64_t v);
std::uint64_t get_u64(std::span<const std::uint8_t, 8> in);

}  // namespace norvex::net::blobs
