#include "sorvane/sync_docs.hpp"

#include <set>

#include "base/log.hpp"
#include "sorvane/error.hpp"
#include "sorvane/records.hpp"
#include "sorvane/storage.hpp"

namespace norvex::sorvane {

namespace {

[[noreturn]] void fail_on(const Response& r) {
    if (const auto* e = std::get_if<response::Err>(&r)) throw SorvaneError(e->text);
    throw SorvaneError(kIncorrectResponseType);
}

// Fetches the whole blob and stores it, but only when it is the blob that was asked for.
Task<Bytes> fetch_blob_from_peer(Effects fx, PeerId peer, BlobMeta meta) {
    Request req = request::FetchBlobPart{meta.hash, 0, meta.size};
    Response r = co_await fx.request(peer, std::move(req));
    auto* part = std::get_if<response::FetchBlobPart>(&r);
    if (part == nullptr) fail_on(r);
    BlobMeta got = BlobMeta::for_content(part->bytes);
    if (!(got == meta)) {
        throw SorvaneError("fetched blob " + meta.hash.to_hex() + " does not match its hash and size");
    }
    co_await fx.put(StorageKey::blob(meta.hash), part->bytes);
    co_return std::move(part->bytes);
}

using Fetched = std::variant<Stratum, LooseCommit>;

// A fetched stratum's blob is its content: the record comes from the peer's metadata, which
// carries no checkpoints.
Task<Fetched> fetch_stratum(Effects fx, PeerId peer, StratumMeta meta) {
    co_await fetch_blob_from_peer(fx, peer, meta.blob);
    co_return Fetched{Stratum{meta.start, meta.end, meta.blob, {}}};
}

Task<Fetched> fetch_commit(Effects fx, PeerId peer, LooseCommit commit) {
    co_await fetch_blob_from_peer(fx, peer, commit.blob);
    co_return Fetched{std::move(commit)};
}

Task<> save_stratree(Effects fx, StorageKey key, std::optional<Stratree> old_tree, Stratree new_tree) {
    std::set<Stratum> old_strata;
    std::set<LooseCommit> old_commits;
    if (old_tree) {
        old_strata.insert(old_tree->strata.begin(), old_tree->strata.end());
        old_commits.insert(old_tree->loose_commits.begin(), old_tree->loose_commits.end());
    }
    std::vector<Task<>> saves;
    for (auto& s : new_tree.strata) {
        if (old_strata.count(s) == 0) saves.push_back(save_stratum(fx, key, std::move(s)));
    }
    for (auto& c : new_tree.loose_commits) {
        if (old_commits.count(c) == 0) saves.push_back(save_loose_commit(fx, key, std::move(c)));
    }
    co_await join_all(std::move(saves));
}

Task<> fetch_missing(Effects fx, PeerId peer, StorageKey key, std::optional<Stratree> local,
                     std::vector<StratumMeta> strata, std::vector<LooseCommit> commits) {
    std::vector<Task<Fetched>> fetches;
    fetches.reserve(strata.size() + commits.size());
    for (auto& m : strata) fetches.push_back(fetch_stratum(fx, peer, std::move(m)));
    for (auto& c : commits) fetches.push_back(fetch_commit(fx, peer, std::move(c)));
    auto fetched = co_await join_all(std::move(fetches), fx.state().limits().max_concurrent_blob_fetches);

    Stratree merged = local ? *local : Stratree{};
    for (auto& f : fetched) {
        if (auto* s = std::get_if<Stratum>(&f)) merged.strata.push_back(std::move(*s));
    }
    for (auto& f : fetched) {
        if (auto* c = std::get_if<LooseCommit>(&f)) merged.loose_commits.push_back(std::move(*c));
    }
    co_await save_stratree(fx, std::move(key), std::move(local), merged.minimal());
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
                               std::optional<Stratree> local, std::optional<StratreeSummary> remote) {
    if (!local && !remote) co_return;
    SummaryComparison cmp = compare_with_summary(local, remote);
    StorageKey key = StorageKey::stratree(doc, category);
    std::vector<Task<>> both;
    both.push_back(fetch_missing(fx, peer, key, local, std::move(cmp.strata_to_fetch),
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
    auto content = co_await load_stratree(fx, StorageKey::stratree(doc, CommitCategory::Content));
    auto index = co_await load_stratree(fx, StorageKey::stratree(doc, CommitCategory::Index));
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
