/*
 * Builds range answers that own their entries: a map is emptied into a vector in key order, and an
 * overlay goes through a map copy and back.
 */
#include "sorvane/range_entries.hpp"

#include <utility>
#include <vector>

namespace norvex::sorvane {

namespace {

class OwnedEntries final : public RangeEntries::Source {
public:
    explicit OwnedEntries(KvMap entries) {
        entries_.reserve(entries.size());
        while (!entries.empty()) {
            // A map's key is const until its node is extracted, so this moves the key out instead
            // of copying it.
            auto node = entries.extract(entries.begin());
            entries_.emplace_back(std::move(node.key()), std::move(node.mapped()));
        }
    }
    std::size_t size() const override { return entries_.size(); }
    StorageKey key(std::size_t at) const override { return entries_.at(at).first; }
    ByteView value(std::size_t at) const override { return entries_.at(at).second; }

private:
    std::vector<std::pair<StorageKey, Bytes>> entries_;
};

}  // namespace

RangeEntries RangeEntries::owning(KvMap entries) {
    return RangeEntries(std::make_shared<const OwnedEntries>(std::move(entries)));
}

RangeEntries RangeEntries::overlaid(KvMap over) const {
    // Puts still waiting for the host when the load went out are few and rare: a copy is cheap.
    if (over.empty()) return *this;
    KvMap merged = to_map();
    for (auto& [k, v] : over) merged.insert_or_assign(k, std::move(v));
    return owning(std::move(merged));
}

KvMap RangeEntries::to_map() const {
    KvMap out;
    for (const auto e : *this) {
        const auto v = e.value();
        // Entries come in key order, so the end hint fits; the bytes are copied because the view
        // dies with the source.
        out.emplace_hint(out.end(), e.key(), Bytes(v.begin(), v.end()));
    }
    return out;
}

}  // namespace norvex::sorvane
