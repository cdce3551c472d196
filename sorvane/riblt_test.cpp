/*
 * Checks the set reconciliation from its parts up to whole runs. Fixed values pin the symbol hash
 * and the index generator, which both sides must compute alike. The reconcile helper then streams
 * cells from an encoder of the remote set into a decoder holding the local one, and the tests
 * compare what was recovered with the known difference. The last two tests check the encoder's
 * heap against a direct sum and feed the decoder an inconsistent stream.
 */
#include "sorvane/riblt.hpp"

#include <gtest/gtest.h>

#include <set>

#include "sorvane/harness/values.hpp"

namespace norvex::sorvane {
namespace {

// The second symbol has a different value in each byte of a field, so a reordered or shifted byte
// would change the hash.
TEST(RibltHash, PublishedValues) {
    EXPECT_EQ(riblt_symbol_hash(SourceSymbol{}), 0x8ea133365bdff6aaULL);
    SourceSymbol s;
    for (std::size_t i = 0; i < 16; ++i) s.doc_id.bytes[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < 32; ++i) s.digest.bytes[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(riblt_symbol_hash(s), 0xf734013c706096fbULL);
}

// The step grows with the index as well as with the state's factor: going from 3 to 6 means 4.5 *
// f lies above 2 and at most 3, so f is between 0.44 and 0.67.
TEST(RibltGenerator, SequenceForHashOne) {
    SymbolMapping m{1, 0};
    std::vector<std::uint64_t> seen{m.next_index};
    for (int i = 0; i < 5; ++i) {
        m.advance();
        seen.push_back(m.next_index);
    }
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 2, 3, 6, 11}));
}

TEST(RibltGenerator, LargestStatesDoNotAdvance) {
    // A state just below 2^64 after the multiply rounds up to 2^64: sqrt gives 2^32, step 0.
    std::uint64_t target = 0xffffffffffffff00ULL;
    const std::uint64_t inverse = [] {  // multiplicative inverse of the constant mod 2^64
        std::uint64_t k = 0xda942042e4dd58b5ULL, x = k;
        // Newton's iteration: an odd k is its own inverse in the low 3 bits, and each round
        // doubles the correct bits, so 6, 12, 24, 48 and 96 pass 64 by the fifth round.
        for (int i = 0; i < 6; ++i) x *= 2 - k * x;
        return x;
    }();
    // The multiply in advance() cancels the inverse and lands on target. That is 256 below 2^64,
    // where doubles are 2048 apart, so it rounds up to 2^64.
    SymbolMapping m{target * inverse, 7};
    m.advance();
    EXPECT_EQ(m.state, target);
    EXPECT_EQ(m.next_index, 7u);
}

HashedSymbol hashed(const SourceSymbol& s) { return HashedSymbol{s, riblt_symbol_hash(s)}; }

std::vector<SourceSymbol> random_set(harness::Values& v, std::size_t n) {
    std::vector<SourceSymbol> out(n);
    for (auto& s : out) s = SourceSymbol{v.doc(), v.digest()};
    return out;
}

// Seeds each mapping with the hash at index 0, exactly as RibltDecoder::add_local_symbol does;
// otherwise equal symbols on the two sides would not cancel.
RibltEncoder encoder_of(const std::vector<SourceSymbol>& set) {
    RibltEncoder e;
    for (const auto& s : set) {
        auto h = hashed(s);
        e.add_symbol(h, SymbolMapping{h.hash, 0});
    }
    return e;
}

struct Reconciled {
    std::vector<SourceSymbol> remote, local;
    std::size_t symbols_used = 0;
};

// The coded symbols a difference of `d` symbols may take: about 1.4 per difference for large
// sets, more for small ones. Every reconciliation below stops there, so a decoder fault ends
// the test at once instead of feeding symbols (and memory) without end.
std::size_t symbol_bound(std::size_t d) { return 3 * d + 10; }

// Sends one cell at a time and tries to decode after each, so symbols_used is the smallest number
// of cells that sufficed. After a failure the lists still hold whatever was recovered up to then.
Reconciled reconcile(const std::vector<SourceSymbol>& local, const std::vector<SourceSymbol>& remote,
                     std::size_t difference) {
    RibltEncoder enc = encoder_of(remote);
    RibltDecoder dec;
    for (const auto& s : local) dec.add_local_symbol(s);
    Reconciled out;
    const std::size_t bound = symbol_bound(difference);
    while (out.symbols_used < bound) {
        dec.add_coded_symbol(enc.produce_next(CodedSymbol{}, 1));
        ++out.symbols_used;
        RibltError err{};
        if (!dec.try_decode(&err)) {
            ADD_FAILURE() << "decoding failed after " << out.symbols_used << " symbols";
            break;
        }
        if (dec.is_decoded()) break;
    }
    EXPECT_TRUE(dec.is_decoded()) << "a difference of " << difference << " not decoded within " << bound
                                  << " symbols";
    out.remote = dec.remote_symbols();
    out.local = dec.local_symbols();
    return out;
}

// Each symbol maps to index 0, so cell 0 sums the whole difference. Equal sets cancel there, and
// the empty cell alone completes the decoding.
TEST(Riblt, EmptyAndEqualSetsFinishAfterOneSymbol) {
    auto empty = reconcile({}, {}, 0);
    EXPECT_EQ(empty.symbols_used, 1u);
    EXPECT_TRUE(empty.remote.empty() && empty.local.empty());
    RibltEncoder e;
    EXPECT_EQ(e.produce_next(CodedSymbol{}, 1), CodedSymbol{});

    harness::Values v(5);
    auto set = random_set(v, 300);
    auto same = reconcile(set, set, 0);
    EXPECT_EQ(same.symbols_used, 1u);
    EXPECT_TRUE(same.remote.empty() && same.local.empty());
}

// One extra remote symbol leaves cell 0 with count 1, pure at once. A changed digest is two
// differences, the old symbol local and the new one remote: cell 0 then counts 1 - 1 = 0 with a
// nonzero hash sum, so it is not queued and more cells are needed.
TEST(Riblt, SingleDifferenceIsPureInSymbolZeroAndChangedDigestDecodesTwice) {
    harness::Values v(6);
    auto base = random_set(v, 50);
    auto remote = base;
    SourceSymbol extra{v.doc(), v.digest()};
    remote.push_back(extra);
    auto one = reconcile(base, remote, 1);
    EXPECT_EQ(one.symbols_used, 1u);
    EXPECT_EQ(one.remote, (std::vector<SourceSymbol>{extra}));

    auto changed = base;
    changed[10].digest.bytes[0] ^= 1;
    auto two = reconcile(base, changed, 2);
    ASSERT_EQ(two.remote.size(), 1u);
    ASSERT_EQ(two.local.size(), 1u);
    EXPECT_EQ(two.remote[0], changed[10]);
    EXPECT_EQ(two.local[0], base[10]);
}

// Even i go to the remote set and odd i to the local one, so d = 5 gives 3 and 2, while d = 1
// leaves the local side without any.
TEST(Riblt, SeededSetsOfAThousandDecodeExactly) {
    for (std::size_t d : {1u, 5u, 50u, 500u}) {
        harness::Values v(1000 + d);
        auto common = random_set(v, 1000 - d);
        auto local = common, remote = common;
        std::set<SourceSymbol> want_remote, want_local;
        for (std::size_t i = 0; i < d; ++i) {
            SourceSymbol s{v.doc(), v.digest()};
            if (i % 2 == 0) {
                remote.push_back(s);
                want_remote.insert(s);
            } else {
                local.push_back(s);
                want_local.insert(s);
            }
        }
        auto r = reconcile(local, remote, d);
        EXPECT_EQ(std::set<SourceSymbol>(r.remote.begin(), r.remote.end()), want_remote) << d;
        EXPECT_EQ(std::set<SourceSymbol>(r.local.begin(), r.local.end()), want_local) << d;
        // Comparing as sets ignores recovery order but would also hide a symbol recovered twice;
        // the plain sizes reveal that.
        EXPECT_EQ(r.remote.size() + r.local.size(), d);
        EXPECT_LT(r.symbols_used, symbol_bound(d)) << d;
    }
}

// Sums do not depend on the order of their terms, so reversed insertion must give equal cells even
// though the heap is laid out differently.
TEST(RibltEncoder, KeepsItsPositionAcrossCallsAndIgnoresInsertOrder) {
    harness::Values v(12);
    auto set = random_set(v, 200);
    RibltEncoder a = encoder_of(set);
    auto reversed = set;
    std::reverse(reversed.begin(), reversed.end());
    RibltEncoder b = encoder_of(reversed);
    auto first = a.produce_symbols(10);
    auto rest = a.produce_symbols(100);
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(first, b.produce_symbols(110));
    EXPECT_EQ(a.next_coded_index(), 110u);

    // Each coded symbol is the sum of exactly the symbols whose index sequence reaches it.
    std::vector<CodedSymbol> brute(110);
    // Walks each mapping directly, without the heap, as an independent check of produce_next.
    for (const auto& s : set) {
        auto h = hashed(s);
        SymbolMapping m{h.hash, 0};
        while (m.next_index < brute.size()) {
            brute[m.next_index].apply(h, 1);
            m.advance();
        }
    }
    EXPECT_EQ(first, brute);
}

// Cell 0 becomes -u and cell 1 becomes +t, both pure and queued. Peeling u from cell 0 adds it
// back to cell 1, whose count rises from 1 to 2 before its turn comes.
TEST(RibltDecoder, RefusesAnImpossibleDegree) {
    // A local-only symbol u that also maps to index 1, and a peer whose symbol 1 claims to
    // hold t and u: once u is peeled back in, symbol 1 counts 2.
    SourceSymbol u{};
    // A first step of 1 needs 1.5 * f to be at most 1, which holds for states from about 0.36 *
    // 2^64 up, so a few tries should do.
    for (std::uint8_t i = 0;; ++i) {
        u.doc_id.bytes[0] = i;
        SymbolMapping m{riblt_symbol_hash(u), 0};
        m.advance();
        if (m.next_index == 1) break;
    }
    SourceSymbol t{};
    t.digest.bytes[5] = 9;
    RibltDecoder dec;
    dec.add_local_symbol(u);
    dec.add_coded_symbol(CodedSymbol{});  // the peer has nothing at 0: -u there
    CodedSymbol c1;
    c1.apply(hashed(t), 1);
    c1.apply(hashed(u), 1);
    dec.add_coded_symbol(c1);  // reduces to +t, queued as pure
    // Starts as a different error, so the check below proves that try_decode wrote it.
    RibltError err = RibltError::DecodeFailed;
    EXPECT_FALSE(dec.try_decode(&err));
    EXPECT_EQ(err, RibltError::InvalidDegree);
    EXPECT_EQ(riblt_error_text(err), "InvalidDegree");
}

}  // namespace
}  // namespace norvex::sorvane
