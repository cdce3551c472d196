/*
 * Computes SipHash over input that arrives in pieces. update() mixes complete 8-byte words into
 * the four state words and keeps up to seven leftover bytes in tail_, while length_ counts the
 * bytes taken in. finish() works on a local copy of the state, so hashing can continue after it.
 */
#include "base/crypto/siphash.hpp"

namespace norvex::base::crypto {
namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

inline std::uint64_t load_le(const std::uint8_t* p) noexcept {
    std::uint64_t r = 0;
    for (int i = 7; i >= 0; --i) r = (r << 8) | p[i];
    return r;
}

struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() noexcept {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    void compress(std::uint64_t m, int c) noexcept {
        v3 ^= m;
        for (int i = 0; i < c; ++i) round();
        v0 ^= m;
    }
};

}  // namespace

SipHasher::SipHasher(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds) noexcept
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL),
      c_(c_rounds),
      d_(d_rounds) {}

SipHasher::SipHasher(std::span<const std::uint8_t, 16> key, int c_rounds, int d_rounds) noexcept
    : SipHasher(load_le(key.data()), load_le(key.data() + 8), c_rounds, d_rounds) {}

SipHasher& SipHasher::update(std::span<const std::uint8_t> data) noexcept {
    State s{v0_, v1_, v2_, v3_};
    std::size_t i = 0;
    // The low three bits of the length tell how many bytes tail_ holds: after 13 bytes, one word
    // has been mixed and 5 bytes wait.
    std::size_t pending = static_cast<std::size_t>(length_ & 7);
    length_ += data.size();
    if (pending != 0) {
        while (pending < 8 && i < data.size()) {
            tail_ |= static_cast<std::uint64_t>(data[i++]) << (8 * pending);
            ++pending;
        }
        // Nothing was compressed yet, so the state fields need no writing back.
        if (pending < 8) return *this;
        s.compress(tail_, c_);
        tail_ = 0;
    }
    for (; i + 8 <= data.size(); i += 8) s.compress(load_le(data.data() + i), c_);
    // tail_ is zero here, so the remaining bytes can be ORed in from the lowest position.
    for (std::size_t j = 0; i < data.size(); ++i, ++j) {
        tail_ |= static_cast<std::uint64_t>(data[i]) << (8 * j);
    }
    v0_ = s.v0; v1_ = s.v1; v2_ = s.v2; v3_ = s.v3;
    return *this;
}

SipHasher& SipHasher::update_u64_le(std::uint64_t v) noexcept {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return update(b);
}

std::uint64_t SipHasher::finish() const noexcept {
    State s{v0_, v1_, v2_, v3_};
    // tail_ fills at most the low seven bytes, leaving the top one for the length modulo 256. A
    // 15-byte message ends with 7 pending bytes and 0x0f on top.
    std::uint64_t last = tail_ | (length_ << 56);
    s.compress(last, c_);
    s.v2 ^= 0xff;
    for (int i = 0; i < d_; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t> data,
                      int c_rounds, int d_rounds) noexcept {
    return SipHasher(key, c_rounds, d_rounds).update(data).finish();
}

}  // namespace norvex::base::crypto
