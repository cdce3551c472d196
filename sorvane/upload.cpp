/*
 * Turns changes received from peers into stored blobs and tree records. Uploads and notifications
 * both make sure of the blob before writing the commit or stratum record that relies on it, and
 * both compute its metadata from the bytes at hand. An upload may name a blob already in storage,
 * while a notification must carry its bytes inline and ends by queueing the change for the host.
 */
#include "sorvane/upload.hpp"

#include "base/log.hpp"
#include "sorvane/storage.hpp"

namespace norvex::sorvane {

namespace {

// Stores the record of an item whose blob is in storage, described by `meta`.
Task<> store_record(Effects fx, StorageKey tree, TreePart part, BlobMeta meta, Bytes blob) {
    // A commit record holds only the blob's metadata, whereas saving a stratum takes the bytes
    // themselves, so `blob` goes unused for a commit.
    if (const auto* c = std::get_if<TreePart::Commit>(&part.value)) {
        LooseCommit record{c->hash, c->parents, meta};
        co_await save_uploaded_commit(fx, tree, std::move(record));
    } else {
        const auto& s = std::get<TreePart::Stratum>(part.value);
        co_await save_uploaded_stratum(fx, tree, std::move(blob), s.start, s.end, s.checkpoints);
    }
}

Task<std::optional<std::string>> store_upload_item(Effects fx, PeerId from, DocumentId doc,
                                                   CommitCategory category, UploadItem item) {
    Bytes blob;
    BlobMeta meta;
    if (const auto* in = std::get_if<BlobRef::Inline>(&item.blob.value)) {
        blob = in->bytes;
        meta = BlobMeta::for_content(blob);
        co_await fx.put(StorageKey::blob(meta.hash), blob);
    } else {
        const auto& ref = std::get<BlobRef::Blob>(item.blob.value);
        auto stored = co_await fx.load(StorageKey::blob(ref.hash));
        // Leaving here keeps an item without its blob out of both the change log and the tree.
        if (!stored) co_return std::string("no such blob");
        blob = std::move(*stored);
        meta = BlobMeta::for_content(blob);
    }
    // Copied first, because the next line moves the whole item into the log.
    TreePart part = item.tree_part;
    fx.state().log_change(doc, std::move(from), std::move(item), category);
    co_await store_record(fx, StorageKey::stratree(doc, category), part, meta, std::move(blob));
    co_return std::nullopt;
}

}  // namespace

Task<std::optional<std::string>> upload_commits(Effects fx, PeerId from_peer, DocumentId doc,
                                                std::vector<UploadItem> data,
                                                CommitCategory category) {
    std::vector<Task<std::optional<std::string>>> items;
    items.reserve(data.size());
    for (auto& item : data) items.push_back(store_upload_item(fx, from_peer, doc, category, std::move(item)));
    auto results = co_await join_all(std::move(items));
    for (auto& r : results) {
        // Every item has ended by now, so returning early cuts no store short.
        if (r) co_return r;
    }
    co_return std::nullopt;
}

Task<> handle_notification(Effects fx, PeerId sender, Notification n) {
    const auto* in = std::get_if<BlobRef::Inline>(&n.data.blob.value);
    if (in == nullptr) {
        base::logf("sorvane: refusing notification for {} from {}: blob refs in notifications not "
                   "yet supported",
                   n.doc.to_base58(), peer_debug(sender));
        co_return;
    }
    Bytes blob = in->bytes;
    TreePart part = n.data.tree_part;
    fx.state().log_change(n.doc, sender, n.data, CommitCategory::Content);
    BlobMeta meta = BlobMeta::for_content(blob);
    co_await fx.put(StorageKey::blob(meta.hash), blob);
    co_await store_record(fx, StorageKey::stratree(n.doc, CommitCategory::Content), part, meta, blob);
    // Comes after both awaits, so the host hears of the change only once the blob and record steps
    // have ended.
    fx.state().push_new_data(NewData{std::move(sender), n.doc, std::move(part), std::move(blob)});
}

}  // namespace norvex::sorvane
