#pragma once

// The byte forms of the engine host's state files: kv.bin (the engine's key/value entries and
// which document each blob belongs to), registry.bin (the projects this node takes part in and
// the peers' member ids) and pending.bin (invites accepted while their host was away). Each file
// is one record of the compact form with no header; bytes after it are ignored. Decoders throw
// base::codec::RecordError and never reserve room for more elements than the input can hold.

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "p2p/engine/kv_store.hpp"
#include "sorvane/id_table.hpp"
#include "sorvane/storage_key.hpp"

namespace norvex::p2p {

using Bytes = std::vector<std::uint8_t>;
using Id32 = std::array<std::uint8_t, 32>;

// Blob name (its hash as 64 lower-case hex digits) to the engine document that references the
// blob. A member far behind ties one blob per commit it fetches, so names that are blob hashes
// are kept as their 32 bytes in a flat table; any other name (only a file from elsewhere has
// one) is kept as its text. Read as a map of names: find(name)->second, and in name order.
class BlobDocs {
public:
    struct Tie {
        sorvane::DocumentId second;
        friend bool operator==(const Tie&, const Tie&) = default;
    };
    using const_iterator = const Tie*;

    BlobDocs() = default;
    BlobDocs(std::initializer_list<std::pair<std::string_view, sorvane::DocumentId>> ties) {
        for (const auto& [name, doc] : ties) insert_or_assign(name, doc);
    }

    std::size_t size() const noexcept { return hashes_.size() + others_.size(); }
    bool empty() const noexcept { return size() == 0; }
    const_iterator end() const noexcept { return nullptr; }
    const_iterator find(std::string_view name) const;
    const_iterator find(const Id32& hash) const { return hashes_.find(hash); }
    bool contains(std::string_view name) const { return find(name) != end(); }
    // std::out_of_range for a name with no tie.
    const sorvane::DocumentId& at(std::string_view name) const;
    // Ties the name unless it is tied already; whether it was not.
    bool emplace(std::string_view name, const sorvane::DocumentId& doc);
    void insert_or_assign(std::string_view name, const sorvane::DocumentId& doc);
    std::size_t erase(std::string_view name);
    void clear();

    // Every tie, in no particular order.
    template <typename F>
    void for_each(F&& visit) const {
        char text[64];
        hashes_.for_each([&](const Id32& hash, const Tie& tie) {
            hex_of(hash, text);
            visit(std::string_view(text, sizeof text), tie.second);
        });
        for (const auto& [name, tie] : others_) visit(std::string_view(name), tie.second);
    }
    // Every tie in name order (bytewise), as kv.bin lists them.
    template <typename F>
    void for_each_in_order(F&& visit) const {
        settle_order();
        auto other = others_.begin();
        char text[64];
        for (const auto& hash : order_) {
            hex_of(hash, text);
            const std::string_view name(text, sizeof text);
            for (; other != others_.end() && std::string_view(other->first) < name; ++other) {
                visit(std::string_view(other->first), other->second.second);
            }
            visit(name, hashes_.find(hash)->second);
        }
        for (; other != others_.end(); ++other) visit(std::string_view(other->first), other->second.second);
    }

    // The ties alone: how far the kept order has caught up is no part of the map.
    friend bool operator==(const BlobDocs& a, const BlobDocs& b) {
        return a.hashes_ == b.hashes_ && a.others_ == b.others_;
    }

private:
    static void hex_of(const Id32& hash, char (&out)[64]);
    // Brings order_ up to the hashes tied now.
    void settle_order() const;

    sorvane::IdTable<Id32, Tie> hashes_;
    std::map<std::string, Tie, std::less<>> others_;
    // The hashes in order as of the last ordered read, and those tied since, in no order. The
    // map is read in order for every kv.bin write, and a session adds a few ties to thousands:
    // sorting them all again each time cost more than the rest of the snapshot taken under the
    // engine lock. An erase (a blob the engine deletes) starts the order afresh, which costs
    // the one sort every write paid before. Like the store, the map is only touched under the
    // engine lock, so an ordered read that brings the order up to date is no race.
    mutable std::vector<Id32> order_;
    mutable std::vector<Id32> added_;
    mutable bool order_whole_ = true;
};

inline constexpr const char* kKvFileName = "kv.bin";
inline constexpr const char* kRegistryFileName = "registry.bin";
inline constexpr const char* kPendingFileName = "pending.bin";
inline constexpr const char* kLegacyBlobDocsFileName = "blob_docs.bin";
inline constexpr const char* kBlobStoreDirName = "blobs";

// ---- kv.bin ----

struct KvFileEntry {
    std::vector<std::string> components;  // the key as its namespace word and components
    Bytes value;
};

struct KvFileContent {
    std::vector<KvFileEntry> entries;
    // Absent in the older form of the file, which carries the entries alone.
    std::optional<std::vector<std::pair<std::string, sorvane::DocumentId>>> blob_docs;
};

// One state of the store and its blob map, taken at once and then encoded at leisure: the
// entries by reference (they never change), the blob map already encoded.
struct KvSnapshot {
    std::vector<EntryRef> entries;
    Bytes blob_docs;
};
KvSnapshot snapshot_for_kv(const EngineStore& store, const BlobDocs& blob_docs);

// Entries in key order, then the blob map.
Bytes encode_kv_file(const EngineStore& store, const BlobDocs& blob_docs);
Bytes encode_kv_file(const sorvane::KvMap& store, const BlobDocs& blob_docs);
// The same bytes handed to `sink` in pieces of about `piece` bytes (an entry is never split
// across two), so a large store is written out without its whole encoding in memory. Gives the
// number of bytes.
using KvPieceSink = std::function<void(std::span<const std::uint8_t>)>;
std::size_t encode_kv_file(const KvSnapshot& snapshot, const KvPieceSink& sink, std::size_t piece = 64 * 1024);
// The current form, else the older one from the start of the file; when neither reads, the
// current form's error.
KvFileContent decode_kv_file(std::span<const std::uint8_t> bytes);
// The blob map alone (the older blob_docs.bin).
std::vector<std::pair<std::string, sorvane::DocumentId>> decode_blob_docs_file(std::span<const std::uint8_t> bytes);

// A stored key back from its text list, or why it cannot be one of the keys this host keeps.
std::variant<sorvane::StorageKey, std::string> storage_key_from_components(const std::vector<std::string>& components);
// ["a", "b"]: how a key's texts appear in log lines.
std::string components_debug(const std::vector<std::string>& components);

// ---- registry.bin ----

// How a project's host is reached: none (this node hosts it), the host's endpoint ticket text,
// or a ticket that was recorded but did not parse.
struct RegistryHost {
    enum class Kind : std::uint8_t { None = 0, Ticket = 1, Unreadable = 2 };
    Kind kind = Kind::None;
    std::string ticket;  // Ticket only
    bool operator==(const RegistryHost&) const = default;
};

struct RegistryEntry {
    std::string project_id;
    sorvane::DocumentId doc;
    RegistryHost host;
    bool operator==(const RegistryEntry&) const = default;
};

struct RegistryFile {
    std::vector<RegistryEntry> projects;
    std::vector<std::pair<Id32, Id32>> peers;  // node id, member id
    bool operator==(const RegistryFile&) const = default;
};

Bytes encode_registry_file(const RegistryFile& file);
RegistryFile decode_registry_file(std::span<const std::uint8_t> bytes);

// ---- pending.bin ----

// Project id and the invite ticket text of each parked invite.
using PendingFile = std::vector<std::pair<std::string, std::string>>;

Bytes encode_pending_file(const PendingFile& file);
PendingFile decode_pending_file(std::span<const std::uint8_t> bytes);

}  // namespace norvex::p2p
