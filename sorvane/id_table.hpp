#pragma once

// A hash table for fixed-size ids (commit, blob and change hashes) and small values kept beside
// them in one flat array, placed by the per-process keyed hash. A long history holds tens of
// thousands of such entries; a node-based map or set keeps each at several times its bytes and
// pays an allocation and a walk of key comparisons per insert.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include "sorvane/ids.hpp"

namespace norvex::sorvane {

// The value of a table that is only a set.
struct Present {
    friend bool operator==(const Present&, const Present&) = default;
};

template <typename Key, typename Value = Present>
class IdTable {
    // Hashed as its bytes: every key type here is an array of bytes and nothing else.
    static_assert(std::has_unique_object_representations_v<Key>);

public:
    struct Entry {
        Key key;
        Value value;
    };

    IdTable() = default;
    IdTable(std::initializer_list<Entry> entries) {
        for (const auto& e : entries) insert_or_assign(e.key, e.value);
    }
    // A set holding the keys of `keys`.
    template <typename Range>
        requires std::is_same_v<Value, Present>
    explicit IdTable(const Range& keys) {
        for (const auto& k : keys) try_emplace(k);
    }

    std::size_t size() const noexcept { return used_; }
    bool empty() const noexcept { return used_ == 0; }

    const Value* find(const Key& key) const {
        if (used_ == 0) return nullptr;
        const Slot& s = slots_[probe(key)];
        return s.used ? &s.value : nullptr;
    }
    Value* find(const Key& key) { return const_cast<Value*>(std::as_const(*this).find(key)); }
    bool contains(const Key& key) const { return find(key) != nullptr; }

    // The key's value, made from `value` when the key is new; and whether it was.
    std::pair<Value*, bool> try_emplace(const Key& key, Value value = {}) {
        if (used_ > 0) {
            Slot& s = slots_[probe(key)];
            if (s.used) return {&s.value, false};
        }
        if ((used_ + 1) * 4 > slots_.size() * 3) rehash(std::max<std::size_t>(16, slots_.size() * 2));
        Slot& s = slots_[probe(key)];
        s = Slot{key, std::move(value), 1};
        ++used_;
        return {&s.value, true};
    }
    Value& insert_or_assign(const Key& key, Value value) {
        auto [at, fresh] = try_emplace(key, value);
        if (!fresh) *at = std::move(value);
        return *at;
    }

    bool erase(const Key& key) {
        if (used_ == 0) return false;
        std::size_t at = probe(key);
        if (!slots_[at].used) return false;
        // Backward-shift deletion: each entry after the freed slot in its probe run moves up
        // unless its home lies between the freed slot and where it sits.
        const std::size_t mask = slots_.size() - 1;
        slots_[at] = Slot{};
        --used_;
        for (std::size_t next = (at + 1) & mask; slots_[next].used; next = (next + 1) & mask) {
            const std::size_t home = home_of(slots_[next].key);
            const bool stays = at <= next ? (at < home && home <= next) : (at < home || home <= next);
            if (stays) continue;
            slots_[at] = std::move(slots_[next]);
            slots_[next] = Slot{};
            at = next;
        }
        return true;
    }

    void clear() {
        std::vector<Slot>().swap(slots_);
        used_ = 0;
    }
    // Room for `n` entries without growing.
    void reserve(std::size_t n) {
        std::size_t cap = 16;
        while (n * 4 > cap * 3) cap *= 2;
        if (cap > slots_.size()) rehash(cap);
    }

    // Every entry, in no particular order.
    template <typename F>
    void for_each(F&& visit) const {
        for (const auto& s : slots_) {
            if (s.used) visit(s.key, s.value);
        }
    }
    // Every entry by key, first byte first.
    std::vector<Entry> sorted() const {
        std::vector<Entry> out;
        out.reserve(used_);
        for_each([&](const Key& k, const Value& v) { out.push_back(Entry{k, v}); });
        std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
        return out;
    }
    std::vector<Key> sorted_keys() const {
        std::vector<Key> out;
        out.reserve(used_);
        for_each([&](const Key& k, const Value&) { out.push_back(k); });
        std::sort(out.begin(), out.end());
        return out;
    }

    friend bool operator==(const IdTable& a, const IdTable& b) {
        if (a.size() != b.size()) return false;
        bool same = true;
        a.for_each([&](const Key& k, const Value& v) {
            const Value* other = b.find(k);
            if (!other || !(*other == v)) same = false;
        });
        return same;
    }

private:
    struct Slot {
        Key key{};
        [[no_unique_address]] Value value{};
        std::uint8_t used = 0;
    };

    std::size_t home_of(const Key& key) const {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&key);
        return static_cast<std::size_t>(keyed_hash(ByteView(p, sizeof(Key)))) & (slots_.size() - 1);
    }
    // The slot holding the key, or the free slot where it would go.
    std::size_t probe(const Key& key) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = home_of(key);; at = (at + 1) & mask) {
            const Slot& s = slots_[at];
            if (!s.used || s.key == key) return at;
        }
    }
    void rehash(std::size_t capacity) {
        std::vector<Slot> old(capacity);
        old.swap(slots_);
        for (auto& s : old) {
            if (!s.used) continue;
            slots_[probe(s.key)] = std::move(s);
        }
    }

    std::vector<Slot> slots_;  // a power of two long, at most 3/4 used
    std::size_t used_ = 0;
};

// A set of commits.
using CommitSet = IdTable<CommitHash>;

}  // namespace norvex::sorvane
