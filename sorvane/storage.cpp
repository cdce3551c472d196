/*
 * Loads and saves trees, whose strata and loose commits lie under separate prefixes of one tree
 * key, with their content in blobs stored by hash. Loading reads both prefixes and decodes what it
 * can. Saving derives each record's key from the record itself and then writes its encoding.
 */
#include "sorvane/storage.hpp"

#include "sorvane/records.hpp"

namespace norvex::sorvane {

// Both ranges are requested before either is awaited, so the second request does not wait for the
// first answer.
Task<std::optional<Stratree>> load_stratree(Effects fx, StorageKey stratree_key) {
    RangeFuture strata_f = fx.load_range(StorageKey::strata_prefix(stratree_key));
    RangeFuture commits_f = fx.load_range(StorageKey::loose_commits_prefix(stratree_key));
    RangeEntries strata = co_await strata_f;
    RangeEntries commits = co_await commits_f;
    // Tests the raw entries, not the decoded ones: a prefix holding just unreadable values gives
    // an empty tree, not nullopt.
    if (strata.empty() && commits.empty()) co_return std::nullopt;
    co_return decode_stratree(strata, commits);
}

// Entries that fail to decode are dropped without an error, but seen, when set, is called for them
// too, before decoding.
Stratree decode_stratree(const RangeEntries& strata, const RangeEntries& commits,
                         const std::function<void(const RangeEntries::Entry&)>& seen) {
    Stratree t;
    t.strata.reserve(strata.size());
    for (const auto e : strata) {
        if (seen) seen(e);
        if (auto s = decode_stored_stratum(e.value())) t.strata.push_back(std::move(*s));
    }
    t.loose_commits.reserve(commits.size());
    for (const auto e : commits) {
        if (seen) seen(e);
        if (auto c = decode_stored_loose_commit(e.value())) t.loose_commits.push_back(std::move(*c));
    }
    return t;
}

Task<std::optional<Bytes>> load_blob(Effects fx, BlobHash hash) {
    co_return co_await fx.load(StorageKey::blob(hash));
}

// One task per entry, strata first: two strata and three commits give five. Each task holds its
// own copy of the hash, so the tree need not outlive them.
std::vector<Task<std::optional<Bytes>>> blob_loads(Effects fx, const Stratree& tree) {
    std::vector<Task<std::optional<Bytes>>> loads;
    loads.reserve(tree.strata.size() + tree.loose_commits.size());
    for (const auto& s : tree.strata) loads.push_back(load_blob(fx, s.blob.hash));
    for (const auto& c : tree.loose_commits) loads.push_back(load_blob(fx, c.blob.hash));
    return loads;
}

Task<> save_stratum(Effects fx, StorageKey stratree_key, Stratum stratum) {
    StorageKey key = StorageKey::stratum(stratree_key, stratum);
    co_await fx.put(std::move(key), encode_stratum(stratum));
}

Task<> save_loose_commit(Effects fx, StorageKey stratree_key, LooseCommit commit) {
    StorageKey key = StorageKey::loose_commit(stratree_key, commit.hash);
    co_await fx.put(std::move(key), encode_loose_commit(commit));
}

// Not a coroutine itself: it hands back the task of save_loose_commit, which owns the moved
// arguments.
Task<> save_uploaded_commit(Effects fx, StorageKey stratree_key, LooseCommit commit) {
    return save_loose_commit(std::move(fx), std::move(stratree_key), std::move(commit));
}

// Awaits the blob's write before issuing the stratum's, so a record is not written ahead of the
// content it names.
Task<> save_uploaded_stratum(Effects fx, StorageKey stratree_key, Bytes content,
                             std::optional<CommitHash> start, CommitHash end,
                             std::vector<CommitHash> checkpoints) {
    BlobMeta m = BlobMeta::for_content(content);
    co_await fx.put(StorageKey::blob(m.hash), content);
    Stratum s{start, end, m, std::move(checkpoints)};
    StorageKey key = StorageKey::stratum(stratree_key, s);
    co_await fx.put(std::move(key), encode_stratum(s));
}

}  // namespace norvex::sorvane
