/*
 * Builds the keys that records and blobs are stored under, orders them, and turns them to and from
 * lists of texts. A tree's key is the stratrees namespace with a document and a category; strata
 * and loose commits extend it by a fixed word and then a name, so a prefix key stands for one kind
 * of record of one tree. The ordering decides how a KvMap lists its entries.
 */
#include "sorvane/storage_key.hpp"

#include <algorithm>

#include "sorvane/stratree.hpp"

namespace norvex::sorvane {

namespace {

std::strong_ordering compare_text(std::string_view a, std::string_view b) {
    // std::string_view compares through char_traits<char>, which orders as unsigned bytes.
    int c = a.compare(b);
    // compare promises only the sign of its result, not -1 or 1.
    if (c < 0) return std::strong_ordering::less;
    if (c > 0) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
}

}  // namespace

std::string_view category_word(CommitCategory c) {
    return c == CommitCategory::Content ? "content" : "index";
}

std::string_view category_debug(CommitCategory c) {
    return c == CommitCategory::Content ? "Content" : "Index";
}

// Known words never become Other here: equality looks at the kind too, so other("blobs") and
// blobs() would be different keys with the same word.
StorageNamespace StorageNamespace::from_word(std::string_view word) {
    if (word == "dags") return dags();
    if (word == "stratrees") return stratrees();
    if (word == "blobs") return blobs();
    return other(std::string(word));
}

std::string_view StorageNamespace::word() const {
    switch (kind_) {
        case Kind::Dags: return "dags";
        case Kind::Stratrees: return "stratrees";
        case Kind::Blobs: return "blobs";
        case Kind::Other: return other_;
    }
    return other_;
}

// Known kinds sort by enumerator, not by spelling: stratrees comes before blobs, and an Other word
// after both.
std::strong_ordering operator<=>(const StorageNamespace& a, const StorageNamespace& b) {
    if (a.kind_ != b.kind_) return a.kind_ <=> b.kind_;
    if (a.kind_ != StorageNamespace::Kind::Other) return std::strong_ordering::equal;
    return compare_text(a.other_, b.other_);
}

std::strong_ordering operator<=>(const StorageKey& a, const StorageKey& b) {
    if (auto c = a.ns <=> b.ns; c != 0) return c;
    std::size_t n = std::min(a.components.size(), b.components.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_text(a.components[i], b.components[i]); c != 0) return c;
    }
    // With the shared components equal, the shorter key comes first, so a prefix sorts ahead of
    // the keys that extend it.
    return a.components.size() <=> b.components.size();
}

std::vector<std::string> StorageKey::to_text_list() const {
    std::vector<std::string> out;
    out.reserve(components.size() + 1);
    out.emplace_back(ns.word());
    out.insert(out.end(), components.begin(), components.end());
    return out;
}

std::optional<StorageKey> StorageKey::from_text_list(const std::vector<std::string>& texts) {
    if (texts.empty()) return std::nullopt;
    StorageKey key;
    key.ns = StorageNamespace::from_word(texts.front());
    key.components.assign(texts.begin() + 1, texts.end());
    return key;
}

StorageKey StorageKey::with_component(std::string component) const {
    StorageKey out = *this;
    out.components.push_back(std::move(component));
    return out;
}

// A key without components matches its whole namespace. Two keys that match a shorter one need not
// match each other: [a, b] and [a, c] both match [a].
bool StorageKey::matches_prefix(const StorageKey& other) const {
    if (!(ns == other.ns)) return false;
    std::size_t n = std::min(components.size(), other.components.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (components[i] != other.components[i]) return false;
    }
    return true;
}

StorageKey StorageKey::stratree(const DocumentId& doc, CommitCategory category) {
    return StorageKey{StorageNamespace::stratrees(),
                      {doc.to_base58(), std::string(category_word(category))}};
}

StorageKey StorageKey::strata_prefix(const StorageKey& stratree_key) {
    return stratree_key.with_component("strata");
}

StorageKey StorageKey::loose_commits_prefix(const StorageKey& stratree_key) {
    return stratree_key.with_component("loose_commits");
}

StorageKey StorageKey::stratum(const StorageKey& stratree_key, const Stratum& s) {
    // ROOT cannot be mistaken for a hash, as R is no hex digit. Checkpoints and blob are not part
    // of the name, so two strata with the same start and end share one key.
    std::string name = s.start ? s.start->to_hex() : std::string("ROOT");
    name += '-';
    name += s.end.to_hex();
    StorageKey out = strata_prefix(stratree_key);
    out.components.push_back(std::move(name));
    return out;
}

StorageKey StorageKey::loose_commit(const StorageKey& stratree_key, const CommitHash& hash) {
    StorageKey out = loose_commits_prefix(stratree_key);
    out.components.push_back(hash.to_hex());
    return out;
}

StorageKey StorageKey::blob(const BlobHash& hash) {
    // No document is named, so equal contents share one entry across documents.
    return StorageKey{StorageNamespace::blobs(), {hash.to_hex()}};
}

std::string StorageKey::debug() const {
    std::string out = "[";
    auto texts = to_text_list();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"' + texts[i] + '"';
    }
    return out + "]";
}

}  // namespace norvex::sorvane
