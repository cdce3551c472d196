// A first change decoded to be applied at once (seq 1, no dependencies: a first sync from
// empty) builds its op set while it is decoded, and an empty document takes that set whole.
// Whatever the change holds, the set must be the document that applying its ops one by one
// builds, and a change that apply refuses must be refused as before.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "automerge/columns.hpp"
#include "automerge/document.hpp"
#include "automerge/oracle_support.hpp"

namespace norvex::automerge {
namespace {

namespace fs = std::filesystem;
using testing::ours;
using testing::read_bytes;

// One transaction on an empty document doing a bit of everything a first change can: nested
// maps and lists, a text, a map of many keys and a long list (their indexes and blocks),
// elements inserted anywhere (at the head over and over, in the middle), keys written twice,
// deletions of what the same change made, every kind of value.
Change mixed_first_change(uint32_t seed, int rounds = 400) {
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    Document d;
    d.set_actor(ActorId::from_hex("a1a2a3a4a5a6a7a8a9aaabacadaeaf" + std::to_string(seed % 10) + "0"));
    auto tx = d.transaction();
    const auto root = ObjId::root();
    tx.put(root, "name", Scalar::str("Library " + std::to_string(seed)));
    const auto papers = tx.put_object(root, "papers", ObjType::List);
    const auto index = tx.put_object(root, "index", ObjType::Map);
    const auto text = tx.put_object(root, "text", ObjType::Text);
    tx.splice_text(text, 0, 0, "hello world");
    const std::vector<Scalar> values = {Scalar::null(),          Scalar::boolean(true),   Scalar::uint(7),
                                        Scalar::integer(-3),     Scalar::f64(2.5),        Scalar::str("a string"),
                                        Scalar::bytes({1, 2, 3}), Scalar::counter(4),      Scalar::timestamp(99),
                                        Scalar::unknown(12, {9, 8})};
    std::vector<ObjId> maps{root, index}, lists{papers};
    const char* keys[] = {"title", "year", "source_id", "a", "b"};
    for (int k = 0; k < rounds; ++k) {
        switch (pick(9)) {
        case 0: {
            const auto& l = lists[pick(lists.size())];
            const size_t n = tx.length(l);
            const auto m = tx.insert_object(l, pick(2) == 0 ? 0 : pick(n + 1), ObjType::Map);
            tx.put(m, keys[pick(5)], values[pick(values.size())]);
            maps.push_back(m);
            break;
        }
        case 1: {
            const auto& l = lists[pick(lists.size())];
            tx.insert(l, pick(tx.length(l) + 1), values[pick(values.size())]);
            break;
        }
        case 2: {
            const auto& l = lists[pick(lists.size())];
            const size_t n = tx.length(l);
            if (n > 0) tx.remove(l, pick(n));
            break;
        }
        case 3: {
            const auto& l = lists[pick(lists.size())];
            const size_t n = tx.length(l);
            if (n > 0) tx.put(l, pick(n), values[pick(values.size())]);
            break;
        }
        case 4: tx.put(maps[pick(maps.size())], keys[pick(5)], values[pick(values.size())]); break;
        case 5: {
            const auto& m = maps[pick(maps.size())];
            const char* key = keys[pick(5)];
            if (tx.get(m, key)) tx.remove(m, key);
            break;
        }
        case 6: {
            const auto& m = maps[pick(maps.size())];
            lists.push_back(tx.put_object(m, "list " + std::to_string(k), ObjType::List));
            break;
        }
        case 7: {
            const size_t t = tx.length(text);
            const size_t at = pick(t + 1);
            tx.splice_text(text, at, std::min<size_t>(pick(3), t - at), "xyz");
            break;
        }
        default: tx.put(index, "entry " + std::to_string(pick(60)), Scalar::integer(k)); break;
        }
    }
    // Far more than one block of a list, and the map's keys beyond its first lookups.
    for (size_t i = 0; i < 300; ++i) tx.insert(papers, i % 3 == 0 ? 0 : tx.length(papers), Scalar::integer(static_cast<int64_t>(i)));
    tx.commit(1'700'000'000);
    return d.changes().front();
}

// A change made by hand: the table `actors`, its own actor first, and ops as given.
Change by_hand(std::vector<ChangeOp> ops, uint64_t seq = 1, std::vector<ActorId> actors = {}) {
    ChangeMeta m;
    m.actor = ActorId::from_hex("0102030405060708");
    m.seq = seq;
    m.start_op = 1;
    m.time = 5;
    if (actors.empty()) actors = {m.actor};
    return Change::encode(m, actors, ops);
}

ChangeOp put_op(std::string key, Scalar v, OpRef obj = {}) {
    ChangeOp op;
    op.obj = obj;
    op.key = std::move(key);
    op.value = std::move(v);
    return op;
}

ChangeOp make_op(Action a, const char* key) {
    ChangeOp op;
    op.key = key;
    op.action = a;
    return op;
}

ChangeOp list_op(OpRef list, OpRef elem, bool insert, Action a = Action::Set) {
    ChangeOp op;
    op.obj = list;
    op.elem = elem;
    op.insert = insert;
    op.action = a;
    op.value = Scalar::integer(1);
    return op;
}

// Further edits on a document, the same on each copy they are made on.
void edit_further(Document& d) {
    d.set_actor(ActorId::from_hex(std::string(32, '9')));
    auto tx = d.transaction();
    for (const auto& key : tx.keys(ObjId::root())) {
        auto v = tx.get(ObjId::root(), key);
        if (!v || !std::holds_alternative<ObjRef>(*v)) continue;
        const auto& ref = std::get<ObjRef>(*v);
        if (ref.type == ObjType::List) {
            const size_t n = tx.length(ref.id);
            for (size_t k = 0; k <= n; k += 7) tx.insert(ref.id, k, Scalar::str("more"));
            if (tx.length(ref.id) > 2) tx.remove(ref.id, 2);
        } else if (ref.type == ObjType::Text) {
            tx.splice_text(ref.id, tx.length(ref.id) / 2, 1, "mid");
        } else {
            tx.put(ref.id, "later", Scalar::integer(1));
        }
    }
    tx.put(ObjId::root(), "name", Scalar::str("renamed"));
    tx.commit(2'000'000'000);
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

TEST(FirstChange, TakenWholeIsTheDocumentItsOpsBuild) {
    std::vector<std::pair<std::string, Change>> cases;
    for (uint32_t seed : {1u, 2u, 3u, 4u}) cases.emplace_back("mixed " + std::to_string(seed), mixed_first_change(seed));
    // Large enough to be decoded on a worker and built here piece by piece.
    cases.emplace_back("mixed and large", mixed_first_change(8, 4000));
    // The reference's first changes: its marks, tables and kinds of values.
    for (const auto& dir : testing::scenarios()) {
        for (const auto& e : fs::directory_iterator(dir / "changes")) {
            Change c = Change::decode(read_bytes(e.path()));
            if (c.seq() == 1 && c.deps().empty()) cases.emplace_back(dir.filename().string(), c);
        }
    }
    {
        // A map of thousands of keys, written twice each.
        std::vector<ChangeOp> ops;
        for (int pass = 0; pass < 2; ++pass) {
            for (uint64_t i = 0; i < 3000; ++i) {
                ChangeOp op = put_op("key " + std::to_string(i), Scalar::uint(i));
                if (pass == 1) op.pred = {OpRef{i + 1, 0}};
                ops.push_back(std::move(op));
            }
        }
        cases.emplace_back("many keys", by_hand(ops));
    }
    ASSERT_GT(cases.size(), 6u);
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(detail::builds_first_change(change.bytes()));
        Document whole;
        whole.apply_changes({Change::decode_keeping_ops(change.bytes())});
        Document applied;
        applied.apply_changes({Change::decode(change.bytes())});
        ASSERT_EQ(whole.changes().size(), 1u);
        EXPECT_EQ(whole.changes()[0].bytes(), change.bytes());
        EXPECT_EQ(whole.heads(), applied.heads());
        EXPECT_EQ(ours(whole), ours(applied));
        EXPECT_EQ(whole.save(), applied.save());
        const auto loaded = Document::load(whole.save());
        EXPECT_EQ(ours(loaded), ours(applied));
        for (Document* d : {&whole, &applied}) edit_further(*d);
        EXPECT_EQ(whole.heads(), applied.heads());
        EXPECT_EQ(ours(whole), ours(applied));
        EXPECT_EQ(whole.save(), applied.save());
    }
}

// A document that is not empty, or a batch in which the first change is not the first applied,
// takes the ops one by one: the same document either way.
TEST(FirstChange, OnlyAnEmptyDocumentTakesItWhole) {
    const Change c = mixed_first_change(9);
    Document reference;
    reference.apply_changes({Change::decode(c.bytes())});

    Document started;
    {
        auto tx = started.transaction();
        tx.put(ObjId::root(), "own", Scalar::integer(1));
        tx.commit(3);
    }
    Document expected = started.clone();
    expected.apply_changes({Change::decode(c.bytes())});
    started.apply_changes({Change::decode_keeping_ops(c.bytes())});
    EXPECT_EQ(ours(started), ours(expected));

    // A later change first in the batch, queued until the first arrives after it.
    Document later = reference.clone();
    edit_further(later);
    Document both;
    both.apply_changes({later.changes().back(), Change::decode_keeping_ops(c.bytes())});
    EXPECT_EQ(both.queued(), 0u);
    EXPECT_EQ(ours(both), ours(later));
}

// A first change that apply refuses: decoding it succeeds as before, and applying it to an
// empty document fails with the same error as applying its ops one by one, leaving the
// document empty. So does a batch whose later change fails after the first was taken whole.
TEST(FirstChange, RefusedAsApplyRefusesIt) {
    const OpRef list{1, 0};
    const std::vector<std::pair<const char*, Change>> cases = {
        {"an object that is not there", by_hand({put_op("k", Scalar::integer(1), OpRef{7, 0})})},
        {"an object made later in the change",
         by_hand({put_op("k", Scalar::integer(1), OpRef{2, 0}), make_op(Action::MakeMap, "m")})},
        {"an object that is a value", by_hand({put_op("v", Scalar::integer(1)), put_op("k", Scalar::integer(2), OpRef{1, 0})})},
        {"a map key in a list",
         by_hand({make_op(Action::MakeList, "l"), put_op("k", Scalar::integer(1), list)})},
        {"an element in a map",
         by_hand({make_op(Action::MakeMap, "m"), list_op(list, OpRef{0, 0}, true)})},
        {"an update of the list head", by_hand({make_op(Action::MakeList, "l"), list_op(list, OpRef{0, 0}, false)})},
        {"an element of another list",
         by_hand({make_op(Action::MakeList, "l"), make_op(Action::MakeList, "m"), list_op(list, OpRef{0, 0}, true),
                  list_op(OpRef{2, 0}, OpRef{3, 0}, true)})},
        {"a pred in another slot",
         [] {
             auto b = put_op("b", Scalar::integer(3));
             b.pred = {OpRef{1, 0}};
             return by_hand({put_op("a", Scalar::integer(1)), put_op("b", Scalar::integer(2)), b});
         }()},
        {"a pred on an insert",
         [&] {
             auto e = list_op(list, OpRef{0, 0}, true);
             auto again = list_op(list, OpRef{2, 0}, true);
             again.pred = {OpRef{2, 0}};
             return by_hand({make_op(Action::MakeList, "l"), e, again});
         }()},
        {"a pred not yet made",
         [] {
             auto a = put_op("a", Scalar::integer(1));
             a.pred = {OpRef{2, 0}};
             return by_hand({a, put_op("a", Scalar::integer(2))});
         }()},
        {"a pred of another actor",
         [] {
             auto a = put_op("a", Scalar::integer(2));
             a.pred = {OpRef{1, 1}};
             return by_hand({put_op("a", Scalar::integer(1)), a}, 1,
                            {ActorId::from_hex("0102030405060708"), ActorId::from_hex("ff")});
         }()},
        {"a mark that is not an insert",
         [] {
             ChangeOp text = make_op(Action::MakeText, "t");
             ChangeOp mark = list_op(OpRef{1, 0}, OpRef{2, 0}, false, Action::Mark);
             mark.mark_name = "bold";
             return by_hand({text, list_op(OpRef{1, 0}, OpRef{0, 0}, true), mark});
         }()},
        {"a second seq with nothing before it", by_hand({put_op("k", Scalar::integer(1))}, 2)},
    };
    const auto empty = Document().save();
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(detail::builds_first_change(change.bytes()));
        const std::string want = error_of([&] {
            Document d;
            d.apply_changes({Change::decode(change.bytes())});
        });
        ASSERT_FALSE(want.empty());
        Document d;
        EXPECT_EQ(error_of([&] { d.apply_changes({Change::decode_keeping_ops(change.bytes())}); }), want);
        EXPECT_TRUE(d.changes().empty());
        EXPECT_EQ(d.save(), empty);
    }

    // The first change taken whole, then a change after it that fails: all of it undone.
    const Change first = mixed_first_change(5);
    Document base;
    base.apply_changes({first});
    ChangeMeta m;
    m.actor = ActorId::from_hex("0909");
    m.seq = 1;
    m.start_op = base.changes()[0].start_op() + base.changes()[0].op_count();
    m.deps = base.heads();
    const auto bad = Change::encode(m, {m.actor}, std::vector<ChangeOp>{put_op("k", Scalar::integer(1), OpRef{1, 0})});
    Document d;
    const std::string want = error_of([&] { Document x; x.apply_changes({Change::decode(first.bytes()), bad}); });
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(error_of([&] { d.apply_changes({Change::decode_keeping_ops(first.bytes()), bad}); }), want);
    EXPECT_TRUE(d.changes().empty());
    EXPECT_TRUE(d.heads().empty());
    EXPECT_EQ(d.save(), Document().save());
    d.apply_changes({Change::decode_keeping_ops(first.bytes())});
    EXPECT_EQ(ours(d), ours(base));
}

// Bytes that decode to other changes (each damaged, then given a fresh checksum): decoding to
// apply at once and decoding alone fail alike, and what decodes builds the same document
// both ways or is refused the same way.
TEST(FirstChange, DamagedChangesDecodeAndApplyAlike) {
    // A small change, and one decoded on a worker beside its build.
    const std::pair<Change, size_t> changes[] = {{mixed_first_change(6), 150}, {mixed_first_change(7, 4000), 40}};
    ASSERT_LT(changes[0].first.op_count(), 4096u);
    ASSERT_GE(changes[1].first.op_count(), 4096u);
    for (const auto& [c, places] : changes) {
        const auto& bytes = c.bytes();
        detail::Reader r(std::span<const uint8_t>(bytes).subspan(9));
        const uint64_t len = r.uleb();
        const auto contents = std::span<const uint8_t>(bytes).subspan(9 + r.pos(), len);
        size_t decoded = 0, refused = 0;
        const size_t step = contents.size() / places + 1;
        for (size_t at = 0; at < contents.size(); at += step) {
            for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x10}, uint8_t{0x80}}) {
                std::vector<uint8_t> damaged(contents.begin(), contents.end());
                damaged[at] ^= bit;
                const auto chunk = detail::wrap_chunk(1, damaged);
                std::optional<Change> plain, kept;
                const std::string plain_error = error_of([&] { plain = Change::decode(chunk); });
                const std::string kept_error = error_of([&] { kept = Change::decode_keeping_ops(chunk); });
                ASSERT_EQ(kept_error, plain_error) << at;
                if (!plain) {
                    ++refused;
                    continue;
                }
                ++decoded;
                Document a, b;
                const std::string ea = error_of([&] { a.apply_changes({*plain}); });
                const std::string eb = error_of([&] { b.apply_changes({*kept}); });
                ASSERT_EQ(eb, ea) << at;
                ASSERT_EQ(ours(b), ours(a)) << at;
            }
        }
        EXPECT_GT(decoded, places / 8);
        EXPECT_GT(refused, places / 8);
    }
}

}  // namespace
}  // namespace norvex::automerge
