#include "base/crypto/sha2.hpp"

#include <gnutls/crypto.h>
#include <sodium.h>

#include "base/crypto/secret.hpp"
#include "base/crypto/sodium.hpp"

namespace norvex::base::crypto {
namespace {
static_assert(sizeof(crypto_hash_sha256_state) == 104, "SHA-256 state size changed");
crypto_hash_sha256_state* sha_state(unsigned char* p) noexcept {
    return reinterpret_cast<crypto_hash_sha256_state*>(p);
}

// libsodium's SHA-256 is portable C. GnuTLS uses the CPU's SHA instructions where it has
// them, five times as fast on a change or document of megabytes; the digest is the same.
// Short inputs (keys, tokens) stay with libsodium, which wipes its state, and whose cost at
// that size is no more than handing them to GnuTLS.
constexpr std::size_t kHardwareFrom = 4096;

Sha256Digest sha256_of(const unsigned char* data, std::size_t size) noexcept {
    Sha256Digest out;
    if (size >= kHardwareFrom && gnutls_hash_fast(GNUTLS_DIG_SHA256, data, size, out.data()) == 0) return out;
    detail::sodium_ready();
    crypto_hash_sha256(out.data(), data, size);
    return out;
}

gnutls_hash_hd_t handle(void* p) noexcept { return static_cast<gnutls_hash_hd_t>(p); }
}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) noexcept { return sha256_of(data.data(), data.size()); }

Sha256Digest sha256(std::string_view data) noexcept {
    return sha256_of(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

Sha512Digest sha512(std::span<const std::uint8_t> data) noexcept {
    detail::sodium_ready();
    Sha512Digest out;
    crypto_hash_sha512(out.data(), data.data(), data.size());
    return out;
}

Sha256::Sha256() noexcept { start(); }

Sha256::~Sha256() {
    if (fast_ != nullptr) gnutls_hash_deinit(handle(fast_), nullptr);
    secure_wipe(state_, sizeof state_);
}

void Sha256::start() noexcept {
    gnutls_hash_hd_t h = nullptr;
    if (gnutls_hash_init(&h, GNUTLS_DIG_SHA256) == 0) {
        fast_ = h;
        return;
    }
    fast_ = nullptr;
    detail::sodium_ready();
    crypto_hash_sha256_init(sha_state(state_));
}

Sha256& Sha256::update(std::span<const std::uint8_t> data) noexcept {
    if (data.empty()) return *this;
    if (fast_ != nullptr) {
        // Cannot fail for a digest once its context exists.
        (void)gnutls_hash(handle(fast_), data.data(), data.size());
    } else {
        crypto_hash_sha256_update(sha_state(state_), data.data(), data.size());
    }
    return *this;
}

Sha256& Sha256::update(std::string_view data) noexcept {
    return update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Sha256Digest Sha256::finalize() noexcept {
    Sha256Digest out;
    if (fast_ != nullptr) {
        gnutls_hash_output(handle(fast_), out.data());
    } else {
        crypto_hash_sha256_final(sha_state(state_), out.data());
    }
    return out;
}

void Sha256::reset() noexcept {
    if (fast_ != nullptr) gnutls_hash_deinit(handle(fast_), nullptr);
    start();
}

}  // namespace norvex::base::crypto
