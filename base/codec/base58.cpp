/*
 * Treats the input as one large number and converts it between base 256 and base 58 by
 * multiply-and-add over a digit vector kept least significant first, which is reversed for output.
 * Leading zero bytes do not change a number's value, so they are counted apart and carried as
 * leading "1" symbols. The check forms wrap the plain ones: four checksum bytes are appended
 * before encoding, and split off and compared after decoding. Work grows with the square of the
 * length.
 */
#include "base/codec/base58.hpp"

#include <fmt/format.h>

#include "base/crypto/sha2.hpp"

namespace norvex::base::codec {
namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// The reverse table is filled on the first call and shared afterwards. ASCII characters outside
// the alphabet, such as "0", "O", "I" and "l", keep the -1; the range test must come first because
// the table has only 128 entries.
int digit_of(unsigned char c) noexcept {
    static const auto table = [] {
        std::array<signed char, 128> t{};
        t.fill(-1);
        for (int i = 0; i < 58; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
        return t;
    }();
    return c < 128 ? table[c] : -1;
}

std::array<std::uint8_t, 4> checksum(std::span<const std::uint8_t> payload) {
    const auto first = crypto::sha256(payload);
    const auto second = crypto::sha256(first);
    return {second[0], second[1], second[2], second[3]};
}

std::string list_of(const std::array<std::uint8_t, 4>& b) {
    return fmt::format("[{}, {}, {}, {}]", b[0], b[1], b[2], b[3]);
}

}  // namespace

Base58Error Base58Error::invalid_character(char c, std::size_t byte_index) {
    return Base58Error(Kind::InvalidCharacter,
                       fmt::format("provided string contained invalid character '{}' at byte {}",
                                   c, byte_index));
}

Base58Error Base58Error::non_ascii_character(std::size_t byte_index) {
    return Base58Error(Kind::NonAsciiCharacter,
                       fmt::format("provided string contained non-ascii character starting at byte {}",
                                   byte_index));
}

// In the message, "expected" is the checksum the text carries and "calculated" the one computed
// from its payload.
Base58Error Base58Error::invalid_checksum(std::array<std::uint8_t, 4> calculated,
                                          std::array<std::uint8_t, 4> carried) {
    return Base58Error(Kind::InvalidChecksum,
                       "invalid checksum, calculated checksum: '" + list_of(calculated) +
                           "', expected checksum: " + list_of(carried));
}

Base58Error Base58Error::no_checksum() {
    return Base58Error(Kind::NoChecksum, "provided string is too small to contain a checksum");
}

std::string base58_encode(std::span<const std::uint8_t> bytes) {
    std::size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
    // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
    std::vector<std::uint8_t> digits;
    // Integer division rounds down, so the extra 1 keeps the estimate from falling short.
    digits.reserve((bytes.size() - zeros) * 138 / 100 + 1);
    for (std::size_t i = zeros; i < bytes.size(); ++i) {
        std::uint32_t carry = bytes[i];
        // Multiplies the number so far by 256 and adds the new byte. For {1, 0} the digits are {1}
        // after the first byte; then 256 leaves 24 and carries 4, giving {24, 4}, which reads "5R"
        // from the top.
        for (auto& d : digits) {
            carry += std::uint32_t{d} << 8;
            d = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        while (carry != 0) {
            digits.push_back(static_cast<std::uint8_t>(carry % 58));
            carry /= 58;
        }
    }
    std::string out(zeros, '1');
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
    return out;
}

std::string base58check_encode(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> all(payload.begin(), payload.end());
    const auto sum = checksum(payload);
    all.insert(all.end(), sum.begin(), sum.end());
    return base58_encode(all);
}

std::vector<std::uint8_t> base58_decode(std::string_view text) {
    std::vector<std::uint8_t> bytes;  // little-endian base-256 digits
    bytes.reserve(text.size());
    std::size_t zeros = 0;
    bool leading = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) throw Base58Error::non_ascii_character(i);
        const int v = digit_of(c);
        if (v < 0) throw Base58Error::invalid_character(static_cast<char>(c), i);
        // Only the unbroken run of "1" at the start stands for zero bytes. A later "1" is an
        // ordinary zero digit and must still go through the loop below, since it multiplies the
        // number by 58.
        if (leading && v == 0) {
            ++zeros;
            continue;
        }
        leading = false;
        std::uint32_t carry = static_cast<std::uint32_t>(v);
        // The mirror of the encoder's loop: "5R" has digits 4 and 24, so 4 * 58 + 24 = 256 leaves
        // byte 0 and carries 1, giving {0, 1} before the reversal.
        for (auto& b : bytes) {
            carry += std::uint32_t{b} * 58;
            b = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        while (carry != 0) {
            bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
            carry >>= 8;
        }
    }
    std::vector<std::uint8_t> out(zeros, 0);
    out.insert(out.end(), bytes.rbegin(), bytes.rend());
    return out;
}

std::vector<std::uint8_t> base58check_decode(std::string_view text) {
    std::vector<std::uint8_t> all = base58_decode(text);
    // Exactly four bytes pass this test and are checked as the checksum of an empty payload.
    if (all.size() < 4) throw Base58Error::no_checksum();
    const std::size_t n = all.size() - 4;
    const std::array<std::uint8_t, 4> carried{all[n], all[n + 1], all[n + 2], all[n + 3]};
    const auto calculated = checksum(std::span<const std::uint8_t>(all.data(), n));
    if (calculated != carried) throw Base58Error::invalid_checksum(calculated, carried);
    all.resize(n);
    return all;
}

}  // namespace norvex::base::codec
