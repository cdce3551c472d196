/*
 * Tests how changes are pushed between peers after one has listened on another's snapshot. The
 * fixture runs peers a, s and c on an in-memory network: s gets a commit, a syncs with s, and the
 * snapshot id from that sync is what a later listens on. The tests then add commits or inject
 * notifications directly, and look at the receiver's new data, its store and the length of its
 * change log.
 */
#include "sorvane/upload.hpp"

#include <gtest/gtest.h>

#include "sorvane/engine.hpp"
#include "sorvane/harness/host.hpp"
#include "sorvane/harness/values.hpp"
#include "sorvane/records.hpp"

namespace norvex::sorvane {
namespace {

using harness::Network;

NewCommit new_commit(harness::Values& v, std::vector<CommitHash> parents = {}) {
    return NewCommit{v.commit(), std::move(parents), v.bytes(8)};
}

// `a` reconciles a root with `s`, then listens on the snapshot `s` made for it.
struct Listening : ::testing::Test {
    Network net;
    // Must stay above root, whose initializer draws from it; members are initialized in
    // declaration order.
    harness::Values v{41};
    DocumentId root = v.doc();
    SnapshotId snapshot_on_s;

    void SetUp() override {
        net.add("a");
        net.add("s");
        net.add("c");
        net.run("s", add_commits(root, {new_commit(v)}));
        auto r = net.run("a", sync_doc("s", root));
        // The id names the snapshot held by s, so it is only of use in a Listen sent to s.
        snapshot_on_s = std::get<DocSynced>(*r).outcome->remote_snapshot_id;
    }
    // Runs the listen to its end and returns the error, where nullopt means it was accepted. The
    // sorvane:: prefix is needed because plain Listening here names the fixture itself.
    std::optional<std::string> listen_on(const PeerId& at, const PeerId& peer, SnapshotId id) {
        return std::get<sorvane::Listening>(*net.run(at, listen_on_peer(peer, id))).error;
    }
};

TEST_F(Listening, ListenersHearLaterContentChangesOfTheirDocuments) {
    // A change made after the snapshot but before the Listen arrives is still sent.
    NewCommit early = new_commit(v);
    net.run("s", add_commits(root, {early}));
    EXPECT_EQ(listen_on("a", "s", snapshot_on_s), std::nullopt);
    // Kept as a reference so that the later checks see what has been pushed since.
    auto& a = net.node("a");
    ASSERT_EQ(a.new_data.size(), 1u);
    EXPECT_EQ(a.new_data[0].sender, "s");
    EXPECT_EQ(a.new_data[0].doc, root);
    EXPECT_EQ(a.new_data[0].blob, early.contents);
    EXPECT_EQ(std::get<TreePart::Commit>(a.new_data[0].part.value).hash, early.hash);

    NewCommit later = new_commit(v, {early.hash});
    net.run("s", add_commits(root, {later}));
    ASSERT_EQ(a.new_data.size(), 2u);
    auto loaded = std::get<DocLoaded>(*net.run("a", load_doc(root))).items;
    ASSERT_TRUE(loaded.has_value());
    // The three are the commit from SetUp, which came with the sync, and the two pushed ones,
    // early and later.
    EXPECT_EQ(loaded->size(), 3u);

    // Not pushed: another document, index items, and what came from the listener itself.
    net.run("s", add_commits(v.doc(), {new_commit(v)}));
    net.run("s", add_link(root, v.doc()));
    net.run("a", add_commits(root, {new_commit(v)}));
    // Adding the commit on a does not reach s by itself; this sync carries it over, and s must
    // then not push it back to a.
    net.run("a", sync_doc("s", root));
    EXPECT_EQ(a.new_data.size(), 2u);

    // A peer that relays: c listens on a; a change s pushes to a goes on to c, not back to s.
    auto r = net.run("c", sync_doc("a", root));
    EXPECT_EQ(listen_on("c", "a", std::get<DocSynced>(*r).outcome->remote_snapshot_id), std::nullopt);
    std::size_t s_log = net.node("s").engine.state().change_log_length();
    net.run("s", add_commits(root, {new_commit(v)}));
    EXPECT_EQ(a.new_data.size(), 3u);
    ASSERT_EQ(net.node("c").new_data.size(), 1u);
    // The sender is the peer that relayed the change, a, and not s where it was made.
    EXPECT_EQ(net.node("c").new_data[0].sender, "a");
    // The log grows by one for the commit s added itself, so nothing came back from a as a further
    // change.
    EXPECT_EQ(net.node("s").engine.state().change_log_length(), s_log + 1);
}

TEST_F(Listening, TwoListenersOfOnePeerEachGetTheChange) {
    ASSERT_EQ(listen_on("a", "s", snapshot_on_s), std::nullopt);
    ASSERT_EQ(listen_on("a", "s", snapshot_on_s), std::nullopt);
    net.run("s", add_commits(root, {new_commit(v)}));
    // Two listens on the same snapshot are not merged: one commit arrives twice, once for each.
    EXPECT_EQ(net.node("a").new_data.size(), 2u);
}

TEST_F(Listening, RefusalIsReportedAndUnaskedNotificationsAreDropped) {
    // A random id matches no snapshot on s, and its refusal text comes back through the listen's
    // error.
    EXPECT_EQ(listen_on("a", "s", SnapshotId::random()), std::optional<std::string>("no such snapshot"));

    // c never asked s for anything: what s pushes to c is not stored.
    Notification n{"s", root, UploadItem{BlobRef{BlobRef::Inline{{1}}}, TreePart{TreePart::Commit{v.commit(), {}}}}};
    // Puts the message on the network directly, without the engine of s choosing its listeners.
    // Nothing is checked until run_until_quiet has let it be delivered.
    net.send(Envelope{"s", "c", RpcMessage{n}});
    net.run_until_quiet();
    EXPECT_TRUE(net.node("c").store.entries.empty());
    EXPECT_EQ(net.node("c").engine.state().change_log_length(), 0u);
}

TEST_F(Listening, NotificationsAreStoredAsContentAndBlobRefsRefused) {
    ASSERT_EQ(listen_on("a", "s", snapshot_on_s), std::nullopt);
    auto& a = net.node("a");
    // Taken after the listen, so the checks below count only what the injected notifications add.
    std::size_t log = a.engine.state().change_log_length();
    // A new document and not the root a listened for: the stratum below is still stored, because a
    // is listening to s.
    DocumentId d = v.doc();
    Notification by_ref{"s", d, UploadItem{BlobRef{BlobRef::Blob{v.blob_hash()}}, TreePart{TreePart::Commit{v.commit(), {}}}}};
    net.send(Envelope{"s", "a", RpcMessage{by_ref}});
    net.run_until_quiet();
    // The item names its blob by hash and brings no bytes, so a records no change.
    EXPECT_EQ(a.engine.state().change_log_length(), log);

    Bytes content{4, 5, 6};
    CommitHash end = v.commit(), cp = v.commit();
    Notification stratum{"s", d, UploadItem{BlobRef{BlobRef::Inline{content}},
                                            TreePart{TreePart::Stratum{std::nullopt, end, {cp}}}}};
    net.send(Envelope{"s", "a", RpcMessage{stratum}});
    net.run_until_quiet();
    EXPECT_EQ(a.engine.state().change_log_length(), log + 1);
    // The key is built with an empty blob and no checkpoints and still finds the entry, so only
    // the document, category, start and end have to match.
    auto key = StorageKey::stratum(StorageKey::stratree(d, CommitCategory::Content), Stratum{std::nullopt, end, {}, {}});
    auto stored = decode_stored_stratum(a.store.entries.at(key));
    ASSERT_TRUE(stored.has_value());
    // The notification carries just the bytes; the stored hash and size must be those computed
    // from them.
    EXPECT_EQ(stored->blob, BlobMeta::for_content(content));
    EXPECT_EQ(stored->checkpoints, std::vector<CommitHash>{cp});
}

}  // namespace
}  // namespace norvex::sorvane
