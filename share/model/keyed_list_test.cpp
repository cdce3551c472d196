/*
 * Tests the edit planner alone and through reconcile_keyed_list on real documents. Fixed cases pin
 * the exact edit order, and random lists are replayed and compared with an independently computed
 * minimum. The document test then checks that the maps which survive a reconcile are as many as
 * the planned Updates, and the last test checks both sides of the cell bound. Random generators
 * have fixed seeds, so a failing round can be reproduced with the same standard library.
 */
#include "share/model/keyed_list.hpp"

#include <gtest/gtest.h>

#include <random>

#include "share/model/read.hpp"
#include "share/model/test_support.hpp"

namespace norvex::share::model {
namespace {

using namespace testing;
using K = ListEdit::Kind;

// A nullptr entry stands for an absent key, which differs from an empty string.
std::vector<ListKey> keys(std::initializer_list<const char*> ks) {
    std::vector<ListKey> out;
    for (const char* k : ks) out.push_back(k == nullptr ? ListKey() : ListKey(k));
    return out;
}

// Whole edit lists are compared, so a change in tie-breaking fails here even if the result has the
// same number of edits. In the rotation, inserting C first lets A and B match at indexes 1 and 2,
// and the old C is then deleted at index 3.
TEST(KeyedList, EditsOfTheDocumentedCases) {
    struct Case {
        const char* name;
        std::vector<ListKey> old_keys, new_keys;
        std::vector<ListEdit> edits;
    };
    const std::vector<Case> cases = {
        {"rotate right", keys({"A", "B", "C"}), keys({"C", "A", "B"}),
         {{K::Insert, 0, 0}, {K::Update, 1, 1}, {K::Update, 2, 2}, {K::Delete, 3, 0}}},
        {"change the last tag: deletion first", keys({"x", "y"}), keys({"x", "z"}),
         {{K::Update, 0, 0}, {K::Delete, 1, 0}, {K::Insert, 1, 1}}},
        {"two become none", keys({"A", "B"}), {}, {{K::Delete, 0, 0}, {K::Delete, 0, 0}}},
        {"none become two", {}, keys({"A", "B"}), {{K::Insert, 0, 0}, {K::Insert, 1, 1}}},
        {"null then x, unchanged", keys({nullptr, "x"}), keys({nullptr, "x"}), {{K::Update, 0, 0}, {K::Update, 1, 1}}},
        {"an absent key that moves is not matched", keys({nullptr}), keys({"x", nullptr}),
         {{K::Delete, 0, 0}, {K::Insert, 0, 0}, {K::Insert, 1, 1}}},
        {"a changed key is deleted and inserted", keys({"A", "B", "C"}), keys({"A", "D", "C"}),
         {{K::Update, 0, 0}, {K::Delete, 1, 0}, {K::Insert, 1, 1}, {K::Update, 2, 2}}},
        {"an entry without a key is dropped", keys({"A", nullptr}), keys({"A", "C"}),
         {{K::Update, 0, 0}, {K::Delete, 1, 0}, {K::Insert, 1, 1}}},
        {"swap", keys({"A", "B"}), keys({"B", "A"}), {{K::Delete, 0, 0}, {K::Update, 0, 0}, {K::Insert, 1, 1}}},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_keyed_edits(c.old_keys, c.new_keys), c.edits) << c.name;
}

// The fewest deletions plus insertions under the matching rule, by the full table.
size_t indel_distance(const std::vector<ListKey>& a, const std::vector<ListKey>& b) {
    // t[i][j] is the longest match between b from i on and a from j on. The extra row and column
    // stay 0 for an exhausted list.
    std::vector<std::vector<size_t>> t(b.size() + 1, std::vector<size_t>(a.size() + 1, 0));
    for (size_t i = b.size(); i-- > 0;) {
        for (size_t j = a.size(); j-- > 0;) {
            // Uses whole-list indexes for absent keys. The planner compares middle indexes
            // instead, which agrees because both of its middles start at the same offset.
            const bool m = (b[i] && a[j] && *b[i] == *a[j]) || (!b[i] && !a[j] && i == j);
            t[i][j] = m ? t[i + 1][j + 1] + 1 : std::max(t[i][j + 1], t[i + 1][j]);
        }
    }
    // Each matched element saves one deletion and one insertion. For {A, B} and {B, A} one element
    // matches, so the distance is 2 + 2 - 2 = 2.
    return a.size() + b.size() - 2 * t[0][0];
}

// Only four letters are used, so duplicate keys are common even in short lists. Drawing 4,
// possible only with with_absent, leaves the key absent. Lengths run from 0 to max_len, so empty
// lists occur too.
std::vector<ListKey> random_keys(std::mt19937& rng, size_t max_len, bool with_absent) {
    std::uniform_int_distribution<size_t> len(0, max_len);
    std::uniform_int_distribution<int> letter(0, with_absent ? 4 : 3);
    std::vector<ListKey> out(len(rng));
    for (auto& k : out) {
        const int l = letter(rng);
        if (l < 4) k = std::string(1, static_cast<char>('a' + l));
    }
    return out;
}

TEST(KeyedList, RandomListsEndEqualWithTheFewestEditsAndKeepMatchedElements) {
    std::mt19937 rng(20260427);
    for (int round = 0; round < 2000; ++round) {
        const bool absent = round % 2 == 0;
        const auto old_keys = random_keys(rng, 9, absent);
        const auto new_keys = random_keys(rng, 9, absent);
        // Simulate on (key, identity) pairs.
        std::vector<std::pair<ListKey, int>> list;
        // The old index serves as the element's identity; inserted elements get -1, so an Update
        // that lands on one can be told apart.
        for (size_t i = 0; i < old_keys.size(); ++i) list.emplace_back(old_keys[i], static_cast<int>(i));
        size_t changes = 0;
        std::vector<int> kept;
        // Edits are applied one by one to the changing list, because an index is valid only after
        // all earlier edits.
        for (const auto& e : plan_keyed_edits(old_keys, new_keys)) {
            switch (e.kind) {
                case K::Delete: list.erase(list.begin() + static_cast<long>(e.index)); ++changes; break;
                case K::Insert: list.insert(list.begin() + static_cast<long>(e.index), {new_keys[e.item], -1}); ++changes; break;
                case K::Update:
                    // An Update never changes the key, so the element it lands on must already
                    // carry the new one. This is an ASSERT because later indexes mean nothing once
                    // one is off.
                    ASSERT_EQ(list[e.index].first, new_keys[e.item]);
                    kept.push_back(list[e.index].second);
                    break;
            }
        }
        std::vector<ListKey> result;
        for (const auto& [k, id] : list) result.push_back(k);
        ASSERT_EQ(result, new_keys) << round;
        EXPECT_EQ(changes, indel_distance(old_keys, new_keys)) << round;
        // Updated elements are old ones, each once, in their old order.
        EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end())) << round;
        // The order check above puts equal identities side by side, so looking at neighbours is
        // enough to find an element updated twice.
        EXPECT_EQ(std::adjacent_find(kept.begin(), kept.end()), kept.end()) << round;
        EXPECT_TRUE(std::none_of(kept.begin(), kept.end(), [](int id) { return id < 0; })) << round;
    }
}

TEST(KeyedList, ADocumentListEndsEqualKeepsMatchedMapsAndRecordsNothingTheSecondTime) {
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        auto make = [&](const std::vector<ListKey>& ks) {
            std::vector<SharedPaper> out;
            // The second argument varies separately from the key, so a matched paper can still
            // differ in content and need a real update. The fallback "z" is not reached, as both
            // calls below draw keys without absent ones.
            for (const auto& k : ks) out.push_back(paper(k.value_or("z"), "t" + std::to_string(rng() % 3)));
            return out;
        };
        const auto before = make(random_keys(rng, 8, false));
        const auto after = make(random_keys(rng, 8, false));
        am::Document d;
        {
            auto tx = d.transaction();
            reconcile_keyed_list(tx, am::ObjId::root(), "papers", before);
            tx.commit(1);
        }
        // The list's object id is taken once and used again after the second reconcile, so the
        // checks below also rely on the list object itself being kept.
        const auto list = obj_at(d, am::ObjId::root(), "papers");
        std::vector<std::string> old_ids;
        // Object ids are recorded before the second reconcile, since they are what shows whether a
        // map was kept or replaced by an equal one.
        for (size_t i = 0; i < d.length(list); ++i) old_ids.push_back(obj_at(d, list, i).to_string());
        {
            auto tx = d.transaction();
            reconcile_keyed_list(tx, am::ObjId::root(), "papers", after);
            tx.commit(2);
        }
        ASSERT_EQ(hydrate_record_list<SharedPaper>(d, list, hydrate_paper), after) << round;
        std::vector<ListKey> ok, nk;
        for (const auto& p : before) ok.push_back(p.source_id);
        for (const auto& p : after) nk.push_back(p.source_id);
        size_t updates = 0;
        // Plans again from the same keys to learn how many maps should survive: one per Update,
        // while inserted elements are new maps with new ids.
        for (const auto& e : plan_keyed_edits(ok, nk)) updates += e.kind == K::Update;
        size_t survivors = 0;
        for (size_t i = 0; i < d.length(list); ++i) {
            survivors += std::count(old_ids.begin(), old_ids.end(), obj_at(d, list, i).to_string());
        }
        EXPECT_EQ(survivors, updates) << round;
        // Reconciling the same content again must leave nothing pending; otherwise saving an
        // unchanged project would add to its history. This transaction is only inspected, not
        // committed.
        auto tx = d.transaction();
        reconcile_keyed_list(tx, am::ObjId::root(), "papers", after);
        EXPECT_EQ(tx.pending_ops(), 0u) << round;
    }
}

// Reversed lists of distinct keys share no prefix or suffix, so the middle is the whole list:
// 10,000 x 10,000 is 100,000,000 cells, above the bound of 67,108,864, while 8,000 x 8,000 is
// 64,000,000.
TEST(KeyedList, AMiddleAboveTheCellBoundIsReplacedWhole) {
    std::vector<ListKey> forward, reversed;
    for (int i = 0; i < 10000; ++i) forward.push_back(std::to_string(i));
    reversed.assign(forward.rbegin(), forward.rend());
    const auto edits = plan_keyed_edits(forward, reversed);
    ASSERT_EQ(edits.size(), 20000u);
    // All deletions come first, each at index 0, and the insertions then build the new list from
    // the front.
    for (size_t i = 0; i < 10000; ++i) EXPECT_EQ(edits[i], (ListEdit{K::Delete, 0, 0}));
    for (size_t i = 0; i < 10000; ++i) EXPECT_EQ(edits[10000 + i], (ListEdit{K::Insert, i, i}));
    // Just under the bound the walk runs: a reversed list of 8,000 keeps one element.
    forward.resize(8000);
    reversed.assign(forward.rbegin(), forward.rend());
    size_t updates = 0;
    for (const auto& e : plan_keyed_edits(forward, reversed)) updates += e.kind == K::Update;
    // Any two elements stand in opposite order in the two lists, so a common subsequence has at
    // most one element. A count of 0 would mean that the walk had been skipped.
    EXPECT_EQ(updates, 1u);
}

}  // namespace
}  // namespace norvex::share::model
