/*
 * Finds a companion program beside the running executable and keeps a symbolic link to it under
 * the user's home folder. Installing resolves the companion first, so a missing program is
 * reported before the link or its folder is touched. Failures travel as std::runtime_error with
 * the text meant for the user, while the status query answers false when there is no home folder.
 * Nothing is remembered between calls: the link on disk is looked at afresh each time, and only a
 * symbolic link is replaced or removed.
 */
#include "app/commands/cli_shim.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "app/commands/dispatcher.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace norvex::app {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::string text) { throw std::runtime_error(std::move(text)); }

// Follows links, so a dangling link answers false. A status that cannot be read also answers
// false, because the overload with an error code does not throw.
bool exists_following(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

// Anything at all, a dangling link included.
bool exists_here(const fs::path& p) {
    std::error_code ec;
    // symlink_status looks at the entry itself and not at what it points to. An entry that cannot
    // be examined is treated like an absent one.
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool is_link(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::symlink;
}

void create_dirs_or_throw(const fs::path& dir) {
    std::error_code ec;
    // Success is judged by `ec`, because create_directories returns false without an error when
    // the folder already exists.
    fs::create_directories(dir, ec);
    if (ec) fail(ec.message());
}

// The copy that outlives the AppImage mount. Written to an exclusive, uniquely named sibling of
// its final name and renamed, so a failed copy never leaves a truncated executable where the
// shim or a client points, and nothing planted in the folder is written through.
fs::path stable_copy(const fs::path& source, std::string_view name, const SidecarEnv& env) {
    const fs::path bin = resolve_app_data_dir(env.app_identifier) / "bin";
    create_dirs_or_throw(bin);
    const fs::path target = bin / std::string(name);
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) fail(std::strerror(errno));
    try {
        // Keeps the permission bits of the source, drops the file type bits that st_mode also
        // holds, and adds execute for everyone: 0644 becomes 0755.
        base::copy_file_atomic(source, target, (st.st_mode & 07777) | S_IXUSR | S_IXGRP | S_IXOTH);
    } catch (const std::system_error& e) {
        // Uses the message of the code and not what(), so the user sees the system's text without
        // added context.
        fail(e.code().message());
    }
    return target;
}

}  // namespace

fs::path running_executable() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) fail(ec.message());
    return p;
}

// The order of the checks decides which message the user gets: first whether the candidate is the
// application itself, then, under an AppImage, whether the image holds it, and last whether the
// path to be returned exists. Outside an AppImage nothing is copied and the bundled path is the
// answer.
fs::path resolve_sidecar(std::string_view name, const SidecarEnv& env) {
    // An empty `executable` is allowed and falls back to the path of the running process.
    const fs::path exe = env.executable ? env.executable() : running_executable();
    if (!exe.has_parent_path()) fail("Could not determine executable directory");
    fs::path candidate = exe.parent_path() / std::string(name);
    // Where the application's own executable carries the companion's name, that file is the
    // application, not the companion: linking or registering it would start the window.
    if (std::error_code ec; fs::equivalent(candidate, exe, ec))
        fail(fmt::format("Sidecar binary '{}' at {} is the application itself, not the bundled program. This "
                         "looks like a packaging problem — please reinstall the app or file a bug report.",
                         name, candidate.string()));
    // The image's runtime sets APPIMAGE; a value that is not text is not one it set.
    if (const char* image = std::getenv("APPIMAGE"); image != nullptr && base::is_valid_utf8(image)) {
        // Tested before the copy, so a program missing from the image gets a message that names
        // the AppImage instead of a bare system error from stat.
        if (!exists_following(candidate))
            fail(fmt::format("Sidecar binary '{}' was not found at {} inside the AppImage. This looks like a "
                             "packaging problem — please reinstall the app or file a bug report.",
                             name, candidate.string()));
        candidate = stable_copy(candidate, name, env);
    }
    if (!exists_following(candidate))
        fail(fmt::format("Sidecar binary '{}' was not found at {}. This looks like a packaging problem — please "
                         "reinstall the app or file a bug report.",
                         name, candidate.string()));
    return candidate;
}

fs::path cli_shim_path() {
    auto home = base::home_dir();
    if (!home) fail("Could not determine home directory");
    return *home / ".local" / "bin" / "norvex";
}

void install_cli(const SidecarEnv& env) {
    base::log_line("[norvex] install_cli: resolving bundled CLI binary…");
    const fs::path target = resolve_sidecar(kCliSidecar, env);
    const fs::path shim = cli_shim_path();
    base::logf("[norvex] install_cli: linking {} -> {}", shim.string(), target.string());
    if (!shim.has_parent_path()) fail("Shim path has no parent directory");
    const fs::path dir = shim.parent_path();
    // Shared by the file system calls below; each of them clears it on success, so an earlier
    // result cannot be mistaken for a later one.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) fail(fmt::format("Failed to create {}: {}", dir.string(), ec.message()));
    // A dangling link must count as present here, since it still occupies the name and
    // create_symlink would fail on it.
    if (exists_here(shim)) {
        // The shim is a link we make; a file or folder under its name is the user's own (a
        // script of theirs, another program's command) and is not ours to delete.
        if (!is_link(shim))
            fail(fmt::format("Refusing to replace {}: it is not a symbolic link. Move or remove it yourself to "
                             "install the norvex command.",
                             shim.string()));
        base::logf("[norvex] install_cli: removing stale shim at {}", shim.string());
        // Deletes the link and leaves its target alone. This has to come before create_symlink,
        // which does not overwrite an existing entry.
        fs::remove(shim, ec);
        if (ec) fail(fmt::format("Failed to remove stale shim {}: {}", shim.string(), ec.message()));
    }
    fs::create_symlink(target, shim, ec);
    if (ec) fail(fmt::format("Failed to create symlink {}: {}", shim.string(), ec.message()));
    base::logf("[norvex] install_cli: symlink created at {}", shim.string());
}

// An absent shim counts as success, so the call can be repeated. Anything under the name that is
// not a link is refused and stays in place.
void uninstall_cli() {
    const fs::path shim = cli_shim_path();
    if (exists_here(shim)) {
        if (!is_link(shim))
            fail(fmt::format("Refusing to remove {}: it is not a symbolic link, so it is not the norvex command's "
                             "shim.",
                             shim.string()));
        base::logf("[norvex] uninstall_cli: removing shim at {}", shim.string());
        std::error_code ec;
        fs::remove(shim, ec);
        if (ec) fail(fmt::format("Failed to remove shim {}: {}", shim.string(), ec.message()));
    } else {
        base::logf("[norvex] uninstall_cli: no shim at {} — nothing to remove", shim.string());
    }
    base::log_line("[norvex] uninstall_cli: done");
}

bool is_cli_installed() {
    fs::path shim;
    try {
        shim = cli_shim_path();
    } catch (const std::exception& e) {
        base::logf("[norvex] is_cli_installed: cannot resolve shim path: {}", e.what());
        return false;
    }
    if (!exists_here(shim)) {
        base::logf("[norvex] is_cli_installed: no shim at {}", shim.string());
        return false;
    }
    // Follows the link, so a shim whose program has gone away falls through to the dangling case
    // and answers false.
    if (exists_following(shim)) {
        base::logf("[norvex] is_cli_installed: shim present at {}", shim.string());
        return true;
    }
    base::logf("[norvex] is_cli_installed: shim at {} is dangling (target missing)", shim.string());
    return false;
}

// Each handler returns a second function that does the work and then answers. `env` is copied into
// both, so the commands do not depend on the caller's object staying alive. When the work throws,
// resolve is skipped and the command ends as a failure.
void add_cli_shim_commands(CommandDispatcher& dispatcher, SidecarEnv env) {
    using Kind = CommandDispatcher::Kind;
    dispatcher.add("install_cli", Kind::Sync, [env](const Json&, const Caller&) {
        return [env](const Responder& r) {
            install_cli(env);
            r.resolve(Json());
        };
    });
    dispatcher.add("uninstall_cli", Kind::Sync, [](const Json&, const Caller&) {
        return [](const Responder& r) {
            uninstall_cli();
            r.resolve(Json());
        };
    });
    dispatcher.add("is_cli_installed", Kind::Sync, [](const Json&, const Caller&) {
        return [](const Responder& r) { r.resolve(Json(is_cli_installed())); };
    });
}

}  // namespace norvex::app
