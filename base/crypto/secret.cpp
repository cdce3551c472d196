/*
 * Implements wiping, constant-time comparison and the assignments of SecretBuffer, which zero the
 * old bytes before the vector can release or reuse their storage.
 */
#include "base/crypto/secret.hpp"

#include <sodium.h>

namespace norvex::base::crypto {

void secure_wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) sodium_memzero(data, size);
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    // An empty span may have a null pointer, so it is answered without calling the library.
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBuffer& SecretBuffer::operator=(const SecretBuffer& o) {
    if (this != &o) {
        wipe();
        bytes_ = o.bytes_;
    }
    return *this;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& o) noexcept {
    if (this != &o) {
        wipe();
        bytes_ = std::move(o.bytes_);
        o.bytes_.clear();
    }
    return *this;
}

void SecretBuffer::wipe() noexcept {
    // Zeroing must precede clear(), after which size() would be 0 and nothing would be
    // overwritten.
    secure_wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
}

}  // namespace norvex::base::crypto
