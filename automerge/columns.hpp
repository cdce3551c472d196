#pragma once

// Byte-level codecs of the columnar format: LEB128, run-length columns, delta columns,
// boolean columns and raw DEFLATE. Everything reading peer bytes checks lengths first.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvex::automerge::detail {

[[noreturn]] void decode_error(const std::string& what);

class Reader {
public:
    explicit Reader(std::span<const uint8_t> b) : b_(b) {}
    bool done() const { return pos_ >= b_.size(); }
    size_t remaining() const { return b_.size() - pos_; }
    size_t pos() const { return pos_; }
    uint8_t byte();
    uint64_t uleb();
    int64_t sleb();
    std::span<const uint8_t> take(uint64_t n);
    // A count of items that each need at least min_bytes; refused when the input cannot
    // hold that many, so a forged count never drives an allocation.
    size_t count(size_t min_bytes = 1);

private:
    std::span<const uint8_t> b_;
    size_t pos_ = 0;
};

void put_uleb(std::vector<uint8_t>& out, uint64_t v);
void put_sleb(std::vector<uint8_t>& out, int64_t v);
size_t uleb_size(uint64_t v);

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

template <typename T>
class RleDecoder {
public:
    // Runs longer than max_run are refused at once: no real column of that many rows exists.
    explicit RleDecoder(std::span<const uint8_t> b, uint64_t max_run = UINT64_MAX)
        : r_(b), max_run_(max_run) {}
    // nullopt for a null entry; a column that ended reads as nulls.
    std::optional<T> next();
    bool done() const { return run_left_ == 0 && r_.done(); }

private:
    T read_value();
    Reader r_;
    enum class Mode { Run, Literal, Nulls } mode_ = Mode::Nulls;
    uint64_t run_left_ = 0;
    T value_{};
    uint64_t max_run_;
};

using UintEncoder = RleEncoder<uint64_t>;
using IntEncoder = RleEncoder<int64_t>;
using StrEncoder = RleEncoder<std::string>;
// For strings that outlive the encoder (keys of a document being saved).
using StrViewEncoder = RleEncoder<std::string_view>;
using UintDecoder = RleDecoder<uint64_t>;
using IntDecoder = RleDecoder<int64_t>;
using StrDecoder = RleDecoder<std::string>;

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
    std::optional<int64_t> next();
    bool done() const { return dec_.done(); }

private:
    IntDecoder dec_;
    int64_t last_ = 0;
};

// Alternating run lengths, starting with false.
class BoolEncoder {
public:
    void append(bool v);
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
    bool next();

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

struct RawColumn {
    uint32_t spec;
    std::vector<uint8_t> data;
};

// Appends the column metadata (count, then spec and length pairs) to `meta` and returns the
// data bytes concatenated in the same order. Empty columns are left out; columns are sorted by spec.
std::vector<uint8_t> write_columns(std::vector<uint8_t>& meta, std::vector<RawColumn> cols,
                                   size_t deflate_threshold = 0);

// Reads the column metadata and slices the data that follows; inflates deflated columns.
struct ColumnSet {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> owned;  // inflated copies
    std::vector<std::pair<uint32_t, std::span<const uint8_t>>> cols;
    std::span<const uint8_t> get(uint32_t spec) const;
};
std::vector<std::pair<uint32_t, uint64_t>> read_column_meta(Reader& r);
ColumnSet slice_columns(Reader& r, const std::vector<std::pair<uint32_t, uint64_t>>& meta,
                        size_t& inflate_budget);

bool valid_utf8(std::string_view s);

// Rows a column set may describe: generous for what real encoders compress, bounded so a
// few forged bytes cannot stand for billions of ops.
inline uint64_t max_rows(size_t column_bytes, uint64_t hard_cap) {
    uint64_t soft = std::max<uint64_t>(uint64_t{1} << 20, uint64_t{64} * column_bytes);
    return std::min(soft, hard_cap);
}

}  // namespace norvex::automerge::detail
