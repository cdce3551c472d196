#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "net/core/node_addr.hpp"
#include "net/relay/test_ca.hpp"

namespace norvex::net::testing {

// A norvex-relay child process on 127.0.0.1 with a certificate from a test CA. Its standard
// output and error are kept in files, so tests can look at everything it printed.
class RelayProcess {
public:
    struct Options {
        std::vector<std::string> tokens;  // written to a token file; empty means --allow-open
        std::vector<std::string> extra_args;
        // "NAME=value" entries that replace or join the test's own environment.
        std::vector<std::string> env;
    };

    RelayProcess(std::filesystem::path exe, Options options);
    ~RelayProcess();
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    // Starts the relay (on the port it had before, after a kill) and waits for its
    // "listening on" line. Throws std::runtime_error if it does not come up.
    void start();
    // SIGKILL, as a crash would end it.
    void kill();

    std::uint16_t port() const { return port_; }
    // The running relay's process id; -1 while it is not running.
    pid_t pid() const { return pid_; }
    RelayUrl url() const;
    const std::string& ca_pem() const { return cert_.ca_pem; }
    const std::filesystem::path& ca_file() const { return ca_file_; }
    // Everything the relay wrote to standard output and error, over all its runs.
    std::string output() const;

private:
    std::filesystem::path exe_;
    Options options_;
    norvex::testing::TempDir dir_;
    relay::TestCertificate cert_;
    std::filesystem::path ca_file_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    int runs_ = 0;
};

}  // namespace norvex::net::testing
