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

inline constexpr const char* kP2pKeySourceFileName = "key_source";

// Where the key came from. Once a store was sealed with a key, only the same source can open it
// again: a key from the other one would be a different key.
enum class P2pKeySource { None, Keyring, Passphrase };

// The one Secret Service item the key lives in.
class P2pKeyring {
public:
    struct Read {
        enum Kind { Text, Missing, Failed } kind = Failed;
        std::string text;  // the secret (Text) or the failure's reason (Failed)
    };
    virtual ~P2pKeyring() = default;
    // Never asks the user anything: an item in a locked keyring is a failure that says so.
    virtual Read read() = 0;
    // The same, but a locked keyring may ask the user to unlock it (and wait for the answer).
    virtual Read read_unlocking() { return read(); }
    // The failure's reason, none on success.
    virtual std::optional<std::string> store(std::string_view secret) = 0;
};

// The item "norVex"/"p2p-dek" over the session bus, or none with the reason when no bus is set up.
std::unique_ptr<P2pKeyring> open_p2p_keyring(std::string& reason);

// 64 ASCII hexadecimal digits (either case), first byte first; none otherwise.
std::optional<P2pStoreKey> parse_store_key(std::string_view text);

// The fallback, given why the Secret Service could not be used. `salt_dir` is state.bin's folder.
std::optional<P2pStoreKey> p2p_key_from_passphrase(std::string_view reason, const std::filesystem::path& salt_dir);

struct P2pKeyRequest {
    // The user asked for it (a reconnect): a locked keyring may prompt to be unlocked.
    bool may_prompt = false;
    // What sealed the store on an earlier run (the key-source marker); none when not known.
    std::optional<P2pKeySource> sealed_with;
};

struct P2pKeyOutcome {
    std::optional<P2pStoreKey> key;
    P2pKeySource source = P2pKeySource::None;
    // Why there is no key (the keyring's or the pass phrase's reason); empty with a key.
    std::string problem;
};

// The key by the request. With the marker naming one source only that source is asked: a store
// sealed with the keyring's key never gets a pass-phrase key (which could not open it), and one
// sealed with the pass phrase never makes a keyring item. Without a marker, as below.
P2pKeyOutcome obtain_p2p_store_key(P2pKeyring* keyring, std::string_view reason, const std::filesystem::path& salt_dir,
                                   const P2pKeyRequest& request);
// The same over the desktop's Secret Service, reading the marker in `salt_dir`.
P2pKeyOutcome obtain_p2p_store_key(const std::filesystem::path& salt_dir, bool may_prompt);

// The marker beside state.bin: which source's key sealed the store. Not a secret.
std::optional<P2pKeySource> read_p2p_key_source(const std::filesystem::path& salt_dir);
// Written once a store was opened with a key from `source`; nothing for None.
void write_p2p_key_source(const std::filesystem::path& salt_dir, P2pKeySource source);

// The key: from `keyring` (none: the fallback with `reason`), else the fallback.
std::optional<P2pStoreKey> load_p2p_store_key(P2pKeyring* keyring, std::string_view reason,
                                              const std::filesystem::path& salt_dir);
// The same over the desktop's Secret Service. Blocks on the bus and on the derivation.
std::optional<P2pStoreKey> load_p2p_store_key(const std::filesystem::path& salt_dir);

// Argon2id (version 19, 19456 KiB, 2 passes, 1 lane, 32 bytes) of the pass phrase over the salt.
// Throws std::runtime_error with the library's message.
P2pStoreKey derive_p2p_store_key(std::string_view passphrase, std::string_view salt);

}  // namespace norvex::core
