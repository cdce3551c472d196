#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvane/ids.hpp"

namespace norvex::sorvane {

// One entry of a reconciled set: a document and the digest of its stored state.
struct SourceSymbol {
    DocumentId doc_id;
    ByteArray<32> digest;
    friend auto operator<=>(const SourceSymbol&, const SourceSymbol&) = default;
    friend bool operator==(const SourceSymbol&, const SourceSymbol&) = default;
};

// SipHash-1-3, zero key, over len(16) ‖ doc_id ‖ len(32) ‖ digest.
std::uint64_t riblt_symbol_hash(const SourceSymbol& s);

struct HashedSymbol {
    SourceSymbol symbol;
    std::uint64_t hash = 0;
};

struct CodedSymbol {
    DocumentId doc_id_sum;
    ByteArray<32> digest_sum;
    std::uint64_t hash_sum = 0;
    std::int64_t count = 0;

    void apply(const HashedSymbol& s, std::int8_t direction);
    bool is_pure() const;
    friend bool operator==(const CodedSymbol&, const CodedSymbol&) = default;
};

struct SymbolMapping {
    std::uint64_t state = 0;
    std::uint64_t next_index = 0;
    // One step of the index generator; every node must compute it bit for bit alike.
    void advance();
};

class RibltEncoder {
public:
    void add_symbol(const HashedSymbol& s, SymbolMapping m);
    CodedSymbol produce_next(CodedSymbol c, std::int8_t direction);
    std::vector<CodedSymbol> produce_symbols(std::size_t n);
    std::uint64_t next_coded_index() const { return next_coded_index_; }
    const std::vector<HashedSymbol>& symbols() const { return symbols_; }

private:
    void sift_up(std::size_t pos);
    void sift_down(std::size_t pos);
    std::vector<HashedSymbol> symbols_;
    std::vector<SymbolMapping> mappings_;
    std::vector<std::pair<std::size_t, std::uint64_t>> queue_;  // (symbol position, next index)
    std::uint64_t next_coded_index_ = 0;
};

enum class RibltError { InvalidDegree, InvalidSize, DecodeFailed };
std::string_view riblt_error_text(RibltError e);

class RibltDecoder {
public:
    void add_local_symbol(const SourceSymbol& s);
    void add_coded_symbol(CodedSymbol c);
    // False with InvalidDegree when a queued symbol's count left {-1, 0, 1}.
    bool try_decode(RibltError* error = nullptr);
    bool is_decoded() const { return decoded_count_ == coded_.size(); }
    std::vector<SourceSymbol> remote_symbols() const;
    std::vector<SourceSymbol> local_symbols() const;
    std::size_t coded_count() const { return coded_.size(); }

private:
    SymbolMapping peel_symbol(const HashedSymbol& s, std::int8_t direction);
    std::vector<CodedSymbol> coded_;
    RibltEncoder local_only_;
    RibltEncoder remote_only_;
    RibltEncoder local_set_;
    std::vector<std::size_t> pending_;
    std::uint64_t decoded_count_ = 0;
};

}  // namespace norvex::sorvane
