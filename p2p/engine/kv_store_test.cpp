#include "p2p/engine/kv_store.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "p2p/engine/state_files.hpp"

namespace norvex::p2p {
namespace {

using sorvane::StorageKey;
using sorvane::StorageNamespace;

// Keys whose order turns on each part of a key: the namespace's kind, an other namespace's
// word, bytes above 0x7f (which sort after ASCII), a key that is a shorter form of another, and
// a component that is a prefix of another.
std::vector<StorageKey> tricky_keys() {
    const auto S = StorageNamespace::stratrees();
    return {
        {S, {}},
        {S, {"doc"}},
        {S, {"doc", "content"}},
        {S, {"doc", "content", "aa"}},
        {S, {"doc", "content", "aa", "deeper"}},
        {S, {"doc", "content", "\xff"}},
        {S, {"doc", "contentz"}},
        {S, {"doc", ""}},
        {S, {std::string(300, 'x')}},
        {StorageNamespace::dags(), {"doc"}},
        {StorageNamespace::blobs(), {"00ff"}},
        {StorageNamespace::other("a"), {"doc"}},
        {StorageNamespace::other("b"), {}},
        {StorageNamespace::other("stratrees"), {"doc", "content"}},
        {StorageNamespace::other(""), {"z"}},
    };
}

TEST(EngineStore, KeepsKeysInTheOrderAndWithTheValuesOfTheMapForm) {
    auto keys = tricky_keys();
    sorvane::KvMap expected;
    EngineStore store;
    // Put in reverse, each twice, so both the ordering of new keys and the replacement of
    // stored ones are exercised.
    std::uint8_t n = 0;
    for (int round = 0; round < 2; ++round) {
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
            ++n;
            const sorvane::Bytes value(static_cast<std::size_t>(n % 5) * 70, n);
            expected.insert_or_assign(*it, value);
            store.insert_or_assign(*it, value);
        }
    }
    std::vector<StorageKey> order;
    for (const auto& e : store.snapshot()) order.push_back(e->key());
    std::vector<StorageKey> expected_order;
    for (const auto& [k, v] : expected) expected_order.push_back(k);
    EXPECT_EQ(order, expected_order);
    EXPECT_EQ(store.to_map(), expected);
    EXPECT_EQ(encode_kv_file(store, {}), encode_kv_file(expected, {}));

    for (const auto& k : keys) {
        const auto* e = store.find(k);
        ASSERT_NE(e, nullptr) << k.debug();
        EXPECT_EQ(e->compare(k), std::strong_ordering::equal) << k.debug();
    }
    for (const StorageKey& absent : {StorageKey{StorageNamespace::stratrees(), {"doc", "content", "a"}},
                                     StorageKey{StorageNamespace::other("c"), {}},
                                     StorageKey{StorageNamespace::blobs(), {}}}) {
        EXPECT_EQ(store.find(absent), nullptr) << absent.debug();
    }
    EXPECT_EQ(store.erase(keys[3]), 1u);
    EXPECT_EQ(store.erase(keys[3]), 0u);
    expected.erase(keys[3]);
    EXPECT_EQ(store.to_map(), expected);
}

// Puts, replacements and erases between ordered reads, over enough keys that the index grows
// several times and its probe runs overlap: after every step the store answers exact and prefix
// reads as the map form does, whether the entries involved were put before the last ordered
// read or after it.
TEST(EngineStore, AnswersAsTheMapFormThroughPutsErasesAndOrderedReads) {
    const auto S = StorageNamespace::stratrees();
    std::vector<StorageKey> keys = tricky_keys();
    for (int i = 0; i < 300; ++i) {
        keys.push_back(StorageKey{S, {"doc", i % 3 ? "content" : "index", std::to_string(i * 7919 % 1000)}});
        keys.push_back(StorageKey{StorageNamespace::blobs(), {std::to_string(i * 104729 % 997)}});
    }
    const std::vector<StorageKey> prefixes = {
        {S, {}}, {S, {"doc"}}, {S, {"doc", "content"}}, {S, {"doc", "index"}}, {StorageNamespace::blobs(), {}},
        {StorageNamespace::other("stratrees"), {}}};
    auto range = [](const sorvane::KvMap& map, const StorageKey& prefix) {
        std::vector<StorageKey> out;
        for (const auto& [k, v] : map) {
            if (k.ns == prefix.ns && k.components.size() >= prefix.components.size() &&
                std::equal(prefix.components.begin(), prefix.components.end(), k.components.begin())) {
                out.push_back(k);
            }
        }
        return out;
    };
    sorvane::KvMap expected;
    EngineStore store;
    std::uint64_t state = 12345;
    auto next = [&](std::uint64_t below) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return (state >> 33) % below;
    };
    for (int step = 0; step < 4000; ++step) {
        const auto& k = keys[next(keys.size())];
        switch (next(8)) {
            case 0:
                EXPECT_EQ(store.erase(k), expected.erase(k)) << step;
                break;
            case 1: {
                const auto& prefix = prefixes[next(prefixes.size())];
                std::vector<StorageKey> got;
                store.for_each_extending(prefix, [&](const StoredEntry& e) { got.push_back(e.key()); });
                ASSERT_EQ(got, range(expected, prefix)) << step << " " << prefix.debug();
                break;
            }
            default: {
                const sorvane::Bytes value(next(4), static_cast<std::uint8_t>(step));
                store.insert_or_assign(k, value);
                expected.insert_or_assign(k, value);
            }
        }
        ASSERT_EQ(store.size(), expected.size()) << step;
        const auto& probe = keys[next(keys.size())];
        const auto* e = store.find(probe);
        const auto it = expected.find(probe);
        ASSERT_EQ(e != nullptr, it != expected.end()) << step << " " << probe.debug();
        if (e) {
            const auto v = e->value();
            ASSERT_EQ(sorvane::Bytes(v.begin(), v.end()), it->second) << step;
        }
    }
    EXPECT_EQ(store.to_map(), expected);
    for (const auto& [k, v] : expected) ASSERT_NE(store.find(k), nullptr) << k.debug();
}

// Entries stored since the last ordered read join the ordered list by one of two routes, a
// search per entry when they are few beside the store and a merge when they are many: either
// way, and wherever the new keys fall (before the first, between two, after the last, side by
// side), the next ordered read and kv.bin's bytes are those of the map form.
TEST(EngineStore, NewEntriesJoinTheOrderWhereverTheyFallFewOrMany) {
    const auto S = StorageNamespace::stratrees();
    auto key = [&](std::uint32_t i) {
        // Zero-padded, so text order is number order and the old keys sit at the even numbers.
        return StorageKey{S, {"doc", "content", fmt::format("{:06}", i)}};
    };
    constexpr std::uint32_t kOld = 3000;
    std::uint64_t state = 99;
    auto next = [&](std::uint64_t below) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return (state >> 33) % below;
    };
    for (const std::size_t added : {1u, 2u, 7u, 60u, 250u, 3000u}) {
        sorvane::KvMap expected;
        EngineStore store;
        for (std::uint32_t i = 0; i < kOld; ++i) {
            const sorvane::Bytes value{static_cast<std::uint8_t>(i)};
            store.insert_or_assign(key(2 * i + 2), value);
            expected.insert_or_assign(key(2 * i + 2), value);
        }
        ASSERT_EQ(store.snapshot().size(), kOld);
        // The ends and a run of neighbours first, then anywhere.
        std::vector<std::uint32_t> fresh = {0, 2 * kOld + 3, 1001, 1003, 1005};
        while (fresh.size() < added) fresh.push_back(static_cast<std::uint32_t>(2 * next(kOld + 1) + 1));
        fresh.resize(added);
        for (const auto i : fresh) {
            const sorvane::Bytes value{static_cast<std::uint8_t>(i), 1};
            store.insert_or_assign(key(i), value);
            expected.insert_or_assign(key(i), value);
        }
        // A replacement among them keeps its place.
        store.insert_or_assign(key(2 * (kOld / 2)), sorvane::Bytes{7, 7});
        expected.insert_or_assign(key(2 * (kOld / 2)), sorvane::Bytes{7, 7});

        std::vector<StorageKey> order, expected_order;
        for (const auto& e : store.snapshot()) order.push_back(e->key());
        for (const auto& [k, v] : expected) expected_order.push_back(k);
        ASSERT_EQ(order, expected_order) << added << " added";
        EXPECT_EQ(encode_kv_file(store, {}), encode_kv_file(expected, {})) << added << " added";
        for (const auto i : fresh) EXPECT_NE(store.find(key(i)), nullptr) << added << " added, " << i;
    }
}

// The writer encodes a snapshot after the lock is let go, and a reader's engine runs on a copy:
// neither may see what the store takes in, replaces or drops afterwards.
TEST(EngineStore, ASnapshotAndACopyKeepTheStateTheyWereTakenIn) {
    const auto keys = tricky_keys();
    EngineStore store;
    std::uint8_t n = 0;
    for (const auto& k : keys) store.insert_or_assign(k, sorvane::Bytes(40, ++n));
    BlobDocs blob_docs;
    blob_docs.emplace("00ff", sorvane::DocumentId{});
    const auto before = encode_kv_file(store, blob_docs);
    const auto snapshot = snapshot_for_kv(store, blob_docs);
    const EngineStore copy = store;

    // The same size as before: a replacement must not reuse the old entry in place.
    store.insert_or_assign(keys[0], sorvane::Bytes(40, 99));
    store.erase(keys[1]);
    store.insert_or_assign(StorageKey{StorageNamespace::dags(), {"new"}}, sorvane::Bytes{1});
    blob_docs.clear();

    Bytes joined;
    encode_kv_file(snapshot, [&](std::span<const std::uint8_t> p) { joined.insert(joined.end(), p.begin(), p.end()); });
    EXPECT_EQ(joined, before);
    EXPECT_EQ(encode_kv_file(copy, {{"00ff", sorvane::DocumentId{}}}), before);
    EXPECT_NE(encode_kv_file(store, {}), encode_kv_file(copy, {}));
}

}  // namespace
}  // namespace norvex::p2p
