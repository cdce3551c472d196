/*
 * Extracts PDF metadata by handing a private copy of the bytes to a child process and parsing the
 * JSON it prints. A call finds the worker, writes the copy into this process's temporary folder,
 * spawns the child with both output streams on pipes, polls it until it exits or the deadline
 * passes, and then deletes the copy. Without a worker the extraction runs in this process.
 * Failures travel as text inside PdfExtraction, and the plain variants drop that text. Calls share
 * the temporary folder, made once per process, and a counter that keeps their file names apart.
 */
#include "core/pdf/pdf_worker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "core/config/config.hpp"
#include "core/pdf/pdfium_library.hpp"

namespace fs = std::filesystem;

namespace norvex::core {
namespace {

// Folders and files share this prefix; the clean-up tells them apart by the ".pdf" ending alone.
constexpr std::string_view kTempPrefix = "norvex-pdfmeta-";
constexpr auto kStaleAge = std::chrono::seconds(3600);

// Atomic, so that extractions running at once on several threads get different file names.
std::atomic<uint64_t> temp_counter{0};

bool is_worker_file_name(std::string_view name) { return name.starts_with(kTempPrefix) && name.ends_with(".pdf"); }

// Deletes `path` when it is ours, not a symlink, and its modification time lies more than an
// hour in the past (a time in the future is left alone). A folder is judged by its own time,
// taken before its files are cleared: an empty folder may belong to a process that is still
// running and about to write its next file there.
void remove_if_stale(const fs::path& path, bool directory) {
    // lstat describes a link itself and not its target, so a symlink fails both type tests below.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || st.st_uid != geteuid()) return;
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return;
    auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    // Must be computed before the loop: deleting a file renews the folder's modification time. A
    // folder untouched for two hours that holds one equally old file thus loses the file and is
    // then removed in the same pass.
    bool stale = std::chrono::system_clock::now() - modified > kStaleAge;
    if (directory) {
        std::error_code ec;
        // If the folder cannot be opened, ec takes the error and the loop has no entries.
        for (const auto& entry : fs::directory_iterator(path, ec)) {
            if (is_worker_file_name(entry.path().filename().string())) remove_if_stale(entry.path(), false);
        }
        if (stale) rmdir(path.c_str());  // fails, as it should, while files are left
        return;
    }
    if (stale) unlink(path.c_str());
}

// A pipe end read to its end (or the cap) on a thread of its own, so that neither stream can
// fill up and block the worker. The text is empty when the bytes are not UTF-8.
std::future<std::string> read_stream(int fd, std::size_t cap) {
    std::promise<std::string> promise;
    std::future<std::string> text = promise.get_future();
    // The thread is detached and the future comes from a promise, so destroying the future does
    // not block, as one from std::async would. The waiting code can therefore give up while a
    // reader is still stuck in read.
    std::thread([fd, cap, p = std::move(promise)]() mutable {
        std::string bytes;
        char buf[65536];
        while (bytes.size() < cap) {
            // The request shrinks near the cap: with 1,000,000 bytes allowed and 983,040 already
            // read, at most 16,960 more are asked for.
            ssize_t n = read(fd, buf, std::min(sizeof buf, cap - bytes.size()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            bytes.append(buf, static_cast<std::size_t>(n));
        }
        // Closing at the cap matters too: a worker that goes on writing then gets a broken pipe
        // instead of blocking on a full one.
        close(fd);
        if (!base::is_valid_utf8(bytes)) bytes.clear();
        p.set_value(std::move(bytes));
    }).detach();
    return text;
}

// The pid is also the id of the child's process group, which is why the kills below use its
// negative. The descriptors are the read ends of the pipes; read_stream takes them over and closes
// them.
struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

std::vector<std::string> worker_environment() {
    std::vector<std::string> env = child_environment();
    // A worker left behind by a killed application would go on reading the user's PDF with
    // no one waiting for it.
    std::erase_if(env, [](const std::string& e) {
        // The "=" limits the match to this very variable, not to longer names that begin alike.
        // Removing an inherited entry first leaves a single value for the worker to find.
        return e.starts_with(std::string(kPdfWorkerParentVariable) + "=");
    });
    env.push_back(std::string(kPdfWorkerParentVariable) + "=" + std::to_string(::getpid()));
    // Passes on the library path this process settled on; without one, an inherited setting stays
    // as it is.
    if (const std::optional<fs::path>& lib = pdfium_library_path()) {
        std::erase_if(env, [](const std::string& e) { return e.starts_with("NORVEX_PDFIUM_LIB="); });
        env.push_back("NORVEX_PDFIUM_LIB=" + lib->string());
    }
    return env;
}

// The child, or the reason it could not be started (an errno value).
std::variant<Child, int> start_worker(const fs::path& worker, const fs::path& file) {
    int out[2];
    int err[2];
    // Close-on-exec keeps these descriptors out of workers started at the same time by other
    // threads. A stray copy of a write end there would hold back the end of this worker's output.
    // The duplicates made as 1 and 2 below do not carry the flag, so they survive the exec.
    if (pipe2(out, O_CLOEXEC) != 0) return errno;
    if (pipe2(err, O_CLOEXEC) != 0) {
        // Saved first, because close may overwrite errno.
        int saved = errno;
        close(out[0]);
        close(out[1]);
        return saved;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so a kill reaches whatever the worker started too.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means that the child's own pid becomes its group id.
    posix_spawnattr_setpgroup(&attr, 0);

    // argv and envp only point into these strings, so the strings must stay alive and unchanged
    // until posix_spawn returns.
    std::string program = worker.string();
    std::string path = file.string();
    std::vector<char*> argv = {program.data(), const_cast<char*>("pdf-meta"), path.data(), nullptr};
    std::vector<std::string> env = worker_environment();
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns its error number directly rather than through errno.
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must give up its write ends, or the readers would never see the end of the
    // streams even after the worker has exited.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        return rc;
    }
    return Child{pid, out[0], err[0]};
}

// Signals the group first and then the process itself, and waits without a time limit so that no
// zombie remains. A waitpid error other than an interruption ends the loop.
void kill_and_reap(pid_t pid) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

PdfExtraction wait_for_worker(const Child& child, const PdfWorkerLimits& limits) {
    std::future<std::string> out = read_stream(child.out, limits.output_cap);
    std::future<std::string> err = read_stream(child.err, limits.output_cap);
    // A steady clock, so that setting the system time neither shortens nor stretches the wait.
    auto deadline = std::chrono::steady_clock::now() + limits.deadline;
    for (;;) {
        int status = 0;
        // WNOHANG makes this return 0 while the worker runs, which gives the loop its chance to
        // check the deadline. With the default limits that is roughly 800 polls at most.
        pid_t r = waitpid(child.pid, &status, WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            kill_and_reap(child.pid);
            return PdfExtraction::failed("lost track of the PDF worker");
        }
        if (r == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill_and_reap(child.pid);
                return PdfExtraction::failed(fmt::format(
                    "the PDF worker gave no answer within {} ms and was stopped", limits.deadline.count()));
            }
            std::this_thread::sleep_for(limits.poll_interval);
            continue;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            err.wait_until(deadline);
            out.wait_until(deadline);
            // The worker itself is already reaped here; the signal is meant for processes it left
            // behind in its group.
            kill(-child.pid, SIGKILL);
            return PdfExtraction::failed(WIFEXITED(status)
                                             ? fmt::format("the PDF worker failed with exit status {}", WEXITSTATUS(status))
                                             : fmt::format("the PDF worker was ended by signal {}", WTERMSIG(status)));
        }
        // Something the worker left running may still hold its output open: the deadline
        // bounds the wait for it too.
        if (out.wait_until(deadline) != std::future_status::ready) {
            kill(-child.pid, SIGKILL);
            return PdfExtraction::failed("the PDF worker's output did not end");
        }
        // The future can be read only once. The record converts to a PdfExtraction without a
        // failure, even when its fields are empty.
        if (std::optional<Extracted> answer = parse_extracted_json(out.get())) return *answer;
        return PdfExtraction::failed("the PDF worker's answer is not a metadata record");
    }
}

std::once_flag cleanup_once;

}  // namespace

void write_new_private_file(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Nothing is unlinked here: when the name was already taken, the file belongs to someone else.
    if (fd < 0) base::throw_io_error(errno, "create", path);
    // The error number is passed by value, so the close and unlink calls cannot change what gets
    // reported.
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(path.c_str());
        base::throw_io_error(err, "write", path);
    };
    for (std::size_t done = 0; done < bytes.size();) {
        // A write may take only part of the bytes, so the next round goes on from where it
        // stopped.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fail(errno);
    // Handled apart from fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        base::throw_io_error(err, "close", path);
    }
}

bool die_with_parent(pid_t expected_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
    // If the parent died before the prctl call, this process has already been handed to another
    // one, often pid 1, and the ids differ.
    return ::getppid() == expected_parent;
}

fs::path system_temp_dir() {
    std::optional<std::string> tmp = env_value("TMPDIR");
    // An empty TMPDIR counts as unset.
    return tmp && !tmp->empty() ? fs::path(*tmp) : fs::path("/tmp");
}

std::optional<fs::path> locate_pdf_worker() {
    std::vector<fs::path> candidates;
    // A set variable shuts out the application folder even when it names no regular file; the
    // result is then none.
    if (std::optional<std::string> named = env_value("NORVEX_PDF_WORKER")) {
        candidates.emplace_back(*named);
    } else if (std::optional<fs::path> app = application_dir()) {
        candidates.push_back(*app / "norvex-cli");
        candidates.push_back(*app / "norvex");
    }
    for (const fs::path& c : candidates) {
        std::error_code ec;
        if (!c.empty() && fs::is_regular_file(c, ec)) return c;
    }
    return std::nullopt;
}

void cleanup_stale_pdfmeta_temp(const fs::path& tmp_dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tmp_dir, ec)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with(kTempPrefix)) continue;
        // "norvex-pdfmeta-12-0.pdf" is treated as a file and "norvex-pdfmeta-Ab12Cd" as a folder.
        // An entry whose real type differs is left alone by remove_if_stale.
        if (name.ends_with(".pdf")) remove_if_stale(entry.path(), false);
        else remove_if_stale(entry.path(), true);
    }
}

std::optional<fs::path> pdfmeta_temp_dir() {
    // Initialised once even when threads arrive together. A failure is remembered as well, so
    // later calls do not try again.
    static const std::optional<fs::path> dir = []() -> std::optional<fs::path> {
        fs::path tmp = system_temp_dir();
        std::call_once(cleanup_once, [&] { cleanup_stale_pdfmeta_temp(tmp); });
        std::string pattern = (tmp / (std::string(kTempPrefix) + "XXXXXX")).string();
        // mkdtemp replaces the six X characters in place, so the pattern must be writable and
        // holds the real path afterwards.
        if (mkdtemp(pattern.data()) == nullptr) return std::nullopt;
        return fs::path(pattern);
    }();
    return dir;
}

PdfExtraction PdfExtraction::failed(std::string why) {
    PdfExtraction out;
    out.failure = std::move(why);
    return out;
}

PdfExtraction run_pdf_worker_reporting(const fs::path& worker, std::string_view pdf_bytes,
                                       const PdfWorkerLimits& limits) {
    auto unwritable = [](const std::string& reason) {
        return PdfExtraction::failed("the PDF could not be handed to the worker: " + reason);
    };
    std::optional<fs::path> dir = pdfmeta_temp_dir();
    if (!dir) return unwritable("no private temporary folder");
    // The name must keep the prefix and the ".pdf" ending, or a later clean-up would not recognise
    // a file left behind. Process 4711 starts with "norvex-pdfmeta-4711-0.pdf".
    fs::path file = *dir / (std::string(kTempPrefix) + std::to_string(getpid()) + "-" +
                            std::to_string(temp_counter.fetch_add(1)) + ".pdf");
    try {
        write_new_private_file(file, pdf_bytes);
    } catch (const std::system_error& e) {
        // Another process's clean-up may have taken our folder while it stood empty for over an
        // hour; make it again (it cannot be someone else's: mkdir refuses a name that exists).
        if (!base::is_not_found(e) || mkdir(dir->c_str(), 0700) != 0) return unwritable(e.code().message());
        try {
            write_new_private_file(file, pdf_bytes);
        } catch (const std::system_error& again) {
            return unwritable(again.code().message());
        }
    }
    PdfExtraction result;
    std::variant<Child, int> child = start_worker(worker, file);
    if (const Child* started = std::get_if<Child>(&child)) {
        result = wait_for_worker(*started, limits);
    } else {
        result = PdfExtraction::failed(fmt::format("the PDF worker {} could not be started: {}", worker.filename().string(),
                                                   std::strerror(std::get<int>(child))));
    }
    // Reached after a failed start as well as after a run, since both report through result
    // instead of returning early.
    unlink(file.c_str());
    return result;
}

Extracted run_pdf_worker(const fs::path& worker, std::string_view pdf_bytes, const PdfWorkerLimits& limits) {
    return run_pdf_worker_reporting(worker, pdf_bytes, limits).fields;
}

PdfExtraction pdf_metadata_extract_reporting(std::string_view pdf_bytes) {
    // Once a worker is found its failure is final. Falling back to this process would expose the
    // application to the very PDF that may have crashed the worker.
    if (std::optional<fs::path> worker = locate_pdf_worker()) return run_pdf_worker_reporting(*worker, pdf_bytes);
    if (process_pdfium_library() == nullptr) {
        return PdfExtraction::failed("neither the PDF worker nor the PDF library was found beside the application");
    }
    return extract_in_process(pdf_bytes);
}

Extracted pdf_metadata_extract(std::string_view pdf_bytes) { return pdf_metadata_extract_reporting(pdf_bytes).fields; }

}  // namespace norvex::core
