/*
 * Exercises the engine's storage answers and its drives on an in-memory core, with no disk and no
 * network. The storage tests go past the engine and hand single tasks to apply_storage_task, to
 * check what a document scope may see, who owns a blob and which keys a range load finds. The
 * driver tests run whole stories and look at the marks they leave on the core: a storage task sets
 * store_changed, and publishing at the end of a drive turns it into snapshot_due. Each test builds
 * a Core of its own, so no state passes from one to the next.
 */
#include "p2p/engine/driver.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "base/crypto/blake3.hpp"
#include "p2p/engine/test_support.hpp"
#include "p2p/node/error.hpp"

namespace norvex::p2p {
namespace {

namespace io = sorvane::io;
using sorvane::StorageKey;
using sorvane::StorageNamespace;

// Every byte is n, so equal n give equal ids and a test can name the same document twice without
// keeping the value.
sorvane::DocumentId doc(std::uint8_t n) {
    sorvane::DocumentId d;
    d.bytes.fill(n);
    return d;
}

// Made up from n, not computed from content: the blob puts below store bytes that do not hash to
// it.
sorvane::BlobHash hash(std::uint8_t n) {
    sorvane::BlobHash h;
    h.bytes.fill(n);
    return h;
}

// The engine's authorize callback keeps references to grants and core, so a Core has to stay where
// it was built. Members end in reverse order, so the engine inside core is gone before the grants
// it refers to.
struct Core {
    asio::io_context ctx;
    PeerGrants grants;
    EngineCore core;
    Core() {
        // Sixty-four characters, the length of a 32-byte node id in hex, which is the form
        // EngineNode passes.
        core.engine = make_node_engine(std::string(64, 'a'), grants, core);
        // A writer that is never started: drives mark what they changed in `snapshot_due`.
        core.kv = std::make_shared<KvWriter>(ctx.get_executor(), std::make_shared<base::rt::WorkerPool>(1), "kv.bin",
                                             KvSource{}, KvWriterOptions{});
    }
    // No drive follows a task run this way, so a store_changed it sets stays set until the test
    // clears it.
    sorvane::IoResult task(const DocScope& scope, decltype(sorvane::IoTask::kind) kind) {
        return apply_storage_task(core, scope, sorvane::IoTask{1, std::move(kind)});
    }
    // A key hidden from the scope reads as no value, not as an error. An answer of another kind
    // makes std::get throw, which fails the test.
    std::optional<Bytes> load(const DocScope& scope, const StorageKey& key) {
        return std::get<io::LoadResult>(task(scope, io::Load{key})).value;
    }
};

// The blob is put under A, and that put is what ties it to A in blob_docs. The stratree keys are
// put with no scope, since they name their document in their first component and need no such
// entry.
TEST(EngineStorage, ADocumentScopeSeesItsOwnKeysAndTheBlobsItStored) {
    const auto A = doc(1), B = doc(2);
    const auto blob = StorageKey::blob(hash(9));
    const auto a_key = StorageKey::stratree(A, sorvane::CommitCategory::Content).with_component("x");
    const auto b_key = StorageKey::stratree(B, sorvane::CommitCategory::Content).with_component("x");
    // The first component does not parse as a document id, so the key belongs to no document and
    // no scope hides it.
    const StorageKey odd{StorageNamespace::stratrees(), {"not a document id", "content"}};
    // Never stored: only its visibility is asked, which is settled by finding the same hash text
    // in blob_docs.
    const StorageKey other_blobs{StorageNamespace::other("blobs"), {hash(9).to_hex()}};
    Core c;
    c.task(A, io::Put{blob, {1}});
    c.task(std::nullopt, io::Put{a_key, {2}});
    c.task(std::nullopt, io::Put{b_key, {3}});
    c.task(std::nullopt, io::Put{odd, {4}});
    EXPECT_EQ(c.core.blob_docs.at(hash(9).to_hex()), A);

    struct Case {
        const char* name;
        DocScope scope;
        StorageKey key;
        bool visible;
    };
    const std::vector<Case> cases = {
        {"A's blob under A", A, blob, true},
        {"A's blob under B", B, blob, false},
        {"A's blob with no scope", std::nullopt, blob, true},
        {"A's stratree under B", B, a_key, false},
        {"B's stratree under B", B, b_key, true},
        {"a stratree key of no document, under any scope", B, odd, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(c.load(k.scope, k.key).has_value(), k.visible);
    }
    // An other namespace named "blobs" is a blob for visibility, though a key of its own.
    EXPECT_TRUE(key_visible_in_scope(c.core.blob_docs, A, other_blobs));
    EXPECT_FALSE(key_visible_in_scope(c.core.blob_docs, B, other_blobs));

    // B cannot overwrite or take over A's blob; nothing changes.
    c.core.store_changed = false;
    // The put's answer is not looked at. The checks that follow show that the bytes, the owner and
    // the change mark all stay as they were.
    c.task(B, io::Put{blob, {7}});
    EXPECT_EQ(c.load(A, blob), (Bytes{1}));
    EXPECT_EQ(c.core.blob_docs.at(hash(9).to_hex()), A);
    EXPECT_FALSE(c.core.store_changed);
    // Nor delete it.
    c.task(B, io::Delete{blob});
    EXPECT_TRUE(c.load(A, blob));
}

// A put with no scope writes no blob_docs entry, so the scoped put that follows finds the blob
// unowned: it replaces {1} with {2} and makes doc(1) the owner.
TEST(EngineStorage, ABlobStoredWithoutScopeBelongsToTheFirstDocumentThatStoresIt) {
    Core c;
    const auto blob = StorageKey::blob(hash(5));
    c.task(std::nullopt, io::Put{blob, {1}});
    EXPECT_FALSE(c.core.blob_docs.contains(hash(5).to_hex()));
    c.task(doc(1), io::Put{blob, {2}});
    EXPECT_EQ(c.core.blob_docs.at(hash(5).to_hex()), doc(1));
    EXPECT_EQ(c.load(doc(1), blob), (Bytes{2}));
}

// Two keys agree when their components are equal over the length of the shorter one. With the
// prefix [D, content], the key [D] agrees over one component and [D, content, a] over two, while
// [D, index] differs in the second, so two of the three come back.
TEST(EngineStorage, RangeLoadsMatchOverTheShorterListAndDeletesAlwaysMark) {
    Core c;
    const auto D = doc(3);
    const auto tree = StorageKey::stratree(D, sorvane::CommitCategory::Content);
    const StorageKey just_doc{StorageNamespace::stratrees(), {D.to_base58()}};
    c.task(std::nullopt, io::Put{just_doc, {1}});
    c.task(std::nullopt, io::Put{tree.with_component("a"), {2}});
    c.task(std::nullopt, io::Put{StorageKey::stratree(D, sorvane::CommitCategory::Index), {3}});
    auto got = std::get<io::LoadRangeResult>(c.task(D, io::LoadRange{tree})).entries.to_map();
    EXPECT_EQ(got.size(), 2u);
    EXPECT_TRUE(got.contains(just_doc));
    c.core.store_changed = false;
    // The key was never there, yet the delete sets store_changed. The mark therefore means that a
    // change was asked for, not that the contents differ.
    c.task(D, io::Delete{tree.with_component("never stored")});
    EXPECT_TRUE(c.core.store_changed);
}

// A range load finds exactly the keys that agree with the prefix over the shorter list, however
// the store orders them: keys that extend it, its own shorter forms (down to the namespace
// alone), and none of the keys that sort between or beside them.
TEST(EngineStorage, RangeLoadsFindEveryKeyThatAgreesWithThePrefixAndNoOther) {
    Core c;
    const auto D = doc(3).to_base58();
    const auto S = StorageNamespace::stratrees();
    // Near misses stand beside the real matches: "contenta" and "loose_commitsz" share characters
    // with a prefix but not a whole component, D + "x" is a longer first component, and the other
    // namespaces repeat the same components.
    const std::vector<StorageKey> stored = {
        {S, {}},
        {S, {D}},
        {S, {D, "content"}},
        {S, {D, "content", "loose_commits"}},
        {S, {D, "content", "loose_commits", "aa"}},
        {S, {D, "content", "loose_commits", "bb"}},
        {S, {D, "content", "loose_commits", "bb", "deeper"}},
        {S, {D, "content", "loose_commitsz"}},
        {S, {D, "content", "strata", "ROOT-aa"}},
        {S, {D, "contenta"}},
        {S, {D, "index", "loose_commits", "aa"}},
        {S, {D + "x", "content"}},
        {StorageNamespace::other("stratrees"), {D, "content"}},
        {StorageNamespace::dags(), {D, "content"}},
        {StorageNamespace::blobs(), {hash(1).to_hex()}},
    };
    std::uint8_t n = 0;
    // Each key gets a byte of its own, from 1 up, so an answer that pairs a key with another key's
    // value fails the comparison below.
    for (const auto& k : stored) c.task(std::nullopt, io::Put{k, {++n}});

    const std::vector<StorageKey> prefixes = {
        {S, {D, "content", "loose_commits"}},
        {S, {D, "content", "strata"}},
        {S, {D, "content", "loose_commits", "bb"}},
        {S, {D, "index"}},
        {S, {D}},
        {S, {}},
        {S, {"nothing here", "at all"}},
        {StorageNamespace::other("stratrees"), {D}},
        {StorageNamespace::blobs(), {}},
    };
    for (const auto& prefix : prefixes) {
        SCOPED_TRACE(prefix.debug());
        // The expected set comes from asking matches_prefix about every stored key, one by one.
        // The range load has to reach the same set by its own route through the store.
        std::set<StorageKey> expected;
        for (const auto& k : stored) {
            if (k.matches_prefix(prefix)) expected.insert(k);
        }
        const auto got = std::get<io::LoadRangeResult>(c.task(std::nullopt, io::LoadRange{prefix})).entries.to_map();
        std::set<StorageKey> keys;
        for (const auto& [k, v] : got) {
            keys.insert(k);
            EXPECT_EQ(v, c.load(std::nullopt, k));
        }
        EXPECT_EQ(keys, expected);
    }
    // The loose commits of D's content tree, named: its own shorter forms come along.
    const auto loose = std::get<io::LoadRangeResult>(c.task(std::nullopt, io::LoadRange{prefixes[0]})).entries.to_map();
    // Four shorter or equal forms, which are [], [D], [D, content] and [D, content,
    // loose_commits], and three below them: aa, bb and bb with "deeper".
    EXPECT_EQ(loose.size(), 7u);
}

// A range load's answer is read after the drive that made it, and the engine may change the
// store meanwhile: the answer keeps the keys and bytes it found, whatever is replaced, erased or
// added under its prefix, while a fresh load sees the change.
TEST(EngineStorage, ARangeAnswerKeepsWhatItFoundWhileTheStoreChanges) {
    const auto tree = StorageKey::stratree(doc(4), sorvane::CommitCategory::Content);
    const auto prefix = StorageKey::loose_commits_prefix(tree);
    const auto a = prefix.with_component("aa"), b = prefix.with_component("bb"), c_ = prefix.with_component("cc");
    const Bytes long_value(300, 0x5a);
    struct Case {
        const char* name;
        std::function<void(Core&)> change;
    };
    const std::vector<Case> cases = {
        {"every key replaced",
         [&](Core& c) {
             for (const auto& k : {a, b, c_}) c.task(std::nullopt, io::Put{k, Bytes(400, 0x11)});
         }},
        {"every key erased",
         [&](Core& c) {
             for (const auto& k : {a, b, c_}) c.task(std::nullopt, io::Delete{k});
         }},
        {"one erased, one replaced, one added",
         [&](Core& c) {
             c.task(std::nullopt, io::Delete{b});
             c.task(std::nullopt, io::Put{a, {9}});
             c.task(std::nullopt, io::Put{prefix.with_component("ab"), {8}});
         }},
    };
    for (const auto& kase : cases) {
        SCOPED_TRACE(kase.name);
        Core c;
        // The values are three bytes, 300 bytes and none, so short, long and empty ones are all
        // read back from the kept answer.
        const sorvane::KvMap stored = {{a, {1, 2, 3}}, {b, long_value}, {c_, {}}};
        for (const auto& [k, v] : stored) c.task(std::nullopt, io::Put{k, v});
        // Entries that have not joined the store's order yet, beside ones that have.
        c.task(std::nullopt, io::Put{tree.with_component("other"), {7}});

        const auto answer = std::get<io::LoadRangeResult>(c.task(doc(4), io::LoadRange{prefix})).entries;
        kase.change(c);
        // Checks the case itself: if the change had not reached the store, the old answer would
        // match without proving anything.
        EXPECT_NE(std::get<io::LoadRangeResult>(c.task(doc(4), io::LoadRange{prefix})).entries.to_map(), stored);
        EXPECT_EQ(answer.to_map(), stored);
        // The answer is also walked by its own iterator, since to_map would hide a wrong order or
        // a repeated key. The counter picks the stored entry to compare with, in the map's key
        // order.
        std::size_t n = 0;
        for (const auto e : answer) {
            const auto& [k, v] = *std::next(stored.begin(), static_cast<std::ptrdiff_t>(n++));
            EXPECT_EQ(e.key(), k);
            EXPECT_EQ(Bytes(e.value().begin(), e.value().end()), v);
        }
        EXPECT_EQ(n, stored.size());
    }
}

// Core's writer matters here, though it is never started: with no writer, publishing only clears
// the marks and snapshot_due would stay false throughout.
TEST(EngineDriver, OnlyDrivesThatChangeTheStoreLeaveASnapshot) {
    Core c;
    auto created = run_story_as<sorvane::DocCreated>(c.core, sorvane::create_doc(), std::nullopt, "create_doc");
    EXPECT_FALSE(c.core.snapshot_due);

    sorvane::NewCommit commit;
    commit.contents = {1, 2, 3};
    commit.hash.bytes = base::crypto::blake3(commit.contents);
    run_story_as<sorvane::CommitsAdded>(c.core, sorvane::add_commits(created.doc, {commit}), created.doc, "add_commits");
    EXPECT_TRUE(c.core.snapshot_due);
    EXPECT_FALSE(c.core.store_changed);
    // Cleared by hand, as run_on_core does after announcing it, so that the load below is judged
    // alone.
    c.core.snapshot_due = false;

    auto loaded = run_story_as<sorvane::DocLoaded>(c.core, sorvane::load_doc(created.doc), std::nullopt, "load_doc");
    ASSERT_TRUE(loaded.items);
    EXPECT_EQ(loaded.items->size(), 1u);
    EXPECT_FALSE(c.core.snapshot_due);
}

TEST(EngineDriver, StoryResultsAreTakenOnceAndOthersStay) {
    Core c;
    auto [first, ev1] = sorvane::create_doc();
    auto [second, ev2] = sorvane::create_doc();
    // Both stories end before either result is taken, so the core has to hold several finished
    // results, told apart by story id.
    drive_engine(c.core, std::move(ev1), std::nullopt);
    drive_engine(c.core, std::move(ev2), std::nullopt);
    EXPECT_NO_THROW(take_story_result(c.core, first));
    EXPECT_NO_THROW(take_story_result(c.core, second));
    try {
        take_story_result(c.core, first);
        ADD_FAILURE() << "a result was taken twice";
    } catch (const P2pError& e) {
        EXPECT_STREQ(e.what(), "sorvane story did not complete synchronously");
    }
    try {
        // This story does complete, but as DocCreated, so the error is about the kind of the
        // result and not about a missing one.
        run_story_as<sorvane::DocLoaded>(c.core, sorvane::create_doc(), std::nullopt, "load_doc");
        ADD_FAILURE() << "another story's result was accepted";
    } catch (const P2pError& e) {
        EXPECT_STREQ(e.what(), "unexpected story result for load_doc");
    }
}

// Grants and blob_docs are changed after the engine was made, and the answers follow at once,
// because the callback reads both by reference at each question.
TEST(EngineDriver, TheLiveEngineServesNoPeerUntilOneIsAdmitted) {
    Core c;
    const std::string peer(64, 'b');
    const auto D = doc(4);
    auto ask = [&](sorvane::AccessTarget target, sorvane::Access a) {
        return c.core.engine->state().authorized(peer, target, a);
    };
    EXPECT_FALSE(ask(D, sorvane::Access::Read));
    c.grants.admit(peer, D, PeerGrants::Level::Read);
    EXPECT_TRUE(ask(D, sorvane::Access::Read));
    EXPECT_FALSE(ask(D, sorvane::Access::Write));
    EXPECT_FALSE(ask(doc(5), sorvane::Access::Read));
    // A blob has no grant of its own. This entry leads from hash(1) to D, whose Read grant then
    // decides; hash(2) has no entry and is refused.
    c.core.blob_docs.emplace(hash(1).to_hex(), D);
    EXPECT_TRUE(ask(hash(1), sorvane::Access::Read));
    EXPECT_FALSE(ask(hash(2), sorvane::Access::Read));
    c.grants.withdraw(peer);
    EXPECT_FALSE(ask(D, sorvane::Access::Read));
}

}  // namespace
}  // namespace norvex::p2p
