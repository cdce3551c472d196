#pragma once

// Credentials never sit in user_settings.json while the desktop offers a Secret Service: the
// settings layer hands every credential key it would write to the store below and keeps only
// the other keys in the file. Without a Secret Service (a headless machine) the file, which is
// written readable by its owner only, is the fallback.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace norvex::core {

// The settings keys that hold credentials: the two API keys and the relay's access token.
std::span<const std::string_view> credential_keys();
bool is_credential_key(std::string_view key);

// A keeper of credentials outside the settings file, one value per key and data directory.
// Failures are ServiceError Internal.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual std::optional<std::string> lookup(std::string_view key) = 0;
    // The empty value removes the credential.
    virtual void store(std::string_view key, std::string_view value) = 0;
};

// The Secret Service over the session bus (libsecret), or none when there is no session bus or
// no service answers on it.
std::unique_ptr<CredentialStore> open_secret_service_store();

// The process's store, chosen on first use; none means the settings file keeps credentials.
// Lookups are remembered, so only the first read of each key reaches the service.
CredentialStore* credential_store();

// Replaces the process's store (nullptr: the settings-file fallback) and forgets what was
// remembered. For tests, and for tools that must never touch the desktop's keyring.
void set_credential_store(std::unique_ptr<CredentialStore> store);

// Whether a session bus is set up; GLib would otherwise try to autolaunch one through X11.
bool session_bus_configured();

// Says once on standard error that credentials are being written to the settings file.
void note_credentials_in_settings_file();

}  // namespace norvex::core
