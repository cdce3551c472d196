#pragma once

// Secrets at rest: the sealing primitive (XChaCha20-Poly1305 under the key-store key with a
// fresh nonce), the key-file forms and the rule by which a 32-byte key file is loaded, created
// or upgraded to the sealed form.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/secret.hpp"

namespace norvex::p2p {

// The optional key-store key (the "DEK" of messages) that seals key files and state.bin.
using StoreKey = base::crypto::SecretBytes<32>;
using Key32 = base::crypto::SecretBytes<32>;

// The kind marker of a sealed key file; not part of what the tag authenticates.
inline constexpr std::string_view kSealedKeyHeader = "norvex/enc-key/v1";
inline constexpr std::size_t kSealedKeyFileSize = 89;

// 24 random nonce bytes, the ciphertext, the 16-byte tag: 40 bytes more than the plaintext.
std::vector<std::uint8_t> seal_xchacha(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> plaintext);
// The plaintext, or none when the blob is shorter than a nonce or does not authenticate.
std::optional<base::crypto::SecretBuffer> open_xchacha(std::span<const std::uint8_t, 32> key,
                                                       std::span<const std::uint8_t> sealed);

// The 89-byte sealed key file: the header, then the sealed 32-byte key.
std::vector<std::uint8_t> wrap_content_key(const StoreKey& store_key, std::span<const std::uint8_t, 32> key);

// Creates the file with the bytes, 0600, never over an existing one (EEXIST), never showing a
// partial file under its name (base::write_file_exclusive).
void write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

base::crypto::Ed25519SigningKey generate_signing_key();

using KeyGenerator = std::function<Key32()>;

// The 32-byte key of a key file:
// - no file: a new key from `generate`, written sealed when there is a key-store key and plain
//   otherwise, in a 0700 folder;
// - a file that begins with the header: opened with the key-store key (KeyStoreError Locked
//   without one, WrongDek when it does not open), whose plaintext must be 32 bytes;
// - a plain 32-byte file: the key; with a key-store key present the file is first replaced by
//   its sealed form;
// - anything else: "key file <path> is not 32 bytes".
// Only a file that does not exist counts as absent: any other failure to look at it fails, so
// a key that is there but unreadable is never replaced by a new one. Failures are P2pError
// (KeyStoreError as the typed value where it applies, std::error_code for input/output).
Key32 load_or_create_key_file(const std::filesystem::path& path, const std::optional<StoreKey>& store_key,
                              const KeyGenerator& generate);

}  // namespace norvex::p2p
