/*
 * Checks the answers an engine gives to peer requests over a test network. Each test adds one or
 * more nodes and sends them requests from a Client, which has no engine and keeps each envelope it
 * gets; documents are put into the nodes with net.run. ask runs the network until it is quiet
 * before it looks for the answer, so requests a node sends on to other peers are finished by then.
 * The tests then compare answers with the node's store, change log, snapshots or listeners.
 */
#include "sorvane/request_handlers.hpp"

#include <gtest/gtest.h>

#include "sorvane/engine.hpp"
#include "sorvane/harness/host.hpp"
#include "sorvane/harness/values.hpp"
#include "sorvane/records.hpp"

namespace norvex::sorvane {
namespace {

using harness::hash_with_level;
using harness::Network;

// A peer that only asks and records what it is told.
struct Client {
    // The script holds this client's address, so the client must stay in place while the network
    // can deliver to it. It returns no messages, so requests sent to a client get no answer.
    Client(Network& n, PeerId s) : net(n), self(std::move(s)) {
        net.add_script(self, [this](const Envelope& e) {
            got.push_back(e);
            return std::vector<RpcMessage>{};
        });
    }
    // Sends one request under a fresh random id, runs the network until quiet, then searches all
    // that was ever received for a response with that id. Older answers stay in got, and the id
    // keeps them from being taken for this one.
    Response ask(const PeerId& to, Request r) {
        RequestId id = RequestId::random();
        net.send(Envelope{self, to, RpcMessage{RequestMessage{id, std::move(r)}}});
        net.run_until_quiet();
        for (const auto& e : got) {
            if (const auto* m = std::get_if<ResponseMessage>(&e.message); m && m->id == id) return m->response;
        }
        // ADD_FAILURE marks the test failed but goes on, so a value is still needed; a caller that
        // unpacks another kind with std::get then throws.
        ADD_FAILURE() << "no answer";
        return response::Err{"no answer"};
    }
    Network& net;
    PeerId self;
    std::vector<Envelope> got;
};

std::string err_text(const Response& r) {
    const auto* e = std::get_if<response::Err>(&r);
    return e ? e->text : std::string("(not an error)");
}

NewCommit new_commit(CommitHash h, std::vector<CommitHash> parents, Bytes content) {
    return NewCommit{h, std::move(parents), std::move(content)};
}

TEST(FetchMinimalBundles, AnswersTheMinimalSummaries) {
    Network net;
    net.add("srv");
    Client cli(net, "cli");
    harness::Values v(1);
    DocumentId d = v.doc();
    auto not_found = cli.ask("srv", request::FetchMinimalBundles{d});
    EXPECT_EQ(std::get<response::FetchStratree>(not_found).fetched, FetchedStratree{});

    net.run("srv", add_link(d, v.doc()));  // an index tree alone is not found either
    EXPECT_FALSE(std::get<response::FetchStratree>(cli.ask("srv", request::FetchMinimalBundles{d})).fetched.found);

    DocumentId e = v.doc();
    CommitHash A = hash_with_level(3, 1), Z = hash_with_level(3, 2), B = hash_with_level(2, 3);
    CommitHash X = hash_with_level(0, 4), W = hash_with_level(0, 5);
    // The first bundle runs from A to Z with checkpoint B and the next from A to B, so the first
    // takes in the second.
    net.run("srv", add_bundle(e, LoadedBundle{{1}, {B}, Z, A}));
    net.run("srv", add_bundle(e, LoadedBundle{{2}, {}, B, A}));  // covered
    // Of these, only X is expected to stay: B is a checkpoint of the wide bundle, and W is reached
    // only as B's parent. X is B's child, outside the bundle.
    net.run("srv", add_commits(e, {new_commit(X, {B}, {3}), new_commit(B, {W}, {4}), new_commit(W, {}, {5})}));
    auto found = std::get<response::FetchStratree>(cli.ask("srv", request::FetchMinimalBundles{e})).fetched;
    ASSERT_TRUE(found.found.has_value());
    ASSERT_EQ(found.found->content.strata.size(), 1u);
    EXPECT_EQ(found.found->content.strata[0].end, Z);
    ASSERT_EQ(found.found->content.loose_commits.size(), 1u);
    EXPECT_EQ(found.found->content.loose_commits[0].hash, X);
    EXPECT_EQ(found.found->index, StratreeSummary{});
}

TEST(FetchBlobPart, ServesOnlyRangesInsideTheBlob) {
    Network net;
    net.add("srv");
    Client cli(net, "cli");
    harness::Values v(2);
    Bytes content{10, 11, 12, 13, 14};
    DocumentId d = v.doc();
    net.run("srv", add_commits(d, {new_commit(v.commit(), {}, content)}));
    BlobHash h = BlobMeta::for_content(content).hash;
    const std::uint64_t max = ~std::uint64_t{0};
    // For this five-byte blob, offset 5 with length 0 is allowed as an empty range at the end, but
    // offset 6 is refused even for no bytes. The last two cases would wrap if added: 1 + max is 0
    // and max + 2 is 1, both of which look in range.
    struct Case {
        std::uint64_t offset, length;
        std::optional<Bytes> bytes;  // nothing: refused
    } cases[] = {
        {0, 5, content}, {1, 2, Bytes{11, 12}}, {5, 0, Bytes{}}, {2, 0, Bytes{}},
        {0, 6, std::nullopt}, {6, 0, std::nullopt}, {1, max, std::nullopt}, {max, 2, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = cli.ask("srv", request::FetchBlobPart{h, c.offset, c.length});
        if (c.bytes) {
            ASSERT_TRUE(std::holds_alternative<response::FetchBlobPart>(r)) << c.offset << "+" << c.length;
            EXPECT_EQ(std::get<response::FetchBlobPart>(r).bytes, *c.bytes);
        } else {
            EXPECT_EQ(err_text(r), "requested range lies outside the blob") << c.offset << "+" << c.length;
        }
    }
    // The blob is looked up before the range is tested, so even an empty range fails on an unknown
    // hash.
    EXPECT_EQ(err_text(cli.ask("srv", request::FetchBlobPart{v.blob_hash(), 0, 0})), "no such blob");
}

TEST(UploadCommits, StoresEveryItemItCanAndReportsTheRest) {
    Network net;
    net.add("srv");
    Client cli(net, "cli");
    harness::Values v(3);
    DocumentId d = v.doc();
    auto& srv = net.node("srv");
    auto ack = cli.ask("srv", request::UploadCommits{d, CommitCategory::Content, {}});
    EXPECT_TRUE(std::holds_alternative<response::UploadCommits>(ack));
    EXPECT_TRUE(srv.store.entries.empty());
    EXPECT_EQ(srv.engine.state().change_log_length(), 0u);

    Bytes inline_bytes{1, 2, 3};
    CommitHash c1 = v.commit(), c2 = v.commit(), c3 = v.commit();
    Bytes held{9, 9};
    BlobMeta held_meta = BlobMeta::for_content(held);
    // Put straight into the store, so the third item can name it by hash while the second names
    // one that is absent.
    srv.store.entries[StorageKey::blob(held_meta.hash)] = held;
    std::vector<UploadItem> items = {
        {BlobRef{BlobRef::Inline{inline_bytes}}, TreePart{TreePart::Commit{c1, {}}}},
        {BlobRef{BlobRef::Blob{v.blob_hash()}}, TreePart{TreePart::Commit{c2, {}}}},  // not held
        {BlobRef{BlobRef::Blob{held_meta.hash}}, TreePart{TreePart::Stratum{std::nullopt, c3, {c1}}}},
    };
    // The one item that fails gives the error, while those before and after it are still stored,
    // which the checks below confirm.
    auto r = cli.ask("srv", request::UploadCommits{d, CommitCategory::Index, items});
    EXPECT_EQ(err_text(r), "no such blob");
    StorageKey index = StorageKey::stratree(d, CommitCategory::Index);
    auto stored1 = decode_stored_loose_commit(srv.store.entries.at(StorageKey::loose_commit(index, c1)));
    ASSERT_TRUE(stored1.has_value());
    EXPECT_EQ(stored1->blob, BlobMeta::for_content(inline_bytes));
    EXPECT_EQ(srv.store.entries.at(StorageKey::blob(stored1->blob.hash)), inline_bytes);
    EXPECT_EQ(srv.store.entries.count(StorageKey::loose_commit(index, c2)), 0u);
    // The key is built from a stratum with no blob or checkpoints and still finds the stored one,
    // so neither takes part in it.
    auto stratum = decode_stored_stratum(
        srv.store.entries.at(StorageKey::stratum(index, Stratum{std::nullopt, c3, {}, {}})));
    ASSERT_TRUE(stratum.has_value());
    EXPECT_EQ(stratum->blob, held_meta);
    EXPECT_EQ(stratum->checkpoints, (std::vector<CommitHash>{c1}));
    const auto& log = srv.engine.state().change_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].category, CommitCategory::Index);
    EXPECT_EQ(log[0].from_peer, "cli");

    // Sending an item that is already stored still adds a log record, 2 + 1 = 3.
    cli.ask("srv", request::UploadCommits{d, CommitCategory::Index, {items[0]}});
    EXPECT_EQ(srv.engine.state().change_log_length(), 3u);
}

TEST(Snapshots, SymbolsContinueWhereTheLastAnswerStopped) {
    Network net;
    net.add("srv");
    Client cli(net, "cli");
    harness::Values v(4);
    DocumentId root = v.doc();
    net.run("srv", add_commits(root, {new_commit(v.commit(), {}, {1})}));
    for (int i = 0; i < 30; ++i) {
        DocumentId other = v.doc();
        net.run("srv", add_commits(other, {new_commit(v.commit(), {}, {2})}));
        net.run("srv", add_link(root, other));
    }
    auto created = std::get<response::CreateSnapshot>(cli.ask("srv", request::CreateSnapshot{root}));
    ASSERT_EQ(created.symbols.size(), 10u);
    auto more1 = std::get<response::SnapshotSymbols>(cli.ask("srv", request::SnapshotSymbols{created.snapshot}));
    auto more2 = std::get<response::SnapshotSymbols>(cli.ask("srv", request::SnapshotSymbols{created.snapshot}));
    ASSERT_EQ(more1.symbols.size(), 100u);
    ASSERT_EQ(more2.symbols.size(), 100u);

    // The same stream from an encoder of our own over the snapshot's set.
    const auto* entry = net.node("srv").engine.state().find_snapshot(created.snapshot);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->snapshot.docs.size(), 31u);
    RibltEncoder mine;
    for (const auto& [doc, digest] : entry->snapshot.docs) {
        SourceSymbol s{doc, digest};
        mine.add_symbol(HashedSymbol{s, riblt_symbol_hash(s)}, SymbolMapping{riblt_symbol_hash(s), 0});
    }
    // The three answers hold 10 + 100 + 100 = 210 symbols. Cut at 10 and 110, one run of a
    // separate encoder must match them, which shows that no symbol is skipped or repeated between
    // answers.
    auto all = mine.produce_symbols(210);
    EXPECT_EQ(created.symbols, std::vector<CodedSymbol>(all.begin(), all.begin() + 10));
    EXPECT_EQ(more1.symbols, std::vector<CodedSymbol>(all.begin() + 10, all.begin() + 110));
    EXPECT_EQ(more2.symbols, std::vector<CodedSymbol>(all.begin() + 110, all.end()));

    SnapshotId unknown = SnapshotId::random();
    EXPECT_EQ(err_text(cli.ask("srv", request::SnapshotSymbols{unknown})), "no such snapshot");
    net.requests_sent.clear();
    EXPECT_EQ(err_text(cli.ask("srv", request::Listen{unknown})), "no such snapshot");
    EXPECT_EQ(net.requests_sent.size(), 1u);  // only the client's own request
    EXPECT_TRUE(net.node("srv").engine.state().listeners().empty());
}

TEST(Snapshots, EachPeerKeepsABoundedNumber) {
    Network net;
    net.add("srv", harness::allow_all(), EngineLimits{1000, 3, 32});
    Client cli(net, "cli");
    Client other(net, "other");
    harness::Values v(5);
    DocumentId root = v.doc();
    auto snap = [&](Client& c) {
        return std::get<response::CreateSnapshot>(c.ask("srv", request::CreateSnapshot{root})).snapshot;
    };
    // Taken before cli's four, so if the limit were shared by all peers this snapshot would be the
    // first to go.
    SnapshotId theirs = snap(other);
    std::vector<SnapshotId> mine;
    for (int i = 0; i < 4; ++i) mine.push_back(snap(cli));
    // With four taken the oldest is gone, and the next oldest still answers.
    EXPECT_EQ(err_text(cli.ask("srv", request::SnapshotSymbols{mine[0]})), "no such snapshot");
    EXPECT_TRUE(std::holds_alternative<response::SnapshotSymbols>(cli.ask("srv", request::SnapshotSymbols{mine[1]})));
    EXPECT_TRUE(std::holds_alternative<response::SnapshotSymbols>(cli.ask("srv", request::SnapshotSymbols{theirs})));
}

TEST(Snapshots, CreateSnapshotReconcilesWithTheOtherPeersFirst) {
    Network net;
    net.add("srv");
    net.add("b");
    net.add("c");
    Client a(net, "a");
    harness::Values v(6);
    DocumentId root = v.doc();
    CommitHash h = v.commit();
    net.run("b", add_commits(root, {new_commit(h, {}, {42})}));

    net.requests_sent.clear();
    // No peer set is given for root yet, so srv answers from what it holds and b's commit is not
    // fetched.
    auto alone = std::get<response::CreateSnapshot>(a.ask("srv", request::CreateSnapshot{root}));
    EXPECT_EQ(net.requests_sent["CreateSnapshot"], 1u);  // only a's: the host named no peers
    EXPECT_TRUE(net.node("srv").engine.state().find_snapshot(alone.snapshot)->snapshot.remote_snapshots.empty());

    // d refuses everything: its reconciliation fails and it is left out of the snapshot.
    net.add_script("d", [](const Envelope& in) {
        std::vector<RpcMessage> out;
        if (const auto* r = std::get_if<RequestMessage>(&in.message)) {
            out.push_back(ResponseMessage{r->id, response::Err{"busy"}});
        }
        return out;
    });
    // The set names a as well, though a is the one asking; srv must leave it out or a fifth
    // CreateSnapshot would be sent.
    net.node("srv").store.peer_sets[root] = {"a", "b", "c", "d"};
    net.requests_sent.clear();
    auto created = std::get<response::CreateSnapshot>(a.ask("srv", request::CreateSnapshot{root}));
    EXPECT_EQ(net.requests_sent["CreateSnapshot"], 4u);  // a's, then srv's to b, c and d
    const auto& snap = net.node("srv").engine.state().find_snapshot(created.snapshot)->snapshot;
    // These are b and c; c was given nothing for root but still returns a snapshot id, so it
    // counts.
    EXPECT_EQ(snap.remote_snapshots.size(), 2u);
    EXPECT_EQ(snap.remote_snapshots.count("a"), 0u);
    EXPECT_EQ(snap.docs.count(root), 1u);  // what b held was synced in before the snapshot

    net.requests_sent.clear();
    EXPECT_TRUE(std::holds_alternative<response::Listen>(a.ask("srv", request::Listen{created.snapshot})));
    EXPECT_EQ(net.requests_sent["Listen"], 3u);  // a's, then srv's to b and c
    for (const PeerId p : {"b", "c"}) {
        const auto& ls = net.node(p).engine.state().listeners();
        ASSERT_EQ(ls.size(), 1u) << p;
        EXPECT_EQ(ls[0].peer, "srv");
    }
    ASSERT_EQ(net.node("srv").engine.state().listeners().size(), 1u);
    EXPECT_EQ(net.node("srv").engine.state().listeners()[0].docs, std::set<DocumentId>{root});
}

TEST(Authorisation, EveryRequestKindAsksTheHost) {
    Network net;
    // Grants friend any access to any target, and every other name none.
    net.add("srv", [](const PeerId& p, const AccessTarget&, Access) { return p == "friend"; });
    Client friend_(net, "friend");
    Client stranger(net, "stranger");
    harness::Values v(7);
    DocumentId root = v.doc();
    Bytes content{1, 2};
    net.run("srv", add_commits(root, {new_commit(v.commit(), {}, content)}));
    BlobHash blob = BlobMeta::for_content(content).hash;
    // Taken by friend so that the last two requests name a snapshot that exists; an unknown id
    // would be answered with no such snapshot before access is asked.
    SnapshotId snap = std::get<response::CreateSnapshot>(friend_.ask("srv", request::CreateSnapshot{root})).snapshot;

    std::vector<Request> asks = {
        request::UploadCommits{root, CommitCategory::Content, {}},
        request::FetchMinimalBundles{root},
        request::FetchBlobPart{blob, 0, 2},
        request::CreateSnapshot{root},
        request::SnapshotSymbols{snap},
        request::Listen{snap},
    };
    // The friend's answers need not succeed here, they just must not be refused for access. The
    // empty upload shows that access is asked even when there is nothing to store.
    for (const auto& r : asks) {
        EXPECT_EQ(err_text(stranger.ask("srv", r)), "access denied") << request_kind_name(r);
        EXPECT_NE(err_text(friend_.ask("srv", r)), "access denied") << request_kind_name(r);
    }
    // Only the friend's Listen was registered; the stranger's was refused before it reached that
    // step.
    EXPECT_EQ(net.node("srv").engine.state().listeners().size(), 1u);
}

}  // namespace
}  // namespace norvex::sorvane
