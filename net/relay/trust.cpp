/*
 * Turns PEM text into a list of certificate descriptions, or throws at the first thing it does not
 * accept. The parser reads one PEM block at a time, checks its label, decodes the DER, and lets
 * the helpers fill in subject, digest and expiry. Results collect in a local vector, so a bad
 * block late in the text discards the good ones before it. The decoded certificates are freed
 * after each round; only the descriptions leave.
 */
#include "net/relay/trust.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "base/codec/hex.hpp"

namespace norvex::net::relay {
namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct OpensslFree {
    void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string subject_of(X509* cert) {
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out) throw TrustFileError("out of memory");
    X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long n = BIO_get_mem_data(out.get(), &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::string sha256_of(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert, EVP_sha256(), md, &len) != 1) throw TrustFileError("could not hash the certificate");
    return base::codec::encode_hex(std::span<const std::uint8_t>(md, len));
}

// Returns an empty string when the time does not convert; the certificate is still listed. std::tm
// counts years from 1900 and months from 0, so tm_year 130 and tm_mon 0 print as "2030-01".
std::string not_after_of(X509* cert) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return {};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

}  // namespace

std::vector<TrustedCertificate> parse_trusted_certificates(std::string_view pem) {
    if (pem.empty()) throw TrustFileError("the file is empty");
    if (pem.size() > kMaxTrustFileBytes) {
        throw TrustFileError(fmt::format("the file is larger than {} KiB: not a certificate file", kMaxTrustFileBytes / 1024));
    }
    // Reads the caller's bytes in place, so `pem` must stay valid during the loop. The size check
    // above keeps the length well inside an int.
    BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!in) throw TrustFileError("out of memory");
    std::vector<TrustedCertificate> out;
    // Starts with an empty error queue, so the reason looked up after a failed read comes from
    // this loop and not from earlier OpenSSL work on the thread.
    ERR_clear_error();
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) {
            const unsigned long err = ERR_peek_last_error();
            ERR_clear_error();
            // The end of the text: no further "-----BEGIN" line.
            if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
            throw TrustFileError("the file holds a damaged PEM block");
        }
        std::unique_ptr<char, OpensslFree> name_owner(name);
        std::unique_ptr<char, OpensslFree> header_owner(header);
        std::unique_ptr<unsigned char, OpensslFree> data_owner(data);
        const std::string_view kind(name);
        // A substring match, so "RSA PRIVATE KEY" and "ENCRYPTED PRIVATE KEY" are caught too. It
        // runs before the general label check to give a key its own message.
        if (kind.find("PRIVATE KEY") != std::string_view::npos) {
            throw TrustFileError("the file holds a private key; choose the CA's certificate, never a key");
        }
        if (kind != "CERTIFICATE") {
            throw TrustFileError(fmt::format("the file holds a \"{}\" block; only certificates are trusted", kind));
        }
        const unsigned char* p = data;
        X509Ptr cert(d2i_X509(nullptr, &p, len));
        // d2i_X509 moves `p` past what it consumed; stopping short of the end means extra bytes
        // after the certificate, which are refused.
        if (!cert || p != data + len) {
            ERR_clear_error();
            throw TrustFileError("a certificate in the file does not parse");
        }
        TrustedCertificate c;
        c.subject = subject_of(cert.get());
        c.sha256 = sha256_of(cert.get());
        c.not_after = not_after_of(cert.get());
        c.is_ca = X509_check_ca(cert.get()) != 0;
        out.push_back(std::move(c));
    }
    if (out.empty()) throw TrustFileError("the file holds no PEM certificate (\"-----BEGIN CERTIFICATE-----\")");
    return out;
}

}  // namespace norvex::net::relay
