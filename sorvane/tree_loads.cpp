#include "sorvane/tree_loads.hpp"

#include "sorvane/snapshots.hpp"
#include "sorvane/storage.hpp"

namespace norvex::sorvane {

namespace {

// The entry that `loaded` came from, when it is still kept.
EffectsState::KnownTree* kept(EffectsState& state, const StorageKey& key, const std::shared_ptr<const Stratree>& loaded) {
    auto* k = state.known_tree(key);
    return k && k->loaded == loaded ? k : nullptr;
}

// A witness sees what every record of the tree sees: the host decides a stratree key's
// visibility by its namespace and first component, which shorter forms of the key may lack.
bool can_witness(const StorageKey& record, const StorageKey& tree_key) {
    return record.components.size() >= tree_key.components.size() && !tree_key.components.empty() &&
           record.components.front() == tree_key.components.front();
}

}  // namespace

Task<std::shared_ptr<const Stratree>> load_known_tree(Effects fx, StorageKey stratree_key) {
    EffectsState& state = fx.state();
    if (const auto* k = state.known_tree(stratree_key)) {
        auto seen = co_await fx.load(k->witness);
        k = state.known_tree(stratree_key);
        if (k && seen && *seen == k->witness_value) co_return k->loaded;
        state.forget_tree(stratree_key);
    }
    const std::uint64_t puts = state.puts_issued();
    const bool unsettled = state.put_pending_under(stratree_key);
    RangeFuture strata_f = fx.load_range(StorageKey::strata_prefix(stratree_key));
    RangeFuture commits_f = fx.load_range(StorageKey::loose_commits_prefix(stratree_key));
    RangeEntries strata = co_await strata_f;
    RangeEntries commits = co_await commits_f;
    if (strata.empty() && commits.empty()) co_return nullptr;
    std::optional<std::pair<StorageKey, Bytes>> witness;
    std::shared_ptr<const Stratree> out =
        std::make_shared<const Stratree>(decode_stratree(strata, commits, [&](const RangeEntries::Entry& e) {
            if (witness) return;
            // Only the keys up to the first that can witness are built; it is nearly always the
            // first after the prefix's own shorter forms.
            auto key = e.key();
            if (!can_witness(key, stratree_key)) return;
            const auto value = e.value();
            witness.emplace(std::move(key), Bytes(value.begin(), value.end()));
        }));
    if (witness && !unsettled && state.puts_issued() == puts) {
        EffectsState::KnownTree k;
        k.witness = std::move(witness->first);
        k.witness_value = std::move(witness->second);
        k.loaded = out;
        state.remember_tree(stratree_key, std::move(k));
    }
    co_return out;
}

std::shared_ptr<const Stratree> minimal_of(EffectsState& state, const StorageKey& stratree_key,
                                           const std::shared_ptr<const Stratree>& loaded) {
    auto* k = kept(state, stratree_key, loaded);
    if (k && k->minimal) return k->minimal;
    // A tree that is minimal already is held once, and is not copied to learn that it is.
    auto m = loaded->reduced();
    std::shared_ptr<const Stratree> out = m ? std::make_shared<const Stratree>(std::move(*m)) : loaded;
    if (k) k->minimal = out;
    return out;
}

ByteArray<32> content_digest_of(EffectsState& state, const StorageKey& stratree_key,
                                const std::shared_ptr<const Stratree>& loaded) {
    auto* k = kept(state, stratree_key, loaded);
    if (k && k->digest) return *k->digest;
    auto d = minimal_tree_digest(*minimal_of(state, stratree_key, loaded));
    k = kept(state, stratree_key, loaded);
    if (k) k->digest = d;
    return d;
}

}  // namespace norvex::sorvane
