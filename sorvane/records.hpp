#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sorvane/codec.hpp"
#include "sorvane/riblt.hpp"
#include "sorvane/stratree.hpp"

namespace norvex::sorvane {

// How an uploaded item carries its content: by hash (the receiver holds it) or inline.
struct BlobRef {
    struct Blob {
        BlobHash hash;
        friend bool operator==(const Blob&, const Blob&) = default;
    };
    struct Inline {
        Bytes bytes;
        friend bool operator==(const Inline&, const Inline&) = default;
    };
    std::variant<Blob, Inline> value;
    friend bool operator==(const BlobRef&, const BlobRef&) = default;
};

// What an uploaded item is; it carries no blob metadata, the receiver derives it.
struct TreePart {
    struct Stratum {
        std::optional<CommitHash> start;
        CommitHash end;
        std::vector<CommitHash> checkpoints;
        friend bool operator==(const Stratum&, const Stratum&) = default;
    };
    struct Commit {
        CommitHash hash;
        std::vector<CommitHash> parents;
        friend bool operator==(const Commit&, const Commit&) = default;
    };
    std::variant<Stratum, Commit> value;
    friend bool operator==(const TreePart&, const TreePart&) = default;
};

struct UploadItem {
    BlobRef blob;
    TreePart tree_part;
    std::string debug() const;  // never prints content bytes
    friend bool operator==(const UploadItem&, const UploadItem&) = default;
};

void encode_blob_meta(const BlobMeta& m, Bytes& out);
void encode_stratum_meta(const StratumMeta& m, Bytes& out);
void encode_loose_commit(const LooseCommit& c, Bytes& out);
void encode_stratree_summary(const StratreeSummary& s, Bytes& out);
void encode_stratum(const Stratum& s, Bytes& out);
void encode_upload_item(const UploadItem& item, Bytes& out);
void encode_riblt_symbol(const CodedSymbol& c, Bytes& out);
void encode_riblt_symbols(const std::vector<CodedSymbol>& list, Bytes& out);

// Each throws ParseError at its first fault.
BlobMeta decode_blob_meta(Input& in);
StratumMeta decode_stratum_meta(Input& in);
LooseCommit decode_loose_commit(Input& in);
StratreeSummary decode_stratree_summary(Input& in);
Stratum decode_stratum(Input& in);
UploadItem decode_upload_item(Input& in);
CodedSymbol decode_riblt_symbol(Input& in);
std::vector<CodedSymbol> decode_riblt_symbols(Input& in);

CommitHash read_commit_hash(Input& in);  // 32 bytes under "CommitHash"
BlobHash read_blob_hash(Input& in);      // 32 bytes under "BlobHash"
DocumentId read_document_id(Input& in);  // 16 bytes under "DocumentId"

// Stored values: a fresh reader over the bytes; trailing bytes are ignored.
Bytes encode_stratum(const Stratum& s);
Bytes encode_loose_commit(const LooseCommit& c);
std::optional<Stratum> decode_stored_stratum(ByteView bytes);
std::optional<LooseCommit> decode_stored_loose_commit(ByteView bytes);

}  // namespace norvex::sorvane
