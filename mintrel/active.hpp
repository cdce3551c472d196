#pragma once

// This device's own principal (the active agent) and the well-known public individual.

#include <map>
#include <memory>

#include "mintrel/individual.hpp"
#include "quorrim/cgka.hpp"

namespace norvex::mintrel {

// The secret half of every prekey this device has published, by public key.
using PrekeyPairs = std::map<ShareKey, ShareSecretKey>;

class Active {
public:
    // A fresh agent: seven prekeys, each published as a signed addition by the device's own
    // individual.
    static Active generate(Signer signer);
    // As restored: the device's key, its archived prekey secrets and its own individual.
    Active(Signer signer, std::shared_ptr<PrekeyPairs> prekey_pairs, std::shared_ptr<Individual> individual);

    const IndividualId& id() const noexcept { return id_; }
    const Signer& signer() const noexcept { return signer_; }
    const std::shared_ptr<PrekeyPairs>& prekey_pairs() const noexcept { return prekey_pairs_; }
    // The same handle the engine registers among its individuals.
    const std::shared_ptr<Individual>& individual() const noexcept { return individual_; }

    static constexpr std::size_t kGeneratedPrekeys = 7;

private:
    Signer signer_;
    IndividualId id_;
    std::shared_ptr<PrekeyPairs> prekey_pairs_;
    std::shared_ptr<Individual> individual_;
};

// The public individual: one prekey, the well-known share key, published by the well-known
// signing key. Any device can act for it, so a document is open to everyone exactly when the
// public individual is one of its members.
const IndividualId& public_id();
const ShareKey& public_share_key();
ShareSecretKey public_share_secret();
Individual public_individual();

// A copy of a key-agreement state acting for `owner` with `secrets`, to which the public
// individual's secret is added. The tree only ever reads with that secret where the public
// individual holds a leaf, so a private document gains nothing from it.
quorrim::Cgka public_cgka_owner(const quorrim::Cgka& cgka, const IndividualId& owner, quorrim::SecretKeyMap secrets);

}  // namespace norvex::mintrel
