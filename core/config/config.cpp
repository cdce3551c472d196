/*
 * Layers user overrides, stored credentials and built-in defaults into one settings view, and
 * saves changes to a JSON file in the data folder. Writers hold one mutex, then pass credential
 * keys to the credential store before the file is replaced, so only refused credentials, or all of
 * them when there is no store, stay in the file. Environment lookups go through a process-wide
 * override table that hides the real environment and is merged into what child processes get. The
 * rest locates the data folder, the application folder and the PDFium library.
 */
#include "core/config/config.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/set_aside.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "core/config/config_embedded.hpp"
#include "core/config/data_layout.hpp"
#include "core/config/secret_store.hpp"
#include "core/error/service_error.hpp"

namespace norvex::core {

namespace fs = std::filesystem;
using base::Json;

namespace {

// 1 GiB, used when the setting is missing, not an integer, zero or negative.
constexpr uint64_t kDefaultPdfLimit = uint64_t{1} << 30;

// Keeps unset (nullopt) apart from set but empty (""), a difference callers test for. It reads the
// real environment only, not the override table.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> home_dir() {
    if (auto h = base::home_dir()) return h->string();
    return std::nullopt;
}

// Held across every write of the settings file.
std::mutex& settings_mutex() {
    static std::mutex m;
    return m;
}

// Hands the credential keys to the credential store and answers what stays for the file.
// A credential the store will not take (a keyring that is locked, or whose creation the user
// cancelled) stays in the file, which only its owner can read, as on a machine without a
// Secret Service: the value is never lost, and the other keys of the same change are saved.
// Such a copy is left where it is until its value changes or the process starts again, so
// later writes do not ask the keyring (and the user) again each time; a copy an older version
// left in the file moves over at the next write.
Json divert_credentials(const Json& overrides, const Json& on_disk) {
    static std::map<std::string, Json, std::less<>> refused;  // under settings_mutex()
    CredentialStore* store = credential_store();
    if (store == nullptr) {
        // With no store nothing is diverted; each non-empty credential bound for the file is only
        // reported.
        for (std::string_view key : credential_keys()) {
            auto it = overrides.find(key);
            if (it != overrides.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
                note_credentials_in_settings_file();
            }
        }
        return overrides;
    }
    Json kept = overrides;
    for (std::string_view key : credential_keys()) {
        auto it = kept.find(key);
        // An absent key leaves the stored credential alone: credentials the store holds are not in
        // the file, so an ordinary read, change and write never mentions them.
        if (it == kept.end()) continue;
        const auto old = on_disk.find(key);
        const auto was = refused.find(key);
        // Skips the store only if the file already holds this value and the store refused this
        // same value before. After "a" is refused and written, saving another key skips it;
        // changing it to "b" fails both comparisons and asks the store again.
        if (old != on_disk.end() && *old == *it && was != refused.end() && was->second == *it) continue;
        try {
            // A value that is not a string, such as null, is stored as an empty string, which
            // read_credentials treats as no credential. The key is erased only after this call
            // returns, so a throw leaves it in `kept`.
            store->store(key, it->is_string() ? it->get_ref<const std::string&>() : std::string());
            kept.erase(it);
            if (was != refused.end()) refused.erase(was);
        } catch (const ServiceError& e) {
            refused.insert_or_assign(std::string(key), *it);
            // The message names the key and the service's reason, never a value.
            base::log_line(fmt::format("[norvex] {} is kept in {}, readable by this user only: {}", key,
                                       data_layout::kSettingsFile, e.display()));
        }
    }
    return kept;
}

Json read_overrides();

// The caller must hold settings_mutex(), which also guards `refused`. The whole file is replaced,
// so a key missing from `given` disappears from it.
void write_settings(const Json& given) {
    if (!given.is_object()) {
        throw ServiceError(ServiceError::Internal, "user settings must be a JSON object");
    }
    // Used only to recognise refused credentials that have not changed; left empty, it merely
    // makes the store be asked again.
    Json on_disk = Json::object();
    try {
        on_disk = read_overrides();
    } catch (const ServiceError&) {
        // A damaged file holds no copy worth keeping.
    }
    const Json overrides = divert_credentials(given, on_disk);
    std::string text;
    try {
        text = base::to_pretty(overrides);
    } catch (const base::JsonError& e) {
        throw ServiceError::from_json(e);
    }
    try {
        // load_settings takes no lock, so it relies on the file being replaced in one step. Mode
        // 0600 matters because refused credentials may be in the text.
        base::write_file_atomic(data_dir() / data_layout::kSettingsFile, text, 0600);
    } catch (const std::system_error& e) {
        throw ServiceError::from_io(e);
    }
}

Json read_overrides() {
    std::string text;
    try {
        text = base::read_file(data_dir() / data_layout::kSettingsFile);
    } catch (const std::system_error& e) {
        // No file yet means no overrides. Other read errors must throw, or update_user_settings
        // would take them for empty settings and write over the user's file.
        if (base::is_not_found(e)) return Json::object();
        throw ServiceError::from_io(e);
    }
    Json parsed;
    try {
        parsed = base::parse_json(text);
    } catch (const base::JsonError& e) {
        throw ServiceError::from_json(e);
    }
    if (!parsed.is_object()) {
        throw ServiceError(ServiceError::Internal,
                           fmt::format("invalid type: {}, expected a map", parsed.type_name()));
    }
    return parsed;
}

// A failed lookup is logged and skipped, so one bad key does not hide the others or stop the
// settings from loading.
Json read_credentials() {
    Json found = Json::object();
    CredentialStore* store = credential_store();
    if (store == nullptr) return found;
    for (std::string_view key : credential_keys()) {
        try {
            if (auto v = store->lookup(key); v && !v->empty()) found[std::string(key)] = *v;
        } catch (const ServiceError& e) {
            // The message names the key and the service's reason, never a value.
            base::log_line("[norvex] " + e.display());
        }
    }
    return found;
}

struct EnvOverrides {
    std::shared_mutex mutex;
    std::map<std::string, std::string, std::less<>> values;
};

EnvOverrides& env_overrides() {
    static EnvOverrides o;
    return o;
}

}  // namespace

fs::path data_dir() {
    // Used exactly as given, without the application subfolder that is appended to the default
    // locations.
    if (auto d = env("NORVEX_DATA_DIR"); d && !d->empty()) return fs::path(*d);
    auto home = home_dir();
    if (!home) throw ServiceError(ServiceError::Internal, "no home directory: cannot resolve the OS data dir");
    fs::path base;
    // A relative XDG_DATA_HOME is ignored, as it would depend on the working directory; the folder
    // under the home directory is used instead.
    if (auto x = env("XDG_DATA_HOME"); x && !x->empty() && (*x)[0] == '/') {
        base = *x;
    } else {
        base = fs::path(*home) / ".local/share";
    }
    return base / "com.norvex.app";
}

void prepare_data_dir(const fs::path& dir) {
    try {
        base::create_dirs(dir, 0700);
    } catch (const std::system_error& e) {
        throw ServiceError::from_io(e);
    }
    struct stat st {};
    // Leaves the folder alone when it cannot be examined, belongs to another user, or already
    // grants nothing to group and others.
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return;
    // Clears only the group and other bits: 0755 becomes 0700, and 02755 becomes 02700.
    if (::chmod(dir.c_str(), st.st_mode & 07700) != 0) {
        // The library still works in a folder others can read; the user is told.
        base::logf("[norvex] could not make the data folder {} private: {}", dir.string(), std::strerror(errno));
    }
}

const Json& default_settings() {
    // A malformed built-in text is a build fault; parse throws and ends the process.
    static const Json defaults = base::parse_json(embedded::default_settings_json);
    return defaults;
}

Settings::Settings()
    : user_(std::make_unique<Json>(Json::object())), credentials_(std::make_unique<Json>(Json::object())) {}
Settings::Settings(const Json& user_overrides, const Json* credentials)
    : user_(std::make_unique<Json>(user_overrides)),
      credentials_(std::make_unique<Json>(credentials != nullptr ? *credentials : Json::object())) {}
Settings::~Settings() = default;
Settings::Settings(const Settings& other)
    : user_(std::make_unique<Json>(*other.user_)), credentials_(std::make_unique<Json>(*other.credentials_)) {}
// Each copy is made before the old value is released, so self-assignment works.
Settings& Settings::operator=(const Settings& other) {
    user_ = std::make_unique<Json>(*other.user_);
    credentials_ = std::make_unique<Json>(*other.credentials_);
    return *this;
}

// The first layer that has the key wins, even if its value is null. User overrides come first, so
// a refused credential kept in the file beats an older one in the store. The pointer refers into
// this object or the shared defaults, so it must not outlive an assignment to this object or its
// destruction.
const Json* Settings::get(std::string_view key) const {
    if (auto it = user_->find(key); it != user_->end()) return &*it;
    if (auto it = credentials_->find(key); it != credentials_->end()) return &*it;
    const Json& d = default_settings();
    if (auto it = d.find(key); it != d.end()) return &*it;
    return nullptr;
}

const Json& Settings::user_overrides() const {
    return *user_;
}

const Json& Settings::credentials() const {
    return *credentials_;
}

Settings load_settings() {
    default_settings();
    Json overrides = read_overrides();
    const Json credentials = read_credentials();
    return Settings(overrides, &credentials);
}

void save_user_settings(const Json& overrides) {
    std::lock_guard lock(settings_mutex());
    write_settings(overrides);
}

// Reading and writing under one lock keeps concurrent changes from losing each other. A damaged
// file throws before `change` runs and stays untouched. `change` must not call another function
// that takes settings_mutex(), which is not recursive.
void update_user_settings(const std::function<void(Json&)>& change) {
    std::lock_guard lock(settings_mutex());
    Json overrides = read_overrides();
    change(overrides);
    write_settings(overrides);
}

// Answers nullopt when the settings read well or no file exists, otherwise the path the damaged
// file was moved to.
std::optional<fs::path> set_aside_damaged_settings() {
    std::lock_guard lock(settings_mutex());
    try {
        read_overrides();
        return std::nullopt;
    } catch (const ServiceError&) {
        // Damaged: moved below, under the same lock, so no other change can slip in between.
    }
    const fs::path file = data_dir() / data_layout::kSettingsFile;
    fs::path aside;
    try {
        aside = base::set_aside_damaged(file);
    } catch (const std::system_error& e) {
        throw ServiceError::from_io(e);
    }
    base::log_line("[norvex] user settings could not be read; set aside as " + aside.string());
    // Must follow the move, since this write would otherwise replace the damaged content the user
    // may want back.
    write_settings(Json::object());
    return aside;
}

uint64_t pdf_save_limit_bytes(const Settings& settings) {
    const Json* v = settings.get("pdf_save_limit_mb");
    if (v == nullptr) return kDefaultPdfLimit;
    auto mb = base::json_i64(*v);
    if (!mb || *mb <= 0) return kDefaultPdfLimit;
    // Shifting by 20 turns megabytes into bytes, so 50 gives 52,428,800. From 2^44 the result
    // would need more than 64 bits, so it becomes the largest value instead.
    if (*mb >= (int64_t{1} << 44)) return UINT64_MAX;
    return static_cast<uint64_t>(*mb) << 20;
}

// The process environment itself is not changed; only env_value, its callers and child_environment
// see the override.
void set_env_override(std::string_view name, std::string value) {
    EnvOverrides& o = env_overrides();
    std::unique_lock lock(o.mutex);
    o.values.insert_or_assign(std::string(name), std::move(value));
}

void forget_env_override(std::string_view name) {
    EnvOverrides& o = env_overrides();
    std::unique_lock lock(o.mutex);
    if (auto it = o.values.find(name); it != o.values.end()) o.values.erase(it);
}

std::optional<std::string> env_value(std::string_view name) {
    EnvOverrides& o = env_overrides();
    std::shared_lock lock(o.mutex);
    // An override set to an empty string still hides the real variable.
    if (auto it = o.values.find(name); it != o.values.end()) return it->second;
    // The copy supplies the terminating null that getenv needs and a string_view does not promise.
    return env(std::string(name).c_str());
}

std::vector<std::string> child_environment() {
    EnvOverrides& o = env_overrides();
    std::shared_lock lock(o.mutex);
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        const size_t eq = entry.find('=');
        // Overridden names are dropped here and appended below, so with PATH=/a and an override of
        // /b the child gets only PATH=/b.
        if (eq != std::string_view::npos && o.values.find(entry.substr(0, eq)) != o.values.end()) continue;
        out.emplace_back(entry);
    }
    for (const auto& [name, value] : o.values) out.push_back(name + "=" + value);
    return out;
}

// The same name serves as environment variable and settings key. An empty or non-UTF-8 variable
// counts as unset, and then every call reads the settings file and credentials anew.
std::string read_env_setting(std::string_view name) {
    if (auto v = env_value(name); v && !v->empty() && base::is_valid_utf8(*v)) return *v;
    try {
        Settings s = load_settings();
        if (const Json* v = s.get(name); v != nullptr && v->is_string()) return v->get<std::string>();
    } catch (const ServiceError&) {
        // An unreadable settings file must not stop a request from being made.
    }
    return "";
}

namespace {

std::mutex& application_dir_mutex() {
    static std::mutex m;
    return m;
}

std::optional<fs::path>& named_application_dir() {
    static std::optional<fs::path> dir;
    return dir;
}

}  // namespace

void set_application_dir(fs::path dir) {
    std::lock_guard lock(application_dir_mutex());
    named_application_dir() = std::move(dir);
}

std::optional<fs::path> application_dir() {
    {
        std::lock_guard lock(application_dir_mutex());
        if (named_application_dir()) return named_application_dir();
    }
    auto exe = base::current_executable();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    return exe->parent_path();
}

// Both candidate paths are returned even when neither exists; `found` is the first that does. A
// path that cannot be checked counts as absent instead of throwing.
BundledPdfium find_bundled_pdfium(const fs::path& resource_dir) {
    BundledPdfium out{resource_dir / "pdfium" / "libpdfium.so", resource_dir / "pdfium" / "bin" / "libpdfium.so",
                      std::nullopt};
    for (const auto& candidate : {out.first, out.second}) {
        std::error_code ec;
        if (fs::exists(candidate, ec)) {
            out.found = candidate;
            break;
        }
    }
    return out;
}

const std::optional<fs::path>& pdfium_library_path() {
    // Decided once, on the first call, so set_application_dir must run before it to have an
    // effect. NORVEX_PDFIUM_LIB wins and is not checked for existence.
    static const std::optional<fs::path> path = []() -> std::optional<fs::path> {
        if (auto v = env("NORVEX_PDFIUM_LIB")) return fs::path(*v);
        auto app = application_dir();
        if (!app) return std::nullopt;
        return find_bundled_pdfium(*app).found;
    }();
    return path;
}

}  // namespace norvex::core
