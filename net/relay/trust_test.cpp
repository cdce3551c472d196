// What a node accepts as extra trust for its relay: PEM certificates only, never a key.

#include <gtest/gtest.h>

#include <string>

#include "net/relay/test_ca.hpp"
#include "net/relay/trust.hpp"

namespace norvex::net::relay {
namespace {

// A case with `certs` above zero must parse to that many. The others must throw TrustFileError
// with a message containing `error_has`, so a refusal for the wrong reason fails too. Any other
// exception type escapes the catch and fails the test.
TEST(RelayTrustFile, AcceptsCertificatesAndRefusesEverythingElse) {
    const auto made = make_test_certificate({"127.0.0.1"});
    const auto other = make_test_certificate({"relay.example"});
    // The first newline ends the BEGIN line, so +10 is the tenth base64 character. 'A' becomes 'B'
    // and anything else becomes 'A', which guarantees a change.
    std::string flipped = made.ca_pem;
    // A changed character inside the base64 body keeps the PEM frame but breaks the DER.
    flipped[flipped.find('\n') + 10] = flipped[flipped.find('\n') + 10] == 'A' ? 'B' : 'A';
    // Half the text still has its BEGIN line but has lost the END line.
    const std::string truncated = made.ca_pem.substr(0, made.ca_pem.size() / 2);
    struct Case {
        const char* what;
        std::string text;
        std::size_t certs;       // 0: refused
        const char* error_has;   // for a refusal
    } cases[] = {
        {"the CA", made.ca_pem, 1, nullptr},
        {"a chain of two, with text around it", "issuer: test\n" + made.cert_pem + "\n" + other.ca_pem + "trailer\n", 2, nullptr},
        {"empty", "", 0, "empty"},
        {"only the key", made.key_pem, 0, "private key"},
        {"certificate and key in one file", made.ca_pem + made.key_pem, 0, "private key"},
        {"key first", made.key_pem + made.ca_pem, 0, "private key"},
        {"not PEM at all", std::string("\x30\x82\x01\x0a\x02\x82", 6), 0, "no PEM certificate"},
        {"another kind of block", "-----BEGIN X509 CRL-----\nMAA=\n-----END X509 CRL-----\n", 0, "X509 CRL"},
        {"damaged body", flipped, 0, "does not parse"},
        {"cut in the middle", truncated, 0, "damaged"},
        {"too large", made.ca_pem + std::string(kMaxTrustFileBytes, '\n'), 0, "larger"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.certs > 0) {
            const auto got = parse_trusted_certificates(c.text);
            ASSERT_EQ(got.size(), c.certs);
            // `error_has` is null for accepted cases, so they must not reach the code below.
            continue;
        }
        try {
            parse_trusted_certificates(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const TrustFileError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error_has), std::string::npos) << e.what();
        }
    }
}

TEST(RelayTrustFile, DescribesEachCertificate) {
    const auto made = make_test_certificate({"127.0.0.1"});
    const auto one = parse_trusted_certificates(made.ca_pem);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(one[0].is_ca);
    EXPECT_FALSE(one[0].subject.empty());
    // 32 digest bytes, two hex digits each.
    EXPECT_EQ(one[0].sha256.size(), 64u);
    EXPECT_EQ(one[0].sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
    // "YYYY-MM-DD", 'T', "HH:MM:SS" and 'Z' make 10 + 1 + 8 + 1; an expiry that could not be
    // converted would be empty.
    EXPECT_EQ(one[0].not_after.size(), 20u) << one[0].not_after;
    const auto both = parse_trusted_certificates(made.ca_pem + made.cert_pem);
    // Stops here on a wrong count, since the next lines index both entries. File order puts the CA
    // at 0 and the relay's certificate at 1.
    ASSERT_EQ(both.size(), 2u);
    EXPECT_FALSE(both[1].is_ca);  // the relay's own certificate
    EXPECT_NE(both[0].sha256, both[1].sha256);
}

}  // namespace
}  // namespace norvex::net::relay
