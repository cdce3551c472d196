/*
 * Checks identifier texts, hash levels, storage keys, request ids and the id table against fixed
 * expectations or a simpler model. Sample values come from seeded generators, so those inputs
 * repeat from run to run, while request ids and the container hash key are random per process. The
 * error tests compare message texts literally, so rewording a message in the decoder breaks them.
 * One test forks, and the table test replays the same random steps on a std::map and compares the
 * two after each step.
 */
#include "sorvane/ids.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "base/codec/base58.hpp"

#include "sorvane/harness/values.hpp"
#include "sorvane/id_table.hpp"
#include "sorvane/storage_key.hpp"
#include "sorvane/stratree.hpp"

namespace norvex::sorvane {
namespace {

using harness::from_decimal_power;

TEST(DocumentIdText, RoundTripsAndKeepsLeadingZeros) {
    DocumentId zero;
    std::string text = zero.to_base58();
    // Base58 writes each leading zero byte as one '1', hence sixteen for an all-zero id, followed
    // by the digits of the checksum.
    EXPECT_EQ(text.substr(0, 16), std::string(16, '1'));
    // Sixteen bytes and a four-byte checksum make 160 bits. At about 5.86 bits a digit that takes
    // at most 28 digits.
    EXPECT_LE(text.size(), 28u);
    auto back = DocumentId::from_base58(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), zero);
    EXPECT_EQ(zero.debug(), "DocumentId(" + text + ")");

    harness::Values v(7);
    for (int i = 0; i < 200; ++i) {
        DocumentId d = v.doc();
        if (i % 3 == 0) d.bytes[0] = 0;  // leading zero bytes take the '1' path
        auto r = DocumentId::from_base58(d.to_base58());
        ASSERT_TRUE(r.ok()) << d.to_base58();
        EXPECT_EQ(r.value(), d);
    }
}

TEST(DocumentIdText, RefusesBadTexts) {
    harness::Values v(8);
    std::string good = v.doc().to_base58();

    std::string tampered = good;
    // The replacement is another letter of the alphabet and differs from the old one, so the text
    // gets past the character check and fails on its checksum.
    tampered.back() = tampered.back() == 'z' ? 'y' : 'z';
    auto r = DocumentId::from_base58(tampered);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, DocumentIdError::Kind::InvalidEncoding);
    const std::string checksum_prefix =
        "invalid DocumentId encoding: invalid checksum, calculated checksum: '[";
    EXPECT_EQ(r.error().text().substr(0, checksum_prefix.size()), checksum_prefix);
    EXPECT_NE(r.error().text().find("]', expected checksum: ["), std::string::npos);

    // These four look-alikes are missing from the base58 alphabet. The bad one is put at index 3,
    // which the message must name.
    for (char bad : {'0', 'O', 'I', 'l'}) {
        std::string t = good;
        t[3] = bad;
        auto e = DocumentId::from_base58(t);
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error().text(),
                  std::string("invalid DocumentId encoding: provided string contained invalid "
                              "character '") + bad + "' at byte 3");
    }
    // Two ASCII letters come before a two-byte UTF-8 character, so the fault is reported at byte
    // 2.
    auto non_ascii = DocumentId::from_base58("ab\xc3\xa9");
    ASSERT_FALSE(non_ascii.ok());
    EXPECT_EQ(non_ascii.error().text(),
              "invalid DocumentId encoding: provided string contained non-ascii character "
              "starting at byte 2");
    // These decode to zero, one and one bytes, fewer than the four a checksum needs: "2g" is 1 *
    // 58 + 39 = 97, a single byte.
    for (const char* tiny : {"", "1", "2g"}) {
        auto e = DocumentId::from_base58(tiny);
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error().text(),
                  "invalid DocumentId encoding: provided string is too small to contain a checksum");
    }
    // Properly encoded payloads one byte either side of 16 get through the decoder and are refused
    // by the length check alone.
    for (std::size_t n : {15u, 17u}) {
        Bytes payload = v.bytes(n);
        auto e = DocumentId::from_base58(base::codec::base58check_encode(payload));
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error().text(), "invalid DocumentId length");
    }
}

TEST(HashLevel, CountsTrailingDecimalZeros) {
    // Sets single bytes by index and leaves the others zero; index 31 is the least significant.
    auto be = [](std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
        ByteArray<32> h;
        for (auto [i, b] : bytes) h.bytes[i] = b;
        return h;
    };
    ByteArray<32> all_ff;
    all_ff.bytes.fill(0xff);
    // The fifth case puts 0xe803 = 59395 in the top two bytes, which is 59395 * 2^240. It has a
    // single factor of 5 and plenty of 2s, so just one zero, where a reader starting from the
    // wrong end would see 1000 and say 3. The power 77 is the largest that fits, since 10^78
    // exceeds 2^256.
    struct Case {
        ByteArray<32> hash;
        std::uint32_t level;
    } cases[] = {
        {ByteArray<32>{}, 1},                   // zero is the single digit "0"
        {be({{31, 10}}), 1},                    // 10
        {be({{31, 0x64}}), 2},                  // 100
        {be({{30, 0x03}, {31, 0xe8}}), 3},      // 1000
        {be({{0, 0xe8}, {1, 0x03}}), 1},        // the same bytes read from the other end
        {all_ff, 0},                            // 2^256 - 1 ends in 5
        {from_decimal_power(20), 20},
        {from_decimal_power(77), 77},
        {harness::hash_with_level(5, 123), 5},
    };
    for (const auto& c : cases) EXPECT_EQ(hash_level(c.hash), c.level) << encode_hex(c.hash.view());
}

// Only the step between two calls is checked, as earlier tests in the same process may have moved
// the counter.
TEST(StoryIds, ComeFromOneIncreasingCounter) {
    StoryId a = next_story_id();
    StoryId b = next_story_id();
    EXPECT_EQ(b, a + 1);
}

TEST(PeerIdDebug, QuotesAndEscapes) {
    EXPECT_EQ(peer_debug("ab"), "PeerId(\"ab\")");
    EXPECT_EQ(peer_debug("a\"b\\c\n"), "PeerId(\"a\\\"b\\\\c\\n\")");
}

TEST(StorageKeys, BuildersGiveTheStoredLayout) {
    harness::Values v(10);
    DocumentId d = v.doc();
    StorageKey content = StorageKey::stratree(d, CommitCategory::Content);
    StorageKey index = StorageKey::stratree(d, CommitCategory::Index);
    // The text list begins with the namespace, which the components leave out. The category is
    // therefore third here and components[1] below.
    EXPECT_EQ(content.to_text_list(),
              (std::vector<std::string>{"stratrees", d.to_base58(), "content"}));
    EXPECT_EQ(index.components[1], "index");

    Stratum root;
    root.end = v.commit();
    StorageKey rk = StorageKey::stratum(index, root);
    ASSERT_EQ(rk.components.size(), 4u);
    EXPECT_EQ(rk.components[2], "strata");
    EXPECT_EQ(rk.components[3], "ROOT-" + root.end.to_hex());
    // Five characters of "ROOT-" and 64 hex digits.
    EXPECT_EQ(rk.components[3].size(), 69u);
    // With a start set, its hash takes the place of the word ROOT.
    Stratum inner = root;
    inner.start = v.commit();
    EXPECT_EQ(StorageKey::stratum(index, inner).components[3],
              inner.start->to_hex() + "-" + root.end.to_hex());

    CommitHash c = v.commit();
    EXPECT_EQ(StorageKey::loose_commit(content, c).to_text_list(),
              (std::vector<std::string>{"stratrees", d.to_base58(), "content", "loose_commits",
                                        c.to_hex()}));
    BlobHash b = v.blob_hash();
    EXPECT_EQ(StorageKey::blob(b).to_text_list(), (std::vector<std::string>{"blobs", b.to_hex()}));
}

// Either key may be the shorter one: they match when the shorter's components equal the longer's
// first ones. Whole components are compared, so "strat" does not match "strata", though it is a
// prefix of it as text.
TEST(StorageKeys, PrefixTestIsWholeComponentAndSymmetric) {
    auto key = [](StorageNamespace ns, std::vector<std::string> c) {
        return StorageKey{std::move(ns), std::move(c)};
    };
    auto st = StorageNamespace::stratrees();
    StorageKey strata = key(st, {"D", "content", "strata"});
    EXPECT_TRUE(strata.matches_prefix(key(st, {"D", "content", "strata", "S"})));
    EXPECT_TRUE(key(st, {"D", "content", "strata", "S"}).matches_prefix(strata));
    EXPECT_TRUE(strata.matches_prefix(key(st, {"D", "content"})));
    EXPECT_FALSE(strata.matches_prefix(key(st, {"D", "content", "loose_commits", "x"})));
    EXPECT_FALSE(strata.matches_prefix(key(StorageNamespace::blobs(), {"D"})));
    EXPECT_FALSE(key(st, {"D", "content", "strat"}).matches_prefix(strata));
    // An empty component list matches every key of its namespace, but a namespace with another
    // name still keeps the two apart.
    EXPECT_TRUE(key(StorageNamespace::other("x"), {"a"}).matches_prefix(
        key(StorageNamespace::other("x"), {})));
    EXPECT_FALSE(key(StorageNamespace::other("x"), {}).matches_prefix(
        key(StorageNamespace::other("y"), {})));
}

TEST(StorageKeys, OrderIsNamespaceThenComponentsAsUnsignedBytes) {
    auto key = [](StorageNamespace ns, std::vector<std::string> c) {
        return StorageKey{std::move(ns), std::move(c)};
    };
    auto st = StorageNamespace::stratrees();
    // Namespaces sort in an order of their own, not by name: dags, stratrees, blobs, then the
    // others by their text. "content" with further components comes before "contentx" because
    // components are compared one at a time. "\xff" comes last in its group only if bytes compare
    // as unsigned; as a signed char it would be -1 and sort first.
    std::vector<StorageKey> sorted = {
        key(StorageNamespace::dags(), {"z"}),
        key(st, {"D"}),
        key(st, {"D", "content"}),
        key(st, {"D", "content", "loose_commits", "ff"}),
        key(st, {"D", "content", "strata", "00"}),
        key(st, {"D", "contentx"}),
        key(st, {"D", "\xff"}),
        key(StorageNamespace::blobs(), {"00"}),
        key(StorageNamespace::other("a"), {}),
        key(StorageNamespace::other("b"), {}),
    };
    for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
        EXPECT_LT(sorted[i], sorted[i + 1]) << sorted[i].debug() << " vs " << sorted[i + 1].debug();
    }
    auto shuffled = sorted;
    // Reversing first gives the sort real work to do, so it tests the comparison on more than
    // neighbouring pairs.
    std::reverse(shuffled.begin(), shuffled.end());
    std::sort(shuffled.begin(), shuffled.end());
    EXPECT_EQ(shuffled, sorted);
    for (const auto& k : sorted) EXPECT_EQ(StorageKey::from_text_list(k.to_text_list()), k);
    // A namespace alone is a complete key; a list without even that is none.
    EXPECT_EQ(StorageKey::from_text_list({"blobs"})->ns, StorageNamespace::blobs());
    EXPECT_FALSE(StorageKey::from_text_list({}).has_value());
}

// Request ids come from a pool of random bytes: across its refills they stay distinct, and a
// forked child never hands out the ids its parent goes on to hand out.
TEST(RequestIds, DistinctAcrossRefillsAndAcrossAFork) {
    std::set<RequestId> seen;
    // A pool holds 256 ids, so 2000 draws go through several refills. Starting from an unused
    // pool, the eighth fill has 208 ids spent and 48 left, and the fork happens with those
    // leftovers in memory for both processes to find.
    for (int i = 0; i < 2000; ++i) EXPECT_TRUE(seen.insert(RequestId::random()).second) << i;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child sends its id through the pipe and leaves by _exit, which skips the exit handlers
    // and the stdio buffers it inherited, so no test output is printed twice.
    if (child == 0) {
        const RequestId id = RequestId::random();
        const bool sent = ::write(fds[1], id.bytes.data(), id.bytes.size()) == static_cast<ssize_t>(id.bytes.size());
        ::_exit(sent ? 0 : 1);
    }
    // The parent carries on with the leftovers. A child that used its copy of the pool would have
    // drawn these same 16 bytes.
    const RequestId mine = RequestId::random();
    RequestId theirs;
    // Blocks until the child has written. Sixteen bytes are below the pipe's atomic size, so they
    // arrive in one piece.
    ASSERT_EQ(::read(fds[0], theirs.bytes.data(), theirs.bytes.size()), static_cast<ssize_t>(theirs.bytes.size()));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_NE(mine, theirs);
    EXPECT_FALSE(seen.contains(theirs));
}

// Writes the number big-endian into the last four bytes, so keys sort as their numbers do: 258
// gives 1 in byte 30 and 2 in byte 31.
CommitHash key_of(std::uint32_t n) {
    CommitHash h;
    for (std::size_t i = 0; i < 4; ++i) h.bytes[31 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return h;
}

// Inserts, replacements and erases over a key space small enough that keys come back after they
// were erased, with the table growing through several sizes: after every step the table answers
// as a map does, so erases that leave probe runs behind them cannot lose or misplace an entry.
// The first 16 tables hold at most 12 keys each, so each stays at 16 slots three quarters full;
// over 16 such tables of different keys, probe runs cross a table's end whatever the process's
// hash key.
TEST(IdTable, AnswersAsAMapThroughInsertsReplacementsAndErases) {
    struct Case {
        std::uint32_t keys;
        int steps;
        // Weight of the try_emplace steps: out of this value plus two, one step erases, one
        // assigns and the rest try to emplace. With 1 each gets a third; with 8 it is one, one and
        // eight in ten.
        int erase_one_in;
        std::uint32_t first = 0;  // the first of the case's keys
    };
    std::vector<Case> cases;
    for (std::uint32_t t = 0; t < 16; ++t) cases.push_back(Case{12, 2000, 1, t * 12});
    cases.insert(cases.end(), {Case{40, 2000, 2}, Case{3000, 20000, 3}, Case{20000, 30000, 8}});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.keys << " keys from " << c.first);
        // Seeded by the key count, so the sixteen small cases run the same sequence of steps, each
        // on its own twelve keys.
        std::mt19937 rng(c.keys);
        IdTable<CommitHash, std::uint32_t> table;
        std::map<CommitHash, std::uint32_t> oracle;
        for (int step = 0; step < c.steps; ++step) {
            const CommitHash k = key_of(c.first + static_cast<std::uint32_t>(rng() % c.keys));
            const auto v = static_cast<std::uint32_t>(rng());
            switch (rng() % static_cast<unsigned>(c.erase_one_in + 2)) {
                case 0:
                    ASSERT_EQ(table.erase(k), oracle.erase(k) == 1);
                    break;
                case 1:
                    table.insert_or_assign(k, v);
                    oracle.insert_or_assign(k, v);
                    break;
                default: {
                    // An existing entry keeps its old value, so the returned pointer is compared
                    // with the map's value and not with v.
                    const auto [at, fresh] = table.try_emplace(k, v);
                    const auto [it, inserted] = oracle.try_emplace(k, v);
                    ASSERT_EQ(fresh, inserted);
                    ASSERT_EQ(*at, it->second);
                }
            }
            ASSERT_EQ(table.size(), oracle.size());
            // A second random key is looked up, so entries the step did not touch are checked as
            // well.
            const CommitHash probe = key_of(c.first + static_cast<std::uint32_t>(rng() % c.keys));
            const auto* found = table.find(probe);
            const auto it = oracle.find(probe);
            ASSERT_EQ(found != nullptr, it != oracle.end());
            if (found) {
                ASSERT_EQ(*found, it->second);
            }
        }
        const auto sorted = table.sorted();
        ASSERT_EQ(sorted.size(), oracle.size());
        // A std::map iterates in key order, which makes it the reference for the sorted listing.
        auto it = oracle.begin();
        for (const auto& e : sorted) {
            EXPECT_EQ(e.key, it->first);
            EXPECT_EQ(e.value, it->second);
            ++it;
        }
        for (const auto& [k, v] : oracle) {
            const auto* found = table.find(k);
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(*found, v);
        }
        IdTable<CommitHash, std::uint32_t> copy = table;
        EXPECT_EQ(copy, table);
        // Erasing from the copy must leave the original alone; if they shared storage the two
        // would still compare equal. An empty map has no first key to erase.
        if (!oracle.empty()) {
            copy.erase(oracle.begin()->first);
            EXPECT_FALSE(copy == table);
        }
    }
}

}  // namespace
}  // namespace norvex::sorvane
