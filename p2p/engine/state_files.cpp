/*
 * Turns the engine's state into the bytes of kv.bin, registry.bin and pending.bin and back, and
 * keeps the blob map that goes into kv.bin. Writing kv.bin takes two steps: snapshot_for_kv
 * collects entry references and encodes the blob map, then encode_kv_file sends that snapshot
 * through PieceWriter to a sink. BlobDocs keeps the order of its hash names beside the table and
 * settles it during an ordered read, so even the const snapshot call changes the map's mutable
 * members. The decoders mirror the encoders field by field, and a change to one side has to be
 * made on the other.
 */
#include "p2p/engine/state_files.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "base/codec/hex.hpp"
#include "base/codec/record.hpp"

namespace norvex::p2p {

namespace {

using base::codec::RecordError;
using base::codec::RecordReader;
using base::codec::RecordWriter;

// Room reserved ahead of reading a claimed count: at most 1 MiB worth of elements.
template <typename T>
std::size_t reserve_for(const RecordReader& r, std::uint64_t count) {
    constexpr std::size_t kMaxReserveBytes = std::size_t{1} << 20;
    // The byte cap becomes an element cap: for the registry's 64-byte peer pair, 1048576 / 64 =
    // 16384. A larger true count still reads in full, as the vector grows past its reservation.
    return r.reservation(count, kMaxReserveBytes / sizeof(T));
}

sorvane::DocumentId read_doc_id(RecordReader& r) {
    sorvane::DocumentId id;
    id.bytes = r.raw_array<16>();
    return id;
}

std::vector<KvFileEntry> read_entries(RecordReader& r) {
    const auto n = r.count();
    std::vector<KvFileEntry> out;
    out.reserve(reserve_for<KvFileEntry>(r, n));
    for (std::uint64_t i = 0; i < n; ++i) {
        KvFileEntry e;
        const auto parts = r.count();
        // The inner count comes from the file just as the outer one does, so it is capped the same
        // way.
        e.components.reserve(reserve_for<std::string>(r, parts));
        for (std::uint64_t k = 0; k < parts; ++k) e.components.push_back(r.text());
        e.value = r.bytes();
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<std::pair<std::string, sorvane::DocumentId>> read_blob_docs(RecordReader& r) {
    const auto n = r.count();
    std::vector<std::pair<std::string, sorvane::DocumentId>> out;
    out.reserve(reserve_for<std::pair<std::string, sorvane::DocumentId>>(r, n));
    for (std::uint64_t i = 0; i < n; ++i) {
        // Read in a statement of its own: arguments are evaluated in no fixed order, so two reads
        // inside one call could take the document id's bytes before the name's.
        auto hash = r.text();
        out.emplace_back(std::move(hash), read_doc_id(r));
    }
    return out;
}

}  // namespace

namespace {

// How many entries ahead of the one being encoded kv.bin's encoding asks for one's memory.
constexpr std::size_t kEntriesAhead = 8;

// Pieces of about one size, out of one buffer that is reused piece after piece. Entries are
// already in their kv.bin form, so the encoding is copies into that buffer.
class PieceWriter {
public:
    // The reserved room is no ceiling. A record one byte short of a piece may join a buffer that
    // is also one byte short, which makes almost two pieces, and the vector then grows.
    PieceWriter(std::size_t piece, const KvPieceSink& sink) : piece_(piece), sink_(sink) { buf_.reserve(piece + 64); }

    void varint(std::uint64_t v) {
        // Ten bytes hold the longest case, 64 bits at 7 bits a byte.
        std::uint8_t tmp[10];
        std::size_t n = 0;
        while (v >= 0x80) {
            // Low seven bits first, with the top bit set while more follow: 300 gives 0xac, then
            // 300 >> 7 = 2 ends it as 0x02.
            tmp[n++] = static_cast<std::uint8_t>(v | 0x80);
            v >>= 7;
        }
        tmp[n++] = static_cast<std::uint8_t>(v);
        append(tmp, n);
    }
    void raw(std::span<const std::uint8_t> b) {
        // A record larger than a piece goes on its own, without passing through the buffer.
        if (b.size() >= piece_) {
            // What is buffered came earlier in the file, so it must reach the sink before this
            // record does.
            flush(true);
            total_ += b.size();
            sink_(b);
            return;
        }
        append(b.data(), b.size());
    }

    // Hands on what is buffered once it reaches a piece (`all`: whatever there is).
    void flush(bool all) {
        if (buf_.empty() || (!all && buf_.size() < piece_)) return;
        total_ += buf_.size();
        sink_(buf_);
        buf_.clear();
    }
    // Counts what the sink has been given, so it is the full length only after flush(true).
    std::size_t total() const { return total_; }

private:
    void append(const void* data, std::size_t n) {
        // An empty span may carry a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (n == 0) return;
        const auto at = buf_.size();
        buf_.resize(at + n);
        std::memcpy(buf_.data() + at, data, n);
    }

    std::size_t piece_;
    // Held by reference: the sink has to outlive the writer.
    const KvPieceSink& sink_;
    Bytes buf_;
    std::size_t total_ = 0;
};

Bytes encode_blob_docs(const BlobDocs& blob_docs) {
    // Sized before it is filled: a member far behind has a tie for each commit it fetched, and
    // a buffer doubled up to that held twice the map's bytes with every kv.bin write.
    std::size_t size = 10;
    // This pass needs no order and so leaves the sorting to the second one. Ten bytes allow for
    // the longest length prefix: a hash name counts as 10 + 64 + 16 = 90 and takes 81, so the size
    // is an upper bound.
    blob_docs.for_each([&](std::string_view name, const sorvane::DocumentId&) {
        size += 10 + name.size() + sorvane::DocumentId::size;
    });
    RecordWriter w(size);
    w.varint(blob_docs.size());
    blob_docs.for_each_in_order([&](std::string_view name, const sorvane::DocumentId& doc) {
        w.text(name);
        w.raw(doc.bytes);
    });
    return w.take();
}

}  // namespace

// Writes 64 characters and no terminator. The high half of each byte comes first and the digits
// ascend in ASCII, so names sort as their hashes do; for_each_in_order relies on that when it
// merges order_ with others_.
void BlobDocs::hex_of(const Id32& hash, char (&out)[64]) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < hash.size(); ++i) {
        out[2 * i] = kDigits[hash[i] >> 4];
        out[2 * i + 1] = kDigits[hash[i] & 0xf];
    }
}

BlobDocs::const_iterator BlobDocs::find(std::string_view name) const {
    // Lookups and changes choose the container by this same test, so a name has one place. A
    // change to the test in one method alone would let a name be tied twice.
    if (const auto hash = sorvane::lower_hex_hash(name)) return hashes_.find(*hash);
    const auto it = others_.find(name);
    return it == others_.end() ? nullptr : &it->second;
}

const sorvane::DocumentId& BlobDocs::at(std::string_view name) const {
    const auto* tie = find(name);
    if (!tie) throw std::out_of_range("no blob tie for " + std::string(name));
    return tie->second;
}

bool BlobDocs::emplace(std::string_view name, const sorvane::DocumentId& doc) {
    if (const auto hash = sorvane::lower_hex_hash(name)) {
        if (!hashes_.try_emplace(*hash, Tie{doc}).second) return false;
        // While order_whole_ holds, order_ and added_ together list each key of hashes_ once. When
        // it does not, the next ordered read sorts the whole table, and there is nothing to note
        // here.
        if (order_whole_) added_.push_back(*hash);
        return true;
    }
    return others_.try_emplace(std::string(name), Tie{doc}).second;
}

void BlobDocs::insert_or_assign(std::string_view name, const sorvane::DocumentId& doc) {
    if (const auto hash = sorvane::lower_hex_hash(name)) {
        auto [tie, fresh] = hashes_.try_emplace(*hash, Tie{doc});
        if (!fresh) {
            // A new document leaves the order as it was. Noting the hash again would list it twice
            // in kv.bin, under a count that has it once.
            tie->second = doc;
        } else if (order_whole_) {
            added_.push_back(*hash);
        }
        return;
    }
    others_.insert_or_assign(std::string(name), Tie{doc});
}

std::size_t BlobDocs::erase(std::string_view name) {
    if (const auto hash = sorvane::lower_hex_hash(name)) {
        if (!hashes_.erase(*hash)) return 0;
        // order_ or added_ may still hold the erased hash, and for_each_in_order would then
        // dereference a null tie. Names in others_ need none of this, since that map sorts itself.
        order_whole_ = false;
        order_.clear();
        added_.clear();
        return 1;
    }
    const auto it = others_.find(name);
    if (it == others_.end()) return 0;
    others_.erase(it);
    return 1;
}

void BlobDocs::clear() {
    hashes_.clear();
    others_.clear();
    order_.clear();
    added_.clear();
    // An empty list is the right order for an empty table, so later ties can be noted in added_ at
    // once.
    order_whole_ = true;
}

void BlobDocs::settle_order() const {
    if (!order_whole_) {
        order_ = hashes_.sorted_keys();
        added_.clear();
        order_whole_ = true;
        return;
    }
    if (added_.empty()) return;
    std::sort(added_.begin(), added_.end());
    // Kept as an offset, because the insert below may move the vector's storage and would
    // invalidate an iterator.
    const auto middle = static_cast<std::ptrdiff_t>(order_.size());
    order_.insert(order_.end(), added_.begin(), added_.end());
    // Swapping with a temporary gives the memory back, where clear() would keep the capacity.
    std::vector<Id32>().swap(added_);
    // Both runs are sorted and share no hash, so one merge is enough: {02, 05} and {03} become
    // {02, 03, 05}.
    std::inplace_merge(order_.begin(), order_.begin() + middle, order_.end());
}

KvSnapshot snapshot_for_kv(const EngineStore& store, const BlobDocs& blob_docs) {
    return KvSnapshot{store.snapshot(), encode_blob_docs(blob_docs)};
}

std::size_t encode_kv_file(const KvSnapshot& snapshot, const KvPieceSink& sink, std::size_t piece) {
    PieceWriter w(piece, sink);
    w.varint(snapshot.entries.size());
    const auto& entries = snapshot.entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The entries lie wherever they were allocated, and waiting on each one's first bytes in
        // turn took longer than copying it: the next few are asked for ahead.
        if (i + kEntriesAhead < entries.size()) __builtin_prefetch(&*entries[i + kEntriesAhead]);
        w.raw(entries[i]->record());
        // Flushing between whole records is what keeps an entry within one piece.
        w.flush(false);
    }
    w.raw(snapshot.blob_docs);
    w.flush(true);
    return w.total();
}

Bytes encode_kv_file(const EngineStore& store, const BlobDocs& blob_docs) {
    const auto snapshot = snapshot_for_kv(store, blob_docs);
    // Ten bytes cover the entry count's longest varint, so the appends below never outgrow the
    // reservation.
    std::size_t size = 10 + snapshot.blob_docs.size();
    for (const auto& e : snapshot.entries) size += e->record().size();
    Bytes out;
    out.reserve(size);
    encode_kv_file(snapshot, [&out](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); });
    return out;
}

Bytes encode_kv_file(const sorvane::KvMap& store, const BlobDocs& blob_docs) {
    return encode_kv_file(EngineStore(store), blob_docs);
}

KvFileContent decode_kv_file(std::span<const std::uint8_t> bytes) {
    try {
        RecordReader r(bytes);
        KvFileContent out;
        out.entries = read_entries(r);
        out.blob_docs = read_blob_docs(r);
        return out;
    } catch (const RecordError& current) {
        // The second try starts again at the first byte and leaves blob_docs unset. The single
        // byte 0 reads this way, while 0, 0 reads as the current form with an empty map.
        try {
            RecordReader r(bytes);
            KvFileContent out;
            out.entries = read_entries(r);
            return out;
        } catch (const RecordError&) {
            // Names the outer error, since a bare throw here would pass on the second attempt's.
            throw current;
        }
    }
}

std::vector<std::pair<std::string, sorvane::DocumentId>> decode_blob_docs_file(std::span<const std::uint8_t> bytes) {
    RecordReader r(bytes);
    return read_blob_docs(r);
}

std::string components_debug(const std::vector<std::string>& components) {
    std::string out = "[";
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i) out += ", ";
        // Quoted with the usual escapes, so a key with odd characters still reads as one text.
        out += '"';
        for (char c : components[i]) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
            } else {
                out += c;
            }
        }
        out += '"';
    }
    return out + "]";
}

std::variant<sorvane::StorageKey, std::string> storage_key_from_components(const std::vector<std::string>& c) {
    if (c.size() == 2 && c[0] == "blobs") {
        try {
            sorvane::BlobHash h;
            h.bytes = base::codec::decode_hash_hex(c[1]);
            return sorvane::StorageKey::blob(h);
        } catch (const std::exception& e) {
            return std::string("bad blob key: ") + e.what();
        }
    }
    if (c.size() >= 3 && c[0] == "stratrees") {
        sorvane::CommitCategory category;
        if (c[2] == "content") {
            category = sorvane::CommitCategory::Content;
        } else if (c[2] == "index") {
            category = sorvane::CommitCategory::Index;
        } else {
            return "unknown commit category " + c[2];
        }
        auto doc = sorvane::DocumentId::from_base58(c[1]);
        if (!doc) return "bad doc id in storage key: " + doc.error().text();
        auto key = sorvane::StorageKey::stratree(doc.value(), category);
        // The stratree key already stands for the first three texts; the rest are appended as they
        // are, without a check of their number or form.
        for (std::size_t i = 3; i < c.size(); ++i) key.components.push_back(c[i]);
        return key;
    }
    return "unknown storage key shape " + components_debug(c);
}

Bytes encode_registry_file(const RegistryFile& file) {
    RecordWriter w;
    w.varint(file.projects.size());
    for (const auto& p : file.projects) {
        w.text(p.project_id);
        w.raw(p.doc.bytes);
        w.varint(static_cast<std::uint8_t>(p.host.kind));
        // The kind byte alone tells a reader whether a ticket text follows, so the decoder must
        // branch on it in the same way.
        if (p.host.kind == RegistryHost::Kind::Ticket) w.text(p.host.ticket);
    }
    w.varint(file.peers.size());
    for (const auto& [node, member] : file.peers) {
        w.raw(node);
        w.raw(member);
    }
    return w.take();
}

RegistryFile decode_registry_file(std::span<const std::uint8_t> bytes) {
    RecordReader r(bytes);
    RegistryFile out;
    const auto n = r.count();
    out.projects.reserve(reserve_for<RegistryEntry>(r, n));
    for (std::uint64_t i = 0; i < n; ++i) {
        RegistryEntry e;
        e.project_id = r.text();
        e.doc = read_doc_id(r);
        switch (r.varint_u32()) {
            case 0: e.host.kind = RegistryHost::Kind::None; break;
            case 1:
                e.host.kind = RegistryHost::Kind::Ticket;
                e.host.ticket = r.text();
                break;
            case 2: e.host.kind = RegistryHost::Kind::Unreadable; break;
            default: RecordReader::invalid();
        }
        out.projects.push_back(std::move(e));
    }
    const auto m = r.count();
    out.peers.reserve(reserve_for<std::pair<Id32, Id32>>(r, m));
    for (std::uint64_t i = 0; i < m; ++i) {
        // Both ids are 32 bytes long, so reading them in the wrong order would swap node and
        // member without an error.
        auto node = r.raw_array<32>();
        out.peers.emplace_back(node, r.raw_array<32>());
    }
    return out;
}

Bytes encode_pending_file(const PendingFile& file) {
    RecordWriter w;
    w.varint(file.size());
    for (const auto& [id, ticket] : file) {
        w.text(id);
        w.text(ticket);
    }
    return w.take();
}

PendingFile decode_pending_file(std::span<const std::uint8_t> bytes) {
    RecordReader r(bytes);
    const auto n = r.count();
    PendingFile out;
    out.reserve(reserve_for<std::pair<std::string, std::string>>(r, n));
    for (std::uint64_t i = 0; i < n; ++i) {
        auto id = r.text();
        out.emplace_back(std::move(id), r.text());
    }
    return out;
}

}  // namespace norvex::p2p
