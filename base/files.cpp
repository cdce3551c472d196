#include "base/files.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace norvex::base {

namespace fs = std::filesystem;

void throw_io_error(int err, std::string_view action, const fs::path& path) {
    throw std::system_error(err, std::generic_category(), fmt::format("{} {}", action, path.string()));
}

bool is_not_found(const std::system_error& e) {
    return e.code() == std::errc::no_such_file_or_directory;
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_io_error(errno, "write", path);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

namespace {

std::atomic<FsyncObserver> g_fsync_observer{nullptr};
std::atomic<void*> g_fsync_context{nullptr};

}  // namespace

void set_fsync_observer(FsyncObserver observer, void* context) {
    g_fsync_context.store(context);
    g_fsync_observer.store(observer);
}

void fsync_file(int fd, const fs::path& path) {
    if (::fsync(fd) != 0) throw_io_error(errno, "fsync", path);
    if (const FsyncObserver observer = g_fsync_observer.load()) observer(fd, g_fsync_context.load());
}

void fsync_dir(const fs::path& dir) {
    Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw_io_error(errno, "open folder", dir);
    if (::fsync(fd.get()) != 0) throw_io_error(errno, "fsync folder", dir);
}

std::string read_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw_io_error(errno, "open", path);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_io_error(errno, "read", path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

namespace {

// The rest of an atomic write once the temporary file is open: mode, bytes, fsync, rename over
// the target, folder fsync. Whatever fails (an I/O error, or an allocation in building its
// message), the temporary file must not stay behind; the error itself goes on unchanged.
void finish_atomic_write(Fd& fd, const fs::path& tmp, const fs::path& path, std::string_view bytes, mode_t mode) {
    try {
        // A fresh temporary file may be 0600; set the final mode before any byte is visible
        // under the name.
        if (::fchmod(fd.get(), mode) != 0) throw_io_error(errno, "chmod", tmp);
        write_all(fd.get(), bytes, tmp);
        fsync_file(fd.get(), tmp);
        if (::close(fd.release()) != 0) throw_io_error(errno, "close", tmp);
        if (::rename(tmp.c_str(), path.c_str()) != 0) throw_io_error(errno, "rename to", path);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    fsync_dir(path.parent_path());
}

// Built up in place: g++ 12 takes the inlined copies of `"." + name + ".tmp-"` for overlapping
// ones and warns (-Wrestrict) in every optimised build.
std::string temp_prefix(const fs::path& path) {
    const std::string name = path.filename().string();
    std::string prefix;
    prefix.reserve(name.size() + 6);
    prefix.push_back('.');
    prefix.append(name);
    prefix.append(".tmp-");
    return prefix;
}

// An exclusive temporary sibling of `path` (0600, O_EXCL), and its name.
Fd make_temp_sibling(const fs::path& path, fs::path& name_out) {
    std::string tmpl = (path.parent_path() / (temp_prefix(path) + "XXXXXX")).string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    Fd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) throw_io_error(errno, "create temporary file for", path);
    name_out = fs::path(name.data());
    return fd;
}

}  // namespace

void write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
    fs::path tmp;
    Fd fd = make_temp_sibling(path, tmp);
    finish_atomic_write(fd, tmp, path, bytes, mode);
}

void write_file_exclusive(const fs::path& path, std::string_view bytes, mode_t mode) {
    fs::path tmp;
    Fd fd = make_temp_sibling(path, tmp);
    try {
        if (::fchmod(fd.get(), mode) != 0) throw_io_error(errno, "chmod", tmp);
        write_all(fd.get(), bytes, tmp);
        if (::fsync(fd.get()) != 0) throw_io_error(errno, "fsync", tmp);
        if (::close(fd.release()) != 0) throw_io_error(errno, "close", tmp);
        if (::link(tmp.c_str(), path.c_str()) != 0) throw_io_error(errno, "create", path);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    ::unlink(tmp.c_str());
    fsync_dir(path.parent_path());
}

void remove_temp_siblings(const fs::path& path) {
    const std::string prefix = temp_prefix(path);
    std::error_code ec;
    fs::directory_iterator it(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
            ::unlink(it->path().c_str());
        }
    }
}

void write_file_atomic_via(const fs::path& path, const fs::path& tmp, std::string_view bytes, mode_t mode) {
    // An interrupted write's leftover goes, and so does anything planted at the name: unlink
    // removes a link itself, never what it points to.
    ::unlink(tmp.c_str());
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) throw_io_error(errno, "create temporary file", tmp);
    finish_atomic_write(fd, tmp, path, bytes, mode);
}

AtomicFileStream::AtomicFileStream(fs::path path, fs::path tmp, mode_t mode)
    : path_(std::move(path)), tmp_(std::move(tmp)), mode_(mode) {
    ::unlink(tmp_.c_str());
    fd_ = Fd(::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_));
    if (fd_.get() < 0) throw_io_error(errno, "create temporary file", tmp_);
}

AtomicFileStream::~AtomicFileStream() {
    if (fd_) ::unlink(tmp_.c_str());
}

void AtomicFileStream::write(std::string_view bytes) {
    write_all(fd_.get(), bytes, tmp_);
    size_ += bytes.size();
    // A file of many megabytes would otherwise go to the disk all at once at the commit's fsync,
    // after its last byte; started as it is written, the fsync has little left. Only a hint:
    // what is durable is what the commit says, so one the kernel does not take changes nothing.
    if (size_ >= written_back_ + kWritebackStep) {
        ::sync_file_range(fd_.get(), static_cast<off_t>(written_back_), static_cast<off_t>(size_ - written_back_),
                          SYNC_FILE_RANGE_WRITE);
        written_back_ = size_;
    }
}

void AtomicFileStream::commit() { finish_atomic_write(fd_, tmp_, path_, {}, mode_); }

void copy_file_atomic(const fs::path& source, const fs::path& path, mode_t mode) {
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw_io_error(errno, "open", source);
    fs::path tmp;
    Fd fd = make_temp_sibling(path, tmp);
    try {
        std::vector<char> buf(1 << 16);
        for (;;) {
            const ssize_t n = ::read(in.get(), buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_io_error(errno, "read", source);
            }
            if (n == 0) break;
            write_all(fd.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)), tmp);
        }
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    finish_atomic_write(fd, tmp, path, {}, mode);
}

void create_dirs(const fs::path& path, mode_t mode) {
    if (path.empty()) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw_io_error(ENOTDIR, "create folder", path);
        return;
    }
    fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) create_dirs(parent, mode);
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) throw_io_error(errno, "create folder", path);
}

void create_private_dir(const fs::path& path) {
    create_dirs(path, 0700);
    if (::chmod(path.c_str(), 0700) != 0) throw_io_error(errno, "chmod", path);
}

FileLock FileLock::exclusive(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw_io_error(errno, "open lock file", path);
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw_io_error(errno, "lock", path);
    }
    return FileLock(fd.release());
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the flock
}

std::optional<fs::path> current_executable() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

std::optional<fs::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return fs::path(h);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    struct passwd pw {};
    struct passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && *result->pw_dir != '\0') {
        return fs::path(result->pw_dir);
    }
    return std::nullopt;
}

}  // namespace norvex::base
