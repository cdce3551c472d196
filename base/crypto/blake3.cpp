/*
 * Wraps the C BLAKE3 hasher in a value type that keeps its state in a raw byte array inside the
 * object. Construction creates a blake3_hasher in those bytes, keyed() and derive_key() initialise
 * it again for their mode, and later calls reach it through st(). The one-shot functions run a
 * temporary hasher through update and finalization, so its destructor runs before they return.
 */
#include "base/crypto/blake3.hpp"

#include <cstddef>
#include <cstring>
#include <new>

#include <blake3.h>

#include "base/crypto/secret.hpp"

namespace norvex::base::crypto {
namespace {

// The header gives the size as a plain number, so a library whose struct differs must stop the
// build here instead of overrunning state_.
static_assert(sizeof(blake3_hasher) == Blake3::kStateSize, "BLAKE3 state size changed");
static_assert(alignof(blake3_hasher) <= 8, "BLAKE3 state alignment changed");

// state_ is declared as unsigned char, so the cast pointer is laundered before it may refer to the
// hasher object living in that storage.
blake3_hasher* st(unsigned char* p) noexcept { return std::launder(reinterpret_cast<blake3_hasher*>(p)); }
const blake3_hasher* st(const unsigned char* p) noexcept {
    return std::launder(reinterpret_cast<const blake3_hasher*>(p));
}

}  // namespace

Blake3::Blake3() noexcept { blake3_hasher_init(new (state_) blake3_hasher); }

Blake3 Blake3::keyed(std::span<const std::uint8_t, 32> key) noexcept {
    Blake3 h;
    blake3_hasher_init_keyed(st(h.state_), key.data());
    return h;
}

Blake3 Blake3::derive_key(std::string_view context) noexcept {
    Blake3 h;
    // The raw variant takes an explicit length, which a string_view needs because it may not be
    // null-terminated.
    blake3_hasher_init_derive_key_raw(st(h.state_), context.data(), context.size());
    return h;
}

Blake3::Blake3(const Blake3& o) noexcept { std::memcpy(state_, o.state_, kStateSize); }

Blake3& Blake3::operator=(const Blake3& o) noexcept {
    // memcpy must not get overlapping ranges, so self-assignment skips the copy.
    if (this != &o) std::memcpy(state_, o.state_, kStateSize);
    return *this;
}

Blake3::~Blake3() {
    // Only the key, the open chunk and the used part of the chaining-value stack can hold
    // anything derived from the input; wiping just those keeps small hashes cheap.
    const blake3_hasher* h = st(state_);
    std::size_t used = offsetof(blake3_hasher, cv_stack) +
                       static_cast<std::size_t>(h->cv_stack_len) * BLAKE3_OUT_LEN;
    if (used > kStateSize) used = kStateSize;
    secure_wipe(state_, used);
}

Blake3& Blake3::update(std::span<const std::uint8_t> data) noexcept {
    blake3_hasher_update(st(state_), data.data(), data.size());
    return *this;
}

Blake3& Blake3::update(std::string_view data) noexcept {
    blake3_hasher_update(st(state_), data.data(), data.size());
    return *this;
}

Blake3Digest Blake3::finalize() const noexcept {
    Blake3Digest out;
    blake3_hasher_finalize(st(state_), out.data(), out.size());
    return out;
}

void Blake3::finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek) const noexcept {
    // seek counts bytes, not blocks: 64 bytes read at seek 32 are output bytes 32 to 95.
    blake3_hasher_finalize_seek(st(state_), seek, out.data(), out.size());
}

void Blake3::reset() noexcept { blake3_hasher_reset(st(state_)); }

Blake3Digest blake3(std::span<const std::uint8_t> data) noexcept {
    return Blake3().update(data).finalize();
}

Blake3Digest blake3(std::string_view data) noexcept { return Blake3().update(data).finalize(); }

Blake3Digest blake3_keyed(std::span<const std::uint8_t, 32> key,
                          std::span<const std::uint8_t> data) noexcept {
    return Blake3::keyed(key).update(data).finalize();
}

Blake3Digest blake3_derive_key(std::string_view context,
                               std::span<const std::uint8_t> key_material) noexcept {
    return Blake3::derive_key(context).update(key_material).finalize();
}

void blake3_xof(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) noexcept {
    Blake3().update(data).finalize_xof(out);
}

}  // namespace norvex::base::crypto
