#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/http/http.hpp"

namespace norvex::testing {

// An HTTPS server on 127.0.0.1 with a certificate for the given host names, signed by a CA made
// for this process. `routing()` sends every host and port of every request to this server and
// trusts that CA, so clients under test use their configured host names and still never leave
// the loopback address.
class LoopbackHttpsServer {
public:
    explicit LoopbackHttpsServer(const std::vector<std::string>& hosts);
    ~LoopbackHttpsServer();
    LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
    LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

    // Register handlers here, before or after start().
    httplib::Server& server() { return *server_; }
    void start();
    void stop();
    int port() const { return port_; }
    base::http::Routing routing() const;

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
};

// The PEM text of the process's test CA.
const std::string& test_ca_pem();

}  // namespace norvex::testing
