#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace norvex::base {

// Input/output failures are std::system_error whose what() is "<action> <path>: <reason>".
[[noreturn]] void throw_io_error(int err, std::string_view action, const std::filesystem::path& path);
bool is_not_found(const std::system_error& e);

// Owns a file descriptor and closes it when it goes away.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Writes every byte, retrying short and interrupted writes; a failure names `path`.
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path);

// Makes a file's content survive a crash; a failure names `path`. Writes that must be durable
// before a rename go through here, so a test can see that they were.
void fsync_file(int fd, const std::filesystem::path& path);
// For tests: `observer(fd, context)` runs after every successful fsync_file until it is reset
// with nullptr.
using FsyncObserver = void (*)(int fd, void* context);
void set_fsync_observer(FsyncObserver observer, void* context);

// Makes the entries of a folder (a rename into it, a new file) survive a crash.
void fsync_dir(const std::filesystem::path& dir);

// Reads a whole file.
std::string read_file(const std::filesystem::path& path);

// Replaces `path` so that a crash leaves either the old or the new content, never a mix: the
// bytes go to a temporary file in the same folder, which is fsynced, given `mode`, renamed
// over the target, and the folder is fsynced so the rename itself survives.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);
// The same through a temporary file of a fixed name the caller gives (a sibling of `path`); for
// files whose temporary name others know and skip. Whatever is at that name is removed first and
// the file is created exclusively, so a link planted there is never written through.
void write_file_atomic_via(const std::filesystem::path& path, const std::filesystem::path& tmp, std::string_view bytes,
                           mode_t mode = 0644);
// write_file_atomic_via with the bytes handed over in pieces, for content too large to be worth
// holding whole. Nothing shows under `path` before commit(); dropped uncommitted, the temporary
// file goes.
class AtomicFileStream {
public:
    AtomicFileStream(std::filesystem::path path, std::filesystem::path tmp, mode_t mode = 0644);
    ~AtomicFileStream();
    AtomicFileStream(const AtomicFileStream&) = delete;
    AtomicFileStream& operator=(const AtomicFileStream&) = delete;
    void write(std::string_view bytes);
    // Flushes the temporary file, gives it the mode, renames it over `path`, flushes the folder.
    void commit();
    std::size_t size() const noexcept { return size_; }

private:
    std::filesystem::path path_, tmp_;
    static constexpr std::size_t kWritebackStep = std::size_t{1} << 20;
    mode_t mode_;
    Fd fd_;
    std::size_t size_ = 0;
    std::size_t written_back_ = 0;
};
// Replaces `path` with a copy of the file `source` as write_file_atomic does (an exclusive,
// uniquely named temporary sibling, fsynced, given `mode`, renamed).
void copy_file_atomic(const std::filesystem::path& source, const std::filesystem::path& path, mode_t mode);

// Creates `path` with the bytes, or fails (EEXIST) when it exists, leaving that file alone. The
// name never shows a partial file: the bytes go to an exclusive temporary file (0600 while it
// is written) in the same folder, which is given `mode` and fsynced, then linked to `path` (a
// link never replaces anything), and the folder is fsynced. A crash leaves either no file or
// the whole one, at worst with a temporary sibling that remove_temp_siblings clears. For files
// that must be made once and never overwritten, such as keys.
void write_file_exclusive(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// Removes the temporary siblings that write_file_atomic and write_file_exclusive leave when
// interrupted (".<name>.tmp-XXXXXX"). Only while no writer of the file is running.
void remove_temp_siblings(const std::filesystem::path& path);

// Creates the folder and its missing parents; folders this call creates get `mode`.
void create_dirs(const std::filesystem::path& path, mode_t mode = 0755);

// A folder for secrets: created 0700 (with missing parents) and, when it exists, narrowed to
// 0700.
void create_private_dir(const std::filesystem::path& path);

// An exclusive advisory lock (flock) on a lock file, held for the object's lifetime. The file
// is created (owner-only) if missing and truncated; opening waits as long as another holder
// keeps it.
class FileLock {
public:
    static FileLock exclusive(const std::filesystem::path& path);
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_;
};

// The running executable, from /proc/self/exe; none when it cannot be determined.
std::optional<std::filesystem::path> current_executable();

// The user's home folder: $HOME when set and not empty, else the password database's entry;
// none when neither gives one.
std::optional<std::filesystem::path> home_dir();

}  // namespace norvex::base
