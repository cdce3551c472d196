/*
 * Builds the TLS identity of a node from its secret key and hands out GnuTLS sessions wired for
 * ngtcp2. The constructor turns the Ed25519 seed into a private key, a self-signed certificate and
 * two credential sets, one holding the certificate and one empty, plus a parsed priority string.
 * client_session() and server_session() share these through new_session(), then add ALPN and the
 * caller's verify callback. Once a peer has sent its certificate, peer_node_id() reads the node id
 * back out of it. Setup errors throw a Handshake NetError, while peer_node_id() reports failure as
 * an empty optional.
 */
#include "net/quic/tls_identity.hpp"

#include <ctime>
#include <memory>

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "base/crypto/random.hpp"
#include "net/core/error.hpp"

namespace norvex::net::quic {
namespace {

// TLS 1.3 only, Ed25519 signatures only: nothing else can prove a node id.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:-SIGN-ALL:+SIGN-EDDSA-ED25519:-GROUP-ALL:"
    "+GROUP-X25519:+GROUP-SECP256R1";

[[noreturn]] void fail(const char* what, int rv) {
    throw NetError(NetError::Kind::Handshake,
                   std::string("tls setup failed: ") + what + ": " + gnutls_strerror(rv));
}

// GnuTLS reports errors as negative codes, so zero and positive results pass.
void check(int rv, const char* what) {
    if (rv < 0) fail(what, rv);
}

// This guard and the two after it free their handle when a later step throws. A null handle is
// skipped, which lets the TlsIdentity constructor give its key away by setting k to null.
struct PrivKey {
    gnutls_privkey_t k = nullptr;
    ~PrivKey() {
        if (k) gnutls_privkey_deinit(k);
    }
};
struct PubKey {
    gnutls_pubkey_t k = nullptr;
    ~PubKey() {
        if (k) gnutls_pubkey_deinit(k);
    }
};
struct Crt {
    gnutls_x509_crt_t c = nullptr;
    ~Crt() {
        if (c) gnutls_x509_crt_deinit(c);
    }
};

// The datum borrows the bytes, so the buffer behind it must outlive the GnuTLS call that reads it.
// The const_cast is there because gnutls_datum_t has no const form.
gnutls_datum_t datum(const std::uint8_t* p, std::size_t n) {
    return gnutls_datum_t{const_cast<unsigned char*>(p), static_cast<unsigned>(n)};
}

gnutls_session_t new_session(unsigned flags, gnutls_priority_t priority,
                             gnutls_certificate_credentials_t creds, bool server) {
    gnutls_session_t s = nullptr;
    // Without tickets there is no resumption, so a handshake does not skip the certificate that
    // carries the node id. QUIC does not use the EndOfEarlyData message, hence the second flag.
    check(gnutls_init(&s, flags | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA), "init");
    // Each check() below can throw; the guard frees the half-configured session then, and
    // release() hands it to the caller on success.
    auto guard = std::unique_ptr<gnutls_session_int, decltype(&gnutls_deinit)>(s, gnutls_deinit);
    check(gnutls_priority_set(s, priority), "priority");
    check(server ? ngtcp2_crypto_gnutls_configure_server_session(s)
                 : ngtcp2_crypto_gnutls_configure_client_session(s),
          "quic hooks");
    // The session keeps a reference to the credentials instead of a copy, so the TlsIdentity must
    // outlive the sessions it creates.
    check(gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds), "credentials");
    return guard.release();
}

}  // namespace

TlsIdentity::TlsIdentity(const SecretKey& key) {
    NodeId id = key.public_key();
    auto pub_bytes = id.bytes();
    auto seed = key.seed();

    PrivKey priv;
    check(gnutls_privkey_init(&priv.k), "private key");
    // Ed25519 has a single public value, passed as x with a null y; k is the 32-byte private seed.
    gnutls_datum_t x = datum(pub_bytes.data(), pub_bytes.size());
    gnutls_datum_t k = datum(seed.data(), seed.size());
    check(gnutls_privkey_import_ecc_raw(priv.k, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k),
          "import key");

    PubKey pub;
    check(gnutls_pubkey_init(&pub.k), "public key");
    check(gnutls_pubkey_import_privkey(pub.k, priv.k, 0, 0), "derive public key");

    Crt crt;
    check(gnutls_x509_crt_init(&crt.c), "certificate");
    check(gnutls_x509_crt_set_version(crt.c, 3), "version");
    auto serial = base::crypto::random_array<16>();
    // DER integers are signed, so a set top bit would read as negative: 0x9c becomes 0x1c.
    serial[0] &= 0x7f;  // a positive serial number
    check(gnutls_x509_crt_set_serial(crt.c, serial.data(), serial.size()), "serial");
    check(gnutls_x509_crt_set_activation_time(crt.c, std::time(nullptr) - 24 * 3600), "activation");
    // (time_t)-1 is "no well-defined expiration date".
    check(gnutls_x509_crt_set_expiration_time(crt.c, static_cast<time_t>(-1)), "expiration");
    std::string cn = id.hex();
    check(gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                        static_cast<unsigned>(cn.size())),
          "name");
    check(gnutls_x509_crt_set_pubkey(crt.c, pub.k), "set public key");
    // The certificate is its own issuer. Ed25519 is defined with SHA-512, so that is the digest to
    // name here.
    check(gnutls_x509_crt_privkey_sign(crt.c, crt.c, priv.k, GNUTLS_DIG_SHA512, 0), "self-sign");

    // The credentials take the certificate and the key over.
    auto* pcert = static_cast<gnutls_pcert_st*>(gnutls_malloc(sizeof(gnutls_pcert_st)));
    if (!pcert) fail("certificate", GNUTLS_E_MEMORY_ERROR);
    int rv = gnutls_pcert_import_x509(pcert, crt.c, 0);
    if (rv < 0) {
        // The import failed, so there are no contents to release and freeing the struct is enough.
        // The later failure path has a filled entry and must deinit it first.
        gnutls_free(pcert);
        fail("import certificate", rv);
    }
    check(gnutls_certificate_allocate_credentials(&creds_), "credentials");
    rv = gnutls_certificate_set_key(creds_, nullptr, 0, pcert, 1, priv.k);
    if (rv < 0) {
        gnutls_pcert_deinit(pcert);
        gnutls_free(pcert);
        fail("install key", rv);
    }
    // The credentials own the key from here on. Clearing the handle keeps the PrivKey destructor
    // from freeing it a second time; on the failure path above it stays set and is freed there.
    priv.k = nullptr;
    gnutls_free(pcert);  // the credentials copied the entry and own its contents now

    check(gnutls_certificate_allocate_credentials(&bare_creds_), "credentials");
    const char* err = nullptr;
    check(gnutls_priority_init(&priority_, kPriority, &err), "priority string");
}

TlsIdentity::~TlsIdentity() {
    if (priority_) gnutls_priority_deinit(priority_);
    if (creds_) gnutls_certificate_free_credentials(creds_);
    if (bare_creds_) gnutls_certificate_free_credentials(bare_creds_);
}

gnutls_session_t TlsIdentity::client_session(const std::string& alpn, bool present_certificate,
                                             gnutls_certificate_verify_function* verify) const {
    gnutls_session_t s =
        new_session(GNUTLS_CLIENT, priority_, present_certificate ? creds_ : bare_creds_, false);
    gnutls_datum_t proto = datum(reinterpret_cast<const std::uint8_t*>(alpn.data()), alpn.size());
    // MANDATORY makes the handshake fail when no protocol matches, rather than go on without one.
    // The session is a raw handle here, so the error path has to free it before throwing.
    int rv = gnutls_alpn_set_protocols(s, &proto, 1, GNUTLS_ALPN_MANDATORY);
    if (rv < 0) {
        gnutls_deinit(s);
        fail("alpn", rv);
    }
    gnutls_session_set_verify_function(s, verify);
    return s;
}

gnutls_session_t TlsIdentity::server_session(const std::vector<std::string>& alpns,
                                             gnutls_certificate_verify_function* verify) const {
    gnutls_session_t s = new_session(GNUTLS_SERVER, priority_, creds_, true);
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    std::vector<gnutls_datum_t> protos;
    for (const auto& a : alpns) {
        protos.push_back(datum(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()));
    }
    // An empty list leaves ALPN unset and so unenforced. QuicEndpoint::set_alpns() avoids that
    // case by putting a placeholder into an empty list.
    if (!protos.empty()) {
        int rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                           GNUTLS_ALPN_MANDATORY);
        if (rv < 0) {
            gnutls_deinit(s);
            fail("alpn", rv);
        }
    }
    gnutls_session_set_verify_function(s, verify);
    return s;
}

std::optional<NodeId> peer_node_id(gnutls_session_t session) {
    if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) {
        return std::nullopt;
    }
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    // A peer that sent no certificate ends here. Otherwise only the first entry, the peer's own
    // certificate, is read.
    if (!certs || n == 0) return std::nullopt;
    Crt crt;
    if (gnutls_x509_crt_init(&crt.c) < 0) return std::nullopt;
    if (gnutls_x509_crt_import(crt.c, &certs[0], GNUTLS_X509_FMT_DER) < 0) return std::nullopt;
    PubKey pub;
    if (gnutls_pubkey_init(&pub.k) < 0) return std::nullopt;
    if (gnutls_pubkey_import_x509(pub.k, crt.c, 0) < 0) return std::nullopt;
    if (gnutls_pubkey_get_pk_algorithm(pub.k, nullptr) != GNUTLS_PK_EDDSA_ED25519) {
        return std::nullopt;
    }
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{};
    if (gnutls_pubkey_export_ecc_raw2(pub.k, &curve, &x, nullptr, 0) < 0) return std::nullopt;
    std::optional<NodeId> id;
    // A NodeId is built only from a 32-byte Ed25519 point. The exported buffer was allocated by
    // GnuTLS, so it is freed below on both outcomes.
    if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        id = NodeId::from_bytes(std::span<const std::uint8_t>(x.data, x.size));
    }
    gnutls_free(x.data);
    return id;
}

std::string selected_alpn(gnutls_session_t session) {
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(session, &proto) < 0) return {};
    return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

}  // namespace norvex::net::quic
