#pragma once

// Symmetric sealing of the sharing layer: XChaCha20-Poly1305 under a 32-byte key with a
// synthetic nonce derived from key, document and plaintext, so sealing is deterministic.

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/crypto/secret.hpp"
#include "mintrel_crypto/identifier.hpp"

namespace norvex::mintrel_crypto {

// A wire constant shared by every peer: the associated data of every sealing, the first input
// of every synthetic nonce, and the key-derivation context of the share-key ratchet, the
// Diffie-Hellman key and the final content-key step. Changing it breaks every peer.
inline constexpr std::string_view kPackageLabel = "norvex/v1";
static_assert(kPackageLabel.size() == 9);

class SymmetricKey {
public:
    SymmetricKey() = default;
    explicit SymmetricKey(std::span<const std::uint8_t, 32> bytes) : key_(bytes) {}
    explicit SymmetricKey(base::crypto::SecretBytes<32> bytes) : key_(std::move(bytes)) {}
    std::span<const std::uint8_t, 32> bytes() const noexcept { return key_.span(); }
    std::string_view debug_string() const noexcept { return "SymmetricKey(SECRET)"; }
    friend bool operator==(const SymmetricKey&, const SymmetricKey&) = default;

private:
    base::crypto::SecretBytes<32> key_;
};

// The 24-byte nonce.
struct Siv {
    std::array<std::uint8_t, 24> bytes{};
    friend auto operator<=>(const Siv&, const Siv&) = default;
};

// Sealing or opening failed; carries no detail.
class AeadError : public std::runtime_error {
public:
    AeadError() : std::runtime_error("aead::Error") {}
};

// Encrypts in place and appends the 16-byte tag, with the package label as associated data.
// Throws AeadError only for plaintexts of 2^38 - 64 bytes or more.
void try_encrypt(const SymmetricKey& key, const Siv& nonce, std::vector<std::uint8_t>& data);

// Verifies the tag and decrypts in place, removing the tag. Throws AeadError when the buffer
// is shorter than a tag or the tag does not verify; the buffer is then unusable.
void try_decrypt(const SymmetricKey& key, const Siv& nonce, std::vector<std::uint8_t>& data);

// The first 24 bytes of BLAKE3(label ‖ document id ‖ key ‖ plaintext) in extendable output.
Siv derive_siv(const SymmetricKey& key, std::span<const std::uint8_t> plaintext,
               const Identifier& doc_id);

}  // namespace norvex::mintrel_crypto
