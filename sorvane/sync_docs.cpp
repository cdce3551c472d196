#include "sorvane/sync_docs.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/log.hpp"
#include "sorvane/commit_dag.hpp"
#include "sorvane/error.hpp"
#include "sorvane/id_table.hpp"
#include "sorvane/records.hpp"
#include "sorvane/storage.hpp"
#include "sorvane/tree_loads.hpp"

namespace norvex::sorvane {

namespace {

[[noreturn]] void fail_on(const Response& r) {
    if (const auto* e = std::get_if<response::Err>(&r)) throw SorvaneError(e->text);
    throw SorvaneError(kIncorrectResponseType);
}

// Fetches the whole blob and stores it, but only when it is the blob that was asked for. The
// bytes go to the store and are not kept: what a fetch needs afterwards is in the record it
// fetched for.
Task<> fetch_blob_from_peer(Effects fx, PeerId peer, BlobMeta meta) {
    Request req = request::FetchBlobPart{meta.hash, 0, meta.size};
    Response r = co_await fx.request(peer, std::move(req));
    auto* part = std::get_if<response::FetchBlobPart>(&r);
    if (part == nullptr) fail_on(r);
    BlobMeta got = BlobMeta::for_content(part->bytes);
    if (!(got == meta)) {
        throw SorvaneError("fetched blob " + meta.hash.to_hex() + " does not match its hash and size");
    }
    co_await fx.put(StorageKey::blob(meta.hash), std::move(part->bytes));
}

// One category's download and what it still has to store. The records to store are those of
// the reduced tree (local records merged with everything the peer listed) that the local tree
// lacks, known before the first fetch. Each is stored as soon as its blob has arrived and, for a
// loose commit, once every parent it awaits from this same download is stored: a download that
// ends early keeps what arrived, parents before children, and the next sync fetches the rest.
// The listed commits are held once, here, in the order they are fetched; everything else refers
// to them by their place in that list, since a member far behind lists thousands.
struct Landing {
    StorageKey key;
    std::set<Stratum> strata_left;
    std::vector<LooseCommit> commits;
    // Per commit: it stays in the reduced tree and nobody has stored it yet.
    std::vector<char> left;
    // Per hash, how many of the commits left carry it: a parent counts as awaited while above 0.
    IdTable<CommitHash, std::uint32_t> unstored;
    // Commits that arrived and wait for the parent they are filed under.
    std::unordered_map<CommitHash, std::vector<std::size_t>, IdHash> held;
};

Task<> land_stratum(Effects fx, std::shared_ptr<Landing> l, Stratum s) {
    if (l->strata_left.erase(s) == 0) co_return;
    co_await save_stratum(fx, l->key, std::move(s));
}

// Stores the commit, or files it under an awaited parent; storing one lets the commits held
// under it go in turn.
Task<> land_commit(Effects fx, std::shared_ptr<Landing> l, std::size_t first) {
    std::vector<std::size_t> work{first};
    while (!work.empty()) {
        const std::size_t i = work.back();
        work.pop_back();
        if (!l->left[i]) continue;
        const auto& parents = l->commits[i].parents;
        auto awaited = std::find_if(parents.begin(), parents.end(), [&](const CommitHash& p) {
            const auto* left = l->unstored.find(p);
            return left && *left > 0;
        });
        if (awaited != parents.end()) {
            l->held[*awaited].push_back(i);
            continue;
        }
        // Claimed before the wait, so no other fetch stores it twice; its children stay held
        // until the store has confirmed it. Nothing reads the record once it is claimed.
        l->left[i] = 0;
        const CommitHash hash = l->commits[i].hash;
        co_await save_loose_commit(fx, l->key, std::move(l->commits[i]));
        if (--*l->unstored.try_emplace(hash).first > 0) continue;
        if (auto it = l->held.find(hash); it != l->held.end()) {
            for (std::size_t child : it->second) work.push_back(child);
            l->held.erase(it);
        }
    }
}

// A fetched stratum's blob is its content: the record comes from the peer's metadata, which
// carries no checkpoints.
Stratum stratum_of(const StratumMeta& meta) { return Stratum{meta.start, meta.end, meta.blob, {}}; }

Task<> fetch_stratum(Effects fx, PeerId peer, std::shared_ptr<Landing> l, StratumMeta meta) {
    co_await fetch_blob_from_peer(fx, peer, meta.blob);
    co_await land_stratum(fx, std::move(l), stratum_of(meta));
}

Task<> fetch_commit(Effects fx, PeerId peer, std::shared_ptr<Landing> l, std::size_t i) {
    co_await fetch_blob_from_peer(fx, peer, l->commits[i].blob);
    co_await land_commit(fx, std::move(l), i);
}

// An order of the commits where each comes after those of its parents that are also listed, so
// that fetches answered in turn arrive parents first. Listed order otherwise; commits in a cycle
// (which no honest peer lists) go last, as listed.
std::vector<std::size_t> parents_first(const std::vector<LooseCommit>& commits) {
    const std::size_t n = commits.size();
    // Each listed hash by the first commit that carries it, and how many do; a member far behind
    // lists thousands, so the graph is held in flat arrays rather than a node per commit.
    IdTable<CommitHash, std::uint32_t> first;
    first.reserve(n);
    std::vector<std::uint32_t> carriers(n, 0);
    std::vector<std::uint32_t> head(n);
    for (std::size_t i = 0; i < n; ++i) {
        head[i] = *first.try_emplace(commits[i].hash, static_cast<std::uint32_t>(i)).first;
        ++carriers[head[i]];
    }
    // Per commit, how many listed commits it waits for; per hash, the commits waiting on it.
    std::vector<std::size_t> waiting(n, 0);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;  // (hash's first carrier, child)
    for (std::size_t i = 0; i < n; ++i) {
        const auto& parents = commits[i].parents;
        for (std::size_t k = 0; k < parents.size(); ++k) {
            if (std::find(parents.begin(), parents.begin() + static_cast<std::ptrdiff_t>(k), parents[k]) !=
                parents.begin() + static_cast<std::ptrdiff_t>(k)) {
                continue;
            }
            const auto* p = first.find(parents[k]);
            if (!p) continue;
            waiting[i] += carriers[*p];
            edges.emplace_back(*p, static_cast<std::uint32_t>(i));
        }
    }
    const auto children = group_edges(n, edges);
    std::vector<std::size_t> order;
    order.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (waiting[i] == 0) order.push_back(i);
    }
    for (std::size_t next = 0; next < order.size(); ++next) {
        const std::uint32_t h = head[order[next]];
        for (std::uint32_t c = children.starts[h]; c < children.starts[h + 1]; ++c) {
            if (--waiting[children.ends[c]] == 0) order.push_back(children.ends[c]);
        }
    }
    if (order.size() < n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (waiting[i] > 0) order.push_back(i);
        }
    }
    return order;
}

// Makes list[k] what list[order[k]] was, for a permutation `order`, one cycle at a time.
void permute_in_place(std::vector<LooseCommit>& list, const std::vector<std::size_t>& order) {
    std::vector<char> placed(list.size(), 0);
    for (std::size_t k = 0; k < list.size(); ++k) {
        if (placed[k]) continue;
        LooseCommit first = std::move(list[k]);
        for (std::size_t at = k;;) {
            placed[at] = 1;
            const std::size_t from = order[at];
            if (from == k) {
                list[at] = std::move(first);
                break;
            }
            list[at] = std::move(list[from]);
            at = from;
        }
    }
}

Task<> fetch_missing(Effects fx, PeerId peer, StorageKey key, std::shared_ptr<const Stratree> local,
                     std::vector<StratumMeta> strata, std::vector<LooseCommit> commits) {
    fx.state().downloading(strata.size() + commits.size());
    auto l = std::make_shared<Landing>();
    l->key = key;
    l->unstored.reserve(commits.size());
    // Per listed commit: it stays in the tree the whole download leads to.
    std::vector<char> stays(commits.size(), 0);
    if (!strata.empty() || !commits.empty()) {
        // That tree: the local records, then the listed ones, reduced. Its new records are the
        // listed ones it keeps, since the comparison lists only what the local tree lacks, each
        // once. Worked out over references: neither tree is copied.
        std::vector<Stratum> fetched_strata;
        fetched_strata.reserve(strata.size());
        for (const auto& m : strata) fetched_strata.push_back(stratum_of(m));
        std::vector<const Stratum*> all_strata;
        std::vector<const LooseCommit*> all_commits;
        const std::size_t local_commits = local ? local->loose_commits.size() : 0;
        all_strata.reserve((local ? local->strata.size() : 0) + fetched_strata.size());
        all_commits.reserve(local_commits + commits.size());
        if (local) {
            for (const auto& s : local->strata) all_strata.push_back(&s);
            for (const auto& c : local->loose_commits) all_commits.push_back(&c);
        }
        for (const auto& s : fetched_strata) all_strata.push_back(&s);
        for (const auto& c : commits) all_commits.push_back(&c);
        const auto keep = minimal_selection(all_strata, all_commits);
        const std::set<Stratum> listed_strata(fetched_strata.begin(), fetched_strata.end());
        for (std::size_t i : keep.strata) {
            if (listed_strata.contains(*all_strata[i])) l->strata_left.insert(*all_strata[i]);
        }
        for (std::size_t i = 0; i < commits.size(); ++i) stays[i] = keep.loose[local_commits + i];
    }
    local.reset();
    // Parents before their children: the list is held in the order of its fetches from here on,
    // put in that order where it lies rather than moved into a second list of as many.
    const auto order = parents_first(commits);
    l->left.reserve(commits.size());
    for (std::size_t i : order) {
        l->left.push_back(stays[i]);
        if (stays[i]) ++*l->unstored.try_emplace(commits[i].hash).first;
    }
    std::vector<char>().swap(stays);
    permute_in_place(commits, order);
    l->commits = std::move(commits);

    // Each fetch is made as it starts: a member far behind holds the fetches in flight, not a
    // frame for every commit it lacks.
    auto fetch = [&](std::size_t i) -> Task<> {
        if (i < strata.size()) return fetch_stratum(fx, peer, l, std::move(strata[i]));
        return fetch_commit(fx, peer, l, i - strata.size());
    };
    co_await join_all_made(strata.size() + l->commits.size(), fetch, fx.state().limits().max_concurrent_blob_fetches);

    // Everything arrived. What still waits are commits that await each other in a cycle, which
    // no honest peer lists; they are stored as the reduced tree has them, in record order.
    std::vector<Task<>> rest;
    for (auto s : std::exchange(l->strata_left, {})) rest.push_back(save_stratum(fx, key, std::move(s)));
    std::vector<LooseCommit> waiting;
    for (std::size_t i = 0; i < l->commits.size(); ++i) {
        if (l->left[i]) waiting.push_back(std::move(l->commits[i]));
    }
    std::sort(waiting.begin(), waiting.end());
    for (auto& c : waiting) rest.push_back(save_loose_commit(fx, key, std::move(c)));
    l->held.clear();
    co_await join_all(std::move(rest));
    const std::size_t records = strata.size() + l->commits.size();
    l.reset();
    fx.state().downloaded(records);
}

Task<UploadItem> build_upload_item(Effects fx, std::variant<LooseCommit, Stratum> record) {
    const BlobMeta& blob = std::visit([](const auto& r) -> const BlobMeta& { return r.blob; }, record);
    auto bytes = co_await fx.load(StorageKey::blob(blob.hash));
    if (!bytes) throw SorvaneError("local blob " + blob.hash.to_hex() + " is missing");
    UploadItem item;
    item.blob.value = BlobRef::Inline{std::move(*bytes)};
    if (auto* c = std::get_if<LooseCommit>(&record)) {
        item.tree_part.value = TreePart::Commit{c->hash, c->parents};
    } else {
        auto& s = std::get<Stratum>(record);
        item.tree_part.value = TreePart::Stratum{s.start, s.end, s.checkpoints};
    }
    co_return item;
}

Task<> send_missing(Effects fx, PeerId peer, DocumentId doc, CommitCategory category,
                    std::vector<LooseCommit> commits, std::vector<Stratum> strata) {
    std::vector<Task<UploadItem>> builds;
    builds.reserve(commits.size() + strata.size());
    for (auto& c : commits) builds.push_back(build_upload_item(fx, std::move(c)));
    for (auto& s : strata) builds.push_back(build_upload_item(fx, std::move(s)));
    auto items = co_await join_all(std::move(builds));
    Request req = request::UploadCommits{doc, category, std::move(items)};
    Response r = co_await fx.request(peer, std::move(req));
    if (!std::holds_alternative<response::UploadCommits>(r)) fail_on(r);
}

Task<> sync_category_with_peer(Effects fx, DocumentId doc, PeerId peer, CommitCategory category,
                               std::shared_ptr<const Stratree> local, std::optional<StratreeSummary> remote) {
    if (!local && !remote) co_return;
    SummaryComparison cmp = compare_with_summary(local.get(), std::move(remote));
    StorageKey key = StorageKey::stratree(doc, category);
    std::vector<Task<>> both;
    both.push_back(fetch_missing(fx, peer, key, std::move(local), std::move(cmp.strata_to_fetch),
                                 std::move(cmp.commits_to_fetch)));
    both.push_back(send_missing(fx, peer, doc, category, std::move(cmp.commits_to_send),
                                std::move(cmp.strata_to_send)));
    co_await join_all(std::move(both));
}

// Runs one document's sync and turns its failure into a text.
Task<std::optional<std::string>> sync_doc_guarded(Effects fx, DocumentId doc, PeerId peer) {
    try {
        co_await sync_doc_with_peer(fx, doc, peer);
    } catch (const SorvaneError& e) {
        base::logf("sorvane: sync of {} with {} failed: {}", doc.to_base58(), peer_debug(peer), e.what());
        co_return std::string(e.what());
    }
    co_return std::nullopt;
}

}  // namespace

Task<> sync_doc_with_peer(Effects fx, DocumentId doc, PeerId peer) {
    auto content = co_await load_known_tree(fx, StorageKey::stratree(doc, CommitCategory::Content));
    auto index = co_await load_known_tree(fx, StorageKey::stratree(doc, CommitCategory::Index));
    Request req = request::FetchMinimalBundles{doc};
    Response r = co_await fx.request(peer, std::move(req));
    auto* fetched = std::get_if<response::FetchStratree>(&r);
    if (fetched == nullptr) fail_on(r);
    std::optional<StratreeSummary> remote_content, remote_index;
    if (fetched->fetched.found) {
        remote_content = std::move(fetched->fetched.found->content);
        remote_index = std::move(fetched->fetched.found->index);
    }
    std::vector<Task<>> categories;
    categories.push_back(sync_category_with_peer(fx, doc, peer, CommitCategory::Content,
                                                 std::move(content), std::move(remote_content)));
    categories.push_back(sync_category_with_peer(fx, doc, peer, CommitCategory::Index,
                                                 std::move(index), std::move(remote_index)));
    co_await join_all(std::move(categories));
}

Task<RootSyncOutcome> sync_root_doc(Effects fx, PeerId peer, const Snapshot& local) {
    Request create = request::CreateSnapshot{local.root};
    Response first = co_await fx.request(peer, std::move(create));
    auto* created = std::get_if<response::CreateSnapshot>(&first);
    if (created == nullptr) fail_on(first);
    const SnapshotId remote_id = created->snapshot;

    RibltDecoder decoder;
    for (const auto& [doc, digest] : local.docs) decoder.add_local_symbol(SourceSymbol{doc, digest});

    std::vector<CodedSymbol> batch = std::move(created->symbols);
    std::size_t next = 0;
    std::size_t rounds = 0;
    for (;;) {
        if (next == batch.size()) {
            if (rounds++ >= fx.state().limits().max_symbol_rounds) {
                throw SorvaneError("the difference did not decode within " +
                                   std::to_string(fx.state().limits().max_symbol_rounds) +
                                   " symbol rounds");
            }
            Request ask = request::SnapshotSymbols{remote_id};
            Response more = co_await fx.request(peer, std::move(ask));
            auto* symbols = std::get_if<response::SnapshotSymbols>(&more);
            if (symbols == nullptr) fail_on(more);
            batch = std::move(symbols->symbols);
            next = 0;
            continue;
        }
        decoder.add_coded_symbol(batch[next++]);
        RibltError err{};
        if (!decoder.try_decode(&err)) throw SorvaneError(std::string(riblt_error_text(err)));
        if (decoder.is_decoded()) break;
    }
    batch.clear();

    std::set<DocumentId> remote_only, local_only;
    for (const auto& s : decoder.remote_symbols()) remote_only.insert(s.doc_id);
    for (const auto& s : decoder.local_symbols()) local_only.insert(s.doc_id);

    RootSyncOutcome out;
    out.remote_snapshot_id = remote_id;
    out.local_snapshot_id = local.id;
    out.found = !remote_only.empty() || local.root_present;
    out.synced_docs = remote_only;
    out.synced_docs.insert(local_only.begin(), local_only.end());

    std::vector<DocumentId> docs(out.synced_docs.begin(), out.synced_docs.end());
    std::vector<Task<std::optional<std::string>>> syncs;
    syncs.reserve(docs.size());
    for (const auto& d : docs) syncs.push_back(sync_doc_guarded(fx, d, peer));
    auto results = co_await join_all(std::move(syncs));
    for (std::size_t i = 0; i < docs.size(); ++i) {
        if (results[i]) out.failed_docs.emplace(docs[i], std::move(*results[i]));
    }
    co_return out;
}

Task<std::pair<PeerId, std::optional<RootSyncOutcome>>> sync_root_doc_for_peer(Effects fx, PeerId peer,
                                                                             const Snapshot& local) {
    try {
        RootSyncOutcome out = co_await sync_root_doc(fx, peer, local);
        co_return std::make_pair(std::move(peer), std::optional<RootSyncOutcome>(std::move(out)));
    } catch (const SorvaneError& e) {
        base::logf("sorvane: reconciliation with {} failed: {}", peer_debug(peer), e.what());
    }
    co_return std::make_pair(std::move(peer), std::optional<RootSyncOutcome>());
}

}  // namespace norvex::sorvane
