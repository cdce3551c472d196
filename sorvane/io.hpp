#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <variant>

#include "sorvane/range_entries.hpp"
#include "sorvane/storage_key.hpp"

namespace norvex::sorvane {

// One storage or peer-set job for the host. Ids come from one process-wide counter.
using IoTaskId = std::uint64_t;

namespace io {
struct Load {
    StorageKey key;
};
struct LoadRange {
    StorageKey prefix;  // every stored key that matches it by StorageKey::matches_prefix
};
struct Put {
    StorageKey key;
    Bytes value;
};
struct Delete {
    StorageKey key;
};
struct PeerSet {
    DocumentId doc;
};

struct LoadResult {
    std::optional<Bytes> value;
};
struct LoadRangeResult {
    RangeEntries entries;
};
struct PutResult {};
struct DeleteResult {};
struct PeerSetResult {
    std::set<PeerId> peers;
};
}  // namespace io

// Alternatives in kind-number order: 0 Load, 1 LoadRange, 2 Put, 3 Delete, 4 PeerSet.
struct IoTask {
    IoTaskId id = 0;
    std::variant<io::Load, io::LoadRange, io::Put, io::Delete, io::PeerSet> kind;
};

// The host's answer to one IoTask; its alternative must be the task's kind.
using IoResult = std::variant<io::LoadResult, io::LoadRangeResult, io::PutResult, io::DeleteResult,
                              io::PeerSetResult>;

}  // namespace norvex::sorvane
