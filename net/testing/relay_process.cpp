/*
 * Runs a relay executable as a child process for tests and captures what it prints. Construction
 * writes the certificate, key, CA and optional token files into a temporary directory and then
 * starts the child, so the files exist before their paths reach its command line. Starting and
 * killing share pid_, port_ and runs_: a pid_ above zero means a child not yet reaped, port_
 * carries the port of one run into the next, and runs_ numbers the log files that output() later
 * joins.
 */
#include "net/testing/relay_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "base/files.hpp"

extern char** environ;

namespace norvex::net::testing {

RelayProcess::RelayProcess(std::filesystem::path exe, Options options)
    : exe_(std::move(exe)),
      options_(std::move(options)),
      cert_(relay::make_test_certificate({"127.0.0.1"})) {
    base::write_file_atomic(dir_ / "cert.pem", cert_.cert_pem);
    base::write_file_atomic(dir_ / "key.pem", cert_.key_pem, 0600);
    ca_file_ = dir_ / "ca.pem";
    base::write_file_atomic(ca_file_, cert_.ca_pem);
    if (!options_.tokens.empty()) {
        std::string text;
        for (const auto& t : options_.tokens) text += t + "\n";
        base::write_file_atomic(dir_ / "tokens", text, 0600);
    }
    // If this throws, the destructor does not run, so start() itself has to kill a child that
    // never reported its port.
    start();
}

RelayProcess::~RelayProcess() { kill(); }

RelayUrl RelayProcess::url() const { return RelayUrl{fmt::format("https://127.0.0.1:{}/", port_)}; }

void RelayProcess::start() {
    if (pid_ > 0) return;
    ++runs_;
    // Port 0 on the first run lets the system pick a free port; a restart passes the port parsed
    // from the earlier run, so url() stays the same.
    std::vector<std::string> args = {exe_.string(), "--listen", fmt::format("127.0.0.1:{}", port_),
                                     "--cert", (dir_ / "cert.pem").string(), "--key",
                                     (dir_ / "key.pem").string()};
    if (options_.tokens.empty()) {
        args.push_back("--allow-open");
    } else {
        args.push_back("--token-file");
        args.push_back((dir_ / "tokens").string());
    }
    args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change between here and the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::string out_log = (dir_ / fmt::format("stdout.{}", runs_)).string();
    std::string err_log = (dir_ / fmt::format("stderr.{}", runs_)).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        // An inherited entry is dropped when options_.env has the same name: given PATH=/b, the
        // inherited PATH=/a is skipped and the child sees one value.
        const bool replaced = std::any_of(options_.env.begin(), options_.env.end(),
                                          [&](const std::string& o) { return o.substr(0, o.find('=')) == name; });
        if (!replaced) env_text.push_back(entry);
    }
    env_text.insert(env_text.end(), options_.env.begin(), options_.env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        // kill() and start() go by pid_, so a failed spawn must not leave a positive value there.
        pid_ = -1;
        throw std::runtime_error("cannot start " + exe_.string());
    }
    // Read the first line ("listening on 127.0.0.1:PORT"), then keep the rest in a file.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        // The short timeout brings the loop back to its deadline check even when the child prints
        // nothing.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        // Zero means end of file: the parent has closed its own write end, so a child that exits
        // early ends the wait at once.
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Written before the check below, so that output() can include it in the exception text.
    std::ofstream(out_log) << line;
    auto colon = line.rfind(':');
    if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
        kill();
        throw std::runtime_error("the relay did not start: " + output());
    }
    // stoul stops at the newline, so "4433\n" gives 4433.
    port_ = static_cast<std::uint16_t>(std::stoul(line.substr(colon + 1)));
}

void RelayProcess::kill() {
    // Signalling pid 0 or -1 would reach a process group or every permitted process instead of one
    // child.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string RelayProcess::output() const {
    std::string all;
    // Runs count from 1, and a run whose spawn failed has no stdout file, so absent files are
    // skipped.
    for (int i = 1; i <= runs_; ++i) {
        for (const char* kind : {"stdout", "stderr"}) {
            auto p = dir_ / fmt::format("{}.{}", kind, i);
            std::error_code ec;
            if (std::filesystem::exists(p, ec)) all += base::read_file(p);
        }
    }
    return all;
}

}  // namespace norvex::net::testing
