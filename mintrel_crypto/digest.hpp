#pragma once

// Record identity: the BLAKE3 hash (unkeyed, 32 bytes) of a record's canonical fixed-layout
// bytes. A record type takes part by providing, in its own namespace,
//
//     std::size_t canonical_size(const T&);
//     void canonical_write(base::codec::CanonicalWriter&, const T&);
//
// where the size is exact (the writer allocates once and stops the process on a mismatch).
// Types whose bytes are secret declare `static constexpr bool kSecretEncoding = true;` and
// their encoding buffer is wiped after hashing.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/codec/canonical.hpp"
#include "base/crypto/blake3.hpp"
#include "base/crypto/secret.hpp"
#include "mintrel_crypto/identifier.hpp"

namespace norvex::mintrel_crypto {

using Bytes32 = std::array<std::uint8_t, 32>;

// A bare 32-byte value (a key, a content reference) encodes as its 32 bytes.
inline std::size_t canonical_size(const Bytes32&) { return 32; }
inline void canonical_write(base::codec::CanonicalWriter& w, const Bytes32& v) { w.raw(v); }
// A list of 32-byte values: the count, then the values.
inline std::size_t canonical_size(const std::vector<Bytes32>& v) { return 8 + 32 * v.size(); }
inline void canonical_write(base::codec::CanonicalWriter& w, const std::vector<Bytes32>& v) {
    w.count(v.size());
    for (const auto& x : v) w.raw(x);
}
// Ids travel as byte strings: the count 32, then the key.
inline std::size_t canonical_size(const Identifier&) { return base::codec::kCanonicalIdSize; }
inline void canonical_write(base::codec::CanonicalWriter& w, const Identifier& id) {
    w.ed25519_id(id.bytes);
}

template <typename T>
std::vector<std::uint8_t> to_canonical_bytes(const T& v) {
    base::codec::CanonicalWriter w(canonical_size(v));
    canonical_write(w, v);
    return std::move(w).finish();
}

// A readable name of the hashed record type for debug output.
template <typename T>
constexpr const char* record_type_name() {
    if constexpr (requires { T::kRecordName; }) {
        return T::kRecordName;
    } else if constexpr (std::is_same_v<T, Bytes32>) {
        return "[u8; 32]";
    } else if constexpr (std::is_same_v<T, std::vector<Bytes32>>) {
        return "Vec<[u8; 32]>";
    } else {
        return "?";
    }
}

namespace detail {
std::string digest_debug(const Bytes32& raw, const char* type_name);
std::string hex32(const Bytes32& raw);
}  // namespace detail

// 32 raw bytes, typed by what was hashed: a digest of an operation and a digest of a key
// are different types with the same representation. Ordered bytewise (unsigned).
template <typename T>
struct Digest {
    Bytes32 raw{};

    static Digest from_raw(const Bytes32& b) { return Digest{b}; }

    static Digest hash(const T& value) {
        std::vector<std::uint8_t> bytes = to_canonical_bytes(value);
        Digest d{base::crypto::blake3(bytes)};
        if constexpr (requires { T::kSecretEncoding; }) {
            base::crypto::secure_wipe(bytes.data(), bytes.size());
        }
        return d;
    }

    // 64 lower-case hex digits, no prefix.
    std::string to_string() const { return detail::hex32(raw); }
    // Digest { raw: [..], _phantom: <type> }
    std::string debug_string() const { return detail::digest_debug(raw, record_type_name<T>()); }

    friend auto operator<=>(const Digest&, const Digest&) = default;
};

template <typename T>
std::size_t canonical_size(const Digest<T>&) {
    return 32;
}
template <typename T>
void canonical_write(base::codec::CanonicalWriter& w, const Digest<T>& d) {
    w.raw(d.raw);
}
template <typename T>
std::size_t canonical_size(const std::vector<Digest<T>>& v) {
    return 8 + 32 * v.size();
}
template <typename T>
void canonical_write(base::codec::CanonicalWriter& w, const std::vector<Digest<T>>& v) {
    w.count(v.size());
    for (const auto& d : v) w.raw(d.raw);
}

}  // namespace norvex::mintrel_crypto

template <typename T>
struct std::hash<norvex::mintrel_crypto::Digest<T>> {
    std::size_t operator()(const norvex::mintrel_crypto::Digest<T>& d) const noexcept {
        return norvex::mintrel_crypto::hash_32_bytes(d.raw);
    }
};
