#pragma once

// The key that seals the peer-to-peer node's membership state (state.bin). It lives in the
// desktop's Secret Service as 64 hexadecimal digits and is made there on the first run; without a
// usable Secret Service it is derived from NORVEX_P2P_PASSPHRASE with Argon2id. Obtaining it never
// fails: without either, the node runs with a plaintext store and one warning says so.
//
// The derivation's salt is this installation's own (16 random bytes in a 0600 file beside
// state.bin), so one pass phrase does not give every installation the same key, and an empty
// pass phrase counts as none: a key from nothing but public constants would seal nothing.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/secret.hpp"

namespace norvex::core {

using P2pStoreKey = base::crypto::SecretBytes<32>;

inline constexpr const char* kP2pKeyService = "norVex";
inline constexpr const char* kP2pKeyAccount = "p2p-dek";
inline constexpr const char* kP2pPassphraseEnv = "NORVEX_P2P_PASSPHRASE";
inline constexpr const char* kP2pSaltFileName = "passphrase.salt";

// The one Secret Service item the key lives in.
class P2pKeyring {
public:
    struct Read {
        enum Kind { Text, Missing, Failed } kind = Failed;
        std::string text;  // the secret (Text) or the failure's reason (Failed)
    };
    virtual ~P2pKeyring() = default;
    virtual Read read() = 0;
    // The failure's reason, none on success.
    virtual std::optional<std::string> store(std::string_view secret) = 0;
};

// The item "norVex"/"p2p-dek" over the session bus, or none with the reason when no bus is set up.
std::unique_ptr<P2pKeyring> open_p2p_keyring(std::string& reason);

// 64 ASCII hexadecimal digits (either case), first byte first; none otherwise.
std::optional<P2pStoreKey> parse_store_key(std::string_view text);

// The fallback, given why the Secret Service could not be used. `salt_dir` is state.bin's folder.
std::optional<P2pStoreKey> p2p_key_from_passphrase(std::string_view reason, const std::filesystem::path& salt_dir);

// The key: from `keyring` (none: the fallback with `reason`), else the fallback.
std::optional<P2pStoreKey> load_p2p_store_key(P2pKeyring* keyring, std::string_view reason,
                                              const std::filesystem::path& salt_dir);
// The same over the desktop's Secret Service. Blocks on the bus and on the derivation.
std::optional<P2pStoreKey> load_p2p_store_key(const std::filesystem::path& salt_dir);

// Argon2id (version 19, 19456 KiB, 2 passes, 1 lane, 32 bytes) of the pass phrase over the salt.
// Throws std::runtime_error with the library's message.
P2pStoreKey derive_p2p_store_key(std::string_view passphrase, std::string_view salt);

}  // namespace norvex::core
