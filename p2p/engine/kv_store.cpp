/*
 * Keeps the engine's key-value entries in memory, each as one reference-counted block holding its
 * encoded key and value. EngineStore finds an entry by key through an open-addressing hash index,
 * and keeps the ordered view in two lists: one sorted, one of entries stored since the last
 * ordered read. An insert only appends to the recent list, and settle folds that list into the
 * sorted one when a snapshot is asked for. An entry in the index stands in exactly one of the
 * lists, so replacing and erasing have to update both structures together.
 */
#include "p2p/engine/kv_store.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>

#include "base/crypto/random.hpp"
#include "base/crypto/siphash.hpp"

namespace norvex::p2p {

namespace {

// One byte per seven bits, and at least one for zero: 127 takes one byte, 128 takes two. It must
// agree with put_varint, because make sizes its allocation with it.
std::size_t varint_size(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Low seven bits first, with the high bit set on each byte but the last: 300 becomes AC 02.
// Returns the position behind what was written.
std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
    return p;
}

std::uint8_t* put_text(std::uint8_t* p, const void* data, std::size_t n) {
    p = put_varint(p, n);
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (n != 0) std::memcpy(p, data, n);
    return p + n;
}

// Records are only ever made by StoredEntry::make, so they are read without bounds checks.
std::uint64_t get_varint(const std::uint8_t*& p) noexcept {
    // The pointer is a reference and ends up behind the number. For AC 02, 0x2C gives 44 and 2
    // shifted by seven gives 256, together 300.
    std::uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
        const auto b = *p++;
        v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0) return v;
    }
}

// The view points into the record itself, so it is valid only as long as the entry is held.
std::string_view get_text(const std::uint8_t*& p) noexcept {
    const auto n = static_cast<std::size_t>(get_varint(p));
    std::string_view out(reinterpret_cast<const char*>(p), n);
    p += n;
    return out;
}

std::strong_ordering compare_text(std::string_view a, std::string_view b) noexcept {
    const int c = a.compare(b);
    if (c < 0) return std::strong_ordering::less;
    if (c > 0) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
}

}  // namespace

// The record is the count of texts (the namespace word plus the components), then the word, the
// components and the value, each with its length in front. For the word "ab", a component of three
// bytes and a value of five, the key and the value's length take 1 + 3 + 4 + 1 = 9 bytes, so
// value_at is 9 and the size 14.
StoredEntry* StoredEntry::make(const sorvane::StorageKey& key, std::span<const std::uint8_t> value) {
    const auto word = key.ns.word();
    const std::size_t count = key.components.size() + 1;
    std::size_t size = varint_size(count) + varint_size(word.size()) + word.size();
    for (const auto& c : key.components) size += varint_size(c.size()) + c.size();
    size += varint_size(value.size());
    const std::size_t value_at = size;
    size += value.size();
    // Size and value offset are stored in 32 bits, so a larger record is rejected before any
    // memory is taken.
    if (size > UINT32_MAX) throw std::length_error("stored entry too large");

    void* mem = ::operator new(sizeof(StoredEntry) + size);
    auto* e = new (mem) StoredEntry();
    e->size_ = static_cast<std::uint32_t>(size);
    e->value_at_ = static_cast<std::uint32_t>(value_at);
    e->components_ = static_cast<std::uint32_t>(key.components.size());
    e->kind_ = static_cast<std::uint8_t>(key.ns.kind());
    e->word_len_at_ = static_cast<std::uint8_t>(varint_size(count));
    // The record starts directly behind the header in the same block; bytes need no alignment, so
    // there is no gap.
    auto* p = reinterpret_cast<std::uint8_t*>(e + 1);
    p = put_varint(p, count);
    p = put_text(p, word.data(), word.size());
    for (const auto& c : key.components) p = put_text(p, c.data(), c.size());
    p = put_text(p, value.data(), value.size());
    return e;
}

void StoredEntry::release() const noexcept {
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    // Acquire-release ordering makes what other threads did with the entry before letting go
    // visible ahead of its destruction.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // The object was built by placement new in raw memory, so it is destroyed by hand and the
    // block goes back to the matching global operator delete.
    this->~StoredEntry();
    ::operator delete(const_cast<StoredEntry*>(this));
}

std::size_t StoredEntry::word_at() const noexcept { return word_len_at_; }

std::string_view StoredEntry::ns_word() const noexcept {
    const std::uint8_t* p = data() + word_at();
    return get_text(p);
}

std::string_view StoredEntry::first_component() const noexcept {
    if (components_ == 0) return {};
    const std::uint8_t* p = data() + word_at();
    // Called only to move past the namespace word.
    get_text(p);
    return get_text(p);
}

sorvane::StorageKey StoredEntry::key() const {
    const std::uint8_t* p = data() + word_at();
    sorvane::StorageKey k;
    // Only an Other namespace needs its word spelled out to be restored; the remaining kinds are
    // recovered from the word alone.
    const auto word = get_text(p);
    k.ns = ns_kind() == Kind::Other ? sorvane::StorageNamespace::other(std::string(word))
                                    : sorvane::StorageNamespace::from_word(word);
    k.components.reserve(components_);
    for (std::uint32_t i = 0; i < components_; ++i) k.components.emplace_back(get_text(p));
    return k;
}

// Orders by namespace kind, then by the word for Other, then component by component, with a
// shorter key before its extensions: {a}, {a, b}, {b}. The constructor takes a KvMap's entries as
// already sorted, so this order has to match the map's.
std::strong_ordering StoredEntry::compare(const StoredEntry& other) const noexcept {
    if (kind_ != other.kind_) return kind_ <=> other.kind_;
    const std::uint8_t* a = data() + word_at();
    const std::uint8_t* b = other.data() + other.word_at();
    const auto wa = get_text(a);
    // The words are read even when the kind alone settles them, because reading moves both
    // pointers on to the first component.
    const auto wb = get_text(b);
    if (ns_kind() == Kind::Other) {
        if (auto c = compare_text(wa, wb); c != 0) return c;
    }
    const auto n = std::min(components_, other.components_);
    for (std::uint32_t i = 0; i < n; ++i) {
        if (auto c = compare_text(get_text(a), get_text(b)); c != 0) return c;
    }
    return components_ <=> other.components_;
}

// Must give the same order as the comparison between two entries: the index recognises keys by
// this one, while the sorted list is built and searched with the other.
std::strong_ordering StoredEntry::compare(const sorvane::StorageKey& key) const noexcept {
    const auto kind = static_cast<std::uint8_t>(key.ns.kind());
    if (kind_ != kind) return kind_ <=> kind;
    const std::uint8_t* a = data() + word_at();
    const auto wa = get_text(a);
    if (ns_kind() == Kind::Other) {
        if (auto c = compare_text(wa, key.ns.word()); c != 0) return c;
    }
    const auto theirs = key.components.size();
    const auto n = std::min<std::size_t>(components_, theirs);
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_text(get_text(a), key.components[i]); c != 0) return c;
    }
    return std::size_t{components_} <=> theirs;
}

// Compares whole components, not characters: {ab, c} extends {ab} but not {a}. A key also extends
// itself, and a prefix without components matches the whole namespace.
bool StoredEntry::extends(const sorvane::StorageKey& prefix) const noexcept {
    if (kind_ != static_cast<std::uint8_t>(prefix.ns.kind()) || components_ < prefix.components.size()) return false;
    const std::uint8_t* a = data() + word_at();
    const auto wa = get_text(a);
    if (ns_kind() == Kind::Other && wa != prefix.ns.word()) return false;
    for (const auto& c : prefix.components) {
        if (get_text(a) != c) return false;
    }
    return true;
}

EngineStore::EngineStore(const sorvane::KvMap& map) {
    // A map's order is the store's.
    sorted_.reserve(map.size());
    for (const auto& [k, v] : map) {
        sorted_.emplace_back(StoredEntry::make(k, v));
        // The index holds the address of the entry's own heap block, which stays the same when the
        // lists move their references about.
        index(hash_of(k), &*sorted_.back());
    }
}

namespace {

// The key is drawn once, on first use, so the hashes mean nothing in another process and must not
// be stored.
const std::array<std::uint8_t, 16>& index_key() {
    // Keys come from peers' hashes and documents: a per-process key keeps their placement in
    // the index out of anyone's hands.
    static const auto key = base::crypto::random_array<16>();
    return key;
}

struct KeyHasher {
    base::crypto::SipHasher h{std::span<const std::uint8_t, 16>(index_key()), 1, 3};
    void piece(std::string_view t) {
        // The length goes in first so that the split counts: {ab, c} and {a, bc} would otherwise
        // feed the hasher the same bytes.
        h.update_u64_le(t.size());
        h.update(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
    }
};

}  // namespace

// This overload and the one for stored entries must feed the hasher the same sequence; if they
// differed, an entry hashed one way could not be found the other way.
std::uint64_t EngineStore::hash_of(const sorvane::StorageKey& key) {
    KeyHasher k;
    const auto kind = key.ns.kind();
    k.h.update_u64_le(static_cast<std::uint64_t>(kind));
    if (kind == StoredEntry::Kind::Other) k.piece(key.ns.word());
    for (const auto& c : key.components) k.piece(c);
    return k.h.finish();
}

std::uint64_t EngineStore::hash_of(const StoredEntry& entry) {
    KeyHasher k;
    const auto kind = entry.ns_kind();
    k.h.update_u64_le(static_cast<std::uint64_t>(kind));
    const std::uint8_t* p = entry.record().data() + entry.word_at();
    const auto word = get_text(p);
    if (kind == StoredEntry::Kind::Other) k.piece(word);
    for (std::size_t i = 0; i < entry.component_count(); ++i) k.piece(get_text(p));
    return k.h.finish();
}

// Returns the slot holding the key or, if it is absent, the free slot where the search ended. It
// needs a non-empty table whose size is a power of two, for the mask, and at least one free slot,
// or the loop would not end. The stored hash is compared first, so keys are read through only when
// the hashes agree.
std::size_t EngineStore::probe(std::uint64_t hash, const sorvane::StorageKey& key) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const Slot& s = slots_[at];
        if (!s.entry || (s.hash == hash && s.entry->compare(key) == 0)) return at;
    }
}

void EngineStore::index(std::uint64_t hash, const StoredEntry* entry) {
    // Keeps the table at most three quarters full. An empty table grows to 16 slots at the first
    // entry; the twelfth still fits (48 is not above 48), the thirteenth doubles it to 32. The key
    // must be absent already, as duplicates are not looked for.
    if ((used_ + 1) * 4 > slots_.size() * 3) grow();
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash & mask;
    while (slots_[at].entry) at = (at + 1) & mask;
    slots_[at] = Slot{hash, entry};
    ++used_;
}

void EngineStore::grow() {
    std::vector<Slot> old(std::max<std::size_t>(16, slots_.size() * 2));
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const auto& s : old) {
        if (!s.entry) continue;
        std::size_t at = s.hash & mask;
        while (slots_[at].entry) at = (at + 1) & mask;
        // The saved hash spares reading the key again, and the number of used slots does not
        // change.
        slots_[at] = s;
    }
}

const StoredEntry* EngineStore::find(const sorvane::StorageKey& key) const {
    // Before the first insert the table has no slots at all, and the mask would wrap round to the
    // largest value.
    if (used_ == 0) return nullptr;
    return slots_[probe(hash_of(key), key)].entry;
}

// Rewrites both lists even though it is const, so an ordered read is not a pure read of the store.
void EngineStore::settle() const {
    if (recent_.empty()) return;
    auto less = [](const EntryRef& a, const EntryRef& b) { return a->compare(*b) < 0; };
    // Entries read from kv.bin come in order already.
    if (!std::is_sorted(recent_.begin(), recent_.end(), less)) std::sort(recent_.begin(), recent_.end(), less);
    const std::size_t old = sorted_.size();
    const std::size_t added = recent_.size();
    // Weighs a binary search per new entry against a pass over the old ones. With 40,000 old
    // entries the bit width is 16, so up to 2,499 new ones are inserted singly and 2,500 are
    // merged. An empty sorted list takes the merge.
    if (added * static_cast<std::size_t>(std::bit_width(old)) < old) {
        // A session stores a handful of entries into a store of tens of thousands: a merge
        // compares most of the old entries with the new ones (each comparison reads both keys
        // through), where a binary search per new entry compares a few dozen and the old
        // entries only move. From the largest new entry down, each one's place is searched
        // among the old entries not moved yet, those after it shift up, and it goes in behind.
        sorted_.resize(old + added);
        const auto base = sorted_.begin();
        auto unmoved = base + static_cast<std::ptrdiff_t>(old);
        auto filled = sorted_.end();
        for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
            const auto at = std::upper_bound(base, unmoved, *it, less);
            // The gap between `unmoved` and `filled` is as wide as the number of new entries still
            // to place, so it closes with the last one and the entries below already stand right.
            // With old keys 10 to 80 in tens and a new 35, the entries 40 to 80 move up one place
            // and 35 goes in at index 3.
            filled = std::move_backward(at, unmoved, filled);
            *--filled = std::move(*it);
            unmoved = at;
        }
        // Swapping with an empty vector also gives back the memory, which clear would keep.
        std::vector<EntryRef>().swap(recent_);
        return;
    }
    sorted_.insert(sorted_.end(), std::make_move_iterator(recent_.begin()), std::make_move_iterator(recent_.end()));
    std::vector<EntryRef>().swap(recent_);
    std::inplace_merge(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(old), sorted_.end(), less);
}

std::pair<std::vector<EntryRef>*, std::size_t> EngineStore::place_of(const StoredEntry* entry) {
    // The sorted list first: it is searched in a few steps, and no key stands in both lists, so
    // an old entry is found there without a walk over everything stored since the last ordered
    // read (thousands during a catch-up). What is not there was stored lately, most likely last.
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), entry,
                               [](const EntryRef& e, const StoredEntry* x) { return e->compare(*x) < 0; });
    // Identity is tested by address, not by key, since the caller needs the place of this very
    // entry.
    if (it != sorted_.end() && &**it == entry) return {&sorted_, static_cast<std::size_t>(it - sorted_.begin())};
    for (std::size_t i = recent_.size(); i-- > 0;) {
        if (&*recent_[i] == entry) return {&recent_, i};
    }
    throw std::logic_error("engine store: an indexed entry is in neither list");
}

const StoredEntry& EngineStore::insert_or_assign(const sorvane::StorageKey& key, std::span<const std::uint8_t> value) {
    // Built before anything is changed, so a value that is too large leaves the store as it was.
    // The bytes are copied here, so the value may even point into the entry about to be replaced.
    EntryRef entry(StoredEntry::make(key, value));
    const StoredEntry& stored = *entry;
    const auto hash = hash_of(key);
    if (used_ > 0) {
        Slot& s = slots_[probe(hash, key)];
        if (s.entry) {
            // The replacement has the same key, so it takes the old entry's place in the order.
            auto [list, at] = place_of(s.entry);
            // Snapshots may still hold the old entry, and the flag tells them it has left the
            // store. It is set before the list lets go of its reference, which may be the last and
            // would free the entry.
            s.entry->dropped_.store(true, std::memory_order_relaxed);
            s.entry = &*entry;
            (*list)[at] = std::move(entry);
            return stored;
        }
    }
    index(hash, &*entry);
    recent_.push_back(std::move(entry));
    return stored;
}

std::size_t EngineStore::erase(const sorvane::StorageKey& key) {
    if (used_ == 0) return 0;
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = probe(hash_of(key), key);
    if (!slots_[at].entry) return 0;
    // The place has to be found and the flag set while the list still keeps the entry alive; the
    // erase after that may free it.
    auto [list, place] = place_of(slots_[at].entry);
    slots_[at].entry->dropped_.store(true, std::memory_order_relaxed);
    list->erase(list->begin() + static_cast<std::ptrdiff_t>(place));
    // Backward-shift deletion: every entry after the freed slot in its probe run moves up when
    // its home is not between the freed slot and where it sits.
    slots_[at] = Slot{};
    --used_;
    for (std::size_t next = (at + 1) & mask; slots_[next].entry; next = (next + 1) & mask) {
        const std::size_t home = slots_[next].hash & mask;
        // The second form covers a probe run that wraps round the end. With the free slot at 14
        // and an entry at 1, a home of 15 lets it stay, while a home of 14 moves it. An entry left
        // behind a gap in its run could no longer be found, as probe stops at the first free slot.
        const bool stays = at <= next ? (at < home && home <= next) : (at < home || home <= next);
        if (stays) continue;
        slots_[at] = slots_[next];
        slots_[next] = Slot{};
        // The moved entry leaves a new hole, which the rest of the run is checked against in turn.
        at = next;
    }
    return 1;
}

// Copies references, not records. Later inserts and erasures leave the returned list as it is, and
// entries dropped from the store live on until it is released.
std::vector<EntryRef> EngineStore::snapshot() const {
    settle();
    return sorted_;
}

sorvane::KvMap EngineStore::to_map() const {
    sorvane::KvMap out;
    for (const auto& e : snapshot()) {
        const auto v = e->value();
        // The entries come in the map's order, so the end is the right hint each time and no
        // search is needed.
        out.emplace_hint(out.end(), e->key(), sorvane::Bytes(v.begin(), v.end()));
    }
    return out;
}

}  // namespace norvex::p2p
