/*
 * Walks the documents linked from a root and records a digest of each one's content tree. Links
 * come from the blobs of a document's index tree, content from a separate tree, so a document can
 * pass the walk on without having content itself. The digest covers sorted commit hashes of the
 * minimal form, which makes it independent of storage order and of entries that form drops.
 */
#include "sorvane/snapshots.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "base/log.hpp"
#include "base/crypto/blake3.hpp"
#include "sorvane/storage.hpp"
#include "sorvane/tree_loads.hpp"

namespace norvex::sorvane {

// The tree is taken by value so that the coroutine frame owns it across suspension. Missing blobs
// are skipped and repeated ids are kept; create_snapshot filters those out.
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

ByteArray<32> content_digest(const Stratree& content_tree) { return minimal_tree_digest(content_tree.minimal()); }

// Expects a minimal tree and does not reduce it, so a tree with redundant entries could digest
// differently. A tree without hashes gives the digest of empty input.
ByteArray<32> minimal_tree_digest(const Stratree& minimal) {
    auto hashes = minimal.all_hashes();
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
    // A stored content tree is what makes the root present; only without one does anything
    // else under its key need looking for.
    const StorageKey root_key = StorageKey::stratree(root, CommitCategory::Content);
    auto root_content = co_await load_known_tree(fx, root_key);
    snap.root_present = root_content != nullptr;
    if (!snap.root_present) {
        RangeEntries root_entries = co_await fx.load_range(root_key);
        snap.root_present = !root_entries.empty();
    }
    if (snap.root_present) {
        std::vector<DocumentId> stack{root};
        std::set<DocumentId> expanded;
        while (!stack.empty()) {
            DocumentId x = stack.back();
            stack.pop_back();
            // Links may form cycles, and a document can be on the stack several times before its
            // first visit. This check is what ends the walk.
            if (!expanded.insert(x).second) continue;
            auto index = co_await load_known_tree(fx, StorageKey::stratree(x, CommitCategory::Index));
            Stratree index_tree = index ? *index : Stratree();
            auto links = co_await linked_docs(fx, std::move(index_tree));
            stack.insert(stack.end(), links.begin(), links.end());
            const StorageKey content_key = StorageKey::stratree(x, CommitCategory::Content);
            // Not a co_await inside a conditional expression: g++ 12 mishandles those.
            std::shared_ptr<const Stratree> content;
            if (x == root) {
                // Reuses the tree loaded for the presence check. Giving it away is fine because
                // expanded lets the root through once.
                content = std::exchange(root_content, nullptr);
            } else {
                content = co_await load_known_tree(fx, content_key);
            }
            // A document without a content tree gets no entry, though its links were already
            // pushed above.
            if (content) snap.docs[x] = content_digest_of(fx.state(), content_key, content);
        }
    }
    snap.log_cursor = fx.state().change_log_length();
    co_return snap;
}

}  // namespace norvex::sorvane
