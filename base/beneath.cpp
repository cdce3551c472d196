#include "base/beneath.hpp"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.hpp"

namespace norvex::base::beneath {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

[[noreturn]] void fail(int err) { throw OsError(err); }

void check_parts(const Parts& parts) {
    for (const auto& p : parts) {
        if (p.empty() || p == "." || p == ".." || p.find('/') != std::string::npos ||
            p.find('\0') != std::string::npos)
            fail(EINVAL);
    }
}

Kind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return Kind::File;
    if (S_ISDIR(mode)) return Kind::Directory;
    if (S_ISLNK(mode)) return Kind::Symlink;
    return Kind::Other;
}

Fd open_root(const std::filesystem::path& root) {
    Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) fail(errno);
    return fd;
}

// The folder of the first `count` components, each opened without following a link; missing
// folders are created on the way when `create` is set.
Fd open_chain(const std::filesystem::path& root, const Parts& parts, size_t count, bool create) {
    Fd cur = open_root(root);
    for (size_t i = 0; i < count; ++i) {
        Fd next(::openat(cur.get(), parts[i].c_str(), kDirFlags));
        if (!next && errno == ENOENT && create) {
            if (::mkdirat(cur.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) fail(errno);
            next = Fd(::openat(cur.get(), parts[i].c_str(), kDirFlags));
        }
        if (!next) fail(errno);
        cur = std::move(next);
    }
    return cur;
}

std::vector<Entry> list_fd(int dirfd) {
    const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) fail(errno);
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
        const int err = errno;
        ::close(dup);
        fail(err);
    }
    std::vector<Entry> out;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        Kind k = Kind::Other;
        if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            k = kind_of(st.st_mode);
        } else if (errno != ENOENT) {
            const int err = errno;
            ::closedir(d);
            fail(err);
        } else {
            continue;  // gone while listed
        }
        out.push_back({std::string(name), k});
        errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) fail(err);
    return out;
}

void remove_tree(int parent, const std::string& name) {
    {
        Fd dir(::openat(parent, name.c_str(), kDirFlags));
        if (!dir) fail(errno);
        for (const auto& e : list_fd(dir.get())) {
            if (e.kind == Kind::Directory) {
                remove_tree(dir.get(), e.name);
            } else if (::unlinkat(dir.get(), e.name.c_str(), 0) != 0 && errno != ENOENT) {
                fail(errno);
            }
        }
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) fail(errno);
}

void walk_fd(int dirfd, Parts& prefix, std::vector<Parts>& out) {
    for (const auto& e : list_fd(dirfd)) {
        prefix.push_back(e.name);
        if (e.kind == Kind::Directory) {
            Fd sub(::openat(dirfd, e.name.c_str(), kDirFlags));
            if (!sub) fail(errno);
            walk_fd(sub.get(), prefix, out);
        } else {
            out.push_back(prefix);
        }
        prefix.pop_back();
    }
}

}  // namespace

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

Kind Folder::kind(const Parts& parts) const {
    check_parts(parts);
    try {
        if (parts.empty()) {
            open_root(root_);
            return Kind::Directory;
        }
        Fd parent = open_chain(root_, parts, parts.size() - 1, false);
        struct stat st {};
        if (::fstatat(parent.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno);
        return kind_of(st.st_mode);
    } catch (const OsError& e) {
        if (e.code() == ENOENT) return Kind::Missing;
        throw;
    }
}

std::string Folder::read_file(const Parts& parts) const {
    check_parts(parts);
    if (parts.empty()) fail(EISDIR);
    Fd parent = open_chain(root_, parts, parts.size() - 1, false);
    Fd fd(::openat(parent.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) fail(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail(errno);
    if (S_ISDIR(st.st_mode)) fail(EISDIR);
    if (!S_ISREG(st.st_mode)) fail(EINVAL);
    std::string out;
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

void Folder::write_file(const Parts& parts, std::string_view bytes, bool make_parents) const {
    check_parts(parts);
    if (parts.empty()) fail(EISDIR);
    if (make_parents) {
        std::error_code ec;
        std::filesystem::create_directories(root_, ec);
        if (ec) fail(ec.value());
    }
    Fd parent = open_chain(root_, parts, parts.size() - 1, make_parents);
    Fd fd(::openat(parent.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) fail(errno);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd.release()) != 0) fail(errno);
}

void Folder::make_dirs(const Parts& parts) const {
    check_parts(parts);
    std::error_code ec;
    std::filesystem::create_directories(root_, ec);
    if (ec) fail(ec.value());
    open_chain(root_, parts, parts.size(), true);
}

std::vector<Entry> Folder::list(const Parts& parts) const {
    check_parts(parts);
    Fd dir = open_chain(root_, parts, parts.size(), false);
    return list_fd(dir.get());
}

void Folder::remove(const Parts& parts, bool recursive) const {
    check_parts(parts);
    if (parts.empty()) fail(EBUSY);
    Fd parent = open_chain(root_, parts, parts.size() - 1, false);
    const char* name = parts.back().c_str();
    struct stat st {};
    if (::fstatat(parent.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno);
    if (S_ISDIR(st.st_mode)) {
        if (recursive) {
            remove_tree(parent.get(), parts.back());
        } else if (::unlinkat(parent.get(), name, AT_REMOVEDIR) != 0) {
            fail(errno);
        }
        return;
    }
    if (::unlinkat(parent.get(), name, 0) != 0) fail(errno);
}

std::vector<Parts> Folder::walk_files(const Parts& parts) const {
    check_parts(parts);
    Fd dir = open_chain(root_, parts, parts.size(), false);
    std::vector<Parts> out;
    Parts prefix;
    walk_fd(dir.get(), prefix, out);
    return out;
}

}  // namespace norvex::base::beneath
