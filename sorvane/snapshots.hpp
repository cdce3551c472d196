#pragma once

#include <vector>

#include "sorvane/effects.hpp"
#include "sorvane/stratree.hpp"

namespace norvex::sorvane {

// The documents an index tree links to: each blob read as back-to-back 16-byte ids.
Task<std::vector<DocumentId>> linked_docs(Effects fx, Stratree index_tree);

// BLAKE3 of the sorted commit hashes of the minimal form of a content tree.
ByteArray<32> content_digest(const Stratree& content_tree);
// The same digest of a tree that is already minimal.
ByteArray<32> minimal_tree_digest(const Stratree& minimal);

// Every document reachable from the root with the digest of its content tree.
Task<Snapshot> create_snapshot(Effects fx, DocumentId root);

}  // namespace norvex::sorvane
