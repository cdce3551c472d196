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

constexpr std::uint32_t kArgonMemoryKib = 19456;
constexpr std::uint32_t kArgonPasses = 2;
constexpr std::uint32_t kArgonLanes = 1;
constexpr std::size_t kSaltBytes = 16;

constexpr const char* kMalformedWarning = "warning: keychain p2p-dek entry is malformed, p2p key store stays plaintext";

// Items written by other tools for the same service and account are ours too, so the schema's
// own name is not matched.
const SecretSchema& p2p_key_schema() {
    static const SecretSchema schema = [] {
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

class CancelAfter {
public:
    explicit CancelAfter(std::chrono::seconds limit)
        : cancellable_(g_cancellable_new()), timer_([this, limit](std::stop_token stop) {
              std::unique_lock lock(mutex_);
              if (!cv_.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested()) {
                  g_cancellable_cancel(cancellable_);
              }
          }) {}
    ~CancelAfter() {
        timer_.request_stop();
        timer_.join();
        g_object_unref(cancellable_);
    }
    GCancellable* get() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::jthread timer_;
};

class SecretServiceKeyring final : public P2pKeyring {
public:
    Read read() override {
        CancelAfter limit(kKeyringCallLimit);
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_sync(&p2p_key_schema(), limit.get(), &error, "service",
                                                                kP2pKeyService, "username", kP2pKeyAccount, nullptr);
        if (error != nullptr) return {Read::Failed, take_gerror_message(error)};
        if (value == nullptr) return {Read::Missing, {}};
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::string text(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
        secret_value_unref(value);
        if (!base::is_valid_utf8(text)) return {Read::Failed, "the p2p-dek secret is not valid UTF-8"};
        return {Read::Text, std::move(text)};
    }

    std::optional<std::string> store(std::string_view secret) override {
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
        if (collection == nullptr) return std::string("the Secret Service has no default keyring");
        const bool locked = secret_collection_get_locked(collection);
        g_object_unref(collection);
        if (locked) return std::string("the default keyring is locked");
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
    base::create_private_dir(dir);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        std::array<std::uint8_t, kSaltBytes> salt{};
        base::crypto::random_bytes(salt);
        try {
            base::write_file_exclusive(path, std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()),
                                       0600);
        } catch (const std::system_error& e) {
            if (e.code() != std::errc::file_exists) throw;
        }
    }
    std::string salt = base::read_file(path);
    if (salt.size() != kSaltBytes) {
        throw std::runtime_error(fmt::format("{} holds {} bytes, not {}", path.string(), salt.size(), kSaltBytes));
    }
    return salt;
}

}  // namespace

std::unique_ptr<P2pKeyring> open_p2p_keyring(std::string& reason) {
    if (!session_bus_configured()) {
        reason = "no D-Bus session bus";
        return nullptr;
    }
    return std::make_unique<SecretServiceKeyring>();
}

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
        bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    P2pStoreKey key{std::span<const std::uint8_t, 32>(bytes)};
    base::crypto::secure_wipe(bytes.data(), bytes.size());
    return key;
}

P2pStoreKey derive_p2p_store_key(std::string_view passphrase, std::string_view salt) {
    P2pStoreKey out;
    const int rc = argon2id_hash_raw(kArgonPasses, kArgonMemoryKib, kArgonLanes, passphrase.data(), passphrase.size(),
                                     salt.data(), salt.size(), out.data(), P2pStoreKey::kSize);
    if (rc != ARGON2_OK) throw std::runtime_error(argon2_error_message(rc));
    return out;
}

std::optional<P2pStoreKey> p2p_key_from_passphrase(std::string_view reason, const std::filesystem::path& salt_dir) {
    const char* phrase = std::getenv(kP2pPassphraseEnv);
    const auto keychain_warning = [&] {
        base::log_line(fmt::format("warning: OS keychain unavailable, p2p key store stays plaintext: {}", reason));
    };
    if (phrase == nullptr || *phrase == '\0' || !base::is_valid_utf8(phrase)) {
        keychain_warning();
        return std::nullopt;
    }
    try {
        return derive_p2p_store_key(phrase, installation_salt(salt_dir));
    } catch (const std::exception& e) {
        base::log_line(
            fmt::format("warning: NORVEX_P2P_PASSPHRASE derivation failed, p2p key store stays plaintext: {}", e.what()));
        keychain_warning();
        return std::nullopt;
    }
}

std::optional<P2pStoreKey> load_p2p_store_key(P2pKeyring* keyring, std::string_view reason,
                                              const std::filesystem::path& salt_dir) {
    if (keyring == nullptr) return p2p_key_from_passphrase(reason, salt_dir);
    auto first = keyring->read();
    if (first.kind == P2pKeyring::Read::Text) return parse_or_warn(first.text);
    if (first.kind == P2pKeyring::Read::Failed) return p2p_key_from_passphrase(first.text, salt_dir);

    std::lock_guard lock(creation_mutex());
    auto again = keyring->read();
    if (again.kind == P2pKeyring::Read::Text) return parse_or_warn(again.text);
    if (again.kind == P2pKeyring::Read::Failed) return p2p_key_from_passphrase(again.text, salt_dir);
    std::array<std::uint8_t, 32> fresh{};
    base::crypto::random_bytes(fresh);
    std::string hex = base::codec::encode_hex(fresh);
    base::crypto::secure_wipe(fresh.data(), fresh.size());
    auto stored = keyring->store(hex);
    base::crypto::secure_wipe(hex.data(), hex.size());
    if (stored) return p2p_key_from_passphrase(*stored, salt_dir);
    // The key handed out is the one the store now holds.
    auto back = keyring->read();
    if (back.kind == P2pKeyring::Read::Text) return parse_or_warn(back.text);
    return p2p_key_from_passphrase(back.kind == P2pKeyring::Read::Missing ? "the new p2p-dek item did not read back"
                                                                          : back.text,
                                   salt_dir);
}

std::optional<P2pStoreKey> load_p2p_store_key(const std::filesystem::path& salt_dir) {
    std::string reason;
    auto keyring = open_p2p_keyring(reason);
    return load_p2p_store_key(keyring.get(), reason, salt_dir);
}

}  // namespace norvex::core
