/*
 * Keeps credentials in the desktop's Secret Service behind a cache that lives as long as the
 * process's store. The first call of credential_store() checks for a session bus, probes the
 * service and wraps the store in the cache; the outcome is kept, even when it is none. Both layers
 * work out the data directory on each call, so a changed directory leads to other items and other
 * cache entries. One lock guards the choice and another the cache.
 */
#include "core/config/secret_store.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>

#include <sys/stat.h>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "base/log.hpp"
#include "core/config/config.hpp"
#include "core/config/gerror_text.hpp"
#include "core/error/service_error.hpp"

namespace norvex::core {

namespace {

constexpr std::array<std::string_view, 3> kCredentialKeys = {"GEMINI_API_KEY", "OPENAI_API_KEY",
                                                             "p2p_relay_auth_token"};

// Items are told apart by the data directory too, so two libraries of one user (a second
// NORVEX_DATA_DIR) never read each other's keys.
const SecretSchema& credential_schema() {
    // Built once and kept for the whole run, as libsecret is handed its address. Zeroing it first
    // matters: the attribute list ends at the first entry without a name.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.norvex.app.Credential";
        // Without flags the schema's name must match too, so items of other programs with equal
        // attributes are not found.
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"data_dir", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return schema;
}

class SecretServiceStore final : public CredentialStore {
public:
    std::optional<std::string> lookup(std::string_view key) override {
        const std::string scope = data_dir().string();
        const std::string k(key);
        GError* error = nullptr;
        gchar* value = secret_password_lookup_sync(&credential_schema(), nullptr, &error, "data_dir", scope.c_str(),
                                                   "key", k.c_str(), nullptr);
        // Checked before the value, because a null value alone means only that there is no such
        // item.
        if (error != nullptr) {
            throw ServiceError(ServiceError::Internal,
                               fmt::format("could not read {} from the Secret Service: {}", k, take_gerror_message(error)));
        }
        if (value == nullptr) return std::nullopt;
        std::string out(value);
        secret_password_free(value);
        return out;
    }

    void store(std::string_view key, std::string_view value) override {
        const std::string scope = data_dir().string();
        const std::string k(key);
        GError* error = nullptr;
        // Clearing an item that does not exist sets no error, so removing twice is no failure.
        if (value.empty()) {
            secret_password_clear_sync(&credential_schema(), nullptr, &error, "data_dir", scope.c_str(), "key",
                                       k.c_str(), nullptr);
        } else {
            const std::string v(value);
            // Only for display in keyring tools; lookups go by the attributes.
            const std::string label = fmt::format("norVex {} ({})", k, scope);
            secret_password_store_sync(&credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(),
                                       nullptr, &error, "data_dir", scope.c_str(), "key", k.c_str(), nullptr);
        }
        if (error != nullptr) {
            throw ServiceError(ServiceError::Internal,
                               fmt::format("could not store {} in the Secret Service: {}", k, take_gerror_message(error)));
        }
    }
};

// Remembers each looked-up value per data directory, so a settings read costs a bus round
// trip only the first time.
class RememberingStore final : public CredentialStore {
public:
    explicit RememberingStore(std::unique_ptr<CredentialStore> inner) : inner_(std::move(inner)) {}

    // Remembers "no such credential" as well. If the inner lookup throws, nothing is remembered
    // and the next read asks again.
    std::optional<std::string> lookup(std::string_view key) override {
        const std::string slot = slot_of(key);
        // Held across the bus call, so threads asking for the same key at once cause one lookup.
        std::lock_guard lock(mutex_);
        if (auto it = known_.find(slot); it != known_.end()) return it->second;
        auto value = inner_->lookup(key);
        known_.emplace(slot, value);
        return value;
    }

    void store(std::string_view key, std::string_view value) override {
        const std::string slot = slot_of(key);
        std::lock_guard lock(mutex_);
        // What was remembered stays when the store refuses: asking a locked keyring again at the
        // next read would only bring up its prompt once more.
        inner_->store(key, value);
        // An empty value was a removal, so it is remembered as none, just as a fresh lookup would
        // report it.
        known_.insert_or_assign(slot, value.empty() ? std::nullopt : std::optional<std::string>(value));
    }

private:
    static std::string slot_of(std::string_view key) {
        std::string slot = data_dir().string();
        // A path cannot contain a NUL, so "/a" with "bc" and "/ab" with "c" stay different slots.
        slot += '\0';
        slot += key;
        return slot;
    }
    std::unique_ptr<CredentialStore> inner_;
    std::mutex mutex_;
    // A missing entry means not asked yet; an entry holding none means asked and not found.
    std::map<std::string, std::optional<std::string>, std::less<>> known_;
};

struct StoreChoice {
    std::mutex mutex;
    // Needed beside the pointer, since a null store is a valid choice and must not be probed for
    // again.
    bool chosen = false;
    std::unique_ptr<CredentialStore> store;
};

StoreChoice& choice() {
    static StoreChoice c;
    return c;
}

std::unique_ptr<CredentialStore> remembering(std::unique_ptr<CredentialStore> store) {
    // Stays null, so callers can still see that there is no store.
    if (!store) return nullptr;
    return std::make_unique<RememberingStore>(std::move(store));
}

}  // namespace

// A non-empty address is enough, without trying it. Otherwise the usual socket must exist: with
// XDG_RUNTIME_DIR at /run/user/1000 that is /run/user/1000/bus.
bool session_bus_configured() {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return false;
    struct stat st {};
    const std::string socket = std::string(runtime) + "/bus";
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::span<const std::string_view> credential_keys() {
    return kCredentialKeys;
}

bool is_credential_key(std::string_view key) {
    return std::find(kCredentialKeys.begin(), kCredentialKeys.end(), key) != kCredentialKeys.end();
}

std::unique_ptr<CredentialStore> open_secret_service_store() {
    // Comes before any libsecret call, so no bus is started as a side effect.
    if (!session_bus_configured()) return nullptr;
    auto store = std::make_unique<SecretServiceStore>();
    try {
        // A lookup that reaches the service, even one finding nothing, proves it is there.
        store->lookup("norvex-probe");
    } catch (const ServiceError&) {
        return nullptr;
    }
    return store;
}

// The pointer stays owned here and is valid until set_credential_store replaces the store.
CredentialStore* credential_store() {
    StoreChoice& c = choice();
    std::lock_guard lock(c.mutex);
    if (!c.chosen) {
        c.store = remembering(open_secret_service_store());
        c.chosen = true;
    }
    return c.store.get();
}

void set_credential_store(std::unique_ptr<CredentialStore> store) {
    StoreChoice& c = choice();
    std::lock_guard lock(c.mutex);
    c.store = remembering(std::move(store));
    // Set for null as well, so a later credential_store() does not go looking for the desktop's
    // service.
    c.chosen = true;
}

void note_credentials_in_settings_file() {
    static std::once_flag once;
    std::call_once(once, [] {
        base::log_line(
            "[norvex] no Secret Service is running: credentials are kept in user_settings.json, readable by this "
            "user only");
    });
}

}  // namespace norvex::core
