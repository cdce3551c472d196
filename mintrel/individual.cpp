/*
 * Keeps one identity's prekey operations by digest and derives its current prekeys from them. The
 * first operation's issuer fixes the identity, and a later one must match it and verify before it
 * is stored. The derived set is rebuilt after each store, and pick_prekey hashes identity and
 * document to choose a position in it.
 */
#include "mintrel/individual.hpp"

#include <bit>

#include "base/crypto/blake3.hpp"
#include "mintrel/errors.hpp"

namespace norvex::mintrel {

Individual::Individual(const KeyOp& initial_op) : id_(initial_op.issuer()) {
    prekey_ops_.emplace(initial_op.digest(), initial_op);
    rebuild_prekeys();
}

Individual Individual::from_peer(const KeyOp& op) {
    try {
        op.try_verify();
    } catch (const VerificationError& e) {
        throw ReceivePrekeyOpError(e);
    }
    return Individual(op);
}

// The prekeys are taken as given, not recomputed; the next accepted operation replaces them with
// what the operations yield.
Individual Individual::from_parts(const IndividualId& id, std::set<ShareKey> prekeys, PrekeyOps prekey_ops) {
    Individual i;
    i.id_ = id;
    i.prekeys_ = std::move(prekeys);
    i.prekey_ops_ = std::move(prekey_ops);
    return i;
}

void Individual::receive_prekey_op(const KeyOp& op) {
    if (op.issuer() != id_) throw ReceivePrekeyOpError::wrong_issuer();
    try {
        op.try_verify();
    } catch (const VerificationError& e) {
        throw ReceivePrekeyOpError(e);
    }
    prekey_ops_.emplace(op.digest(), op);
    rebuild_prekeys();
}

std::set<ShareKey> current_prekeys(const PrekeyOps& ops) {
    std::set<ShareKey> keys;
    std::set<ShareKey> retired;
    for (const auto& [d, op] : ops) {
        keys.insert(op.introduced_key());
        if (!op.is_add()) retired.insert(op.as_rotate()->payload().old_key);
    }
    // Erased only after the loop, because the map runs in digest order and a rotation may be
    // visited before the operation that introduced its old key.
    for (const auto& k : retired) keys.erase(k);
    return keys;
}

void Individual::rebuild_prekeys() { prekeys_ = current_prekeys(prekey_ops_); }

std::optional<ShareKey> Individual::pick_prekey(const DocumentId& doc_id) const {
    const std::uint64_t n = prekeys_.size();
    if (n == 0) return std::nullopt;
    base::crypto::Blake3 h;
    h.update(id_.bytes).update(doc_id.bytes);
    // k: the index of n's highest set bit.
    const unsigned k = static_cast<unsigned>(std::bit_width(n) - 1);
    std::uint64_t candidate = 0;
    for (std::uint64_t seek = 0;; seek += 8) {
        std::array<std::uint8_t, 8> b{};
        h.finalize_xof(b, seek);
        std::uint64_t x = 0;
        for (auto byte : b) x = (x << 8) | byte;  // big-endian
        // A shift by 64 would be undefined, and with one prekey the position can only be 0.
        if (k == 0) {
            candidate = 0;
        } else {
            // The lowest k bits moved to the top of a word, whose big-endian bytes are then
            // read as a little-endian number.
            const std::uint64_t word = (x & ((std::uint64_t{1} << k) - 1)) << (64 - k);
            candidate = __builtin_bswap64(word);
        }
        // With n = 20, k is 4: low bits of 1 give 16, which is kept, while 13 gives 208 and the
        // next 8 bytes are tried.
        if (candidate < n) break;
    }
    auto it = prekeys_.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(candidate));
    return *it;
}

void merge_prekey_ops(std::unordered_map<Identifier, PrekeyOps>& into, const Identifier& id, const PrekeyOps& ops) {
    auto& entry = into[id];
    for (const auto& [d, op] : ops) entry.emplace(d, op);
}

}  // namespace norvex::mintrel
