#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace norvex::net::blobs {

// A blob's name: the plain BLAKE3-256 hash of its bytes.
class Hash {
public:
    // All zeros: a placeholder for a value yet to be read, the name of no known blob.
    Hash() = default;
    explicit Hash(const std::array<std::uint8_t, 32>& bytes) : b_(bytes) {}

    static Hash of(std::span<const std::uint8_t> data);
    // The hash of no bytes (af1349b9…): every store holds that blob without keeping a file.
    static const Hash& empty();
    // 64 hexadecimal digits in either case; nullopt for anything else.
    static std::optional<Hash> from_hex(std::string_view text);

    const std::array<std::uint8_t, 32>& bytes() const { return b_; }
    // 64 lower-case digits: the blob's file name and its key in the sync engine's records.
    std::string hex() const;

    auto operator<=>(const Hash&) const = default;

private:
    std::array<std::uint8_t, 32> b_{};
};

// How a blob's bytes are to be read. Only plain bytes are served; sequences of hashes are a
// format the wire can name but this build refuses.
enum class BlobFormat : std::uint8_t { Raw = 0, HashSeq = 1 };

enum class BlobStatus : std::uint8_t {
    Absent = 0,
    Partial = 1,  // a download of it is in progress in this process
    Complete = 2,
};

// The failures of the blob store and of blob transfers. Transport failures on the way stay
// NetError, so a refused connection still reads as one.
class BlobError : public std::runtime_error {
public:
    enum class Kind {
        NotFound,     // the store, or the provider, does not hold the blob
        Denied,       // the provider refused the request: "permission denied"
        Unsupported,  // the provider does not serve this kind of request or format
        TooLarge,     // the provider announced more bytes than the caller accepts
        Mismatch,     // the bytes received do not hash to the name they were asked by
        Incomplete,   // the provider's stream ended before the announced size
        Abandoned,    // the caller's progress callback gave up
        Protocol,     // an answer that breaks the protocol
        Io,           // the store's files or index
    };

    BlobError(Kind kind, std::string message) : std::runtime_error(std::move(message)), kind_(kind) {}
    Kind kind() const { return kind_; }

    static BlobError not_found(const Hash& hash);
    static BlobError denied();
    static BlobError too_large(std::uint64_t size, std::uint64_t cap);
    static BlobError mismatch(const Hash& hash);
    static BlobError incomplete(std::uint64_t got, std::uint64_t size);

private:
    Kind kind_;
};

}  // namespace norvex::net::blobs

template <>
struct std::hash<norvex::net::blobs::Hash> {
    std::size_t operator()(const norvex::net::blobs::Hash& h) const noexcept {
        // A cryptographic hash: its first bytes are as good a hash as any.
        std::size_t v = 0;
        for (std::size_t i = 0; i < sizeof(std::size_t); ++i) v = (v << 8) | h.bytes()[i];
        return v;
    }
};
