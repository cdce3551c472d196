#pragma once

#include <compare>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/ids.hpp"

namespace norvex::sorvane {

enum class CommitCategory : std::uint8_t { Content = 0, Index = 1 };
std::string_view category_word(CommitCategory c);   // "content" / "index"
std::string_view category_debug(CommitCategory c);  // "Content" / "Index"

struct Stratum;

// The first part of every key: three known words, or any other word carried along.
class StorageNamespace {
public:
    enum class Kind : std::uint8_t { Dags = 0, Stratrees = 1, Blobs = 2, Other = 3 };

    static StorageNamespace dags() { return StorageNamespace(Kind::Dags, {}); }
    static StorageNamespace stratrees() { return StorageNamespace(Kind::Stratrees, {}); }
    static StorageNamespace blobs() { return StorageNamespace(Kind::Blobs, {}); }
    static StorageNamespace other(std::string word) {
        return StorageNamespace(Kind::Other, std::move(word));
    }
    // "dags", "stratrees" and "blobs" map to their members; any other text to Other.
    static StorageNamespace from_word(std::string_view word);

    Kind kind() const { return kind_; }
    std::string_view word() const;

    friend bool operator==(const StorageNamespace&, const StorageNamespace&) = default;
    friend std::strong_ordering operator<=>(const StorageNamespace& a, const StorageNamespace& b);

private:
    StorageNamespace(Kind k, std::string other) : kind_(k), other_(std::move(other)) {}
    Kind kind_;
    std::string other_;
};

struct StorageKey {
    StorageNamespace ns = StorageNamespace::stratrees();
    std::vector<std::string> components;

    // The namespace's word followed by the components: how a host persists a key.
    std::vector<std::string> to_text_list() const;
    // Rebuilds a key from its text list; nothing when the list is empty.
    static std::optional<StorageKey> from_text_list(const std::vector<std::string>& texts);

    StorageKey with_component(std::string component) const;
    // Equal namespaces and equal components wherever both keys have one (symmetric).
    bool matches_prefix(const StorageKey& other) const;

    static StorageKey stratree(const DocumentId& doc, CommitCategory category);
    static StorageKey stratum(const StorageKey& stratree_key, const Stratum& stratum);
    static StorageKey loose_commit(const StorageKey& stratree_key, const CommitHash& hash);
    static StorageKey blob(const BlobHash& hash);
    static StorageKey strata_prefix(const StorageKey& stratree_key);
    static StorageKey loose_commits_prefix(const StorageKey& stratree_key);

    std::string debug() const;

    friend bool operator==(const StorageKey&, const StorageKey&) = default;
    friend std::strong_ordering operator<=>(const StorageKey& a, const StorageKey& b);
};

// What a range load answers: stored values by key, in key order.
using KvMap = std::map<StorageKey, Bytes>;

}  // namespace norvex::sorvane
