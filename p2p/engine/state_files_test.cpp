/*
 * Checks the state files at two levels: the encoders and decoders on bytes in memory, then whole
 * loads of an engine folder. The byte tests lay out the expected form with RecordWriter or by
 * hand, so that the encoder is not compared with itself. The load tests put files into a Device's
 * folder, start a LogCapture, call load, and then compare the engine's state, the log lines and
 * the files left on disk. State is read through core_of, and writes go through the node's own
 * persist calls under the engine lock.
 */
#include "p2p/engine/state_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include <sys/stat.h>

#include "base/codec/record.hpp"
#include "base/files.hpp"
#include "net/blobs/store.hpp"
#include "net/core/node_addr.hpp"
#include "p2p/engine/core.hpp"
#include "p2p/engine/driver.hpp"
#include "p2p/engine/test_support.hpp"

namespace norvex::p2p {
namespace {

namespace fs = std::filesystem;
using testing::Device;
using testing::LogCapture;

// Creates the folder first, since the tests write files before the node has been loaded. The
// stream is a temporary that closes at the end of its statement, so the bytes can be read back by
// the next one.
void write_bytes(const fs::path& p, const Bytes& b) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

using testing::read_bytes;

// Sixteen equal bytes: different numbers give different documents, and the expected bytes are easy
// to lay out.
sorvane::DocumentId doc_id(std::uint8_t n) {
    sorvane::DocumentId d;
    d.bytes.fill(n);
    return d;
}

TEST(StateFiles, EmptyFilesHaveTheirFixedBytes) {
    // One zero for each count the format holds: projects and peers here, invites in pending.bin,
    // entries and blob ties in kv.bin.
    EXPECT_EQ(encode_registry_file({}), (Bytes{0, 0}));
    EXPECT_EQ(encode_pending_file({}), (Bytes{0}));
    EXPECT_EQ(encode_kv_file(EngineStore{}, {}), (Bytes{0, 0}));
}

// kv.bin written in pieces must be the very bytes of the format, however the pieces fall: the
// expected body is laid out here by hand from the format, and the pieces are joined.
TEST(StateFiles, KvBinInPiecesIsTheFormatsBytesWhateverThePieceSize) {
    sorvane::KvMap store;
    BlobDocs blob_docs;
    std::map<std::string, sorvane::DocumentId> ties;
    const auto tree = sorvane::StorageKey::stratree(doc_id(1), sorvane::CommitCategory::Content);
    for (std::uint8_t i = 0; i < 200; ++i) {
        sorvane::CommitHash h;
        h.bytes.fill(i);
        // Value lengths run from 0 to 597, so an empty value and length prefixes of one and two
        // bytes all occur. With the blob entry below, each round adds two keys, 400 in all.
        store[sorvane::StorageKey::loose_commit(tree, h)] = Bytes(static_cast<std::size_t>(i) * 3, i);
        sorvane::BlobHash b;
        b.bytes.fill(i);
        store[sorvane::StorageKey::blob(b)] = Bytes{i};
        // i % 6 is 0 or 3 here, so this makes two names, sixty-four times 'a' and sixty-four times
        // 'd'; later rounds find them tied and change nothing.
        if (i % 3 == 0) ties.emplace(std::string(64, static_cast<char>('a' + i % 6)), doc_id(i));
        // For i = 170 the byte is 0xaa, whose hex is the name of sixty-four 'a' already tied at i
        // = 0. The first document stays, both here and in BlobDocs::emplace.
        if (i % 5 == 0) ties.emplace(sorvane::encode_hex(b.bytes), doc_id(i));
    }
    // Names that are not blob hashes sort among those that are: upper-case digits, one digit
    // short or long, and texts that fall between two hashes or after all of them.
    for (const std::string& name : {std::string(64, 'A'), std::string(63, 'c'), std::string(65, 'c'), std::string("0"),
                                    std::string("05"), std::string("c") + std::string(62, '0') + "g", std::string("z")}) {
        ties.emplace(name, doc_id(7));
    }
    for (const auto& [name, doc] : ties) blob_docs.emplace(name, doc);
    EXPECT_EQ(blob_docs.size(), ties.size());
    base::codec::RecordWriter w;
    w.varint(store.size());
    // The map's own key order is the order kv.bin must have, so the entries are written just as
    // they are walked.
    for (const auto& [key, value] : store) {
        const auto texts = key.to_text_list();
        w.varint(texts.size());
        for (const auto& t : texts) w.text(t);
        w.bytes(value);
    }
    w.varint(ties.size());
    for (const auto& [hash, doc] : ties) {
        w.text(hash);
        w.raw(doc.bytes);
    }
    const auto expected = w.take();
    EXPECT_EQ(encode_kv_file(store, blob_docs), expected);

    struct Case {
        std::size_t piece;
        bool several;
    };
    // With a piece of 1, each record is as large as a piece and goes past the buffer. With 700,
    // smaller records are gathered first. One byte more than the whole file means nothing fills a
    // piece, and the last flush hands on everything at once.
    for (const auto& c : {Case{1, true}, Case{700, true}, Case{expected.size() + 1, false}}) {
        SCOPED_TRACE(c.piece);
        Bytes joined;
        std::size_t pieces = 0;
        const auto total = encode_kv_file(
            snapshot_for_kv(EngineStore(store), blob_docs),
            [&](std::span<const std::uint8_t> piece) {
                // A failed ASSERT returns from this lambda alone, so the encoding runs on and the
                // comparisons below still report.
                ASSERT_FALSE(piece.empty());
                joined.insert(joined.end(), piece.begin(), piece.end());
                ++pieces;
            },
            c.piece);
        EXPECT_EQ(joined, expected);
        EXPECT_EQ(total, expected.size());
        EXPECT_EQ(pieces > 1, c.several);
    }
    std::size_t empty_pieces = 0;
    Bytes empty;
    encode_kv_file(snapshot_for_kv(EngineStore{}, {}), [&](std::span<const std::uint8_t> p) {
        empty.insert(empty.end(), p.begin(), p.end());
        ++empty_pieces;
    });
    EXPECT_EQ(empty, (Bytes{0, 0}));
    // The entry count and the blob map's count, a byte each, wait in the buffer and leave together
    // in the final flush.
    EXPECT_EQ(empty_pieces, 1u);
}


// The blob map keeps its order from one kv.bin write to the next and adds what was tied since.
// Through ties of new and known hashes, retied documents, erases, a clear and names that are
// not hashes, each write's blob map is the format's bytes for the ties of that moment, laid out
// here from a sorted map.
TEST(StateFiles, TheBlobMapsOrderKeptBetweenWritesFollowsEveryChange) {
    std::map<std::string, sorvane::DocumentId> ties;
    BlobDocs blob_docs;
    std::uint64_t state = 7;
    auto next = [&](std::uint64_t below) {
        // A generator with a fixed start, so a failing step number comes up again on the next run.
        // The unsigned product wraps by definition, and the shift drops the low bits, which repeat
        // soonest in this kind of generator.
        state = state * 6364136223846793005u + 1442695040888963407u;
        return (state >> 33) % below;
    };
    auto name = [&] {
        // One name in ten is a single character from '0' to 'k' repeated 1 to 70 times. At 64
        // characters of a lower-case hex digit such a name is a hash after all, and both maps must
        // still agree on it.
        if (next(10) == 0) return std::string(1 + next(70), static_cast<char>('0' + next(60)));
        Id32 h;
        // Few enough that hashes come again, so known ones are tied and erased too.
        h.fill(static_cast<std::uint8_t>(next(40)));
        // 40 fill values times 4 last bytes give at most 160 hashes. Those with the same fill
        // differ in the last byte alone, so the order has to be right down to the end of the hash.
        h[31] = static_cast<std::uint8_t>(next(4));
        return sorvane::encode_hex(h);
    };
    auto expected = [&] {
        base::codec::RecordWriter w;
        w.varint(ties.size());
        for (const auto& [n, doc] : ties) {
            w.text(n);
            w.raw(doc.bytes);
        }
        return w.take();
    };
    for (int step = 0; step < 3000; ++step) {
        // Name and document are drawn in separate statements, which fixes the order of the draws
        // and with it the whole sequence.
        const auto n = name();
        const auto doc = doc_id(static_cast<std::uint8_t>(next(200)));
        // Of twelve draws one erases, one mostly does nothing, three tie or retie, and seven tie
        // only new names, so the map grows between erases.
        switch (next(12)) {
            case 0:
                EXPECT_EQ(blob_docs.erase(n), ties.erase(n)) << step;
                break;
            case 1:
                // One in 20 of one in 12, about a dozen clears in 3000 steps: the map has time to
                // fill in between, and the order is seen starting from empty more than once.
                if (next(20) == 0) {
                    blob_docs.clear();
                    ties.clear();
                }
                break;
            case 2:
            case 3:
            case 4:
                blob_docs.insert_or_assign(n, doc);
                ties.insert_or_assign(n, doc);
                break;
            default:
                // Besides the contents, the result must match too: true only when the name was not
                // tied before.
                EXPECT_EQ(blob_docs.emplace(n, doc), ties.emplace(n, doc).second) << step;
        }
        ASSERT_EQ(blob_docs.size(), ties.size()) << step;
        // An ordered read follows about one step in six, so several changes pile up first. With
        // ties alone the kept order is extended by a merge, and after an erase it is built anew;
        // both must give the same bytes.
        if (next(6) == 0) {
            ASSERT_EQ(snapshot_for_kv(EngineStore{}, blob_docs).blob_docs, expected()) << step;
        }
    }
    EXPECT_EQ(snapshot_for_kv(EngineStore{}, blob_docs).blob_docs, expected());
    BlobDocs fresh;
    for (const auto& [n, doc] : ties) fresh.emplace(n, doc);
    // The two maps reached the same ties by different ways and may differ in how far their order
    // is settled, which equality must not see.
    EXPECT_EQ(fresh, blob_docs);
}
TEST(StateFiles, RegistryRoundTripsEveryHostForm) {
    RegistryFile f;
    f.projects.push_back({"a", doc_id(1), {RegistryHost::Kind::None, {}}});
    f.projects.push_back({"b", doc_id(2), {RegistryHost::Kind::Ticket, "endpointabc"}});
    f.projects.push_back({"c", doc_id(3), {RegistryHost::Kind::Unreadable, {}}});
    Id32 node{}, member{};
    node.fill(7);
    member.fill(9);
    f.peers.emplace_back(node, member);
    const auto bytes = encode_registry_file(f);
    EXPECT_EQ(decode_registry_file(bytes), f);
    // An unreadable host is written back as its variant alone, with no ticket text.
    RegistryFile one;
    one.projects.push_back({"c", doc_id(3), {RegistryHost::Kind::Unreadable, {}}});
    auto enc = encode_registry_file(one);
    // Project count 1, the text "c" as a length and a letter 2, document 16, kind 1, peer count 1:
    // 21 bytes. The kind therefore stands at index 19.
    ASSERT_EQ(enc.size(), 1u + 2u + 16u + 1u + 1u);
    EXPECT_EQ(enc[1 + 2 + 16], 2);
}

TEST(StateFiles, ForgedCountsFailWithoutLargeReservations) {
    // A count of 2^62 entries in a few bytes: a decode error, not an allocation of that size.
    Bytes forged = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40};
    // Eight bytes of 0x80 supply 56 zero bits, and 0x40 is 2^6 above them, which makes 2^62. In
    // decode_kv_file both forms start with this count, so the retry fails as well and the first
    // error comes out.
    EXPECT_THROW(decode_registry_file(forged), base::codec::RecordError);
    EXPECT_THROW(decode_pending_file(forged), base::codec::RecordError);
    EXPECT_THROW(decode_kv_file(forged), base::codec::RecordError);
}

TEST(StateFiles, StoredKeysConvertOrSayWhyNot) {
    const auto d = doc_id(5).to_base58();
    const std::string hash(64, 'a');
    struct Case {
        std::vector<std::string> components;
        std::string reason;  // empty: converts
    };
    // The two short blob names differ in kind: 63 digits are an odd number, while 62 make whole
    // bytes but only 31 of them. Three texts after "blobs" or two after "stratrees" would change
    // the shape, and the reason then shows the key itself.
    const std::vector<Case> cases = {
        {{"blobs", hash}, ""},
        {{"blobs", std::string(63, 'a')}, "bad blob key: "},
        {{"blobs", std::string(62, 'a')}, "bad blob key: "},
        {{"blobs", hash, "x"}, "unknown storage key shape [\"blobs\", \"" + hash + "\", \"x\"]"},
        {{"stratrees", d, "content", "loose_commits", "h"}, ""},
        {{"stratrees", d, "index"}, ""},
        {{"stratrees", d, "other"}, "unknown commit category other"},
        {{"stratrees", "not-base58!", "content"}, "bad doc id in storage key: "},
        {{"stratrees", d}, "unknown storage key shape [\"stratrees\", \"" + d + "\"]"},
        {{"dags", d, "x"}, "unknown storage key shape [\"dags\", \"" + d + "\", \"x\"]"},
    };
    for (const auto& c : cases) {
        auto got = storage_key_from_components(c.components);
        if (c.reason.empty()) {
            ASSERT_TRUE(std::holds_alternative<sorvane::StorageKey>(got)) << components_debug(c.components);
            // Converting back to texts must give the input, so no component may be lost or
            // reordered, including those after the category.
            EXPECT_EQ(std::get<sorvane::StorageKey>(got).to_text_list(), c.components);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(got)) << components_debug(c.components);
            // rfind with position 0 matches at the very start, so the expected reason is a prefix
            // and the detail behind it may vary.
            EXPECT_EQ(std::get<std::string>(got).rfind(c.reason, 0), 0u) << std::get<std::string>(got);
        }
    }
}

// ---- loading the folder ----

struct Loaded {
    std::shared_ptr<EngineNode> node;
    std::optional<std::string> error;
};

Loaded load(asio::io_context& io, Device& dev) {
    Loaded out;
    // The coroutine uses its captures through the lambda object, a temporary that lives until this
    // statement ends. That works because run drives the coroutine to its end before it returns.
    testing::run(io, [&]() -> asio::awaitable<void> {
        try {
            out.node = co_await dev.load();
        } catch (const std::exception& e) {
            // Failure is kept as text, so a test can compare the message, and node stays null.
            out.error = e.what();
        }
    }());
    return out;
}

// The lock is given up when the coroutine ends, so the reference is used without it. The tests
// read through it between runs of the io context; code that runs alongside the engine must hold
// the lock instead.
EngineCore& core_of(asio::io_context& io, EngineNode& node) {
    EngineCore* c = nullptr;
    testing::run(io, [&]() -> asio::awaitable<void> {
        auto held = co_await lock_engine(node);
        c = &node.core(*held);
    }());
    return *c;
}

TEST(StateFiles, KvBinFormsDecideWhetherTheOlderBlobMapIsRead) {
    const std::string blob(64, 'b');
    Bytes legacy_map;
    {
        base::codec::RecordWriter w;
        w.varint(1);
        w.text(blob);
        w.raw(doc_id(4).bytes);
        legacy_map = w.take();
    }
    struct Case {
        const char* name;
        Bytes kv;
        bool logs_malformed;
        bool legacy_map_used;
    };
    // The empty file lacks even the entry count, so neither form reads. A single 0 reads as the
    // older form, and blob_docs.bin supplies the ties. With 0, 0 the map is present though empty,
    // and it wins over the older file.
    const std::vector<Case> cases = {
        {"empty file", {}, true, true},
        {"entries alone (the older form)", {0}, false, true},
        {"entries and an empty map", {0, 0}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Device dev(io);
        write_bytes(dev.engine_dir() / kKvFileName, c.kv);
        write_bytes(dev.engine_dir() / kLegacyBlobDocsFileName, legacy_map);
        LogCapture log;
        auto got = load(io, dev);
        ASSERT_FALSE(got.error) << *got.error;
        EXPECT_EQ(log.matching("sorvane: malformed kv.bin, starting empty: ").size(), c.logs_malformed ? 1u : 0u);
        EXPECT_EQ(core_of(io, *got.node).blob_docs.contains(blob), c.legacy_map_used);
        // A malformed file is kept aside whole; the file itself stays until the first write.
        EXPECT_EQ(fs::exists(dev.engine_dir() / "kv.bin.corrupt"), c.logs_malformed);
        if (c.logs_malformed) {
            EXPECT_EQ(read_bytes(dev.engine_dir() / "kv.bin.corrupt"), c.kv);
        }
        // Loading alone must not rewrite kv.bin, whichever form it had.
        EXPECT_EQ(read_bytes(dev.engine_dir() / kKvFileName), c.kv);
    }
}

TEST(StateFiles, BadKvEntriesAreSkippedAndTheOthersLoad) {
    asio::io_context io;
    Device dev(io);
    sorvane::KvMap store;
    sorvane::BlobHash h;
    h.bytes.fill(3);
    store.emplace(sorvane::StorageKey::blob(h), Bytes{1, 2, 3});
    // The encoder writes this key without judging its shape; it is on loading that
    // storage_key_from_components refuses it.
    store.emplace(sorvane::StorageKey{sorvane::StorageNamespace::dags(), {"x"}}, Bytes{4});
    store.emplace(sorvane::StorageKey::stratree(doc_id(6), sorvane::CommitCategory::Content).with_component("z"),
                  Bytes{5});
    write_bytes(dev.engine_dir() / kKvFileName, encode_kv_file(store, {}));
    LogCapture log;
    auto got = load(io, dev);
    ASSERT_FALSE(got.error) << *got.error;
    auto& core = core_of(io, *got.node);
    // Three entries were written, and the refused one in the middle of the test data must not take
    // its neighbours with it.
    EXPECT_EQ(core.store.size(), 2u);
    EXPECT_EQ(core.store.to_map().at(sorvane::StorageKey::blob(h)), (Bytes{1, 2, 3}));
    auto skipped = log.matching("sorvane: skipping kv entry [\"dags\", \"x\"]: unknown storage key shape");
    EXPECT_EQ(skipped.size(), 1u);
}

TEST(StateFiles, RegistryHostsAndPeersLoadLeniently) {
    asio::io_context io;
    Device dev(io);
    const auto host = net::SecretKey::generate().public_key();
    const auto ticket = net::EndpointTicket{net::NodeAddr(host)}.encode();
    auto upper_body = ticket;
    // Starts behind the eight letters of the ticket's prefix. The two variants show that letter
    // case does not matter in the body, while an upper-case prefix makes the ticket unreadable.
    for (std::size_t i = 8; i < upper_body.size(); ++i) upper_body[i] = static_cast<char>(std::toupper(upper_body[i]));
    auto upper_prefix = ticket;
    for (std::size_t i = 0; i < 8; ++i) upper_prefix[i] = static_cast<char>(std::toupper(upper_prefix[i]));
    RegistryFile f;
    f.projects.push_back({"lower", doc_id(1), {RegistryHost::Kind::Ticket, ticket}});
    f.projects.push_back({"upper-body", doc_id(2), {RegistryHost::Kind::Ticket, upper_body}});
    f.projects.push_back({"ENDPOINT", doc_id(3), {RegistryHost::Kind::Ticket, upper_prefix}});
    f.projects.push_back({"twice", doc_id(4), {RegistryHost::Kind::None, {}}});
    // The same project id again with another document: the later entry wins, so five entries load
    // as four projects and "twice" has document 5.
    f.projects.push_back({"twice", doc_id(5), {RegistryHost::Kind::None, {}}});
    Id32 off_curve{};
    off_curve.fill(0xff);
    // This node id is refused on loading and logged, and the peer listed after it must still
    // arrive.
    f.peers.emplace_back(off_curve, Id32{});
    f.peers.emplace_back(host.bytes(), Id32{});
    write_bytes(dev.engine_dir() / kRegistryFileName, encode_registry_file(f));
    LogCapture log;
    auto got = load(io, dev);
    ASSERT_FALSE(got.error) << *got.error;
    auto& reg = core_of(io, *got.node).registry;
    ASSERT_EQ(reg.size(), 4u);
    EXPECT_EQ(reg.at("lower").host.kind, RegistryHost::Kind::Ticket);
    EXPECT_EQ(reg.at("lower").host.addr->id(), host);
    EXPECT_EQ(reg.at("upper-body").host.kind, RegistryHost::Kind::Ticket);
    EXPECT_EQ(reg.at("ENDPOINT").host.kind, RegistryHost::Kind::Unreadable);
    EXPECT_EQ(log.matching("sorvane: bad host ticket in registry for ENDPOINT: ").size(), 1u);
    EXPECT_EQ(reg.at("twice").engine_doc, doc_id(5));
    EXPECT_EQ(got.node->peer_members().size(), 1u);
    EXPECT_EQ(log.matching("sorvane: skipping registry peer entry: ").size(), 1u);
    // An entry loads with an empty document until the refresh fills it.
    EXPECT_TRUE(reg.at("lower").doc.changes().empty());

    // What is written back: the unreadable host as byte 2, the others as they were.
    testing::run(io, [&]() -> asio::awaitable<void> {
        auto held = co_await lock_engine(*got.node);
        // The lock moves into the call, so held must not be used after this line.
        co_await persist_registry(*got.node, std::move(held));
    }());
    const auto back = decode_registry_file(read_bytes(dev.engine_dir() / kRegistryFileName));
    for (const auto& e : back.projects) {
        if (e.project_id == "ENDPOINT") {
            EXPECT_EQ(e.host, (RegistryHost{RegistryHost::Kind::Unreadable, {}}));
        }
        if (e.project_id == "lower") {
            // The text must come back exactly as it was recorded, so that writing the registry
            // does not alter how a host is reached.
            EXPECT_EQ(e.host.ticket, ticket);
        }
    }
}

TEST(StateFiles, DamagedRegistryAndPendingStartEmptyAndAreKept) {
    struct Case {
        const char* name;
        const char* file;
        Bytes bytes;
        const char* line;
        bool registry_lost;  // the node reports it, so no share can pass for synced
    };
    RegistryFile cut;
    cut.projects.push_back({"p", doc_id(1), {}});
    auto cut_bytes = encode_registry_file(cut);
    // With no peers the last byte of the file is the peer count 0, which is why changing that one
    // byte claims peers that are not there.
    cut_bytes.back() = 2;  // two peers claimed, none there
    // The pending bytes claim five invites, and 0xff then begins a length whose next byte is
    // absent. Both files fail partway through, so neither may leave a partial list behind.
    const std::vector<Case> cases = {
        {"registry whose peer list is cut short", kRegistryFileName, cut_bytes,
         "sorvane: malformed project registry, starting empty: ", true},
        {"pending invites of garbage", kPendingFileName, {5, 0xff}, "sorvane: malformed pending invites, starting empty: ",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Device dev(io);
        write_bytes(dev.engine_dir() / c.file, c.bytes);
        LogCapture log;
        auto got = load(io, dev);
        ASSERT_FALSE(got.error) << *got.error;
        EXPECT_TRUE(core_of(io, *got.node).registry.empty());
        EXPECT_TRUE(got.node->parked_invites().empty());
        EXPECT_EQ(log.matching(c.line).size(), 1u);
        // The copy must hold the damaged bytes unchanged, as it is what remains for a later
        // rescue.
        EXPECT_EQ(read_bytes(dev.engine_dir() / (std::string(c.file) + ".corrupt")), c.bytes);
        const auto damage = got.node->registry_damage();
        EXPECT_EQ(damage.has_value(), c.registry_lost);
        if (damage) {
            EXPECT_NE(damage->find("(kept as registry.bin.corrupt)"), std::string::npos) << *damage;
        }
    }
}

TEST(StateFiles, AFileThatIsThereButUnreadableStopsTheLoad) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string error;  // empty: loads
    };
    // A directory in the file's place makes reading fail for whoever runs the test, where
    // withdrawn permissions would not stop root. The blob_docs.bin case has no kv.bin beside it,
    // so the older map is looked for then as well.
    const std::vector<Case> cases = {
        {"a directory as kv.bin", [](const fs::path& d) { fs::create_directories(d / kKvFileName); },
         "reading sorvane kv: "},
        {"a directory as registry.bin", [](const fs::path& d) { fs::create_directories(d / kRegistryFileName); },
         "reading project registry: "},
        {"a directory as blob_docs.bin", [](const fs::path& d) { fs::create_directories(d / kLegacyBlobDocsFileName); },
         "reading blob map: "},
        {"a directory as pending.bin", [](const fs::path& d) { fs::create_directories(d / kPendingFileName); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Device dev(io);
        c.make(dev.engine_dir());
        LogCapture log;
        auto got = load(io, dev);
        if (c.error.empty()) {
            ASSERT_FALSE(got.error) << *got.error;
            // Parked invites do not stop the node; the unreadable file moves aside.
            EXPECT_EQ(log.matching("sorvane: malformed pending invites, starting empty: ").size(), 1u);
            EXPECT_TRUE(fs::exists(dev.engine_dir() / "pending.bin.unreadable"));
        } else {
            ASSERT_TRUE(got.error);
            // Only the start is compared, because the rest of the message may depend on the
            // system.
            EXPECT_EQ(got.error->rfind(c.error, 0), 0u) << *got.error;
        }
    }
}

// A crash between writing a state file's sibling and renaming it over the file leaves
// "<name>.tmp" behind, whole or torn. The load reads the files alone, so such a leftover
// changes nothing and is not set aside, and the next write of that file takes its place.
TEST(StateFiles, WhatAnInterruptedWriteLeftIsIgnoredAndTheNextWriteReplaces) {
    sorvane::BlobHash h;
    h.bytes.fill(7);
    sorvane::KvMap kept_store, newer_store;
    // Old and new state share one blob key and differ in its value, so a leftover taken for the
    // file would show in the contents even though the key count stays 1.
    kept_store.emplace(sorvane::StorageKey::blob(h), Bytes{1});
    newer_store.emplace(sorvane::StorageKey::blob(h), Bytes{2});
    RegistryFile kept_registry, newer_registry;
    kept_registry.projects.push_back({"kept", doc_id(1), {}});
    newer_registry.projects.push_back({"newer", doc_id(2), {}});
    const PendingFile kept_pending{{"kept", "a parked ticket"}};
    const PendingFile newer_pending{{"newer", "another ticket"}};
    const std::vector<std::pair<const char*, Bytes>> files = {
        {kKvFileName, encode_kv_file(kept_store, {})},
        {kRegistryFileName, encode_registry_file(kept_registry)},
        {kPendingFileName, encode_pending_file(kept_pending)},
    };
    const std::vector<std::pair<const char*, Bytes>> newer = {
        {"kv.tmp", encode_kv_file(newer_store, {})},
        {"registry.tmp", encode_registry_file(newer_registry)},
        {"pending.tmp", encode_pending_file(newer_pending)},
    };
    struct Case {
        const char* name;
        bool files_there;  // false: the crash came during the very first write
        bool torn;         // the leftover holds only the first half of what was being written
    };
    const std::vector<Case> cases = {
        {"a whole newer sibling beside each file", true, false},
        {"a torn sibling beside each file", true, true},
        {"a whole sibling and no file yet", false, false},
        {"a torn sibling and no file yet", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Device dev(io);
        const auto dir = dev.engine_dir();
        if (c.files_there) {
            for (const auto& [name, bytes] : files) write_bytes(dir / name, bytes);
        }
        for (const auto& [name, bytes] : newer) {
            auto part = bytes;
            // Half of the encoding, rounded down, so a torn leftover would not pass as a whole
            // file if something tried to read it.
            if (c.torn) part.resize(bytes.size() / 2);
            write_bytes(dir / name, part);
        }
        LogCapture log;
        auto got = load(io, dev);
        ASSERT_FALSE(got.error) << *got.error;
        // The streamed text is evaluated only when the check fails; front() on an empty list is
        // therefore never reached.
        EXPECT_TRUE(log.lines().empty()) << log.lines().front();
        auto& core = core_of(io, *got.node);
        EXPECT_EQ(core.store.to_map(), c.files_there ? kept_store : sorvane::KvMap{});
        std::vector<std::string> projects;
        for (const auto& [id, record] : core.registry) projects.push_back(id);
        EXPECT_EQ(projects, c.files_there ? std::vector<std::string>{"kept"} : std::vector<std::string>{});
        EXPECT_EQ(got.node->parked_invites(), c.files_there ? kept_pending : PendingFile{});
        for (const auto& entry : fs::directory_iterator(dir)) {
            EXPECT_EQ(entry.path().string().find(".corrupt"), std::string::npos) << entry.path();
        }

        // The next write of each file goes through its sibling and leaves none behind.
        testing::run(io, [&]() -> asio::awaitable<void> {
            auto held = co_await lock_engine(*got.node);
            // The store and registry change in one turn under the lock, and the snapshot is
            // published after both. The ticket stands for that kv.bin write and is waited for only
            // once the lock has been handed on.
            auto ticket = co_await run_on_core(*got.node, held, [&](EngineCore& engine) {
                engine.store = EngineStore(newer_store);
                engine.registry.clear();
                engine.registry.emplace("newer", ProjectRecord{});
                publish_store_snapshot(engine);
            });
            co_await persist_registry(*got.node, std::move(held));
            co_await wait_durable(ticket);
            (void)got.node->unpark_invite("kept");
            got.node->park_invite("newer", "another ticket");
            co_await persist_pending_invites(*got.node);
            // The node is closed before the folder is inspected, so no write of its own is still
            // under way during the comparisons below.
            co_await testing::close_node(*got.node);
        }());
        for (const auto& [name, bytes] : newer) EXPECT_FALSE(fs::exists(dir / name)) << name;
        // The file was written by the node's own path and must equal the encoding made in one go
        // from the same store.
        EXPECT_EQ(read_bytes(dir / kKvFileName), encode_kv_file(newer_store, {}));
        EXPECT_EQ(decode_registry_file(read_bytes(dir / kRegistryFileName)).projects.at(0).project_id, "newer");
        EXPECT_EQ(decode_pending_file(read_bytes(dir / kPendingFileName)), newer_pending);
    }
}

TEST(StateFiles, AnEmptyFolderLoadsEmptyAndWritesNothing) {
    asio::io_context io;
    Device dev(io);
    LogCapture log;
    auto got = load(io, dev);
    ASSERT_FALSE(got.error) << *got.error;
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(got.node->registry_damage());
    // The blob store's folder is the exception: loading creates it, while the state files wait for
    // a first write.
    EXPECT_TRUE(fs::is_directory(dev.engine_dir() / kBlobStoreDirName));
    EXPECT_FALSE(fs::exists(dev.engine_dir() / kKvFileName));
    EXPECT_FALSE(fs::exists(dev.engine_dir() / kRegistryFileName));
    // The word struct is needed, since a function of the same name hides the type.
    struct stat st {};
    ASSERT_EQ(::stat(dev.engine_dir().c_str(), &st), 0);
    // The mask leaves the permission bits: the owner has full access, group and others have none.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The blob store is shut down while the io context it needs still exists, as that is destroyed
    // when the test returns.
    testing::run(io, [&]() -> asio::awaitable<void> { co_await got.node->blob_store->shutdown(); }());
}

}  // namespace
}  // namespace norvex::p2p
