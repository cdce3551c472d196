/*
 * Holds the document's state as a history of changes replayed into flat arrays: ops, slots,
 * objects and successor links that refer to each other by index. Changes come in through
 * apply_batch, which queues those whose dependencies are absent, or from a Transaction, whose
 * edits become ops at once and a recorded change at commit. Both paths meet in apply_op, which
 * logs how to undo each op; FirstChangeBuild instead builds the arrays for a whole first change in
 * one pass. Reads resolve an object, then a slot, then the slot's winning op, either as of now or
 * within a clock, the set of changes reachable from given heads. Documents share one DocumentImpl
 * when copied, so a writer calls detach() first, and copying is refused while a transaction is
 * open.
 */
#include "automerge/document.hpp"

#include <algorithm>
#include <cstring>

#include "automerge/columns.hpp"
#include "automerge/document_impl.hpp"

namespace norvex::automerge {

namespace {

// A sequence is cut into blocks so that finding a slot's place and inserting there touch a short
// vector. A block that reaches 129 slots is split by seq_insert into 64 and 65.
constexpr size_t kBlockMax = 128;

// Del, Inc and Mark fail this test: they sit in the op array and may hide or adjust other ops, but
// none of them can be the value of a slot.
bool carries_value(Action a) { return a == Action::Set || is_make(a); }

// Map leaves the switch instead of returning, so the last line serves it and the function returns
// on every path.
Action make_action(ObjType t) {
    switch (t) {
    case ObjType::List: return Action::MakeList;
    case ObjType::Text: return Action::MakeText;
    case ObjType::Table: return Action::MakeTable;
    case ObjType::Map: break;
    }
    return Action::MakeMap;
}

[[noreturn]] void invalid(const std::string& what) { throw Error(Error::Kind::InvalidObject, what); }

[[noreturn]] void out_of_bounds(size_t i, size_t n) {
    throw Error(Error::Kind::OutOfBounds,
                "index " + std::to_string(i) + " out of bounds (length " + std::to_string(n) + ")");
}

}  // namespace

// Object index 0 stands for the root throughout: resolve_obj and obj_id map it without consulting
// an op, because no op created it. The actor is random until set_actor replaces it.
DocumentImpl::DocumentImpl() {
    objs.push_back(Obj{});  // the root map
    self = ActorId::random();
}

// Keeps actors, actor_index and actor_changes in step, so one index works for all of them. Indexes
// follow the order of first appearance and therefore say nothing about how actors sort;
// compare_ids goes back to the ids for that.
uint32_t DocumentImpl::intern_actor(const ActorId& a) {
    std::string_view k(reinterpret_cast<const char*>(a.bytes().data()), a.bytes().size());
    auto it = actor_index.find(k);
    if (it != actor_index.end()) return it->second;
    auto idx = static_cast<uint32_t>(actors.size());
    actors.push_back(a);
    actor_index.emplace(std::string(k), idx);
    actor_changes.emplace_back();
    return idx;
}

std::optional<uint32_t> DocumentImpl::find_actor(const ActorId& a) const {
    // Every read of an object by its id starts here; among the few actors of most documents a
    // comparison of the bytes beats hashing them.
    if (actors.size() <= 8) {
        for (uint32_t i = 0; i < actors.size(); ++i) {
            if (actors[i].bytes() == a.bytes()) return i;
        }
        return std::nullopt;
    }
    auto it = actor_index.find(
        std::string_view(reinterpret_cast<const char*>(a.bytes().data()), a.bytes().size()));
    if (it == actor_index.end()) return std::nullopt;
    return it->second;
}

// Returns the same index for equal keys, which lets map slots compare keys as integers. Undoing an
// op does not take its key out again, so an index stays valid once handed out.
uint32_t DocumentImpl::intern_key(std::string_view k) {
    auto it = key_index.find(k);
    if (it != key_index.end()) return it->second;
    auto idx = static_cast<uint32_t>(keys.size());
    keys.emplace_back(k);
    key_index.emplace(std::string(k), idx);
    return idx;
}

// The lookup for readers: an unknown key gives nullopt and is not added, so asking for it leaves
// the document unchanged.
std::optional<uint32_t> DocumentImpl::find_key(std::string_view k) const {
    auto it = key_index.find(k);
    if (it == key_index.end()) return std::nullopt;
    return it->second;
}

// Orders op ids by counter and breaks ties by actor id. With equal counters, the actor interned
// first does not come first unless its id is smaller; comparing the indexes instead would order
// the same ops differently in two documents that met the actors in different order.
int DocumentImpl::compare_ids(uint64_t ca, uint32_t aa, uint64_t cb, uint32_t ab) const {
    if (ca != cb) return ca < cb ? -1 : 1;
    if (aa == ab) return 0;
    return actors[aa] < actors[ab] ? -1 : 1;
}

bool DocumentImpl::op_less(uint32_t a, uint32_t b) const {
    return compare_ids(ops[a].counter, ops[a].actor, ops[b].counter, ops[b].actor) < 0;
}

// Turns an op id into an index without a map from ids: ops of one change are consecutive, so the
// change is found by binary search and the rest is an offset. With changes covering counters 1 to
// 3 and 10 to 11, counter 11 lands at offset 1 of the second, while counter 5 falls to the first
// at offset 4 and gives kNone.
uint32_t DocumentImpl::find_op(uint32_t actor, uint64_t counter) const {
    // Ops of an open transaction have no ChangeInfo yet, so their place is computed from the
    // transaction's own start. Counters below start_op belong to the actor's recorded changes and
    // go on to the search.
    if (tx.open && actor == tx.actor && counter >= tx.start_op) {
        uint64_t idx = tx.first_op + (counter - tx.start_op);
        return idx < ops.size() ? static_cast<uint32_t>(idx) : kNone;
    }
    if (actor >= actor_changes.size()) return kNone;
    const auto& list = actor_changes[actor];
    // Changes of one actor have increasing start ops.
    auto it = std::upper_bound(list.begin(), list.end(), counter, [&](uint64_t c, uint32_t ci) {
        return c < info[ci].start_op;
    });
    if (it == list.begin()) return kNone;
    const auto& ci = info[*(it - 1)];
    uint64_t off = counter - ci.start_op;
    if (off >= ci.nops) return kNone;
    uint64_t idx = ci.first_op + off;
    // While a change is being applied its info already states the full nops, but its later ops are
    // not in the array. The bound turns a reference to an op still to come into kNone instead of
    // an index past the end.
    return idx < ops.size() ? static_cast<uint32_t>(idx) : kNone;
}

// An object is found through the op that made it, whose v.u holds the object's index. Visibility
// is not tested, so an object that was overwritten or deleted still resolves.
uint32_t DocumentImpl::resolve_obj(const ObjId& id) const {
    if (id.is_root()) return 0;
    auto a = find_actor(id.actor());
    if (!a) return kNone;
    uint32_t op = find_op(*a, id.counter());
    if (op == kNone || !is_make(ops[op].action)) return kNone;
    return static_cast<uint32_t>(ops[op].v.u);
}

uint32_t DocumentImpl::require_obj(const ObjId& id) const {
    uint32_t o = resolve_obj(id);
    if (o == kNone) invalid("object " + id.to_string() + " not found");
    return o;
}

// The reverse of resolve_obj: the object remembers its make op, and that op's counter and actor
// are the object's public id.
ObjId DocumentImpl::obj_id(uint32_t obj) const {
    if (obj == 0) return ObjId::root();
    const Op& op = ops[objs[obj].op];
    return ObjId(op.counter, actors[op.actor]);
}

OpRef DocumentImpl::op_ref(uint32_t op) const { return {ops[op].counter, ops[op].actor}; }

// A null clock means the current state, in which each op counts, including those of an open
// transaction. An empty set of heads is different: it gives a clock with no change set, so nothing
// is visible.
bool DocumentImpl::in_clock(uint32_t op, const Clock* clock) const {
    if (clock == nullptr) return true;
    uint32_t c = ops[op].change;
    // A clock may be shorter than the history, because it was made before later changes were
    // appended. Those cannot be ancestors of its heads, so an index past its end is simply
    // outside. The same test keeps out the ops of an open transaction, whose change index equals
    // the number of recorded changes.
    return c < clock->size() && (*clock)[c] != 0;
}

// An op is visible when it carries a value, lies in the clock, and has no successor in the clock
// that replaces it. If op 7 overwrites op 4, a clock holding only the change of op 4 still shows
// op 4.
bool DocumentImpl::op_visible(uint32_t op, const Clock* clock) const {
    const Op& o = ops[op];
    if (!carries_value(o.action) || !in_clock(op, clock)) return false;
    for (uint32_t l = o.succ; l != kNone; l = succ[l].next) {
        uint32_t s = succ[l].op;
        // An increment names the counter it adds to as its predecessor, yet must not hide it;
        // value_of adds it to the total instead. A successor outside the clock has not happened
        // yet from that point of view.
        if (ops[s].action == Action::Inc || !in_clock(s, clock)) continue;
        return false;
    }
    return true;
}

// Lists the concurrent values of a slot in ascending op id, since the chain from head is kept in
// that order. More than one entry is a conflict, and the last entry is the one winner_op returns.
std::vector<uint32_t> DocumentImpl::visible_ops(uint32_t slot, const Clock* clock) const {
    std::vector<uint32_t> out;
    for (uint32_t op = slots[slot].head; op != kNone; op = ops[op].next) {
        if (op_visible(op, clock)) out.push_back(op);
    }
    return out;
}

// The last visible op in the chain has the greatest id and wins. If two actors write the same key
// at counter 5, the actor whose id sorts higher is chosen, whichever change arrived first.
uint32_t DocumentImpl::winner_op(uint32_t slot, const Clock* clock) const {
    uint32_t winner = kNone;
    for (uint32_t op = slots[slot].head; op != kNone; op = ops[op].next) {
        if (op_visible(op, clock)) winner = op;
    }
    return winner;
}

// Marks the given heads and all their ancestors, one byte per change, by walking dependencies with
// an explicit stack so that a long history cannot exhaust the call stack. With strict set an
// unknown head throws; otherwise it is skipped and contributes nothing.
Clock DocumentImpl::clock_for(const Heads& hs, bool strict) const {
    Clock clock(changes.size(), 0);
    std::vector<uint32_t> stack;
    for (const auto& h : hs) {
        const uint32_t c = change_index(h);
        if (c == kNone) {
            if (strict) throw Error(Error::Kind::UnknownHash, "invalid hash " + h.hex());
            continue;
        }
        stack.push_back(c);
    }
    while (!stack.empty()) {
        uint32_t c = stack.back();
        stack.pop_back();
        // A change reached by several paths may be on the stack more than once; it is expanded
        // only the first time.
        if (clock[c]) continue;
        clock[c] = 1;
        for (uint32_t d : deps_of(c)) {
            if (!clock[d]) stack.push_back(d);
        }
    }
    return clock;
}

// The mutex itself cannot be copied, so only the entries are taken, under the lock of the source.
// The clocks are shared and const, which makes the copy cheap.
ClockCache::ClockCache(const ClockCache& other) {
    std::lock_guard<std::mutex> lock(other.mu_);
    entries_ = other.entries_;
}

ClockCache& ClockCache::operator=(const ClockCache& other) {
    if (this == &other) return *this;
    // The entries are copied out under the source's lock and stored under this one's, never
    // holding both. Two threads assigning a pair of caches to each other therefore cannot block
    // one another.
    std::vector<std::pair<Heads, std::shared_ptr<const Clock>>> copy;
    {
        std::lock_guard<std::mutex> lock(other.mu_);
        copy = other.entries_;
    }
    std::lock_guard<std::mutex> lock(mu_);
    entries_ = std::move(copy);
    return *this;
}

std::shared_ptr<const Clock> ClockCache::find(const Heads& key) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first != key) continue;
        // Moves the hit to the back, leaving the others in order. The front is thus the entry
        // unused for longest, which is the one put() drops. With entries A, B, C a hit on A leaves
        // B, C, A.
        std::rotate(it, it + 1, entries_.end());
        return entries_.back().second;
    }
    return nullptr;
}

void ClockCache::put(Heads key, std::shared_ptr<const Clock> clock) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (entries_.size() == kEntries) entries_.erase(entries_.begin());
    entries_.emplace_back(std::move(key), std::move(clock));
}

void ClockCache::clear() const {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.clear();
}

// Locks in the body rather than in an initializer list, so that the three fields are read as one
// consistent set.
SavedCache::SavedCache(const SavedCache& other) {
    std::lock_guard<std::mutex> lock(other.mu_);
    changes_ = other.changes_;
    heads_ = other.heads_;
    bytes_ = other.bytes_;
}

SavedCache& SavedCache::operator=(const SavedCache& other) {
    if (this == &other) return *this;
    // The copy constructor takes and releases the source's lock before this object's lock is
    // taken, so the two are not held together.
    SavedCache copy(other);
    std::lock_guard<std::mutex> lock(mu_);
    changes_ = copy.changes_;
    heads_ = std::move(copy.heads_);
    bytes_ = std::move(copy.bytes_);
    return *this;
}

// Holds a single result, valid only for the same number of changes and the same heads in the same
// order. Anything else counts as a miss; the shared pointer keeps the bytes alive for the caller
// even if put() replaces them.
std::shared_ptr<const std::vector<uint8_t>> SavedCache::find(size_t changes, const std::vector<uint32_t>& heads) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (!bytes_ || changes_ != changes || heads_ != heads) return nullptr;
    return bytes_;
}

void SavedCache::put(size_t changes, std::vector<uint32_t> heads, std::shared_ptr<const std::vector<uint8_t>> bytes) const {
    std::lock_guard<std::mutex> lock(mu_);
    changes_ = changes;
    heads_ = std::move(heads);
    bytes_ = std::move(bytes);
}

std::shared_ptr<const Clock> DocumentImpl::clock_at(const Heads& hs) const {
    // Sorting and removing duplicates makes one key of heads given in different order or twice, so
    // they share a cache entry.
    Heads key = hs;
    std::sort(key.begin(), key.end());
    key.erase(std::unique(key.begin(), key.end()), key.end());
    if (auto hit = clocks.find(key)) return hit;
    // The clock is computed with no lock held. Two readers may both miss and compute it, which
    // costs time but yields equal clocks. An unknown head that makes clock_for throw leaves the
    // cache untouched.
    auto clock = std::make_shared<const Clock>(clock_for(key));
    clocks.put(std::move(key), clock);
    return clock;
}

// Appends the value's bytes to raw and returns its length and type packed in one number, the type
// in the low four bits. Three bytes of a string, type 6, give 3 * 16 + 6 = 54.
uint64_t DocumentImpl::raw_value(uint32_t idx, std::vector<uint8_t>& raw) const {
    const Op& op = ops[idx];
    size_t before = raw.size();
    if (!detail::put_number_value(raw, op.type, op.v)) {
        const auto* p = reinterpret_cast<const uint8_t*>(arena.data()) + op.v.u;
        raw.insert(raw.end(), p, p + op.vlen);
    }
    return static_cast<uint64_t>(raw.size() - before) << 4 | op.type;
}

// Recomputes whether a slot has a visible op now and, only if that changed, moves the counts of
// its object and block by one. nth_visible and list_length rely on those counts, so this must run
// after any change to a slot's op chain or to the successors of its ops.
void DocumentImpl::refresh_slot(uint32_t s) {
    Slot& sl = slots[s];
    bool vis = false;
    for (uint32_t op = sl.head; op != kNone; op = ops[op].next) {
        if (op_visible(op, nullptr)) {
            vis = true;
            break;
        }
    }
    if (vis == sl.visible) return;
    sl.visible = vis;
    Obj& o = objs[sl.obj];
    int d = vis ? 1 : -1;
    o.visible = static_cast<uint32_t>(static_cast<int>(o.visible) + d);
    // Map slots have no block, and neither does a sequence slot that is not placed yet.
    if (sl.block != kNone) {
        Block& b = o.blocks[sl.block];
        b.visible = static_cast<uint32_t>(static_cast<int>(b.visible) + d);
    }
}

// A small map is scanned; its index stays empty until apply_op or FirstChangeBuild adds the
// seventeenth slot and fills it. From then on the index must hold each slot of the map, because a
// miss in it is final.
uint32_t DocumentImpl::map_slot(uint32_t obj, uint32_t key) const {
    const Obj& o = objs[obj];
    if (!o.index.empty()) return o.index.find(key);
    for (uint32_t s : o.slots) {
        if (slots[s].key == key) return s;
    }
    return kNone;
}

// Places a slot after ref_slot, or at the start when that is kNone, then moves right past elements
// with greater ids. If 5 and 3 were both inserted at the head, 4 passes 5 and stops at 3, giving
// 5, 4, 3. Documents that receive the three in another order arrive at the same list.
void DocumentImpl::seq_insert(uint32_t obj, uint32_t slot, uint32_t ref_slot) {
    Obj& o = objs[obj];
    if (o.order.empty()) {
        o.blocks.emplace_back();
        o.order.push_back(0);
    }
    size_t bi = 0, pi = 0;
    if (ref_slot != kNone) {
        // Block ids stay fixed while order lists them in sequence, and rank is a block's position
        // in order. Together they find the position of ref_slot without scanning the blocks before
        // it.
        uint32_t b = slots[ref_slot].block;
        bi = o.blocks[b].rank;
        const auto& bs = o.blocks[b].slots;
        pi = static_cast<size_t>(std::find(bs.begin(), bs.end(), ref_slot) - bs.begin()) + 1;
    }
    // For a sequence slot, key is the index of the op that inserted it, so op_less can compare
    // elements. The new op must already be in ops when this runs.
    uint32_t me = slots[slot].key;
    // Among elements inserted after the same one, greater op ids come first; later
    // elements of a skipped subtree always carry greater ids, so one comparison suffices.
    for (;;) {
        // Steps over ends of blocks, and over empty blocks, which can remain after seq_remove. It
        // stops at the last block, so an insert at the very end goes there.
        while (pi == o.blocks[o.order[bi]].slots.size() && bi + 1 < o.order.size()) {
            ++bi;
            pi = 0;
        }
        const auto& bs = o.blocks[o.order[bi]].slots;
        if (pi == bs.size()) break;
        if (op_less(slots[bs[pi]].key, me)) break;
        ++pi;
    }
    uint32_t bid = o.order[bi];
    auto& bs = o.blocks[bid].slots;
    bs.insert(bs.begin() + static_cast<std::ptrdiff_t>(pi), slot);
    slots[slot].block = bid;
    if (slots[slot].visible) {
        o.blocks[bid].visible++;
    }
    // The upper half moves to a new block placed right after this one in order. The moved slots
    // must learn their new block id and the visible count is divided between the two, or later
    // lookups by index would be off.
    if (bs.size() > kBlockMax) {
        auto nid = static_cast<uint32_t>(o.blocks.size());
        Block nb;
        size_t half = o.blocks[bid].slots.size() / 2;
        nb.slots.assign(o.blocks[bid].slots.begin() + static_cast<std::ptrdiff_t>(half),
                        o.blocks[bid].slots.end());
        o.blocks[bid].slots.resize(half);
        for (uint32_t s : nb.slots) {
            slots[s].block = nid;
            if (slots[s].visible) nb.visible++;
        }
        o.blocks[bid].visible -= nb.visible;
        o.blocks.push_back(std::move(nb));
        o.order.insert(o.order.begin() + static_cast<std::ptrdiff_t>(bi) + 1, nid);
        // Inserting into order shifts the blocks after it, so their ranks are renumbered from the
        // new block on.
        for (size_t k = bi + 1; k < o.order.size(); ++k) o.blocks[o.order[k]].rank = static_cast<uint32_t>(k);
    }
}

// Takes a slot out of its block when its insert is undone. Deleted elements do not come here: they
// keep their place as invisible slots, because other inserts may refer to them.
void DocumentImpl::seq_remove(uint32_t obj, uint32_t slot) {
    Obj& o = objs[obj];
    Block& b = o.blocks[slots[slot].block];
    auto it = std::find(b.slots.begin(), b.slots.end(), slot);
    if (it != b.slots.end()) b.slots.erase(it);
    if (slots[slot].visible) {
        b.visible--;
        o.visible--;
        slots[slot].visible = false;
    }
    slots[slot].block = kNone;
}

// Finds the element at an index by skipping whole blocks on their visible counts. With blocks of 3
// and 4 visible elements, index 5 skips the first, becomes 2, and picks the third visible slot of
// the second. The stored counts describe the current state, so a clock needs the full list
// instead.
uint32_t DocumentImpl::nth_visible(uint32_t obj, size_t index, const Clock* clock) const {
    const Obj& o = objs[obj];
    if (clock != nullptr) {
        auto v = visible_slots(obj, clock);
        return index < v.size() ? v[index] : kNone;
    }
    if (index >= o.visible) return kNone;
    for (uint32_t bid : o.order) {
        const Block& b = o.blocks[bid];
        if (index >= b.visible) {
            index -= b.visible;
            continue;
        }
        for (uint32_t s : b.slots) {
            if (!slots[s].visible) continue;
            if (index == 0) return s;
            --index;
        }
    }
    return kNone;
}

// Returns the whole sequence in document order, invisible slots included, unlike visible_slots.
std::vector<uint32_t> DocumentImpl::all_slots(uint32_t obj) const {
    std::vector<uint32_t> out;
    const Obj& o = objs[obj];
    for (uint32_t bid : o.order) {
        out.insert(out.end(), o.blocks[bid].slots.begin(), o.blocks[bid].slots.end());
    }
    return out;
}

// Without a clock the stored flags answer, and blocks with nothing visible are passed over. With
// one, the flags do not apply and each slot is tested op by op until one is visible.
std::vector<uint32_t> DocumentImpl::visible_slots(uint32_t obj, const Clock* clock) const {
    std::vector<uint32_t> out;
    const Obj& o = objs[obj];
    for (uint32_t bid : o.order) {
        const Block& b = o.blocks[bid];
        if (clock == nullptr && b.visible == 0) continue;
        for (uint32_t s : b.slots) {
            if (clock == nullptr) {
                if (slots[s].visible) out.push_back(s);
            } else {
                for (uint32_t op = slots[s].head; op != kNone; op = ops[op].next) {
                    if (op_visible(op, clock)) {
                        out.push_back(s);
                        break;
                    }
                }
            }
        }
    }
    return out;
}

size_t DocumentImpl::list_length(uint32_t obj, const Clock* clock) const {
    if (clock == nullptr) return objs[obj].visible;
    return visible_slots(obj, clock).size();
}

// Writes the type code and either the number or a place in the arena. That place is an offset and
// not a pointer, so it survives when the arena grows and its buffer moves. scalar_of reads the
// same codes back; both switches must agree.
void DocumentImpl::store_value(Op& op, const Scalar& v) {
    // Strings and bytes go straight to the arena: a change of a whole library stores tens of
    // thousands of them, and a buffer per value would cost more than the copy.
    auto keep = [&](const char* p, size_t n) {
        op.v.u = arena.size();
        op.vlen = static_cast<uint32_t>(n);
        arena.append(p, n);
    };
    switch (v.kind) {
    case ScalarKind::Null: op.type = 0; break;
    // Booleans live in the type code alone, 1 for false and 2 for true, and need no payload.
    case ScalarKind::Bool: op.type = std::get<bool>(v.data) ? 2 : 1; break;
    case ScalarKind::Uint: op.type = 3; op.v.u = std::get<uint64_t>(v.data); break;
    case ScalarKind::Int: op.type = 4; op.v.i = std::get<int64_t>(v.data); break;
    case ScalarKind::F64: op.type = 5; op.v.f = std::get<double>(v.data); break;
    case ScalarKind::Counter: op.type = 8; op.v.i = std::get<int64_t>(v.data); break;
    case ScalarKind::Timestamp: op.type = 9; op.v.i = std::get<int64_t>(v.data); break;
    case ScalarKind::Str: {
        op.type = 6;
        const auto& s = std::get<std::string>(v.data);
        keep(s.data(), s.size());
        break;
    }
    case ScalarKind::Bytes:
    case ScalarKind::Unknown: {
        // An unknown type keeps only the low four bits of its code, the room raw_value leaves for
        // the type below the length.
        op.type = v.kind == ScalarKind::Bytes ? 7 : static_cast<uint8_t>(v.type_code & 15);
        const auto& b = std::get<std::vector<uint8_t>>(v.data);
        keep(reinterpret_cast<const char*>(b.data()), b.size());
        break;
    }
    }
}

Scalar DocumentImpl::scalar_of(uint32_t idx) const {
    const Op& op = ops[idx];
    auto bytes = [&]() {
        const auto* p = reinterpret_cast<const uint8_t*>(arena.data()) + op.v.u;
        return std::vector<uint8_t>(p, p + op.vlen);
    };
    switch (op.type) {
    case 0: return Scalar::null();
    case 1: return Scalar::boolean(false);
    case 2: return Scalar::boolean(true);
    case 3: return Scalar::uint(op.v.u);
    case 4: return Scalar::integer(op.v.i);
    case 5: return Scalar::f64(op.v.f);
    case 6: return Scalar::str(std::string(arena.data() + op.v.u, op.vlen));
    case 7: return Scalar::bytes(bytes());
    case 8: return Scalar::counter(op.v.i);
    case 9: return Scalar::timestamp(op.v.i);
    default: return Scalar::unknown(op.type, bytes());
    }
}

// Returns a reference for a make op and a scalar otherwise. A counter is its starting value plus
// the increments in the clock: one set to 10 with increments of 3 and -1 reads 12, but 13 at heads
// that include only the first increment.
Value DocumentImpl::value_of(uint32_t idx, const Clock* clock) const {
    const Op& op = ops[idx];
    if (is_make(op.action)) {
        auto obj = static_cast<uint32_t>(op.v.u);
        return ObjRef{objs[obj].type, obj_id(obj)};
    }
    Scalar s = scalar_of(idx);
    if (s.kind == ScalarKind::Counter) {
        int64_t total = op.v.i;
        for (uint32_t l = op.succ; l != kNone; l = succ[l].next) {
            uint32_t inc = succ[l].op;
            if (ops[inc].action == Action::Inc && in_clock(inc, clock)) {
                // Added as unsigned numbers so that a total past the range of int64_t wraps
                // around; signed overflow would be undefined behaviour.
                total = static_cast<int64_t>(static_cast<uint64_t>(total) +
                                             static_cast<uint64_t>(ops[inc].v.i));
            }
        }
        s.data = total;
    }
    return s;
}

// Adds one op that its caller has already checked: n.obj, n.elem and n.pred must be valid indexes,
// and n.value must point to a scalar unless the op makes an object. The Undo entry records which
// of the steps took place, and unapply_last reverses them in the opposite order.
void DocumentImpl::apply_op(NewOp&& n) {
    auto idx = static_cast<uint32_t>(ops.size());
    Op op;
    op.counter = n.counter;
    op.actor = n.actor;
    op.obj = n.obj;
    op.action = n.action;
    op.insert = n.insert;
    op.expand = n.expand;
    op.mark_name = n.mark_name;
    op.change = n.change;
    op.ref = n.insert ? n.elem : kNone;
    Undo u{false, false, false, kNone, 0, max_op};
    if (!is_make(n.action)) {
        store_value(op, *n.value);
    }
    bool seq = is_seq(objs[n.obj].type);
    uint32_t slot = kNone;
    if (!seq) {
        slot = map_slot(n.obj, n.key);
        if (slot == kNone) {
            slot = static_cast<uint32_t>(slots.size());
            slots.push_back(Slot{n.obj, n.key, kNone, false, kNone});
            Obj& o = objs[n.obj];
            o.slots.push_back(slot);
            if (!o.index.empty()) {
                o.index.emplace(n.key, slot);
            } else if (o.slots.size() > 16) {
                for (uint32_t s : o.slots) o.index.emplace(slots[s].key, s);
            }
            u.new_slot = true;
        }
    } else if (n.insert) {
        slot = static_cast<uint32_t>(slots.size());
        slots.push_back(Slot{n.obj, idx, kNone, false, kNone});
        u.new_slot = true;
    } else {
        // An update or delete writes to the slot of the element it names; only an insert creates a
        // slot in a sequence.
        slot = ops[n.elem].slot;
    }
    op.slot = slot;
    if (is_make(n.action)) {
        // Must precede the push into ops, because add_object writes the new object's index into
        // the local op, which is then copied.
        add_object(op, idx);
        u.new_obj = true;
    }
    // The op goes into the array before the slot is placed or linked: seq_insert and op_less below
    // both read it by its index.
    ops.push_back(op);
    if (seq && n.insert) {
        seq_insert(n.obj, slot, n.elem == kNone ? kNone : ops[n.elem].slot);
        u.in_seq = true;
    }
    if (n.action != Action::Del) {
        // Inserts into the slot's chain by ascending op id. An op arriving late from another actor
        // may belong in the middle; visible_ops and winner_op depend on this order. A Del is not
        // linked, as it only acts through the successor links.
        uint32_t* link = &slots[slot].head;
        while (*link != kNone && op_less(*link, idx)) link = &ops[*link].next;
        ops[idx].next = *link;
        *link = idx;
        // Serves as a flag only: anything but kNone tells unapply_last that the op was linked into
        // its slot.
        u.slot_pos = 1;
    }
    for (uint32_t p : n.pred) {
        // Successor links form a list per op, threaded through one shared array, with the newest
        // in front. The owner is stored too, so that undo can pop a link and restore its op
        // without a search.
        succ.push_back(SuccLink{idx, ops[p].succ, p});
        ops[p].succ = static_cast<uint32_t>(succ.size() - 1);
    }
    u.npred = static_cast<uint32_t>(n.pred.size());
    refresh_slot(slot);
    for (uint32_t p : n.pred) {
        if (ops[p].slot != slot) refresh_slot(ops[p].slot);
    }
    if (n.counter > max_op) max_op = n.counter;
    undo_log.push_back(u);
}

// Reverses the newest op. Whatever it added is last in its array, so popping is enough, provided
// undo runs strictly from the newest op backwards. Interned keys and actors and the bytes in the
// arena stay.
void DocumentImpl::unapply_last() {
    Undo u = undo_log.back();
    undo_log.pop_back();
    auto idx = static_cast<uint32_t>(ops.size() - 1);
    uint32_t slot = ops[idx].slot;
    uint32_t obj = ops[idx].obj;
    for (uint32_t k = 0; k < u.npred; ++k) {
        SuccLink l = succ.back();
        succ.pop_back();
        // Links come off in the reverse of the order they went on, so restoring next brings each
        // owner's list back to what it was.
        ops[l.owner].succ = l.next;
        refresh_slot(ops[l.owner].slot);
    }
    if (u.slot_pos != kNone) {
        uint32_t* link = &slots[slot].head;
        while (*link != idx) link = &ops[*link].next;
        *link = ops[idx].next;
    }
    // With the op unlinked, a slot it created has no ops left. Refreshing here takes it out of the
    // visible counts before seq_remove drops it from its block and it is popped.
    refresh_slot(slot);
    if (u.in_seq) seq_remove(obj, slot);
    if (u.new_slot) {
        if (!is_seq(objs[obj].type)) {
            Obj& o = objs[obj];
            o.slots.pop_back();
            o.index.erase(slots[slot].key);
        }
        slots.pop_back();
    }
    if (u.new_obj) objs.pop_back();
    ops.pop_back();
    max_op = u.prev_max_op;
}

// The number of recorded changes of the actor, which equals its last seq because changes are
// accepted only in order, with no gaps. An unknown actor gives 0.
uint64_t DocumentImpl::actor_seq(uint32_t actor) const {
    return actor < actor_changes.size() ? actor_changes[actor].size() : 0;
}

// An open-addressed hash table of change indexes, probed linearly from the tag. The tag filters
// most mismatches before full hashes are compared. The search ends at an empty place, which must
// exist; insert keeps at least a quarter of the table free.
uint32_t ChangeIndex::find(const ChangeHash& h, const std::vector<Change>& changes) const {
    if (slots_.empty()) return kNone;
    const size_t mask = slots_.size() - 1;
    const uint32_t tag = tag_of(h);
    for (size_t at = tag & mask;; at = (at + 1) & mask) {
        const Slot& s = slots_[at];
        if (s.change == kNone) return kNone;
        if (s.tag == tag && changes[s.change].hash() == h) return s.change;
    }
}

// changes[i] must already be in the vector, as its hash is read from there. Returns false and adds
// nothing when an equal hash is present.
bool ChangeIndex::insert(uint32_t i, const std::vector<Change>& changes) {
    if (find(changes[i].hash(), changes) != kNone) return false;
    // Grows before the table is more than three quarters full: 16 places take 12 entries, and the
    // thirteenth, 13 * 4 > 16 * 3, doubles it to 32. The size stays a power of two because places
    // are found by masking.
    if ((size_ + 1) * 4 > slots_.size() * 3) grow(std::max<size_t>(16, slots_.size() * 2));
    const size_t mask = slots_.size() - 1;
    const uint32_t tag = tag_of(changes[i].hash());
    size_t at = tag & mask;
    while (slots_[at].change != kNone) at = (at + 1) & mask;
    slots_[at] = Slot{i, tag};
    ++size_;
    return true;
}

// Removes an entry without leaving a marker, closing the gap instead so that searches may still
// stop at the first empty place. The entry must be present and changes[i] must still exist, which
// is why pop_change calls this first.
void ChangeIndex::erase(uint32_t i, const std::vector<Change>& changes) {
    const size_t mask = slots_.size() - 1;
    size_t hole = tag_of(changes[i].hash()) & mask;
    while (slots_[hole].change != i) hole = (hole + 1) & mask;
    // Later entries of the run move back into the hole unless their own place lies after it.
    for (size_t at = (hole + 1) & mask; slots_[at].change != kNone; at = (at + 1) & mask) {
        const size_t home = slots_[at].tag & mask;
        // An entry may stay if its own place lies after the hole and up to where it is now,
        // counted around the table's end. With the hole at 3, an entry at 5 stays if its place is
        // 4 or 5 and moves if it is 3. With the hole at 14, one at 1 stays if its place is 15, 0
        // or 1.
        const bool stays = hole <= at ? hole < home && home <= at : hole < home || home <= at;
        if (stays) continue;
        slots_[hole] = slots_[at];
        hole = at;
    }
    slots_[hole] = Slot{};
    --size_;
}

// Picks the smallest power of two, at least 16, that holds n entries within the load limit. For
// 100 entries 128 is too small, as 384 < 400, so it takes 256. The table is never shrunk here.
void ChangeIndex::reserve(size_t n) {
    size_t want = 16;
    while (want * 3 < n * 4) want *= 2;
    if (want > slots_.size()) grow(want);
}

// Places the entries anew by their stored tags, so no hash has to be read again. The new size must
// be a power of two with room for all of them.
void ChangeIndex::grow(size_t n) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(n, Slot{});
    const size_t mask = n - 1;
    for (const Slot& s : old) {
        if (s.change == kNone) continue;
        size_t at = s.tag & mask;
        while (slots_[at].change != kNone) at = (at + 1) & mask;
        slots_[at] = s;
    }
}

// Appends dependencies as indexes to one array shared by all changes. The caller notes the array's
// size in deps_at beforehand, and must call this before add_info, which reads them through
// deps_of.
void DocumentImpl::add_deps(std::span<const ChangeHash> deps) {
    for (const auto& h : deps) {
        const uint32_t c = change_index(h);
        if (c == kNone) throw std::out_of_range("dependency " + h.hex() + " not in the document");
        change_deps.push_back(c);
    }
}

// Makes a change part of the graph: its dependencies stop being heads and it becomes one. With
// heads 3 and 4, a change depending on both leaves only the new one, and one depending on 3 alone
// leaves 4 and the new one.
void DocumentImpl::add_info(const ChangeInfo& ci) {
    auto idx = static_cast<uint32_t>(info.size());
    info.push_back(ci);
    for (uint32_t d : deps_of(idx)) {
        auto it = std::find(heads.begin(), heads.end(), d);
        if (it != heads.end()) heads.erase(it);
    }
    heads.push_back(idx);
    actor_changes[ci.actor].push_back(idx);
}

// The change must be pushed before it is indexed, because the index reads the hash out of the
// vector.
void DocumentImpl::add_recorded(const Change& c) {
    changes.push_back(c);
    by_hash.insert(static_cast<uint32_t>(changes.size() - 1), changes);
}

void DocumentImpl::add_change(const Change& c, const ChangeInfo& ci) {
    add_info(ci);
    add_recorded(c);
}

// Drops the newest change from the index, its actor's list, the dependencies and both arrays. It
// does not restore heads; apply_batch puts back the copy it made.
void DocumentImpl::pop_change() {
    by_hash.erase(static_cast<uint32_t>(changes.size() - 1), changes);
    actor_changes[info.back().actor].pop_back();
    change_deps.resize(info.back().deps_at);
    changes.pop_back();
    info.pop_back();
}

// Sorted, so that the same heads give the same list whatever order the changes arrived in.
Heads DocumentImpl::head_hashes() const {
    Heads out;
    out.reserve(heads.size());
    for (uint32_t h : heads) out.push_back(changes[h].hash());
    std::sort(out.begin(), out.end());
    return out;
}

// Adds one change whose dependencies are already present. pre and pre_table hand in ops already
// decoded and their actor table; otherwise both come from the change. It does not clean up after a
// failure: the change is recorded before its ops are applied, and apply_batch undoes the partial
// work.
void DocumentImpl::apply_change(const Change& c, std::vector<ChangeOp>* pre,
                                const std::vector<uint32_t>* pre_table) {
    // A first change decoded to be applied at once comes with its op set built; an empty
    // document takes that over instead of applying the ops one by one. Any other document lets
    // it go here: the change stays in the document, and the set must not stay with it. So do
    // ops kept from the decode, once they are in.
    std::unique_ptr<Change::Kept> kept;
    if (pre == nullptr) {
        kept = c.take_kept();
        if (kept && kept->built && c.seq() == 1 && c.deps().empty() && pristine()) {
            take_built(c, std::move(*kept->built));
            return;
        }
        if (kept) kept->built.reset();
    }
    uint32_t actor = intern_actor(c.actor());
    uint64_t have = actor_seq(actor);
    // Changes of one actor must arrive with seq 1, 2, 3 and so on. A seq already held is a
    // conflict, and one too far ahead is a decoding error.
    if (c.seq() <= have) {
        throw Error(Error::Kind::Conflict, "duplicate seq " + std::to_string(c.seq()) +
                                               " for actor " + c.actor().hex());
    }
    if (c.seq() != have + 1) {
        detail::decode_error("change " + c.hash().hex() + " skips a seq of its actor");
    }
    if (have > 0) {
        const auto& prev = info[actor_changes[actor].back()];
        // An actor's ranges of op counters must not overlap, because find_op relies on them being
        // ordered. If the previous change starts at 5 with 3 ops, it covers 5 to 7 and this one
        // may start at 8 or later.
        if (c.start_op() < prev.start_op + prev.nops) {
            detail::decode_error("change " + c.hash().hex() + " reuses op ids of its actor");
        }
    }
    std::vector<ChangeOp> decoded;
    if (pre == nullptr) decoded = kept && kept->ops ? std::move(*kept->ops) : c.ops();
    kept.reset();
    std::vector<ChangeOp>& cops = pre != nullptr ? *pre : decoded;
    std::vector<uint32_t> own_table;
    if (pre_table == nullptr) {
        // Ops name actors by their place in the change's own table; this maps those places to the
        // document's indexes.
        for (const auto& a : c.actors()) own_table.push_back(intern_actor(a));
    }
    const std::vector<uint32_t>& table = pre_table != nullptr ? *pre_table : own_table;

    ChangeInfo ci;
    ci.actor = actor;
    ci.first_op = static_cast<uint32_t>(ops.size());
    ci.nops = static_cast<uint32_t>(cops.size());
    ci.start_op = c.start_op();
    ci.deps_at = static_cast<uint32_t>(change_deps.size());
    add_deps(c.deps());
    auto cidx = static_cast<uint32_t>(changes.size());
    // Recorded before its ops are applied, since an op may refer to an earlier op of the same
    // change and find_op reaches it only through info and actor_changes.
    add_change(c, ci);
    apply_ops(actor, c.start_op(), cidx, cops, table, [&](const std::string& what) {
        detail::decode_error("invalid op in change " + c.hash().hex() + ": " + what);
    });
}

// For a change whose encoded form is produced on demand: encoded() is called only to name the hash
// in an error, or at the end, once the ops are in.
void DocumentImpl::apply_change_encoding(const ChangeMeta& meta, const std::vector<ChangeOp>& cops,
                                         const std::vector<uint32_t>& table,
                                         const std::function<const Change&()>& encoded) {
    // The checks of apply_change; the hash its messages name is the encoder's to give.
    uint32_t actor = intern_actor(meta.actor);
    uint64_t have = actor_seq(actor);
    if (meta.seq != have + 1) {
        detail::decode_error("change " + encoded().hash().hex() + " skips a seq of its actor");
    }
    if (have > 0) {
        const auto& prev = info[actor_changes[actor].back()];
        if (meta.start_op < prev.start_op + prev.nops) {
            detail::decode_error("change " + encoded().hash().hex() + " reuses op ids of its actor");
        }
    }
    ChangeInfo ci;
    ci.actor = actor;
    ci.first_op = static_cast<uint32_t>(ops.size());
    ci.nops = static_cast<uint32_t>(cops.size());
    ci.start_op = meta.start_op;
    ci.deps_at = static_cast<uint32_t>(change_deps.size());
    add_deps(meta.deps);
    auto cidx = static_cast<uint32_t>(changes.size());
    // Recorded as add_change does, all but the change itself: its ops find one another
    // through info and actor_changes, and nothing of them looks at its hash or bytes.
    add_info(ci);
    apply_ops(actor, meta.start_op, cidx, cops, table, [&](const std::string& what) {
        detail::decode_error("invalid op in change " + encoded().hash().hex() + ": " + what);
    });
    add_recorded(encoded());
}

// Resolves each op's references, checks them against the state built so far, and passes it to
// apply_op. Ops must go one at a time, since a later one may use an object or element made by an
// earlier one. bad must not return, as the code after it uses the index it rejected.
void DocumentImpl::apply_ops(uint32_t actor, uint64_t start_op, uint32_t cidx, const std::vector<ChangeOp>& cops,
                             const std::vector<uint32_t>& table,
                             const std::function<void(const std::string&)>& bad) {
    // Room for what the ops can add at most, grown as the op array is: a change of a whole
    // library adds hundreds of thousands of slots and tens of thousands of objects, and each
    // regrowth of the object array moves every object's own vectors and index.
    auto make_room = [](auto& v, size_t more) {
        // Reserves at least double the old capacity, because exact reservations over many small
        // changes would move the array at each of them.
        if (v.capacity() < v.size() + more) v.reserve(std::max(v.size() + more, v.capacity() * 2));
    };
    size_t makes = 0, preds = 0;
    for (const auto& cop : cops) {
        makes += is_make(cop.action) ? 1 : 0;
        preds += cop.pred.size();
    }
    make_room(ops, cops.size());
    make_room(slots, cops.size());
    make_room(objs, makes);
    make_room(succ, preds);
    auto lookup = [&](const OpRef& r) { return find_op(table[r.actor], r.counter); };
    for (size_t k = 0; k < cops.size(); ++k) {
        const auto& cop = cops[k];
        NewOp n{start_op + k, actor, 0, 0, kNone, cop.action, cop.insert, cop.expand,
                kNone, &cop.value, {}, cidx};
        // A counter of 0 names no op: here it means the root map, and for elem below the head of
        // the sequence.
        if (cop.obj.counter != 0) {
            uint32_t o = lookup(cop.obj);
            if (o == kNone || !is_make(ops[o].action)) bad("unknown object");
            n.obj = static_cast<uint32_t>(ops[o].v.u);
        }
        ObjType t = objs[n.obj].type;
        uint32_t target = kNone;  // slot the op writes to
        if (is_seq(t)) {
            if (cop.key) bad("map key in a sequence");
            if (cop.elem.counter != 0) {
                uint32_t e = lookup(cop.elem);
                // The element must be an insert in this very object; a reference into another list
                // would give the op a slot that belongs elsewhere.
                if (e == kNone || !ops[e].insert || ops[e].obj != n.obj) bad("unknown element");
                n.elem = e;
                target = ops[e].slot;
            } else if (!cop.insert) {
                bad("update of the list head");
            }
        } else {
            if (!cop.key || cop.insert) bad("sequence op in a map");
            n.key = intern_key(*cop.key);
            target = map_slot(n.obj, n.key);
        }
        if (cop.mark_name) n.mark_name = intern_key(*cop.mark_name);
        for (const auto& p : cop.pred) {
            uint32_t po = lookup(p);
            // Predecessors must lie in the slot being written. An insert opens a new slot and so
            // can have none, and neither can the first write to a map key, where target is kNone.
            if (po == kNone || cop.insert || ops[po].slot != target || target == kNone) {
                bad("unknown pred");
            }
            n.pred.push_back(po);
        }
        if (cop.action == Action::Mark && !cop.insert) bad("mark that is not an insert");
        apply_op(std::move(n));
    }
}

// The counterpart of store_value for a value still in its encoded form: strings, bytes and unknown
// types go to the arena, and the rest is copied as a number.
void DocumentImpl::store_raw_value(Op& op, const detail::RawValue& v) {
    op.type = v.type;
    if (v.type == 6 || v.type == 7 || v.type > 9) {
        op.v.u = arena.size();
        op.vlen = static_cast<uint32_t>(v.bytes.size());
        arena.append(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
    } else {
        op.v.u = v.v.u;
    }
}

// Links both ways: the op gets the object's index, which resolve_obj follows, and the object gets
// the op's index, which obj_id follows. The op must be stored after this call, or it would lack
// the index.
void DocumentImpl::add_object(Op& make, uint32_t op) {
    make.v.u = objs.size();
    Obj child;
    child.type = made_type(make.action);
    child.op = op;
    objs.push_back(std::move(child));
}

// Tells whether the arrays may be replaced as a whole. Stricter than having no changes: a document
// on which a transaction was opened has its actor interned and no longer qualifies, even after a
// rollback.
bool DocumentImpl::pristine() const {
    return changes.empty() && queue.empty() && !tx.open && ops.empty() && actors.empty() && keys.empty() &&
           arena.empty() && slots.empty() && succ.empty() && objs.size() == 1 && objs[0].slots.empty() &&
           undo_log.empty();
}

// Replaces the whole state but keeps this document's own actor, since the built one was given a
// random one. finish() already filled info, heads and actor_changes, so only the change and its
// hash remain to be recorded.
void DocumentImpl::take_built(const Change& c, DocumentImpl&& built) {
    ActorId me = std::move(self);
    *this = std::move(built);
    self = std::move(me);
    clocks.clear();
    add_recorded(c);
}

// Flattens the insertion trees of a first change into lists. If 1 is inserted at the head and then
// 2 and 3 each after 1, the first child of 1 is 3, whose sibling is 2, so the order is 1, 3, 2, as
// seq_insert would give.
void DocumentImpl::order_lists_from_tree(const std::vector<uint32_t>& head_child,
                                         const std::vector<uint32_t>& first_child,
                                         const std::vector<uint32_t>& next_sibling) {
    std::vector<uint32_t> order, stack;
    for (uint32_t oi = 0; oi < objs.size(); ++oi) {
        if (!is_seq(objs[oi].type) || head_child[oi] == kNone) continue;
        order.clear();
        stack.clear();
        // Depth first: an element, then what was inserted after it, then its next sibling.
        uint32_t cur = head_child[oi];
        while (cur != kNone || !stack.empty()) {
            if (cur == kNone) {
                cur = stack.back();
                stack.pop_back();
                continue;
            }
            order.push_back(ops[cur].slot);
            // The sibling waits on the stack while the element's own subtree is written. An
            // explicit stack matters because typed text forms a chain as deep as it is long.
            if (next_sibling[cur] != kNone) stack.push_back(next_sibling[cur]);
            cur = first_child[cur];
        }
        lay_out_sequence(oi, order);
    }
}

void DocumentImpl::lay_out_sequence(uint32_t obj, const std::vector<uint32_t>& sequence) {
    Obj& o = objs[obj];
    // Rounds up, so a remainder gets a block of its own. Visible counts are not set here; finish()
    // adds them once each slot knows its block.
    const size_t nblocks = (sequence.size() + kLoadedBlock - 1) / kLoadedBlock;
    o.order.resize(nblocks);
    o.blocks.resize(nblocks);
    for (uint32_t b = 0; b < nblocks; ++b) {
        o.order[b] = o.blocks[b].rank = b;
        const size_t from = b * kLoadedBlock, to = std::min(sequence.size(), from + kLoadedBlock);
        o.blocks[b].slots.assign(sequence.begin() + static_cast<std::ptrdiff_t>(from),
                                 sequence.begin() + static_cast<std::ptrdiff_t>(to));
        for (size_t k = from; k < to; ++k) slots[sequence[k]].block = b;
    }
}

// Builds the op set of an actor's first change directly, without the undo entries, ordered inserts
// and repeated refreshes of apply_op. This works because such a change has ids that only grow and
// nothing before it to refer to.
FirstChangeBuild::FirstChangeBuild(uint64_t start_op, const std::vector<ActorId>& actors)
    : d_(std::make_unique<DocumentImpl>()), start_op_(start_op) {
    // As apply_change interns them: the change's own actor, then its table in order.
    d_->intern_actor(actors.front());
    for (const auto& a : actors) table_.push_back(d_->intern_actor(a));
    head_child_.push_back(kNone);  // the root
}

void FirstChangeBuild::reserve(size_t n) {
    d_->ops.reserve(n);
    d_->slots.reserve(n);
    // A library's objects are a fraction of its ops; moving them all as the array grows, each
    // with its own arrays, would cost more than the room.
    d_->objs.reserve(n / 4 + 1);
    slot_tail_.reserve(n);
    superseded_.reserve(n);
    first_child_.reserve(n);
    next_sibling_.reserve(n);
}

// Remembers for each key the one that came after it last time. Once maps with keys a, b, c have
// been seen, b is guessed after a and confirmed by one string comparison; a wrong guess falls back
// to the hash lookup and is replaced.
uint32_t FirstChangeBuild::intern_key(std::string_view k) {
    // The maps of a library repeat the same keys in the same order: the key that followed the
    // last one before is tried first.
    if (last_key_ != kNone && last_key_ < follow_.size()) {
        const uint32_t guess = follow_[last_key_];
        if (guess != kNone && d_->keys[guess] == k) return last_key_ = guess;
    }
    const uint32_t id = d_->intern_key(k);
    if (follow_.size() < d_->keys.size()) follow_.resize(d_->keys.size(), kNone);
    if (last_key_ != kNone) follow_[last_key_] = id;
    return last_key_ = id;
}

uint32_t FirstChangeBuild::lookup(const OpRef& r) const {
    // find_op in a document holding only the ops of this change applied so far.
    if (r.actor >= table_.size() || table_[r.actor] != 0 || r.counter < start_op_) return kNone;
    const uint64_t off = r.counter - start_op_;
    return off < d_->ops.size() ? static_cast<uint32_t>(off) : kNone;
}

// Checks and adds one op; calls must come in op order, as ids are derived from the count so far. A
// failed check throws nothing: it sets failed_, later calls do nothing, and finish() returns null.
void FirstChangeBuild::op(const detail::OpView& cop) {
    if (failed_) return;
    DocumentImpl& d = *d_;
    // The checks of apply_ops, in its order.
    uint32_t obj = 0;
    if (cop.obj.counter != 0) {
        const uint32_t o = lookup(cop.obj);
        if (o == kNone || !is_make(d.ops[o].action)) {
            failed_ = true;
            return;
        }
        obj = static_cast<uint32_t>(d.ops[o].v.u);
    }
    const bool seq = is_seq(d.objs[obj].type);
    uint32_t target = kNone, elem = kNone, key = 0;
    if (seq) {
        if (cop.key) {
            failed_ = true;
            return;
        }
        if (cop.elem.counter != 0) {
            elem = lookup(cop.elem);
            if (elem == kNone || !d.ops[elem].insert || d.ops[elem].obj != obj) {
                failed_ = true;
                return;
            }
            target = d.ops[elem].slot;
        } else if (!cop.insert) {
            failed_ = true;
            return;
        }
    } else {
        if (!cop.key || cop.insert) {
            failed_ = true;
            return;
        }
        key = intern_key(*cop.key);
        target = d.map_slot(obj, key);
    }
    uint32_t mark = kNone;
    if (cop.mark_name) mark = intern_key(*cop.mark_name);
    preds_.clear();
    for (const auto& p : cop.pred) {
        const uint32_t po = lookup(p);
        if (po == kNone || cop.insert || d.ops[po].slot != target || target == kNone) {
            failed_ = true;
            return;
        }
        preds_.push_back(po);
    }
    if (cop.action == Action::Mark && !cop.insert) {
        failed_ = true;
        return;
    }

    // What apply_op does with it; the list's order waits for the end.
    const auto idx = static_cast<uint32_t>(d.ops.size());
    Op op;
    op.counter = start_op_ + idx;
    op.actor = 0;
    op.obj = obj;
    op.action = cop.action;
    op.insert = cop.insert;
    op.expand = cop.expand;
    op.mark_name = mark;
    op.change = 0;
    op.ref = cop.insert ? elem : kNone;
    if (!is_make(cop.action)) d.store_raw_value(op, cop.value);
    uint32_t slot = kNone;
    // target already holds the result of map_slot, so unlike apply_op this needs no second lookup.
    if (!seq) {
        slot = target;
        if (slot == kNone) {
            slot = static_cast<uint32_t>(d.slots.size());
            d.slots.push_back(Slot{obj, key, kNone, false, kNone});
            slot_tail_.push_back(kNone);
            Obj& o = d.objs[obj];
            // Most maps of a library hold a handful of keys: room for them at once.
            if (o.slots.empty()) o.slots.reserve(16);
            o.slots.push_back(slot);
            if (!o.index.empty()) {
                o.index.emplace(key, slot);
            } else if (o.slots.size() > 16) {
                for (uint32_t s : o.slots) o.index.emplace(d.slots[s].key, s);
            }
        }
    } else if (cop.insert) {
        slot = static_cast<uint32_t>(d.slots.size());
        d.slots.push_back(Slot{obj, idx, kNone, false, kNone});
        slot_tail_.push_back(kNone);
    } else {
        slot = target;
    }
    op.slot = slot;
    if (is_make(cop.action)) {
        d.add_object(op, idx);
        // head_child_ is indexed by object and slot_tail_ by slot, so each must grow together with
        // its array. The three arrays pushed below follow ops in the same way.
        head_child_.push_back(kNone);
    }
    d.ops.push_back(op);
    superseded_.push_back(0);
    first_child_.push_back(kNone);
    next_sibling_.push_back(kNone);
    if (seq && cop.insert) {
        // Every element here so far has a smaller id than this one, so it comes first among
        // those inserted at the same place.
        uint32_t& place = elem == kNone ? head_child_[obj] : first_child_[elem];
        next_sibling_[idx] = place;
        place = idx;
    }
    if (cop.action != Action::Del) {
        // Its id is the greatest so far: the slot's last.
        uint32_t& tail = slot_tail_[slot];
        if (tail == kNone) {
            d.slots[slot].head = idx;
        } else {
            d.ops[tail].next = idx;
        }
        tail = idx;
    }
    for (uint32_t p : preds_) {
        d.succ.push_back(SuccLink{idx, d.ops[p].succ, p});
        d.ops[p].succ = static_cast<uint32_t>(d.succ.size() - 1);
        // Notes that the op has been replaced, which finish() uses in place of walking successor
        // links. Increments do not count, as in op_visible.
        if (cop.action != Action::Inc) superseded_[p] = 1;
    }
    // Ids rise by one per op, so the latest is the greatest and no comparison is needed.
    d.max_op = op.counter;
}

// Completes the document and hands it over, leaving the builder empty. The lists must be laid out
// first, as the count per block below needs each slot's block.
std::unique_ptr<DocumentImpl> FirstChangeBuild::finish() {
    if (failed_) return nullptr;
    DocumentImpl& d = *d_;
    d.order_lists_from_tree(head_child_, first_child_, next_sibling_);
    // What refresh_slot finds for each slot.
    for (Slot& sl : d.slots) {
        bool vis = false;
        for (uint32_t op = sl.head; op != kNone && !vis; op = d.ops[op].next) {
            vis = carries_value(d.ops[op].action) && superseded_[op] == 0;
        }
        if (!vis) continue;
        sl.visible = true;
        Obj& o = d.objs[sl.obj];
        ++o.visible;
        if (sl.block != kNone) ++o.blocks[sl.block].visible;
    }
    ChangeInfo ci;
    ci.actor = 0;
    ci.first_op = 0;
    ci.nops = static_cast<uint32_t>(d.ops.size());
    ci.start_op = start_op_;
    // Records the change as index 0, the value each op already carries, and makes it the only
    // head. The change itself is added later by take_built.
    d.info.push_back(ci);
    d.heads.push_back(0);
    d.actor_changes[0].push_back(0);
    return std::move(d_);
}

void DocumentImpl::reserve_changes(size_t more) {
    // A batch that adds a good part of the history (a catch-up of thousands) is given exactly
    // its room, which the history then keeps; smaller ones grow the arrays as pushes do.
    const size_t n = changes.size();
    // With 8000 changes held, a batch of 999 is left to normal growth and one of 1000 gets its
    // room reserved. Exact reservations for small batches would copy the history each time.
    if (more * 8 < n) return;
    auto room = [&](auto& v, size_t want) {
        if (v.capacity() < want) v.reserve(want);
    };
    room(changes, n + more);
    room(info, n + more);
    room(change_deps, change_deps.size() + more);
    by_hash.reserve(n + more);
}

// Applies changes in any order, all or nothing. For a chain A, B, C given as C, B, A, the first
// two are queued, A is applied, and draining then finds B ready and after it C. Changes still
// lacking a dependency stay queued, which is not an error.
void DocumentImpl::apply_batch(const std::vector<Change>& in) {
    size_t nch = changes.size();
    size_t ndeps = change_deps.size();
    size_t nundo = undo_log.size();
    auto heads0 = heads;
    auto queue0 = queue;
    // A document empty before the batch may take a first change's op set whole, which leaves no
    // undo entries: a failure later in the batch puts this copy back instead.
    std::unique_ptr<DocumentImpl> empty_before;
    if (pristine()) empty_before = std::make_unique<DocumentImpl>(*this);
    reserve_changes(in.size());
    auto ready = [&](const Change& c) {
        const HashList deps = c.deps();
        return std::all_of(deps.begin(), deps.end(), [&](const ChangeHash& d) { return has_change(d); });
    };
    auto drain = [&]() {
        bool progress = true;
        // Applying one change can make another ready that was passed earlier in the queue, so
        // passes repeat until one applies nothing.
        while (progress && !queue.empty()) {
            progress = false;
            for (size_t i = 0; i < queue.size(); ++i) {
                bool applied = has_change(queue[i].hash());
                if (!applied && !ready(queue[i])) continue;
                // Copied before the erase, which would otherwise destroy the change still to be
                // applied.
                Change c = queue[i];
                queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
                queued.erase(c.hash());
                // Undoes the step of the loop, since the next change has moved into this place. At
                // 0 the unsigned index wraps around and the increment brings it back to 0.
                --i;
                if (applied) continue;
                apply_change(c);
                progress = true;
            }
        }
    };
    try {
        for (const auto& c : in) {
            if (has_change(c.hash()) || queued.count(c.hash())) continue;
            // This change is not held, so an equal or lower seq means that the actor issued two
            // different changes with one number. It is refused here, before it could be queued.
            if (auto a = find_actor(c.actor()); a && c.seq() <= actor_seq(*a)) {
                throw Error(Error::Kind::Conflict, "duplicate seq " + std::to_string(c.seq()) +
                                                       " for actor " + c.actor().hex());
            }
            if (ready(c)) {
                apply_change(c);
                drain();
            } else {
                queue.push_back(c);
                queued.insert(c.hash());
            }
        }
        drain();
    } catch (...) {
        // Any failure, whatever its type, must leave the document as it was before the batch:
        // undo every op and change applied so far, then let the error go on to the caller.
        if (empty_before) {
            *this = std::move(*empty_before);
            throw;
        }
        while (undo_log.size() > nundo) unapply_last();
        while (changes.size() > nch) pop_change();
        // apply_change appends dependencies before it records the change, so a failure in between
        // leaves entries that belong to no change; this cuts them off.
        change_deps.resize(ndeps);
        heads = std::move(heads0);
        queue = std::move(queue0);
        queued.clear();
        for (const auto& q : queue) queued.insert(q.hash());
        // The indexes of the removed changes will be given to others, and a clock made with the
        // old ones would then name the wrong changes.
        clocks.clear();
        throw;
    }
    undo_log.resize(nundo);
    // A large batch (a sync from empty) leaves no undo buffer behind with the document.
    if (nundo == 0 && undo_log.capacity() > 1024) std::vector<Undo>().swap(undo_log);
}

// A key for a sequence or an index for a map gives kNone here, so reads report nothing found,
// whereas locate throws for writes.
uint32_t DocumentImpl::target_slot(uint32_t obj, const Prop& p, const Clock* clock) const {
    if (is_seq(objs[obj].type)) {
        if (!p.is_index()) return kNone;
        return nth_visible(obj, p.index(), clock);
    }
    if (p.is_index()) return kNone;
    auto k = find_key(p.key());
    if (!k) return kNone;
    return map_slot(obj, *k);
}

// ---- ReadView ----

std::optional<Value> ReadView::get(const ObjId& obj, Prop prop, const Heads* at) const {
    // held owns the clock for the duration of the call: the cache may drop its entry meanwhile,
    // and the plain pointer taken from it must stay valid. The other reads do the same.
    auto held = at != nullptr ? view_->clock_at(*at) : nullptr;
    const Clock* clock = held.get();
    uint32_t o = view_->resolve_obj(obj);
    if (o == kNone) return std::nullopt;
    uint32_t s = view_->target_slot(o, prop, clock);
    if (s == kNone) return std::nullopt;
    const uint32_t winner = view_->winner_op(s, clock);
    if (winner == kNone) return std::nullopt;
    return view_->value_of(winner, clock);
}

// Reads several keys with one resolution of the object. Each result stands at the place of its
// key, and absent keys, or an object that is unknown or a sequence, leave nullopt there.
std::vector<std::optional<Value>> ReadView::get_keys(const ObjId& obj, std::span<const std::string_view> keys) const {
    std::vector<std::optional<Value>> out(keys.size());
    const uint32_t o = view_->resolve_obj(obj);
    if (o == kNone || is_seq(view_->objs[o].type)) return out;
    for (size_t i = 0; i < keys.size(); ++i) {
        const auto k = view_->find_key(keys[i]);
        if (!k) continue;
        const uint32_t s = view_->map_slot(o, *k);
        if (s == kNone) continue;
        const uint32_t winner = view_->winner_op(s, nullptr);
        if (winner != kNone) out[i] = view_->value_of(winner, nullptr);
    }
    return out;
}

// Returns all concurrent values in ascending op id, so with a conflict the last one is what get()
// returns.
std::vector<Value> ReadView::get_all(const ObjId& obj, Prop prop, const Heads* at) const {
    auto held = at != nullptr ? view_->clock_at(*at) : nullptr;
    const Clock* clock = held.get();
    std::vector<Value> out;
    uint32_t o = view_->resolve_obj(obj);
    if (o == kNone) return out;
    uint32_t s = view_->target_slot(o, prop, clock);
    if (s == kNone) return out;
    for (uint32_t op : view_->visible_ops(s, clock)) out.push_back(view_->value_of(op, clock));
    return out;
}

size_t ReadView::length(const ObjId& obj, const Heads* at) const {
    auto held = at != nullptr ? view_->clock_at(*at) : nullptr;
    const Clock* clock = held.get();
    uint32_t o = view_->resolve_obj(obj);
    if (o == kNone) return 0;
    if (is_seq(view_->objs[o].type)) return view_->list_length(o, clock);
    if (clock == nullptr) return view_->objs[o].visible;
    // The stored count describes the current state, so at older heads the visible keys are listed
    // and counted.
    return keys(obj, at).size();
}

std::vector<Value> ReadView::elements(const ObjId& list, const Heads* at) const {
    auto held = at != nullptr ? view_->clock_at(*at) : nullptr;
    const Clock* clock = held.get();
    std::vector<Value> out;
    uint32_t o = view_->resolve_obj(list);
    if (o == kNone || !is_seq(view_->objs[o].type)) return out;
    if (clock != nullptr) {
        const auto slots = view_->visible_slots(o, clock);
        out.reserve(slots.size());
        // winner_op cannot give kNone here, since visible_slots returned only slots with a visible
        // op in the same clock.
        for (uint32_t s : slots) out.push_back(view_->value_of(view_->winner_op(s, clock), clock));
        return out;
    }
    // The current state: straight through the blocks, which count their visible elements. A
    // library's papers each hold a few short lists, read one after another.
    const Obj& obj = view_->objs[o];
    out.reserve(obj.visible);
    for (uint32_t bid : obj.order) {
        const Block& b = obj.blocks[bid];
        if (b.visible == 0) continue;
        for (uint32_t s : b.slots) {
            if (view_->slots[s].visible) out.push_back(view_->value_of(view_->winner_op(s, nullptr), nullptr));
        }
    }
    return out;
}

// Sorted by bytes, because slots are kept in the order in which the keys were first written.
std::vector<std::string> ReadView::keys(const ObjId& obj, const Heads* at) const {
    auto held = at != nullptr ? view_->clock_at(*at) : nullptr;
    const Clock* clock = held.get();
    std::vector<std::string> out;
    uint32_t o = view_->resolve_obj(obj);
    if (o == kNone || is_seq(view_->objs[o].type)) return out;
    for (uint32_t s : view_->objs[o].slots) {
        bool vis = clock == nullptr ? view_->slots[s].visible
                                    : !view_->visible_ops(s, clock).empty();
        if (vis) out.push_back(view_->keys[view_->slots[s].key]);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<ObjType> ReadView::object_type(const ObjId& obj) const {
    uint32_t o = view_->resolve_obj(obj);
    if (o == kNone) return std::nullopt;
    return view_->objs[o].type;
}

std::string ReadView::text(const ObjId& obj, const Heads* at) const {
    auto held = at != nullptr ? view_->clock_at(*at) : nullptr;
    const Clock* clock = held.get();
    std::string out;
    uint32_t o = view_->resolve_obj(obj);
    if (o == kNone || !is_seq(view_->objs[o].type)) return out;
    for (uint32_t s : view_->visible_slots(o, clock)) {
        const Op& op = view_->ops[view_->winner_op(s, clock)];
        // Other elements, such as embedded objects or numbers, are left out of the text though
        // they count in length(), so the two can disagree even for plain ASCII.
        if (op.type == 6 && op.action == Action::Set) out.append(view_->arena.data() + op.v.u, op.vlen);
    }
    return out;
}

// ---- Document ----

Document::Document() : impl_(std::make_shared<DocumentImpl>()) { rebind(); }
Document::~Document() = default;

namespace {
void no_open_tx(const DocumentImpl& d) {
    if (d.tx.open) throw Error(Error::Kind::Conflict, "a transaction is open on this document");
}
}  // namespace

// Copying shares the state and is therefore cheap; the first write to either copy separates them
// in detach(). An open transaction writes into the shared state directly, so a copy made then
// would see its uncommitted ops.
Document::Document(const Document& other) {
    no_open_tx(*other.impl_);
    impl_ = other.impl_;
    rebind();
}
Document& Document::operator=(const Document& other) {
    if (this != &other) {
        no_open_tx(*other.impl_);
        no_open_tx(*impl_);
        impl_ = other.impl_;
        rebind();
    }
    return *this;
}
// The source gets a fresh empty state, so it remains a usable document instead of holding a null
// pointer.
Document::Document(Document&& other) noexcept : impl_(std::move(other.impl_)) {
    rebind();
    other.impl_ = std::make_shared<DocumentImpl>();
    other.rebind();
}
Document& Document::operator=(Document&& other) noexcept {
    if (this != &other) {
        impl_ = std::move(other.impl_);
        rebind();
        other.impl_ = std::make_shared<DocumentImpl>();
        other.rebind();
    }
    return *this;
}

// Gives this document a state of its own if others share it. Writers call it after their checks
// and before the first change, so that a refused call copies nothing.
void Document::detach() {
    if (impl_.use_count() > 1) {
        impl_ = std::make_shared<DocumentImpl>(*impl_);
        rebind();
    }
}


// Rebuilds a new document from the ancestors of hs. They are taken in the order they were applied,
// so dependencies come first. The fork has its own random actor, and thus cannot issue ops under
// ids the original may also use.
Document Document::fork_at(const Heads& hs) const {
    no_open_tx(*impl_);
    Clock clock = impl_->clock_for(hs);
    std::vector<Change> keep;
    for (size_t i = 0; i < clock.size(); ++i) {
        if (clock[i]) keep.push_back(impl_->changes[i]);
    }
    Document out;
    out.impl_->apply_batch(keep);
    return out;
}

// Takes in the changes recorded in other; those waiting in its queue or in an open transaction are
// not carried over by the loop below.
void Document::merge(const Document& other) {
    no_open_tx(*impl_);
    if (other.impl_ == impl_) return;
    // A copy of this document that went further (a sync session's, say) is taken over whole:
    // what applying its extra changes in its order would build, without building it again.
    const auto& ours = impl_->changes;
    const auto& theirs = other.impl_->changes;
    // Sharing is allowed only if nothing of this document is lost: same actor, nothing queued on
    // either side, and our history is a prefix of theirs. Otherwise the changes are applied one by
    // one.
    if (!other.impl_->tx.open && other.impl_->self == impl_->self && impl_->queue.empty() &&
        other.impl_->queue.empty() && theirs.size() >= ours.size() &&
        std::equal(ours.begin(), ours.end(), theirs.begin(),
                   [](const Change& a, const Change& b) { return a.hash() == b.hash(); })) {
        impl_ = other.impl_;
        rebind();
        return;
    }
    detach();
    std::vector<Change> missing;
    for (const auto& c : other.impl_->changes) {
        if (!impl_->has_change(c.hash())) missing.push_back(c);
    }
    impl_->apply_batch(missing);
}

Heads Document::heads() const { return impl_->head_hashes(); }
const ActorId& Document::actor() const { return impl_->self; }
void Document::set_actor(ActorId actor) {
    // A transaction fixes its actor's index when it starts, while commit reads self for the
    // encoded change; switching in between would make the two differ.
    no_open_tx(*impl_);
    if (actor.empty()) throw Error(Error::Kind::InvalidActor, "invalid actor id");
    detach();
    impl_->self = std::move(actor);
}

// Refers to the live array, so applying changes, committing or assigning to the document can
// invalidate it.
const std::vector<Change>& Document::changes() const { return impl_->changes; }

// Returns what a holder of hs lacks, dependencies first. Heads unknown here are ignored, so with
// none of them known the result is the whole history.
std::vector<Change> Document::changes_since(const Heads& hs) const {
    Clock clock = impl_->clock_for(hs, false);
    std::vector<Change> out;
    for (size_t i = 0; i < impl_->changes.size(); ++i) {
        if (!clock[i]) out.push_back(impl_->changes[i]);
    }
    return out;
}

std::optional<Change> Document::change_by_hash(const ChangeHash& h) const {
    const uint32_t c = impl_->change_index(h);
    if (c == kNone) return std::nullopt;
    return impl_->changes[c];
}

std::vector<ChangeHash> Document::missing_deps(const Heads& hs) const {
    // A queued change is not missing, whether a queued change depends on it or it is one of
    // the heads asked about: it only waits for its own dependencies, which are listed.
    std::vector<ChangeHash> out;
    auto missing = [&](const ChangeHash& h) {
        return !impl_->has_change(h) && !impl_->queued.count(h);
    };
    for (const auto& q : impl_->queue) {
        for (const auto& d : q.deps()) {
            if (missing(d)) out.push_back(d);
        }
    }
    for (const auto& h : hs) {
        if (missing(h)) out.push_back(h);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void Document::apply_changes(const std::vector<Change>& cs) {
    no_open_tx(*impl_);
    detach();
    impl_->apply_batch(cs);
}

size_t Document::queued() const { return impl_->queue.size(); }

Transaction Document::transaction() {
    no_open_tx(*impl_);
    detach();
    return Transaction(*this);
}

// ---- Transaction ----

Transaction::Transaction(Document& doc) : doc_(&doc) {
    DocumentImpl& d = *doc.impl_;
    view_ = &d;
    auto& tx = d.tx;
    tx.open = true;
    tx.actor = d.intern_actor(d.self);
    tx.seq = d.actor_seq(tx.actor) + 1;
    tx.start_op = d.max_op + 1;
    tx.first_op = static_cast<uint32_t>(d.ops.size());
    tx.deps = d.head_hashes();
    tx.change_ops.clear();
    // rollback() undoes until the log is empty, so it must start with nothing from before this
    // transaction.
    d.undo_log.clear();
}

Transaction::Transaction(Transaction&& other) noexcept : doc_(other.doc_) {
    view_ = other.view_;
    // The source gives up the document, so its destructor does not roll back what the new
    // transaction goes on writing.
    other.doc_ = nullptr;
    other.view_ = nullptr;
}

// A transaction that was not committed is undone, also when an exception ends its scope.
Transaction::~Transaction() {
    if (doc_ != nullptr && doc_->impl_->tx.open) rollback();
}

namespace {

struct Target {
    uint32_t obj;
    bool seq;
    uint32_t key = kNone;   // maps
    uint32_t slot = kNone;  // existing slot, if any
};

DocumentImpl& live(Document* doc, DocumentImpl* view) {
    // The document is tested first, as a moved-from transaction has a null view as well.
    if (doc == nullptr || !view->tx.open) {
        throw Error(Error::Kind::Conflict, "the transaction is closed");
    }
    return *view;
}

// Resolves the place of a write and checks that the property fits the object. For an insert, index
// n of a sequence with n visible elements is allowed and means the end; for other writes the last
// valid index is n - 1. An insert gets no slot, as it will create one.
Target locate(DocumentImpl& d, const ObjId& obj, const Prop& prop, bool for_insert) {
    Target t{d.require_obj(obj), false};
    t.seq = is_seq(d.objs[t.obj].type);
    if (t.seq) {
        if (!prop.is_index()) invalid("a map key given for a sequence");
        size_t n = d.objs[t.obj].visible;
        if (for_insert) {
            if (prop.index() > n) out_of_bounds(prop.index(), n);
        } else {
            if (prop.index() >= n) out_of_bounds(prop.index(), n);
        }
        if (!for_insert) t.slot = d.nth_visible(t.obj, prop.index(), nullptr);
    } else {
        if (prop.is_index()) invalid("an index given for a map");
        if (!detail::valid_utf8(prop.key())) throw Error(Error::Kind::Decode, "invalid UTF-8 in a map key");
        t.key = d.intern_key(prop.key());
        t.slot = d.map_slot(t.obj, t.key);
    }
    return t;
}

// Records an edit twice: in change_ops by op id, for encoding at commit, and in the document by
// index, for immediate reads. Both must describe the same op in the same order, since counters
// come from the place in change_ops.
uint32_t local_op(DocumentImpl& d, const Target& t, Action action, bool insert, uint32_t elem,
                  Scalar value, std::vector<uint32_t> pred) {
    auto& tx = d.tx;
    std::sort(pred.begin(), pred.end(), [&](uint32_t a, uint32_t b) { return d.op_less(a, b); });
    ChangeOp cop;
    if (t.obj != 0) cop.obj = d.op_ref(d.objs[t.obj].op);
    if (t.seq) {
        if (elem != kNone) cop.elem = d.op_ref(elem);
    } else {
        cop.key = d.keys[t.key];
    }
    cop.insert = insert;
    cop.action = action;
    // Copied, because the op applied below points to value after cop has been moved into the list.
    cop.value = value;
    for (uint32_t p : pred) cop.pred.push_back(d.op_ref(p));
    // The counter is computed before cop is appended, so the first op gets start_op itself. The
    // change index is the one that commit will give the change.
    DocumentImpl::NewOp n{tx.start_op + tx.change_ops.size(), tx.actor, t.obj, t.key, elem,
                          action, insert, false, kNone, &value, std::move(pred),
                          static_cast<uint32_t>(d.changes.size())};
    tx.change_ops.push_back(std::move(cop));
    d.apply_op(std::move(n));
    return static_cast<uint32_t>(d.ops.size() - 1);
}

// An element is named by the op that inserted it, not by the latest op written to its slot.
uint32_t elem_of(DocumentImpl& d, uint32_t slot) { return d.slots[slot].key; }

void check_value(const Scalar& v) {
    if (const auto* s = v.as_str(); s != nullptr && !detail::valid_utf8(*s)) {
        throw Error(Error::Kind::Decode, "invalid UTF-8 in a string value");
    }
}

}  // namespace

void Transaction::put(const ObjId& obj, Prop prop, const Scalar& value) {
    DocumentImpl& d = live(doc_, view_);
    check_value(value);
    Target t = locate(d, obj, prop, false);
    std::vector<uint32_t> pred;
    if (t.slot != kNone) pred = d.visible_ops(t.slot, nullptr);
    // Writing the value already there adds no op. With several concurrent values the write goes
    // through even if one is equal, because it is what settles the conflict.
    if (pred.size() == 1 && d.ops[pred[0]].action == Action::Set) {
        Value cur = d.value_of(pred[0], nullptr);
        if (std::get<Scalar>(cur) == value) return;
    }
    local_op(d, t, Action::Set, false, t.seq ? elem_of(d, t.slot) : kNone, value, std::move(pred));
}

// Always makes a new, empty object, even where one of the same type stands; the old one becomes a
// predecessor and is hidden.
ObjId Transaction::put_object(const ObjId& obj, Prop prop, ObjType type) {
    DocumentImpl& d = live(doc_, view_);
    Target t = locate(d, obj, prop, false);
    std::vector<uint32_t> pred;
    if (t.slot != kNone) pred = d.visible_ops(t.slot, nullptr);
    uint32_t op = local_op(d, t, make_action(type), false, t.seq ? elem_of(d, t.slot) : kNone,
                           Scalar::null(), std::move(pred));
    return d.obj_id(static_cast<uint32_t>(d.ops[op].v.u));
}

namespace {
// Returns the visible element just before the index as the one to insert after, or kNone for the
// start. Inserting at 2 in a, b, c refers to b.
uint32_t insert_ref(DocumentImpl& d, const Target& t, size_t index) {
    if (index == 0) return kNone;
    return elem_of(d, d.nth_visible(t.obj, index - 1, nullptr));
}
}  // namespace

void Transaction::insert(const ObjId& list, size_t index, const Scalar& value) {
    DocumentImpl& d = live(doc_, view_);
    check_value(value);
    Target t = locate(d, list, Prop(index), true);
    local_op(d, t, Action::Set, true, insert_ref(d, t, index), value, {});
}

ObjId Transaction::insert_object(const ObjId& list, size_t index, ObjType type) {
    DocumentImpl& d = live(doc_, view_);
    Target t = locate(d, list, Prop(index), true);
    uint32_t op = local_op(d, t, make_action(type), true, insert_ref(d, t, index), Scalar::null(), {});
    return d.obj_id(static_cast<uint32_t>(d.ops[op].v.u));
}

void Transaction::remove(const ObjId& obj, Prop prop) {
    DocumentImpl& d = live(doc_, view_);
    Target t = locate(d, obj, prop, false);
    std::vector<uint32_t> pred;
    if (t.slot != kNone) pred = d.visible_ops(t.slot, nullptr);
    // Reached only for maps: an index outside a sequence was already refused by locate, and a
    // visible element has at least one visible op.
    if (pred.empty()) invalid("no value at key " + std::string(prop.key()));
    local_op(d, t, Action::Del, false, t.seq ? elem_of(d, t.slot) : kNone, Scalar::null(),
             std::move(pred));
}

void Transaction::splice_text(const ObjId& text, size_t pos, size_t del, std::string_view utf8) {
    DocumentImpl& d = live(doc_, view_);
    if (!detail::valid_utf8(utf8)) throw Error(Error::Kind::Decode, "invalid UTF-8 in spliced text");
    uint32_t o = d.require_obj(text);
    if (!is_seq(d.objs[o].type)) invalid("splice into an object that is not a sequence");
    size_t n = d.objs[o].visible;
    if (pos > n) out_of_bounds(pos, n);
    // Compared with n - pos, which cannot wrap after the check above, because pos + del could
    // overflow for a huge del.
    if (del > n - pos) out_of_bounds(pos + del, n);
    // The position stays the same because each removal brings the next element to it: deleting 2
    // at position 1 of abcd removes b and then c.
    for (size_t i = 0; i < del; ++i) remove(text, Prop(pos));
    if (utf8.empty()) return;
    // Each inserted character follows the one inserted before it, so the run needs one
    // lookup of its position, not one per character.
    Target t = locate(d, text, Prop(pos), true);
    uint32_t elem = insert_ref(d, t, pos);
    size_t chars = 0;
    // Counts the bytes that start a character by leaving out continuation bytes, which have the
    // form 10xxxxxx. A two-byte letter such as é adds one.
    for (char c : utf8) chars += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    // A long run would otherwise move these arrays several times over as they grow.
    auto room = [chars](auto& v) {
        if (v.capacity() < v.size() + chars) v.reserve(std::max(v.size() + chars, 2 * v.capacity()));
    };
    room(d.tx.change_ops);
    room(d.ops);
    room(d.slots);
    room(d.undo_log);
    for (size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        // The lead byte gives the length of the character: 0xc3, the first byte of é, matches the
        // second test and takes 2 bytes. The check for valid UTF-8 above ensures that the rest is
        // there and that 4 is the only case left.
        size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : 4;
        elem = local_op(d, t, Action::Set, true, elem, Scalar::str(std::string(utf8.substr(i, len))), {});
        i += len;
    }
}

size_t Transaction::pending_ops() const {
    if (doc_ == nullptr || !view_->tx.open) return 0;
    return view_->tx.change_ops.size();
}

namespace {

// Ends a transaction's scratch: the pending ops and the undo log of a large transaction (a first
// write of a whole library holds millions) would otherwise keep their buffers for the life of
// the document, several times the size of everything it holds.
void release_scratch(DocumentImpl& d) {
    constexpr size_t kKept = 1024;
    d.tx.change_ops.clear();
    // clear() keeps the buffer, so a large one is swapped with an empty vector to free it. A small
    // one is kept for the next transaction.
    if (d.tx.change_ops.capacity() > kKept) std::vector<ChangeOp>().swap(d.tx.change_ops);
    d.undo_log.clear();
    if (d.undo_log.capacity() > kKept) std::vector<DocumentImpl::Undo>().swap(d.undo_log);
}

}  // namespace

// Turns the pending ops into a recorded change. The ops are already in the document, so nothing is
// applied again. Without any ops it closes the transaction, records no change and uses up no seq.
std::optional<ChangeHash> Transaction::commit(int64_t time_s, std::optional<std::string> message) {
    DocumentImpl& d = live(doc_, view_);
    auto& tx = d.tx;
    if (tx.change_ops.empty()) {
        tx.open = false;
        return std::nullopt;
    }
    ChangeMeta meta;
    meta.actor = d.self;
    meta.seq = tx.seq;
    meta.start_op = tx.start_op;
    meta.time = time_s;
    meta.message = std::move(message);
    meta.deps = tx.deps;
    // Encoded while the transaction is still open: if this throws, nothing has been recorded and
    // the destructor rolls the ops back. The ops name actors by the document's indexes, hence
    // d.actors.
    Change c = Change::encode(meta, d.actors, tx.change_ops);
    ChangeInfo ci;
    ci.actor = tx.actor;
    ci.first_op = tx.first_op;
    ci.nops = static_cast<uint32_t>(tx.change_ops.size());
    ci.start_op = tx.start_op;
    ci.deps_at = static_cast<uint32_t>(d.change_deps.size());
    d.add_deps(tx.deps);
    // From here find_op no longer looks in tx, and add_change lets it find the same ops through
    // the actor's list of changes.
    tx.open = false;
    d.add_change(c, ci);
    // The undo entries go too, as the ops now belong to a recorded change and must not be taken
    // back one by one.
    release_scratch(d);
    return c.hash();
}

// Undoes the ops from the newest to the oldest, which unapply_last requires. After a commit the
// log is empty. The transaction is closed afterwards, so further edits through it throw.
void Transaction::rollback() {
    if (doc_ == nullptr) return;
    DocumentImpl& d = *view_;
    while (!d.undo_log.empty()) d.unapply_last();
    d.tx.open = false;
    release_scratch(d);
}

}  // namespace norvex::automerge
