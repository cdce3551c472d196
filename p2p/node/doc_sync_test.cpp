#include "p2p/node/doc_sync.hpp"

#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/testing/log_capture.hpp"
#include "net/quic/quic_endpoint.hpp"
#include "p2p/node/test_support.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/read.hpp"
#include "share/model/test_support.hpp"
#include "share/model/write.hpp"

namespace norvex::p2p {
namespace {

namespace fs = std::filesystem;
namespace am = automerge;
namespace model = share::model;
using namespace std::chrono_literals;
using namespace p2p::testing;
using model::ShareError;

// Where the nodes of a test live: the in-memory network, or QUIC on 127.0.0.1.
class World {
public:
    virtual ~World() = default;
    asio::io_context& io() { return io_; }
    virtual asio::awaitable<std::shared_ptr<net::Endpoint>> endpoint(net::SecretKey key) = 0;

protected:
    asio::io_context io_;
};

class MemWorld final : public World {
public:
    asio::awaitable<std::shared_ptr<net::Endpoint>> endpoint(net::SecretKey key) override {
        co_return net_.add_node(std::move(key));
    }

private:
    net::mem::MemNetwork net_{io_};
};

class QuicWorld final : public World {
public:
    asio::awaitable<std::shared_ptr<net::Endpoint>> endpoint(net::SecretKey key) override {
        net::quic::EndpointOptions o(std::move(key));
        o.bind = {net::DirectAddr(asio::ip::make_address("127.0.0.1"), 0)};
        co_return co_await net::quic::bind_endpoint(io_, std::move(o));
    }
};

// A device: its node, and the share folder of its documents.
struct Device {
    norvex::testing::TempDir dir;
    std::optional<SyncNode> node;

    fs::path share_dir() const { return dir / "share"; }
    fs::path received(const std::string& id) const {
        return model::doc_file_path(share_dir() / model::kReceivedDirName, model::ShareId::require(id));
    }
};

asio::awaitable<void> start(World& w, Device& d, SyncOptions options = {}) {
    auto key = net::SecretKey::generate();
    auto ep = co_await w.endpoint(key.clone());
    d.node.emplace(start_sync_node(std::move(ep), key, options));
    d.node->access_check->install(plain_share_access_check(d.share_dir(), d.node->access_key));
}

using norvex::testing::LogCapture;

const std::string kId = "7d5c1f0e-2b7a-4f1e-9d53-0c2b8f6e4a11";

// One frame: the 8 length bytes, then the body.
Bytes le_frame(const Bytes& body) {
    Bytes out(8);
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(body.size() >> (8 * i));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

model::SharedProject sample(std::size_t papers, const std::string& id = kId) {
    auto p = model::testing::project(id);
    p.papers.clear();
    for (std::size_t i = 0; i < papers; ++i) p.papers.push_back(model::testing::paper("arxiv:" + std::to_string(i)));
    return p;
}

struct WorldParam {
    std::string name;
    std::function<std::unique_ptr<World>()> make;
};

class PlainShare : public ::testing::TestWithParam<WorldParam> {
protected:
    std::unique_ptr<World> world = GetParam().make();
    Device host, joiner;

    void go(std::function<asio::awaitable<void>()> body) {
        run(world->io(), [&]() -> asio::awaitable<void> {
            co_await start(*world, host);
            co_await start(*world, joiner);
            co_await body();
            co_await host.node->router.shutdown();
            co_await joiner.node->router.shutdown();
        }(), 120s);
    }
};

TEST_P(PlainShare, AJoinEqualsTheHostAndFollowsItsEdits) {
    go([&]() -> asio::awaitable<void> {
        auto project = sample(20);
        model::commit_project_doc(host.share_dir(), project);
        auto ticket = co_await publish_share(*host.node, host.share_dir(), kId);
        EXPECT_TRUE(ticket.secret.has_value());
        // The ticket travels as text.
        auto parsed = ShareTicket::parse(ticket.encode());
        auto got = co_await sync_share_from_host(*joiner.node, parsed, joiner.share_dir());
        EXPECT_EQ(got, project);
        auto copy = model::read_project_doc(joiner.share_dir() / model::kReceivedDirName, model::ShareId::require(kId));
        EXPECT_EQ(copy.heads(), host.node->projects->get(kId)->heads());

        project.name = "Renamed";
        project.papers.push_back(model::testing::paper("arxiv:new"));
        model::commit_project_doc(host.share_dir(), project);
        co_await publish_share(*host.node, host.share_dir(), kId);
        SyncStats stats;
        const auto followed = co_await sync_share_from_host(*joiner.node, parsed, joiner.share_dir(), &stats);
        EXPECT_EQ(followed, project);
        EXPECT_GE(stats.rounds, 2u);
        auto again = model::read_project_doc(joiner.share_dir() / model::kReceivedDirName, model::ShareId::require(kId));
        EXPECT_EQ(again.heads(), host.node->projects->get(kId)->heads());
    });
}

// The host encodes the document it serves whole once and keeps that for the next joiner; an
// edit of the served document after a join (on a copy that shares what was kept, as edits are
// made) must reach the next joiner from empty, in its model and in its received copy.
TEST_P(PlainShare, AnEditAfterAJoinReachesTheNextJoinerFromEmpty) {
    go([&]() -> asio::awaitable<void> {
        auto project = sample(20);
        model::commit_project_doc(host.share_dir(), project);
        const auto ticket = co_await publish_share(*host.node, host.share_dir(), kId);
        EXPECT_EQ(co_await sync_share_from_host(*joiner.node, ticket, joiner.share_dir()), project);

        auto served = *host.node->projects->get(kId);
        {
            auto tx = served.transaction();
            tx.put(am::ObjId::root(), "name", am::Scalar::str("Renamed after the first join"));
            tx.commit(1'700'000'000);
        }
        host.node->projects->insert(kId, served);
        Device late;
        co_await start(*world, late);
        const auto got = co_await sync_share_from_host(*late.node, ticket, late.share_dir());
        EXPECT_EQ(got.name, "Renamed after the first join");
        EXPECT_EQ(got.papers, project.papers);
        const auto copy = model::read_project_doc(late.share_dir() / model::kReceivedDirName, model::ShareId::require(kId));
        EXPECT_EQ(copy.heads(), served.heads());
        co_await late.node->router.shutdown();
    });
}

TEST_P(PlainShare, AWrongOrMissingSecretIsRefused) {
    go([&]() -> asio::awaitable<void> {
        model::commit_project_doc(host.share_dir(), sample(3));
        const auto ticket = co_await publish_share(*host.node, host.share_dir(), kId);
        auto wrong = ticket;
        std::array<std::uint8_t, 32> other{};
        other.fill(7);
        wrong.secret = AccessSecret(other);
        auto missing = ticket;
        missing.secret.reset();
        // A ticket for another share of the same host does not open this one.
        auto borrowed = ticket;
        borrowed.secret = share_access_secret(*host.node->access_key, "another-share");
        for (const auto* t : {&wrong, &missing, &borrowed}) {
            auto err = co_await share_error_of(sync_share_from_host(*joiner.node, *t, joiner.share_dir()));
            P2P_CO_ASSERT(err.has_value());
            EXPECT_EQ(err->kind(), ShareError::NotFound);
            EXPECT_STREQ(err->what(), "shared project not found: share not found or revoked");
        }
        EXPECT_FALSE(fs::exists(joiner.received(kId)));
        // What the joiner registered for the id stays empty.
        EXPECT_TRUE(joiner.node->projects->get(kId)->heads().empty());
        // And the real ticket still works.
        co_await sync_share_from_host(*joiner.node, ticket, joiner.share_dir());
        EXPECT_TRUE(fs::exists(joiner.received(kId)));
    });
}

TEST_P(PlainShare, AJoinersChangesNeverReachTheHost) {
    go([&]() -> asio::awaitable<void> {
        model::commit_project_doc(host.share_dir(), sample(2));
        const auto ticket = co_await publish_share(*host.node, host.share_dir(), kId);
        co_await sync_share_from_host(*joiner.node, ticket, joiner.share_dir());
        const auto host_heads = host.node->projects->get(kId)->heads();

        // The joiner edits its copy and syncs again: the host takes none of it.
        auto mine = *joiner.node->projects->get(kId);
        {
            auto tx = mine.transaction();
            tx.put(am::ObjId::root(), "name", am::Scalar::str("taken over"));
            tx.commit(5);
        }
        joiner.node->projects->insert(kId, mine);
        auto got = co_await sync_share_from_host(*joiner.node, ticket, joiner.share_dir());
        EXPECT_EQ(got.name, "taken over");
        EXPECT_EQ(host.node->projects->get(kId)->heads(), host_heads);
        EXPECT_EQ(model::load_project_doc(host.share_dir(), model::ShareId::require(kId)).name, "Reading group");
    });
}

TEST_P(PlainShare, ADocumentOfAnotherShareIsNotSaved) {
    go([&]() -> asio::awaitable<void> {
        // The host serves, under the ticket's id, a document that names another share.
        auto doc = model::testing::doc_with(sample(1, "someone-else"));
        model::write_project_doc(host.share_dir(), model::ShareId::require(kId), doc.save());
        const auto ticket = co_await publish_share(*host.node, host.share_dir(), kId);
        auto err = co_await share_error_of(sync_share_from_host(*joiner.node, ticket, joiner.share_dir()));
        P2P_CO_ASSERT(err.has_value());
        EXPECT_EQ(err->kind(), ShareError::Transport);
        EXPECT_STREQ(err->what(),
                     ("transport error: share transport: remote share_id someone-else does not match ticket id " + kId)
                         .c_str());
        EXPECT_FALSE(fs::exists(joiner.received(kId)));
        EXPECT_FALSE(fs::exists(joiner.share_dir() / model::kReceivedDirName));
    });
}

INSTANTIATE_TEST_SUITE_P(Worlds, PlainShare,
                         ::testing::Values(WorldParam{"Mem", [] { return std::make_unique<MemWorld>(); }},
                                           WorldParam{"Quic", [] { return std::make_unique<QuicWorld>(); }}),
                         [](const auto& param_info) { return param_info.param.name; });

// A node on the in-memory network, for the checks that need only one world.
struct MemDevices {
    MemWorld world;
    Device host, joiner;
};

TEST(PlainShareEdges, IdsThatCannotNameAFileAreRefusedBeforeAnyDial) {
    MemDevices m;
    run(m.world.io(), [&]() -> asio::awaitable<void> {
        co_await start(m.world, m.joiner);
        // A host that is nowhere: a dial would fail as a transport error, not as not found.
        const net::NodeAddr nowhere(net::SecretKey::generate().public_key());
        for (const char* id : {"a/b", ".hidden", "c:d", ""}) {
            // Named: a temporary bound to a reference inside a co_await is destroyed twice by g++ 12.
            const ShareTicket bad{nowhere, id, std::nullopt};
            auto err = co_await share_error_of(sync_share_from_host(*m.joiner.node, bad, m.joiner.share_dir()));
            P2P_CO_ASSERT(err.has_value());
            EXPECT_EQ(err->kind(), ShareError::NotFound) << id;
            EXPECT_FALSE(m.joiner.node->projects->contains(id));
        }
        const ShareTicket fine{nowhere, "fine", std::nullopt};
        auto err = co_await share_error_of(sync_share_from_host(*m.joiner.node, fine, m.joiner.share_dir()));
        P2P_CO_ASSERT(err.has_value());
        EXPECT_EQ(err->kind(), ShareError::Transport);
        EXPECT_EQ(std::string(err->what()).rfind("transport error: share transport: dialing share host: ", 0), 0u)
            << err->what();
        co_await m.joiner.node->router.shutdown();
    }());
}

TEST(PlainShareEdges, PublishingRefusesWhatItCannotServe) {
    MemDevices m;
    run(m.world.io(), [&]() -> asio::awaitable<void> {
        co_await start(m.world, m.host);
        auto colon = co_await share_error_of(publish_share(*m.host.node, m.host.share_dir(), "a:b"));
        EXPECT_TRUE(colon && colon->kind() == ShareError::NotFound && colon->text() == "a:b");
        auto missing = co_await share_error_of(publish_share(*m.host.node, m.host.share_dir(), kId));
        EXPECT_TRUE(missing && missing->kind() == ShareError::NotFound && missing->text() == kId);
        fs::create_directories(m.host.share_dir());
        const auto file = model::doc_file_path(m.host.share_dir(), model::ShareId::require(kId));
        base::write_file_atomic(file, "not a doc");
        auto garbage = co_await share_error_of(publish_share(*m.host.node, m.host.share_dir(), kId));
        EXPECT_TRUE(garbage && garbage->kind() == ShareError::Crdt);
        EXPECT_EQ(m.host.node->projects->size(), 0u);
        fs::remove(file);

        model::commit_project_doc(m.host.share_dir(), sample(1));
        auto first = co_await publish_share(*m.host.node, m.host.share_dir(), kId);
        auto project = sample(2);
        model::commit_project_doc(m.host.share_dir(), project);
        auto second = co_await publish_share(*m.host.node, m.host.share_dir(), kId);
        EXPECT_EQ(first.encode(), second.encode());
        EXPECT_EQ(model::hydrate_project(*m.host.node->projects->get(kId)), project);
        // Without a relay the ticket names the node's direct addresses.
        EXPECT_FALSE(second.host.direct_addrs().empty());
        EXPECT_TRUE(withdraw_share(*m.host.node, kId));
        EXPECT_FALSE(m.host.node->projects->contains(kId));
        co_await m.host.node->router.shutdown();
    }());
}

TEST(PlainShareEdges, TheResponderEndsOnAnEmptyId) {
    LogCapture log;
    MemDevices m;
    run(m.world.io(), [&]() -> asio::awaitable<void> {
        co_await start(m.world, m.host);
        EXPECT_EQ(m.host.node->access_check->debug(), "AccessCheck { set: true }");
        model::commit_project_doc(m.host.share_dir(), sample(1));
        const auto ticket = co_await publish_share(*m.host.node, m.host.share_dir(), kId);
        auto client = co_await m.world.endpoint(net::SecretKey::generate());

        // An empty first frame gets no answer frame.
        {
            auto conn = co_await client->connect(ticket.host, std::string(kSyncAlpn));
            auto bi = co_await conn->open_bi();
            co_await write_frame(bi.send, {});
            auto err = co_await p2p_error_of(read_frame_timed(bi.recv, kSessionFrameCap, 10s));
            EXPECT_TRUE(err.has_value());
            const bool named = co_await net::testing::eventually([&] { return log.saw("initiator sent empty project id"); });
            EXPECT_TRUE(named);
        }

        co_await m.host.node->router.shutdown();
        co_await client->close();
    }());
}

// A stranger's first frame is judged by its announced length before any of it is read: the host
// holds nothing of a peer that has not shown a share id and secret.
TEST(PlainShareEdges, AnOversizedFirstFrameIsRefusedFromItsLength) {
    LogCapture log;
    MemDevices m;
    SyncOptions patient;
    patient.frame_timeout = 120s;  // a host that waited for the body would not give up in the test
    struct Case {
        std::uint64_t announced;
        std::size_t sent;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {kAdmissionFrameCap + 1, 16, "peer sent oversized frame (513 bytes)"},
        {(64u << 20) - 1, 64 * 1024, "peer sent oversized frame (67108863 bytes)"},
    };
    run(m.world.io(), [&]() -> asio::awaitable<void> {
        co_await start(m.world, m.host, patient);
        model::commit_project_doc(m.host.share_dir(), sample(1));
        const auto ticket = co_await publish_share(*m.host.node, m.host.share_dir(), kId);
        auto client = co_await m.world.endpoint(net::SecretKey::generate());
        for (const auto& c : cases) {
            auto conn = co_await client->connect(ticket.host, std::string(kSyncAlpn));
            auto bi = co_await conn->open_bi();
            Bytes head(8);
            for (std::size_t i = 0; i < 8; ++i) head[i] = static_cast<std::uint8_t>(c.announced >> (8 * i));
            head.resize(8 + c.sent, 'x');
            co_await bi.send.write_all(head);
            const bool refused = co_await net::testing::eventually([&] { return log.saw(c.logged); });
            EXPECT_TRUE(refused) << c.logged;
            conn->close(0, "");
        }
        // A first frame as long as the cap still reaches the check (and is refused by it).
        {
            auto conn = co_await client->connect(ticket.host, std::string(kSyncAlpn));
            auto bi = co_await conn->open_bi();
            co_await write_frame(bi.send, Bytes(kAdmissionFrameCap, 'p'));
            const bool refused = co_await net::testing::eventually([&] { return refused_by_peer(*conn); });
            EXPECT_TRUE(refused);
        }
        co_await m.host.node->router.shutdown();
        co_await client->close();
    }());
}

// A host serves a plain-ticket holder from a session copy that it never merges: what the holder
// pushes (its own edits, sent again every session) is dropped, not kept in the copy, and the
// session still ends, with the holder brought up to date.
TEST(PlainShareEdges, AReaderSessionKeepsNothingThePeerPushes) {
    struct Case {
        const char* name;
        bool host_ahead;  // the host has a change the holder lacks
    };
    for (const Case& c : {Case{"the holder ahead only", false}, Case{"both ahead", true}}) {
        SCOPED_TRACE(c.name);
        MemPair p;
        base::rt::WorkerPool pool(1);
        const auto base_doc = model::testing::doc_with(sample(1));
        auto host_doc = base_doc.clone();
        host_doc.set_actor(am::ActorId::random());
        if (c.host_ahead) {
            auto tx = host_doc.transaction();
            tx.put(am::ObjId::root(), "description", am::Scalar::str("from the host"));
            tx.commit(7);
        }
        auto mine = base_doc.clone();
        mine.set_actor(am::ActorId::random());
        {
            auto tx = mine.transaction();
            tx.put(am::ObjId::root(), "name", am::Scalar::str(std::string(256 * 1024, 'n')));
            tx.commit(8);
        }
        auto host_reg = std::make_shared<model::ServedDocs>();
        host_reg->insert(kId, host_doc);
        auto holder_reg = std::make_shared<model::ServedDocs>();
        holder_reg->insert(kId, mine);
        auto served = std::make_shared<SyncSession>(SyncSession{kId, host_doc.clone(), {}});
        auto holder = std::make_shared<SyncSession>(SyncSession{kId, mine.clone(), {}});
        std::optional<P2pError> host_failed, holder_failed;
        run(p.io, [&]() -> asio::awaitable<void> {
            Link link;
            // An opening frame, taken off before the loops start, as a host takes the share id:
            // were the host's loop to read it as a round, the two sides would answer one round
            // apart and, on some random hashes, the host would end while the holder still waits.
            co_await link.open(p, le_frame({}));
            auto ex = co_await asio::this_coro::executor;
            int done = 0;
            asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
                auto opening = co_await p2p_error_of(read_frame_timed(link.server.recv, kSessionFrameCap, 10s));
                EXPECT_FALSE(opening) << opening->what();
                host_failed = co_await p2p_error_of(
                    run_sync_loop(link.server.send, link.server.recv, host_reg, served, SyncLoop{false, false, {}}, pool));
                ++done;
            }, asio::detached);
            asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
                holder_failed = co_await p2p_error_of(run_sync_loop(link.client.send, link.client.recv, holder_reg, holder,
                                                                    SyncLoop{true, true, {}}, pool));
                ++done;
            }, asio::detached);
            co_await net::testing::eventually([&] { return done == 2; }, 120s);
        }(), 180s);
        ASSERT_FALSE(host_failed) << host_failed->what();
        ASSERT_FALSE(holder_failed) << holder_failed->what();
        EXPECT_EQ(served->copy.heads(), host_doc.heads());
        EXPECT_EQ(served->copy.changes().size(), host_doc.changes().size());
        EXPECT_EQ(host_reg->get(kId)->heads(), host_doc.heads());
        // The holder keeps its edit and has everything the host has.
        const auto got = *holder_reg->get(kId);
        for (const auto& h : host_doc.heads()) EXPECT_TRUE(got.change_by_hash(h).has_value());
        EXPECT_EQ(model::hydrate_project(got).name, std::string(256 * 1024, 'n'));
    }
}

TEST(PlainShareEdges, APeerThatNeverRunsOutOfMessagesMeetsTheRoundLimit) {
    MemPair p;
    base::rt::WorkerPool pool(1);
    auto registry = std::make_shared<model::ServedDocs>();
    registry->insert(kId, model::testing::doc_with(sample(1)));
    std::optional<P2pError> ended;
    std::uint32_t rounds = 0;
    run(p.io, [&]() -> asio::awaitable<void> {
        Link link;
        const auto chatter = am::sync::Message{}.encode();
        co_await link.open(p, le_frame(chatter));
        auto session = std::make_shared<SyncSession>(SyncSession{kId, *registry->get(kId), {}});
        auto ex = co_await asio::this_coro::executor;
        bool done = false;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            ended = co_await p2p_error_of(
                run_sync_loop(link.server.send, link.server.recv, registry, session, SyncLoop{}, pool));
            rounds = session->rounds;
            done = true;
            link.server.send.finish();
        }, asio::detached);
        // Every answer read is followed by another message, for ever.
        while (!done) {
            auto answer = co_await p2p_error_of(read_frame_timed(link.client.recv, kSessionFrameCap, 10s));
            if (answer || done) break;
            co_await write_frame(link.client.send, chatter);
        }
        co_await net::testing::eventually([&] { return done; });
    }(), 300s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->message(), "sync did not converge within 10000 rounds");
    EXPECT_EQ(rounds, 10'000u);
    EXPECT_EQ(SyncOptions{}.max_rounds, 10'000u);
    EXPECT_EQ(SyncOptions{}.frame_timeout, 60s);
}

TEST(PlainShareEdges, WithoutACheckNobodyIsServed) {
    MemDevices m;
    run(m.world.io(), [&]() -> asio::awaitable<void> {
        auto key = net::SecretKey::generate();
        m.host.node.emplace(start_sync_node(co_await m.world.endpoint(key.clone()), key));
        EXPECT_EQ(m.host.node->access_check->debug(), "AccessCheck { set: false }");
        co_await start(m.world, m.joiner);
        model::commit_project_doc(m.host.share_dir(), sample(1));
        const auto ticket = co_await publish_share(*m.host.node, m.host.share_dir(), kId);
        auto err = co_await share_error_of(sync_share_from_host(*m.joiner.node, ticket, m.joiner.share_dir()));
        EXPECT_TRUE(err && err->kind() == ShareError::NotFound);
        co_await m.host.node->router.shutdown();
        co_await m.joiner.node->router.shutdown();
    }());
}

TEST(SyncNodeBind, BindingTwiceWithOneKeyGivesOneNodeId) {
    asio::io_context io;
    run(io, [&]() -> asio::awaitable<void> {
        auto key = net::SecretKey::generate();
        BindOptions o;
        o.bind = {net::DirectAddr(asio::ip::make_address("127.0.0.1"), 0)};
        auto a = co_await bind_sync_node(io, {}, key.clone(), o);
        auto b = co_await bind_sync_node(io, {}, key.clone(), o);
        EXPECT_EQ(a.endpoint()->node_id(), key.public_key());
        EXPECT_EQ(b.endpoint()->node_id(), key.public_key());
        EXPECT_EQ(a.endpoint()->relay_status().state, net::RelayStatus::State::None);
        co_await a.router.shutdown();
        co_await b.router.shutdown();
        // A bind that cannot happen is a transport error of the share layer.
        o.bind = {net::DirectAddr(asio::ip::make_address("192.0.2.1"), 1)};
        auto err = co_await share_error_of(bind_sync_node(io, {}, key.clone(), o));
        P2P_CO_ASSERT(err.has_value());
        EXPECT_EQ(err->kind(), ShareError::Transport);
        EXPECT_EQ(std::string(err->what()).rfind("transport error: share transport: binding endpoint failed", 0), 0u)
            << err->what();
    }());
}

// The ports a node picked itself are kept beside its other files and asked for again, so the
// addresses in the tickets it handed out stay good after a restart. The bind is the one the
// application uses (both wildcards, port 0); it sends nothing, so no address outside this
// machine is touched.
TEST(SyncNodeBind, ARestartedNodeBindsThePortsItPickedBefore) {
    asio::io_context io;
    norvex::testing::TempDir dir;
    run(io, [&]() -> asio::awaitable<void> {
        auto key = net::SecretKey::generate();
        BindOptions o;
        o.port_file = dir / kBoundPortsFileName;
        const auto bound = [](const SyncNode& n) { return net::quic::bound_socket_addrs(*n.endpoint()); };

        auto first = co_await bind_sync_node(io, {}, key.clone(), o);
        const auto ports = bound(first);
        P2P_CO_ASSERT(!ports.empty());
        for (const auto& a : ports) EXPECT_NE(a.port(), 0);
        EXPECT_EQ(read_bound_ports(o.port_file), ports);
        co_await first.router.shutdown();

        auto again = co_await bind_sync_node(io, {}, key.clone(), o);
        EXPECT_EQ(bound(again), ports) << "a restart on a free port gets it back";

        // While the first node still holds them, another start gets ports of its own, and the
        // file follows it: the ports it holds are the ones its peers can now reach.
        auto other = co_await bind_sync_node(io, {}, key.clone(), o);
        const auto moved = bound(other);
        P2P_CO_ASSERT(moved.size() == ports.size());
        for (std::size_t i = 0; i < moved.size(); ++i) EXPECT_NE(moved[i].port(), ports[i].port());
        EXPECT_EQ(read_bound_ports(o.port_file), moved);
        co_await other.router.shutdown();
        co_await again.router.shutdown();

        // A damaged file costs nothing but the old ports: the bind goes on and writes a good one.
        base::write_file_atomic(o.port_file, "{\"ports\": [{\"address\": \"not an address\"}]}");
        EXPECT_TRUE(read_bound_ports(o.port_file).empty());
        auto fresh = co_await bind_sync_node(io, {}, key.clone(), o);
        EXPECT_EQ(read_bound_ports(o.port_file), bound(fresh));
        co_await fresh.router.shutdown();

        // A fixed port is not the node's to remember.
        fs::remove(o.port_file);
        BindOptions fixed = o;
        fixed.bind = {ports.front()};
        auto pinned = co_await bind_sync_node(io, {}, key.clone(), fixed);
        EXPECT_EQ(bound(pinned), std::vector<net::DirectAddr>{ports.front()});
        EXPECT_FALSE(fs::exists(o.port_file));
        co_await pinned.router.shutdown();
    }());
}

}  // namespace
}  // namespace norvex::p2p
