#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"

namespace norvex::core {

// The folder that holds the library: $NORVEX_DATA_DIR when set and not empty (used as is),
// else $XDG_DATA_HOME (when absolute) or ~/.local/share, joined with "com.norvex.app".
// Creates nothing. Throws ServiceError Internal "no home directory: cannot resolve the OS data
// dir" when there is no home to resolve from.
std::filesystem::path data_dir();

// The data directory made ready for the library, keys and tokens it holds: created owner-only
// (0700, with missing parents) when missing, and narrowed to 0700 when it is ours but open to
// others. A folder of another user is left as it is. Throws ServiceError when it cannot be
// created.
void prepare_data_dir(const std::filesystem::path& dir);

// The built-in defaults, parsed once per process and never changed.
const base::Json& default_settings();

// A snapshot of the user's overrides over the defaults, read when it was loaded, together with
// the credentials kept outside the file (secret_store.hpp).
class Settings {
public:
    Settings();  // no overrides
    explicit Settings(const base::Json& user_overrides, const base::Json* credentials = nullptr);
    ~Settings();
    Settings(const Settings& other);
    Settings& operator=(const Settings& other);

    // The user's value, else the stored credential, else the default, else nullptr. A user
    // null is a value.
    const base::Json* get(std::string_view key) const;
    // What user_settings.json holds; writing it back never writes the credentials.
    const base::Json& user_overrides() const;
    // The credentials found in the credential store, as JSON strings by key.
    const base::Json& credentials() const;

private:
    std::unique_ptr<base::Json> user_;
    std::unique_ptr<base::Json> credentials_;
};

// Reads user_settings.json from the data directory; a missing file means no overrides. An
// unreadable file, malformed JSON or JSON that is not an object fails with Internal. The
// credentials come from the credential store; one it cannot read is reported and left out.
Settings load_settings();

// Writes the complete overrides to user_settings.json (2-space pretty, no trailing newline),
// crash-safe and readable by the owner only. While a credential store is there, a credential
// key among the overrides goes to it instead (a value that is not a non-empty text removes the
// credential) and leaves the file; otherwise the file keeps it.
void save_user_settings(const base::Json& overrides);

// One read-modify-write of the overrides, serialised with every other change of the settings
// in this process so that concurrent changes do not drop each other's keys.
void update_user_settings(const std::function<void(base::Json& overrides)>& change);

// Makes room for a change when user_settings.json cannot be read as an object (malformed, not
// an object, not a file, unreadable): the damaged entry is renamed aside to
// "user_settings.json.damaged-<UTC stamp>" and empty overrides are written in its place, so
// that a change from the application always lands and nothing of the old file is lost.
// Answers where the damaged entry went; none when the file was sound or absent. Throws
// ServiceError Internal when the entry can be neither read nor moved.
std::optional<std::filesystem::path> set_aside_damaged_settings();

// Byte limit of the stored PDFs from pdf_save_limit_mb; 1 GiB for any unusable value.
uint64_t pdf_save_limit_bytes(const Settings& settings);

// Run-time changes of environment variables. The real environment is never written while the
// application runs (the platform libraries read it from their own threads without a lock), so
// a change lives here, under one lock, and reaches every reader below and every child process
// started afterwards.
void set_env_override(std::string_view name, std::string value);
// Drops the override again (tests undo their changes with it).
void forget_env_override(std::string_view name);
// The override, else the process environment; none when neither has the name.
std::optional<std::string> env_value(std::string_view name);
// The environment for a child started now ("NAME=value" each): the process environment with
// the overrides put in.
std::vector<std::string> child_environment();

// The environment value (env_value) when set, not empty and UTF-8, else the setting of that
// name when it is a string, else "".
std::string read_env_setting(std::string_view name);

// The folder of the application's own files (the worker executable, pdfium/): the running
// executable's folder. A developer tool built elsewhere names the application's build folder
// with set_application_dir before the first lookup, so it finds them as the application does.
std::optional<std::filesystem::path> application_dir();
void set_application_dir(std::filesystem::path dir);

// The two places the bundled PDF library may lie under a resource folder, in the order they
// are tried: <dir>/pdfium/libpdfium.so, then <dir>/pdfium/bin/libpdfium.so; and the first that
// exists, if any.
struct BundledPdfium {
    std::filesystem::path first;
    std::filesystem::path second;
    std::optional<std::filesystem::path> found;
};
BundledPdfium find_bundled_pdfium(const std::filesystem::path& resource_dir);

// Where the PDF library is: $NORVEX_PDFIUM_LIB when set (even empty), else the bundled one
// under the application dir (find_bundled_pdfium). Fixed at first use.
const std::optional<std::filesystem::path>& pdfium_library_path();

}  // namespace norvex::core
