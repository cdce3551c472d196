/*
 * Reads and validates the release manifest, reports what is installed, and turns failures into
 * errors that a command can return as JSON. parse_release_manifest walks the document with small
 * typed readers that throw on the first bad field; it serves both a freshly downloaded manifest
 * and the one on disk. read_active_manifest finds the active folder through the injected resolver,
 * requires the manifest and both archives there, and wraps failures as Io errors. Nothing is
 * remembered between calls, so a status reflects the disk at that moment.
 */
#include "plugin_quindral/records.hpp"

#include <cstdlib>
#include <limits>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "appconfig/app_data_dir.hpp"
#include "base/files.hpp"

namespace norvex::plugin_quindral {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppIdentifier = "com.norvex.app";
constexpr const char* kPluginFolder = "quindral-plugin";

// Only DownloadFailed, Busy and Io use the text. DownloadFailed adds its own prefix, so callers
// pass just the reason: "manifest: x" becomes "download failed: manifest: x".
std::string message_of(InstallError::Kind kind, const std::string& text) {
    switch (kind) {
        case InstallError::Offline: return "couldn't reach the release server — check your connection";
        case InstallError::DownloadFailed: return "download failed: " + text;
        case InstallError::ChecksumMismatch: return "a downloaded artifact failed sha256 verification";
        case InstallError::NoCompatibleRelease:
            return "no release matches this app's supported bridge protocol — an app update may be required";
        case InstallError::Busy:
        case InstallError::Io: return text;
    }
    return text;
}

// The reference points into obj, so the document must outlive it. A key holding null counts as
// present; the typed readers then reject it.
const Json& member(const Json& obj, const char* key) {
    if (!obj.is_object()) throw std::runtime_error("invalid type: expected an object");
    const auto it = obj.find(key);
    if (it == obj.end()) throw std::runtime_error(fmt::format("missing field `{}`", key));
    return *it;
}

// The limit is checked on the full 64-bit value before a caller narrows it: with a 32-bit max,
// 4294967296 throws instead of wrapping to 0. Negative numbers and fractions, even 1.0, are
// refused as the wrong type.
std::uint64_t unsigned_of(const Json& obj, const char* key, std::uint64_t max) {
    const Json& v = member(obj, key);
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
        throw std::runtime_error(fmt::format("invalid type for `{}`: expected an unsigned integer", key));
    const auto n = v.get<std::uint64_t>();
    if (n > max) throw std::runtime_error(fmt::format("`{}` out of range: {}", key, n));
    return n;
}

std::string text_of(const Json& obj, const char* key) {
    const Json& v = member(obj, key);
    if (!v.is_string()) throw std::runtime_error(fmt::format("invalid type for `{}`: expected a string", key));
    return v.get<std::string>();
}

ArtifactInfo artifact_of(const Json& obj, const char* key) {
    const Json& a = member(obj, key);
    if (!a.is_object()) throw std::runtime_error(fmt::format("invalid type for `{}`: expected an object", key));
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    return {text_of(a, "url"), text_of(a, "sha256"), unsigned_of(a, "compressedSize", kMax),
            unsigned_of(a, "uncompressedSize", kMax)};
}

// The error_code overload makes a missing or inaccessible path count as false instead of throwing.
bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

InstallError::InstallError(Kind kind, std::string text) : std::runtime_error(message_of(kind, text)), kind_(kind) {}

const char* InstallError::kind_word() const {
    switch (kind_) {
        case Offline: return "offline";
        case DownloadFailed: return "downloadFailed";
        case ChecksumMismatch: return "checksumMismatch";
        case NoCompatibleRelease: return "noCompatibleRelease";
        case Busy: return "busy";
        case Io: return "io";
    }
    return "io";
}

Json InstallError::command_error() const {
    Json o = Json::object();
    o["kind"] = kind_word();
    o["message"] = what();
    return o;
}

ReleaseManifest parse_release_manifest(std::string_view text) {
    Json doc;
    try {
        doc = Json::parse(text);
    } catch (const Json::exception& e) {
        // Rethrown as the runtime_error that the header promises, so callers need not know the
        // parser's own types.
        throw std::runtime_error(e.what());
    }
    constexpr auto kU32 = std::numeric_limits<std::uint32_t>::max();
    ReleaseManifest m;
    // The version's value is not judged here: fetch_latest_release accepts only 1, while
    // read_active_manifest takes whatever parses.
    m.schema_version = static_cast<std::uint32_t>(unsigned_of(doc, "schemaVersion", kU32));
    m.plugin_version = text_of(doc, "pluginVersion");
    m.bridge_protocol = static_cast<std::uint32_t>(unsigned_of(doc, "bridgeProtocol", kU32));
    const Json& artifacts = member(doc, "artifacts");
    m.editor_build = artifact_of(artifacts, "editorBuild");
    m.texlive_cache = artifact_of(artifacts, "texliveCache");
    return m;
}

std::string InstallStatus::to_json_text() const {
    Json o = Json::object();
    o["installed"] = installed;
    // An unset optional is written as null, so the keys are present even when nothing is
    // installed.
    o["pluginVersion"] = plugin_version ? Json(*plugin_version) : Json();
    o["bridgeProtocol"] = bridge_protocol ? Json(*bridge_protocol) : Json();
    o["onDiskBytes"] = on_disk_bytes ? Json(*on_disk_bytes) : Json();
    return o.dump();
}

fs::path default_app_data_dir() { return appconfig::resolve_app_data_dir(kAppIdentifier); }

// Whatever standard exception the resolver throws comes out as an Io error, so callers of the
// folder helpers handle one type.
fs::path plugin_dir(const AppDataResolver& app_data) {
    try {
        return app_data() / kPluginFolder;
    } catch (const std::exception& e) {
        throw InstallError::io(std::string("no app data dir: ") + e.what());
    }
}

fs::path active_dir(const AppDataResolver& app_data) { return plugin_dir(app_data) / "active"; }
fs::path staging_dir(const AppDataResolver& app_data) { return plugin_dir(app_data) / "staging"; }

// A missing file means "not installed", but a manifest that is there and cannot be read or parsed
// throws Io. The archives are not hashed here; ArchiveServer compares digests before it serves
// from them.
InstallStatus read_active_manifest(const AppDataResolver& app_data) {
    const fs::path dir = active_dir(app_data);
    const fs::path manifest = dir / "manifest.json";
    const fs::path editor = dir / "editor-build.zip";
    const fs::path texlive = dir / "texlive-cache.zip";
    if (!is_regular(manifest) || !is_regular(editor) || !is_regular(texlive)) return {};
    std::string bytes;
    try {
        bytes = base::read_file(manifest);
    } catch (const std::exception& e) {
        throw InstallError::io(e.what());
    }
    ReleaseManifest m;
    try {
        m = parse_release_manifest(bytes);
    } catch (const std::exception& e) {
        throw InstallError::io(std::string("corrupt active manifest: ") + e.what());
    }
    std::uint64_t total = 0;
    // The sum covers the two archives and leaves out the manifest. A size that cannot be read adds
    // nothing rather than failing the whole status.
    for (const auto& p : {editor, texlive}) {
        std::error_code ec;
        const auto size = fs::file_size(p, ec);
        if (!ec) total += size;
    }
    // plugin_version is filled in whenever installed is true; check_updates dereferences it on
    // that condition alone.
    return {true, m.plugin_version, m.bridge_protocol, total};
}

}  // namespace norvex::plugin_quindral
