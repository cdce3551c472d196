#include "base/beneath.hpp"

#include <cerrno>
#include <cstring>
#include <functional>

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

// Depth first over the folder `name` below the open folder `top`, holding at most kOpenLevels
// descriptors however deep the tree goes: a level whose descriptor was closed to stay within
// that is opened again, name by name and never through a link, from the nearest level still
// open. Entries that are not folders go to `on_entry` with the open folder they are in and the
// names of that folder's path below `name`; each folder, once everything below it is done, goes
// to `on_done` with the open folder it is in.
class DeepWalk {
public:
    using OnEntry = std::function<void(int dirfd, const Parts& path, const Entry& entry)>;
    using OnDone = std::function<void(int parent_fd, const std::string& name)>;

    DeepWalk(int top, OnEntry on_entry, OnDone on_done)
        : top_(top), on_entry_(std::move(on_entry)), on_done_(std::move(on_done)) {}

    void run(const std::string& name) {
        Fd first(::openat(top_, name.c_str(), kDirFlags));
        if (!first) fail(errno);
        levels_.push_back(Level{name, std::move(first), {}, 0});
        enter();
        while (!levels_.empty()) {
            Level& cur = levels_.back();
            if (cur.next < cur.folders.size()) {
                const std::string child = cur.folders[cur.next++];
                Fd fd(::openat(fd_at(levels_.size() - 1), child.c_str(), kDirFlags));
                if (!fd) {
                    if (errno == ENOENT) continue;  // gone meanwhile
                    fail(errno);
                }
                levels_.push_back(Level{child, std::move(fd), {}, 0});
                keep_within_limit();
                enter();
                continue;
            }
            const std::string done = cur.name;
            levels_.pop_back();
            if (on_done_) on_done_(levels_.empty() ? top_ : fd_at(levels_.size() - 1), done);
        }
    }

private:
    static constexpr size_t kOpenLevels = 16;

    struct Level {
        std::string name;
        Fd fd;  // closed (-1) while it is too far up
        std::vector<std::string> folders;
        size_t next = 0;
    };

    // Lists the newest level: its folders wait their turn, everything else goes out now.
    void enter() {
        Level& cur = levels_.back();
        const int fd = cur.fd.get();
        Parts path;
        if (on_entry_) {
            path.reserve(levels_.size() - 1);
            for (size_t i = 1; i < levels_.size(); ++i) path.push_back(levels_[i].name);
        }
        for (const auto& e : list_fd(fd)) {
            if (e.kind == Kind::Directory) {
                levels_.back().folders.push_back(e.name);
            } else if (on_entry_) {
                on_entry_(fd, path, e);
            }
        }
    }

    // The descriptor of level i, opened again when it was closed. The levels reopened on the way
    // that lie within the limit of i stay open, so climbing back up a deep tree reopens the way
    // once per kOpenLevels levels, not once per level.
    int fd_at(size_t i) {
        if (levels_[i].fd) return levels_[i].fd.get();
        size_t j = i;
        while (j > 0 && !levels_[j - 1].fd) --j;
        int from = j == 0 ? top_ : levels_[j - 1].fd.get();
        Fd passing;
        for (size_t k = j; k <= i; ++k) {
            Fd next(::openat(from, levels_[k].name.c_str(), kDirFlags));
            if (!next) fail(errno);
            if (k + kOpenLevels > i) {
                levels_[k].fd = std::move(next);
                from = levels_[k].fd.get();
            } else {
                passing = std::move(next);
                from = passing.get();
            }
        }
        keep_within_limit();
        return levels_[i].fd.get();
    }

    // Closes the shallowest open levels beyond the limit; the deepest ones are used next.
    void keep_within_limit() {
        size_t open = 0;
        for (const auto& l : levels_) open += l.fd ? 1 : 0;
        for (size_t i = 0; open > kOpenLevels && i + 1 < levels_.size(); ++i) {
            if (levels_[i].fd) {
                levels_[i].fd = Fd();
                --open;
            }
        }
    }

    int top_;
    OnEntry on_entry_;
    OnDone on_done_;
    std::vector<Level> levels_;
};

void remove_tree(int parent, const std::string& name) {
    DeepWalk(
        parent,
        [](int dirfd, const Parts&, const Entry& e) {
            if (::unlinkat(dirfd, e.name.c_str(), 0) != 0 && errno != ENOENT) fail(errno);
        },
        [](int parent_fd, const std::string& done) {
            if (::unlinkat(parent_fd, done.c_str(), AT_REMOVEDIR) != 0) fail(errno);
        })
        .run(name);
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

void Folder::write_file(const Parts& parts, std::string_view bytes, bool make_parents, Existing existing) const {
    check_parts(parts);
    if (parts.empty()) fail(EISDIR);
    if (make_parents) {
        std::error_code ec;
        std::filesystem::create_directories(root_, ec);
        if (ec) fail(ec.value());
    }
    Fd parent = open_chain(root_, parts, parts.size() - 1, make_parents);
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    // Opening a FIFO for writing waits for a reader; without one it must fail at once instead.
    if (existing == Existing::OwnRegularFile) flags |= O_NONBLOCK;
    else flags |= O_TRUNC;
    Fd fd(::openat(parent.get(), parts.back().c_str(), flags, 0666));
    if (!fd) fail(errno == ENXIO ? EINVAL : errno);
    if (existing == Existing::OwnRegularFile) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) fail(errno);
        if (!S_ISREG(st.st_mode)) fail(EINVAL);
        // Another name of the same file may lie outside the folder: writing would change it there.
        if (st.st_nlink > 1) fail(EMLINK);
        if (::ftruncate(fd.get(), 0) != 0) fail(errno);
        const int fl = ::fcntl(fd.get(), F_GETFL);
        if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) fail(errno);
    }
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
    std::vector<Parts> out;
    const auto record = [&](int, const Parts& path, const Entry& e) {
        Parts p = path;
        p.push_back(e.name);
        out.push_back(std::move(p));
    };
    if (parts.empty()) {
        // The root itself: walked from its parent as the first level, whose name is not part of
        // the paths.
        Fd root = open_root(root_);
        for (const auto& e : list_fd(root.get())) {
            if (e.kind == Kind::Directory) {
                DeepWalk(root.get(), [&](int fd, const Parts& path, const Entry& x) {
                    Parts p{e.name};
                    p.insert(p.end(), path.begin(), path.end());
                    record(fd, p, x);
                }, nullptr).run(e.name);
            } else {
                record(root.get(), {}, e);
            }
        }
        return out;
    }
    Fd parent = open_chain(root_, parts, parts.size() - 1, false);
    DeepWalk(parent.get(), record, nullptr).run(parts.back());
    return out;
}

}  // namespace norvex::base::beneath
