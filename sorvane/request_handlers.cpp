/*
 * Answers peer requests: handle_request picks a handler by kind, and the handlers check the peer's
 * access before they hand out or change anything. CreateSnapshot must come before SnapshotSymbols
 * and Listen, since it stores the snapshot and its encoder in the engine state under the id that
 * the other two look up. Refusals come back as Err values, and a SorvaneError thrown on the way
 * becomes one too.
 */
#include "sorvane/request_handlers.hpp"

#include "base/log.hpp"
#include "sorvane/error.hpp"
#include "sorvane/snapshots.hpp"
#include "sorvane/storage.hpp"
#include "sorvane/sync_docs.hpp"
#include "sorvane/tree_loads.hpp"
#include "sorvane/upload.hpp"

namespace norvex::sorvane {

namespace {

constexpr const char* kAccessDenied = "access denied";
constexpr const char* kNoSuchSnapshot = "no such snapshot";

Response err(std::string text) { return response::Err{std::move(text)}; }

// upload_commits gives back a text on failure and nothing on success. An Err doesn't mean that
// nothing was stored, since items that could be kept stay.
Task<Response> upload(Effects fx, PeerId from, request::UploadCommits req) {
    if (!fx.state().authorized(from, req.doc, Access::Write)) co_return err(kAccessDenied);
    auto failure = co_await upload_commits(fx, from, req.doc, std::move(req.data), req.content);
    if (failure) co_return err(std::move(*failure));
    co_return response::UploadCommits{};
}

Task<Response> fetch_minimal_bundles(Effects fx, PeerId from, DocumentId doc) {
    if (!fx.state().authorized(from, doc, Access::Read)) co_return err(kAccessDenied);
    const StorageKey content_key = StorageKey::stratree(doc, CommitCategory::Content);
    const StorageKey index_key = StorageKey::stratree(doc, CommitCategory::Index);
    std::vector<Task<std::shared_ptr<const Stratree>>> loads;
    loads.push_back(load_known_tree(fx, content_key));
    loads.push_back(load_known_tree(fx, index_key));
    auto trees = co_await join_all(std::move(loads));
    // Content decides: without it the answer is an empty FetchStratree, not an Err, even when an
    // index tree exists.
    if (!trees[0]) co_return response::FetchStratree{};
    FetchedStratree::Found found;
    found.content = minimal_of(fx.state(), content_key, trees[0])->summarize();
    if (trees[1]) found.index = minimal_of(fx.state(), index_key, trees[1])->summarize();
    co_return response::FetchStratree{FetchedStratree{std::move(found)}};
}

Task<Response> fetch_blob_part(Effects fx, PeerId from, request::FetchBlobPart req) {
    if (!fx.state().authorized(from, req.blob, Access::Read)) co_return err(kAccessDenied);
    auto bytes = co_await fx.load(StorageKey::blob(req.blob));
    if (!bytes) co_return err("no such blob");
    // offset + length may not fit in 64 bits; compare without adding.
    if (req.offset > bytes->size() || req.length > bytes->size() - req.offset) {
        co_return err("requested range lies outside the blob");
    }
    auto begin = bytes->begin() + static_cast<std::ptrdiff_t>(req.offset);
    co_return response::FetchBlobPart{Bytes(begin, begin + static_cast<std::ptrdiff_t>(req.length))};
}

Task<Response> create_snapshot_for(Effects fx, PeerId from, DocumentId root) {
    if (!fx.state().authorized(from, root, Access::Read)) co_return err(kAccessDenied);
    // The other peers are synced against this first snapshot. After those syncs a second one is
    // taken, so that documents gained from them are in the answer; with no other peers the first
    // is used as it is.
    Snapshot first = co_await create_snapshot(fx, root);
    std::set<PeerId> peers = co_await fx.peer_set(root);
    // The asking peer is left out, or the engine would turn round and sync with the one waiting
    // for this answer.
    peers.erase(from);
    Snapshot snap;
    if (peers.empty()) {
        snap = std::move(first);
    } else {
        std::vector<Task<std::pair<PeerId, std::optional<RootSyncOutcome>>>> syncs;
        for (const auto& p : peers) syncs.push_back(sync_root_doc_for_peer(fx, p, first));
        auto outcomes = co_await join_all(std::move(syncs));
        snap = co_await create_snapshot(fx, root);
        // A peer whose reconciliation failed gave no snapshot id and is left out.
        for (auto& [p, outcome] : outcomes) {
            if (outcome) snap.remote_snapshots[p] = outcome->remote_snapshot_id;
        }
    }
    RibltEncoder encoder;
    for (const auto& [doc, digest] : snap.docs) {
        SourceSymbol s{doc, digest};
        std::uint64_t h = riblt_symbol_hash(s);
        encoder.add_symbol(HashedSymbol{s, h}, SymbolMapping{h, 0});
    }
    auto symbols = encoder.produce_symbols(kFirstSymbolCount);
    SnapshotId id = snap.id;
    // The encoder is stored after it has given its first 10 symbols, so snapshot_symbols carries
    // on from the eleventh.
    fx.state().insert_snapshot(from, std::move(snap), std::move(encoder));
    co_return response::CreateSnapshot{id, std::move(symbols)};
}

// Each call advances the stored encoder, so two equal requests get different symbols. The entry
// has to be found first because the access check needs its root.
Response snapshot_symbols(Effects fx, const PeerId& from, const SnapshotId& id) {
    SnapshotEntry* entry = fx.state().find_snapshot(id);
    if (entry == nullptr) return err(kNoSuchSnapshot);
    if (!fx.state().authorized(from, entry->snapshot.root, Access::Read)) return err(kAccessDenied);
    return response::SnapshotSymbols{entry->encoder.produce_symbols(kMoreSymbolCount)};
}

Task<Response> listen_request(Effects fx, PeerId from, SnapshotId id) {
    // What is needed from the entry is copied out here, because the entry may be dropped from the
    // state while the listens below are awaited.
    std::optional<Listener> record;
    std::vector<std::pair<PeerId, SnapshotId>> forward;
    if (SnapshotEntry* entry = fx.state().find_snapshot(id)) {
        if (!fx.state().authorized(from, entry->snapshot.root, Access::Read)) co_return err(kAccessDenied);
        Listener l{from, {}, entry->snapshot.log_cursor};
        for (const auto& [doc, digest] : entry->snapshot.docs) l.docs.insert(doc);
        // The root is listened to even if the snapshot has no entry for it.
        l.docs.insert(entry->snapshot.root);
        record = std::move(l);
        forward.assign(entry->snapshot.remote_snapshots.begin(), entry->snapshot.remote_snapshots.end());
    }
    std::vector<Task<std::optional<std::string>>> listens;
    for (auto& [peer, sid] : forward) listens.push_back(listen(fx, peer, sid));
    // Results of the forwarded listens are ignored: a remote peer that refuses doesn't stop this
    // one from being registered.
    co_await join_all(std::move(listens));
    if (!record) co_return err(kNoSuchSnapshot);
    fx.state().register_listener(record->peer, std::move(record->docs), record->cursor);
    co_return response::Listen{};
}

}  // namespace

// The case numbers are places in the Request variant, so reordering its alternatives changes which
// handler runs. The co_await inside the try matters: handing back the task unawaited would let its
// exception escape the catch.
Task<Response> handle_request(Effects fx, PeerId from_peer, Request request) {
    try {
        switch (request.index()) {
            case 0: co_return co_await upload(fx, from_peer, std::get<0>(std::move(request)));
            case 1: co_return co_await fetch_minimal_bundles(fx, from_peer, std::get<1>(request).doc);
            case 2: co_return co_await fetch_blob_part(fx, from_peer, std::get<2>(request));
            case 3: co_return err("UploadBlob is not supported");
            case 4: co_return co_await create_snapshot_for(fx, from_peer, std::get<4>(request).root);
            case 5: co_return snapshot_symbols(fx, from_peer, std::get<5>(request).snapshot);
            default: co_return co_await listen_request(fx, from_peer, std::get<6>(request).snapshot);
        }
    } catch (const SorvaneError& e) {
        co_return err(e.what());
    }
}

}  // namespace norvex::sorvane
