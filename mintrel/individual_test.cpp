/*
 * Checks how an individual's prekeys follow from its operations, which operations are refused and
 * which positions pick_prekey can reach, then the make-up of a fresh Active and of the public
 * individual. The tests of Individual sign with keys made from fixed bytes, while the Active one
 * generates its key and so compares values with one another. Forged operations pair a real
 * signature with a different payload.
 */
#include "mintrel/individual.hpp"

#include <gtest/gtest.h>

#include "mintrel/active.hpp"
#include "mintrel/errors.hpp"
#include "mintrel/test_helpers.hpp"

namespace {

using namespace norvex::mintrel;
using namespace norvex::mintrel::testing;

const ShareKey K = share_key_of_byte(0x10);
const ShareKey L = share_key_of_byte(0x20);
const ShareKey M = share_key_of_byte(0x30);

TEST(Individual, PrekeysFollowFromTheOperationsInAnyArrivalOrder) {
    const Signer me = key_from_byte(4);
    const struct {
        const char* name;
        std::vector<KeyOp> ops;
        std::set<ShareKey> prekeys;
    } cases[] = {
        {"add K", {add_op(me, K)}, {K}},
        {"add K, rotate K to L", {add_op(me, K), rotate_op(me, K, L)}, {L}},
        {"rotate K to L, add K", {rotate_op(me, K, L), add_op(me, K)}, {L}},
        {"K to L and L to K retire both", {add_op(me, K), rotate_op(me, K, L), rotate_op(me, L, K)}, {}},
        {"a retired key added again stays retired", {rotate_op(me, K, L), add_op(me, K), add_op(me, M)}, {L, M}},
        {"the same operation twice", {add_op(me, K), add_op(me, K)}, {K}},
    };
    for (const auto& c : cases) {
        Individual ind(c.ops.front());
        for (std::size_t i = 1; i < c.ops.size(); ++i) ind.receive_prekey_op(c.ops[i]);
        EXPECT_EQ(ind.prekeys(), c.prekeys) << c.name;
        EXPECT_EQ(ind.id(), id_of(me)) << c.name;
        // With every key rotated away there is nothing to pick, rather than a crash or a hang.
        EXPECT_EQ(ind.pick_prekey(id_of(key_from_byte(5))).has_value(), !c.prekeys.empty()) << c.name;
    }
    // The prekey set would hide a duplicate, as K appears in it once either way; the operation
    // count shows that it was stored once.
    Individual twice(add_op(me, K));
    twice.receive_prekey_op(add_op(me, K));
    EXPECT_EQ(twice.prekey_ops().size(), 1u);
}

TEST(Individual, RefusedOperationsChangeNothing) {
    const Signer me = key_from_byte(4), other = key_from_byte(6);
    Individual ind(add_op(me, K));

    // Another issuer fails on the issuer before the signature is looked at: this op's
    // signature is valid and would pass.
    try {
        ind.receive_prekey_op(add_op(other, L));
        ADD_FAILURE();
    } catch (const ReceivePrekeyOpError& e) {
        EXPECT_EQ(e.kind(), ReceivePrekeyOpError::Kind::WrongIssuer);
        EXPECT_STREQ(e.what(), "The op was not signed by the expected individual.");
    }
    // The same with a broken signature and a foreign issuer: still WrongIssuer.
    const auto foreign = add_op(other, L);
    // The signature was made over the payload with L and is attached here to one with M, so both
    // checks would fail and the error kind shows which ran first.
    const KeyOp foreign_forged = KeyOp::add(std::make_shared<const SignedAddKeyOp>(AddKeyOp{M}, foreign.issuer(),
                                                                                  foreign.signature()));
    try {
        ind.receive_prekey_op(foreign_forged);
        ADD_FAILURE();
    } catch (const ReceivePrekeyOpError& e) {
        EXPECT_EQ(e.kind(), ReceivePrekeyOpError::Kind::WrongIssuer);
    }
    // Its own issuer over other bytes: the verification error.
    const auto real = rotate_op(me, K, L);
    // The signature covers K to L but the payload says K to M; the issuer is right, so the refusal
    // can only come from the signature check.
    const KeyOp forged = KeyOp::rotate(std::make_shared<const SignedRotateKeyOp>(RotateKeyOp{K, M}, real.issuer(),
                                                                                real.signature()));
    try {
        ind.receive_prekey_op(forged);
        ADD_FAILURE();
    } catch (const ReceivePrekeyOpError& e) {
        EXPECT_EQ(e.kind(), ReceivePrekeyOpError::Kind::VerificationFailed);
        // rfind with start 0 can match only at the beginning, so 0 means the text has this prefix,
        // whatever detail follows.
        EXPECT_EQ(std::string(e.what()).rfind("Signature verification failed: ", 0), 0u);
    }
    // After three refusals the state is still that of the first add: neither L nor M came in, and
    // K was not retired.
    EXPECT_EQ(ind.prekeys(), std::set<ShareKey>{K});
    EXPECT_EQ(ind.prekey_ops().size(), 1u);

    // An individual from a peer's operation is made only once the signature checks out.
    EXPECT_EQ(Individual::from_peer(real).prekeys(), std::set<ShareKey>{L});
    EXPECT_THROW(Individual::from_peer(forged), ReceivePrekeyOpError);
}

TEST(Individual, PickPrekeyPositions) {
    const Signer me = key_from_byte(8);
    auto with_keys = [&](std::size_t n) {
        Individual ind(add_op(me, share_key_of_byte(1)));
        // Keys 1 to n are distinct, so n operations give n prekeys; the cast to a byte limits n to
        // 255.
        for (std::size_t i = 1; i < n; ++i) ind.receive_prekey_op(add_op(me, share_key_of_byte(static_cast<std::uint8_t>(i + 1))));
        return ind;
    };
    auto position = [](const Individual& ind, const ShareKey& k) {
        return static_cast<std::size_t>(std::distance(ind.prekeys().begin(), ind.prekeys().find(k)));
    };
    std::set<std::size_t> seen20, seen32;
    for (std::uint8_t d = 0; d < 200; ++d) {
        const DocumentId doc = id_of(key_from_byte(static_cast<std::uint8_t>(d + 30)));
        // One prekey: always it. Up to 16: always the first of the set's order.
        EXPECT_EQ(with_keys(1).pick_prekey(doc), share_key_of_byte(1));
        const auto sixteen = with_keys(16);
        // For n = 16, k is 4 and the candidates are multiples of 16, of which only 0 is below 16.
        EXPECT_EQ(position(sixteen, *sixteen.pick_prekey(doc)), 0u);
        const auto twenty = with_keys(20);
        seen20.insert(position(twenty, *twenty.pick_prekey(doc)));
        const auto thirty_two = with_keys(32);
        seen32.insert(position(thirty_two, *thirty_two.pick_prekey(doc)));
        // The choice depends only on the individual, the document and the set.
        EXPECT_EQ(twenty.pick_prekey(doc), with_keys(20).pick_prekey(doc));
    }
    EXPECT_EQ(seen20, (std::set<std::size_t>{0, 16}));
    // Five bits at the top of a byte step by 8, giving 0 to 248; those below 32 are these four,
    // and the 200 documents must between them meet each one.
    EXPECT_EQ(seen32, (std::set<std::size_t>{0, 8, 16, 24}));
}

TEST(Active, FreshAgentAndPublicIndividual) {
    const Signer key = Signer::generate();
    const Active a = Active::generate(key);
    EXPECT_EQ(a.id(), id_of(key));
    EXPECT_EQ(a.individual()->id(), a.id());
    EXPECT_EQ(a.prekey_pairs()->size(), 7u);
    EXPECT_EQ(a.individual()->prekeys().size(), 7u);
    EXPECT_EQ(a.individual()->prekey_ops().size(), 7u);
    for (const auto& [pub, secret] : *a.prekey_pairs()) {
        EXPECT_EQ(secret.share_key(), pub);
        // Together with the equal counts of seven, this makes the stored pairs and the
        // individual's prekeys the same set of keys.
        EXPECT_EQ(a.individual()->prekeys().count(pub), 1u);
    }
    for (const auto& [d, op] : a.individual()->prekey_ops()) EXPECT_TRUE(op.signature_is_valid());

    const Individual pub = public_individual();
    EXPECT_EQ(pub.id(), public_id());
    // Comparing addresses shows that repeated calls return the same object, not equal copies.
    EXPECT_EQ(&public_id(), &public_id());
    EXPECT_EQ(pub.prekeys(), std::set<ShareKey>{public_share_key()});
    EXPECT_EQ(public_share_secret().share_key(), public_share_key());
    EXPECT_TRUE(pub.any_prekey_op().signature_is_valid());
}

}  // namespace
