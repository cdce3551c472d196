/*
 * Obtains the 32-byte key of the p2p key store, from the desktop keyring through libsecret or from
 * a pass phrase through Argon2id. The central path is obtain_p2p_store_key: it looks at which
 * source sealed the store, reads the keyring, creates and stores a random key when no item exists,
 * and falls back to the pass phrase where that is allowed. Failures end as an outcome without a
 * key and with a problem text, plus a logged warning. A small file beside the salt records the
 * sealing source, and it steers the next attempt, because a key from the other source would not
 * open the store.
 */
#include "core/config/p2p_store_key.hpp"

#include <argon2.h>
#include <libsecret/secret.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "base/codec/hex.hpp"
#include "base/crypto/random.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config/gerror_text.hpp"
#include "core/config/secret_store.hpp"

namespace norvex::core {

namespace {

// Memory is in KiB, so 19456 is 19 MiB. These three numbers are inputs of the derivation: changing
// one yields a different key from the same pass phrase and salt, and a store sealed earlier would
// no longer open.
constexpr std::uint32_t kArgonMemoryKib = 19456;
constexpr std::uint32_t kArgonPasses = 2;
constexpr std::uint32_t kArgonLanes = 1;
constexpr std::size_t kSaltBytes = 16;

constexpr const char* kMalformedWarning = "warning: keychain p2p-dek entry is malformed, p2p key store stays plaintext";

// Items written by other tools for the same service and account are ours too, so the schema's
// own name is not matched.
const SecretSchema& p2p_key_schema() {
    static const SecretSchema schema = [] {
        // Zero-initialised, so the attribute after "username" has a null name, which is how
        // libsecret finds the end of the list.
        SecretSchema s{};
        s.name = "com.norvex.app.P2pKey";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return schema;
}

// The Secret Service may answer a call with a prompt (to unlock a keyring, or to create the first
// one) that nobody can see at start-up; every call is cancelled after this long, so obtaining the
// key can never hold start-up or a reconnect.
constexpr std::chrono::seconds kKeyringCallLimit{10};

// Owns a cancellable and a timer thread that triggers it once the limit has passed. One object
// covers the calls made during its life together, so the three steps of store share a single
// limit.
class CancelAfter {
public:
    explicit CancelAfter(std::chrono::seconds limit)
        : cancellable_(g_cancellable_new()), timer_([this, limit](std::stop_token stop) {
              std::unique_lock lock(mutex_);
              // The predicate is constantly false, so the wait ends by timeout or by a stop
              // request and returns false either way. The stop check after it tells them apart and
              // keeps a normal finish from cancelling.
              if (!cv_.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested()) {
                  g_cancellable_cancel(cancellable_);
              }
          }) {}
    ~CancelAfter() {
        // The thread must have ended before the reference is dropped, since it may still be about
        // to cancel. The stop request wakes the wait at once, so a fast call does not sit out the
        // limit.
        timer_.request_stop();
        timer_.join();
        g_object_unref(cancellable_);
    }
    GCancellable* get() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    // Declared last because the thread starts in the initialiser and uses the mutex, the condition
    // variable and the cancellable straight away.
    std::jthread timer_;
};

// A prompt the user asked for (unlocking on a reconnect) gets time for a person to answer it.
constexpr std::chrono::seconds kKeyringPromptLimit{120};

class SecretServiceKeyring final : public P2pKeyring {
public:
    // Never asks for an unlock, so a locked item comes back as Failed.
    Read read() override { return search(false); }
    Read read_unlocking() override { return search(true); }

    // A search rather than a lookup: a lookup unlocks a locked keyring by itself, which at
    // start-up is a prompt nobody asked for and nobody may be there to answer.
    Read search(bool unlock) {
        CancelAfter limit(unlock ? kKeyringPromptLimit : kKeyringCallLimit);
        GError* error = nullptr;
        GHashTable* attributes = secret_attributes_build(&p2p_key_schema(), "service", kP2pKeyService, "username",
                                                         kP2pKeyAccount, nullptr);
        // Without LOAD_SECRETS the items would arrive without their secret values, and the loop
        // below would skip them.
        const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_LOAD_SECRETS |
                                                          (unlock ? SECRET_SEARCH_UNLOCK : SECRET_SEARCH_NONE));
        GList* items = secret_service_search_sync(nullptr, &p2p_key_schema(), attributes, flags, limit.get(), &error);
        g_hash_table_unref(attributes);
        if (error != nullptr) {
            g_list_free_full(items, g_object_unref);
            return {Read::Failed, take_gerror_message(error)};
        }
        // Missing is the answer only if the loop finds neither a readable secret nor a locked
        // item. The caller takes Missing as leave to create a new key.
        Read out{Read::Missing, {}};
        bool locked = false;
        for (GList* l = items; l != nullptr; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            if (secret_item_get_locked(item)) {
                locked = true;
                continue;
            }
            SecretValue* value = secret_item_get_secret(item);
            if (value == nullptr) continue;
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            // Built from the reported length, and copied before the value is released because the
            // bytes belong to it.
            std::string text(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
            secret_value_unref(value);
            out = base::is_valid_utf8(text) ? Read{Read::Text, std::move(text)}
                                            : Read{Read::Failed, "the p2p-dek secret is not valid UTF-8"};
            break;
        }
        g_list_free_full(items, g_object_unref);
        // A locked item is reported as Failed, not Missing. Otherwise the caller would take the
        // key for absent and make a second one while the first still exists.
        if (out.kind == Read::Missing && locked) {
            return {Read::Failed, unlock ? "the keyring that holds p2p-dek stayed locked (the unlock was cancelled)"
                                         : "the keyring that holds p2p-dek is locked"};
        }
        return out;
    }

    // Answers none on success and the reason as text on failure, so a filled result means the
    // secret was not stored.
    std::optional<std::string> store(std::string_view secret) override {
        // libsecret wants a terminated string, which a string_view does not promise.
        const std::string v(secret);
        CancelAfter limit(kKeyringCallLimit);
        GError* error = nullptr;
        // Only an unlocked default keyring takes the item: creating or unlocking one would prompt.
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, limit.get(), &error);
        if (error != nullptr) return take_gerror_message(error);
        SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                        SECRET_COLLECTION_NONE, limit.get(), &error);
        g_object_unref(service);
        if (error != nullptr) return take_gerror_message(error);
        // An absent default keyring is no error to libsecret, just a null collection, so it needs
        // its own check.
        if (collection == nullptr) return std::string("the Secret Service has no default keyring");
        const bool locked = secret_collection_get_locked(collection);
        g_object_unref(collection);
        if (locked) return std::string("the default keyring is locked");
        // Uses the same service and username attributes as search, which is what lets the item be
        // found again.
        secret_password_store_sync(&p2p_key_schema(), SECRET_COLLECTION_DEFAULT, "norVex p2p-dek", v.c_str(),
                                   limit.get(), &error, "service", kP2pKeyService, "username", kP2pKeyAccount, nullptr);
        if (error != nullptr) return take_gerror_message(error);
        return std::nullopt;
    }
};

// Two loads that both find no item would each make a key; one at a time, every caller ends up
// with the key the store keeps.
std::mutex& creation_mutex() {
    static std::mutex m;
    return m;
}

std::optional<P2pStoreKey> parse_or_warn(std::string_view text) {
    auto key = parse_store_key(text);
    if (!key) base::log_line(kMalformedWarning);
    return key;
}

// This installation's salt, made on first use.
std::string installation_salt(const std::filesystem::path& dir) {
    const auto path = dir / kP2pSaltFileName;
    // The folder has to exist before the salt can be written into it.
    base::create_private_dir(dir);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        std::array<std::uint8_t, kSaltBytes> salt{};
        base::crypto::random_bytes(salt);
        try {
            // Exclusive creation fails if the file appeared since the check above. In that case
            // the other writer's salt stands and this one is dropped, because overwriting it would
            // change the key already derived from it.
            base::write_file_exclusive(path, std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()),
                                       0600);
        } catch (const std::system_error& e) {
            if (e.code() != std::errc::file_exists) throw;
        }
    }
    // Read back even after writing, so that whoever lost the race uses the salt that is on disk.
    std::string salt = base::read_file(path);
    // A salt of the wrong length is refused and not replaced, since a new one would derive a
    // different key.
    if (salt.size() != kSaltBytes) {
        throw std::runtime_error(fmt::format("{} holds {} bytes, not {}", path.string(), salt.size(), kSaltBytes));
    }
    return salt;
}

}  // namespace

// Sets the reason only when it returns null; with a keyring in hand the string is left untouched.
std::unique_ptr<P2pKeyring> open_p2p_keyring(std::string& reason) {
    if (!session_bus_configured()) {
        reason = "no D-Bus session bus";
        return nullptr;
    }
    return std::make_unique<SecretServiceKeyring>();
}

// Accepts exactly 64 hex digits in either case, with no surrounding whitespace: a trailing newline
// makes 65 characters and answers none.
std::optional<P2pStoreKey> parse_store_key(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    std::array<std::uint8_t, 32> bytes{};
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = nibble(text[2 * i]);
        const int lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The shift binds tighter than the or: "a7" gives 10 << 4 | 7, which is 167.
        bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    P2pStoreKey key{std::span<const std::uint8_t, 32>(bytes)};
    base::crypto::secure_wipe(bytes.data(), bytes.size());
    return key;
}

// The same pass phrase and salt give the same key on every run, which is why just the salt has to
// be kept on disk. Throws runtime_error with Argon2's own message when the derivation fails.
P2pStoreKey derive_p2p_store_key(std::string_view passphrase, std::string_view salt) {
    P2pStoreKey out;
    const int rc = argon2id_hash_raw(kArgonPasses, kArgonMemoryKib, kArgonLanes, passphrase.data(), passphrase.size(),
                                     salt.data(), salt.size(), out.data(), P2pStoreKey::kSize);
    if (rc != ARGON2_OK) throw std::runtime_error(argon2_error_message(rc));
    return out;
}

namespace {

// Turns the pass phrase into an outcome. The reason says why the keyring gave no key; it is logged
// behind the given prefix when the pass phrase yields none either, and stays silent on success.
P2pKeyOutcome passphrase_outcome(std::string_view reason, const std::filesystem::path& salt_dir,
                                 const char* keychain_warning_prefix) {
    const char* phrase = std::getenv(kP2pPassphraseEnv);
    const auto keychain_warning = [&] { base::log_line(fmt::format("{}{}", keychain_warning_prefix, reason)); };
    P2pKeyOutcome out;
    // Unset, empty and invalid UTF-8 count alike as no pass phrase. Returning here comes before
    // the salt is touched, so no salt file is created for an installation that uses none.
    if (phrase == nullptr || *phrase == '\0' || !base::is_valid_utf8(phrase)) {
        keychain_warning();
        out.problem = std::string(reason);
        return out;
    }
    // Both the salt file and the derivation can throw; the failure becomes a problem text so the
    // caller still gets an outcome.
    try {
        out.key = derive_p2p_store_key(phrase, installation_salt(salt_dir));
        out.source = P2pKeySource::Passphrase;
    } catch (const std::exception& e) {
        base::log_line(
            fmt::format("warning: NORVEX_P2P_PASSPHRASE derivation failed, p2p key store stays plaintext: {}", e.what()));
        keychain_warning();
        out.problem = fmt::format("NORVEX_P2P_PASSPHRASE derivation failed: {}", e.what());
    }
    return out;
}

constexpr const char* kPlaintextWarning = "warning: OS keychain unavailable, p2p key store stays plaintext: ";

// A malformed item ends the attempt without a key. It neither falls back to the pass phrase nor
// gets overwritten by a new key.
P2pKeyOutcome from_keyring_text(std::string_view text) {
    P2pKeyOutcome out;
    out.key = parse_or_warn(text);
    if (out.key) {
        out.source = P2pKeySource::Keyring;
    } else {
        out.problem = "the keyring's p2p-dek item is malformed";
    }
    return out;
}

}  // namespace

std::optional<P2pStoreKey> p2p_key_from_passphrase(std::string_view reason, const std::filesystem::path& salt_dir) {
    return passphrase_outcome(reason, salt_dir, kPlaintextWarning).key;
}

P2pKeyOutcome obtain_p2p_store_key(P2pKeyring* keyring, std::string_view reason, const std::filesystem::path& salt_dir,
                                   const P2pKeyRequest& request) {
    // The keyring is not consulted at all here, because its key could not open this store. The
    // reason passed on is reported only if the pass phrase gives no key.
    if (request.sealed_with == P2pKeySource::Passphrase) {
        return passphrase_outcome("this installation's p2p key store is sealed with NORVEX_P2P_PASSPHRASE, which is not set",
                                  salt_dir, "warning: ");
    }
    // A store the keyring's key sealed cannot be opened with any other key: without the keyring
    // there is no key, and no pass phrase is tried.
    const bool keyring_only = request.sealed_with == P2pKeySource::Keyring;
    auto fallback = [&](std::string_view why) {
        if (!keyring_only) return passphrase_outcome(why, salt_dir, kPlaintextWarning);
        base::log_line(fmt::format("warning: OS keychain unavailable, and the p2p key store is sealed with its key: {}", why));
        P2pKeyOutcome out;
        out.problem = std::string(why);
        return out;
    };
    if (keyring == nullptr) return fallback(reason);
    // Only this first read may prompt; the later ones under the lock use the plain read, so they
    // cannot hold the mutex while a person answers.
    auto first = request.may_prompt ? keyring->read_unlocking() : keyring->read();
    if (first.kind == P2pKeyring::Read::Text) return from_keyring_text(first.text);
    if (first.kind == P2pKeyring::Read::Failed) return fallback(first.text);
    // A fresh key could not open a store sealed with the lost one, so none is made.
    if (keyring_only) return fallback("the keyring has no p2p-dek item");

    std::lock_guard lock(creation_mutex());
    // Read again under the lock: if two threads both saw Missing, the first stores its key and the
    // second finds it here and returns the same one.
    auto again = keyring->read();
    if (again.kind == P2pKeyring::Read::Text) return from_keyring_text(again.text);
    if (again.kind == P2pKeyring::Read::Failed) return fallback(again.text);
    std::array<std::uint8_t, 32> fresh{};
    base::crypto::random_bytes(fresh);
    // The 32 bytes become 64 hex digits, the form parse_store_key reads back.
    std::string hex = base::codec::encode_hex(fresh);
    base::crypto::secure_wipe(fresh.data(), fresh.size());
    auto stored = keyring->store(hex);
    base::crypto::secure_wipe(hex.data(), hex.size());
    if (stored) return fallback(*stored);
    // The key handed out is the one the store now holds.
    auto back = keyring->read();
    if (back.kind == P2pKeyring::Read::Text) return from_keyring_text(back.text);
    return fallback(back.kind == P2pKeyring::Read::Missing ? "the new p2p-dek item did not read back" : back.text);
}

// Opens the keyring and reads the recorded source itself, then runs the steps above. It does not
// write the source; that is left to write_p2p_key_source.
P2pKeyOutcome obtain_p2p_store_key(const std::filesystem::path& salt_dir, bool may_prompt) {
    std::string reason;
    auto keyring = open_p2p_keyring(reason);
    P2pKeyRequest request;
    request.may_prompt = may_prompt;
    request.sealed_with = read_p2p_key_source(salt_dir);
    return obtain_p2p_store_key(keyring.get(), reason, salt_dir, request);
}

// Keeps just the key and drops the source and the problem text, so a caller that has to explain a
// failure needs obtain_p2p_store_key.
std::optional<P2pStoreKey> load_p2p_store_key(P2pKeyring* keyring, std::string_view reason,
                                              const std::filesystem::path& salt_dir) {
    return obtain_p2p_store_key(keyring, reason, salt_dir, {}).key;
}

std::optional<P2pStoreKey> load_p2p_store_key(const std::filesystem::path& salt_dir) {
    std::string reason;
    auto keyring = open_p2p_keyring(reason);
    return load_p2p_store_key(keyring.get(), reason, salt_dir);
}

// A missing or unreadable file and an unknown word all answer none, which leaves both sources
// open. Trailing line ends are cut first, so "keyring\n" matches.
std::optional<P2pKeySource> read_p2p_key_source(const std::filesystem::path& salt_dir) {
    std::string text;
    try {
        text = base::read_file(salt_dir / kP2pKeySourceFileName);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text == "keyring") return P2pKeySource::Keyring;
    if (text == "passphrase") return P2pKeySource::Passphrase;
    return std::nullopt;
}

void write_p2p_key_source(const std::filesystem::path& salt_dir, P2pKeySource source) {
    // None is not recorded, so an attempt without a key leaves the earlier record standing, and an
    // unchanged source causes no write.
    if (source == P2pKeySource::None || read_p2p_key_source(salt_dir) == source) return;
    base::create_private_dir(salt_dir);
    base::write_file_atomic(salt_dir / kP2pKeySourceFileName,
                            source == P2pKeySource::Keyring ? "keyring\n" : "passphrase\n", 0600);
}

}  // namespace norvex::core
