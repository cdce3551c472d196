#pragma once

// The byte forms of the engine host's state files: kv.bin (the engine's key/value entries and
// which document each blob belongs to), registry.bin (the projects this node takes part in and
// the peers' member ids) and pending.bin (invites accepted while their host was away). Each file
// is one record of the compact form with no header; bytes after it are ignored. Decoders throw
// base::codec::RecordError and never reserve room for more elements than the input can hold.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "p2p/engine/kv_store.hpp"
#include "sorvane/storage_key.hpp"

namespace norvex::p2p {

using Bytes = std::vector<std::uint8_t>;
using Id32 = std::array<std::uint8_t, 32>;

// Blob hash (64 lower-case hex digits) to the engine document that references the blob.
using BlobDocs = std::map<std::string, sorvane::DocumentId, std::less<>>;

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
