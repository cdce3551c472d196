#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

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

// The reference implementation's saves are laid out as ours are, so they load whole too.
TEST(SavedDocument, ReferenceSavesLoadWhole) {
    for (const auto& dir : testing::scenarios()) {
        SCOPED_TRACE(dir.filename().string());
        EXPECT_TRUE(detail::loads_whole(read_bytes(dir / "save.automerge")));
    }
}

}  // namespace
}  // namespace norvex::automerge
