#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec/hex.hpp"
#include "sorvane/result.hpp"

namespace norvex::sorvane {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Fixed-size identifiers travel and compare as their raw bytes, unsigned, first byte first.
template <std::size_t N>
struct ByteArray {
    static constexpr std::size_t size = N;
    std::array<std::uint8_t, N> bytes{};

    ByteView view() const { return {bytes.data(), N}; }
    friend auto operator<=>(const ByteArray&, const ByteArray&) = default;
    friend bool operator==(const ByteArray&, const ByteArray&) = default;
};

struct DocumentIdError;

struct DocumentId : ByteArray<16> {
    // Base58Check without a version byte; what storage keys and log lines carry.
    std::string to_base58() const;
    static Result<DocumentId, DocumentIdError> from_base58(std::string_view text);
    std::string debug() const;  // "DocumentId(<text>)"
    static DocumentId random();

    friend auto operator<=>(const DocumentId&, const DocumentId&) = default;
    friend bool operator==(const DocumentId&, const DocumentId&) = default;
};

struct BlobHash : ByteArray<32> {
    std::string to_hex() const;
    std::string debug() const;  // "BlobHash(<hex>)"
    friend auto operator<=>(const BlobHash&, const BlobHash&) = default;
    friend bool operator==(const BlobHash&, const BlobHash&) = default;
};

struct CommitHash : ByteArray<32> {
    std::string to_hex() const;  // also its debug form
    friend auto operator<=>(const CommitHash&, const CommitHash&) = default;
    friend bool operator==(const CommitHash&, const CommitHash&) = default;
};

struct RequestId : ByteArray<16> {
    static RequestId random();
    friend auto operator<=>(const RequestId&, const RequestId&) = default;
    friend bool operator==(const RequestId&, const RequestId&) = default;
};

struct SnapshotId : ByteArray<16> {
    static SnapshotId random();
    friend auto operator<=>(const SnapshotId&, const SnapshotId&) = default;
    friend bool operator==(const SnapshotId&, const SnapshotId&) = default;
};

// A peer's identity is whatever text its host chose; the engine only compares and copies it.
using PeerId = std::string;
std::string peer_debug(std::string_view peer);  // PeerId("…") with the usual escapes

using StoryId = std::uint64_t;
// Process-wide, starts at 0; every story event takes its id from here.
StoryId next_story_id();

std::string commit_list_debug(const std::vector<CommitHash>& hashes);  // "[h1, h2]"

// ---- hex: the shared codec's, under the names the engine's callers use ----------------------

using base::codec::decode_hash_hex;   // exactly 32 bytes; throws HexError
using base::codec::decode_hex_pairs;  // throws HexCharError
using base::codec::encode_hex;
using base::codec::HexCharError;
using base::codec::HexError;

// The 32 bytes of 64 lower-case hex digits, the form every hash takes inside a storage key;
// none for any other text (upper-case digits included, whose key is another key). A member far
// behind names thousands of keys this way in each drive.
std::optional<std::array<std::uint8_t, 32>> lower_hex_hash(std::string_view text);

// ---- document ids ----------------------------------------------------------------------------

struct DocumentIdError {
    enum class Kind { InvalidLength, InvalidEncoding };
    Kind kind = Kind::InvalidLength;
    std::string detail;  // the base58 decoder's message, InvalidEncoding only
    std::string text() const;
};

// ---- hash level ------------------------------------------------------------------------------

// Trailing decimal zeros of the hash read as a big-endian 256-bit integer; 0 counts as "0".
std::uint32_t hash_level(const ByteArray<32>& hash);

// ---- hashing for containers keyed by peer-chosen bytes -----------------------------------------

// Seeded per process so that a peer cannot choose ids that all land in one bucket.
std::uint64_t keyed_hash(ByteView bytes);

struct IdHash {
    template <std::size_t N>
    std::size_t operator()(const ByteArray<N>& a) const {
        return static_cast<std::size_t>(keyed_hash(a.view()));
    }
};

}  // namespace norvex::sorvane
