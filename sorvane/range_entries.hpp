#pragma once

#include <cstddef>
#include <iterator>
#include <memory>

#include "sorvane/storage_key.hpp"

namespace norvex::sorvane {

// What a range load found, in key order, read where the host keeps it. A long history's tree is
// tens of thousands of entries, and an answer that rebuilt each key as strings and copied each
// value cost more than the records themselves, all of it held at the start of a sync: a host
// whose entries never change once made lends references to them instead, and the engine reads
// each value in place and builds a key only where it needs one. The answer holds what it reads,
// so it stays as it was whatever the store does after it was given.
class RangeEntries {
public:
    // A host's entries, by place in key order.
    class Source {
    public:
        virtual ~Source() = default;
        virtual std::size_t size() const = 0;
        virtual StorageKey key(std::size_t at) const = 0;
        // Valid while the source lives.
        virtual ByteView value(std::size_t at) const = 0;
    };

    class Entry {
    public:
        StorageKey key() const { return source_->key(at_); }
        ByteView value() const { return source_->value(at_); }

    private:
        friend class RangeEntries;
        Entry(const Source* source, std::size_t at) : source_(source), at_(at) {}
        const Source* source_;
        std::size_t at_;
    };

    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        Entry operator*() const { return Entry(source_, at_); }
        Iterator& operator++() {
            ++at_;
            return *this;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }

    private:
        friend class RangeEntries;
        Iterator(const Source* source, std::size_t at) : source_(source), at_(at) {}
        const Source* source_;
        std::size_t at_;
    };

    RangeEntries() = default;
    explicit RangeEntries(std::shared_ptr<const Source> source) : source_(std::move(source)) {}
    // An answer that owns its entries: a host that keeps them in a map, a test.
    static RangeEntries owning(KvMap entries);

    std::size_t size() const { return source_ ? source_->size() : 0; }
    bool empty() const { return size() == 0; }
    Iterator begin() const { return Iterator(source_.get(), 0); }
    Iterator end() const { return Iterator(source_.get(), size()); }

    // These entries with `over`'s put over them: its value wins under a key both hold.
    RangeEntries overlaid(KvMap over) const;
    KvMap to_map() const;

private:
    std::shared_ptr<const Source> source_;
};

}  // namespace norvex::sorvane
