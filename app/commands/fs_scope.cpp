/*
 * Serves the page's file commands inside folders that were granted earlier. A call has its path
 * split into parts and matched against the granted roots, which yields a root and the remaining
 * parts; the operation then goes through a Folder opened on that root and is given only those
 * parts. The list of roots is the one shared state, guarded by a mutex that is held while matching
 * and not during file access. Failures leave as std::runtime_error carrying the text for the page.
 */
#include "app/commands/fs_scope.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "base/beneath.hpp"
#include "base/codec/base64.hpp"

namespace norvex::app {

namespace fs = std::filesystem;
using base::beneath::Folder;
using base::beneath::Kind;
using base::beneath::Parts;

namespace {

constexpr std::array<std::string_view, 7> kCommands = {"read_dir", "read_file",  "write_file", "write_text_file",
                                                       "mkdir",    "remove",     "lstat"};

[[noreturn]] void forbidden(const std::string& path) { throw std::runtime_error("forbidden path: " + path); }

// The "/"-separated parts of an absolute path; none when it holds "." or "..".
std::optional<Parts> split_absolute(const std::string& path) {
    // A NUL byte is refused because system calls end a path there, so the path checked and the
    // path used would differ.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
    Parts parts;
    size_t start = 1;
    // Empty parts are dropped, so repeated and trailing slashes do not matter: "/a//b/" gives a
    // and b. The loop may run with start equal to the size, where substr yields an empty string;
    // "/" therefore gives no parts but is still a valid path.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string seg = path.substr(start, end - start);
        if (seg == "." || seg == "..") return std::nullopt;
        if (!seg.empty()) parts.push_back(std::move(seg));
        start = end + 1;
    }
    return parts;
}

const Json& arg(const std::string& cmd, const Json& args, const char* key) {
    if (!args.is_object() || !args.contains(key))
        throw std::runtime_error("invalid args `" + std::string(key) + "` for command `" + cmd + "`: missing");
    return args[key];
}

std::string text_arg(const std::string& cmd, const Json& args, const char* key) {
    const Json& v = arg(cmd, args, key);
    if (!v.is_string())
        throw std::runtime_error("invalid args `" + std::string(key) + "` for command `" + cmd + "`: expected a string");
    return v.get<std::string>();
}

// An absent flag and one that is not a boolean both count as false, so a malformed "recursive"
// falls back to the narrower behaviour instead of raising an error.
bool flag_arg(const Json& args, const char* key) {
    return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

}  // namespace

struct FsScope::Target {
    fs::path root;
    Parts parts;
};

void FsScope::grant(const fs::path& folder) {
    // A folder written with "." or ".." is refused rather than normalised, matching the rule for
    // requested paths. Without this, resolve would skip the root because it cannot be split.
    if (!folder.is_absolute() || !split_absolute(folder.string())) throw std::runtime_error("not an absolute folder path");
    std::lock_guard lock(mutex_);
    if (std::find(roots_.begin(), roots_.end(), folder.lexically_normal()) == roots_.end())
        roots_.push_back(folder.lexically_normal());
}

bool FsScope::is_command(const std::string& name) {
    constexpr std::string_view kPrefix = "plugin:fs|";
    // The whole prefix must match at position 0, and the rest must equal a listed name exactly, so
    // "plugin:fs|copy" is not a command.
    if (name.rfind(kPrefix, 0) != 0) return false;
    const std::string_view rest = std::string_view(name).substr(kPrefix.size());
    return std::find(kCommands.begin(), kCommands.end(), rest) != kCommands.end();
}

FsScope::Target FsScope::resolve(const std::string& path) const {
    const auto parts = split_absolute(path);
    if (!parts) forbidden(path);
    std::lock_guard lock(mutex_);
    for (const auto& root : roots_) {
        const auto rp = split_absolute(root.string());
        // Whole parts are compared, not text: a root ending in "thesis" does not cover a sibling
        // "thesisx". The size test must come before std::equal, which would otherwise read past
        // the end of the shorter path.
        if (!rp || rp->size() > parts->size() || !std::equal(rp->begin(), rp->end(), parts->begin())) continue;
        // The first matching grant wins. A path equal to the root leaves no parts, which the
        // commands below read as the folder itself.
        return {root, Parts(parts->begin() + static_cast<std::ptrdiff_t>(rp->size()), parts->end())};
    }
    forbidden(path);
}

Json FsScope::run(const std::string& name, const Json& args) const {
    // Keeps what follows the bar, "lstat" for "plugin:fs|lstat". Without a bar, npos + 1 wraps to
    // 0 and the whole name is kept.
    const std::string cmd = name.substr(name.find('|') + 1);
    const std::string path = text_arg(name, args, "path");
    // The path is resolved before the command is examined, so nothing is opened for a path outside
    // the grants.
    const Target t = resolve(path);
    const Folder f(t.root);
    try {
        if (cmd == "lstat") {
            const Kind k = f.kind(t.parts);
            // Kind::Missing is a normal result of the query, so it is turned into the system's
            // ENOENT here to give the page the same kind of error text as a real failure.
            if (k == Kind::Missing) throw base::beneath::OsError(ENOENT);
            return Json{{"isFile", k == Kind::File}, {"isDirectory", k == Kind::Directory}, {"isSymlink", k == Kind::Symlink}};
        }
        if (cmd == "read_dir") {
            Json out = Json::array();
            for (const auto& e : f.list(t.parts))
                out.push_back(Json{{"name", e.name},
                                   {"isDirectory", e.kind == Kind::Directory},
                                   {"isFile", e.kind == Kind::File},
                                   {"isSymlink", e.kind == Kind::Symlink}});
            return out;
        }
        if (cmd == "read_file") {
            const std::string bytes = f.read_file(t.parts);
            return Json(base::codec::base64_encode(
                std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
        }
        if (cmd == "write_file" || cmd == "write_text_file") {
            const std::string data = text_arg(name, args, "data");
            std::string bytes;
            if (cmd == "write_file") {
                // Decoding is finished before the file is written, so invalid base64 leaves an
                // existing file as it was.
                try {
                    const auto d = base::codec::base64_decode(data);
                    bytes.assign(d.begin(), d.end());
                } catch (const base::codec::Base64Error& e) {
                    throw std::runtime_error(std::string("invalid base64 data: ") + e.what());
                }
            } else {
                bytes = data;
            }
            f.write_file(t.parts, bytes, false);
            return Json();
        }
        if (cmd == "mkdir") {
            if (flag_arg(args, "recursive")) {
                f.make_dirs(t.parts);
            } else {
                // Without "recursive" the parent must already be a directory and the name must be
                // free. The empty test comes first because end() - 1 is not valid on an empty
                // list. After these checks make_dirs has just the last part to create.
                if (t.parts.empty() || f.kind(Parts(t.parts.begin(), t.parts.end() - 1)) != Kind::Directory)
                    throw base::beneath::OsError(ENOENT);
                if (f.kind(t.parts) != Kind::Missing) throw base::beneath::OsError(EEXIST);
                f.make_dirs(t.parts);
            }
            return Json();
        }
        if (cmd == "remove") {
            // No parts means the granted folder itself, which may be emptied but not removed.
            if (t.parts.empty()) throw std::runtime_error("forbidden path: " + path);
            f.remove(t.parts, flag_arg(args, "recursive"));
            return Json();
        }
    } catch (const base::beneath::OsError& e) {
        throw std::runtime_error(std::string(e.what()));
    }
    // Reached when the name matches none of the branches above, after its path has been accepted.
    throw std::runtime_error("Command " + name + " not found");
}

}  // namespace norvex::app
