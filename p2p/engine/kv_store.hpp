#pragma once

// The engine's store held the way kv.bin lays it out: each entry is one immutable allocation
// holding its key and value exactly as their kv.bin record, shared by reference. A long history
// is tens of thousands of small entries, and a map of keys built from strings cost more than the
// records themselves; shared records also let a copy of the store (a reader's engine, the
// writer's snapshot) take references instead of bytes, and let the writer encode from a
// snapshot outside the engine lock, since nothing changes a record once it is made.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvane/storage_key.hpp"

namespace norvex::p2p {

// One stored entry: its kv.bin record (the key's text list, then the value) behind a header.
class StoredEntry {
public:
    using Kind = sorvane::StorageNamespace::Kind;

    static StoredEntry* make(const sorvane::StorageKey& key, std::span<const std::uint8_t> value);

    // The entry's record in kv.bin, byte for byte.
    std::span<const std::uint8_t> record() const noexcept { return {data(), size_}; }
    std::span<const std::uint8_t> value() const noexcept { return {data() + value_at_, size_ - value_at_}; }
    Kind ns_kind() const noexcept { return static_cast<Kind>(kind_); }
    std::string_view ns_word() const noexcept;
    std::size_t component_count() const noexcept { return components_; }
    // The first component, or nothing when there is none.
    std::string_view first_component() const noexcept;
    sorvane::StorageKey key() const;

    // Orders as StorageKey does.
    std::strong_ordering compare(const StoredEntry& other) const noexcept;
    std::strong_ordering compare(const sorvane::StorageKey& key) const noexcept;
    // The key begins with every component of `prefix`, in its namespace.
    bool extends(const sorvane::StorageKey& prefix) const noexcept;

    void retain() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() const noexcept;
    // Whether a store that held the entry let it go (replaced or erased it). An entry that was
    // put into a store and is not dropped is still what that store holds under its key: a
    // holder of a reference learns so without looking the key up. (A copy of the store that
    // lets a shared entry go marks it too, which only sends such a holder to look again.)
    bool dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

private:
    friend class EngineStore;
    StoredEntry() = default;
    const std::uint8_t* data() const noexcept { return reinterpret_cast<const std::uint8_t*>(this + 1); }
    // Where the namespace word's text begins, and where the first component's length begins.
    std::size_t word_at() const noexcept;

    mutable std::atomic<std::uint32_t> refs_{1};
    mutable std::atomic<bool> dropped_{false};
    std::uint32_t size_ = 0;
    std::uint32_t value_at_ = 0;
    std::uint32_t components_ = 0;
    std::uint8_t kind_ = 0;
    std::uint8_t word_len_at_ = 0;  // bytes of the record's leading count
};

// A counted reference to a stored entry.
class EntryRef {
public:
    EntryRef() = default;
    explicit EntryRef(StoredEntry* adopt) noexcept : p_(adopt) {}
    // Another reference to an entry someone else holds.
    static EntryRef share(const StoredEntry& entry) noexcept {
        entry.retain();
        EntryRef out;
        out.p_ = &entry;
        return out;
    }
    EntryRef(const EntryRef& o) noexcept : p_(o.p_) {
        if (p_) p_->retain();
    }
    EntryRef(EntryRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    EntryRef& operator=(EntryRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~EntryRef() {
        if (p_) p_->release();
    }
    const StoredEntry& operator*() const noexcept { return *p_; }
    const StoredEntry* operator->() const noexcept { return p_; }

private:
    const StoredEntry* p_ = nullptr;
};

// The store. Exact keys, which are nearly all a drive asks for (a load, a put), are found
// through a hash index; key order is kept by a sorted list that entries stored since the last
// ordered read join only when one comes (a range load, a snapshot for kv.bin). A member far
// behind stores two entries per commit it fetches and reads in order only at the start of a
// story or a write, so it does not pay for a tree's worth of key comparisons per put.
class EngineStore {
public:
    EngineStore() = default;
    explicit EngineStore(const sorvane::KvMap& map);

    std::size_t size() const noexcept { return sorted_.size() + recent_.size(); }
    bool empty() const noexcept { return size() == 0; }
    // The entry stored under exactly this key, or null.
    const StoredEntry* find(const sorvane::StorageKey& key) const;
    // Every entry whose key begins with all of `prefix` (the prefix's own entry first), in key
    // order.
    template <typename F>
    void for_each_extending(const sorvane::StorageKey& prefix, F&& visit) const {
        settle();
        auto it = std::lower_bound(sorted_.begin(), sorted_.end(), prefix,
                                   [](const EntryRef& e, const sorvane::StorageKey& k) { return e->compare(k) < 0; });
        for (; it != sorted_.end() && (*it)->extends(prefix); ++it) visit(**it);
    }

    // The entry now stored under the key.
    const StoredEntry& insert_or_assign(const sorvane::StorageKey& key, std::span<const std::uint8_t> value);
    std::size_t erase(const sorvane::StorageKey& key);

    // The entries as they stand, in key order, for reading where the store may change meanwhile.
    std::vector<EntryRef> snapshot() const;
    // A copy in the range-load form (tests, comparisons).
    sorvane::KvMap to_map() const;

private:
    struct Slot {
        std::uint64_t hash = 0;
        const StoredEntry* entry = nullptr;  // none: the slot is free
    };
    static std::uint64_t hash_of(const sorvane::StorageKey& key);
    static std::uint64_t hash_of(const StoredEntry& entry);
    // The slot holding the key, or the free slot where it would go.
    std::size_t probe(std::uint64_t hash, const sorvane::StorageKey& key) const;
    void index(std::uint64_t hash, const StoredEntry* entry);
    void grow();
    // Takes the entries stored since the last ordered read into the sorted list.
    void settle() const;
    // The list holding the entry, and its place there.
    std::pair<std::vector<EntryRef>*, std::size_t> place_of(const StoredEntry* entry);

    // Both hold each entry at most once and never the same key; the store is touched only under
    // the engine lock, so ordering them on a read is no race.
    mutable std::vector<EntryRef> sorted_;
    mutable std::vector<EntryRef> recent_;
    std::vector<Slot> slots_;  // open addressing, a power of two long, at most 3/4 full
    std::size_t used_ = 0;
};

}  // namespace norvex::p2p
