#include "sorvane/snapshots.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "base/log.hpp"
#include "base/crypto/blake3.hpp"
#include "sorvane/storage.hpp"

namespace norvex::sorvane {

Task<std::vector<DocumentId>> linked_docs(Effects fx, Stratree index_tree) {
    auto blobs = co_await join_all(blob_loads(fx, index_tree));
    std::vector<DocumentId> out;
    for (const auto& b : blobs) {
        if (!b) continue;
        // Each blob on its own: one of odd length must not shift the ids of the others.
        if (b->size() % 16 != 0) {
            base::logf("sorvane: skipping link blob of {} bytes (not a whole number of ids)",
                       b->size());
            continue;
        }
        for (std::size_t i = 0; i < b->size(); i += 16) {
            DocumentId d;
            std::memcpy(d.bytes.data(), b->data() + i, 16);
            out.push_back(d);
        }
    }
    co_return out;
}

ByteArray<32> content_digest(const Stratree& content_tree) {
    auto hashes = content_tree.minimal().all_hashes();
    std::sort(hashes.begin(), hashes.end());
    Bytes concat;
    concat.reserve(hashes.size() * 32);
    for (const auto& h : hashes) concat.insert(concat.end(), h.bytes.begin(), h.bytes.end());
    ByteArray<32> out;
    out.bytes = base::crypto::blake3(std::span<const std::uint8_t>(concat));
    return out;
}

Task<Snapshot> create_snapshot(Effects fx, DocumentId root) {
    Snapshot snap;
    snap.id = SnapshotId::random();
    snap.root = root;
    KvMap root_entries = co_await fx.load_range(StorageKey::stratree(root, CommitCategory::Content));
    snap.root_present = !root_entries.empty();
    root_entries.clear();
    if (snap.root_present) {
        std::vector<DocumentId> stack{root};
        std::set<DocumentId> expanded;
        while (!stack.empty()) {
            DocumentId x = stack.back();
            stack.pop_back();
            if (!expanded.insert(x).second) continue;
            auto index = co_await load_stratree(fx, StorageKey::stratree(x, CommitCategory::Index));
            Stratree index_tree = index ? std::move(*index) : Stratree();
            auto links = co_await linked_docs(fx, std::move(index_tree));
            stack.insert(stack.end(), links.begin(), links.end());
            auto content = co_await load_stratree(fx, StorageKey::stratree(x, CommitCategory::Content));
            if (content) snap.docs[x] = content_digest(*content);
        }
    }
    snap.log_cursor = fx.state().change_log_length();
    co_return snap;
}

}  // namespace norvex::sorvane
