/*
 * Does arithmetic modulo p = 2^255 - 19 and builds the X25519 ladder and an Edwards decoding check
 * on it. A value is five 64-bit limbs of nominally 51 bits, so several limb patterns can stand for
 * one residue, and fe_to_bytes is what gives the unique form. Since 2^255 equals 19 modulo p,
 * overflow from the top limb returns to limb 0 multiplied by 19. fe_pow and the ladder select
 * values through fe_cswap instead of branching on bits.
 */
#include "base/crypto/field25519.hpp"

#include <cstring>

namespace norvex::base::crypto::detail {
namespace {

__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t kMask = (std::uint64_t{1} << 51) - 1;

std::uint64_t load64(const std::uint8_t* p) noexcept {
    std::uint64_t r = 0;
    for (int i = 7; i >= 0; --i) r = (r << 8) | p[i];
    return r;
}

// One pass moves each limb's excess upwards and wraps the top excess into limb 0. Limb 0 is not
// masked again afterwards, so it can end above 51 bits.
void carry(Fe& h) noexcept {
    for (int i = 0; i < 4; ++i) {
        h.v[i + 1] += h.v[i] >> 51;
        h.v[i] &= kMask;
    }
    h.v[0] += 19 * (h.v[4] >> 51);
    h.v[4] &= kMask;
}

// Exponents for inversion (p - 2) and the quadratic character ((p - 1) / 2).
constexpr std::array<std::uint8_t, 32> exp_bytes(std::uint8_t low, std::uint8_t high) {
    std::array<std::uint8_t, 32> e{};
    for (auto& b : e) b = 0xff;
    e[0] = low;
    e[31] = high;
    return e;
}
// p - 2 is 2^255 - 21, so the low byte is 256 - 21 = 0xeb; bit 255 is clear, which makes the high
// byte 0x7f.
constexpr auto kPMinus2 = exp_bytes(0xeb, 0x7f);
constexpr auto kHalfPMinus1 = exp_bytes(0xf6, 0x3f);

}  // namespace

Fe fe_from_bytes(const std::uint8_t s[32]) noexcept {
    std::uint64_t w0 = load64(s), w1 = load64(s + 8), w2 = load64(s + 16), w3 = load64(s + 24);
    Fe h;
    h.v[0] = w0 & kMask;
    // Limb 1 starts at bit 51, so it takes the top 13 bits of w0 and the low 38 bits of w1; the
    // other shifts follow the same count.
    h.v[1] = ((w0 >> 51) | (w1 << 13)) & kMask;
    h.v[2] = ((w1 >> 38) | (w2 << 26)) & kMask;
    h.v[3] = ((w2 >> 25) | (w3 << 39)) & kMask;
    h.v[4] = (w3 >> 12) & kMask;
    return h;
}

std::array<std::uint8_t, 32> fe_to_bytes(const Fe& a) noexcept {
    Fe h = a;
    carry(h);
    carry(h);
    carry(h);
    // h < 2^255 now; subtract p once when h >= p, i.e. when h + 19 reaches 2^255.
    std::uint64_t q = (h.v[0] + 19) >> 51;
    for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
    // Adding 19 and then dropping bit 255 subtracts p. For h = p, q is 1, the carry ripples
    // through every limb and zero is left.
    h.v[0] += 19 * q;
    for (int i = 0; i < 4; ++i) {
        h.v[i + 1] += h.v[i] >> 51;
        h.v[i] &= kMask;
    }
    h.v[4] &= kMask;
    std::array<std::uint8_t, 32> out{};
    std::uint64_t w[4] = {
        h.v[0] | (h.v[1] << 51),
        (h.v[1] >> 13) | (h.v[2] << 38),
        (h.v[2] >> 26) | (h.v[3] << 25),
        (h.v[3] >> 39) | (h.v[4] << 12),
    };
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 8; ++j) out[static_cast<std::size_t>(8 * i + j)] =
            static_cast<std::uint8_t>(w[i] >> (8 * j));
    }
    return out;
}

Fe fe_small(std::uint32_t n) noexcept { return Fe{{n, 0, 0, 0, 0}}; }

Fe fe_add(const Fe& a, const Fe& b) noexcept {
    Fe h;
    for (int i = 0; i < 5; ++i) h.v[i] = a.v[i] + b.v[i];
    carry(h);
    return h;
}

Fe fe_sub(const Fe& a, const Fe& b) noexcept {
    // Adding 4p keeps every limb positive for inputs whose limbs stay below 2^53.
    Fe h;
    // In limbs, 4p is 4 * (2^51 - 19) = 2^53 - 76 followed by four times 4 * (2^51 - 1) = 2^53 -
    // 4, so the residue is unchanged.
    h.v[0] = a.v[0] + ((std::uint64_t{1} << 53) - 76) - b.v[0];
    for (int i = 1; i < 5; ++i) h.v[i] = a.v[i] + ((std::uint64_t{1} << 53) - 4) - b.v[i];
    carry(h);
    return h;
}

Fe fe_mul(const Fe& a, const Fe& b) noexcept {
    const std::uint64_t* x = a.v;
    const std::uint64_t* y = b.v;
    // A product x[i] * y[j] with i + j >= 5 has weight 2^255 or more, so it belongs in column i +
    // j - 5 times 19; that factor is folded into y beforehand.
    std::uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
    u128 t0 = (u128)x[0] * y[0] + (u128)x[1] * y4 + (u128)x[2] * y3 + (u128)x[3] * y2 + (u128)x[4] * y1;
    u128 t1 = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y4 + (u128)x[3] * y3 + (u128)x[4] * y2;
    u128 t2 = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y4 + (u128)x[4] * y3;
    u128 t3 = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] + (u128)x[4] * y4;
    u128 t4 = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] + (u128)x[4] * y[0];
    Fe h;
    t1 += (std::uint64_t)(t0 >> 51);
    h.v[0] = (std::uint64_t)t0 & kMask;
    t2 += (std::uint64_t)(t1 >> 51);
    h.v[1] = (std::uint64_t)t1 & kMask;
    t3 += (std::uint64_t)(t2 >> 51);
    h.v[2] = (std::uint64_t)t2 & kMask;
    t4 += (std::uint64_t)(t3 >> 51);
    h.v[3] = (std::uint64_t)t3 & kMask;
    std::uint64_t c = (std::uint64_t)(t4 >> 51);
    h.v[4] = (std::uint64_t)t4 & kMask;
    h.v[0] += 19 * c;
    h.v[1] += h.v[0] >> 51;
    h.v[0] &= kMask;
    return h;
}

Fe fe_sq(const Fe& a) noexcept { return fe_mul(a, a); }

Fe fe_pow(const Fe& a, const std::array<std::uint8_t, 32>& e) noexcept {
    Fe r = fe_small(1);
    for (int bit = 255; bit >= 0; --bit) {
        r = fe_sq(r);
        // The product is computed for zero bits too and then discarded by the swap, so each round
        // does the same work.
        Fe m = fe_mul(r, a);
        std::uint64_t take = (e[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1;
        fe_cswap(r, m, take);
    }
    return r;
}

// By Fermat's little theorem a^(p - 2) is the inverse of a; zero has no inverse and comes out as
// zero.
Fe fe_invert(const Fe& a) noexcept { return fe_pow(a, kPMinus2); }

bool fe_equal(const Fe& a, const Fe& b) noexcept { return fe_to_bytes(a) == fe_to_bytes(b); }

void fe_cswap(Fe& a, Fe& b, std::uint64_t bit) noexcept {
    std::uint64_t mask = 0 - bit;
    for (int i = 0; i < 5; ++i) {
        std::uint64_t t = mask & (a.v[i] ^ b.v[i]);
        a.v[i] ^= t;
        b.v[i] ^= t;
    }
}

std::array<std::uint8_t, 32> x25519_ladder(const std::uint8_t scalar[32],
                                           const std::uint8_t u[32]) noexcept {
    std::uint8_t k[32];
    std::memcpy(k, scalar, 32);
    k[0] &= 248;
    k[31] &= 127;
    k[31] |= 64;
    const Fe x1 = fe_from_bytes(u);
    Fe x2 = fe_small(1), z2 = fe_small(0), x3 = x1, z3 = fe_small(1);
    const Fe a24 = fe_small(121665);
    std::uint64_t swap = 0;
    for (int t = 254; t >= 0; --t) {
        std::uint64_t kt = (k[t / 8] >> (t % 8)) & 1;
        // The pairs are exchanged only when this bit differs from the previous one, instead of
        // being swapped back each round; the swap after the loop settles the last bit.
        swap ^= kt;
        fe_cswap(x2, x3, swap);
        fe_cswap(z2, z3, swap);
        swap = kt;
        Fe A = fe_add(x2, z2), AA = fe_sq(A), B = fe_sub(x2, z2), BB = fe_sq(B);
        Fe E = fe_sub(AA, BB), C = fe_add(x3, z3), D = fe_sub(x3, z3);
        Fe DA = fe_mul(D, A), CB = fe_mul(C, B);
        x3 = fe_sq(fe_add(DA, CB));
        z3 = fe_mul(x1, fe_sq(fe_sub(DA, CB)));
        x2 = fe_mul(AA, BB);
        z2 = fe_mul(E, fe_add(AA, fe_mul(a24, E)));
    }
    fe_cswap(x2, x3, swap);
    fe_cswap(z2, z3, swap);
    std::memset(k, 0, sizeof k);
    // For a small-order input z2 ends as zero, its inverse is zero too, and the result is 32 zero
    // bytes.
    return fe_to_bytes(fe_mul(x2, fe_invert(z2)));
}

bool edwards_point_decodes(const std::uint8_t s[32]) noexcept {
    // y must be the canonical encoding: below p = 2^255 - 19.
    bool all_ff = (s[31] & 0x7f) == 0x7f;
    for (int i = 1; i < 31 && all_ff; ++i) all_ff = s[i] == 0xff;
    if (all_ff && s[0] >= 0xed) return false;

    static const Fe d = fe_sub(fe_small(0), fe_mul(fe_small(121665), fe_invert(fe_small(121666))));
    const Fe one = fe_small(1);
    const Fe y = fe_from_bytes(s);
    const Fe yy = fe_sq(y);
    const Fe u = fe_sub(yy, one);          // y^2 - 1
    const Fe v = fe_add(fe_mul(d, yy), one);  // d y^2 + 1, never zero since d is not a square
    const Fe w = fe_mul(u, fe_invert(v));    // x^2
    // chi is 1 when w is a nonzero square, 0 when w is zero and p - 1 when w is not a square.
    const Fe chi = fe_pow(w, kHalfPMinus1);
    const Fe minus_one = fe_sub(fe_small(0), one);
    if (fe_equal(chi, minus_one)) return false;  // x^2 has no square root
    const bool x_is_zero = fe_equal(u, fe_small(0));
    const bool sign = (s[31] & 0x80) != 0;
    return !(x_is_zero && sign);
}

}  // namespace norvex::base::crypto::detail
