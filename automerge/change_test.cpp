/*
 * Tests the change chunk codec from several sides: chunks the reference wrote are decoded and
 * encoded again, our own commits are handed to the reference to decode, and chunks built here are
 * read back in plain and compressed form. meta_of turns a decoded change back into encoder input,
 * and op_json puts an op into the JSON shape the reference prints, so both sides can be compared
 * as whole values. Ops name actors by index into their change's own table, so ops and actors must
 * be taken from the same change. The first test needs only recorded scenario files, while the
 * second runs the reference itself and is skipped without it.
 */
#include "automerge/change.hpp"

#include <gtest/gtest.h>

#include "automerge/columns.hpp"
#include "automerge/document.hpp"
#include "automerge/oracle_support.hpp"

namespace norvex::automerge {
namespace {

namespace fs = std::filesystem;
using testing::oracle;
using testing::read_bytes;

// Collects what Change::encode takes besides the actor table and the ops. A field left out here
// would make the byte comparisons fail, extra included, since those bytes follow the columns and
// are part of the chunk.
ChangeMeta meta_of(const Change& c) {
    ChangeMeta m;
    m.actor = c.actor();
    m.seq = c.seq();
    m.start_op = c.start_op();
    m.time = c.time();
    m.message = c.message();
    m.deps = c.deps();
    m.extra = c.extra();
    return m;
}

// Every change the reference writes must come back byte for byte from our encoder: loading a
// saved document rebuilds changes from ops, and any difference would change their hashes.
TEST(ChangeChunk, OracleChangesReencodeIdentically) {
    size_t checked = 0;
    for (const auto& dir : testing::scenarios()) {
        auto inspect = nlohmann::json::parse(testing::read_bytes(dir / "inspect.json"));
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(dir / "changes")) files.push_back(e.path());
        // Directory iteration has no set order, and the files are matched by index with the
        // entries of inspect.json. The sort compares paths as text, so the numbers in file names
        // need a fixed width: "10" would come before "2".
        std::sort(files.begin(), files.end());
        ASSERT_EQ(files.size(), inspect["changes"].size()) << dir;
        for (size_t i = 0; i < files.size(); ++i) {
            auto bytes = read_bytes(files[i]);
            auto c = Change::decode(bytes);
            const auto& want = inspect["changes"][i];
            EXPECT_EQ(c.hash().hex(), want["hash"]) << files[i];
            EXPECT_EQ(c.actor().hex(), want["actor"]);
            EXPECT_EQ(c.seq(), want["seq"]);
            EXPECT_EQ(c.start_op(), want["startOp"]);
            EXPECT_EQ(c.time(), want["time"]);
            // The ops' actor indices point into c.actors(), so the two are passed together; the
            // encoder must then arrive at the same table and columns again.
            auto again = Change::encode(meta_of(c), c.actors(), c.ops());
            EXPECT_EQ(again.bytes(), bytes) << files[i];
            EXPECT_EQ(again.hash(), c.hash());
            ++checked;
        }
    }
    // With no scenarios found the loops would run zero times and the test would pass having
    // compared nothing.
    EXPECT_GT(checked, 10u);
}

// Renders one op as the reference prints it. The actors must be the table of the change that holds
// the op, because each id is written as counter@actor with the actor looked up by index: counter 5
// and index 1 give "5@" followed by the hex of actors[1].
nlohmann::json op_json(const ChangeOp& op, const std::vector<ActorId>& actors) {
    // Indexed by the numeric value of the action, so the order must follow the enum and the value
    // must lie between 0 and 7.
    static const char* names[] = {"makeMap", "set", "makeList", "del", "makeText", "inc", "makeTable", "mark"};
    auto id = [&](const OpRef& r) { return std::to_string(r.counter) + "@" + actors[r.actor].hex(); };
    nlohmann::json j;
    j["action"] = names[static_cast<int>(op.action)];
    // Counter 0 belongs to no real op; here it stands for the root object, and below, in an
    // element reference, for the position before the first element.
    j["obj"] = op.obj.counter == 0 ? std::string("_root") : id(op.obj);
    if (op.key) {
        j["key"] = *op.key;
    } else {
        j["elemId"] = op.elem.counter == 0 ? std::string("_head") : id(op.elem);
    }
    if (op.insert) j["insert"] = true;
    // Other actions get no value at all, since the objects are compared whole and an extra field
    // would count as a difference.
    if (op.action == Action::Set || op.action == Action::Inc) {
        const Scalar& v = op.value;
        switch (v.kind) {
        case ScalarKind::Null: j["value"] = nullptr; break;
        case ScalarKind::Bool: j["value"] = std::get<bool>(v.data); break;
        case ScalarKind::Str: j["value"] = std::get<std::string>(v.data); break;
        case ScalarKind::Int:
            // An increment's amount is printed without a datatype, unlike an integer that is set.
            if (op.action == Action::Set) j["datatype"] = "int";
            j["value"] = std::get<int64_t>(v.data);
            break;
        case ScalarKind::Uint: j["datatype"] = "uint"; j["value"] = std::get<uint64_t>(v.data); break;
        case ScalarKind::F64: j["datatype"] = "float64"; j["value"] = std::get<double>(v.data); break;
        case ScalarKind::Counter: j["datatype"] = "counter"; j["value"] = std::get<int64_t>(v.data); break;
        case ScalarKind::Timestamp: j["datatype"] = "timestamp"; j["value"] = std::get<int64_t>(v.data); break;
        default: j["value"] = "?"; break;
        }
    }
    // Set even when there are no predecessors, so that the field is an empty array and not absent.
    j["pred"] = nlohmann::json::array();
    for (const auto& p : op.pred) j["pred"].push_back(id(p));
    return j;
}

// What we commit must read back in the reference exactly as we meant it.
TEST(ChangeChunk, OurCommitsDecodeInTheOracle) {
    if (!testing::oracle_available()) GTEST_SKIP() << "node or automerge/oracle/node_modules missing";
    Document a;
    a.set_actor(ActorId::from_hex("0123456789abcdef0123456789abcdef"));
    {
        auto tx = a.transaction();
        // The puts cover seven scalar kinds. 0.25 is exact in binary, so its trip through JSON
        // text loses nothing.
        tx.put(ObjId::root(), "title", Scalar::str("Über"));
        tx.put(ObjId::root(), "n", Scalar::integer(-42));
        tx.put(ObjId::root(), "none", Scalar::null());
        tx.put(ObjId::root(), "u", Scalar::uint(7));
        tx.put(ObjId::root(), "f", Scalar::f64(0.25));
        tx.put(ObjId::root(), "b", Scalar::boolean(true));
        tx.put(ObjId::root(), "c", Scalar::counter(3));
        auto l = tx.put_object(ObjId::root(), "papers", ObjType::List);
        auto p = tx.insert_object(l, 0, ObjType::Map);
        tx.put(p, "source_id", Scalar::str("arxiv:1"));
        tx.insert(l, 1, Scalar::str("x"));
        auto t = tx.put_object(ObjId::root(), "t", ObjType::Text);
        // The three characters take one, two and four bytes in UTF-8, so a mix-up of bytes and
        // characters would show.
        tx.splice_text(t, 0, 0, "añ😀");
        ASSERT_TRUE(tx.commit(1700000000, std::string("first")));
    }
    Document b = a.fork_at(a.heads());
    // b needs an actor of its own: both documents now commit on top of the same history, and op
    // ids made by one actor on both sides could collide.
    b.set_actor(ActorId::from_hex("ff"));
    {
        auto tx = b.transaction();
        tx.put(ObjId::root(), "title", Scalar::str("B"));
        ASSERT_TRUE(tx.commit(5));
    }
    {
        auto tx = a.transaction();
        tx.put(ObjId::root(), "title", Scalar::str("A"));
        ASSERT_TRUE(tx.commit(6));
    }
    a.merge(b);
    {
        auto tx = a.transaction();
        auto l = std::get<ObjRef>(*a.get(ObjId::root(), "papers")).id;
        tx.put(ObjId::root(), "title", Scalar::str("resolved"));  // over two conflicting values
        // Removing index 1 first leaves index 0 where it was, so the next put replaces the map
        // inserted there. Together these give a delete and an overwrite by element id, and the
        // removal of "none" a delete by key.
        tx.remove(l, 1);
        tx.put(l, 0, Scalar::integer(9));
        tx.remove(ObjId::root(), "none");
        ASSERT_TRUE(tx.commit(7));
    }
    std::string args = "decode";
    auto changes = a.changes();
    for (size_t i = 0; i < changes.size(); ++i) {
        auto f = testing::scratch_dir() / ("ours" + std::to_string(i) + ".bin");
        testing::write_bytes(f, changes[i].bytes());
        // Quoted so that a space in the scratch path does not split it. All files go to one run,
        // whose results are matched with the changes by index.
        args += " '" + f.string() + "'";
    }
    auto decoded = oracle(args);
    ASSERT_EQ(decoded.size(), changes.size());
    for (size_t i = 0; i < changes.size(); ++i) {
        const auto& c = changes[i];
        const auto& d = decoded[i];
        EXPECT_EQ(d["hash"], c.hash().hex());
        EXPECT_EQ(d["actor"], c.actor().hex());
        EXPECT_EQ(d["seq"], c.seq());
        EXPECT_EQ(d["startOp"], c.start_op());
        EXPECT_EQ(d["time"], c.time());
        EXPECT_EQ(d["message"], c.message() ? nlohmann::json(*c.message()) : nlohmann::json(nullptr));
        std::vector<std::string> deps;
        for (const auto& h : c.deps()) deps.push_back(h.hex());
        EXPECT_EQ(d["deps"], nlohmann::json(deps));
        // Taken once, since ops are read back from the chunk on request.
        auto ops = c.ops();
        ASSERT_EQ(d["ops"].size(), ops.size());
        for (size_t k = 0; k < ops.size(); ++k) {
            EXPECT_EQ(d["ops"][k], op_json(ops[k], c.actors())) << "change " << i << " op " << k;
        }
    }
}

TEST(ChangeChunk, DecodeRefusesWhatIsNotOneChange) {
    Document d;
    {
        auto tx = d.transaction();
        tx.put(ObjId::root(), "k", Scalar::str("v"));
        tx.commit(1);
    }
    std::vector<uint8_t> bytes = d.changes()[0].bytes();
    auto doc_chunk = d.save();
    auto trailing = bytes;
    // A single zero byte after a complete chunk is enough to be refused.
    trailing.push_back(0);
    EXPECT_THROW(Change::decode(doc_chunk), Error);
    EXPECT_THROW(Change::decode(trailing), Error);
    // The compressed form decodes to the same change.
    std::vector<uint8_t> contents(bytes.begin() + 10, bytes.end());  // header is 8 + type + 1-byte length
    // Guards the offset above: up to 127 the length fits one LEB128 byte, so the contents start at
    // 8 + 1 + 1 = 10. From 128 on it takes two, and the slice would begin with a length byte.
    ASSERT_LT(contents.size(), 128u);
    auto z = detail::deflate_raw(contents);
    auto type2 = detail::wrap_chunk(2, z);
    auto c2 = Change::decode(type2);
    EXPECT_EQ(c2.hash(), d.changes()[0].hash());
    // A compressed chunk reports its uncompressed form, which is also why its hash equals the
    // original's.
    EXPECT_EQ(c2.bytes(), bytes);
}

// A change decoded keeping its ops hands them to the first document that applies it; every
// later one (the same change shared by copies, or applied again elsewhere) decodes its own, so
// each document ends as one that applied the change decoded plainly. Both chunk forms, since
// the compressed one is inflated before its ops are read.
TEST(ChangeChunk, KeptOpsReachOnlyTheFirstApply) {
    Document author;
    {
        auto tx = author.transaction();
        auto list = tx.put_object(ObjId::root(), "papers", ObjType::List);
        // With the list this makes 1 + 40 * 2 = 81 ops, enough to push the contents past 127
        // bytes.
        for (size_t i = 0; i < 40; ++i) {
            auto p = tx.insert_object(list, i, ObjType::Map);
            tx.put(p, "title", Scalar::str("A title long enough to live on the heap " + std::to_string(i)));
        }
        tx.commit(1);
    }
    const std::vector<uint8_t> bytes = author.changes()[0].bytes();
    std::vector<uint8_t> contents(bytes.begin() + 8 + 1 + 2, bytes.end());  // 2-byte length here
    // Proves the offset of 11: had the length another width, the rewrapped chunk would differ.
    ASSERT_EQ(detail::wrap_chunk(1, contents), bytes);
    const auto compressed = detail::wrap_chunk(2, detail::deflate_raw(contents));
    for (const auto& chunk : {bytes, compressed}) {
        Document plain;
        plain.apply_changes({Change::decode(chunk)});
        const auto want = testing::ours(plain);
        const Change kept = Change::decode_keeping_ops(chunk);
        EXPECT_EQ(kept.hash(), author.changes()[0].hash());
        Document first, second;
        first.apply_changes({kept});
        // The order matters: first has already taken the kept ops, so this document must get its
        // own from the chunk.
        second.apply_changes({kept});
        EXPECT_EQ(testing::ours(first), want);
        EXPECT_EQ(testing::ours(second), want);
        // Asking for the ops still gives the full list after they were handed over.
        EXPECT_EQ(kept.ops().size(), kept.op_count());
    }
}


// A change keeps only its chunk and a few numbers read from it; what it tells (meta, deps in
// their own order, actor table, ops) is read back from the bytes. Every form a change comes in
// (as encoded, decoded from either chunk form, decoded keeping its ops, a copy that outlives the
// rest) must tell what it was encoded from. The cases move every offset the reading depends on:
// a dependency count and a chunk length of one, two and three bytes, a message or none (an empty
// one reads as none), bytes after the columns, actors before and after the change's own.
TEST(ChangeChunk, EveryFormReadsAsItWasEncoded) {
    auto hash_of = [](int i) {
        ChangeHash h;
        // 31 is odd, so the first byte alone differs for every i below 256, and no two
        // dependencies are equal.
        for (size_t k = 0; k < h.bytes.size(); ++k) h.bytes[k] = static_cast<uint8_t>(i * 31 + k * 7);
        return h;
    };
    const ActorId own = ActorId::from_hex("77"), low = ActorId::from_hex("11"), high = ActorId::from_hex("ee01");
    struct Case {
        const char* name;
        size_t ndeps;
        std::optional<std::string> message;
        std::vector<uint8_t> extra;
        size_t nops;
        bool others;
    };
    // One LEB128 byte holds at most 127, so 130 dependencies need a second. The distinct keys and
    // values of 2000 ops come to far more than 16383 bytes, the most a two-byte length can
    // express.
    const Case cases[] = {
        {"bare", 0, std::nullopt, {}, 1, false},
        {"deps out of order, message, extra bytes", 3, std::string("a note"), {1, 2, 3}, 4, true},
        {"empty message", 1, std::string(), {}, 2, false},
        {"130 deps: two-byte count", 130, std::nullopt, {9}, 3, true},
        {"three-byte chunk length", 2, std::string("big"), {}, 2000, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ChangeMeta meta;
        meta.actor = own;
        meta.seq = 3;
        meta.start_op = 41;
        // Negative, so that reading it back as unsigned would show.
        meta.time = -1700000000;
        meta.message = tc.message;
        meta.extra = tc.extra;
        // Pushed from the highest down: three dependencies start with bytes 93, 62 and 31, so
        // sorting them anywhere would change the result.
        for (size_t i = tc.ndeps; i > 0; --i) meta.deps.push_back(hash_of(static_cast<int>(i)));
        const std::vector<ActorId> actors = tc.others ? std::vector<ActorId>{high, own, low} : std::vector<ActorId>{own};
        std::vector<ChangeOp> ops(tc.nops);
        for (size_t i = 0; i < ops.size(); ++i) {
            ops[i].key = "key " + std::to_string(i);
            ops[i].value = Scalar::str("value " + std::to_string(i * i));
            // i % 3 refers to all three actors as soon as there are three ops, which every case
            // with others has.
            if (tc.others) ops[i].pred = {OpRef{i + 1, static_cast<uint32_t>(i % 3)}};
        }
        std::vector<ActorId> table{own};
        // The change's own actor comes first and the rest follow in ascending order. Passed in as
        // {high, own, low}, index 0 becomes 2, 1 becomes 0 and 2 becomes 1, so the encoder has to
        // renumber the references in the ops.
        if (tc.others) table = {own, low, high};

        std::optional<Change> encoded = Change::encode(meta, actors, ops);
        const std::vector<uint8_t> bytes = encoded->bytes();
        const ChangeHash hash = encoded->hash();
        // Skips the 8 header bytes and the type, then lets the reader find how wide the length is,
        // so this works for each case. The contents are a view into bytes.
        detail::Reader r(std::span<const uint8_t>(bytes).subspan(9));
        const auto contents = r.take(r.uleb());
        const std::vector<uint8_t> compressed = detail::wrap_chunk(2, detail::deflate_raw(contents));

        std::vector<std::pair<std::string, Change>> forms;
        forms.emplace_back("encoded", *encoded);
        forms.emplace_back("decoded", Change::decode(bytes));
        forms.emplace_back("decoded compressed", Change::decode(compressed));
        forms.emplace_back("decoded keeping ops", Change::decode_keeping_ops(bytes));
        forms.emplace_back("compressed keeping ops", Change::decode_keeping_ops(compressed));
        // Index 1 is the plainly decoded form. The copy is made before that entry is erased, so it
        // must stand without the object it came from.
        const Change copy = forms[1].second;
        encoded.reset();
        forms.erase(forms.begin() + 1);
        forms.emplace_back("copy outliving its original", copy);
        for (const auto& [form, c] : forms) {
            SCOPED_TRACE(form);
            EXPECT_EQ(c.bytes(), bytes);
            EXPECT_EQ(c.hash(), hash);
            EXPECT_EQ(c.actor(), own);
            EXPECT_EQ(c.seq(), meta.seq);
            EXPECT_EQ(c.start_op(), meta.start_op);
            EXPECT_EQ(c.time(), meta.time);
            EXPECT_EQ(c.message(), tc.message && !tc.message->empty() ? tc.message : std::nullopt);
            EXPECT_EQ(std::vector<ChangeHash>(c.deps()), meta.deps);
            EXPECT_EQ(c.extra(), meta.extra);
            EXPECT_EQ(c.actors(), table);
            EXPECT_EQ(c.op_count(), ops.size());
            const auto back = c.ops();
            ASSERT_EQ(back.size(), ops.size());
            for (size_t i = 0; i < ops.size(); ++i) {
                EXPECT_EQ(back[i].key, ops[i].key);
                EXPECT_EQ(back[i].value, ops[i].value);
                ASSERT_EQ(back[i].pred.size(), ops[i].pred.size());
                // Table indices as the encoded table orders the actors.
                for (size_t k = 0; k < ops[i].pred.size(); ++k) {
                    EXPECT_EQ(c.actors()[back[i].pred[k].actor], actors[ops[i].pred[k].actor]);
                    EXPECT_EQ(back[i].pred[k].counter, ops[i].pred[k].counter);
                }
            }
            // The table now goes in already ordered, unlike the first time, and must still give
            // the same bytes.
            EXPECT_EQ(Change::encode(meta_of(c), c.actors(), back).bytes(), bytes);
        }
    }
}

// Changes that share an actor table share one copy of it; changes of many authors read one
// after another, more of them than are remembered at a time, must each keep their own.
TEST(ChangeChunk, ChangesOfManyAuthorsKeepTheirOwnActors) {
    std::vector<std::vector<uint8_t>> chunks;
    std::vector<ActorId> authors;
    const ActorId other = ActorId::from_hex("99");
    for (int round = 0; round < 2; ++round) {
        for (int a = 0; a < 12; ++a) {
            ChangeMeta meta;
            // Gives twelve valid hex ids in pairs that share their first byte: a = 1 is "bb00" and
            // a = 7 is "bb11". Comparing only the start of an id would mix them up.
            meta.actor = ActorId::from_hex(std::string(2, static_cast<char>('a' + a % 6)) + (a < 6 ? "00" : "11"));
            meta.seq = static_cast<uint64_t>(round + 1);
            meta.start_op = static_cast<uint64_t>(round + 1);
            ChangeOp op;
            op.key = "k";
            op.value = Scalar::integer(a);
            // Index 1 is the other actor, which brings it into the table. It stays second although
            // "99" sorts before every author here.
            op.pred = {OpRef{1, 1}};
            chunks.push_back(Change::encode(meta, {meta.actor, other}, std::span<const ChangeOp>(&op, 1)).bytes());
            authors.push_back(meta.actor);
        }
    }
    std::vector<Change> decoded;
    for (const auto& b : chunks) decoded.push_back(Change::decode(b));
    // Checked only after all are decoded and still held, so a table overwritten by a later author
    // would show in an earlier change.
    for (size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_EQ(decoded[i].actor(), authors[i]) << i;
        EXPECT_EQ(decoded[i].actors(), (std::vector<ActorId>{authors[i], other})) << i;
    }
    // Chunks 0 and 12 are the two rounds of the first author. Both changes stay alive, so equal
    // addresses mean one shared table and not reused memory.
    const Change again = Change::decode(chunks[0]), more = Change::decode(chunks[12]);
    EXPECT_EQ(&again.actors(), &more.actors()) << "one author's changes hold a table each";
}

}  // namespace
}  // namespace norvex::automerge
