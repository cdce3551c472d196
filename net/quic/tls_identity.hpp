#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>

#include "net/core/node_id.hpp"

namespace norvex::net::quic {

// The TLS side of a node's identity: a self-signed X.509 certificate made in memory from the
// device key, GnuTLS credentials holding it, and the TLS 1.3 priorities every session uses. Peers
// are identified by the Ed25519 key of their certificate only; names, dates and the certificate's
// own signature mean nothing here (the handshake's CertificateVerify proves the key).
class TlsIdentity {
public:
    explicit TlsIdentity(const SecretKey& key);
    ~TlsIdentity();
    TlsIdentity(const TlsIdentity&) = delete;
    TlsIdentity& operator=(const TlsIdentity&) = delete;

    // A client session offering one ALPN. Without `present_certificate` the client sends no
    // certificate (only tests want that). Throws NetError(Handshake) if GnuTLS refuses.
    gnutls_session_t client_session(const std::string& alpn, bool present_certificate,
                                    gnutls_certificate_verify_function* verify) const;
    // A server session that requires a client certificate and serves exactly `alpns`.
    gnutls_session_t server_session(const std::vector<std::string>& alpns,
                                    gnutls_certificate_verify_function* verify) const;

private:
    gnutls_certificate_credentials_t creds_ = nullptr;
    gnutls_certificate_credentials_t bare_creds_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
};

// The Ed25519 key of the peer's certificate, if it sent exactly that kind of certificate.
std::optional<NodeId> peer_node_id(gnutls_session_t session);

// The ALPN the handshake settled on, empty if none.
std::string selected_alpn(gnutls_session_t session);

}  // namespace norvex::net::quic
