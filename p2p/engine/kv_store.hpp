#pragma once

// The engine's store held the way kv.bin lays it out: each entry is one immutable allocation
// holding its key and value exactly as their kv.bin record, shared by reference. A long history
// is tens of thousands of small entries, and a map of keys built from strings cost more than the
// records themselves; shared records also let a copy of the store (a reader's engine, the
// writer's snapshot) take references instead of bytes, and let the writer encode from a
// snapshot outside the engine lock, since nothing changes a record once it is made.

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

private:
    StoredEntry() = default;
    const std::uint8_t* data() const noexcept { return reinterpret_cast<const std::uint8_t*>(this + 1); }
    // Where the namespace word's text begins, and where the first component's length begins.
    std::size_t word_at() const noexcept;

    mutable std::atomic<std::uint32_t> refs_{1};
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

// The store: entries in key order.
class EngineStore {
    struct Less {
        using is_transparent = void;
        bool operator()(const EntryRef& a, const EntryRef& b) const noexcept { return a->compare(*b) < 0; }
        bool operator()(const EntryRef& a, const sorvane::StorageKey& b) const noexcept { return a->compare(b) < 0; }
        bool operator()(const sorvane::StorageKey& a, const EntryRef& b) const noexcept { return b->compare(a) > 0; }
    };
    using Set = std::set<EntryRef, Less>;

public:
    using const_iterator = Set::const_iterator;

    EngineStore() = default;
    explicit EngineStore(const sorvane::KvMap& map);

    std::size_t size() const noexcept { return set_.size(); }
    bool empty() const noexcept { return set_.empty(); }
    const_iterator begin() const noexcept { return set_.begin(); }
    const_iterator end() const noexcept { return set_.end(); }
    const_iterator find(const sorvane::StorageKey& key) const { return set_.find(key); }
    const_iterator lower_bound(const sorvane::StorageKey& key) const { return set_.lower_bound(key); }

    void insert_or_assign(const sorvane::StorageKey& key, std::span<const std::uint8_t> value);
    std::size_t erase(const sorvane::StorageKey& key);

    // The entries as they stand, in key order, for reading where the store may change meanwhile.
    std::vector<EntryRef> snapshot() const;
    // A copy in the range-load form (tests, comparisons).
    sorvane::KvMap to_map() const;

private:
    Set set_;
};

}  // namespace norvex::p2p
