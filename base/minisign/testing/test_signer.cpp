/*
 * Runs the minisign tool as a child process to make key pairs and signatures for tests.
 * TestSigner::make creates the key files in a directory that must outlive the signer's use, since
 * each signing call reads the secret key from there again. Signing writes a signature file next to
 * the input, reads it back and removes it. A tool that fails raises runtime_error with its output,
 * while a missing one gives no signer.
 */
#include "base/minisign/testing/test_signer.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "base/testing/oracles.hpp"

extern char** environ;

namespace norvex::testing {

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string base64(const std::string& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Whole groups of three bytes become four characters. One or two bytes left over become two or
    // three characters, padded with '=': "M" gives "TQ==" and "Ma" gives "TWE=".
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts matter where char is signed: a byte from 0x80 up would be negative and spoil
        // the index into the alphabet.
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
    }
    if (i + 1 == bytes.size()) {
        const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
    }
    return out;
}

}  // namespace

ToolRun run_tool(const std::vector<std::string>& argv, const fs::path& cwd) {
    int pipe_fds[2];
    // Close-on-exec shuts both original pipe ends in the child; the copies made onto 1 and 2 below
    // do not inherit the flag and stay open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // The spawn call wants writable, null-terminated arguments, so `args` owns copies that must
    // live until the call and `cargs` points into them.
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    ToolRun run;
    char buf[4096];
    // Zero comes only when no write end is open, which is why the parent has just closed its own.
    // Reading to the end before waiting also keeps a child with much output from blocking on a
    // full pipe.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        run.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    // No child exists to wait for, and exit_code stays -1.
    if (rc != 0) {
        run.output = "could not start " + argv.front();
        return run;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit code and leaves -1.
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    return run;
}

bool tool_available(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0;;) {
        const auto colon = rest.find(':', start);
        // At the last entry `colon` is npos, and the oversized count simply takes the rest of the
        // string.
        const std::string dir = rest.substr(start, colon - start);
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    note_missing_oracle(program + " (scripts/install-deps installs it)");
    return false;
}

std::optional<TestSigner> TestSigner::make(const fs::path& dir, const std::string& name) {
    if (!tool_available("minisign")) return std::nullopt;
    TestSigner s;
    s.dir_ = dir;
    s.secret_ = dir / (name + ".key");
    const fs::path pub = dir / (name + ".pub");
    fs::create_directories(dir);
    // The key has no password, so the tool need not ask for one; its input is /dev/null and could
    // not answer.
    const ToolRun r = run_tool({"minisign", "-G", "-f", "-W", "-p", pub.string(), "-s", s.secret_.string()});
    if (r.exit_code != 0) throw std::runtime_error("minisign -G failed: " + r.output);
    s.public_file_ = read_all(pub);
    return s;
}

std::string TestSigner::public_key_base64() const { return base64(public_file_); }

std::string TestSigner::sign_file(const fs::path& file, bool legacy, const std::string& trusted_comment) const {
    const fs::path sig = file.string() + ".minisig";
    std::vector<std::string> argv = {"minisign", "-S", "-s", secret_.string(), "-m", file.string(), "-x", sig.string(),
                                     "-t", trusted_comment};
    // Goes in right after "-S", ahead of the options that take values.
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    const ToolRun r = run_tool(argv);
    if (r.exit_code != 0) throw std::runtime_error("minisign -S failed: " + r.output);
    std::string text = read_all(sig);
    fs::remove(sig);
    return text;
}

std::string TestSigner::sign_bytes(const std::string& bytes, bool legacy) const {
    // Shared by all signers in the process, so two signers using one directory still get different
    // file names.
    static int counter = 0;
    const fs::path file = dir_ / ("signed-" + std::to_string(++counter));
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the tool reads the file.
    std::ofstream(file, std::ios::binary) << bytes;
    std::string sig = sign_file(file, legacy);
    fs::remove(file);
    return sig;
}

}  // namespace norvex::testing
