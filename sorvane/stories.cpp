#include "sorvane/stories.hpp"

#include <algorithm>
#include <iterator>

#include "base/log.hpp"
#include "sorvane/commit_dag.hpp"
#include "sorvane/error.hpp"
#include "sorvane/records.hpp"
#include "sorvane/snapshots.hpp"
#include "sorvane/storage.hpp"
#include "sorvane/sync_docs.hpp"

namespace norvex::sorvane {

std::optional<std::string> DocSynced::failure() const {
    if (!outcome) return error;
    if (outcome->failed_docs.empty()) return std::nullopt;
    const auto& [doc, text] = *outcome->failed_docs.begin();
    return "sync of document " + doc.to_base58() + " failed: " + text;
}

namespace {

// One named commit read back, record and blob; none when its record is not stored (a put the
// host refused) or does not decode, and a blob that is missing leaves the record's own item out.
struct ReadBack {
    bool stored = false;
    bool matches = true;  // the record names the commit its key does
    std::optional<LoadedCommit> item;
};

Task<ReadBack> read_back_commit(Effects fx, StorageKey tree_key, CommitHash hash, DocumentId doc) {
    ReadBack out;
    StorageKey key = StorageKey::loose_commit(tree_key, hash);
    std::optional<Bytes> value;
    if (const Bytes* pending = fx.state().pending_put_value(key)) {
        value = *pending;
    } else {
        value = co_await fx.load(std::move(key));
    }
    if (!value) co_return out;
    auto record = decode_stored_loose_commit(*value);
    if (!record) co_return out;
    out.stored = true;
    if (record->hash != hash) {
        out.matches = false;
        co_return out;
    }
    auto blob = co_await load_blob(fx, record->blob.hash);
    if (!blob) {
        base::logf("sorvane: load of {} skips an item whose blob {} is missing", doc.to_base58(),
                   record->blob.hash.to_hex());
        co_return out;
    }
    out.item = LoadedCommit{record->hash, std::move(record->parents), std::move(*blob)};
    co_return out;
}

// What a whole load would give a caller that holds `except`, from the loose commits the engine
// knows of: without strata, every stored loose commit stays loose, in key (hash) order. None
// when a record does not name the commit of its key, which only the whole load reads as it is.
Task<std::optional<std::vector<LoadedItem>>> load_known_commits(Effects fx, DocumentId doc,
                                                                std::vector<CommitHash> wanted) {
    const StorageKey tree_key = StorageKey::stratree(doc, CommitCategory::Content);
    std::vector<LoadedItem> items;
    items.reserve(wanted.size());
    for (std::size_t from = 0; from < wanted.size(); from += kLoadDocBlobsAtOnce) {
        const std::size_t to = std::min(wanted.size(), from + kLoadDocBlobsAtOnce);
        std::vector<Task<ReadBack>> reads;
        reads.reserve(to - from);
        for (std::size_t i = from; i < to; ++i) reads.push_back(read_back_commit(fx, tree_key, wanted[i], doc));
        for (auto& r : co_await join_all(std::move(reads))) {
            if (!r.matches) co_return std::nullopt;
            if (r.item) items.push_back(std::move(*r.item));
        }
    }
    co_return items;
}

Task<StoryResult> load_doc(Effects fx, DocumentId doc, std::shared_ptr<const CommitSet> except) {
    if (except) {
        if (const auto* known = fx.state().known_content_commits(doc)) {
            // In hash order, as a whole load lists them.
            std::vector<CommitHash> wanted;
            known->for_each([&](const CommitHash& h, const Present&) {
                if (!except->contains(h)) wanted.push_back(h);
            });
            std::sort(wanted.begin(), wanted.end());
            // An engine that knows of commits has stored or loaded some: the tree exists.
            auto items = co_await load_known_commits(fx, doc, std::move(wanted));
            if (items) co_return DocLoaded{std::move(*items)};
        }
    }
    auto tree = co_await load_stratree(fx, StorageKey::stratree(doc, CommitCategory::Content));
    if (!tree) {
        fx.state().forget_content_commits(doc);
        co_return DocLoaded{};
    }
    if (tree->strata.empty()) {
        CommitSet commits;
        commits.reserve(tree->loose_commits.size());
        for (const auto& c : tree->loose_commits) commits.try_emplace(c.hash);
        fx.state().remember_content_commits(doc, std::move(commits));
    } else {
        fx.state().forget_content_commits(doc);
    }
    Stratree m = tree->minimal();
    tree.reset();
    if (except) {
        m.strata.clear();
        std::erase_if(m.loose_commits, [&](const LooseCommit& c) { return except->contains(c.hash); });
        m.loose_commits.shrink_to_fit();
    }
    std::vector<LoadedItem> items;
    items.reserve(m.strata.size() + m.loose_commits.size());
    auto missing = [&](const BlobHash& h) {
        // Only a storage the engine did not write itself can lack a named blob.
        base::logf("sorvane: load of {} skips an item whose blob {} is missing", doc.to_base58(),
                   h.to_hex());
    };
    // A few blobs at a time: a load's jobs, their answers and the frames awaiting them would
    // otherwise all be held at once, several times the blobs themselves for a long history.
    const std::size_t total = m.strata.size() + m.loose_commits.size();
    for (std::size_t from = 0; from < total; from += kLoadDocBlobsAtOnce) {
        const std::size_t to = std::min(total, from + kLoadDocBlobsAtOnce);
        std::vector<Task<std::optional<Bytes>>> loads;
        loads.reserve(to - from);
        for (std::size_t i = from; i < to; ++i) {
            const auto& hash = i < m.strata.size() ? m.strata[i].blob.hash
                                                   : m.loose_commits[i - m.strata.size()].blob.hash;
            loads.push_back(load_blob(fx, hash));
        }
        auto blobs = co_await join_all(std::move(loads));
        for (std::size_t i = from; i < to; ++i) {
            auto& b = blobs[i - from];
            if (i < m.strata.size()) {
                auto& s = m.strata[i];
                if (!b) {
                    missing(s.blob.hash);
                    continue;
                }
                items.push_back(LoadedBundle{std::move(*b), std::move(s.checkpoints), s.end, s.start});
            } else {
                auto& c = m.loose_commits[i - m.strata.size()];
                if (!b) {
                    missing(c.blob.hash);
                    continue;
                }
                items.push_back(LoadedCommit{c.hash, std::move(c.parents), std::move(*b)});
            }
        }
    }
    co_return DocLoaded{std::move(items)};
}

Task<StoryResult> add_link(Effects fx, DocumentId from, DocumentId to) {
    StorageKey key = StorageKey::stratree(from, CommitCategory::Index);
    auto loaded = co_await load_stratree(fx, key);
    Stratree tree = loaded ? std::move(*loaded) : Stratree{};
    Stratree m = tree.minimal();
    CommitDag dag = CommitDag::from_commits(m.loose_commits);
    std::vector<CommitHash> parents;
    for (const auto& s : m.strata) {
        bool starts_at_an_end = s.start && std::any_of(m.strata.begin(), m.strata.end(),
                                                       [&](const Stratum& o) { return o.end == *s.start; });
        if (starts_at_an_end || dag.contains(s.end)) continue;
        parents.push_back(s.end);
    }
    for (std::size_t n = 0; n < dag.node_count(); ++n) {
        if (!dag.has_children(n)) parents.push_back(dag.hash(n));
    }
    auto existing = co_await linked_docs(fx, std::move(tree));
    if (std::find(existing.begin(), existing.end(), to) != existing.end()) co_return LinkAdded{};
    Bytes content(to.bytes.begin(), to.bytes.end());
    BlobMeta meta = BlobMeta::for_content(content);
    co_await fx.put(StorageKey::blob(meta.hash), content);
    CommitHash hash;
    hash.bytes = meta.hash.bytes;
    LooseCommit link{hash, std::move(parents), meta};
    co_await save_uploaded_commit(fx, key, std::move(link));
    co_return LinkAdded{};
}

Task<StoryResult> add_bundle(Effects fx, DocumentId doc, LoadedBundle b) {
    co_await save_uploaded_stratum(fx, StorageKey::stratree(doc, CommitCategory::Content),
                                   std::move(b.contents), b.start, b.end, std::move(b.checkpoints));
    co_return BundleAdded{};
}

Task<StoryResult> listen_on_peer(Effects fx, PeerId peer, SnapshotId snapshot) {
    auto failure = co_await listen(fx, std::move(peer), snapshot);
    co_return Listening{std::move(failure)};
}

Task<StoryResult> sync_doc(Effects fx, PeerId peer, DocumentId root) {
    Snapshot local = co_await create_snapshot(fx, root);
    // After the snapshot: what the last large download left freed is used again first for the
    // snapshot's own scratch, and what is free then goes back together.
    fx.state().sync_starting();
    DocSynced result;
    try {
        result.outcome = co_await sync_root_doc(fx, peer, local);
    } catch (const SorvaneError& e) {
        base::logf("sorvane: reconciliation of {} with {} failed: {}", root.to_base58(), peer_debug(peer),
                   e.what());
        result.error = e.what();
    }
    co_return result;
}

Task<StoryResult> create_doc(Effects) { co_return DocCreated{DocumentId::random()}; }

Task<StoryResult> commits_added(Effects fx, DocumentId doc, std::vector<NewCommit> commits) {
    co_return co_await add_commits_story(fx, doc, std::move(commits));
}

}  // namespace

Task<StoryResult> run_story(Effects fx, Story story) {
    switch (story.index()) {
        case 0: {
            auto& s = std::get<SyncDoc>(story);
            return sync_doc(std::move(fx), std::move(s.peer), s.root);
        }
        case 1: {
            auto& s = std::get<AddCommits>(story);
            return commits_added(std::move(fx), s.doc, std::move(s.commits));
        }
        case 2: {
            auto& s = std::get<LoadDoc>(story);
            return load_doc(std::move(fx), s.doc, std::move(s.except));
        }
        case 3: return create_doc(std::move(fx));
        case 4: {
            auto& s = std::get<AddLink>(story);
            return add_link(std::move(fx), s.from, s.to);
        }
        case 5: {
            auto& s = std::get<AddBundle>(story);
            return add_bundle(std::move(fx), s.doc, std::move(s.bundle));
        }
        default: {
            auto& s = std::get<ListenOnPeer>(story);
            return listen_on_peer(std::move(fx), std::move(s.peer), s.snapshot);
        }
    }
}

}  // namespace norvex::sorvane
