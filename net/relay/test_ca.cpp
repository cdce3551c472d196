/*
 * Builds a two-level certificate chain with OpenSSL: a self-signed CA, then a server certificate
 * that the CA's key signs. Both go through the same order: create, set the issuer name, add
 * extensions, sign. Signing comes last because the signature covers all the rest. Keys,
 * certificates and BIOs sit in owning pointers, so a failed check that throws releases them on the
 * way out.
 */
#include "net/relay/test_ca.hpp"

#include <memory>
#include <stdexcept>

#include <asio/ip/address.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace norvex::net::relay {
namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("making the test certificate failed: ") + what);
}

Key new_key() {
    Key k(EVP_EC_gen("P-256"));
    check(k != nullptr, "key generation");
    return k;
}

// `issuer` and `cert` go into the context because some values are computed from them: "hash" reads
// the public key of `cert`, "keyid" reads the key identifier of `issuer`. So the public key must
// be set first, and the CA needs its subject key identifier before the leaf asks for its authority
// key identifier.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const std::string& common_name) {
    Cert c(X509_new());
    check(c != nullptr, "certificate");
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(c.get(), 2);
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // Clears the sign bit: a first byte of 0xff becomes 0x7f, so the serial is a non-negative
    // number that fits in 16 bytes.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
    BN_free(bn);
    // Valid from an hour ago, so clock skew between processes cannot make it "not yet valid".
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    // Counted from now, not from notBefore: 2,592,000 seconds, so the whole span is 30 days and
    // one hour.
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 30L * 24 * 3600);
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    return c;
}

std::string pem_of(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the BIO, so they are copied before it is freed on return.
    return std::string(data, static_cast<std::size_t>(len));
}

std::string pem_of(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM");
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

TestCertificate make_test_certificate(const std::vector<std::string>& names) {
    check(!names.empty(), "no names");
    Key ca_key = new_key();
    Cert ca = new_cert(ca_key.get(), "norvex test relay CA");
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

    Key key = new_key();
    Cert cert = new_cert(key.get(), names.front());
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
    std::string san;
    for (const auto& n : names) {
        asio::error_code ec;
        asio::ip::make_address(n, ec);
        if (!san.empty()) san += ",";
        san += (ec ? "DNS:" : "IP:") + n;
    }
    add_ext(cert.get(), ca.get(), NID_subject_alt_name, san);
    add_ext(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), ca.get(), NID_authority_key_identifier, "keyid");
    // Signed with the CA's key, not the leaf's own. X509_sign returns the signature size, so
    // success is any positive number.
    check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "signature");

    return TestCertificate{pem_of(ca.get()), pem_of(cert.get()), pem_of(key.get())};
}

}  // namespace norvex::net::relay
