/*
 * Runs an HTTPS server on the loopback address, with certificates generated in memory. The first
 * use of the process-wide CA creates its key and self-signed certificate; each server then gets a
 * fresh key and a leaf certificate signed by that CA. The constructor also binds a port, so the
 * port and routing are known before start() runs the accept loop on a thread. stop() ends that
 * loop and joins the thread.
 */
#include "base/http/testing/loopback_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <mutex>
#include <stdexcept>

namespace norvex::testing {
namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void need(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The value uses OpenSSL's config syntax. The context supplies both certificates because "hash" is
// computed from the subject's public key and "keyid" is read from the issuer, so the key must be
// set before this call. X509_add_ext stores a copy, hence the free.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    need(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate: the signature covers the extensions, so callers add those first
// and sign last. A null issuer makes the certificate name itself as issuer.
Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, long serial) {
    Cert cert(X509_new());
    need(cert != nullptr, "alloc");
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Starting an hour in the past tolerates small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    return cert;
}

struct Ca {
    Key key;
    Cert cert;
    std::string pem;
};

// The static is initialized once even with concurrent callers; if the setup throws, the next call
// tries again.
Ca& ca() {
    static Ca instance = [] {
        Ca c;
        c.key.reset(EVP_EC_gen("P-256"));
        need(c.key != nullptr, "CA key");
        c.cert = make_cert(c.key.get(), "norVex loopback test CA", nullptr, 1);
        add_ext(c.cert.get(), c.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
        add_ext(c.cert.get(), c.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        // Server certificates copy this identifier through "keyid", so it must be present before
        // any is made.
        add_ext(c.cert.get(), c.cert.get(), NID_subject_key_identifier, "hash");
        need(X509_sign(c.cert.get(), c.key.get(), EVP_sha256()) > 0, "CA sign");
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, c.cert.get());
        char* data = nullptr;
        // The pointer refers to the BIO's own buffer, so the text is copied out before BIO_free.
        long len = BIO_get_mem_data(bio, &data);
        c.pem.assign(data, static_cast<std::size_t>(len));
        BIO_free(bio);
        return c;
    }();
    return instance;
}

}  // namespace

const std::string& test_ca_pem() { return ca().pem; }

LoopbackHttpsServer::LoopbackHttpsServer(const std::vector<std::string>& hosts) {
    static std::mutex serial_mutex;
    static long serial = 100;
    long my_serial = 0;
    {
        // Servers may be built on several threads; the lock gives each its own serial, from 101
        // up, apart from the CA's 1.
        std::lock_guard lock(serial_mutex);
        my_serial = ++serial;
    }
    Ca& authority = ca();
    Key key(EVP_EC_gen("P-256"));
    need(key != nullptr, "server key");
    Cert cert = make_cert(key.get(), hosts.empty() ? "localhost" : hosts.front(),
                          authority.cert.get(), my_serial);
    std::string san = "IP:127.0.0.1";
    for (const std::string& h : hosts) san += ",DNS:" + h;
    add_ext(cert.get(), authority.cert.get(), NID_subject_alt_name, san);
    add_ext(cert.get(), authority.cert.get(), NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), authority.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), authority.cert.get(), NID_authority_key_identifier, "keyid");
    need(X509_sign(cert.get(), authority.key.get(), EVP_sha256()) > 0, "server sign");

    // The server takes its own references to the certificate and the key.
    server_ = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    need(server_->is_valid(), "server context");
    // Clients under test keep connections for reuse; a server that closes each one after its
    // answer can stop at once instead of waiting for idle connections to time out.
    server_->set_keep_alive_max_count(1);
    port_ = server_->bind_to_any_port("127.0.0.1");
    need(port_ > 0, "bind");
}

LoopbackHttpsServer::~LoopbackHttpsServer() { stop(); }

void LoopbackHttpsServer::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing until the accept loop runs, so wait for it.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackHttpsServer::stop() {
    // After a join the thread is no longer joinable, so the destructor can call this again
    // harmlessly.
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

base::http::Routing LoopbackHttpsServer::routing() const {
    // An empty host and port match every request, so nothing can reach past this server.
    return base::http::Routing{test_ca_pem(), {"::127.0.0.1:" + std::to_string(port_)}};
}

}  // namespace norvex::testing
