#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "automerge/change.hpp"
#include "automerge/columns.hpp"
#include "automerge/document.hpp"
#include "automerge/oracle_support.hpp"

namespace norvex::automerge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::comparable;
using testing::ours;
using testing::read_bytes;

std::vector<Change> change_files(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir / "changes")) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<Change> out;
    for (const auto& f : files) out.push_back(Change::decode(read_bytes(f)));
    return out;
}

json sorted_changes(json j) {
    auto& c = j["changes"];
    std::sort(c.begin(), c.end(), [](const json& a, const json& b) { return a["hash"] < b["hash"]; });
    return j;
}

// Each reference fixture, in each form it can reach us, gives the tree, conflicts, heads and
// change list the reference reports for it.
TEST(SavedDocument, OracleFixturesLoadInEveryForm) {
    for (const auto& dir : testing::scenarios()) {
        SCOPED_TRACE(dir.filename().string());
        json want = comparable(json::parse(read_bytes(dir / "inspect.json")));
        EXPECT_EQ(ours(Document::load(read_bytes(dir / "save.automerge"))), want);
        EXPECT_EQ(ours(Document::load(read_bytes(dir / "uncompressed.automerge"))), want);

        // Change chunks in shuffled order, one at a time, so most of them wait in the queue.
        auto changes = change_files(dir);
        std::mt19937 rng(7);
        std::shuffle(changes.begin(), changes.end(), rng);
        Document d;
        for (const auto& c : changes) d.apply_changes({c});
        EXPECT_EQ(d.queued(), 0u);
        EXPECT_EQ(sorted_changes(ours(d)), sorted_changes(want));

        // The same chunks concatenated load as a file too.
        std::vector<uint8_t> cat;
        for (const auto& c : change_files(dir)) cat.insert(cat.end(), c.bytes().begin(), c.bytes().end());
        EXPECT_EQ(ours(Document::load(cat)), want);
    }
}

// Chunks applied one at a time in shuffled order: what is missing, asked with no heads and with
// the hashes of every chunk so far, is what the reference says. A queued change is never
// missing, whether another queued change depends on it or it is one of the heads asked about.
TEST(SavedDocument, MissingDepsWhileQueuedMatchTheOracle) {
    if (!testing::oracle_available()) GTEST_SKIP() << "node or the reference package is not installed";
    for (const auto& dir : testing::scenarios()) {
        SCOPED_TRACE(dir.filename().string());
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(dir / "changes")) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        std::mt19937 rng(11);
        std::shuffle(files.begin(), files.end(), rng);
        std::string args = "missing-deps";
        for (const auto& f : files) args += " '" + f.string() + "'";
        json want = testing::oracle(args);
        ASSERT_EQ(want.size(), files.size());

        Document d;
        Heads asked;
        size_t queued_heads = 0;
        for (size_t i = 0; i < files.size(); ++i) {
            Change c = Change::decode(read_bytes(files[i]));
            asked.push_back(c.hash());
            d.apply_changes({c});
            if (!d.change_by_hash(c.hash())) ++queued_heads;
            auto hexes = [](const std::vector<ChangeHash>& hs) {
                json out = json::array();
                for (const auto& h : hs) out.push_back(h.hex());
                return out;
            };
            EXPECT_EQ(hexes(d.missing_deps()), want[i]["none"]) << "after " << i + 1;
            EXPECT_EQ(hexes(d.missing_deps(asked)), want[i]["asked"]) << "after " << i + 1;
        }
        EXPECT_GT(queued_heads, 0u);
    }
}

TEST(SavedDocument, OurSaveLoadsInTheOracleAndKeepsHistory) {
    std::string args = "inspect";
    std::vector<json> expected;
    for (const auto& dir : testing::scenarios()) {
        SCOPED_TRACE(dir.filename().string());
        auto doc = Document::load(read_bytes(dir / "save.automerge"));
        for (bool compress : {true, false}) {
            auto bytes = doc.save(compress);
            auto again = Document::load(bytes);
            EXPECT_EQ(ours(again), ours(doc));  // change order and hashes included
            EXPECT_EQ(again.save(compress), bytes);
            auto f = testing::scratch_dir() / (dir.filename().string() + (compress ? ".z" : ".raw"));
            testing::write_bytes(f, bytes);
            args += " '" + f.string() + "'";
            expected.push_back(ours(doc));
        }
    }
    if (!testing::oracle_available()) return;
    json theirs = testing::oracle(args);
    ASSERT_EQ(theirs.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(theirs[i]["verified"], true) << i;
        EXPECT_EQ(comparable(theirs[i]), expected[i]) << i;
    }
}

TEST(SavedDocument, EmptyDocumentMatchesTheReferenceBytes) {
    Document d;
    std::vector<uint8_t> want = {0x85, 0x6f, 0x4a, 0x83, 0xb8, 0x1a, 0x95, 0x44, 0x00, 0x04, 0, 0, 0, 0};
    EXPECT_EQ(d.save(), want);
    EXPECT_TRUE(Document::load(want).heads().empty());
}

// Reads at every prefix of the history, through fork_at and through reads at heads, equal
// the reference's view of the document at those heads.
TEST(SavedDocument, ForkAtEveryPrefixMatchesTheOracle) {
    if (!testing::oracle_available()) GTEST_SKIP() << "node or automerge/oracle/node_modules missing";
    for (const char* name : {"three_actors", "kinds", "project"}) {
        SCOPED_TRACE(name);
        fs::path dir;
        for (const auto& s : testing::scenarios()) {
            if (s.filename() == name) dir = s;
        }
        ASSERT_FALSE(dir.empty());
        auto doc = Document::load(read_bytes(dir / "save.automerge"));
        json views = testing::oracle("forks '" + (dir / "save.automerge").string() + "'");
        ASSERT_EQ(views.size(), doc.changes().size());
        for (const auto& v : views) {
            Heads heads;
            for (const auto& h : v["heads"]) heads.push_back(ChangeHash::from_hex(h.get<std::string>()));
            json want = comparable(json{{"objects", v["objects"]}})["objects"];
            auto fork = doc.fork_at(heads);
            EXPECT_EQ(fork.heads(), heads);
            EXPECT_EQ(ours(fork)["objects"], want);
            EXPECT_EQ(ours(doc, &heads)["objects"], want);
        }
    }
}

// A value of a type code we do not know survives our save and the reference's load.
TEST(SavedDocument, UnknownTypeCodeSurvives) {
    ChangeMeta meta;
    meta.actor = ActorId::from_hex("abcdef");
    meta.seq = 1;
    meta.start_op = 1;
    meta.time = 9;
    ChangeOp op;
    op.key = "future";
    op.value = Scalar::unknown(12, {1, 2, 3});
    auto c = Change::encode(meta, {meta.actor}, std::vector<ChangeOp>{op});
    Document d;
    d.apply_changes({c});
    auto v = d.get(ObjId::root(), "future");
    ASSERT_TRUE(v);
    EXPECT_EQ(std::get<Scalar>(*v), Scalar::unknown(12, {1, 2, 3}));
    auto bytes = d.save();
    auto back = Document::load(bytes);
    EXPECT_EQ(back.changes()[0].bytes(), c.bytes());
    if (testing::oracle_available()) {
        auto f = testing::scratch_dir() / "unknown.automerge";
        testing::write_bytes(f, bytes);
        json theirs = testing::oracle("inspect '" + f.string() + "'")[0];
        EXPECT_EQ(theirs["verified"], true);
        EXPECT_EQ(theirs["heads"][0], c.hash().hex());
        EXPECT_EQ(theirs["objects"]["_root"]["entries"]["future"][0]["kind"], "unknown");
    }
}

// Columns large enough to be compressed on worker threads while the rest is encoded (the
// values, handed over in pieces as they are written, and the map keys as the largest left)
// land in their places: the file reloads to the same document and columns, in the reference too.
TEST(SavedDocument, LargeColumnsCompressedAside) {
    Document d;
    d.set_actor(ActorId::from_hex(std::string(32, 'c')));
    auto tx = d.transaction();
    auto list = tx.put_object(ObjId::root(), "items", ObjType::List);
    auto index = tx.put_object(ObjId::root(), "index", ObjType::Map);
    const std::string filler(30, '.');
    for (size_t i = 0; i < 2100; ++i) {
        tx.insert(list, i, Scalar::str("item " + std::to_string(i * 7919) + filler));
        tx.put(index, "entry " + std::to_string(i) + filler, Scalar::integer(static_cast<int64_t>(i)));
    }
    for (size_t i = 0; i < 26; ++i) {
        tx.put(index, "blob " + std::to_string(i), Scalar::str(std::string(45000, static_cast<char>('a' + i % 26))));
    }
    tx.commit(1);
    auto bytes = d.save();
    auto plain = d.save(false);
    ASSERT_GT(plain.size(), size_t{5} << 18);  // the values span more than one piece
    ASSERT_LT(bytes.size(), plain.size() / 2);
    auto again = Document::load(bytes);
    EXPECT_EQ(ours(again), ours(d));
    EXPECT_EQ(again.save(false), plain);
    EXPECT_EQ(again.save(), bytes);
    if (testing::oracle_available()) {
        auto f = testing::scratch_dir() / "large.automerge";
        testing::write_bytes(f, bytes);
        json theirs = testing::oracle("inspect '" + f.string() + "'")[0];
        EXPECT_EQ(theirs["verified"], true);
        EXPECT_EQ(comparable(theirs), ours(d));
    }
}

// Changes large enough to be hashed while their ops go in, by two actors, the later ones
// overwriting and deleting what the earlier made: every form of the saved document loads as
// the document itself, also when a second copy of it follows (its changes are known by then).
TEST(SavedDocument, LargeChangesLoadAsTheyWereMade) {
    Document d;
    d.set_actor(ActorId::from_hex(std::string(32, 'a')));
    ObjId list;
    {
        auto tx = d.transaction();
        list = tx.put_object(ObjId::root(), "papers", ObjType::List);
        for (size_t i = 0; i < 2100; ++i) {
            auto p = tx.insert_object(list, i, ObjType::Map);
            tx.put(p, "title", Scalar::str("Paper number " + std::to_string(i) + " on a subject"));
        }
        tx.commit(1);
    }
    Document other = d.fork_at(d.heads());
    other.set_actor(ActorId::from_hex(std::string(32, 'b')));
    {
        auto tx = other.transaction();
        for (size_t i = 0; i < 30; ++i) tx.remove(list, 0);
        tx.put(ObjId::root(), "name", Scalar::str("theirs"));
        tx.commit(2);
    }
    {
        auto tx = d.transaction();
        for (size_t i = 0; i < 2100; i += 2) {
            auto p = std::get<ObjRef>(*tx.get(list, i)).id;
            tx.put(p, "title", Scalar::str("Renamed " + std::to_string(i)));
            tx.put(p, "year", Scalar::integer(static_cast<int64_t>(2000 + i % 25)));
            tx.put(p, "read", Scalar::boolean(i % 3 == 0));
            tx.remove(p, "title");
        }
        tx.put(ObjId::root(), "name", Scalar::str("ours"));
        tx.commit(3);
    }
    d.merge(other);
    ASSERT_GE(d.changes().size(), 3u);
    ASSERT_EQ(std::count_if(d.changes().begin(), d.changes().end(), [](const Change& c) { return c.op_count() > 4096; }), 2);

    auto hashes = [](const Document& doc) {
        std::vector<ChangeHash> out;
        for (const auto& c : doc.changes()) out.push_back(c.hash());
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto saved = d.save();
    auto twice = saved;
    twice.insert(twice.end(), saved.begin(), saved.end());
    const std::pair<const char*, std::vector<uint8_t>> forms[] = {
        {"compressed", saved}, {"plain", d.save(false)}, {"saved twice", twice}};
    for (const auto& [name, bytes] : forms) {
        SCOPED_TRACE(name);
        auto back = Document::load(bytes);
        EXPECT_EQ(back.heads(), d.heads());
        EXPECT_EQ(hashes(back), hashes(d));
        EXPECT_EQ(ours(back), ours(d));
        EXPECT_EQ(back.save(), saved);
        for (const auto& c : back.changes()) EXPECT_EQ(Change::decode(c.bytes()).hash(), c.hash());
    }
}

// A file saved whole and then grown by the change chunks committed since (how the history
// documents take one change without being saved again) loads as the document itself: the same
// changes in the same order, the same heads and values, and the same bytes once saved whole,
// here and in the reference. Anything but a saved document at the start has no saved length.
TEST(SavedDocument, ChangesAppendedAfterASaveLoadAsTheDocument) {
    Document d;
    d.set_actor(ActorId::from_hex(std::string(32, 'd')));
    ObjId list;
    {
        auto tx = d.transaction();
        tx.put(ObjId::root(), "name", Scalar::str("Library"));
        list = tx.put_object(ObjId::root(), "papers", ObjType::List);
        for (size_t i = 0; i < 400; ++i) {
            auto paper = tx.insert_object(list, i, ObjType::Map);
            tx.put(paper, "title", Scalar::str("Paper " + std::to_string(i) + std::string(40, '.')));
        }
        tx.commit(10);
    }
    const auto saved = d.save();
    std::vector<uint8_t> file = saved;
    for (int64_t edit = 0; edit < 3; ++edit) {
        auto tx = d.transaction();
        const auto paper = std::get<ObjRef>(*tx.get(list, static_cast<size_t>(edit) * 7)).id;
        tx.put(paper, "title", Scalar::str("Retitled " + std::to_string(edit)));
        tx.remove(list, 100 + static_cast<size_t>(edit));
        tx.insert(list, 0, Scalar::integer(edit));
        const auto h = tx.commit(11 + edit);
        ASSERT_TRUE(h);
        const auto& chunk = d.change_by_hash(*h)->bytes();
        EXPECT_EQ(saved_document_length(chunk), 0u);
        file.insert(file.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(saved_document_length(saved), saved.size());
    EXPECT_EQ(saved_document_length(file), saved.size());
    EXPECT_EQ(saved_document_length(std::vector<uint8_t>{1, 2, 3}), 0u);

    const auto back = Document::load(file);
    EXPECT_EQ(back.heads(), d.heads());
    ASSERT_EQ(back.changes().size(), d.changes().size());
    for (size_t i = 0; i < d.changes().size(); ++i) EXPECT_EQ(back.changes()[i].hash(), d.changes()[i].hash()) << i;
    EXPECT_EQ(ours(back), ours(d));
    EXPECT_EQ(back.save(), d.save());
    if (testing::oracle_available()) {
        auto f = testing::scratch_dir() / "appended.automerge";
        testing::write_bytes(f, file);
        json theirs = testing::oracle("inspect '" + f.string() + "'")[0];
        EXPECT_EQ(theirs["verified"], true);
        EXPECT_EQ(comparable(theirs), ours(d));
    }
}

// The kept saved form stands for one state only: whatever reaches the document after it was
// taken (a commit on a copy that shares it, a merge, a load with changes appended behind the
// saved chunk) is in the next saved form, which always equals a fresh save; a failed apply
// leaves the state, and the form, as they were.
TEST(SavedDocument, TheKeptSavedFormFollowsEveryChange) {
    auto commit_title = [](Document& d, const std::string& title, int64_t t) {
        auto tx = d.transaction();
        tx.put(ObjId::root(), "title", Scalar::str(title));
        tx.commit(t);
    };
    Document base;
    base.set_actor(ActorId::from_hex(std::string(32, 'e')));
    commit_title(base, "first", 1);
    const auto first = base.save();
    const auto first_heads = base.heads();

    struct Case {
        const char* name;
        std::function<Document()> make;  // the document whose saved form is taken
        bool changed;                    // it holds more than `first`
    };
    const std::vector<Case> cases = {
        {"loaded as saved", [&] { return Document::load_saved(first); }, false},
        {"a copy committed to after its original's form was taken",
         [&] {
             Document d = Document::load_saved(first);
             (void)d.saved_form();
             Document copy = d.clone();
             commit_title(copy, "second", 2);
             EXPECT_EQ(d.saved_form(), first);  // the original keeps its own
             return copy;
         },
         true},
        {"merged into after its form was taken",
         [&] {
             Document d = Document::load_saved(first);
             (void)d.saved_form();
             Document other = d.fork_at(first_heads);
             commit_title(other, "theirs", 3);
             d.merge(other);
             return d;
         },
         true},
        {"a file with a change appended behind the saved chunk",
         [&] {
             Document d = Document::load(first);
             d.set_actor(ActorId::from_hex(std::string(32, 'f')));
             commit_title(d, "appended", 4);
             auto file = first;
             const auto& chunk = d.changes().back().bytes();
             file.insert(file.end(), chunk.begin(), chunk.end());
             return Document::load_saved(file);
         },
         true},
        {"a failed apply after its form was taken",
         [&] {
             Document d = Document::load_saved(first);
             (void)d.saved_form();
             // One change that applies, then one that reuses seq 1 of 'e': the batch is undone.
             Document good = d.fork_at(first_heads);
             commit_title(good, "good", 5);
             Document clash;
             clash.set_actor(ActorId::from_hex(std::string(32, 'e')));
             commit_title(clash, "clash", 6);
             EXPECT_THROW(d.apply_changes({good.changes().back(), clash.changes().back()}), Error);
             return d;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Document d = c.make();
        const auto form = d.saved_form();
        EXPECT_EQ(form, d.save());
        EXPECT_EQ(form == first, !c.changed);
        const auto back = Document::load(form);
        EXPECT_EQ(back.heads(), d.heads());
        EXPECT_EQ(ours(back), ours(d));
        EXPECT_EQ(d.saved_form(), form);  // taken again: the same
    }
}

// Three actors editing at once, merging now and then: concurrent inserts at the same places,
// deletions, conflicting and overwritten keys, nested objects, text spliced.
Document edited_by_three(uint32_t seed) {
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    std::vector<Document> docs(3);
    ObjId list, text;
    {
        auto tx = docs[0].transaction();
        list = tx.put_object(ObjId::root(), "list", ObjType::List);
        text = tx.put_object(ObjId::root(), "text", ObjType::Text);
        tx.splice_text(text, 0, 0, "hello world");
        tx.put(ObjId::root(), "count", Scalar::counter(0));
        tx.commit(1);
    }
    docs[0].set_actor(ActorId::from_hex(std::string(32, '1')));
    docs[1] = docs[0].fork_at(docs[0].heads());
    docs[1].set_actor(ActorId::from_hex(std::string(32, '2')));
    docs[2] = docs[0].fork_at(docs[0].heads());
    docs[2].set_actor(ActorId::from_hex(std::string(32, '0')));
    const char* keys[] = {"a", "b", "title", "year"};
    for (int round = 0; round < 12; ++round) {
        for (auto& d : docs) {
            auto tx = d.transaction();
            for (int k = 0; k < 6; ++k) {
                const size_t n = tx.length(list);
                switch (pick(7)) {
                case 0: tx.insert(list, pick(n + 1), Scalar::integer(static_cast<int64_t>(rng() % 100))); break;
                case 1: if (n > 0) tx.remove(list, pick(n)); break;
                case 2: if (n > 0) tx.put(list, pick(n), Scalar::str("set " + std::to_string(round))); break;
                case 3: tx.put(ObjId::root(), keys[pick(4)], Scalar::uint(rng() % 9)); break;
                case 4: {
                    auto m = tx.insert_object(list, pick(n + 1), ObjType::Map);
                    tx.put(m, keys[pick(4)], Scalar::boolean(pick(2) == 0));
                    break;
                }
                case 5: {
                    const size_t t = tx.length(text);
                    const size_t at = pick(t + 1);
                    tx.splice_text(text, at, std::min<size_t>(pick(3), t - at), "xy");
                    break;
                }
                default: if (tx.get(ObjId::root(), "a")) tx.remove(ObjId::root(), "a"); break;
                }
            }
            tx.commit(10 + round);
        }
        // The same key written on each side: a conflict whose values all stay.
        for (auto& d : docs) {
            auto tx = d.transaction();
            tx.put(ObjId::root(), "count", Scalar::counter(static_cast<int64_t>(round)));
            tx.commit(50 + round);
        }
        if (round % 3 == 2) {
            for (auto& d : docs) {
                for (const auto& other : docs) d.merge(other);
            }
        } else {
            docs[round % 3].merge(docs[(round + 1) % 3]);
        }
    }
    return std::move(docs[seed % 3]);
}

// A saved document loaded whole into an empty one is the document that applying its changes
// one by one builds: the same changes in order, heads, values now and earlier, saved bytes, and
// the same document after further edits on both, which exercise the lists and maps it built.
TEST(SavedDocument, ALoadTakenWholeIsTheDocumentItsChangesBuild) {
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        const Document src = edited_by_three(seed);
        const auto saved = src.save();
        ASSERT_TRUE(detail::loads_whole(saved));
        Document whole = Document::load(saved);
        Document applied;
        applied.apply_changes(src.changes());
        ASSERT_EQ(whole.changes().size(), applied.changes().size());
        for (size_t i = 0; i < whole.changes().size(); ++i) {
            ASSERT_EQ(whole.changes()[i].hash(), applied.changes()[i].hash());
            ASSERT_EQ(whole.changes()[i].bytes(), applied.changes()[i].bytes());
        }
        EXPECT_EQ(whole.heads(), applied.heads());
        EXPECT_EQ(ours(whole), ours(applied));
        for (size_t i = 0; i < src.changes().size(); i += 7) {
            const Heads at{src.changes()[i].hash()};
            EXPECT_EQ(ours(whole, &at), ours(applied, &at));
        }
        EXPECT_EQ(whole.save(), saved);
        EXPECT_EQ(applied.save(), saved);

        for (Document* d : {&whole, &applied}) {
            d->set_actor(ActorId::from_hex(std::string(32, '9')));
            auto list = std::get<ObjRef>(*d->get(ObjId::root(), "list")).id;
            auto text = std::get<ObjRef>(*d->get(ObjId::root(), "text")).id;
            auto tx = d->transaction();
            const size_t n = tx.length(list);
            for (size_t k = 0; k <= n; k += 3) tx.insert(list, k, Scalar::integer(static_cast<int64_t>(k)));
            if (tx.length(list) > 1) tx.remove(list, 1);
            tx.splice_text(text, tx.length(text) / 2, 1, "mid");
            tx.put(ObjId::root(), "b", Scalar::str("after"));
            tx.commit(99);
        }
        EXPECT_EQ(whole.heads(), applied.heads());
        EXPECT_EQ(ours(whole), ours(applied));
        EXPECT_EQ(whole.save(), applied.save());
    }
}

// Numbers written with one redundant continuation byte: what a writer that reserves room for a
// number and fills it in later leaves behind. Numbers that would need a tenth byte stay as they are.
void put_long_uleb(std::vector<uint8_t>& out, uint64_t v) {
    std::vector<uint8_t> b;
    detail::put_uleb(b, v);
    if (b.size() < 9) {
        b.back() |= 0x80;
        b.push_back(0x00);
    }
    out.insert(out.end(), b.begin(), b.end());
}
void put_long_sleb(std::vector<uint8_t>& out, int64_t v) {
    std::vector<uint8_t> b;
    detail::put_sleb(b, v);
    if (b.size() < 9) {
        b.back() |= 0x80;
        b.push_back(v < 0 ? 0x7f : 0x00);
    }
    out.insert(out.end(), b.begin(), b.end());
}

// A run-length column with every run header, null count, number and string length in the long form.
std::vector<uint8_t> lengthen_runs(std::span<const uint8_t> col, uint32_t type) {
    detail::Reader r(col);
    std::vector<uint8_t> out;
    auto value = [&] {
        if (type == detail::kDelta) {
            put_long_sleb(out, r.sleb());
        } else if (type == detail::kString) {
            auto bytes = r.take(r.uleb());
            put_long_uleb(out, bytes.size());
            out.insert(out.end(), bytes.begin(), bytes.end());
        } else {
            put_long_uleb(out, r.uleb());
        }
    };
    while (!r.done()) {
        const int64_t n = r.sleb();
        put_long_sleb(out, n);
        if (n > 0) value();
        if (n == 0) put_long_uleb(out, r.uleb());
        for (int64_t k = 0; k < -n; ++k) value();
    }
    return out;
}

// The numbers among the values in the long form, with the lengths in the metadata column to match.
void lengthen_values(std::vector<uint8_t>& meta_col, std::vector<uint8_t>& raw_col) {
    detail::UintDecoder metas(meta_col);
    detail::Reader raw(raw_col);
    detail::UintEncoder new_metas;
    std::vector<uint8_t> new_raw;
    while (!metas.done()) {
        const auto m = metas.next();
        if (!m) {
            new_metas.append_null();
            continue;
        }
        const uint8_t type = *m & 15;
        detail::Reader v(raw.take(*m >> 4));
        const size_t at = new_raw.size();
        if (type == 3) {
            put_long_uleb(new_raw, v.uleb());
        } else if (type == 4 || type == 8 || type == 9) {
            put_long_sleb(new_raw, v.sleb());
        } else {
            auto bytes = v.take(v.remaining());
            new_raw.insert(new_raw.end(), bytes.begin(), bytes.end());
        }
        new_metas.append(static_cast<uint64_t>(new_raw.size() - at) << 4 | type);
    }
    meta_col = new_metas.finish();
    raw_col = std::move(new_raw);
}

// An uncompressed saved document rewritten with every number of its columns, and its counts and
// lengths between them, in the long form: the same document in other bytes.
std::vector<uint8_t> with_long_numbers(const std::vector<uint8_t>& saved) {
    const auto h = detail::read_chunk_header(saved);
    detail::Reader r(h.contents);
    std::vector<uint8_t> out;
    const uint64_t nactors = r.uleb();
    put_long_uleb(out, nactors);
    for (uint64_t i = 0; i < nactors; ++i) {
        auto a = r.take(r.uleb());
        put_long_uleb(out, a.size());
        out.insert(out.end(), a.begin(), a.end());
    }
    const uint64_t nheads = r.uleb();
    put_long_uleb(out, nheads);
    auto heads = r.take(32 * nheads);
    out.insert(out.end(), heads.begin(), heads.end());
    const auto change_meta = detail::read_column_meta(r);
    const auto op_meta = detail::read_column_meta(r);
    std::vector<std::vector<std::pair<uint32_t, std::vector<uint8_t>>>> groups(2);
    for (size_t g = 0; g < 2; ++g) {
        for (const auto& [spec, len] : g == 0 ? change_meta : op_meta) {
            EXPECT_EQ(spec & detail::kDeflateBit, 0u) << "the document must be saved uncompressed";
            auto data = r.take(len);
            groups[g].emplace_back(spec, std::vector<uint8_t>(data.begin(), data.end()));
        }
        auto& cols = groups[g];
        for (size_t i = 0; i + 1 < cols.size(); ++i) {
            if ((cols[i].first & 7) == detail::kValueMeta && cols[i + 1].first == cols[i].first + 1) {
                lengthen_values(cols[i].second, cols[i + 1].second);
            }
        }
        for (auto& [spec, data] : cols) {
            const uint32_t type = spec & 7;
            if (type == detail::kBool) {
                detail::Reader b(data);
                std::vector<uint8_t> longer;
                while (!b.done()) put_long_uleb(longer, b.uleb());
                data = std::move(longer);
            } else if (type != detail::kValueRaw) {
                data = lengthen_runs(data, type);
            }
        }
    }
    for (const auto& cols : groups) {
        put_long_uleb(out, cols.size());
        for (const auto& [spec, data] : cols) {
            put_long_uleb(out, spec);
            put_long_uleb(out, data.size());
        }
    }
    for (const auto& cols : groups) {
        for (const auto& [spec, data] : cols) out.insert(out.end(), data.begin(), data.end());
    }
    auto rest = r.take(r.remaining());
    out.insert(out.end(), rest.begin(), rest.end());
    return detail::wrap_chunk(0, out);
}

// Another writer may store the numbers of a saved document in a longer form than ours. The
// changes rebuilt from it must still be the ones their authors hashed, so such a document loads
// to the same changes, heads and values as the one it was rewritten from, whole or op by op.
TEST(SavedDocument, NumbersInTheirLongFormLoadAsTheDocument) {
    for (uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        const Document src = edited_by_three(seed);
        const auto saved = src.save(false);
        const auto longer = with_long_numbers(saved);
        ASSERT_GT(longer.size(), saved.size() + src.changes().size());
        ASSERT_TRUE(detail::loads_whole(longer));
        auto same_changes = [&](const std::vector<Change>& got) {
            ASSERT_EQ(got.size(), src.changes().size());
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i].hash(), src.changes()[i].hash()) << i;
                ASSERT_EQ(got[i].bytes(), src.changes()[i].bytes()) << i;
            }
        };
        // Op by op, each change rebuilt and applied in turn.
        same_changes(detail::saved_document_changes(longer));
        // Whole, into an empty document.
        const Document got = Document::load(longer);
        same_changes(got.changes());
        EXPECT_EQ(got.heads(), src.heads());
        EXPECT_EQ(ours(got), ours(src));
        for (size_t i = 0; i < src.changes().size(); i += 5) {
            const Heads at{src.changes()[i].hash()};
            EXPECT_EQ(ours(got, &at), ours(src, &at));
        }
        EXPECT_EQ(got.save(false), saved);
    }
}

// The reference implementation's saves are laid out as ours are, so they load whole too.
TEST(SavedDocument, ReferenceSavesLoadWhole) {
    for (const auto& dir : testing::scenarios()) {
        SCOPED_TRACE(dir.filename().string());
        EXPECT_TRUE(detail::loads_whole(read_bytes(dir / "save.automerge")));
    }
}

}  // namespace
}  // namespace norvex::automerge
