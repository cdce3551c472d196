#include "base/crypto/sha2.hpp"

#include <sodium.h>

#include "base/crypto/secret.hpp"
#include "base/crypto/sodium.hpp"

namespace norvex::base::crypto {
namespace {
static_assert(sizeof(crypto_hash_sha256_state) == 104, "SHA-256 state size changed");
crypto_hash_sha256_state* sha_state(unsigned char* p) noexcept {
    return reinterpret_cast<crypto_hash_sha256_state*>(p);
}
}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) noexcept {
    detail::sodium_ready();
    Sha256Digest out;
    crypto_hash_sha256(out.data(), data.data(), data.size());
    return out;
}

Sha256Digest sha256(std::string_view data) noexcept {
    detail::sodium_ready();
    Sha256Digest out;
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return out;
}

Sha512Digest sha512(std::span<const std::uint8_t> data) noexcept {
    detail::sodium_ready();
    Sha512Digest out;
    crypto_hash_sha512(out.data(), data.data(), data.size());
    return out;
}

Sha256::Sha256() noexcept {
    detail::sodium_ready();
    crypto_hash_sha256_init(sha_state(state_));
}

Sha256::~Sha256() { secure_wipe(state_, sizeof state_); }

Sha256& Sha256::update(std::span<const std::uint8_t> data) noexcept {
    crypto_hash_sha256_update(sha_state(state_), data.data(), data.size());
    return *this;
}

Sha256& Sha256::update(std::string_view data) noexcept {
    crypto_hash_sha256_update(sha_state(state_), reinterpret_cast<const unsigned char*>(data.data()),
                              data.size());
    return *this;
}

Sha256Digest Sha256::finalize() noexcept {
    Sha256Digest out;
    crypto_hash_sha256_final(sha_state(state_), out.data());
    return out;
}

void Sha256::reset() noexcept { crypto_hash_sha256_init(sha_state(state_)); }

}  // namespace norvex::base::crypto
