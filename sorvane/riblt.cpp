/*
 * Finds how two document sets differ from a stream of coded cells, each an XOR sum with a count.
 * An encoder keeps its symbols in a min-heap by next index, so making a cell touches just the
 * symbols mapped to it. The decoder subtracts its local set from each incoming cell, then peels
 * cells holding a single symbol, which can leave other cells with one. Its three encoders step
 * together, once per received cell, so their position equals the number of cells held.
 */
#include "sorvane/riblt.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "base/crypto/siphash.hpp"

namespace norvex::sorvane {

namespace {

void put_u64_le(std::uint8_t* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// ceil(x) as u64: NaN and negatives give 0, anything from 2^64 up gives the maximum.
std::uint64_t saturating_ceil_u64(double x) {
    double c = std::ceil(x);
    if (!(c > 0.0)) return 0;  // also catches NaN
    if (c >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(c);
}

}  // namespace

// The lengths and fields fill the 64-byte buffer exactly (8 + 16 + 8 + 32). The hash also seeds a
// symbol's index sequence, so both sides must agree on it.
std::uint64_t riblt_symbol_hash(const SourceSymbol& s) {
    std::uint8_t msg[64];
    put_u64_le(msg, 16);
    std::memcpy(msg + 8, s.doc_id.bytes.data(), 16);
    put_u64_le(msg + 24, 32);
    std::memcpy(msg + 32, s.digest.bytes.data(), 32);
    static constexpr std::array<std::uint8_t, 16> kZeroKey{};
    return base::crypto::siphash13(kZeroKey, msg);
}

// XOR undoes itself, so adding and removing a symbol differ only in the count.
void CodedSymbol::apply(const HashedSymbol& s, std::int8_t direction) {
    for (std::size_t i = 0; i < 16; ++i) doc_id_sum.bytes[i] ^= s.symbol.doc_id.bytes[i];
    for (std::size_t i = 0; i < 32; ++i) digest_sum.bytes[i] ^= s.symbol.digest.bytes[i];
    hash_sum ^= s.hash;
    // Wrapping: a peer can drive counts anywhere, and the result only feeds a degree check.
    count = static_cast<std::int64_t>(static_cast<std::uint64_t>(count) +
                                      static_cast<std::uint64_t>(std::int64_t{direction}));
}

// Two remote symbols and one local also count 1, so the hash of the summed fields must match the
// summed hash too.
bool CodedSymbol::is_pure() const {
    return (count == 1 || count == -1) &&
           hash_sum == riblt_symbol_hash(SourceSymbol{doc_id_sum, digest_sum});
}

// From state 1 and index 0 the product is about 0.854 * 2^64, root 0.924 * 2^32 and f 0.082; 1.5 *
// 0.082 = 0.123 rounds up, giving index 1.
void SymbolMapping::advance() {
    state *= 0xda942042e4dd58b5ULL;
    // Separate binary64 operations in this order; the build forbids contraction into FMAs.
    double root = std::sqrt(static_cast<double>(state) + 1.0);
    double f = 4294967296.0 / root - 1.0;
    double x = (static_cast<double>(next_index) + 1.5) * f;
    next_index += saturating_ceil_u64(x);
}

// m.next_index must not lie below next_coded_index_: such an entry would sit at the heap's top
// without ever matching and hold back the rest.
void RibltEncoder::add_symbol(const HashedSymbol& s, SymbolMapping m) {
    symbols_.push_back(s);
    mappings_.push_back(m);
    queue_.emplace_back(symbols_.size() - 1, m.next_index);
    sift_up(queue_.size() - 1);
}

void RibltEncoder::sift_up(std::size_t pos) {
    while (pos > 0) {
        std::size_t parent = (pos - 1) / 2;
        if (!(queue_[parent].second > queue_[pos].second)) break;
        std::swap(queue_[parent], queue_[pos]);
        pos = parent;
    }
}

void RibltEncoder::sift_down(std::size_t pos) {
    const std::size_t n = queue_.size();
    for (;;) {
        std::size_t left = 2 * pos + 1;
        if (left >= n) return;
        std::size_t child = left;
        if (left + 1 < n && queue_[left + 1].second < queue_[left].second) child = left + 1;
        if (queue_[pos].second <= queue_[child].second) return;
        std::swap(queue_[pos], queue_[child]);
        pos = child;
    }
}

// Several symbols can share an index, hence the loop. With nothing due, c comes back unchanged but
// the position still moves on.
CodedSymbol RibltEncoder::produce_next(CodedSymbol c, std::int8_t direction) {
    while (!queue_.empty() && queue_[0].second == next_coded_index_) {
        std::size_t p = queue_[0].first;
        c.apply(symbols_[p], direction);
        mappings_[p].advance();
        queue_[0].second = mappings_[p].next_index;
        sift_down(0);
    }
    ++next_coded_index_;
    return c;
}

std::vector<CodedSymbol> RibltEncoder::produce_symbols(std::size_t n) {
    std::vector<CodedSymbol> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(produce_next(CodedSymbol{}, 1));
    return out;
}

std::string_view riblt_error_text(RibltError e) {
    switch (e) {
        case RibltError::InvalidDegree: return "InvalidDegree";
        case RibltError::InvalidSize: return "InvalidSize";
        case RibltError::DecodeFailed: return "DecodeFailed";
    }
    return "DecodeFailed";
}

// Must precede the first coded symbol, as the mapping starts at index 0.
void RibltDecoder::add_local_symbol(const SourceSymbol& s) {
    std::uint64_t h = riblt_symbol_hash(s);
    local_set_.add_symbol(HashedSymbol{s, h}, SymbolMapping{h, 0});
}

// Recovered symbols are cancelled here too, because peel_symbol reached just the cells held at the
// time. A cell that comes out empty is queued so that try_decode counts it.
void RibltDecoder::add_coded_symbol(CodedSymbol c) {
    c = local_set_.produce_next(c, -1);
    c = remote_only_.produce_next(c, -1);
    c = local_only_.produce_next(c, 1);
    coded_.push_back(c);
    std::size_t i = coded_.size() - 1;
    if (c.is_pure() || (c.count == 0 && c.hash_sum == 0)) pending_.push_back(i);
}

// Peeling appends to pending_ during the walk, hence the index loop, and empties the very cell
// being read, hence the copy. A queued cell that an earlier peel emptied takes the zero branch: it
// is counted, but its symbol is not recovered twice.
bool RibltDecoder::try_decode(RibltError* error) {
    for (std::size_t k = 0; k < pending_.size(); ++k) {
        CodedSymbol c = coded_[pending_[k]];
        HashedSymbol s{SourceSymbol{c.doc_id_sum, c.digest_sum}, c.hash_sum};
        if (c.count == 1) {
            SymbolMapping m = peel_symbol(s, -1);
            remote_only_.add_symbol(s, m);
            ++decoded_count_;
        } else if (c.count == -1) {
            SymbolMapping m = peel_symbol(s, 1);
            local_only_.add_symbol(s, m);
            ++decoded_count_;
        } else if (c.count == 0) {
            ++decoded_count_;
        } else {
            // Leave the unwalked entries queued, as the counters stay.
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(k));
            if (error != nullptr) *error = RibltError::InvalidDegree;
            return false;
        }
    }
    pending_.clear();
    return true;
}

// The returned mapping points past the cells held, where add_symbol needs it to start.
SymbolMapping RibltDecoder::peel_symbol(const HashedSymbol& s, std::int8_t direction) {
    SymbolMapping m{s.hash, 0};
    while (m.next_index < coded_.size()) {
        CodedSymbol& c = coded_[m.next_index];
        c.apply(s, direction);
        if (c.is_pure()) pending_.push_back(m.next_index);
        m.advance();
    }
    return m;
}

std::vector<SourceSymbol> RibltDecoder::remote_symbols() const {
    std::vector<SourceSymbol> out;
    for (const auto& s : remote_only_.symbols()) out.push_back(s.symbol);
    return out;
}

std::vector<SourceSymbol> RibltDecoder::local_symbols() const {
    std::vector<SourceSymbol> out;
    for (const auto& s : local_only_.symbols()) out.push_back(s.symbol);
    return out;
}

}  // namespace norvex::sorvane
