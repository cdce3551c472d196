#pragma once

// The X25519 keys of the key-agreement tree: public share keys, secret share keys with their
// one-way ratchet, and the Diffie-Hellman derivation of a symmetric key.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto/secret.hpp"
#include "mintrel_crypto/digest.hpp"
#include "mintrel_crypto/symmetric.hpp"

namespace norvex::mintrel_crypto {

// An X25519 public key (Montgomery u, little-endian). Every 32-byte value is accepted.
struct ShareKey {
    static constexpr const char* kRecordName = "ShareKey";
    std::array<std::uint8_t, 32> bytes{};
    friend auto operator<=>(const ShareKey&, const ShareKey&) = default;
    std::string to_hex(bool alternate = false) const;
};

inline std::size_t canonical_size(const ShareKey&) { return 32; }
inline void canonical_write(base::codec::CanonicalWriter& w, const ShareKey& k) { w.raw(k.bytes); }

// 32 secret bytes as stored (clamped only when used as a scalar). Never printed: its debug
// text is fixed, and every copy wipes itself.
class ShareSecretKey {
public:
    // 32 bytes from the operating system's random source.
    static ShareSecretKey generate();
    static ShareSecretKey from_bytes(std::span<const std::uint8_t, 32> bytes) {
        return ShareSecretKey(bytes);
    }

    ShareKey share_key() const;
    // BLAKE3 key derivation (package label as context) of the stored bytes.
    ShareSecretKey ratchet_forward() const;
    ShareSecretKey ratchet_n_forward(std::uint64_t n) const;
    // X25519 with `other`, then BLAKE3 key derivation of the shared secret.
    SymmetricKey derive_symmetric_key(const ShareKey& other) const;

    std::span<const std::uint8_t, 32> bytes() const noexcept { return bytes_.span(); }
    std::string_view debug_string() const noexcept { return "ShareSecretKey(SECRET)"; }
    friend bool operator==(const ShareSecretKey&, const ShareSecretKey&) = default;

private:
    explicit ShareSecretKey(std::span<const std::uint8_t, 32> b) : bytes_(b) {}
    base::crypto::SecretBytes<32> bytes_;
};

}  // namespace norvex::mintrel_crypto

template <>
struct std::hash<norvex::mintrel_crypto::ShareKey> {
    std::size_t operator()(const norvex::mintrel_crypto::ShareKey& k) const noexcept {
        return norvex::mintrel_crypto::hash_32_bytes(k.bytes);
    }
};
