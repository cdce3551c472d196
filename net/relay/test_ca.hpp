#pragma once

#include <string>
#include <vector>

namespace norvex::net::relay {

// A throw-away certificate authority and one relay certificate it signed, all PEM, made in
// memory for tests, benchmarks and the developer harness. A relay in use has a certificate
// from a real CA; clients then need no extra trust at all.
struct TestCertificate {
    std::string ca_pem;    // what clients add to their trust
    std::string cert_pem;  // the relay's certificate
    std::string key_pem;   // the relay's private key
};

// `names` are the relay's subject alternative names: IP literals become IP entries, anything
// else a DNS name. Throws std::runtime_error if OpenSSL fails.
TestCertificate make_test_certificate(const std::vector<std::string>& names);

}  // namespace norvex::net::relay
