#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "automerge/ids.hpp"
#include "automerge/value.hpp"

namespace norvex::automerge {

class DocumentImpl;
namespace detail {
class OpColumnsWriter;
struct RawColumn;
bool builds_first_change(std::span<const uint8_t> change);
}

enum class Action : uint8_t {
    MakeMap = 0, Set = 1, MakeList = 2, Del = 3, MakeText = 4, Inc = 5, MakeTable = 6, Mark = 7
};

// An op id inside one change: a counter and an index into that change's actor table
// (0 is the change's own actor). Counter 0 names the root object or the list head.
struct OpRef {
    uint64_t counter = 0;
    uint32_t actor = 0;
    bool operator==(const OpRef&) const = default;
};

// One operation as a change chunk carries it.
struct ChangeOp {
    OpRef obj;                 // counter 0: the root map
    std::optional<std::string> key;  // map key; absent for list ops
    OpRef elem;                // list ops: the element referred to (counter 0: head)
    bool insert = false;
    Action action = Action::Set;
    Scalar value;              // Set: the value; Inc: the Int delta; Mark: the mark's value
    std::vector<OpRef> pred;
    bool expand = false;                   // marks only
    std::optional<std::string> mark_name;  // set on the op that opens a mark
};

// The metadata of a change besides its ops.
struct ChangeMeta {
    ActorId actor;
    uint64_t seq = 0;
    uint64_t start_op = 0;
    int64_t time = 0;
    std::optional<std::string> message;
    std::vector<ChangeHash> deps;
    std::vector<uint8_t> extra;  // bytes after the columns, kept as they came
};

// Items a change holds (its bytes, its dependencies), valid while any copy of the change lives;
// converts to a vector of its own where a caller keeps them.
template <typename T>
class HeldSpan : public std::span<const T> {
public:
    using std::span<const T>::span;
    HeldSpan(std::span<const T> s) : std::span<const T>(s) {}
    operator std::vector<T>() const { return {this->begin(), this->end()}; }
    friend bool operator==(HeldSpan a, HeldSpan b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }
    friend bool operator==(HeldSpan a, const std::vector<T>& b) { return a == HeldSpan(b); }
};
using ChangeBytes = HeldSpan<uint8_t>;
using HashList = HeldSpan<ChangeHash>;

// An immutable change: canonical chunk bytes plus the parsed header. Copies are cheap: a copy
// shares the one allocation that holds a change, its bytes included.
class Change {
public:
    Change() = default;
    Change(const Change& other) noexcept;
    Change(Change&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }
    Change& operator=(const Change& other) noexcept;
    Change& operator=(Change&& other) noexcept;
    ~Change();

    // Accepts a type 1 chunk or a compressed type 2 chunk and nothing else: no document
    // chunk and no trailing bytes. Every op is decoded once here, so a change that passes
    // can always be applied structurally.
    static Change decode(std::span<const uint8_t> bytes);
    // decode, keeping the ops it decoded for the first document that applies the change, which
    // then need not decode them again. For changes applied as soon as they arrive: the ops take
    // several times the chunk's memory until then. A first change (seq 1, no dependencies)
    // keeps instead the op set it builds in an empty document, which an empty document that
    // applies it takes over whole; any other document decodes its ops again.
    static Change decode_keeping_ops(std::span<const uint8_t> bytes);

    // Builds the canonical chunk. Actor indices in ops refer to `actors`; the encoded table
    // puts meta.actor first and the other referenced actors in byte order.
    static Change encode(const ChangeMeta& meta, const std::vector<ActorId>& actors,
                         std::span<const ChangeOp> ops);
    // encode, for ops held in another form: `used` marks the entries of `actors` the ops name
    // (their objects, elements and preds), and `write` hands the writer all `nops` ops in order.
    static Change encode(const ChangeMeta& meta, const std::vector<ActorId>& actors,
                         const std::vector<uint8_t>& used, size_t nops,
                         const std::function<void(detail::OpColumnsWriter&)>& write);

    const ChangeHash& hash() const;
    const ActorId& actor() const;
    uint64_t seq() const;
    uint64_t start_op() const;
    int64_t time() const;
    const std::optional<std::string>& message() const;
    // In the change's own order, read where they lie in its bytes.
    HashList deps() const;
    const std::vector<uint8_t>& extra() const;
    size_t op_count() const;
    // The canonical (uncompressed) chunk.
    ChangeBytes bytes() const;
    // The change's actor table: actor() first, then the others it references.
    const std::vector<ActorId>& actors() const;
    std::vector<ChangeOp> ops() const;

private:
    struct Impl;
    // What decode_keeping_ops kept for the first apply: the decoded ops, or for a first change
    // the op set it builds in an empty document (FirstChangeBuild).
    struct Kept {
        std::optional<std::vector<ChangeOp>> ops;
        std::unique_ptr<DocumentImpl> built;
        ~Kept();
    };
    static Change decode(std::span<const uint8_t> bytes, bool keep_ops);
    // What was kept, the first time it is asked for (by any copy); null after, or when nothing
    // was kept.
    std::unique_ptr<Kept> take_kept() const;
    explicit Change(Impl* impl) : impl_(impl) {}
    Impl* impl_ = nullptr;
    friend class DocumentImpl;
    friend bool detail::builds_first_change(std::span<const uint8_t> change);
};

namespace detail {
// A chunk's header: magic, checksum, type, length. `total` covers header and contents.
struct ChunkHeader {
    uint8_t type = 0;
    std::span<const uint8_t> contents;
    size_t total = 0;
    std::array<uint8_t, 4> checksum{};
};
ChunkHeader read_chunk_header(std::span<const uint8_t> bytes);
std::array<uint8_t, 32> chunk_hash(uint8_t type, std::span<const uint8_t> contents);
std::vector<uint8_t> wrap_chunk(uint8_t type, std::span<const uint8_t> contents);
// The same with chunk_hash(type, contents) already taken.
std::vector<uint8_t> wrap_chunk(uint8_t type, std::span<const uint8_t> contents, const std::array<uint8_t, 32>& hash);

void encode_value(const Scalar& v, std::vector<uint8_t>& raw, uint64_t& meta);

// One op as a change chunk's columns take it; actor indices refer to the table given to
// Change::encode. The strings must outlive the encoding; the spans need only last the call.
struct OpRow {
    OpRef obj;                          // counter 0: the root map
    const std::string* key = nullptr;   // maps; null for list ops, which name `elem`
    OpRef elem;
    bool insert = false;
    Action action = Action::Set;
    uint64_t val_meta = 0;              // length << 4 | type
    std::span<const uint8_t> val_raw;   // the value in its canonical encoding
    std::span<const OpRef> pred;        // in op id order
    bool expand = false;
    const std::string* mark = nullptr;
};

// The op columns of one change, row by row.
class OpColumnsWriter {
public:
    void add(const OpRow& op);
    ~OpColumnsWriter();
    OpColumnsWriter(const OpColumnsWriter&) = delete;
    OpColumnsWriter& operator=(const OpColumnsWriter&) = delete;

private:
    friend class norvex::automerge::Change;
    explicit OpColumnsWriter(const std::vector<uint32_t>& remap);
    // Appends the column metadata to `out`, leaving the columns' data in data_.
    void finish(std::vector<uint8_t>& out);
    struct Columns;
    std::unique_ptr<Columns> c_;
    std::vector<RawColumn> data_;
};
// Decodes a document chunk's contents into its changes, handing each to the sink in document
// order with its ops (their actor indices refer to the chunk's actor table, passed along),
// and then checks the stored heads.
using RebuiltSink = std::function<void(const Change&, std::vector<ChangeOp>&&,
                                       const std::vector<ActorId>& actors)>;
// A sink offered a large change's ops while the change is still being encoded from `meta` and
// `ops` on a worker thread (so it reads them and changes nothing in them); `encoded` waits for
// the change. False leaves the change to the RebuiltSink, which then gets it whole.
using EarlySink = std::function<bool(const ChangeMeta& meta, const std::vector<ChangeOp>& ops,
                                     const std::vector<ActorId>& actors,
                                     const std::function<const Change&()>& encoded)>;
void rebuild_changes(std::span<const uint8_t> contents, const RebuiltSink& sink, const EarlySink* early = nullptr);
// Whether load takes a saved-document chunk (header included) into an empty document as it is
// laid out, rather than applying its changes one by one; both must build the same document.
bool loads_whole(std::span<const uint8_t> chunk);
// The op rows of a saved-document chunk (header included) as text, one line an op: read with
// both groups of op columns side by side, as a large document is, or all in order. Both must
// give the same rows or the same error.
std::string op_rows(std::span<const uint8_t> chunk, bool side_by_side);
// Whether decode_keeping_ops builds the change's op set whole (see FirstChangeBuild) rather
// than leaving it to the apply; both must build the same document.
bool builds_first_change(std::span<const uint8_t> change);
// The changes of a whole saved-document chunk (header included, its checksum checked), in
// document order, without building the document they make.
std::vector<Change> saved_document_changes(std::span<const uint8_t> chunk);
// A value as the value columns carry it: its type code, a number decoded, the bytes of a
// string, byte string or unknown type (pointing into the column).
struct RawValue {
    uint8_t type = 0;
    union {
        int64_t i;
        uint64_t u;
        double f;
    } v{};
    std::span<const uint8_t> bytes;
};
// Throws for a value no encoder of the format writes: a length that does not fit its type or
// number, invalid UTF-8 in a string.
void read_raw_value(uint64_t meta, std::span<const uint8_t> raw, RawValue& out);
// One op of a change chunk as its columns give it, checked as Change::decode checks it. The
// views point into the chunk, the preds into the reader's own buffer: they last until the next
// op.
struct OpView {
    OpRef obj;
    std::optional<std::string_view> key;
    OpRef elem;
    bool insert = false;
    Action action = Action::Set;
    uint64_t val_meta = 0;
    std::span<const uint8_t> val_raw;
    RawValue value;
    std::span<const OpRef> pred;
    bool expand = false;
    std::optional<std::string_view> mark_name;
};
Scalar decode_value(uint64_t meta, std::span<const uint8_t> raw);
}  // namespace detail

}  // namespace norvex::automerge
