/*
 * Seals and opens XChaCha20-Poly1305 through libsodium, either in one call on a vector or piece by
 * piece with a class that builds the same construction from the library's primitives. The class's
 * constructor derives the subkey, keys the authenticator and feeds it the associated data;
 * ciphertext then passes through, and verify() closes the tag. The running count `at_` ties these
 * together: it gives update() its place in the keystream and verify() the padding and the length
 * to authenticate.
 */
#include "base/crypto/aead.hpp"

#include <sodium.h>

#include <algorithm>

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
    // Grows the vector before any pointer into it is taken, since growing may move the bytes. Five
    // bytes of plaintext become 21, with the tag starting at index 5.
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
    // Must come before the subtraction, which is unsigned and would wrap to a huge length.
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

namespace norvex::base::crypto {

namespace {

// The library's state is kept in a raw byte array inside the object, so a state that outgrew the
// array or its alignment has to stop the build.
static_assert(sizeof(crypto_onetimeauth_poly1305_state) <= XChaCha20Poly1305Opener::kMacStateSize);
static_assert(alignof(crypto_onetimeauth_poly1305_state) <= 16);

// Serves as padding for the authenticator and as the input whose encryption is the bare keystream.
const std::uint8_t kZeros[64] = {};

crypto_onetimeauth_poly1305_state* mac_state(std::array<std::uint8_t, XChaCha20Poly1305Opener::kMacStateSize>& raw) {
    return reinterpret_cast<crypto_onetimeauth_poly1305_state*>(raw.data());
}

void put_u64_le(std::uint8_t* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// The same construction as the one-shot open: HChaCha20 gives the subkey from the first 16
// nonce bytes, ChaCha20 (IETF, 32-bit counter) runs under it with the last 8 nonce bytes; its
// block 0 keys Poly1305 and blocks 1 on encrypt.
XChaCha20Poly1305Opener::XChaCha20Poly1305Opener(std::span<const std::uint8_t, 32> key,
                                                 std::span<const std::uint8_t, 24> nonce,
                                                 std::span<const std::uint8_t> associated_data) noexcept {
    detail::sodium_ready();
    std::array<std::uint8_t, 32> sub{};
    crypto_core_hchacha20(sub.data(), nonce.data(), key.data(), nullptr);
    subkey_ = SecretBytes<32>(std::span<const std::uint8_t, 32>(sub));
    secure_wipe(sub.data(), sub.size());
    // The first four bytes of `nonce_` stay zero from its initializer, filling the 24-byte nonce's
    // last eight up to the 12 the IETF cipher takes.
    std::copy(nonce.begin() + 16, nonce.end(), nonce_.begin() + 4);

    std::array<std::uint8_t, 64> block0{};
    crypto_stream_chacha20_ietf(block0.data(), block0.size(), nonce_.data(), subkey_.span().data());
    // Poly1305 takes 32 bytes of key, so the second half of the block goes unused.
    crypto_onetimeauth_poly1305_init(mac_state(mac_), block0.data());
    secure_wipe(block0.data(), block0.size());
    crypto_onetimeauth_poly1305_update(mac_state(mac_), associated_data.data(), associated_data.size());
    // Pads to a multiple of 16: 12 bytes get 4 zeros, and 0 or 16 bytes get none. Above 16 the
    // unsigned subtraction wraps, but the mask still gives the right count, such as 12 for 20
    // bytes.
    crypto_onetimeauth_poly1305_update(mac_state(mac_), kZeros, (0x10 - associated_data.size()) & 0xf);
    ad_size_ = associated_data.size();
}

XChaCha20Poly1305Opener::~XChaCha20Poly1305Opener() {
    // The authenticator state holds key material from block 0.
    secure_wipe(mac_.data(), mac_.size());
}

void XChaCha20Poly1305Opener::update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept {
    // Saved first because authenticate() moves `at_` on. Authenticating has to precede decrypting,
    // as `out` may be the same memory as `in` and the tag covers the ciphertext.
    const std::uint64_t at = at_;
    authenticate(in);
    decrypt_at(at, in, out);
}

void XChaCha20Poly1305Opener::authenticate(std::span<const std::uint8_t> in) noexcept {
    crypto_onetimeauth_poly1305_update(mac_state(mac_), in.data(), in.size());
    at_ += in.size();
}

// Reads only the subkey and the nonce, not `at_` or the authenticator, which lets it run beside
// authenticate(). Work is split into a partial first block, whole blocks in one call, and a
// partial last block.
void XChaCha20Poly1305Opener::decrypt_at(std::uint64_t offset, std::span<const std::uint8_t> in,
                                         std::span<std::uint8_t> out) const noexcept {
    const std::uint8_t* src = in.data();
    std::uint8_t* dst = out.data();
    std::size_t left = in.size();
    // Ciphertext byte i is keyed by block 1 + i / 64 (block 0 keyed the authenticator).
    auto partial = [&](std::size_t skip, std::size_t n) {
        std::array<std::uint8_t, 64> block{};
        crypto_stream_chacha20_ietf_xor_ic(block.data(), kZeros, block.size(), nonce_.data(),
                                           static_cast<std::uint32_t>(1 + offset / 64), subkey_.span().data());
        for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] ^ block[skip + i];
        secure_wipe(block.data(), block.size());
        src += n;
        dst += n;
        offset += n;
        left -= n;
    };
    if (left > 0 && offset % 64 != 0) {
        const auto skip = static_cast<std::size_t>(offset % 64);
        partial(skip, std::min(left, 64 - skip));
    }
    // If bytes remain, `offset` is now on a block boundary, so the counter is exact. With 130
    // left, 128 go through here and 2 are left for the last step.
    const std::size_t whole = left - left % 64;
    if (whole > 0) {
        crypto_stream_chacha20_ietf_xor_ic(dst, src, whole, nonce_.data(), static_cast<std::uint32_t>(1 + offset / 64),
                                           subkey_.span().data());
        src += whole;
        dst += whole;
        offset += whole;
        left -= whole;
    }
    if (left > 0) partial(0, left);
}

bool XChaCha20Poly1305Opener::verify(std::span<const std::uint8_t, 16> tag) noexcept {
    // Finishing consumes the authenticator state, so a second call is refused even with the right
    // tag.
    if (done_) return false;
    done_ = true;
    auto* st = mac_state(mac_);
    crypto_onetimeauth_poly1305_update(st, kZeros, (0x10 - at_) & 0xf);
    // The closing block is the two byte counts, associated data first, each as 64 bits
    // little-endian.
    std::uint8_t lengths[16];
    put_u64_le(lengths, ad_size_);
    put_u64_le(lengths + 8, at_);
    crypto_onetimeauth_poly1305_update(st, lengths, sizeof lengths);
    std::uint8_t computed[16];
    crypto_onetimeauth_poly1305_final(st, computed);
    // Compares in constant time, so the timing does not tell how many bytes matched.
    const bool ok = crypto_verify_16(computed, tag.data()) == 0;
    secure_wipe(computed, sizeof computed);
    return ok;
}

}  // namespace norvex::base::crypto
