#include "base/crypto/aead.hpp"

#include <sodium.h>

#include "base/crypto/secret.hpp"
#include "base/crypto/sodium.hpp"

namespace norvex::base::crypto {

bool xchacha20poly1305_seal(std::span<const std::uint8_t, 32> key,
                            std::span<const std::uint8_t, 24> nonce,
                            std::span<const std::uint8_t> associated_data,
                            std::vector<std::uint8_t>& data) {
    detail::sodium_ready();
    // The library aborts the process on oversized input, so refuse it here first.
    if (data.size() >= kXChaChaMaxPlaintext ||
        data.size() > crypto_aead_xchacha20poly1305_ietf_messagebytes_max()) {
        return false;
    }
    const std::size_t n = data.size();
    data.resize(n + kXChaChaTagBytes);
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        data.data(), data.data() + n, nullptr, data.data(), n,
        associated_data.empty() ? nullptr : associated_data.data(), associated_data.size(),
        nullptr, nonce.data(), key.data());
    return true;
}

bool xchacha20poly1305_open(std::span<const std::uint8_t, 32> key,
                            std::span<const std::uint8_t, 24> nonce,
                            std::span<const std::uint8_t> associated_data,
                            std::vector<std::uint8_t>& data) noexcept {
    detail::sodium_ready();
    if (data.size() < kXChaChaTagBytes) return false;
    const std::size_t n = data.size() - kXChaChaTagBytes;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
            data.data(), nullptr, data.data(), n, data.data() + n,
            associated_data.empty() ? nullptr : associated_data.data(), associated_data.size(),
            nonce.data(), key.data()) != 0) {
        return false;
    }
    data.resize(n);
    return true;
}

}  // namespace norvex::base::crypto
