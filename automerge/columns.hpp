#pragma once

// Byte-level codecs of the columnar format: LEB128, run-length columns, delta columns,
// boolean columns and raw DEFLATE. Everything reading peer bytes checks lengths first.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec/leb128.hpp"

// For the loops that read or write one op's row: every decoder step inline, in optimised builds
// only. A sanitised debug build takes minutes longer to compile the same and runs no faster.
#if defined(NDEBUG)
#define NORVEX_ROW_INLINE [[gnu::flatten]]
#else
#define NORVEX_ROW_INLINE
#endif

namespace norvex::base::rt {
class WorkerPool;
}

namespace norvex::automerge::detail {

[[noreturn]] void decode_error(const std::string& what);

// Loading a document reads a few numbers per op from each of a dozen columns, nearly all of
// one byte: those paths are inline, the rest out of line.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> b) : b_(b) {}
    bool done() const { return pos_ >= b_.size(); }
    size_t remaining() const { return b_.size() - pos_; }
    size_t pos() const { return pos_; }
    uint8_t byte() {
        if (pos_ >= b_.size()) ended();
        return b_[pos_++];
    }
    uint64_t uleb() {
        if (pos_ < b_.size() && b_[pos_] < 0x80) return b_[pos_++];
        return uleb_slow();
    }
    int64_t sleb() {
        if (pos_ < b_.size() && b_[pos_] < 0x80) {
            const uint8_t x = b_[pos_++];
            return (x & 0x40) != 0 ? static_cast<int64_t>(x) - 0x80 : static_cast<int64_t>(x);
        }
        return sleb_slow();
    }
    std::span<const uint8_t> take(uint64_t n);
    // A count of items that each need at least min_bytes; refused when the input cannot
    // hold that many, so a forged count never drives an allocation.
    size_t count(size_t min_bytes = 1);

private:
    uint64_t uleb_slow();
    int64_t sleb_slow();
    [[noreturn]] static void ended();
    std::span<const uint8_t> b_;
    size_t pos_ = 0;
};

// Saving a document writes a few numbers per op, nearly all below 64, so the one-byte case
// stays inline and only longer numbers go through the general writer.
inline void put_uleb(std::vector<uint8_t>& out, uint64_t v) {
    if (v < 0x80) {
        out.push_back(static_cast<uint8_t>(v));
        return;
    }
    base::codec::write_leb128(out, v);
}
inline void put_sleb(std::vector<uint8_t>& out, int64_t v) {
    if (v >= -64 && v < 64) {
        out.push_back(static_cast<uint8_t>(v & 0x7f));
        return;
    }
    base::codec::write_sleb128(out, v);
}
size_t uleb_size(uint64_t v);

// A number's bytes in the value column (uleb, sleb for ints, counters and timestamps, eight
// little-endian bytes for a float; none for null and booleans). False for the types whose
// bytes are carried as they are. `word` is any union of `i`, `u` and `f` holding the value.
template <typename Word>
bool put_number_value(std::vector<uint8_t>& out, uint8_t type, const Word& word) {
    switch (type) {
    case 3: put_uleb(out, word.u); return true;
    case 4:
    case 8:
    case 9: put_sleb(out, word.i); return true;
    case 5: {
        uint8_t b[8];
        std::memcpy(b, &word.f, 8);
        out.insert(out.end(), b, b + 8);
        return true;
    }
    case 0:
    case 1:
    case 2: return true;
    default: return false;
    }
}

// Run-length encoding shared by the unsigned, signed and string columns: runs of a repeated
// value, literal groups of distinct values, and null runs. The state machine decides runs
// exactly as the reference encoder does, so change chunks come out byte-identical.
template <typename T>
class RleEncoder {
public:
    void append(const T& v);
    void append_null();
    // Returns the column bytes; a column holding only nulls (or nothing) is empty.
    std::vector<uint8_t> finish();

private:
    void write_value(const T& v);
    void flush();
    enum class State { Empty, Nulls, Lone, Run, Literal } state_ = State::Empty;
    T last_{};
    uint64_t count_ = 0;
    std::vector<T> literal_;
    std::vector<uint8_t> out_;
    bool any_value_ = false;
};

// Defined here so the per-op appends of a document save inline into the column loops.
inline void put_value(std::vector<uint8_t>& out, uint64_t v) { put_uleb(out, v); }
inline void put_value(std::vector<uint8_t>& out, int64_t v) { put_sleb(out, v); }
inline void put_value(std::vector<uint8_t>& out, std::string_view v) {
    put_uleb(out, v.size());
    out.insert(out.end(), v.begin(), v.end());
}

template <typename T>
void RleEncoder<T>::write_value(const T& v) {
    put_value(out_, v);
}

template <typename T>
void RleEncoder<T>::flush() {
    switch (state_) {
    case State::Empty:
        break;
    case State::Nulls:
        out_.push_back(0);
        put_uleb(out_, count_);
        break;
    case State::Lone:
        put_sleb(out_, -1);
        write_value(last_);
        break;
    case State::Run:
        put_sleb(out_, static_cast<int64_t>(count_));
        write_value(last_);
        break;
    case State::Literal:
        put_sleb(out_, -static_cast<int64_t>(literal_.size()));
        for (const auto& v : literal_) write_value(v);
        literal_.clear();
        break;
    }
    state_ = State::Empty;
}

template <typename T>
void RleEncoder<T>::append(const T& v) {
    any_value_ = true;
    switch (state_) {
    case State::Empty:
        state_ = State::Lone;
        last_ = v;
        return;
    case State::Nulls:
        flush();
        state_ = State::Lone;
        last_ = v;
        return;
    case State::Lone:
        if (v == last_) {
            state_ = State::Run;
            count_ = 2;
        } else {
            literal_.push_back(last_);
            literal_.push_back(v);
            state_ = State::Literal;
        }
        return;
    case State::Run:
        if (v == last_) {
            ++count_;
        } else {
            flush();
            state_ = State::Lone;
            last_ = v;
        }
        return;
    case State::Literal:
        if (v == literal_.back()) {
            last_ = std::move(literal_.back());
            literal_.pop_back();
            flush();
            state_ = State::Run;
            count_ = 2;
        } else {
            literal_.push_back(v);
        }
        return;
    }
}

template <typename T>
void RleEncoder<T>::append_null() {
    if (state_ == State::Nulls) {
        ++count_;
        return;
    }
    flush();
    state_ = State::Nulls;
    count_ = 1;
}

template <typename T>
std::vector<uint8_t> RleEncoder<T>::finish() {
    flush();
    if (!any_value_) return {};
    return std::move(out_);
}

[[noreturn]] void column_run_error();
[[noreturn]] void empty_null_run();

// A run's header in a run-length column, its checks those of every reader of such columns:
// a run of one value (read next), a literal of `count` values, or `count` nulls.
enum class RunKind { Run, Literal, Nulls };
struct RunHeader {
    RunKind kind;
    uint64_t count;
};
inline RunHeader read_run_header(Reader& r, uint64_t max_run) {
    int64_t n = r.sleb();
    if ((n > 0 && static_cast<uint64_t>(n) > max_run) ||
        (n < 0 && (static_cast<uint64_t>(-(n + 1)) >= max_run || static_cast<uint64_t>(-(n + 1)) >= r.remaining()))) {
        column_run_error();
    }
    if (n > 0) return {RunKind::Run, static_cast<uint64_t>(n)};
    if (n < 0) return {RunKind::Literal, static_cast<uint64_t>(-(n + 1)) + 1};
    const uint64_t nulls = r.uleb();
    if (nulls == 0) empty_null_run();
    if (nulls > max_run) column_run_error();
    return {RunKind::Nulls, nulls};
}

template <typename T>
class RleDecoder {
public:
    // Runs longer than max_run are refused at once: no real column of that many rows exists.
    explicit RleDecoder(std::span<const uint8_t> b, uint64_t max_run = UINT64_MAX)
        : r_(b), max_run_(max_run) {}
    // nullopt for a null entry; a column that ended reads as nulls. The step inside a run is
    // inline: a load reads a dozen columns for every op.
    std::optional<T> next() {
        if (run_left_ == 0 && !start_run()) return std::nullopt;
        --run_left_;
        switch (mode_) {
        case RunKind::Run:
            return value_;
        case RunKind::Literal:
            return read_value();
        case RunKind::Nulls:
            break;
        }
        return std::nullopt;
    }
    bool done() const { return run_left_ == 0 && r_.done(); }

private:
    // Reads the next run's header; false at the column's end.
    bool start_run();
    T read_value();
    Reader r_;
    RunKind mode_ = RunKind::Nulls;
    uint64_t run_left_ = 0;
    T value_{};
    uint64_t max_run_;
};


template <>
inline uint64_t RleDecoder<uint64_t>::read_value() {
    return r_.uleb();
}
template <>
inline int64_t RleDecoder<int64_t>::read_value() {
    return r_.sleb();
}
template <>
std::string RleDecoder<std::string>::read_value();
// The same checks as the string column's, the value a view into the column.
template <>
std::string_view RleDecoder<std::string_view>::read_value();

template <typename T>
bool RleDecoder<T>::start_run() {
    if (r_.done()) return false;
    const RunHeader h = read_run_header(r_, max_run_);
    mode_ = h.kind;
    run_left_ = h.count;
    if (h.kind == RunKind::Run) value_ = read_value();
    return true;
}

// Entries of a run-length column of numbers, up to `max`: how many ops the action column
// holds, counted before they are read so that what they go into is sized once.
inline size_t count_entries(std::span<const uint8_t> column, uint64_t max) {
    RleDecoder<uint64_t> count(column, max);
    size_t n = 0;
    while (!count.done() && n < max) {
        count.next();
        ++n;
    }
    return n;
}

extern template class RleDecoder<std::string>;
extern template class RleDecoder<std::string_view>;

using UintEncoder = RleEncoder<uint64_t>;
using IntEncoder = RleEncoder<int64_t>;
using StrEncoder = RleEncoder<std::string>;
// For strings that outlive the encoder (keys of a document being saved).
using StrViewEncoder = RleEncoder<std::string_view>;
using UintDecoder = RleDecoder<uint64_t>;
using IntDecoder = RleDecoder<int64_t>;
using StrDecoder = RleDecoder<std::string>;
using StrViewDecoder = RleDecoder<std::string_view>;

class DeltaEncoder {
public:
    void append(int64_t v) {
        enc_.append(v - last_);
        last_ = v;
    }
    void append_null() { enc_.append_null(); }
    std::vector<uint8_t> finish() { return enc_.finish(); }

private:
    IntEncoder enc_;
    int64_t last_ = 0;
};

class DeltaDecoder {
public:
    explicit DeltaDecoder(std::span<const uint8_t> b, uint64_t max_run = UINT64_MAX)
        : dec_(b, max_run) {}
    std::optional<int64_t> next() {
        auto d = dec_.next();
        if (!d) return std::nullopt;
        last_ = static_cast<int64_t>(static_cast<uint64_t>(last_) + static_cast<uint64_t>(*d));
        return last_;
    }
    bool done() const { return dec_.done(); }

private:
    IntDecoder dec_;
    int64_t last_ = 0;
};

// Alternating run lengths, starting with false.
class BoolEncoder {
public:
    void append(bool v) {
        if (v) any_true_ = true;
        if (v == current_) {
            ++count_;
            return;
        }
        put_uleb(out_, count_);
        current_ = v;
        count_ = 1;
    }
    std::vector<uint8_t> finish();
    bool any_true() const { return any_true_; }

private:
    std::vector<uint8_t> out_;
    bool current_ = false;
    uint64_t count_ = 0;
    bool any_true_ = false;
};

class BoolDecoder {
public:
    explicit BoolDecoder(std::span<const uint8_t> b, uint64_t max_run = UINT64_MAX)
        : r_(b), max_run_(max_run) {}
    bool next() {
        while (left_ == 0) {
            if (r_.done()) return false;
            left_ = r_.uleb();
            if (left_ > max_run_) column_run_error();
            current_ = !current_;
        }
        --left_;
        return current_;
    }

private:
    Reader r_;
    bool current_ = true;
    uint64_t left_ = 0;
    uint64_t max_run_;
};

// Raw DEFLATE (no zlib header), as the saved-document columns use it.
std::vector<uint8_t> deflate_raw(std::span<const uint8_t> in);
// Refuses output beyond max_out bytes, so a crafted column cannot exhaust memory.
std::vector<uint8_t> inflate_raw(std::span<const uint8_t> in, size_t max_out);

// Column spec: id << 4 | deflate bit | type.
enum ColType : uint32_t {
    kGroup = 0, kActor = 1, kUleb = 2, kDelta = 3, kBool = 4, kString = 5, kValueMeta = 6,
    kValueRaw = 7
};
constexpr uint32_t kDeflateBit = 8;
constexpr uint32_t col_spec(uint32_t id, uint32_t type) { return (id << 4) | type; }

// Op columns that change chunks and the document chunk both carry, under the same specs.
constexpr uint32_t kObjActor = col_spec(0, kActor), kObjCtr = col_spec(0, kUleb),
                   kKeyActor = col_spec(1, kActor), kKeyCtr = col_spec(1, kDelta),
                   kKeyStr = col_spec(1, kString), kInsert = col_spec(3, kBool),
                   kAction = col_spec(4, kUleb), kValLen = col_spec(5, kValueMeta),
                   kValRaw = col_spec(5, kValueRaw), kExpand = col_spec(9, kBool),
                   kMarkName = col_spec(10, kString);

struct RawColumn {
    uint32_t spec;
    std::vector<uint8_t> data;
    // Set by start_deflate, which hands `data` over to a worker thread: its compressed form.
    std::future<std::vector<uint8_t>> deflated = {};
};

// DEFLATE costs far more than encoding the columns of a large document, and each column
// compresses on its own, so large columns are compressed on worker threads while the caller
// goes on: this hands `c` to one when it is over `threshold` and large enough to be worth it.
// The bytes are what deflate_raw gives either way.
void start_deflate(RawColumn& c, size_t threshold);
// The workers behind start_deflate and DeflateStream, for other column work of a save. Tasks
// given to it must never wait on one another.
base::rt::WorkerPool& column_pool();

// A column compressed while it is still being written: the writer hands over finished pieces
// and a worker feeds them to one DEFLATE stream as they come. No flush is ever made, and then
// zlib's output does not depend on how the input was split: the bytes are deflate_raw's on
// the whole column.
class DeflateStream {
public:
    DeflateStream();
    ~DeflateStream();  // an unfinished stream is dropped
    DeflateStream(const DeflateStream&) = delete;
    DeflateStream& operator=(const DeflateStream&) = delete;
    void write(std::vector<uint8_t> piece);
    // Ends the input; the compressed column.
    std::future<std::vector<uint8_t>> finish();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::future<std::vector<uint8_t>> result_;
};

// Appends the column metadata (count, then spec and length pairs) to `meta` and returns the
// data bytes concatenated in the same order. Empty columns are left out; columns are sorted by
// spec. Columns over `deflate_threshold` (when not 0) are deflated, large ones side by side.
std::vector<uint8_t> write_columns(std::vector<uint8_t>& meta, std::vector<RawColumn> cols,
                                   size_t deflate_threshold = 0);
// write_columns without putting the data together: the columns in their order, each with its
// final bytes, for a caller that copies them into place itself.
std::vector<RawColumn> finish_columns(std::vector<uint8_t>& meta, std::vector<RawColumn> cols,
                                      size_t deflate_threshold = 0);

// Reads the column metadata and slices the data that follows; inflates deflated columns.
struct ColumnSet {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> owned;  // inflated copies
    std::vector<std::pair<uint32_t, std::span<const uint8_t>>> cols;
    std::span<const uint8_t> get(uint32_t spec) const;
};
std::vector<std::pair<uint32_t, uint64_t>> read_column_meta(Reader& r);
// With `inflate_aside`, large compressed columns are inflated on two threads; the columns,
// and what is refused and why, are the same either way. Never from a task of column_pool().
ColumnSet slice_columns(Reader& r, const std::vector<std::pair<uint32_t, uint64_t>>& meta,
                        size_t& inflate_budget, bool inflate_aside = false);

bool valid_utf8(std::string_view s);

// Rows a column set may describe: generous for what real encoders compress, bounded so a
// few forged bytes cannot stand for billions of ops.
inline uint64_t max_rows(size_t column_bytes, uint64_t hard_cap) {
    uint64_t soft = std::max<uint64_t>(uint64_t{1} << 20, uint64_t{64} * column_bytes);
    return std::min(soft, hard_cap);
}

}  // namespace norvex::automerge::detail
