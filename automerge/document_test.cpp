#include "automerge/document.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <random>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps its own count; its header does not come with every compiler.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "automerge/document_impl.hpp"
#include "automerge/inspect.hpp"
#include "automerge/sync.hpp"

namespace norvex::automerge {
namespace {

const ObjId kRoot = ObjId::root();

ActorId actor(char c) { return ActorId::from_hex(std::string(32, c)); }

Document with_actor(char c) {
    Document d;
    d.set_actor(actor(c));
    return d;
}

std::optional<ChangeHash> put_and_commit(Document& d, std::string_view key, Scalar v, int64_t t = 1) {
    auto tx = d.transaction();
    tx.put(kRoot, key, v);
    return tx.commit(t);
}

Scalar scalar(const std::optional<Value>& v) { return std::get<Scalar>(v.value()); }
ObjId obj(const std::optional<Value>& v) { return std::get<ObjRef>(v.value()).id; }

std::vector<std::string> strings(const Document& d, const ObjId& list) {
    std::vector<std::string> out;
    for (size_t i = 0; i < d.length(list); ++i) out.push_back(*scalar(d.get(list, i)).as_str());
    return out;
}

TEST(Transaction, EqualPutRecordsNothing) {
    Document d = with_actor('a');
    ObjId list;
    {
        auto tx = d.transaction();
        tx.put(kRoot, "title", Scalar::str("x"));
        list = tx.put_object(kRoot, "tags", ObjType::List);
        tx.insert(list, 0, Scalar::str("t"));
        ASSERT_TRUE(tx.commit(1));
    }
    auto heads = d.heads();
    struct Case {
        const char* what;
        std::function<void(Transaction&)> edit;
        bool records;
    };
    std::vector<Case> cases = {
        {"same string at a key", [&](Transaction& tx) { tx.put(kRoot, "title", Scalar::str("x")); }, false},
        {"same string at an index", [&](Transaction& tx) { tx.put(list, 0, Scalar::str("t")); }, false},
        {"other kind, same number", [&](Transaction& tx) { tx.put(kRoot, "title", Scalar::integer(0)); }, true},
        {"other text", [&](Transaction& tx) { tx.put(kRoot, "title", Scalar::str("y")); }, true},
        {"fresh key holding null", [&](Transaction& tx) { tx.put(kRoot, "color", Scalar::null()); }, true},
        {"object over an equal-looking list", [&](Transaction& tx) { tx.put_object(kRoot, "tags", ObjType::List); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Document copy = d.clone();
        auto tx = copy.transaction();
        c.edit(tx);
        EXPECT_EQ(tx.pending_ops(), c.records ? 1u : 0u);
        auto h = tx.commit(2);
        EXPECT_EQ(h.has_value(), c.records);
        EXPECT_EQ(copy.heads() == heads, !c.records);
    }
    EXPECT_EQ(d.heads(), heads);  // the clones' writes never reached the original
}

TEST(Transaction, PutOverAConflictResolvesIt) {
    Document a = with_actor('a');
    put_and_commit(a, "k", Scalar::str("base"));
    Document b = a.fork_at(a.heads());
    b.set_actor(actor('b'));
    put_and_commit(a, "k", Scalar::str("from a"));
    put_and_commit(b, "k", Scalar::str("from b"));
    a.merge(b);
    auto all = a.get_all(kRoot, "k");
    ASSERT_EQ(all.size(), 2u);
    // The greater actor wins a tie of counters, and the winner is also what get answers.
    EXPECT_EQ(*scalar(a.get(kRoot, "k")).as_str(), "from b");
    EXPECT_EQ(std::get<Scalar>(all.back()), Scalar::str("from b"));
    // Even a put of the winning value is recorded, because two values are visible.
    ASSERT_TRUE(put_and_commit(a, "k", Scalar::str("from b")));
    EXPECT_EQ(a.get_all(kRoot, "k").size(), 1u);
    EXPECT_EQ(a.changes().back().ops()[0].pred.size(), 2u);
}

TEST(Transaction, RollbackRestoresStateAndCounters) {
    Document d = with_actor('a');
    {
        auto tx = d.transaction();
        auto l = tx.put_object(kRoot, "papers", ObjType::List);
        tx.insert(l, 0, Scalar::str("p0"));
        tx.insert(l, 1, Scalar::str("p1"));
        tx.put(kRoot, "name", Scalar::str("n"));
        tx.commit(1);
    }
    std::string before = inspect_json(d);
    auto save_before = d.save();
    ObjId l = obj(d.get(kRoot, "papers"));
    {
        auto tx = d.transaction();
        tx.remove(l, 0);
        auto m = tx.insert_object(l, 1, ObjType::Map);
        tx.put(m, "x", Scalar::integer(1));
        tx.put(kRoot, "name", Scalar::str("changed"));
        tx.remove(kRoot, "name");
        tx.put_object(kRoot, "papers", ObjType::Map);
        EXPECT_EQ(tx.length(l), 2u);  // reads inside see pending ops
        tx.rollback();
    }
    EXPECT_EQ(inspect_json(d), before);
    EXPECT_EQ(d.save(), save_before);
    {
        auto tx = d.transaction();
        tx.put(kRoot, "name", Scalar::str("gone with the destructor"));
    }
    EXPECT_EQ(inspect_json(d), before);
    ASSERT_TRUE(put_and_commit(d, "name", Scalar::str("next")));
    const auto& last = d.changes().back();
    EXPECT_EQ(last.seq(), 2u);
    EXPECT_EQ(last.start_op(), 5u);
}

TEST(Transaction, IndexEditsAndTheirErrors) {
    Document d = with_actor('a');
    auto tx = d.transaction();
    auto l = tx.put_object(kRoot, "l", ObjType::List);
    tx.insert(l, 0, Scalar::str("b"));
    tx.insert(l, 0, Scalar::str("a"));
    tx.insert(l, 2, Scalar::str("d"));
    tx.insert(l, 2, Scalar::str("c"));
    tx.put(l, 3, Scalar::str("D"));
    tx.remove(l, 1);
    ASSERT_TRUE(tx.commit(1));
    EXPECT_EQ(strings(d, l), (std::vector<std::string>{"a", "c", "D"}));

    auto tx2 = d.transaction();
    struct Bad {
        const char* what;
        std::function<void()> edit;
        const char* text;
    };
    std::vector<Bad> bad = {
        {"insert past the end", [&] { tx2.insert(l, 4, Scalar::null()); }, "index 4 out of bounds (length 3)"},
        {"put at the length", [&] { tx2.put(l, 3, Scalar::null()); }, "index 3 out of bounds (length 3)"},
        {"remove past the end", [&] { tx2.remove(l, 7); }, "index 7 out of bounds (length 3)"},
        {"splice past the end", [&] { tx2.splice_text(l, 2, 2, ""); }, "index 4 out of bounds (length 3)"},
        {"remove a missing key", [&] { tx2.remove(kRoot, "nope"); }, nullptr},
        {"index into a map", [&] { tx2.put(kRoot, 0, Scalar::null()); }, nullptr},
        {"key into a list", [&] { tx2.put(l, "k", Scalar::null()); }, nullptr},
        {"unknown object", [&] { tx2.put(ObjId(99, actor('z')), "k", Scalar::null()); }, nullptr},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.what);
        try {
            b.edit();
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            if (b.text) {
                EXPECT_STREQ(e.what(), b.text);
            }
        }
        EXPECT_EQ(tx2.pending_ops(), 0u);
    }
    EXPECT_FALSE(tx2.commit(2));
}

TEST(Transaction, TextSplicesOneElementPerScalarValue) {
    Document d;
    auto tx = d.transaction();
    auto t = tx.put_object(kRoot, "t", ObjType::Text);
    tx.splice_text(t, 0, 0, "héllo😀");
    tx.splice_text(t, 1, 4, "a");
    ASSERT_TRUE(tx.commit(1));
    EXPECT_EQ(d.text(t), "ha😀");
    EXPECT_EQ(d.length(t), 3u);
    EXPECT_EQ(d.object_type(t), ObjType::Text);
}

// Bytes the allocator has handed out and not had back.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// A document written in one large transaction (a history document's first change holds a
// whole library) keeps what it holds, not the transaction's scratch: it takes about what the
// same document loaded from its saved bytes takes, where the pending ops alone would be several
// times that.
TEST(Document, ALargeCommitKeepsNoScratch) {
    const size_t start = heap_in_use();
    auto built = std::make_unique<Document>(with_actor('a'));
    {
        auto tx = built->transaction();
        auto list = tx.put_object(kRoot, "papers", ObjType::List);
        for (size_t i = 0; i < 8'000; ++i) {
            auto paper = tx.insert_object(list, i, ObjType::Map);
            tx.put(paper, "title", Scalar::str("Paper " + std::to_string(i)));
            tx.put(paper, "version", Scalar::integer(1));
        }
        ASSERT_TRUE(tx.commit(1));
    }
    const size_t built_bytes = heap_in_use() - start;
    const auto saved = built->save();
    const size_t before_load = heap_in_use();
    auto loaded = std::make_unique<Document>(Document::load(saved));
    const size_t loaded_bytes = heap_in_use() - before_load;
    EXPECT_EQ(loaded->heads(), built->heads());
    EXPECT_LT(2 * built_bytes, 3 * loaded_bytes) << built_bytes << " bytes built, " << loaded_bytes << " loaded";
}

TEST(Document, ActorSetAgainContinuesItsSequence) {
    Document d = with_actor('a');
    put_and_commit(d, "k", Scalar::integer(1));
    put_and_commit(d, "k", Scalar::integer(2));
    Document loaded = Document::load(d.save());
    EXPECT_NE(loaded.actor(), actor('a'));
    loaded.set_actor(actor('a'));
    put_and_commit(loaded, "k", Scalar::integer(3), 1700000000);
    const auto& c = loaded.changes().back();
    EXPECT_EQ(c.seq(), 3u);
    EXPECT_EQ(c.start_op(), 3u);
    EXPECT_EQ(c.time(), 1700000000);
    EXPECT_FALSE(c.message().has_value());
    EXPECT_EQ(c.deps(), d.heads());
    EXPECT_THROW(loaded.set_actor(ActorId()), Error);
}

TEST(Document, QueuedChangesWaitForTheirDependenciesAndTravelWithClones) {
    Document src = with_actor('a');
    put_and_commit(src, "k", Scalar::integer(1));
    put_and_commit(src, "k", Scalar::integer(2));
    put_and_commit(src, "j", Scalar::integer(3));
    auto cs = src.changes();

    Document d;
    d.apply_changes({cs[2], cs[1]});
    EXPECT_EQ(d.queued(), 2u);
    EXPECT_TRUE(d.heads().empty());
    EXPECT_EQ(d.missing_deps(), (std::vector<ChangeHash>{cs[0].hash()}));
    Document copy = d.clone();
    EXPECT_EQ(copy.queued(), 2u);
    copy.apply_changes({cs[0], cs[0]});
    EXPECT_EQ(copy.queued(), 0u);
    EXPECT_EQ(copy.heads(), src.heads());
    EXPECT_EQ(inspect_json(copy), inspect_json(src));
    EXPECT_TRUE(copy.missing_deps().empty());
    EXPECT_EQ(copy.missing_deps({cs[0].hash(), ChangeHash{}}), (std::vector<ChangeHash>{ChangeHash{}}));
    EXPECT_EQ(d.queued(), 2u);  // the original kept its own queue

    auto since = copy.changes_since({cs[0].hash()});
    ASSERT_EQ(since.size(), 2u);
    EXPECT_EQ(since[0].hash(), cs[1].hash());
    EXPECT_EQ(copy.change_by_hash(cs[2].hash())->bytes(), cs[2].bytes());
}

TEST(Document, SecondChangeForTheSameSeqIsRefusedAndChangesNothing) {
    Document a = with_actor('a');
    put_and_commit(a, "k", Scalar::integer(1));
    Document b = with_actor('a');  // a copied data directory: same actor, other content
    put_and_commit(b, "k", Scalar::integer(2));
    put_and_commit(b, "other", Scalar::integer(2));
    Document c = with_actor('c');
    put_and_commit(c, "c", Scalar::integer(3));

    std::string before = inspect_json(a);
    for (const auto& batch : {std::vector<Change>{b.changes()[0]},
                              std::vector<Change>{c.changes()[0], b.changes()[0]},
                              std::vector<Change>{b.changes()[1], c.changes()[0], b.changes()[0]}}) {
        try {
            a.apply_changes(batch);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), Error::Kind::Conflict);
            EXPECT_EQ(std::string(e.what()), "duplicate seq 1 for actor " + actor('a').hex());
        }
        EXPECT_EQ(inspect_json(a), before);
        EXPECT_EQ(a.queued(), 0u);
    }
}

TEST(Document, ChangeWithInvalidOpsIsRefused) {
    Document a = with_actor('a');
    put_and_commit(a, "k", Scalar::integer(1));
    std::string before = inspect_json(a);
    struct Case {
        const char* what;
        ChangeOp op;
    };
    ChangeOp unknown_obj;
    unknown_obj.obj = {77, 0};
    unknown_obj.key = "x";
    ChangeOp unknown_pred;
    unknown_pred.key = "k";
    unknown_pred.pred = {{9, 0}};
    ChangeOp list_op_in_map;
    list_op_in_map.insert = true;
    for (const auto& c : {Case{"unknown object", unknown_obj}, Case{"unknown pred", unknown_pred},
                          Case{"insert into a map", list_op_in_map}}) {
        SCOPED_TRACE(c.what);
        ChangeMeta m;
        m.actor = actor('e');
        m.seq = 1;
        m.start_op = 2;
        m.deps = a.heads();
        // A harmless op first, so a refusal must also undo it.
        ChangeOp fine;
        fine.key = "fine";
        auto ch = Change::encode(m, {m.actor}, std::vector<ChangeOp>{fine, c.op});
        EXPECT_THROW(a.apply_changes({ch}), Error);
        EXPECT_EQ(inspect_json(a), before);
    }
}

TEST(Document, ForkAtUnknownHashFailsAndReadsAtHeadsSeeThePast) {
    Document d = with_actor('a');
    put_and_commit(d, "k", Scalar::integer(1));
    auto h1 = d.heads();
    put_and_commit(d, "k", Scalar::integer(2));
    ChangeHash bogus;
    bogus.bytes[0] = 0xab;
    try {
        d.fork_at({bogus});
        ADD_FAILURE() << "forked";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "invalid hash " + bogus.hex());
    }
    EXPECT_EQ(scalar(d.get(kRoot, "k", &h1)), Scalar::integer(1));
    EXPECT_EQ(scalar(d.get(kRoot, "k")), Scalar::integer(2));
    Document f = d.fork_at(h1);
    EXPECT_EQ(f.heads(), h1);
    EXPECT_NE(f.actor(), d.actor());
    EXPECT_EQ(scalar(f.get(kRoot, "k")), Scalar::integer(1));
    Heads none;
    EXPECT_FALSE(d.get(kRoot, "k", &none));
}

// Reads at given heads keep what they computed for those heads; that must stay right while the
// history grows, for every copy, and for reads inside a transaction.
TEST(Document, ReadsAtHeadsStayRightAsHistoryGrows) {
    Document d = with_actor('a');
    std::vector<Heads> at;
    for (int i = 0; i < 20; ++i) {
        put_and_commit(d, "k", Scalar::integer(i));
        at.push_back(d.heads());
        for (int j = 0; j <= i; ++j) {
            ASSERT_EQ(scalar(d.get(kRoot, "k", &at[static_cast<size_t>(j)])), Scalar::integer(j));
        }
    }
    Document other = with_actor('b');
    put_and_commit(other, "k", Scalar::integer(100));
    Document merged = d.clone();
    merged.merge(other);
    Heads both = merged.heads();
    EXPECT_EQ(merged.get_all(kRoot, "k", &both).size(), 2u);
    EXPECT_EQ(scalar(merged.get(kRoot, "k", &at[3])), Scalar::integer(3));
    EXPECT_EQ(d.get_all(kRoot, "k", &at[19]).size(), 1u);  // the copy it came from is untouched
    {
        auto tx = merged.transaction();
        tx.put(kRoot, "k", Scalar::integer(7));
        EXPECT_EQ(tx.get_all(kRoot, "k", &both).size(), 2u);
        EXPECT_EQ(scalar(tx.get(kRoot, "k")), Scalar::integer(7));
    }
    // The same heads in another order, or repeated, read the same.
    Heads shuffled(both.rbegin(), both.rend());
    shuffled.push_back(both[0]);
    EXPECT_EQ(merged.get_all(kRoot, "k", &shuffled).size(), 2u);
}

// A list's elements in one walk are what reading each index gives, now and at earlier heads,
// conflicts resolved to the same winner and deleted elements left out; anything but a list or
// text has none.
TEST(Document, ElementsAreEachIndexRead) {
    Document d = with_actor('a');
    ObjId list;
    std::vector<Heads> at;
    {
        auto tx = d.transaction();
        list = tx.put_object(kRoot, "list", ObjType::List);
        for (int i = 0; i < 300; ++i) tx.insert(list, static_cast<size_t>(i), Scalar::integer(i));
        tx.insert_object(list, 5, ObjType::Map);
        tx.commit(1);
    }
    at.push_back(d.heads());
    Document other = d.fork_at(d.heads());
    other.set_actor(ActorId::from_hex(std::string(32, 'b')));
    for (Document* side : {&d, &other}) {
        auto tx = side->transaction();
        for (size_t i = 0; i < 40; ++i) tx.remove(list, i * 3);
        tx.put(list, 7, Scalar::str(side == &d ? "ours" : "theirs"));
        tx.commit(2);
    }
    at.push_back(d.heads());
    d.merge(other);
    at.push_back(d.heads());
    for (const Heads* h : std::vector<const Heads*>{nullptr, &at[0], &at[1], &at[2]}) {
        const auto all = d.elements(list, h);
        ASSERT_EQ(all.size(), d.length(list, h));
        for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], *d.get(list, i, h)) << i;
    }
    EXPECT_TRUE(d.elements(kRoot).empty());
}

// A map's keys read together are what get() of each gives: conflicts resolved to the same
// winner, removed keys and keys the map never held absent, a counter with its increments, a
// nested object, a map large enough to be indexed, the pending ops of an open transaction; a
// list or an object of another document has none.
TEST(Document, KeysReadTogetherAreEachKeyRead) {
    Document d = with_actor('a');
    ObjId small, big, list;
    {
        auto tx = d.transaction();
        small = tx.put_object(kRoot, "small", ObjType::Map);
        big = tx.put_object(kRoot, "big", ObjType::Map);
        list = tx.put_object(kRoot, "list", ObjType::List);
        tx.insert(list, 0, Scalar::str("x"));
        for (const ObjId* m : {&small, &big}) {
            tx.put(*m, "title", Scalar::str("a title"));
            tx.put(*m, "gone", Scalar::integer(1));
            tx.put(*m, "both", Scalar::str("first"));
            tx.put(*m, "count", Scalar::counter(10));
            tx.put_object(*m, "inner", ObjType::List);
        }
        for (int i = 0; i < 200; ++i) tx.put(big, "k" + std::to_string(i), Scalar::integer(i));
        tx.commit(1);
    }
    Document other = d.fork_at(d.heads());
    other.set_actor(actor('b'));
    for (Document* side : {&d, &other}) {
        auto tx = side->transaction();
        for (const ObjId* m : {&small, &big}) tx.put(*m, "both", Scalar::str(side == &d ? "ours" : "theirs"));
        tx.commit(2);
    }
    d.merge(other);
    {
        auto tx = d.transaction();
        tx.remove(small, "gone");
        tx.remove(big, "gone");
        tx.commit(3);
    }
    // Ops 1 and 2 of 'a' made the two maps, ops 8 and 13 put their counters; 218 is the last.
    ChangeMeta m;
    m.actor = actor('c');
    m.seq = 1;
    m.start_op = 219;
    m.deps = d.heads();
    std::vector<ChangeOp> incs;
    for (auto [made, counter] : std::initializer_list<std::pair<uint64_t, uint64_t>>{{1, 8}, {2, 13}}) {
        ChangeOp inc;
        inc.obj = {made, 1};
        inc.key = "count";
        inc.action = Action::Inc;
        inc.value = Scalar::integer(-3);
        inc.pred = {{counter, 1}};
        incs.push_back(std::move(inc));
    }
    d.apply_changes({Change::encode(m, {m.actor, actor('a')}, incs)});
    ASSERT_EQ(scalar(d.get(big, "count")), Scalar::counter(7));
    const std::vector<std::string_view> keys{"both", "title", "gone", "count", "inner", "k7", "k199", "never", "list"};
    auto same = [&](const ReadView& r, const ObjId& obj) {
        const auto got = r.get_keys(obj, keys);
        ASSERT_EQ(got.size(), keys.size());
        for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(got[i], r.get(obj, keys[i])) << keys[i];
    };
    for (const ObjId* obj : std::initializer_list<const ObjId*>{&small, &big, &list, &kRoot}) same(d, *obj);
    EXPECT_EQ(scalar(d.get_keys(small, keys)[0]), scalar(d.get(small, "both")));
    EXPECT_FALSE(d.get_keys(small, keys)[2]);
    for (const auto& v : d.get_keys(list, keys)) EXPECT_FALSE(v);
    for (const auto& v : with_actor('b').get_keys(small, keys)) EXPECT_FALSE(v);
    {
        auto tx = d.transaction();
        tx.put(small, "never", Scalar::str("now"));
        tx.remove(small, "title");
        tx.put(big, "k7", Scalar::str("seven"));
        same(tx, small);
        same(tx, big);
        EXPECT_EQ(scalar(tx.get_keys(small, keys)[7]), Scalar::str("now"));
        EXPECT_FALSE(tx.get_keys(small, keys)[1]);
    }
}

TEST(Document, ObjectIdsFromAnotherDocumentAnswerNone) {
    Document a = with_actor('a');
    ObjId list;
    {
        auto tx = a.transaction();
        list = tx.put_object(kRoot, "l", ObjType::List);
        tx.commit(1);
    }
    Document b = with_actor('b');
    EXPECT_EQ(a.object_type(list), ObjType::List);
    EXPECT_EQ(b.object_type(list), std::nullopt);
    EXPECT_FALSE(b.get(list, 0));
    EXPECT_EQ(a.object_type(ObjId::parse(list.to_string())), ObjType::List);
    EXPECT_THROW(ObjId::parse("12@zz"), Error);
}

TEST(Document, CountersAddIncrementsFromOtherActors) {
    Document a = with_actor('a');
    put_and_commit(a, "c", Scalar::counter(10));
    ChangeMeta m;
    m.actor = actor('b');
    m.seq = 1;
    m.start_op = 2;
    m.deps = a.heads();
    ChangeOp inc;
    inc.key = "c";
    inc.action = Action::Inc;
    inc.value = Scalar::integer(-3);
    inc.pred = {{1, 1}};
    a.apply_changes({Change::encode(m, {m.actor, actor('a')}, std::vector<ChangeOp>{inc})});
    EXPECT_EQ(scalar(a.get(kRoot, "c")), Scalar::counter(7));
    Heads before{a.changes()[0].hash()};
    EXPECT_EQ(scalar(a.get(kRoot, "c", &before)), Scalar::counter(10));
    EXPECT_EQ(scalar(Document::load(a.save()).get(kRoot, "c")), Scalar::counter(7));
}

std::vector<ChangeHash> hashes(const Document& d) {
    std::vector<ChangeHash> out;
    for (const auto& c : d.changes()) out.push_back(c.hash());
    return out;
}

// Merging ends as applying the other side's missing changes in its order does, whether the
// other side is a copy of this one that went further (taken over whole) or anything else; and
// the two stay separate documents afterwards.
TEST(Document, MergeEndsAsApplyingTheMissingChangesWouldAndKeepsBothSeparate) {
    struct Case {
        const char* name;
        bool other_actor;     // the further copy writes under an actor of its own
        int ours_after;       // changes this side makes after the copy was taken
        int theirs_after;     // changes the copy makes
        bool queued;          // this side holds a change whose dependency it lacks
    };
    const std::vector<Case> cases = {
        {"a copy that went further", false, 0, 3, false},
        {"a copy that went nowhere", false, 0, 0, false},
        {"a copy under another actor", true, 0, 3, false},
        {"both went on", false, 2, 3, false},
        {"only this side went on", false, 2, 0, false},
        {"this side holds a queued change", false, 0, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Document ours = with_actor('a');
        for (int i = 0; i < 4; ++i) put_and_commit(ours, "k" + std::to_string(i), Scalar::integer(i));
        Document theirs = ours.clone();
        if (c.other_actor) theirs.set_actor(actor('b'));
        for (int i = 0; i < c.theirs_after; ++i) put_and_commit(theirs, "t" + std::to_string(i), Scalar::integer(i));
        // What this side writes after the copy uses another actor: the same actor writing on
        // both sides would make two different changes of one sequence number.
        Document later = with_actor('c');
        later.merge(ours);
        for (int i = 0; i < c.ours_after; ++i) put_and_commit(later, "o" + std::to_string(i), Scalar::integer(i));
        ours.apply_changes(later.changes());
        if (c.queued) {
            Document ahead = with_actor('d');
            ahead.merge(theirs);
            put_and_commit(ahead, "x", Scalar::integer(1));
            put_and_commit(ahead, "y", Scalar::integer(2));
            ours.apply_changes({ahead.changes().back()});
            ASSERT_EQ(ours.queued(), 1u);
        }

        // The expectation built without merge: a fresh document taking this side's changes,
        // then the other's that it lacks, in the other's order.
        Document expected = with_actor('a');
        expected.apply_changes(ours.changes());
        std::vector<Change> missing;
        for (const auto& ch : theirs.changes()) {
            if (!expected.change_by_hash(ch.hash())) missing.push_back(ch);
        }
        expected.apply_changes(missing);
        if (c.queued) expected.apply_changes({ours.changes().back()});

        const auto theirs_before = theirs.save();
        Document merged = ours.clone();
        merged.merge(theirs);
        EXPECT_EQ(hashes(merged), hashes(expected));
        EXPECT_EQ(merged.heads(), expected.heads());
        EXPECT_EQ(merged.queued(), c.queued ? 1u : 0u);
        EXPECT_EQ(merged.actor(), actor('a'));
        EXPECT_EQ(merged.save(), expected.save());
        // Writing to either afterwards leaves the other as it was.
        put_and_commit(merged, "after", Scalar::str("merge"));
        EXPECT_EQ(theirs.save(), theirs_before);
        EXPECT_FALSE(theirs.get(kRoot, "after").has_value());
        put_and_commit(theirs, "theirs", Scalar::str("only"));
        EXPECT_FALSE(merged.get(kRoot, "theirs").has_value());
    }
}


// Two authors taking turns and merging, some changes with a message: changes of one, two and no
// dependencies from two actors.
Document merged_history(size_t rounds) {
    Document a = with_actor('a');
    Document b = with_actor('b');
    for (size_t i = 0; i < rounds; ++i) {
        put_and_commit(a, "a" + std::to_string(i % 7), Scalar::integer(static_cast<int64_t>(i)));
        {
            auto tx = b.transaction();
            tx.put(kRoot, "b" + std::to_string(i % 5), Scalar::str("round " + std::to_string(i)));
            tx.commit(static_cast<int64_t>(i), i % 3 == 0 ? std::optional<std::string>("note " + std::to_string(i))
                                                          : std::nullopt);
        }
        if (i % 4 == 3) {
            a.merge(b);
            b.merge(a);
        }
    }
    a.merge(b);
    return a;
}

// The index from hash to change, through insertions and erasures in any order: every change it
// holds is found at its place, every other is not, however the probe runs fall. Small tables
// (regrown from 16 slots) so runs wrap past the end.
TEST(ChangeIndex, FindsWhatItHoldsThroughAnyErasures) {
    const Document d = merged_history(30);
    const std::vector<Change>& changes = d.changes();
    ASSERT_GE(changes.size(), 60u);
    for (uint32_t seed = 0; seed < 20; ++seed) {
        ChangeIndex index;
        std::vector<uint32_t> order(changes.size());
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::mt19937 rng(seed);
        std::shuffle(order.begin(), order.end(), rng);
        const size_t held = 10 + seed * 3;  // 10 to 67: from under a full table to several regrowths
        std::vector<bool> in(changes.size(), false);
        for (size_t k = 0; k < held && k < order.size(); ++k) {
            ASSERT_TRUE(index.insert(order[k], changes));
            in[order[k]] = true;
        }
        ASSERT_FALSE(index.insert(order[0], changes)) << "a hash held already";
        std::shuffle(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(std::min(held, order.size())), rng);
        for (size_t k = 0; k <= held && k <= order.size(); ++k) {
            for (uint32_t c = 0; c < changes.size(); ++c) {
                ASSERT_EQ(index.find(changes[c].hash(), changes), in[c] ? c : kNone)
                    << "seed " << seed << ", " << k << " erased, change " << c;
            }
            if (k == held || k == order.size()) break;
            index.erase(order[k], changes);
            in[order[k]] = false;
        }
    }
}

// However a history comes in (made here, applied in one batch after a refused batch of most of
// it, applied one change at a time, loaded from its save, copied), it must tell the same: each
// change's bytes, hash, meta and dependencies in their own order, the heads, the changes since
// earlier heads, the save and the sync message that answers a peer holding part of it.
TEST(Document, EveryWayOfTakingAHistoryInTellsTheSame) {
    const Document made = merged_history(40);
    const std::vector<Change>& all = made.changes();
    const size_t n = all.size();
    ASSERT_TRUE(std::any_of(all.begin(), all.end(), [](const Change& c) { return c.deps().size() == 2; }));
    std::vector<Change> decoded;
    for (const auto& c : all) decoded.push_back(Change::decode(c.bytes()));

    Document batch;
    batch.apply_changes({decoded[0]});
    {
        // All but the first and last change, then one that is refused: the document forgets
        // all the batch. (Not empty before it, as an empty one is put back whole.)
        std::vector<Change> most(decoded.begin() + 1, decoded.end() - 1);
        ChangeMeta m;
        m.actor = actor('e');
        m.seq = 1;
        m.start_op = 1;
        m.deps = {all[n - 2].hash()};
        ChangeOp bad;
        bad.obj = {999, 0};
        bad.key = "x";
        most.push_back(Change::encode(m, {m.actor}, std::vector<ChangeOp>{bad}));
        const std::string before = inspect_json(batch);
        EXPECT_THROW(batch.apply_changes(most), Error);
        EXPECT_EQ(inspect_json(batch), before);
        EXPECT_EQ(batch.changes().size(), 1u);
        for (size_t i = 1; i < n; ++i) EXPECT_FALSE(batch.change_by_hash(all[i].hash())) << i;
    }
    batch.apply_changes(decoded);
    Document one_by_one;
    for (const auto& c : decoded) one_by_one.apply_changes({Change::decode_keeping_ops(c.bytes())});
    const Document loaded = Document::load(made.save());
    const Document copy = batch;

    const Heads early = {all[n / 3].hash()};
    auto since = [](const Document& d, const Heads& hs) {
        std::vector<ChangeHash> out;
        for (const auto& c : d.changes_since(hs)) out.push_back(c.hash());
        return out;
    };
    // A peer holding the first half, as a sync exchange finds out.
    auto answer = [&](const Document& d) {
        Document peer;
        peer.apply_changes(std::vector<Change>(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(n / 2)));
        sync::State ours, theirs;
        Document us = d;
        sync::receive(us, ours, sync::Message::decode(sync::generate(peer, theirs)->encode()));
        return sync::generate(us, ours)->encode();
    };
    const auto want_save = made.save();
    const auto want_since = since(made, early);
    const auto want_answer = answer(made);
    const std::pair<const char*, const Document*> ways[] = {
        {"applied in one batch after a refused one", &batch},
        {"applied one by one", &one_by_one},
        {"loaded", &loaded},
        {"copied", &copy},
    };
    for (const auto& [way, d] : ways) {
        SCOPED_TRACE(way);
        ASSERT_EQ(d->changes().size(), n);
        for (size_t i = 0; i < n; ++i) {
            const Change& c = d->changes()[i];
            ASSERT_EQ(c.hash(), all[i].hash()) << i;
            EXPECT_EQ(c.bytes(), all[i].bytes()) << i;
            EXPECT_EQ(c.deps(), all[i].deps()) << i;
            EXPECT_EQ(c.actor(), all[i].actor()) << i;
            EXPECT_EQ(c.seq(), all[i].seq()) << i;
            EXPECT_EQ(c.message(), all[i].message()) << i;
            EXPECT_EQ(d->change_by_hash(all[i].hash())->bytes(), all[i].bytes()) << i;
        }
        EXPECT_EQ(d->heads(), made.heads());
        EXPECT_EQ(since(*d, early), want_since);
        EXPECT_EQ(d->save(), want_save);
        EXPECT_EQ(answer(*d), want_answer);
        EXPECT_EQ(inspect_json(*d), inspect_json(made));
    }
}

}  // namespace
}  // namespace norvex::automerge
