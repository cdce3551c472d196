#pragma once

// Certificates a node trusts for its relay beside the system's: a self-hosted relay's own CA.
// Such a file comes from the user (or a developer's command line), so it is read as outside
// input: only PEM certificates pass, and a file that holds a private key is refused outright, so
// a key picked by mistake is never copied anywhere.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace norvex::net::relay {

// Large enough for any real chain; a bigger file is not a certificate file.
inline constexpr std::size_t kMaxTrustFileBytes = 256 * 1024;

struct TrustedCertificate {
    std::string subject;      // one line, RFC 2253 order ("CN=relay CA,O=…")
    std::string sha256;       // of the DER form, lower-case hex
    std::string not_after;    // "YYYY-MM-DDTHH:MM:SSZ"
    bool is_ca = false;       // basic constraints say CA
};

class TrustFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The certificates of a PEM text, in file order. Throws TrustFileError when the text is empty,
// too large, holds a private key, holds anything but certificates, or a certificate does not
// parse.
std::vector<TrustedCertificate> parse_trusted_certificates(std::string_view pem);

}  // namespace norvex::net::relay
