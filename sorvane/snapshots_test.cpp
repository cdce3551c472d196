/*
 * Tests loading, saving and snapshotting of trees against an in-memory store. The fixture writes
 * records straight into the store, and drive runs a task to its result using that store. The save
 * test steps its task by hand instead, because there the order of the writes is what matters. The
 * snapshot tests build small link graphs and compare the digests with BLAKE3 values computed
 * directly or with each other.
 */
#include "sorvane/snapshots.hpp"

#include <gtest/gtest.h>

#include "base/crypto/blake3.hpp"
#include "sorvane/harness/host.hpp"
#include "sorvane/harness/values.hpp"
#include "sorvane/records.hpp"
#include "sorvane/storage.hpp"

namespace norvex::sorvane {
namespace {

using harness::drive;
using harness::hash_with_level;

// Tasks from fx() keep a pointer to state, so the fixture must outlive them.
struct Fixture {
    EffectsState state{"me", harness::allow_all(), {}};
    harness::MemoryStore store;
    harness::Values v{77};
    Effects fx() { return Effects(TaskId::for_story(1), &state); }

    void put(StorageKey k, Bytes b) { store.entries.insert_or_assign(std::move(k), std::move(b)); }
    BlobMeta blob(const Bytes& content) {
        BlobMeta m = BlobMeta::for_content(content);
        put(StorageKey::blob(m.hash), content);
        return m;
    }
    // Stores both the content blob and the commit record naming it, so that linked_docs can follow
    // an index commit to its bytes.
    LooseCommit commit(const DocumentId& d, CommitCategory cat, const Bytes& content,
                       std::vector<CommitHash> parents = {}) {
        LooseCommit c{v.commit(), std::move(parents), blob(content)};
        put(StorageKey::loose_commit(StorageKey::stratree(d, cat), c.hash), encode_loose_commit(c));
        return c;
    }
    // Writes the record alone, without the blob it names; the tests using it need just the commit
    // hashes.
    void stratum(const DocumentId& d, const Stratum& s) {
        put(StorageKey::stratum(StorageKey::stratree(d, CommitCategory::Content), s), encode_stratum(s));
    }
    // A link is an index commit whose blob is the target's 16 id bytes. Calling it twice for one
    // document adds a second commit rather than replacing the first.
    void link(const DocumentId& from, const DocumentId& to) {
        commit(from, CommitCategory::Index, Bytes(to.bytes.begin(), to.bytes.end()));
    }
    Snapshot snapshot(const DocumentId& root) { return drive(state, store, create_snapshot(fx(), root)); }
};

// Separates absence from emptiness: no entries at all gives no tree, while entries that fail to
// decode are dropped yet still make the tree present.
TEST(LoadStratree, AbsentPartsAndUndecodableValues) {
    Fixture f;
    DocumentId d = f.v.doc();
    StorageKey content = StorageKey::stratree(d, CommitCategory::Content);
    EXPECT_FALSE(drive(f.state, f.store, load_stratree(f.fx(), content)).has_value());

    Stratum a{std::nullopt, f.v.commit(), f.v.blob_meta(), {}};
    Stratum b{f.v.commit(), f.v.commit(), f.v.blob_meta(), {f.v.commit()}};
    f.stratum(d, a);
    f.stratum(d, b);
    f.put(StorageKey::strata_prefix(content).with_component("junk"), Bytes{0x05});
    auto t = drive(f.state, f.store, load_stratree(f.fx(), content));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(std::set<Stratum>(t->strata.begin(), t->strata.end()), (std::set<Stratum>{a, b}));
    EXPECT_TRUE(t->loose_commits.empty());

    // A prefix whose every value fails to decode is still present.
    DocumentId e = f.v.doc();
    f.put(StorageKey::loose_commits_prefix(StorageKey::stratree(e, CommitCategory::Content)).with_component("x"),
          Bytes{});
    auto junk = drive(f.state, f.store, load_stratree(f.fx(), StorageKey::stratree(e, CommitCategory::Content)));
    ASSERT_TRUE(junk.has_value());
    EXPECT_TRUE(junk->strata.empty() && junk->loose_commits.empty());
}

// The first poll stops at the blob's write, and the stratum's write does not show up until that
// one completes. A stored stratum therefore does not get ahead of its blob.
TEST(SaveUploadedStratum, StoresTheBlobBeforeTheStratum) {
    Fixture f;
    DocumentId d = f.v.doc();
    Bytes content{1, 2, 3, 4};
    CommitHash end = f.v.commit();
    auto task = save_uploaded_stratum(f.fx(), StorageKey::stratree(d, CommitCategory::Content), content,
                                      std::nullopt, end, {});
    ASSERT_FALSE(task.poll());
    auto first = f.state.gather_io();
    ASSERT_EQ(first.size(), 1u);
    const auto& put = std::get<io::Put>(first[0].kind);
    BlobMeta m = BlobMeta::for_content(content);
    EXPECT_EQ(put.key, StorageKey::blob(m.hash));
    // Without this completion the task would stay suspended on the first write and the second
    // would not be issued.
    f.state.complete_io(first[0].id, f.store.apply(first[0]));
    ASSERT_FALSE(task.poll());
    auto second = f.state.gather_io();
    ASSERT_EQ(second.size(), 1u);
    auto stored = decode_stored_stratum(std::get<io::Put>(second[0].kind).value);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->blob, m);
    EXPECT_EQ(stored->blob.size, 4u);
}

// The 32-byte blob yields two ids in order. The 17-byte one is dropped whole, including the 16
// bytes that could have been read as an id.
TEST(LinkedDocs, ReadsWholeIdsPerBlobAndSkipsRaggedOnes) {
    Fixture f;
    DocumentId d = f.v.doc(), t1 = f.v.doc(), t2 = f.v.doc();
    Bytes two(t1.bytes.begin(), t1.bytes.end());
    two.insert(two.end(), t2.bytes.begin(), t2.bytes.end());
    f.commit(d, CommitCategory::Index, two);
    f.commit(d, CommitCategory::Index, Bytes(17, 0xaa));  // not a whole number of ids
    auto tree = drive(f.state, f.store, load_stratree(f.fx(), StorageKey::stratree(d, CommitCategory::Index)));
    auto docs = drive(f.state, f.store, linked_docs(f.fx(), *tree));
    EXPECT_EQ(docs, (std::vector<DocumentId>{t1, t2}));
}

// The cycle between root and a checks that the walk ends. Since b has no content it is left out of
// docs, yet c is still found through it, which makes three entries: root, a and c.
TEST(CreateSnapshot, WalksLinksOnceAndDigestsContent) {
    Fixture f;
    DocumentId root = f.v.doc();
    Snapshot empty = f.snapshot(root);
    EXPECT_FALSE(empty.root_present);
    EXPECT_TRUE(empty.docs.empty());
    EXPECT_EQ(empty.root, root);

    // root ⇄ a, a → b (index tree only) → c.
    DocumentId a = f.v.doc(), b = f.v.doc(), c = f.v.doc();
    auto rc = f.commit(root, CommitCategory::Content, {1});
    f.commit(a, CommitCategory::Content, {2});
    f.commit(c, CommitCategory::Content, {3});
    f.link(root, a);
    f.link(a, root);
    f.link(a, b);
    f.link(b, c);
    // One logged change before the snapshot, so the cursor must come out as 1.
    f.state.log_change(root, "x", UploadItem{}, CommitCategory::Content);
    Snapshot s = f.snapshot(root);
    EXPECT_TRUE(s.root_present);
    EXPECT_EQ(s.docs.size(), 3u);
    EXPECT_EQ(s.docs.count(b), 0u);
    EXPECT_EQ(s.docs.count(c), 1u);
    EXPECT_EQ(s.log_cursor, 1u);
    ByteArray<32> expect;
    // With a single commit there is nothing to sort or join, so the digest is BLAKE3 of that one
    // hash.
    expect.bytes = base::crypto::blake3(rc.hash.view());
    EXPECT_EQ(s.docs.at(root), expect);

    // A repeated snapshot of an unchanged store gives the same digests under a new random id.
    Snapshot again = f.snapshot(root);
    EXPECT_EQ(again.docs, s.docs);
    EXPECT_NE(again.id, s.id);
}

// The stratum from A to Z lists B as a checkpoint, so the one from A to B adds nothing and the
// minimal form drops it. The document holding both must digest like the one holding just the
// larger.
TEST(CreateSnapshot, DigestIgnoresWhatTheMinimalFormDrops) {
    Fixture f;
    DocumentId d1 = f.v.doc(), d2 = f.v.doc();
    CommitHash A = hash_with_level(3, 1), Z = hash_with_level(3, 2), B = hash_with_level(2, 3);
    Stratum big{A, Z, f.v.blob_meta(), {B}};
    Stratum covered{A, B, f.v.blob_meta(), {}};
    f.stratum(d1, big);
    f.stratum(d2, big);
    f.stratum(d2, covered);
    EXPECT_EQ(f.snapshot(d1).docs.at(d1), f.snapshot(d2).docs.at(d2));

    // Only undecodable content: present, digest of nothing.
    DocumentId d3 = f.v.doc();
    f.put(StorageKey::strata_prefix(StorageKey::stratree(d3, CommitCategory::Content)).with_component("x"),
          Bytes{0xff});
    Snapshot s3 = f.snapshot(d3);
    EXPECT_TRUE(s3.root_present);
    ByteArray<32> nothing;
    // No entry decodes, so no hash is fed in and the expected value is BLAKE3 of empty input.
    nothing.bytes = base::crypto::blake3(std::span<const std::uint8_t>{});
    EXPECT_EQ(s3.docs.at(d3), nothing);
}

}  // namespace
}  // namespace norvex::sorvane
