/*
 * Hashes up to three spans with SHA-256 as one continuous stream, so callers need not join them
 * first, and fills buffers with random bytes, both through libsodium.
 */
#include "automerge/hashing.hpp"

#include <sodium.h>

#include <stdexcept>

namespace norvex::automerge::detail {

namespace {
void ensure_sodium() {
    // Runs once, on the first call; sodium_init returns 1 when already initialised, so only a
    // negative result fails.
    static const bool ok = sodium_init() >= 0;
    if (!ok) throw std::runtime_error("libsodium failed to initialise");
}
}  // namespace

std::array<uint8_t, 32> sha256(std::span<const uint8_t> a, std::span<const uint8_t> b,
                               std::span<const uint8_t> c) {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, a.data(), a.size());
    if (!b.empty()) crypto_hash_sha256_update(&st, b.data(), b.size());
    if (!c.empty()) crypto_hash_sha256_update(&st, c.data(), c.size());
    std::array<uint8_t, 32> out{};
    crypto_hash_sha256_final(&st, out.data());
    return out;
}

void random_bytes(std::span<uint8_t> out) {
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

}  // namespace norvex::automerge::detail
