/*
 * Updates an installation that came from a native Linux package: it finds the package manager that
 * owns the running executable, picks the matching file of the release and installs it through
 * pkexec. Data flows one way, from the release's JSON through the chosen asset and its ".sig"
 * companion to downloads held in memory, which must pass the digest and then the signature check
 * before anything is written to disk. install_package does not repeat those two checks, so its
 * caller must have made them. The checking helpers return a refusal text, or nothing on success,
 * and apply_linux_package_update turns any such text into an exception.
 */
#include "app/commands/package_update.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/commands/cli_shim.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/shell/updater/updater.hpp"
#include "base/codec/hex.hpp"
#include "base/crypto/sha2.hpp"
#include "base/files.hpp"
#include "base/http/http.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/minisign/minisign.hpp"
#include "base/text.hpp"
#include "core/config/config.hpp"
#include "core/formats/url.hpp"

namespace norvex::app {

namespace fs = std::filesystem;
using base::Json;

namespace {

[[noreturn]] void fail(std::string text) { throw std::runtime_error(std::move(text)); }

#if defined(__aarch64__)
// Debian names architectures differently from rpm and pacman, so each build needs two spellings to
// match file names.
constexpr std::string_view kDebArch = "arm64";
constexpr std::string_view kRpmArch = "aarch64";
#else
// Every build that is not for aarch64 takes these names.
constexpr std::string_view kDebArch = "amd64";
constexpr std::string_view kRpmArch = "x86_64";
#endif

// The order is also the order of detection: the first tool that claims the executable decides the
// kind. The table is a function-local static, so pointers into it, such as those package_kind
// returns, stay valid until the program ends. For pacman a row reads: ask "pacman -Qo <path>" who
// owns the file, look for a ".pkg.tar.zst" asset, and install it with "pacman -U --noconfirm".
const std::vector<PackageKind>& kinds() {
    static const std::vector<PackageKind> table = {
        {"deb", kDebArch, "dpkg", "-S", ".deb", "dpkg", {"-i"}},
        {"rpm", kRpmArch, "rpm", "-qf", ".rpm", "rpm", {"-U"}},
        {"pacman", kRpmArch, "pacman", "-Qo", ".pkg.tar.zst", "pacman", {"-U", "--noconfirm"}},
    };
    return table;
}

// Either pid is a started child that must be waited for, or it is -1 and error says why the start
// failed.
struct Spawned {
    pid_t pid = -1;
    int error = 0;  // errno of a failed start
};

// Starts `program` with `argv` and the process's environment and its overrides. With `quiet`
// the child's input is empty and its output goes nowhere; otherwise it shares ours, so pkexec
// can ask for authorisation on the terminal when there is no agent.
Spawned spawn(const fs::path& program, const std::vector<std::string>& argv, bool quiet) {
    // envp and cargs hold bare pointers into the strings of env and args, so both vectors must
    // stay alive and unchanged until posix_spawn has returned. The copy of argv is needed because
    // the call takes non-const character pointers.
    std::vector<std::string> env = core::child_environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // File actions run in the order they were added, so descriptor 1 already points at
        // /dev/null when it is duplicated onto 2.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = -1;
    // This variant does not search PATH, so program has to be a path. The error comes back as the
    // return value and not through errno, which is why it is stored in Spawned.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, cargs.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return {-1, rc};
    return {pid, 0};
}

// A signal that interrupts the wait is no failure, so the call is repeated. For any other error
// the answer is -1 with errno still set, which callers can tell apart because a real wait status
// is not negative.
int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// Takes the raw wait status, not an exit code. A child that exits with 1 has the raw status 256 on
// Linux and gives "exit status: 1"; one killed by signal 9 gives "signal: 9".
std::string describe_status(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
    return fmt::format("status: {}", status);
}

// The members we read may not be given twice in one object (a second "digest" could otherwise
// silently win over the first); unknown members may repeat. Runs on text that already parsed.
class DuplicateMembers : public nlohmann::json_sax<Json> {
public:
    // Text for the first repeated member; stays empty when there is none.
    std::optional<std::string> duplicate;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override {
        open(true);
        return true;
    }
    bool key(string_t& k) override {
        // A key is reported only inside an object, after start_object pushed its frame, so the
        // stack is not empty here and its top is the object the key belongs to.
        Frame& f = stack_.back();
        f.last_key = k;
        // The role restricts the check to the places that are read. A "name" inside an object
        // nested in an asset belongs to a frame with the role Other and may repeat.
        const bool watched = (f.role == Role::Root && k == "assets") ||
                             (f.role == Role::Asset && (k == "name" || k == "browser_download_url" || k == "digest"));
        if (!watched) return true;
        if (std::find(f.seen.begin(), f.seen.end(), k) != f.seen.end()) {
            duplicate = fmt::format("duplicate field `{}`", k);
            // Returning false stops the parser at the first duplicate.
            return false;
        }
        f.seen.push_back(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        open(false);
        return true;
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Where a container stands in the document. For {"assets": [{"name": "x"}]} the outer object
    // is Root, the array is Assets and the inner object is Asset; everything else is Other.
    enum class Role { Other, Root, Assets, Asset };
    struct Frame {
        Role role;
        std::string last_key;
        // Only the watched names are recorded, so the list holds at most three entries and a
        // linear search is enough.
        std::vector<std::string> seen;
    };
    std::vector<Frame> stack_;

    bool scalar() { return true; }
    // Works out the role of a new container from its parent's frame: last_key still names the
    // member whose value is just opening. This must happen before the push, which makes the new
    // container the top.
    void open(bool object) {
        Role role = Role::Other;
        if (stack_.empty()) {
            role = object ? Role::Root : Role::Other;
        } else if (const Frame& top = stack_.back(); top.role == Role::Root && !object && top.last_key == "assets") {
            role = Role::Assets;
        } else if (top.role == Role::Assets && object) {
            role = Role::Asset;
        }
        stack_.push_back({role, {}, {}});
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
};

std::string type_word(const Json& v) {
    if (v.is_string()) return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
    if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
    if (v.is_number_integer()) return fmt::format("integer `{}`", v.dump());
    // Integers are also numbers, so this test has to come after the integer one.
    if (v.is_number()) return fmt::format("floating point `{}`", v.dump());
    if (v.is_null()) return "null";
    if (v.is_array()) return "sequence";
    return "map";
}

// The returned reference points into obj, so it must not outlive that value. A member that is null
// is refused as a wrong type, not treated as missing.
const std::string& required_text(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) fail(fmt::format("missing field `{}`", key));
    if (!it->is_string()) fail(fmt::format("invalid type: {}, expected a string", type_word(*it)));
    return it->get_ref<const std::string&>();
}

// An empty TMPDIR counts as unset and gives /tmp. If no absolute form can be made, the path is
// used as it is.
fs::path temp_folder() {
    auto dir = core::env_value("TMPDIR");
    fs::path base = dir && !dir->empty() ? fs::path(*dir) : fs::path("/tmp");
    // pkexec gets the path, and it need not run in our working folder.
    std::error_code ec;
    fs::path absolute = fs::absolute(base, ec);
    return ec ? base : absolute;
}

// Refusal of a redirect hop during the download, told apart from transport failures.
struct UntrustedHop : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

const PackageKind* package_kind(std::string_view kind) {
    for (const auto& k : kinds())
        if (k.kind == kind) return &k;
    return nullptr;
}

// True only for a normal exit with code 0. A tool that is not installed, cannot be started or is
// killed by a signal counts as a no, so detection simply moves on to the next one.
bool command_succeeds(const fs::path& program, const std::string& arg1, const std::string& arg2) {
    const Spawned child = spawn(program, {program.filename().string(), arg1, arg2}, true);
    if (child.pid < 0) return false;
    const int status = wait_for(child.pid);
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<std::string> detect_linux_package_kind(const std::function<fs::path()>& executable,
                                                     const fs::path& tool_dir) {
    fs::path exe;
    try {
        // An empty function selects the real running executable; a caller can supply its own to
        // answer for another path.
        exe = executable ? executable() : running_executable();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const std::string path = base::decode_utf8_lossy(exe.native());
    for (const auto& k : kinds()) {
        if (command_succeeds(tool_dir / std::string(k.owner), std::string(k.owner_option), path))
            return std::string(k.kind);
    }
    return std::nullopt;
}

std::vector<ReleaseAsset> read_release_assets(std::string_view body) {
    Json doc;
    try {
        doc = base::parse_json(body);
    } catch (const base::JsonError& e) {
        fail(e.what());
    }
    DuplicateMembers dup;
    // A second pass over the same text is needed because the parsed document no longer shows that
    // a member was given twice. The result of the call is ignored, since dup itself records what
    // was found.
    Json::sax_parse(body.begin(), body.end(), &dup);
    if (dup.duplicate) fail(*dup.duplicate);
    if (!doc.is_object()) fail(fmt::format("invalid type: {}, expected struct ReleaseInfo", type_word(doc)));
    auto assets = doc.find("assets");
    if (assets == doc.end()) fail("missing field `assets`");
    if (!assets->is_array()) fail(fmt::format("invalid type: {}, expected a sequence", type_word(*assets)));
    std::vector<ReleaseAsset> out;
    for (const Json& a : *assets) {
        if (!a.is_object()) fail(fmt::format("invalid type: {}, expected struct ReleaseAsset", type_word(a)));
        ReleaseAsset asset;
        asset.name = required_text(a, "name");
        asset.browser_download_url = required_text(a, "browser_download_url");
        // A missing digest and a null one are both accepted here and leave the field unset. The
        // refusal comes later, from digest_failure, and only for the asset that was chosen.
        if (auto d = a.find("digest"); d != a.end() && !d->is_null()) {
            if (!d->is_string()) fail(fmt::format("invalid type: {}, expected a string", type_word(*d)));
            asset.digest = d->get<std::string>();
        }
        out.push_back(std::move(asset));
    }
    return out;
}

// The first match in release order wins. On an x86-64 build "norvex_1.2.0_amd64.deb" fits the deb
// kind, while "norvex_1.2.0_amd64.deb.sig" does not, because the suffix must end the name. The
// pointer refers into the given vector, which has to outlive it and stay unchanged.
const ReleaseAsset* pick_asset(const std::vector<ReleaseAsset>& assets, const PackageKind& kind) {
    for (const auto& a : assets) {
        const std::string_view n = a.name;
        const bool fits = n.ends_with(kind.suffix) && n.find(kind.arch) != std::string_view::npos &&
                          (kind.kind != "pacman" || n.starts_with("norvex-"));
        if (fits) return &a;
    }
    return nullptr;
}

bool download_url_allowed(std::string_view url, const std::vector<std::string>& hosts) {
    return shell::release_url_allowed(url, hosts);
}

// Nothing means the bytes match. The digest must be "sha256:" followed by the 64 hex digits of the
// hash, in either letter case. Any other prefix, such as "sha512:", is refused as unrecognized and
// not skipped.
std::optional<std::string> digest_failure(const std::optional<std::string>& digest, std::string_view bytes) {
    if (!digest) return "Release asset has no checksum on file; refusing to install";
    constexpr std::string_view kPrefix = "sha256:";
    if (digest->size() < kPrefix.size() || !digest->starts_with(kPrefix))
        return fmt::format("Unrecognized digest format: {}", *digest);
    const std::string actual = base::codec::encode_hex(base::crypto::sha256(bytes));
    const std::string_view expected = std::string_view(*digest).substr(kPrefix.size());
    if (expected.size() != actual.size() || !base::ascii_iequals(expected, actual))
        return "Downloaded package does not match the release's checksum";
    return std::nullopt;
}

// Each of the three steps has its own text, so the message tells an unusable key from an
// unreadable signature and from one that does not match. Nothing is returned only when
// verification succeeds.
std::optional<std::string> signature_failure(const std::string& pubkey, std::string_view signature,
                                             std::string_view bytes) {
    base::minisign::PublicKey key;
    try {
        key = base::minisign::parse_public_key_base64(pubkey);
    } catch (const base::minisign::FormatError& e) {
        return fmt::format("The updater key is not usable ({}); refusing to install", e.what());
    }
    base::minisign::Signature sig;
    try {
        sig = base::minisign::parse_signature(signature);
    } catch (const base::minisign::FormatError& e) {
        return fmt::format("Release asset's signature is unreadable ({}); refusing to install", e.what());
    }
    if (auto why = base::minisign::verify_failure(key, sig, bytes))
        return fmt::format("Release asset's signature does not verify against the updater key: {}; refusing to install",
                           *why);
    return std::nullopt;
}

namespace {

// The package tool runs as root on the file pkexec is given. Between our write and that run the
// file must stay the bytes we checked: the folder is ours alone, and it is looked at once more
// right before pkexec starts in case anything loosened it or changed what lies in it.
std::optional<std::string> still_private(const fs::path& folder, const fs::path& file, std::size_t size) {
    struct stat d {};
    struct stat f {};
    const uid_t me = ::geteuid();
    // lstat does not follow links, so a symbolic link in place of the folder or the file is
    // refused. The modes must match exactly, special bits included, and a link count other than 1
    // means the file has a second name somewhere else.
    if (::lstat(folder.c_str(), &d) != 0 || !S_ISDIR(d.st_mode) || d.st_uid != me || (d.st_mode & 07777) != 0700 ||
        ::lstat(file.c_str(), &f) != 0 || !S_ISREG(f.st_mode) || f.st_uid != me || (f.st_mode & 07777) != 0600 ||
        f.st_nlink != 1 || static_cast<std::uint64_t>(f.st_size) != size)
        return fmt::format("The update's private folder {} changed before the install; refusing to install",
                           folder.string());
    return std::nullopt;
}

}  // namespace

// Returns the reason of a failure, or nothing once the package tool has exited with 0. An unknown
// kind still gets a file, with the kind itself as its suffix, and is refused only after the write.
std::optional<std::string> install_package(std::string_view bytes, std::string_view kind, const InstallTools& tools) {
    const PackageKind* k = package_kind(kind);
    const std::string suffix = k != nullptr ? std::string(k->suffix) : "." + std::string(kind);
    std::string pattern = (temp_folder() / "norvex-update-XXXXXX").string();
    // mkdtemp fills in the X characters in place and creates the folder with mode 0700, the mode
    // still_private asks for later.
    if (::mkdtemp(pattern.data()) == nullptr)
        return fmt::format("Could not create temp file: {}", std::strerror(errno));
    const fs::path folder = pattern;
    // Nothing of the package may stay behind, whatever the outcome.
    struct Remove {
        fs::path folder;
        fs::path file;
        ~Remove() {
            // The file has to go first, because rmdir removes only an empty folder.
            if (!file.empty()) ::unlink(file.c_str());
            ::rmdir(folder.c_str());
        }
    } remove{folder, {}};

    fs::path file;
    base::Fd fd;
    // Only a name that is already taken is worth another try, so any other error ends the loop at
    // once. O_EXCL ensures that the opened file was created by this call, and O_CLOEXEC keeps the
    // descriptor out of the started child.
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        file = folder / ("norvex-update-" + shell::random_name_part() + suffix);
        fd = base::Fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) return fmt::format("Could not create temp file: {}", std::strerror(errno));
    // Set only after the file was created here; until then the cleanup removes just the folder.
    remove.file = file;

    try {
        base::write_all(fd.get(), bytes, file);
    } catch (const std::system_error& e) {
        return fmt::format("Could not write update package: {}", e.what());
    }
    // Closed by hand because a delayed write error can show up at close, which a destructor could
    // not report. release() gives up ownership first, so the descriptor is not closed a second
    // time.
    if (::close(fd.release()) != 0) return fmt::format("Could not write update package: {}", std::strerror(errno));
    if (k == nullptr) return fmt::format("Unsupported package manager: {}", kind);

    const std::string path = base::decode_utf8_lossy(file.native());
    const fs::path tool = tools.tool_dir / std::string(k->tool);
    // The first element is pkexec's own argv[0], followed by the command it is to run. For the
    // pacman kind that is the tool's path, "-U", "--noconfirm" and the package file.
    std::vector<std::string> argv = {"pkexec", tool.string()};
    for (auto o : k->install_options) argv.emplace_back(o);
    argv.push_back(path);
    std::string options;
    for (auto o : k->install_options) options += (options.empty() ? "" : " ") + std::string(o);

    // The hook runs between the write and the last look at the folder, so anything it changes
    // there is seen by still_private.
    if (tools.after_write) tools.after_write(folder, file);
    if (auto changed = still_private(folder, file, bytes.size())) return changed;
    base::logf("[norvex] apply_linux_package_update: pkexec {} {} {}", tool.string(), options, path);
    const Spawned child = spawn(tools.pkexec, argv, false);
    if (child.pid < 0) return fmt::format("Could not launch pkexec: {}", std::strerror(child.error));
    // The wait also keeps the package file in place: the cleanup runs on return, when the tool has
    // finished reading it.
    const int status = wait_for(child.pid);
    if (status < 0) return fmt::format("Could not launch pkexec: {}", std::strerror(errno));
    // pkexec passes on the exit code of the tool and uses 126 or 127 when authorisation is not
    // given, so a declined prompt ends here too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fmt::format("{} exited with {}", k->tool, describe_status(status));
    return std::nullopt;
}

namespace {

// One release file from the allow-listed hosts, every redirect hop checked again, read into
// memory under `cap`.
std::string download(const base::http::Client& client, const std::string& url, const PackageUpdateConfig& config,
                     std::uint64_t cap, const char* too_large) {
    base::http::RequestOptions options;
    options.allowed_hosts = config.download_hosts;
    base::http::HopHooks hooks;
    // Throws a type of its own, so that the handler below can tell a refused host from a transport
    // error. The hook holds config by reference, which is fine because it is used only during this
    // call.
    hooks.check = [&config](const std::string& hop) {
        if (!download_url_allowed(hop, config.download_hosts)) throw UntrustedHop(hop);
    };
    std::string body;
    try {
        base::http::Response response = client.get_following_redirects(url, options, hooks);
        // The declared length is only the server's claim. It serves to reserve memory, limited to
        // cap, and the loop below still counts what really arrives.
        if (auto declared = response.content_length()) body.reserve(std::min<std::uint64_t>(*declared, cap));
        std::string chunk;
        for (;;) {
            chunk.clear();
            const std::size_t n = response.read_some(chunk, std::size_t{1} << 20);
            if (n == 0) break;
            // Checked before the append, so the body never grows past cap: with a cap of 10 and 8
            // bytes held, 2 more are accepted and 3 are refused. The exception thrown here is not
            // one of the two types caught below and reaches the caller with its text unchanged.
            if (body.size() + n > cap) fail(too_large);
            body.append(chunk);
        }
    } catch (const UntrustedHop&) {
        fail("Refusing to download from an untrusted host");
    } catch (const base::http::HttpError& e) {
        fail(fmt::format("Download failed: {}", e.what()));
    }
    return body;
}

}  // namespace

// Returns only after a successful install; every refusal or failure is thrown as
// std::runtime_error with a text for the user. The order matters: detection comes before any
// network use, and all checks on the package come before install_package.
void apply_linux_package_update(const PackageUpdateConfig& config) {
    const auto detected = detect_linux_package_kind(config.executable, config.tools.tool_dir);
    if (!detected) fail("Not a supported native package install");
    // The lookup cannot give null here, because the detected kind was taken from the same table.
    const PackageKind& kind = *package_kind(*detected);

    std::unique_ptr<base::http::Client> client;
    try {
        base::http::ClientSettings settings;
        settings.default_user_agent = "norVex-updater";
        settings.connect_timeout = config.timeout;
        settings.total_timeout = config.timeout;
        client = std::make_unique<base::http::Client>(settings);
    } catch (const std::exception& e) {
        fail(e.what());
    }

    base::http::RequestOptions release_options;
    release_options.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", "norVex-updater"}};
    // Restricts this request to the host of the release URL itself; the download hosts apply only
    // to the two files fetched later.
    if (auto api = core::parse_url(config.release_url); api && api->host)
        release_options.allowed_hosts = std::vector<std::string>{*api->host};
    std::optional<base::http::Response> release;
    try {
        release.emplace(client->get_following_redirects(config.release_url, release_options, {}));
    } catch (const std::exception& e) {
        fail(fmt::format("Could not reach GitHub: {}", e.what()));
    }
    // The status is not looked at: an error answer is simply no release description.
    std::vector<ReleaseAsset> assets;
    try {
        assets = read_release_assets(release->read_all());
    } catch (const std::exception& e) {
        fail(fmt::format("Unexpected response from GitHub: {}", e.what()));
    }
    release.reset();

    const ReleaseAsset* asset = pick_asset(assets, kind);
    if (asset == nullptr) fail(fmt::format("No {} {} asset found on the latest release", kind.arch, kind.kind));
    // A digest only says the file arrived as published; the signature says we published it. A
    // release without one is not installed, so nothing is fetched for it.
    const std::string sig_name = asset->name + ".sig";
    const auto sig_asset = std::find_if(assets.begin(), assets.end(), [&](const ReleaseAsset& a) { return a.name == sig_name; });
    if (sig_asset == assets.end()) fail("Release asset has no signature on file; refusing to install");
    // Both addresses are checked before either is fetched, so a bad signature address is refused
    // without downloading the package first.
    if (!download_url_allowed(asset->browser_download_url, config.download_hosts) ||
        !download_url_allowed(sig_asset->browser_download_url, config.download_hosts))
        fail("Refusing to download from an untrusted host");
    base::logf("[norvex] apply_linux_package_update: downloading {}", asset->browser_download_url);

    const std::string package = download(*client, asset->browser_download_url, config, config.max_bytes,
                                         "Release asset is larger than expected; refusing to install");
    // Comes before the signature is fetched: a damaged or unlisted package is refused without a
    // second download.
    if (auto refusal = digest_failure(asset->digest, package)) fail(*refusal);
    const std::string signature = download(*client, sig_asset->browser_download_url, config, kMaxSignatureBytes,
                                           "Release asset's signature is larger than expected; refusing to install");
    // The signature is checked over the same in-memory bytes that are handed to install_package
    // below, with no second download or read from disk in between.
    if (auto refusal = signature_failure(config.pubkey, signature, package)) fail(*refusal);

    std::optional<std::string> failure;
    try {
        failure = install_package(package, kind.kind, config.tools);
    } catch (const std::exception& e) {
        fail(fmt::format("Install task panicked: {}", e.what()));
    }
    if (failure) fail(*failure);
    base::log_line("[norvex] apply_linux_package_update: installed, ready to relaunch");
}

// Each handler and the task it returns hold their own copy of config, so they do not depend on the
// caller's object staying alive.
void add_package_update_commands(CommandDispatcher& dispatcher, PackageUpdateConfig config) {
    using Kind = CommandDispatcher::Kind;
    dispatcher.add("get_linux_package_kind", Kind::Async, [config](const Json&, const Caller&) {
        return [config](const Responder& r) {
            auto kind = detect_linux_package_kind(config.executable, config.tools.tool_dir);
            // Answers with null when no package manager claims the executable.
            r.resolve(kind ? Json(*kind) : Json());
        };
    });
    // The page passes the kind it was told; the installed kind is asked again here, so a page
    // cannot choose which package tool runs as root.
    dispatcher.add("apply_linux_package_update", Kind::Async, [config](const Json&, const Caller&) {
        return [config](const Responder& r) {
            apply_linux_package_update(config);
            // Reached only after a successful install, since every failure leaves the call above
            // as an exception.
            r.resolve(Json());
        };
    });
}

}  // namespace norvex::app
