/*
 * Turns sync records into bytes and back. The encoders append to a caller's buffer and nest, so a
 * summary writes its strata and loose commits through the encoders for those records, and each
 * decoder reads the fields in the order its encoder wrote them. Nothing in the bytes names a
 * field, so a change to one side must be made on the other too. Lists carry a count, optional
 * hashes a presence byte and variants a tag byte.
 */
#include "sorvane/records.hpp"

#include <fmt/format.h>

namespace norvex::sorvane {

using base::codec::write_leb128;
using base::codec::write_leb_bytes;
using base::codec::write_sleb128;

namespace {

// The count goes first, so an empty list is the single byte 0 and two 32-byte hashes take 1 + 64 =
// 65 bytes.
void write_hashes(const std::vector<CommitHash>& list, Bytes& out) {
    write_leb128(out, list.size());
    for (const auto& h : list) write_array(out, h);
}

// An absent hash is one byte 0; a present one is a 1 and then its 32 bytes, 33 in all.
void write_optional_hash(const std::optional<CommitHash>& h, Bytes& out) {
    out.push_back(h ? 1 : 0);
    if (h) write_array(out, *h);
}

std::vector<CommitHash> read_hashes(Input& in) { return in.read_list(read_commit_hash); }
std::optional<CommitHash> read_optional_hash(Input& in) { return in.read_optional(read_commit_hash); }

}  // namespace

CommitHash read_commit_hash(Input& in) {
    return in.labelled("CommitHash", [](Input& i) {
        CommitHash h;
        h.bytes = i.read_array<32>();
        return h;
    });
}

BlobHash read_blob_hash(Input& in) {
    return in.labelled("BlobHash", [](Input& i) {
        BlobHash h;
        h.bytes = i.read_array<32>();
        return h;
    });
}

DocumentId read_document_id(Input& in) {
    return in.labelled("DocumentId", [](Input& i) {
        DocumentId d;
        d.bytes = i.read_array<16>();
        return d;
    });
}

// The size has variable length: 300 is written as AC 02, so this record then takes 34 bytes.
void encode_blob_meta(const BlobMeta& m, Bytes& out) {
    write_array(out, m.hash);
    write_leb128(out, m.size);
}

void encode_stratum_meta(const StratumMeta& m, Bytes& out) {
    write_optional_hash(m.start, out);
    write_array(out, m.end);
    encode_blob_meta(m.blob, out);
}

void encode_loose_commit(const LooseCommit& c, Bytes& out) {
    write_array(out, c.hash);
    write_hashes(c.parents, out);
    encode_blob_meta(c.blob, out);
}

void encode_stratree_summary(const StratreeSummary& s, Bytes& out) {
    write_leb128(out, s.strata.size());
    for (const auto& m : s.strata) encode_stratum_meta(m, out);
    write_leb128(out, s.loose_commits.size());
    for (const auto& c : s.loose_commits) encode_loose_commit(c, out);
}

// Starts with the same bytes as encode_stratum_meta gives for the same start, end and blob; the
// checkpoints follow at the end.
void encode_stratum(const Stratum& s, Bytes& out) {
    write_optional_hash(s.start, out);
    write_array(out, s.end);
    encode_blob_meta(s.blob, out);
    write_hashes(s.checkpoints, out);
}

// Each variant is written as a tag and then its fields: 0 for a blob hash or 1 for inline bytes,
// then 0 for a stratum or 1 for a commit. decode_upload_item tests for these same numbers, so they
// can't be renumbered on one side alone.
void encode_upload_item(const UploadItem& item, Bytes& out) {
    if (const auto* b = std::get_if<BlobRef::Blob>(&item.blob.value)) {
        out.push_back(0);
        write_array(out, b->hash);
    } else {
        out.push_back(1);
        write_leb_bytes(out, std::get<BlobRef::Inline>(item.blob.value).bytes);
    }
    if (const auto* s = std::get_if<TreePart::Stratum>(&item.tree_part.value)) {
        out.push_back(0);
        write_optional_hash(s->start, out);
        write_array(out, s->end);
        write_hashes(s->checkpoints, out);
    } else {
        const auto& c = std::get<TreePart::Commit>(item.tree_part.value);
        out.push_back(1);
        write_array(out, c.hash);
        write_hashes(c.parents, out);
    }
}

void encode_riblt_symbol(const CodedSymbol& c, Bytes& out) {
    write_array(out, c.doc_id_sum);
    write_array(out, c.digest_sum);
    // Fixed eight bytes, most significant first: 0x0102 goes out as six zero bytes, then 01 and
    // 02.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(c.hash_sum >> (8 * i)));
    // Signed, so a negative count survives the trip: -1 takes the single byte 7F.
    write_sleb128(out, c.count);
}

void encode_riblt_symbols(const std::vector<CodedSymbol>& list, Bytes& out) {
    write_leb128(out, list.size());
    for (const auto& c : list) encode_riblt_symbol(c, out);
}

BlobMeta decode_blob_meta(Input& in) {
    return in.labelled("BlobMeta", [](Input& i) {
        BlobMeta m;
        m.hash = read_blob_hash(i);
        m.size = i.read_leb128();
        return m;
    });
}

StratumMeta decode_stratum_meta(Input& in) {
    return in.labelled("StratumMeta", [](Input& i) {
        StratumMeta m;
        m.start = read_optional_hash(i);
        m.end = read_commit_hash(i);
        m.blob = decode_blob_meta(i);
        return m;
    });
}

LooseCommit decode_loose_commit(Input& in) {
    return in.labelled("LooseCommit", [](Input& i) {
        LooseCommit c;
        c.hash = read_commit_hash(i);
        c.parents = i.labelled("parents", read_hashes);
        c.blob = decode_blob_meta(i);
        return c;
    });
}

StratreeSummary decode_stratree_summary(Input& in) {
    return in.labelled("StratreeSummary", [](Input& i) {
        StratreeSummary s;
        s.strata = i.read_list(decode_stratum_meta);
        s.loose_commits = i.read_list(decode_loose_commit);
        return s;
    });
}

Stratum decode_stratum(Input& in) {
    return in.labelled("Stratum", [](Input& i) {
        Stratum s;
        s.start = read_optional_hash(i);
        s.end = read_commit_hash(i);
        s.blob = decode_blob_meta(i);
        s.checkpoints = read_hashes(i);
        return s;
    });
}

// The two halves are read apart, each with its own tag byte, so any mix of blob form and tree part
// is accepted.
UploadItem decode_upload_item(Input& in) {
    UploadItem item;
    item.blob = in.labelled("BlobRef", [](Input& i) {
        std::uint8_t tag = i.read_byte();
        if (tag == 0) return BlobRef{BlobRef::Blob{read_blob_hash(i)}};
        if (tag == 1) return BlobRef{BlobRef::Inline{i.read_bytes()}};
        // fail must throw: this path returns no value, and a tag such as 2 has no form to fall
        // back on.
        i.fail(fmt::format("invalid tag: {}", tag));
    });
    item.tree_part = in.labelled("TreePart", [](Input& i) {
        std::uint8_t tag = i.read_byte();
        if (tag == 0) {
            TreePart::Stratum s;
            s.start = read_optional_hash(i);
            s.end = read_commit_hash(i);
            s.checkpoints = read_hashes(i);
            return TreePart{std::move(s)};
        }
        if (tag == 1) {
            TreePart::Commit c;
            c.hash = read_commit_hash(i);
            c.parents = read_hashes(i);
            return TreePart{std::move(c)};
        }
        i.fail(fmt::format("invalid tag: {}", tag));
    });
    return item;
}

CodedSymbol decode_riblt_symbol(Input& in) {
    CodedSymbol c;
    // Just the two sums are read under the label; the hash and count follow outside it. The
    // callable fills c by reference and returns a dummy 0, as its result isn't used.
    in.labelled("RibltSymbol", [&c](Input& i) {
        c.doc_id_sum.bytes = i.read_array<16>();
        c.digest_sum.bytes = i.read_array<32>();
        return 0;
    });
    // Undoes the encoder's byte order: each step moves the bytes so far up by eight bits and puts
    // the next below them, so a tail of 01 02 ends as 0x0102.
    for (auto b : in.read_array<8>()) c.hash_sum = (c.hash_sum << 8) | b;
    c.count = in.read_sleb128();
    return c;
}

std::vector<CodedSymbol> decode_riblt_symbols(Input& in) { return in.read_list(decode_riblt_symbol); }

Bytes encode_stratum(const Stratum& s) {
    Bytes out;
    encode_stratum(s, out);
    return out;
}

Bytes encode_loose_commit(const LooseCommit& c) {
    Bytes out;
    encode_loose_commit(c, out);
    return out;
}

// A stored value that doesn't parse comes back as nullopt, so callers must test for it; exceptions
// other than ParseError still pass through.
std::optional<Stratum> decode_stored_stratum(ByteView bytes) {
    try {
        Input in(bytes);
        return decode_stratum(in);
    } catch (const ParseError&) {
        return std::nullopt;
    }
}

std::optional<LooseCommit> decode_stored_loose_commit(ByteView bytes) {
    try {
        Input in(bytes);
        return decode_loose_commit(in);
    } catch (const ParseError&) {
        return std::nullopt;
    }
}

// Inline content shows just its length, so three bytes print as Inline(3 bytes). A stratum without
// a start prints None.
std::string UploadItem::debug() const {
    std::string blob_text;
    if (const auto* b = std::get_if<BlobRef::Blob>(&blob.value)) {
        blob_text = "Blob(" + b->hash.debug() + ")";
    } else {
        blob_text = fmt::format("Inline({} bytes)", std::get<BlobRef::Inline>(blob.value).bytes.size());
    }
    std::string part_text;
    if (const auto* s = std::get_if<TreePart::Stratum>(&tree_part.value)) {
        part_text = fmt::format("Stratum {{ start: {}, end: {}, checkpoints: {} }}",
                                s->start ? s->start->to_hex() : std::string("None"), s->end.to_hex(),
                                commit_list_debug(s->checkpoints));
    } else {
        const auto& c = std::get<TreePart::Commit>(tree_part.value);
        part_text = fmt::format("Commit {{ hash: {}, parents: {} }}", c.hash.to_hex(),
                                commit_list_debug(c.parents));
    }
    return "UploadItem { blob: " + blob_text + ", tree_part: " + part_text + " }";
}

}  // namespace norvex::sorvane
