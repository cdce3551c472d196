#pragma once

// The op set behind Document: every op in one array, objects with their keys or element
// sequences, the change graph, and an undo log so a failed write leaves no trace.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "automerge/change.hpp"
#include "automerge/document.hpp"

namespace norvex::automerge {

constexpr uint32_t kNone = 0xffffffffu;
// Elements per block of a list built whole (a load, a first change): half a full block, so
// edits split few of them.
constexpr size_t kLoadedBlock = 64;

inline bool is_make(Action a) {
    return a == Action::MakeMap || a == Action::MakeList || a == Action::MakeText ||
           a == Action::MakeTable;
}

inline bool is_seq(ObjType t) { return t == ObjType::List || t == ObjType::Text; }

inline ObjType made_type(Action a) {
    switch (a) {
    case Action::MakeList: return ObjType::List;
    case Action::MakeText: return ObjType::Text;
    case Action::MakeTable: return ObjType::Table;
    default: return ObjType::Map;
    }
}

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct HashOfHash {
    size_t operator()(const ChangeHash& h) const {
        size_t v;
        std::memcpy(&v, h.bytes.data(), sizeof v);
        return v;
    }
};

struct Op {
    uint64_t counter = 0;
    uint32_t actor = 0;
    uint32_t obj = 0;
    uint32_t slot = kNone;
    uint32_t ref = kNone;   // inserts: the insert op of the element before (kNone: head)
    uint32_t succ = kNone;  // head of this op's successor list
    uint32_t change = 0;
    uint32_t mark_name = kNone;
    uint32_t next = kNone;  // the next op of the same slot, in op id order
    Action action = Action::Set;
    bool insert = false;
    bool expand = false;
    uint8_t type = 0;  // value type code
    uint32_t vlen = 0;
    union {
        int64_t i;
        uint64_t u;
        double f;
    } v{};  // make ops: the object index; str/bytes/unknown: offset into the arena
};

struct SuccLink {
    uint32_t op;
    uint32_t next;
    uint32_t owner;
};

struct Slot {
    uint32_t obj = 0;
    uint32_t key = 0;  // maps: interned key; lists: the element's insert op
    uint32_t block = kNone;
    bool visible = false;
    // First of the slot's value, make and inc ops, linked through Op::next in op id order.
    // Kept inline rather than as a vector so that copying a document copies a few flat arrays.
    uint32_t head = kNone;
};

struct Block {
    std::vector<uint32_t> slots;
    uint32_t visible = 0;
    // Its position in the list's `order`: kept here, in the room the struct pads anyway, rather
    // than in an array of its own, which cost every small list of a library one allocation more.
    uint32_t rank = 0;
};

// A map's key -> slot index, for the few maps with many keys: held apart, so the tens of
// thousands of small maps and lists of a library carry one pointer for it.
class SlotIndex {
public:
    SlotIndex() = default;
    SlotIndex(const SlotIndex& other) : map_(other.map_ ? std::make_unique<Map>(*other.map_) : nullptr) {}
    SlotIndex& operator=(const SlotIndex& other) {
        if (this != &other) map_ = other.map_ ? std::make_unique<Map>(*other.map_) : nullptr;
        return *this;
    }
    SlotIndex(SlotIndex&&) noexcept = default;
    SlotIndex& operator=(SlotIndex&&) noexcept = default;

    bool empty() const { return !map_ || map_->empty(); }
    // kNone when absent.
    uint32_t find(uint32_t key) const {
        if (!map_) return kNone;
        auto it = map_->find(key);
        return it == map_->end() ? kNone : it->second;
    }
    void emplace(uint32_t key, uint32_t slot) {
        if (!map_) map_ = std::make_unique<Map>();
        map_->emplace(key, slot);
    }
    void erase(uint32_t key) {
        if (map_) map_->erase(key);
    }

private:
    using Map = std::unordered_map<uint32_t, uint32_t>;
    std::unique_ptr<Map> map_;
};

struct Obj {
    ObjType type = ObjType::Map;
    uint32_t op = kNone;  // creating op; kNone for the root
    std::vector<uint32_t> slots;  // maps: key slots in creation order
    SlotIndex index;              // maps with many keys: key -> slot
    std::vector<uint32_t> order;  // lists: block ids in sequence order (each block knows its rank)
    std::vector<Block> blocks;
    uint32_t visible = 0;
};

// A change's place in the op set and the graph. Its dependencies, as change indices in the
// change's own order, are DocumentImpl::change_deps from deps_at up to the next change's.
struct ChangeInfo {
    uint64_t start_op = 0;
    uint32_t actor = 0;
    uint32_t first_op = 0;
    uint32_t nops = 0;
    uint32_t deps_at = 0;
};

// Change hash -> change index for the changes of one document, by open addressing over the
// indices: each slot holds an index and the first 32 bits of its hash (which place it, so a
// regrowth reads no change), and a match is confirmed against the change's own hash. Eight
// bytes a slot where a node-based map takes about seventy a change, and a copy of the document
// copies one array.
class ChangeIndex {
public:
    // kNone when absent.
    uint32_t find(const ChangeHash& h, const std::vector<Change>& changes) const;
    // Indexes changes[i]; false, changing nothing, when a change of its hash is indexed already.
    bool insert(uint32_t i, const std::vector<Change>& changes);
    // Unindexes changes[i], which is indexed.
    void erase(uint32_t i, const std::vector<Change>& changes);
    // Room for `n` changes in all.
    void reserve(size_t n);

private:
    struct Slot {
        uint32_t change = kNone;
        uint32_t tag = 0;
    };
    static uint32_t tag_of(const ChangeHash& h) {
        uint32_t t;
        std::memcpy(&t, h.bytes.data(), sizeof t);
        return t;
    }
    void grow(size_t slots);
    std::vector<Slot> slots_;  // a power of two of them, or none
    size_t size_ = 0;
};

using Clock = std::vector<uint8_t>;  // per change index: reachable

// The reachable sets of the head sets read most recently. A set never goes stale: changes are
// only ever appended, and no later change is reachable from heads that existed before it. Reads
// are const and copies of a document share one op set, so the cache takes a lock.
class ClockCache {
public:
    ClockCache() = default;
    ClockCache(const ClockCache& other);
    ClockCache& operator=(const ClockCache& other);

    std::shared_ptr<const Clock> find(const Heads& key) const;
    void put(Heads key, std::shared_ptr<const Clock> clock) const;
    void clear() const;

private:
    static constexpr size_t kEntries = 16;
    mutable std::mutex mu_;
    mutable std::vector<std::pair<Heads, std::shared_ptr<const Clock>>> entries_;  // newest last
};

// The compressed saved form of the op set as it stood at `changes` changes with `heads`: a
// document served to one peer after another, or written back unchanged, is encoded once.
// Changes are only ever appended (a failed apply leaves the document as it was), so the count
// and the heads name one state. Copies of a document share one op set and may save at once,
// so the cache takes a lock.
class SavedCache {
public:
    SavedCache() = default;
    SavedCache(const SavedCache& other);
    SavedCache& operator=(const SavedCache& other);

    std::shared_ptr<const std::vector<uint8_t>> find(size_t changes, const std::vector<uint32_t>& heads) const;
    void put(size_t changes, std::vector<uint32_t> heads, std::shared_ptr<const std::vector<uint8_t>> bytes) const;

private:
    mutable std::mutex mu_;
    mutable size_t changes_ = 0;
    mutable std::vector<uint32_t> heads_;
    mutable std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

class DocumentImpl {
public:
    DocumentImpl();

    // actors
    uint32_t intern_actor(const ActorId& a);
    std::optional<uint32_t> find_actor(const ActorId& a) const;
    std::vector<ActorId> actors;
    std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> actor_index;
    ActorId self;

    // keys and strings
    uint32_t intern_key(std::string_view k);
    std::optional<uint32_t> find_key(std::string_view k) const;
    std::vector<std::string> keys;
    std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> key_index;
    std::string arena;

    // op set
    std::vector<Op> ops;
    std::vector<SuccLink> succ;
    std::vector<Slot> slots;
    std::vector<Obj> objs;

    // change graph
    std::vector<Change> changes;
    std::vector<ChangeInfo> info;
    std::vector<uint32_t> change_deps;  // see ChangeInfo
    ChangeIndex by_hash;
    std::vector<std::vector<uint32_t>> actor_changes;  // per actor, by seq
    std::vector<uint32_t> heads;
    uint64_t max_op = 0;
    std::vector<Change> queue;
    std::unordered_set<ChangeHash, HashOfHash> queued;  // the hashes in `queue`
    ClockCache clocks;
    SavedCache saved;

    // open transaction
    struct Pending {
        bool open = false;
        uint32_t actor = 0;
        uint64_t seq = 0;
        uint64_t start_op = 0;
        uint32_t first_op = 0;
        std::vector<ChangeHash> deps;
        std::vector<ChangeOp> change_ops;
    } tx;

    // An op to apply, already resolved to indices.
    struct NewOp {
        uint64_t counter;
        uint32_t actor;
        uint32_t obj;
        uint32_t key;   // maps: interned key
        uint32_t elem;  // lists: insert op of the referenced element, kNone for head
        Action action;
        bool insert;
        bool expand;
        uint32_t mark_name;
        // Read while the op is applied, never taken: a change's ops can be hashed on another
        // thread while they go in.
        const Scalar* value;
        std::vector<uint32_t> pred;
        uint32_t change;
    };
    struct Undo {
        bool new_obj;
        bool new_slot;
        bool in_seq;
        uint32_t slot_pos;  // 1 when linked into its slot, kNone when not
        uint32_t npred;
        uint64_t prev_max_op;
    };
    std::vector<Undo> undo_log;

    void apply_op(NewOp&& op);
    void unapply_last();

    // lookups
    uint32_t find_op(uint32_t actor, uint64_t counter) const;  // kNone when absent
    uint32_t resolve_obj(const ObjId& id) const;               // kNone when absent
    ObjId obj_id(uint32_t obj) const;
    OpRef op_ref(uint32_t op) const;
    bool op_less(uint32_t a, uint32_t b) const;
    int compare_ids(uint64_t ca, uint32_t aa, uint64_t cb, uint32_t ab) const;

    // visibility
    bool op_visible(uint32_t op, const Clock* clock) const;
    bool in_clock(uint32_t op, const Clock* clock) const;
    std::vector<uint32_t> visible_ops(uint32_t slot, const Clock* clock) const;
    // The slot's last visible op, the one a read gives; kNone when none is visible.
    uint32_t winner_op(uint32_t slot, const Clock* clock) const;
    Clock clock_for(const Heads& heads, bool strict = true) const;
    // clock_for(heads), kept for the next read at the same heads.
    std::shared_ptr<const Clock> clock_at(const Heads& heads) const;
    void refresh_slot(uint32_t slot);

    // maps and lists
    uint32_t map_slot(uint32_t obj, uint32_t key) const;
    uint32_t nth_visible(uint32_t obj, size_t index, const Clock* clock) const;
    std::vector<uint32_t> visible_slots(uint32_t obj, const Clock* clock) const;
    std::vector<uint32_t> all_slots(uint32_t obj) const;  // list order, deleted included
    size_t list_length(uint32_t obj, const Clock* clock) const;
    void seq_insert(uint32_t obj, uint32_t slot, uint32_t ref_slot);
    void seq_remove(uint32_t obj, uint32_t slot);

    Value value_of(uint32_t op, const Clock* clock) const;
    Scalar scalar_of(uint32_t op) const;
    void store_value(Op& op, const Scalar& v);

    // changes
    std::span<const uint32_t> deps_of(uint32_t c) const {
        const size_t end = c + 1 < info.size() ? info[c + 1].deps_at : change_deps.size();
        return {change_deps.data() + info[c].deps_at, end - info[c].deps_at};
    }
    // kNone when absent.
    uint32_t change_index(const ChangeHash& h) const { return by_hash.find(h, changes); }
    bool has_change(const ChangeHash& h) const { return change_index(h) != kNone; }
    // Appends the indices of `deps` (all present) to change_deps, for the change recorded next.
    void add_deps(std::span<const ChangeHash> deps);
    // Records the next change: its info (its dependencies already in change_deps from
    // ci.deps_at) with the heads and its actor's list, then the change itself. Apart for the
    // load, which records a change's place before the change is encoded.
    void add_change(const Change& c, const ChangeInfo& ci);
    void add_info(const ChangeInfo& ci);
    void add_recorded(const Change& c);
    // Forgets the last change recorded.
    void pop_change();
    // Room for `more` changes on top of those recorded.
    void reserve_changes(size_t more);
    // Deps present; throws on invalid ops. `ops` may carry the change's ops already decoded.
    // `table` maps the actor indices of those ops onto ours.
    void apply_change(const Change& c, std::vector<ChangeOp>* ops = nullptr,
                      const std::vector<uint32_t>* table = nullptr);
    // apply_change for a change still being encoded from `meta` and `ops` on another thread,
    // whose ops go in meanwhile (only read, so the encoder may read them too); `encoded` waits
    // for the change, which is then recorded. The caller knows `meta.seq` is past what the
    // actor has. For loading only: an error leaves the document half built.
    void apply_change_encoding(const ChangeMeta& meta, const std::vector<ChangeOp>& ops,
                               const std::vector<uint32_t>& table, const std::function<const Change&()>& encoded);
    // The ops of change `cidx` (already recorded in info) by `actor` from `start_op` on;
    // `bad` throws for an invalid one.
    void apply_ops(uint32_t actor, uint64_t start_op, uint32_t cidx, const std::vector<ChangeOp>& ops,
                   const std::vector<uint32_t>& table, const std::function<void(const std::string&)>& bad);
    void apply_batch(const std::vector<Change>& changes);
    Heads head_hashes() const;
    uint64_t actor_seq(uint32_t actor) const;

    // reads shared by ReadView
    uint32_t target_slot(uint32_t obj, const Prop& p, const Clock* clock) const;
    uint32_t require_obj(const ObjId& id) const;

    // The op's value in column form: raw bytes appended, the value metadata returned.
    uint64_t raw_value(uint32_t op, std::vector<uint8_t>& raw) const;
    void store_raw_value(Op& op, const detail::RawValue& v);
    // The object a make op at `op` creates, numbered next; its index goes into the op.
    void add_object(Op& make, uint32_t op);

    // Nothing applied or interned yet: what a change built on its own can be taken into whole.
    bool pristine() const;
    // apply_change of a change into a pristine document, from the op set built for it on its
    // own (see FirstChangeBuild), which this takes over.
    void take_built(const Change& c, DocumentImpl&& built);
    // The lists' sequences from their elements' insertion tree: after each element the ones
    // inserted after it, later ids first, each followed by its own. `first_child` and
    // `next_sibling` hold that tree per insert op (kNone for none), `head_child` per object.
    void order_lists_from_tree(const std::vector<uint32_t>& head_child, const std::vector<uint32_t>& first_child,
                               const std::vector<uint32_t>& next_sibling);
    // A list built whole, its element slots in sequence: blocks of kLoadedBlock, in order.
    void lay_out_sequence(uint32_t obj, const std::vector<uint32_t>& sequence);
};

// What applying one change with no dependencies to an empty document builds, made as the
// change is decoded, op by op, straight from its columns: the same op set, with the same
// checks, except that list elements take their places once all are in. A first sync from empty
// (one change of a whole library) then costs its decoding and little more, instead of decoding
// it into ops and applying them again. An op the apply would refuse leaves nothing built, and
// the apply then finds the same fault.
class FirstChangeBuild {
public:
    // `actors` is the change's actor table, its own actor first.
    FirstChangeBuild(uint64_t start_op, const std::vector<ActorId>& actors);
    void reserve(size_t n);
    void op(const detail::OpView& op);
    // The op set (the change itself not yet recorded), or null.
    std::unique_ptr<DocumentImpl> finish();

private:
    uint32_t lookup(const OpRef& r) const;
    uint32_t intern_key(std::string_view k);
    std::unique_ptr<DocumentImpl> d_;
    std::vector<uint32_t> follow_;  // per key: the key interned after it last time
    uint32_t last_key_ = kNone;
    std::vector<uint32_t> table_;
    uint64_t start_op_;
    bool failed_ = false;
    std::vector<uint32_t> preds_;
    std::vector<uint32_t> slot_tail_;     // per slot: its last op
    std::vector<uint8_t> superseded_;     // per op: a successor other than an increment
    std::vector<uint32_t> head_child_;    // per object: the last element inserted at its head
    std::vector<uint32_t> first_child_;   // per op: the last element inserted after it
    std::vector<uint32_t> next_sibling_;  // per op: the element inserted before it at the same place
};

}  // namespace norvex::automerge
