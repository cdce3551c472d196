/*
 * Turns two fixed 32-character strings into the signing and share keys of the public individual;
 * the id and share public key are derived on first use and then kept.
 */
#include "mintrel_crypto/public_individual.hpp"

namespace norvex::mintrel_crypto {
namespace {
// The parameter type accepts only 32 characters plus the terminator, so a literal of another
// length does not compile.
constexpr std::array<std::uint8_t, 32> ascii32(const char (&s)[33]) {
    std::array<std::uint8_t, 32> a{};
    for (std::size_t i = 0; i < 32; ++i) a[i] = static_cast<std::uint8_t>(s[i]);
    return a;
}
constexpr auto kSigningSeed = ascii32("norvex public individual key v1!");
constexpr auto kShareSecret = ascii32("norvex public individual prekey!");
}  // namespace

const std::array<std::uint8_t, 32>& public_signing_seed() noexcept { return kSigningSeed; }
const std::array<std::uint8_t, 32>& public_share_secret_bytes() noexcept { return kShareSecret; }

base::crypto::Ed25519SigningKey public_signing_key() {
    return base::crypto::Ed25519SigningKey::from_seed(kSigningSeed);
}

const Identifier& public_individual_id() {
    // Initialising a local static is thread-safe, and the returned reference stays valid for later
    // callers.
    static const Identifier id{public_signing_key().public_key()};
    return id;
}

ShareSecretKey public_share_secret() { return ShareSecretKey::from_bytes(kShareSecret); }

const ShareKey& public_share_key() {
    static const ShareKey key = public_share_secret().share_key();
    return key;
}

}  // namespace norvex::mintrel_crypto
