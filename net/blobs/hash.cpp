/*
 * Computes and converts blob names, and builds the common BlobErrors, so that each kind is paired
 * with one wording wherever it is thrown.
 */
#include "net/blobs/hash.hpp"

#include <fmt/format.h>

#include "base/codec/hex.hpp"
#include "base/crypto/blake3.hpp"

namespace norvex::net::blobs {

Hash Hash::of(std::span<const std::uint8_t> data) {
    return Hash(base::crypto::blake3(data));
}

const Hash& Hash::empty() {
    // Hashed on the first call only; initialization of a local static is run once even when
    // threads race to it, and later calls return the same object.
    static const Hash h = of({});
    return h;
}

std::optional<Hash> Hash::from_hex(std::string_view text) {
    try {
        return Hash(base::codec::decode_hash_hex(text));
    } catch (const base::codec::HexError&) {
        return std::nullopt;
    }
}

std::string Hash::hex() const {
    return base::codec::encode_hex(b_);
}

BlobError BlobError::not_found(const Hash& hash) {
    return BlobError(Kind::NotFound, "blob not found: " + hash.hex());
}

BlobError BlobError::denied() {
    return BlobError(Kind::Denied, "permission denied");
}

BlobError BlobError::too_large(std::uint64_t size, std::uint64_t cap) {
    return BlobError(Kind::TooLarge, fmt::format("blob of {} bytes exceeds the cap of {} bytes", size, cap));
}

BlobError BlobError::mismatch(const Hash& hash) {
    return BlobError(Kind::Mismatch, "received bytes do not match blob " + hash.hex());
}

// got counts the bytes of this one blob, not of the whole request.
BlobError BlobError::incomplete(std::uint64_t got, std::uint64_t size) {
    return BlobError(Kind::Incomplete, fmt::format("blob stream ended after {} of {} bytes", got, size));
}

}  // namespace norvex::net::blobs
