/*
 * Builds this device's agent and the well-known public individual, both of which publish prekeys
 * as signed add operations. Active holds its secrets and its individual through shared pointers,
 * so other holders see the same objects.
 */
#include "mintrel/active.hpp"

#include <stdexcept>

#include "mintrel_crypto/public_individual.hpp"

namespace norvex::mintrel {

// The id is read from the member signer_, as the parameter has been moved from; signer_ must
// therefore stay declared before id_.
Active::Active(Signer signer, std::shared_ptr<PrekeyPairs> prekey_pairs, std::shared_ptr<Individual> individual)
    : signer_(std::move(signer)),
      id_{signer_.public_key()},
      prekey_pairs_(std::move(prekey_pairs)),
      individual_(std::move(individual)) {}

Active Active::generate(Signer signer) {
    // Made ahead of the loop because an Individual can only be started here from a first signed
    // operation.
    const auto first = ShareSecretKey::generate();
    auto individual = std::make_shared<Individual>(
        KeyOp::add(std::make_shared<const SignedAddKeyOp>(sign_prekey_op(AddKeyOp{first.share_key()}, signer))));
    auto pairs = std::make_shared<PrekeyPairs>();
    pairs->insert_or_assign(first.share_key(), first);
    // Counts the map's entries, not the rounds, so a repeated key would not leave the set short.
    while (pairs->size() < kGeneratedPrekeys) {
        const auto s = ShareSecretKey::generate();
        pairs->insert_or_assign(s.share_key(), s);
    }
    // The first key is signed again; signatures are deterministic, so it is the same
    // operation and the individual keeps it once.
    for (const auto& [pub, secret] : *pairs) {
        const auto op = KeyOp::add(std::make_shared<const SignedAddKeyOp>(sign_prekey_op(AddKeyOp{pub}, signer)));
        individual->receive_prekey_op(op);
    }
    return Active(std::move(signer), std::move(pairs), std::move(individual));
}

const IndividualId& public_id() { return mintrel_crypto::public_individual_id(); }
const ShareKey& public_share_key() { return mintrel_crypto::public_share_key(); }
ShareSecretKey public_share_secret() { return mintrel_crypto::public_share_secret(); }

Individual public_individual() {
    const auto key = mintrel_crypto::public_signing_key();
    return Individual(
        KeyOp::add(std::make_shared<const SignedAddKeyOp>(sign_prekey_op(AddKeyOp{public_share_key()}, key))));
}

quorrim::Cgka public_cgka_owner(const quorrim::Cgka& cgka, const IndividualId& owner, quorrim::SecretKeyMap secrets) {
    quorrim::Cgka copy = cgka.with_new_owner(owner, std::move(secrets));
    // Added to the copy only; the state passed in stays unchanged.
    copy.owner_secret_keys.insert_or_assign(public_share_key(), public_share_secret());
    return copy;
}

}  // namespace norvex::mintrel
