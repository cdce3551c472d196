// Sessions between real engine nodes on an in-memory network: a host, members it invited by
// member code, and devices it never invited; each with its own membership engine and files.

#include "p2p/engine/session.hpp"

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/files.hpp"

#include "base/codec/record.hpp"
#include "mintrel/engine.hpp"
#include "mintrel/engine_harness.hpp"
#include "mintrel/events.hpp"
#include "mintrel/records.hpp"
#include "net/blobs/download.hpp"
#include "net/blobs/protocol.hpp"
#include "net/blobs/store.hpp"
#include "net/blobs/ticket.hpp"
#include "net/core/deadline.hpp"
#include "net/core/watch.hpp"
#include "net/mem/mem_network.hpp"
#include "p2p/auth/content.hpp"
#include "p2p/auth/create_project.hpp"
#include "p2p/auth/member_codes.hpp"
#include "p2p/auth/members.hpp"
#include "p2p/engine/blobs.hpp"
#include "p2p/engine/commits.hpp"
#include "p2p/engine/core.hpp"
#include "p2p/engine/create.hpp"
#include "p2p/engine/driver.hpp"
#include "p2p/engine/frame_buffer.hpp"
#include "p2p/engine/host_sync.hpp"
#include "p2p/engine/invites.hpp"
#include "p2p/engine/kv_writer.hpp"
#include "p2p/engine/refresh.hpp"
#include "p2p/engine/state_files.hpp"
#include "p2p/engine/test_support.hpp"
#include "p2p/node/binding.hpp"
#include "p2p/node/error.hpp"
#include "p2p/node/test_support.hpp"
#include "p2p/node/tickets.hpp"
#include "share/model/share_error.hpp"
#include "sorvane/records.hpp"

namespace norvex::p2p {
namespace {

using namespace std::chrono_literals;
using testing::Device;
using testing::edit;

const std::string kProject = "proj";

std::optional<std::string> read_key(const automerge::Document& d, const std::string& key) {
    auto v = d.get(automerge::ObjId::root(), key);
    if (!v) return std::nullopt;
    const auto* s = std::get_if<automerge::Scalar>(&*v);
    if (!s) return std::nullopt;
    const auto* t = std::get_if<std::string>(&s->data);
    if (!t) return std::nullopt;
    return *t;
}

// What an awaited operation threw, as its text; none when it succeeded.
template <typename T>
asio::awaitable<std::optional<std::string>> failure_of(asio::awaitable<T> aw) {
    try {
        co_await std::move(aw);
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
    co_return std::nullopt;
}

// What a scripted responder does with an accepted connection instead of serving it.
using HostScript = std::function<asio::awaitable<void>(std::shared_ptr<net::Connection>)>;

struct Peer {
    explicit Peer(asio::io_context& io) : dev(io) {}
    Device dev;
    std::shared_ptr<net::Endpoint> endpoint;
    std::shared_ptr<EngineNode> node;
    std::optional<net::Router> router;
    // What the responder's session ended with, last first.
    std::shared_ptr<std::vector<std::string>> served_errors = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::size_t> served = std::make_shared<std::size_t>(0);
    // Set: this peer answers sessions by the script, not as the engine would.
    std::shared_ptr<HostScript> script = std::make_shared<HostScript>();
    // Set: this peer answers blob connections by the script instead of through the gate.
    std::shared_ptr<HostScript> blob_script = std::make_shared<HostScript>();
};

class BlobsOrScript final : public net::ProtocolHandler {
public:
    explicit BlobsOrScript(Peer& p) : gated_(std::make_shared<GatedBlobs>(p.node)), script_(p.blob_script) {}
    std::string debug_name() const override { return "BlobsOrScript"; }
    asio::awaitable<void> accept(std::shared_ptr<net::Connection> conn) override {
        if (*script_) {
            co_await (*script_)(std::move(conn));
        } else {
            co_await gated_->accept(std::move(conn));
        }
    }

private:
    std::shared_ptr<GatedBlobs> gated_;
    std::shared_ptr<HostScript> script_;
};

class ServeRecorder final : public net::ProtocolHandler {
public:
    ServeRecorder(Peer& p, SessionOptions o)
        : node_(p.node), errors_(p.served_errors), served_(p.served), script_(p.script), options_(o) {}
    std::string debug_name() const override { return "ServeRecorder"; }
    asio::awaitable<void> accept(std::shared_ptr<net::Connection> conn) override {
        std::optional<std::string> error;
        try {
            if (*script_) {
                co_await (*script_)(std::move(conn));
            } else {
                co_await serve_sorvane_session(node_, std::move(conn), options_);
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (error) errors_->push_back(*error);
        ++*served_;
    }

private:
    std::shared_ptr<EngineNode> node_;
    std::shared_ptr<std::vector<std::string>> errors_;
    std::shared_ptr<std::size_t> served_;
    std::shared_ptr<HostScript> script_;
    SessionOptions options_;
};

struct SessionTest : ::testing::Test {
    asio::io_context io;
    net::mem::MemNetwork net{io};
    std::vector<std::unique_ptr<Peer>> peers;
    HostSyncOptions options;
    testing::LogCapture logs;

    SessionTest() {
        options.dial_deadline = 300ms;
        options.session.frame_timeout = 20s;
        options.session.close_wait = 5s;
    }

    Peer& add_peer(EngineStateOptions state = {}) {
        auto p = std::make_unique<Peer>(io);
        auto& peer = *p;
        testing::run(io, [&]() -> asio::awaitable<void> {
            peer.endpoint = net.add_node(peer.dev.device.clone());
            peer.node = co_await peer.dev.load(std::move(state));
            spawn_router(peer);
        }());
        peers.push_back(std::move(p));
        return peer;
    }

    void spawn_router(Peer& peer) {
        peer.router.emplace(net::RouterBuilder(peer.endpoint)
                                .accept(std::string(kSorvaneAlpn), std::make_shared<ServeRecorder>(peer, options.session))
                                .accept(std::string(net::blobs::kBlobsAlpn), std::make_shared<BlobsOrScript>(peer))
                                .spawn());
    }

    // Stops the peer as a shutdown does and starts it again from its files.
    void restart(Peer& peer) {
        testing::run(io, [&]() -> asio::awaitable<void> {
            co_await peer.router->shutdown();
            co_await testing::close_node(*peer.node);
            peer.endpoint = net.add_node(peer.dev.device.clone());
            peer.node = co_await peer.dev.load();
            co_await startup_refresh_projects(*peer.node);
            spawn_router(peer);
        }());
    }

    void TearDown() override {
        testing::run(io, [&]() -> asio::awaitable<void> {
            for (auto& p : peers) {
                if (p->router) co_await p->router->shutdown();
                co_await testing::close_node(*p->node);
            }
        }());
    }

    // A hosts the project with one edit.
    void host(Peer& a) {
        testing::run(io, [&]() -> asio::awaitable<void> {
            automerge::Document doc;
            edit(doc, "title", "from A");
            co_await create_project(a.dev.auth, kProject);
            co_await create_engine_doc(*a.node, kProject, doc);
        }());
    }

    std::string invite(Peer& host_peer, Peer& member, mintrel::Access level) {
        return testing::run(io, [&]() -> asio::awaitable<std::string> {
            const auto code = member_code_text(co_await local_contact_card_bytes(member.dev.auth));
            co_return co_await add_member_by_code(*host_peer.node, host_peer.endpoint->node_addr(), kProject, code,
                                                  level);
        }());
    }

    std::optional<std::string> accept(Peer& p, const std::string& ticket, bool* parked = nullptr) {
        return testing::run(io, [&]() -> asio::awaitable<std::optional<std::string>> {
            try {
                auto out = co_await accept_invite_on_node(*p.node, *p.endpoint, ticket, options);
                if (parked) *parked = out.parked;
            } catch (const std::exception& e) {
                co_return std::string(e.what());
            }
            co_return std::nullopt;
        }());
    }

    std::optional<std::string> sync(Peer& p) {
        return testing::run(io, failure_of(sync_received_project(*p.node, *p.endpoint, kProject, options)));
    }

    std::optional<automerge::Document> doc_of(Peer& p) { return testing::run(io, registered_project_doc(*p.node, kProject)); }

    // What the peer's engine still has running: 0 once every story it began has ended.
    std::size_t running_in_engine(Peer& p) {
        return testing::run(io, [&]() -> asio::awaitable<std::size_t> {
            auto held = co_await lock_engine(*p.node);
            co_return co_await with_core(*p.node, held,
                                         [](EngineCore& core) { return core.engine->pending_task_count(); });
        }());
    }
    sorvane::DocumentId engine_doc_of(Peer& p) {
        return testing::run(io, [&]() -> asio::awaitable<sorvane::DocumentId> {
            auto held = co_await lock_engine(*p.node);
            co_return co_await with_core(*p.node, held,
                                         [](EngineCore& core) { return core.registry.at(kProject).engine_doc; });
        }());
    }

    // A host and a member that synced once, the host then one edit ahead: what the member's
    // engine runs when idle, and its document in the engine.
    struct BehindByOne {
        Peer& host;
        Peer& member;
        std::size_t idle;
        sorvane::DocumentId engine_doc;
    };
    BehindByOne member_behind_by_one_edit() {
        auto& a = add_peer();
        auto& b = add_peer();
        host(a);
        EXPECT_EQ(accept(b, invite(a, b, mintrel::Access::Edit)), std::nullopt);
        EXPECT_EQ(sync(b), std::nullopt);
        BehindByOne out{a, b, running_in_engine(b), engine_doc_of(b)};
        local_edit(a, "later", "from A");
        return out;
    }

    void local_edit(Peer& p, const std::string& key, const std::string& value) {
        auto d = doc_of(p);
        ASSERT_TRUE(d);
        edit(*d, key, value);
        ASSERT_TRUE(testing::run(io, merge_into_project_doc(*p.node, kProject, *d)));
    }

    // `n` edits, each a change of its own, merged into the peer's project document at once.
    void edits(Peer& p, std::size_t n, const std::string& prefix) {
        auto d = doc_of(p);
        ASSERT_TRUE(d);
        for (std::size_t i = 0; i < n; ++i) edit(*d, prefix + std::to_string(i % 7), prefix + std::to_string(i));
        ASSERT_TRUE(testing::run(io, merge_into_project_doc(*p.node, kProject, *d)));
    }

    bool knows_member(Peer& at, Peer& who) {
        const auto id = who.dev.auth->member_id();
        return testing::run(io, at.dev.auth->with_engine([id](mintrel::Mintrel& m) {
            return m.get_agent(mintrel::Identifier{id}).has_value();
        }));
    }
};

TEST_F(SessionTest, EditorsEditsConvergeBothWays) {
    auto& a = add_peer();
    auto& b = add_peer();
    host(a);
    const auto ticket = invite(a, b, mintrel::Access::Edit);
    bool parked = true;
    ASSERT_EQ(accept(b, ticket, &parked), std::nullopt);
    EXPECT_FALSE(parked);
    EXPECT_TRUE(b.node->parked_invites().empty());
    ASSERT_TRUE(b.dev.auth->find_project(kProject));

    ASSERT_EQ(sync(b), std::nullopt);
    auto got = doc_of(b);
    ASSERT_TRUE(got);
    EXPECT_EQ(read_key(*got, "title"), "from A");

    local_edit(b, "note", "from B");
    local_edit(a, "title", "A again");
    ASSERT_EQ(sync(b), std::nullopt);
    auto at_a = doc_of(a);
    auto at_b = doc_of(b);
    ASSERT_TRUE(at_a && at_b);
    EXPECT_EQ(read_key(*at_a, "note"), "from B");
    EXPECT_EQ(read_key(*at_b, "title"), "A again");
    EXPECT_EQ(at_a->heads(), at_b->heads());
    // The host knows which member the peer speaks for.
    EXPECT_EQ(a.node->peer_member(b.endpoint->node_id()), b.dev.auth->member_id());
    EXPECT_TRUE(a.served_errors->empty());
}

// Which member a peer speaks for outlives a restart on both sides, however many sessions came
// since: the first meeting writes it, and meeting again under the same member needs no write.
TEST_F(SessionTest, APeersMemberIsKeptAcrossSessionsAndRestarts) {
    auto& a = add_peer();
    auto& b = add_peer();
    host(a);
    ASSERT_EQ(accept(b, invite(a, b, mintrel::Access::Edit)), std::nullopt);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(sync(b), std::nullopt);
    restart(a);
    restart(b);
    EXPECT_EQ(a.node->peer_member(b.endpoint->node_id()), b.dev.auth->member_id());
    EXPECT_EQ(b.node->peer_member(a.endpoint->node_id()), a.dev.auth->member_id());
}

// The host hears of a project exactly when a member's session stored changes into it: that is
// what wakes its share pass. A session that brings nothing, and a reader's, say nothing.
TEST_F(SessionTest, TheHostIsToldWhenAMembersSessionStoredChanges) {
    auto& a = add_peer();
    auto& editor = add_peer();
    auto& reader = add_peer();
    host(a);
    std::vector<std::string> told;
    a.node->set_changes_listener([&](const std::string& project) { told.push_back(project); });
    ASSERT_EQ(accept(editor, invite(a, editor, mintrel::Access::Edit)), std::nullopt);
    ASSERT_EQ(accept(reader, invite(a, reader, mintrel::Access::Read)), std::nullopt);
    ASSERT_EQ(sync(editor), std::nullopt);
    ASSERT_EQ(sync(reader), std::nullopt);
    told.clear();  // the invites' first sessions carry membership records, not the document

    struct Step {
        const char* name;
        Peer* member;
        const char* edit;  // none: the member syncs with nothing new
        std::size_t told;
    };
    const std::vector<Step> steps = {
        {"editor with nothing new", &editor, nullptr, 0},
        {"editor's edit", &editor, "from the editor", 1},
        {"editor again with nothing new", &editor, nullptr, 1},
        {"reader's upload", &reader, "from the reader", 1},
        {"host's own edit fetched by the editor", &editor, nullptr, 1},
    };
    for (const auto& st : steps) {
        if (st.edit) local_edit(*st.member, "note", st.edit);
        if (std::string(st.name).rfind("host's", 0) == 0) local_edit(a, "title", "A again");
        ASSERT_EQ(sync(*st.member), std::nullopt) << st.name;
        EXPECT_EQ(told.size(), st.told) << st.name;
    }
    EXPECT_EQ(told, std::vector<std::string>{kProject});
}

// The host takes in what a session stored before it acknowledges, and a session that stored
// nothing leaves it nothing to take in, but a refresh that failed before is tried again by the
// next session all the same: here the host's document was lost and its refresh marked failed,
// and a member that brings nothing new still leaves the host with the whole history again.
TEST_F(SessionTest, AHostSkipsItsRefreshOnlyWhereItHasNothingToTakeIn) {
    auto& a = add_peer();
    auto& b = add_peer();
    host(a);
    ASSERT_EQ(accept(b, invite(a, b, mintrel::Access::Edit)), std::nullopt);
    local_edit(a, "title", "A again");
    ASSERT_EQ(sync(b), std::nullopt);
    const auto heads = doc_of(b)->heads();
    ASSERT_EQ(doc_of(a)->heads(), heads);

    auto lose = [](EngineCore& core) {
        auto& r = core.registry.at(kProject);
        r.doc = automerge::Document();
        r.change_commits = {};
        r.applied_commits = {};
        r.seals.clear();
        r.refreshed_at.reset();
        r.refresh_failed = true;
    };
    testing::run(io, [&]() -> asio::awaitable<void> {
        auto held = co_await lock_engine(*a.node);
        co_await with_core(*a.node, held, lose);
    }());
    ASSERT_EQ(sync(b), std::nullopt);
    EXPECT_EQ(doc_of(a)->heads(), heads);
    EXPECT_EQ(doc_of(b)->heads(), heads);
    const bool failed = testing::run(io, [&]() -> asio::awaitable<bool> {
        auto held = co_await lock_engine(*a.node);
        co_return co_await with_core(*a.node, held,
                                     [](EngineCore& core) { return core.registry.at(kProject).refresh_failed; });
    }());
    EXPECT_FALSE(failed);

    // A session the host skips its refresh for leaves nothing behind that the next one, which
    // does store something, would take in wrongly: the host's own edit stays, the member's
    // arrives, and both ends agree.
    local_edit(a, "title", "A once more");
    ASSERT_EQ(sync(b), std::nullopt);
    local_edit(b, "note", "from B");
    ASSERT_EQ(sync(b), std::nullopt);
    const auto at_a = doc_of(a);
    const auto at_b = doc_of(b);
    ASSERT_TRUE(at_a && at_b);
    EXPECT_EQ(read_key(*at_a, "title"), "A once more");
    EXPECT_EQ(read_key(*at_a, "note"), "from B");
    EXPECT_EQ(at_a->heads(), at_b->heads());
}

// Only members with Read or more get a session. A device the host never invited, and a member
// that holds only Relay (invited so, or an editor demoted since), is refused after its hello:
// nothing it sent is taken in, nothing of it is stored, and the project stays as it was.
TEST_F(SessionTest, ADeviceWithoutReadIsRefusedWithNothingTakenIn) {
    struct Case {
        const char* name;
        // Makes `x` what the row says; returns the ticket it then holds.
        std::function<std::string(Peer& a, Peer& b, Peer& x)> prepare;
        bool sync_only;  // the refused call is a sync of a project `x` already has
    };
    const std::vector<Case> cases = {
        // X holds a real ticket (B's is the same text) but no role.
        {"never invited", [&](Peer& a, Peer& b, Peer&) { return invite(a, b, mintrel::Access::Edit); }, false},
        {"invited with Relay only", [&](Peer& a, Peer&, Peer& x) { return invite(a, x, mintrel::Access::Relay); },
         false},
        {"an editor demoted to Relay",
         [&](Peer& a, Peer&, Peer& x) {
             const auto ticket = invite(a, x, mintrel::Access::Edit);
             EXPECT_EQ(accept(x, ticket), std::nullopt);
             EXPECT_EQ(sync(x), std::nullopt);
             testing::run(io, change_member_role(*a.node, kProject, x.dev.auth->member_id(), mintrel::Access::Relay));
             // What it writes now must never reach the project.
             local_edit(x, "note", "from a relay member");
             return ticket;
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& a = add_peer();
        auto& b = add_peer();
        auto& x = add_peer();
        host(a);
        const auto ticket = c.prepare(a, b, x);
        const bool known = knows_member(a, x);
        const auto peer_before = a.node->peer_member(x.endpoint->node_id());
        const auto heads_before = doc_of(a)->heads();
        const auto store_of_a = [&] {
            return testing::run(io, [&]() -> asio::awaitable<sorvane::KvMap> {
                auto held = co_await lock_engine(*a.node);
                co_return a.node->core(*held).store.to_map();
            }());
        };
        const auto store_before = store_of_a();
        const auto registry_file = a.dev.engine_dir() / kRegistryFileName;
        const auto state_file = a.dev.tmp / "mintrel" / kStateFileName;
        const auto registry_before = testing::read_bytes(registry_file);
        const auto state_before = testing::read_bytes(state_file);
        const auto served_before = *a.served;

        auto error = testing::run(io, [&]() -> asio::awaitable<std::optional<P2pError>> {
            try {
                if (c.sync_only) {
                    co_await sync_received_project(*x.node, *x.endpoint, kProject, options);
                } else {
                    co_await accept_invite_on_node(*x.node, *x.endpoint, ticket, options);
                }
            } catch (const P2pError& e) {
                co_return e;
            }
            co_return std::nullopt;
        }());
        const auto* host_error = error ? error->find<HostError>() : nullptr;
        EXPECT_TRUE(host_error && host_error->kind == HostError::Kind::Refused)
            << (error ? error->what() : "admitted");
        // A new project is rolled back on X; one it had stays.
        EXPECT_EQ(doc_of(x).has_value(), c.sync_only);
        // On A: the session ended as a refusal, and neither the card, the events, the node nor
        // anything uploaded reached the membership, the peer map, the engine or the project.
        testing::run(io, testing::until([&] { return *a.served > served_before; }));
        EXPECT_TRUE(a.served_errors->empty()) << a.served_errors->front();
        EXPECT_EQ(knows_member(a, x), known);
        EXPECT_EQ(a.node->peer_member(x.endpoint->node_id()), peer_before);
        EXPECT_EQ(doc_of(a)->heads(), heads_before);
        EXPECT_EQ(read_key(*doc_of(a), "note"), std::nullopt);
        EXPECT_TRUE(store_of_a() == store_before);
        EXPECT_EQ(testing::read_bytes(registry_file), registry_before);
        EXPECT_EQ(testing::read_bytes(state_file), state_before);
    }
}

TEST_F(SessionTest, AReadersUploadsNeverReachTheProject) {
    auto& a = add_peer();
    auto& d = add_peer();
    host(a);
    ASSERT_EQ(accept(d, invite(a, d, mintrel::Access::Read)), std::nullopt);
    ASSERT_EQ(sync(d), std::nullopt);
    const auto before = doc_of(a)->heads();
    local_edit(d, "note", "from a reader");
    // The reader's session goes through; what it uploaded stays in its private copy.
    EXPECT_EQ(sync(d), std::nullopt);
    EXPECT_EQ(doc_of(a)->heads(), before);
    EXPECT_EQ(read_key(*doc_of(a), "note"), std::nullopt);
    EXPECT_EQ(read_key(*doc_of(d), "title"), "from A");
}

// What was written before a member was added is sealed under keys it never held; the invite
// seals that history again, so the member reads all of it, and the older seals it cannot open
// count as no missing content.
TEST_F(SessionTest, ASecondMemberReadsWhatWasWrittenBeforeIt) {
    auto& a = add_peer();
    auto& b = add_peer();
    auto& d = add_peer();
    host(a);
    const auto ticket = invite(a, b, mintrel::Access::Edit);
    ASSERT_EQ(accept(b, ticket), std::nullopt);
    ASSERT_EQ(sync(b), std::nullopt);
    local_edit(b, "note", "from B");
    ASSERT_EQ(sync(b), std::nullopt);
    invite(a, d, mintrel::Access::Read);
    ASSERT_EQ(accept(d, ticket), std::nullopt);
    ASSERT_EQ(sync(d), std::nullopt);
    auto got = doc_of(d);
    ASSERT_TRUE(got);
    EXPECT_EQ(read_key(*got, "title"), "from A");
    EXPECT_EQ(read_key(*got, "note"), "from B");
    EXPECT_EQ(got->heads(), doc_of(a)->heads());
    const auto again = testing::run(io, sync_received_project(*d.node, *d.endpoint, kProject, options));
    EXPECT_TRUE(again.decrypt_failures.empty()) << again.decrypt_failures.size();
    EXPECT_GT(again.opened_elsewhere, 0u);
    // Whole for every reader now: neither another flush nor the same invite again seals anything.
    EXPECT_EQ(testing::run(io, reseal_for_current_readers(*a.node, kProject)), 0u);
    EXPECT_EQ(invite(a, d, mintrel::Access::Read), ticket);
    EXPECT_EQ(testing::run(io, reseal_for_current_readers(*a.node, kProject)), 0u);
}

// A member that sealed an edit before it heard of a newer member brings it to the host later:
// the host seals it again when it next flushes, at the start of the newer member's next session.
TEST_F(SessionTest, AnEditSealedBeforeAMemberJoinedReachesItAtItsNextSync) {
    auto& a = add_peer();
    auto& b = add_peer();
    auto& d = add_peer();
    host(a);
    const auto ticket = invite(a, b, mintrel::Access::Edit);
    ASSERT_EQ(accept(b, ticket), std::nullopt);
    ASSERT_EQ(sync(b), std::nullopt);
    local_edit(b, "note", "sealed early");
    testing::run(io, add_commits_to_doc(*b.node, kProject));
    invite(a, d, mintrel::Access::Read);
    ASSERT_EQ(accept(d, ticket), std::nullopt);
    ASSERT_EQ(sync(d), std::nullopt);
    EXPECT_EQ(read_key(*doc_of(d), "note"), std::nullopt);
    ASSERT_EQ(sync(b), std::nullopt);

    auto caught_up = testing::run(io, sync_received_project(*d.node, *d.endpoint, kProject, options));
    EXPECT_TRUE(caught_up.decrypt_failures.empty()) << caught_up.decrypt_failures.size();
    EXPECT_EQ(read_key(*doc_of(d), "note"), "sealed early");
    EXPECT_EQ(doc_of(d)->heads(), doc_of(a)->heads());
}

// A member added late and then revoked keeps what it read, the older history included, and
// opens nothing written after the revocation, nor the history sealed again for a later member.
TEST_F(SessionTest, ALateMemberRevokedKeepsTheHistoryAndOpensNothingNewer) {
    auto& a = add_peer();
    auto& b = add_peer();
    auto& d = add_peer();
    auto& e = add_peer();
    host(a);
    const auto ticket = invite(a, b, mintrel::Access::Edit);
    ASSERT_EQ(accept(b, ticket), std::nullopt);
    local_edit(b, "note", "from B");
    ASSERT_EQ(sync(b), std::nullopt);
    invite(a, d, mintrel::Access::Read);
    ASSERT_EQ(accept(d, ticket), std::nullopt);
    ASSERT_EQ(sync(d), std::nullopt);

    testing::run(io, revoke_member_with_rotation(a.dev.auth, kProject, d.dev.auth->member_id()));
    local_edit(a, "later", "after the revocation");
    invite(a, e, mintrel::Access::Read);
    ASSERT_EQ(accept(e, ticket), std::nullopt);
    ASSERT_EQ(sync(e), std::nullopt);
    EXPECT_EQ(read_key(*doc_of(e), "note"), "from B");
    EXPECT_EQ(read_key(*doc_of(e), "later"), "after the revocation");

    auto refused = sync(d);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("host refused"), std::string::npos) << *refused;
    auto kept = doc_of(d);
    ASSERT_TRUE(kept);
    EXPECT_EQ(read_key(*kept, "title"), "from A");
    EXPECT_EQ(read_key(*kept, "note"), "from B");
    EXPECT_EQ(read_key(*kept, "later"), std::nullopt);

    // Even holding every commit and event the host has, the revoked member opens only what was
    // sealed while it was a member.
    auto everything = testing::run(io, [&]() -> asio::awaitable<std::pair<std::vector<Bytes>, Bytes>> {
        auto held = co_await lock_engine(*a.node);
        auto& core = a.node->core(*held);
        auto loaded = run_story_as<sorvane::DocLoaded>(core, sorvane::load_doc(core.registry.at(kProject).engine_doc),
                                                       std::nullopt, "load_doc");
        std::vector<Bytes> sealed;
        for (auto& item : *loaded.items) {
            if (auto* commit = std::get_if<sorvane::LoadedCommit>(&item)) sealed.push_back(commit->contents);
        }
        held.reset();
        const auto to_id = d.dev.auth->member_id();
        auto collect = [to_id](mintrel::Mintrel& m) {
            return mintrel::harness::encode_events(mintrel::harness::events_for(m, mintrel::Identifier{to_id}, nullptr));
        };
        co_return std::make_pair(std::move(sealed), co_await a.dev.auth->with_engine(std::move(collect)));
    }());
    testing::run(io, d.dev.auth->with_engine([events = everything.second](mintrel::Mintrel& m) {
        m.ingest_unsorted_static_events(mintrel::harness::decode_events(events));
    }));
    auto opened = testing::run(io, decrypt_contents_for_doc(d.dev.auth, kProject, everything.first));
    std::set<std::string> read;
    for (const auto& o : opened) {
        if (const auto* plain = std::get_if<Bytes>(&o)) {
            automerge::Document one;
            one.apply_changes({automerge::Change::decode(*plain)});
            for (const auto& key : {"title", "note", "later"}) {
                if (one.get(automerge::ObjId::root(), key)) read.insert(key);
            }
        }
    }
    EXPECT_EQ(read, (std::set<std::string>{"title", "note"}));
}

TEST_F(SessionTest, AnInviteWaitsWhileTheHostIsAway) {
    auto& a = add_peer();
    auto& b = add_peer();
    host(a);
    const auto ticket = invite(a, b, mintrel::Access::Edit);
    net.set_link(a.endpoint->node_id(), b.endpoint->node_id(), net::mem::Link::Blackhole);
    bool parked = false;
    ASSERT_EQ(accept(b, ticket, &parked), std::nullopt);
    EXPECT_TRUE(parked);
    EXPECT_EQ(b.node->parked_invite(kProject), ticket);
    EXPECT_FALSE(b.dev.auth->find_project(kProject));
    EXPECT_TRUE(doc_of(b));
    // Still away: the invite stays.
    EXPECT_TRUE(sync(b));
    EXPECT_EQ(b.node->parked_invite(kProject), ticket);

    net.set_link(a.endpoint->node_id(), b.endpoint->node_id(), net::mem::Link::Up);
    ASSERT_EQ(sync(b), std::nullopt);
    EXPECT_FALSE(b.node->parked_invite(kProject));
    EXPECT_TRUE(b.node->parked_invites().empty());
    EXPECT_TRUE(b.dev.auth->find_project(kProject));
    EXPECT_EQ(read_key(*doc_of(b), "title"), "from A");
}

// A second invite for a project B already has, with its engine document, that the accept
// refuses: B keeps the host and the membership record it had, and still syncs with A.
TEST_F(SessionTest, ARefusedSecondInviteKeepsTheKnownHost) {
    struct Case {
        const char* name;
        bool other_membership_doc;
        // The forged invite's host: a device without the project, or a member that serves it.
        bool host_is_member;
        std::string error;
    };
    const std::vector<Case> cases = {
        // C does not have the project and refuses.
        {"a host without the project", false, false, "host refused"},
        // C serves the project to B; only the membership document gives the invite away.
        {"another membership document from a host that serves", true, true,
         "invite mintrel doc does not match known project " + kProject},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto& a = add_peer();
        auto& b = add_peer();
        auto& c = add_peer();
        host(a);
        const auto ticket = invite(a, b, mintrel::Access::Edit);
        ASSERT_EQ(accept(b, ticket, nullptr), std::nullopt);
        const auto recorded = b.dev.auth->find_project(kProject);
        ASSERT_TRUE(recorded);
        auto forged = InviteTicket::parse(ticket);
        forged.host = c.endpoint->node_addr();
        if (k.host_is_member) {
            ASSERT_EQ(accept(c, invite(a, c, mintrel::Access::Edit)), std::nullopt);
            ASSERT_EQ(sync(c), std::nullopt);
        }
        if (k.other_membership_doc) {
            // The membership document of another project A hosts.
            testing::run(io, create_project(a.dev.auth, "other"));
            const auto other = a.dev.auth->find_project("other");
            ASSERT_TRUE(other);
            ASSERT_NE(other->membership_doc_id, recorded->membership_doc_id);
            forged.membership_doc_id = other->membership_doc_id;
        }
        const auto served_by_c = *c.served;
        const auto error = accept(b, forged.encode(), nullptr);
        EXPECT_TRUE(error && error->find(k.error) != std::string::npos) << error.value_or("accepted");
        // C was asked (the forged host is not skipped).
        testing::run(io, testing::until([&] { return *c.served > served_by_c; }));
        EXPECT_EQ(b.dev.auth->find_project(kProject), recorded);
        const auto known_host = testing::run(io, [&]() -> asio::awaitable<std::optional<net::NodeAddr>> {
            auto held = co_await lock_engine(*b.node);
            co_return b.node->core(*held).registry.at(kProject).host.addr;
        }());
        ASSERT_TRUE(known_host);
        EXPECT_EQ(known_host->id().hex(), a.endpoint->node_id().hex());
        EXPECT_EQ(*known_host, a.endpoint->node_addr());
        // B still reaches A.
        local_edit(a, "title", "from A again");
        ASSERT_EQ(sync(b), std::nullopt);
        EXPECT_EQ(read_key(*doc_of(b), "title"), "from A again");
    }
}

TEST_F(SessionTest, ARevokedMemberIsRefusedAfterwards) {
    auto& a = add_peer();
    auto& b = add_peer();
    host(a);
    ASSERT_EQ(accept(b, invite(a, b, mintrel::Access::Edit)), std::nullopt);
    ASSERT_EQ(sync(b), std::nullopt);
    testing::run(io, revoke_member_with_rotation(a.dev.auth, kProject, b.dev.auth->member_id()));
    auto error = sync(b);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("host refused"), std::string::npos) << *error;
}

Bytes pdf_bytes(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

template <typename T>
asio::awaitable<std::optional<P2pError>> p2p_failure(asio::awaitable<T> aw) {
    try {
        co_await std::move(aw);
    } catch (const P2pError& e) {
        co_return e;
    }
    co_return std::nullopt;
}

TEST_F(SessionTest, AMembersFetchedPdfIsCheckedCappedAndStoredEncrypted) {
    auto& a = add_peer();
    auto& b = add_peer();
    auto& e = add_peer();
    host(a);
    ASSERT_EQ(accept(b, invite(a, b, mintrel::Access::Edit)), std::nullopt);
    ASSERT_EQ(accept(e, invite(a, e, mintrel::Access::Read)), std::nullopt);
    const auto pdf = pdf_bytes(70'000);
    const auto ticket = testing::run(io, add_blob(*a.node, a.endpoint->node_addr(), kProject, pdf));
    const auto hash = net::blobs::BlobTicket::parse(ticket).hash;
    const auto size = *testing::run(io, a.node->blob_store->size_of(hash));
    // The members learn the key the blob was sealed under with their next sync.
    ASSERT_EQ(sync(b), std::nullopt);
    ASSERT_EQ(sync(e), std::nullopt);

    // One byte under the cap: refused while downloading, and nothing complete stays.
    auto under = testing::run(io, p2p_failure(fetch_blob(*e.node, *e.endpoint, kProject, ticket, size - 1)));
    ASSERT_TRUE(under);
    ASSERT_TRUE(under->find<BlobFetchError>()) << under->what();
    EXPECT_EQ(under->find<BlobFetchError>()->kind, BlobFetchError::Kind::TooLarge);
    EXPECT_NE(testing::run(io, e.node->blob_store->status(hash)), net::blobs::BlobStatus::Complete);

    EXPECT_EQ(testing::run(io, fetch_blob(*b.node, *b.endpoint, kProject, ticket, size)), pdf);
    // Kept as the ciphertext that hashes to the ticket's name, never as the PDF.
    const auto stored = testing::run(io, b.node->blob_store->get_bytes(hash));
    EXPECT_NE(stored, pdf);
    EXPECT_EQ(net::blobs::Hash::of(stored), hash);
    // Local now: read again with the link down.
    net.set_link(a.endpoint->node_id(), b.endpoint->node_id(), net::mem::Link::Down);
    EXPECT_EQ(testing::run(io, fetch_blob(*b.node, *b.endpoint, kProject, ticket, size)), pdf);
    auto local_under = testing::run(io, p2p_failure(read_local_blob(*b.node, kProject, ticket, size - 1)));
    ASSERT_TRUE(local_under && local_under->find<BlobFetchError>());
    EXPECT_EQ(local_under->find<BlobFetchError>()->kind, BlobFetchError::Kind::TooLarge);
}

TEST_F(SessionTest, ADeviceNotAdmittedGetsNoBlob) {
    auto& a = add_peer();
    auto& c = add_peer();
    host(a);
    const auto ticket = testing::run(io, add_blob(*a.node, a.endpoint->node_addr(), kProject, pdf_bytes(1000)));
    const auto hash = net::blobs::BlobTicket::parse(ticket).hash;
    // C's own fetch does not even dial a provider it has no reason to trust.
    auto own = testing::run(io, p2p_failure(fetch_blob(*c.node, *c.endpoint, kProject, ticket, 1 << 20)));
    ASSERT_TRUE(own);
    EXPECT_NE(std::string(own->what()).find("neither the project's host"), std::string::npos) << own->what();
    // Asking the provider directly, announcing nothing (eight zero bytes): refused.
    auto direct = testing::run(io, [&]() -> asio::awaitable<std::optional<std::string>> {
        auto conn = co_await c.endpoint->connect(a.endpoint->node_addr(), std::string(net::blobs::kBlobsAlpn));
        auto announce = co_await conn->open_uni();
        const Bytes zeros(8, 0);
        co_await announce.write_all(zeros);
        announce.finish();
        co_return co_await failure_of(net::blobs::download(conn, *c.node->blob_store, hash));
    }());
    EXPECT_TRUE(direct);
    EXPECT_NE(testing::run(io, c.node->blob_store->status(hash)), net::blobs::BlobStatus::Complete);
}

TEST_F(SessionTest, TheEmptyBlobNeverDials) {
    auto& b = add_peer();
    // A provider nobody knows: any dial would be refused before it starts.
    net::blobs::BlobTicket t{net::NodeAddr(net::SecretKey::generate().public_key()), net::blobs::Hash::empty(),
                             net::blobs::BlobFormat::Raw};
    auto error = testing::run(io, p2p_failure(fetch_blob(*b.node, *b.endpoint, kProject, t.encode(), 1 << 20)));
    ASSERT_TRUE(error);
    // It went straight to reading (and the empty bytes are no content of the project).
    EXPECT_TRUE(error->find<BlobFetchError>()) << error->what();
}

TEST_F(SessionTest, AFailedKvWriteHandsOutNoTicket) {
    EngineStateOptions failing;
    failing.kv_write = [](const std::filesystem::path&, std::span<const std::uint8_t>) {
        throw std::system_error(std::make_error_code(std::errc::no_space_on_device));
    };
    auto& a = add_peer(std::move(failing));
    host(a);
    const auto pdf = pdf_bytes(500);
    auto error = testing::run(io, p2p_failure(add_blob(*a.node, a.endpoint->node_addr(), kProject, pdf)));
    ASSERT_TRUE(error);
    EXPECT_NE(std::string(error->what()).find("kv"), std::string::npos) << error->what();
}

TEST_F(SessionTest, TheBlobGateTable) {
    auto& a = add_peer();
    auto& r = add_peer();
    auto& l = add_peer();
    host(a);
    ASSERT_EQ(accept(r, invite(a, r, mintrel::Access::Read)), std::nullopt);
    // L holds only Relay in the project.
    testing::run(io, [&]() -> asio::awaitable<void> {
        auto card = co_await local_contact_card_bytes(l.dev.auth);
        co_await receive_contact_card_bytes(a.dev.auth, card);
        co_await add_member_to_doc(a.dev.auth, kProject, l.dev.auth->member_id(), mintrel::Access::Relay);
        // A second project hosted by A, which R is no member of.
        automerge::Document other;
        edit(other, "title", "other");
        co_await create_project(a.dev.auth, "other");
        co_await create_engine_doc(*a.node, "other", other);
    }());
    const auto ours = net::blobs::BlobTicket::parse(
                          testing::run(io, add_blob(*a.node, a.endpoint->node_addr(), kProject, pdf_bytes(100))))
                          .hash;
    const auto theirs = net::blobs::BlobTicket::parse(
                            testing::run(io, add_blob(*a.node, a.endpoint->node_addr(), "other", pdf_bytes(100))))
                            .hash;
    const auto doc_of_project = [&](const std::string& id) {
        return testing::run(io, [&]() -> asio::awaitable<sorvane::DocumentId> {
            auto held = co_await lock_engine(*a.node);
            co_return a.node->core(*held).registry.at(id).engine_doc;
        }());
    };
    const auto ours_doc = doc_of_project(kProject);
    struct Case {
        const char* name;
        MemberId member;
        net::blobs::Hash hash;
        std::optional<sorvane::DocumentId> announced;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"reader, no announce", r.dev.auth->member_id(), ours, std::nullopt, true},
        {"reader, announced its project", r.dev.auth->member_id(), ours, ours_doc, true},
        {"relay member", l.dev.auth->member_id(), ours, std::nullopt, false},
        {"another project's blob", r.dev.auth->member_id(), theirs, std::nullopt, false},
        {"another project's blob under our announce", r.dev.auth->member_id(), theirs, ours_doc, false},
        {"a blob no project holds", r.dev.auth->member_id(), net::blobs::Hash::of(pdf_bytes(3)), std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(testing::run(io, blob_access_gate(*a.node, c.member, c.hash, c.announced)), c.allowed) << c.name;
    }
}

TEST_F(SessionTest, AReaderMayFetchABlobButNotObserveIt) {
    auto& a = add_peer();
    auto& r = add_peer();
    host(a);
    ASSERT_EQ(accept(r, invite(a, r, mintrel::Access::Read)), std::nullopt);
    const auto hash = net::blobs::BlobTicket::parse(
                          testing::run(io, add_blob(*a.node, a.endpoint->node_addr(), kProject, pdf_bytes(100))))
                          .hash;
    // Over one admitted connection: asking after the blob's state is refused, getting it is not.
    const auto refusal = testing::run(io, [&]() -> asio::awaitable<std::optional<net::blobs::BlobError::Kind>> {
        auto conn = co_await r.endpoint->connect(a.endpoint->node_addr(), std::string(net::blobs::kBlobsAlpn));
        auto announce = co_await conn->open_uni();
        co_await write_frame(announce, {});
        announce.finish();
        std::optional<net::blobs::BlobError::Kind> kind;
        try {
            co_await net::blobs::observe(conn, hash);
        } catch (const net::blobs::BlobError& e) {
            kind = e.kind();
        }
        co_await net::blobs::download(conn, *r.node->blob_store, hash);
        conn->close(0, "");
        co_return kind;
    }());
    EXPECT_EQ(refusal, net::blobs::BlobError::Kind::Denied);
    EXPECT_EQ(testing::run(io, r.node->blob_store->status(hash)), net::blobs::BlobStatus::Complete);
}

// A blob provider that takes the request and then sends nothing, holding the connection open
// until released. (A coroutine of its own: the script that starts it may be gone before it ends.)
asio::awaitable<void> stall_after_request(std::shared_ptr<net::Connection> conn, std::shared_ptr<bool> asked,
                                          std::shared_ptr<bool> released) {
    auto announce = co_await conn->accept_uni();
    auto request = co_await conn->accept_bi();
    *asked = true;
    // Named: g++ 12 destroys a lambda written inside a co_await expression twice.
    auto let_go = [released] { return *released; };
    co_await testing::until(let_go);
    conn->close(0, "");
}

TEST_F(SessionTest, ADownloadFromAProviderThatStopsSendingEnds) {
    auto& a = add_peer();
    auto& b = add_peer();
    host(a);
    ASSERT_EQ(accept(b, invite(a, b, mintrel::Access::Edit)), std::nullopt);
    const auto ticket = testing::run(io, add_blob(*a.node, a.endpoint->node_addr(), kProject, pdf_bytes(1000)));
    const auto hash = net::blobs::BlobTicket::parse(ticket).hash;
    auto asked = std::make_shared<bool>(false);
    auto released = std::make_shared<bool>(false);
    *a.blob_script = [asked, released](std::shared_ptr<net::Connection> conn) {
        return stall_after_request(std::move(conn), asked, released);
    };
    BlobFetchOptions fast;
    fast.stall_timeout = 100ms;
    auto error = testing::run(io, p2p_failure(fetch_blob(*b.node, *b.endpoint, kProject, ticket, 1 << 20, fast)));
    *released = true;
    EXPECT_TRUE(*asked);
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()), "blob download stalled");
    EXPECT_NE(testing::run(io, b.node->blob_store->status(hash)), net::blobs::BlobStatus::Complete);
    // A serving again, the same fetch goes through. With the usual stall limit: on a loaded
    // machine 100 ms without a byte happens to a provider that serves.
    *a.blob_script = nullptr;
    EXPECT_EQ(testing::run(io, fetch_blob(*b.node, *b.endpoint, kProject, ticket, 1 << 20)), pdf_bytes(1000));
}

// A blob provider that answers any request with `body` under the size of `sealed`: the wire's
// faults, a changed byte or an answer cut short.
asio::awaitable<void> serve_altered(std::shared_ptr<net::Connection> conn, Bytes sealed, Bytes body) {
    auto announce = co_await conn->accept_uni();
    auto request = co_await conn->accept_bi();
    Bytes scratch(4096);
    while (co_await request.recv.read(scratch)) {
    }
    Bytes answer{static_cast<std::uint8_t>(net::blobs::AnswerStatus::Ok)};
    net::blobs::put_u64(answer, sealed.size());
    answer.insert(answer.end(), body.begin(), body.end());
    co_await request.send.write_all(answer);
    request.send.finish();
    co_await conn->closed();
}

// Over a store chunk and a half, and no whole number of cipher blocks: every piece boundary of
// the read falls inside a block.
constexpr std::size_t kLargePdf = 2 * 1024 * 1024 + 512 * 1024 + 13;

TEST_F(SessionTest, ALargePdfIsFetchedIntoItsFileAPieceAtATime) {
    auto& a = add_peer();
    auto& b = add_peer();
    host(a);
    ASSERT_EQ(accept(b, invite(a, b, mintrel::Access::Edit)), std::nullopt);
    const auto pdf = pdf_bytes(kLargePdf);
    const auto ticket = testing::run(io, add_blob(*a.node, a.endpoint->node_addr(), kProject, pdf));
    ASSERT_EQ(sync(b), std::nullopt);
    const auto tmp = b.dev.tmp.path() / "paper.pdf.tmp";
    EXPECT_EQ(testing::run(io, fetch_blob_to_file(*b.node, *b.endpoint, kProject, ticket, 8 << 20, tmp)), pdf.size());
    const auto written = base::read_file(tmp);
    EXPECT_TRUE(written == std::string_view(reinterpret_cast<const char*>(pdf.data()), pdf.size()));
    EXPECT_EQ(std::filesystem::status(tmp).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The same blob read back whole from the store, as the re-sealing of a share does.
    EXPECT_EQ(testing::run(io, read_local_blob(*b.node, kProject, ticket, 8 << 20)), pdf);
    // A name already taken is never written through.
    auto taken =
        testing::run(io, p2p_failure(fetch_blob_to_file(*b.node, *b.endpoint, kProject, ticket, 8 << 20, tmp)));
    ASSERT_TRUE(taken);
    EXPECT_NE(std::string(taken->what()).find("writing fetched PDF: "), std::string::npos) << taken->what();
    EXPECT_EQ(base::read_file(tmp).size(), pdf.size());
}

// Fails the sync of one file, found by its path, whichever thread syncs it.
struct FailSyncOf {
    std::filesystem::path path;
    static void observe(int fd, void* context) {
        const auto& self = *static_cast<const FailSyncOf*>(context);
        std::error_code ec;
        if (std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec) == self.path) {
            throw std::system_error(EIO, std::generic_category(), "injected");
        }
    }
};

TEST_F(SessionTest, ABadTransferOrDamagedBlobLeavesNoPdfBehind) {
    auto& a = add_peer();
    auto& b = add_peer();
    host(a);
    ASSERT_EQ(accept(b, invite(a, b, mintrel::Access::Edit)), std::nullopt);
    const auto pdf = pdf_bytes(kLargePdf);
    const auto ticket = testing::run(io, add_blob(*a.node, a.endpoint->node_addr(), kProject, pdf));
    const auto hash = net::blobs::BlobTicket::parse(ticket).hash;
    const auto sealed = testing::run(io, a.node->blob_store->get_bytes(hash));
    ASSERT_EQ(sync(b), std::nullopt);
    const auto data_file = b.node->blob_store->dir() / "data" / hash.hex();
    const auto tmp = b.dev.tmp.path() / "paper.pdf.tmp";

    enum class Fault {
        FlippedOnTheWire,
        CutShortOnTheWire,
        OverTheCap,
        DamagedInTheStore,
        // Bytes that match their own name but not their seal: every piece is opened and written
        // before the seal's tag, at the end, turns them down.
        SealBrokenInTheLastPiece,
        PdfSyncFails,
    };
    struct Case {
        const char* name;
        Fault fault;
        const char* error;
    };
    const Case cases[] = {
        {"a byte changed on the wire", Fault::FlippedOnTheWire, "fetching blob: "},
        {"the answer cut short", Fault::CutShortOnTheWire, "fetching blob: "},
        {"more than the cap", Fault::OverTheCap, "blob exceeds the byte cap"},
        {"the stored blob damaged after its download", Fault::DamagedInTheStore,
         "blob not in local store (fetch it first?): "},
        {"a blob whose seal is broken in its last piece", Fault::SealBrokenInTheLastPiece, "decrypting blob: "},
        {"the PDF's sync failing", Fault::PdfSyncFails, "writing fetched PDF: "},
    };
    for (const auto& c : cases) {
        std::uint64_t cap = 8 << 20;
        Bytes body = sealed;
        auto asked = ticket;
        switch (c.fault) {
            case Fault::FlippedOnTheWire: body[body.size() / 3] ^= 0x20; break;
            case Fault::CutShortOnTheWire: body.resize(body.size() / 2); break;
            case Fault::OverTheCap: cap = sealed.size() - 1; break;
            case Fault::DamagedInTheStore: {
                testing::run(io, fetch_blob(*b.node, *b.endpoint, kProject, ticket, cap));
                auto damaged = sealed;
                damaged[damaged.size() - 200] ^= 0x01;  // in the ciphertext's last piece
                std::ofstream(data_file, std::ios::binary | std::ios::trunc)
                    .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
                break;
            }
            case Fault::SealBrokenInTheLastPiece:
                body[body.size() - 200] ^= 0x01;
                asked = net::blobs::BlobTicket{a.endpoint->node_addr(), net::blobs::Hash::of(body),
                                               net::blobs::BlobFormat::Raw}
                            .encode();
                break;
            case Fault::PdfSyncFails: break;
        }
        if (c.fault == Fault::FlippedOnTheWire || c.fault == Fault::CutShortOnTheWire ||
            c.fault == Fault::SealBrokenInTheLastPiece) {
            *a.blob_script = [sealed = body, body](std::shared_ptr<net::Connection> conn) {
                return serve_altered(std::move(conn), sealed, body);
            };
        }
        FailSyncOf fail_pdf_sync{tmp};
        if (c.fault == Fault::PdfSyncFails) base::set_fsync_observer(&FailSyncOf::observe, &fail_pdf_sync);
        auto error = testing::run(io, p2p_failure(fetch_blob_to_file(*b.node, *b.endpoint, kProject, asked, cap, tmp)));
        base::set_fsync_observer(nullptr, nullptr);
        *a.blob_script = nullptr;
        ASSERT_TRUE(error) << c.name;
        EXPECT_NE(std::string(error->what()).find(c.error), std::string::npos) << c.name << ": " << error->what();
        EXPECT_FALSE(std::filesystem::exists(tmp)) << c.name;
        // Bytes that matched their name stay in the store whatever became of the PDF.
        const bool stays = c.fault == Fault::PdfSyncFails;
        EXPECT_EQ(testing::run(io, b.node->blob_store->status(hash)) == net::blobs::BlobStatus::Complete, stays)
            << c.name;
    }
    // With the provider sound again the same fetch goes through.
    EXPECT_EQ(testing::run(io, fetch_blob_to_file(*b.node, *b.endpoint, kProject, ticket, 8 << 20, tmp)), pdf.size());
}

// How a scripted blob provider answers range reads.
enum class Ranges {
    OlderBuild,       // as a provider of a build that has none: Unsupported
    Honest,           // the blob's own bytes
    LieInTheTrailer,  // one byte of the seal's digests changed
    LieInTheSize,     // the blob's size one byte more
    CutShort,         // a byte fewer than asked
};

struct Halves {
    bool sent_half = false;
    bool released = false;        // the second half may go
    bool range_released = true;  // range reads may be answered
};

asio::awaitable<void> answer_get_in_halves(net::BiStream s, Bytes sealed, std::shared_ptr<Halves> halves) {
    co_await s.recv.read_to_end(1024);
    Bytes answer{static_cast<std::uint8_t>(net::blobs::AnswerStatus::Ok)};
    net::blobs::put_u64(answer, sealed.size());
    const auto half = static_cast<std::ptrdiff_t>(sealed.size() / 2);
    answer.insert(answer.end(), sealed.begin(), sealed.begin() + half);
    co_await s.send.write_all(answer);
    halves->sent_half = true;
    // Named: g++ 12 destroys a lambda written inside a co_await expression twice.
    auto let_go = [halves] { return halves->released; };
    co_await testing::until(let_go);
    const Bytes rest(sealed.begin() + half, sealed.end());
    co_await s.send.write_all(rest);
    s.send.finish();
}

asio::awaitable<void> answer_range(net::BiStream s, Bytes sealed, Ranges ranges, std::shared_ptr<Halves> halves) {
    auto let_go = [halves] { return halves->range_released; };
    co_await testing::until(let_go);
    if (ranges == Ranges::OlderBuild) {
        // What a provider without ranges does with a request kind it does not know.
        s.recv.stop(net::blobs::kStreamMalformed);
        const Bytes unsupported{static_cast<std::uint8_t>(net::blobs::AnswerStatus::Unsupported)};
        co_await s.send.write_all(unsupported);
        s.send.finish();
        co_return;
    }
    const auto body = co_await s.recv.read_to_end(1024);
    const auto req = net::blobs::decode_request(net::blobs::RequestKind::Range, body);
    Bytes answer{static_cast<std::uint8_t>(net::blobs::AnswerStatus::Ok)};
    net::blobs::put_u64(answer, sealed.size() + (ranges == Ranges::LieInTheSize ? 1 : 0));
    const auto from = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(req.offset, sealed.size()));
    const auto to = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(req.offset + req.length, sealed.size()));
    const std::size_t at = answer.size();
    answer.insert(answer.end(), sealed.begin() + from, sealed.begin() + to);
    if (ranges == Ranges::LieInTheTrailer) answer[at] ^= 0x01;
    if (ranges == Ranges::CutShort) answer.pop_back();
    co_await s.send.write_all(answer);
    s.send.finish();
}

// A blob provider that sends `sealed` for a get in two halves, holding the second back until
// released, and answers range reads as `ranges` says: one task per request, as a provider has.
asio::awaitable<void> serve_in_halves(std::shared_ptr<net::Connection> conn, Bytes sealed, Ranges ranges,
                                      std::shared_ptr<Halves> halves) {
    auto announce = co_await conn->accept_uni();
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        net::BiStream s;
        try {
            s = co_await conn->accept_bi();
        } catch (const net::NetError&) {
            co_return;
        }
        std::uint8_t kind = 0;
        co_await s.recv.read(std::span(&kind, 1));
        if (kind == static_cast<std::uint8_t>(net::blobs::RequestKind::Get)) {
            asio::co_spawn(ex, answer_get_in_halves(std::move(s), sealed, halves), asio::detached);
        } else {
            asio::co_spawn(ex, answer_range(std::move(s), sealed, ranges, halves), asio::detached);
        }
    }
}

// A member asks the provider for the seal's trailer as soon as the blob's first bytes are in,
// and opens the PDF into its file while the rest streams in. A provider without range reads
// leaves the PDF to be opened once the blob is stored; one whose range disagrees with the blob
// fails the fetch as a lying download, with no PDF left and the blob it sent stored.
TEST_F(SessionTest, APdfIsOpenedWhileItsBlobStreamsInWhenTheProviderGivesTheTrailerEarly) {
    auto& a = add_peer();
    auto& b = add_peer();
    host(a);
    ASSERT_EQ(accept(b, invite(a, b, mintrel::Access::Edit)), std::nullopt);
    struct Case {
        const char* name;
        Ranges ranges;
        const char* error;  // none: the fetch gives the PDF
        // The trailer held back until the blob's first run is stored, and then sent with the
        // rest of the blob: the runs stored before the key go into the PDF (and the tag) first.
        bool late = false;
        // A byte of the ciphertext's last piece changed and the ticket naming the bytes sent:
        // all of the PDF written as they come, and the tag turns it down at the end.
        bool broken_seal = false;
    };
    const char* lie = "fetching blob: provider's range read disagrees with the blob";
    const Case cases[] = {
        {"a provider of an older build", Ranges::OlderBuild, nullptr},
        {"an honest provider", Ranges::Honest, nullptr},
        {"an honest provider late with the trailer", Ranges::Honest, nullptr, true},
        {"an honest provider of a broken seal", Ranges::Honest, "decrypting blob: ", false, true},
        {"a trailer that lies", Ranges::LieInTheTrailer, lie},
        {"a size that lies", Ranges::LieInTheSize, lie},
        {"a range cut short", Ranges::CutShort, lie},
    };
    // A blob of its own for each: one fetched is local from then on.
    std::vector<std::pair<Bytes, std::string>> blobs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto pdf = pdf_bytes(kLargePdf + i);
        auto ticket = testing::run(io, add_blob(*a.node, a.endpoint->node_addr(), kProject, pdf));
        blobs.emplace_back(std::move(pdf), std::move(ticket));
    }
    ASSERT_EQ(sync(b), std::nullopt);
    const auto tmp = b.dev.tmp.path() / "paper.pdf.tmp";
    const auto temp_dir = b.node->blob_store->dir() / "temp";
    auto file_size = [](const std::filesystem::path& p) {
        std::error_code ec;
        const auto n = std::filesystem::file_size(p, ec);
        return ec ? 0 : n;
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto& pdf = blobs[i].first;
        auto ticket = blobs[i].second;
        auto sealed = testing::run(io, a.node->blob_store->get_bytes(net::blobs::BlobTicket::parse(ticket).hash));
        if (c.broken_seal) {
            sealed[sealed.size() - 200] ^= 0x01;
            ticket = net::blobs::BlobTicket{a.endpoint->node_addr(), net::blobs::Hash::of(sealed),
                                            net::blobs::BlobFormat::Raw}
                         .encode();
        }
        const auto hash = net::blobs::BlobTicket::parse(ticket).hash;
        auto halves = std::make_shared<Halves>();
        halves->range_released = !c.late;
        *a.blob_script = [sealed, ranges = c.ranges, halves](std::shared_ptr<net::Connection> conn) {
            return serve_in_halves(std::move(conn), sealed, ranges, halves);
        };
        std::optional<std::string> error;
        auto fetch = [&]() -> asio::awaitable<void> {
            error = co_await failure_of(fetch_blob_to_file(*b.node, *b.endpoint, kProject, ticket, 8 << 20, tmp));
        };
        auto first_run_stored = [&] {
            for (const auto& e : std::filesystem::directory_iterator(temp_dir)) {
                if (file_size(e.path()) >= (1u << 20)) return true;
            }
            return false;
        };
        auto watch = [&]() -> asio::awaitable<void> {
            auto sent = [halves] { return halves->sent_half; };
            co_await testing::until(sent);
            if (c.ranges == Ranges::OlderBuild || c.late) {
                // Nothing of the PDF is written without the trailer.
                EXPECT_TRUE(co_await net::testing::eventually(first_run_stored, 20s));
                EXPECT_EQ(file_size(tmp), 0u);
            } else if (c.ranges == Ranges::Honest) {
                // Written before the second half has even left the provider.
                EXPECT_TRUE(co_await net::testing::eventually([&] { return file_size(tmp) > 0; }, 20s));
            }
            halves->range_released = true;
            halves->released = true;
        };
        testing::run(io, [&]() -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            co_await (fetch() && watch());
        }());
        *a.blob_script = nullptr;
        if (c.error) {
            ASSERT_TRUE(error);
            EXPECT_NE(error->find(c.error), std::string::npos) << *error;
            EXPECT_FALSE(std::filesystem::exists(tmp));
        } else {
            ASSERT_EQ(error, std::nullopt);
            EXPECT_TRUE(base::read_file(tmp) == std::string_view(reinterpret_cast<const char*>(pdf.data()), pdf.size()));
            std::filesystem::remove(tmp);
        }
        // The blob matched its hash either way: it is stored.
        EXPECT_EQ(testing::run(io, b.node->blob_store->status(hash)), net::blobs::BlobStatus::Complete);
    }
}

// Two fetches of one blob into two files, the second held at the engine's lock (where it checks
// the provider) until the first has stored the blob: it then has nothing to download, and
// opens its PDF from the store.
TEST_F(SessionTest, AFetchWhoseBlobAnotherFetchStoredFirstStillOpensItsPdf) {
    auto& a = add_peer();
    auto& b = add_peer();
    host(a);
    ASSERT_EQ(accept(b, invite(a, b, mintrel::Access::Edit)), std::nullopt);
    const auto pdf = pdf_bytes(kLargePdf);
    const auto ticket = testing::run(io, add_blob(*a.node, a.endpoint->node_addr(), kProject, pdf));
    const auto sealed = testing::run(io, a.node->blob_store->get_bytes(net::blobs::BlobTicket::parse(ticket).hash));
    ASSERT_EQ(sync(b), std::nullopt);
    auto halves = std::make_shared<Halves>();
    *a.blob_script = [sealed, halves](std::shared_ptr<net::Connection> conn) {
        return serve_in_halves(std::move(conn), sealed, Ranges::Honest, halves);
    };
    const auto one = b.dev.tmp.path() / "one.pdf.tmp";
    const auto two = b.dev.tmp.path() / "two.pdf.tmp";
    std::optional<std::uint64_t> got_one, got_two;
    bool one_done = false, locked = false, two_started = false;
    auto first = [&]() -> asio::awaitable<void> {
        got_one = co_await fetch_blob_to_file(*b.node, *b.endpoint, kProject, ticket, 8 << 20, one);
        one_done = true;
    };
    auto second = [&]() -> asio::awaitable<void> {
        auto is_locked = [&] { return locked; };
        co_await testing::until(is_locked);
        // Checks the store (the blob is not complete: its second half is held back) and waits
        // for the lock without a pause before.
        two_started = true;
        got_two = co_await fetch_blob_to_file(*b.node, *b.endpoint, kProject, ticket, 8 << 20, two);
    };
    auto control = [&]() -> asio::awaitable<void> {
        auto sent = [halves] { return halves->sent_half; };
        co_await testing::until(sent);
        auto held = co_await lock_engine(*b.node);
        locked = true;
        // Once the second fetch waits at the lock, the first may finish.
        auto started = [&] { return two_started; };
        co_await testing::until(started);
        halves->released = true;
        auto done = [&] { return one_done; };
        co_await testing::until(done);
        held.reset();
    };
    testing::run(io, [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        co_await (first() && (second() && control()));
    }());
    *a.blob_script = nullptr;
    EXPECT_EQ(got_one, pdf.size());
    EXPECT_EQ(got_two, pdf.size());
    for (const auto& p : {one, two}) {
        EXPECT_TRUE(base::read_file(p) == std::string_view(reinterpret_cast<const char*>(pdf.data()), pdf.size()))
            << p;
    }
}

TEST_F(SessionTest, ABlobSealedAndStoredWholeReadsAsBefore) {
    auto& a = add_peer();
    auto& b = add_peer();
    host(a);
    ASSERT_EQ(accept(b, invite(a, b, mintrel::Access::Edit)), std::nullopt);
    ASSERT_EQ(sync(b), std::nullopt);
    // Sealed in one piece and put in B's store as a finished download leaves it: the record and
    // the store file as they have always been.
    const auto pdf = pdf_bytes(kLargePdf);
    const auto sealed = testing::run(io, encrypt_content_for_doc(a.dev.auth, kProject, pdf));
    ASSERT_EQ(sync(b), std::nullopt);
    const auto added = testing::run(io, b.node->blob_store->add_bytes(sealed));
    const auto ticket = net::blobs::BlobTicket{a.endpoint->node_addr(), added.hash, added.format}.encode();
    ASSERT_EQ(testing::run(io, decrypt_content_for_doc(b.dev.auth, kProject, sealed)), pdf);
    // Held locally: read with the link down, whole and into a file.
    net.set_link(a.endpoint->node_id(), b.endpoint->node_id(), net::mem::Link::Down);
    EXPECT_EQ(testing::run(io, fetch_blob(*b.node, *b.endpoint, kProject, ticket, sealed.size())), pdf);
    const auto tmp = b.dev.tmp.path() / "paper.pdf.tmp";
    EXPECT_EQ(testing::run(io, fetch_blob_to_file(*b.node, *b.endpoint, kProject, ticket, sealed.size(), tmp)),
              pdf.size());
    EXPECT_EQ(base::read_file(tmp).size(), pdf.size());
    EXPECT_TRUE(base::read_file(tmp) == std::string_view(reinterpret_cast<const char*>(pdf.data()), pdf.size()));
}

// A peer that speaks the session by hand, from `from`'s endpoint to `to`.
struct Script {
    std::shared_ptr<net::Connection> conn;
    net::BiStream stream;
};

TEST_F(SessionTest, TheResponderAgainstAScriptedPeer) {
    auto& a = add_peer();
    auto& b = add_peer();
    auto& c = add_peer();
    auto& d = add_peer();
    host(a);
    ASSERT_EQ(accept(b, invite(a, b, mintrel::Access::Edit)), std::nullopt);
    const auto chunk = std::chrono::milliseconds(20'000);

    auto hello_of = [&](Peer& p) {
        return testing::run(io, [&]() -> asio::awaitable<Bytes> {
            co_return encode_preamble_hello(p.node->binding, co_await local_contact_card_bytes(p.dev.auth));
        }());
    };
    const auto b_hello = hello_of(b);
    const auto d_card = testing::run(io, local_contact_card_bytes(d.dev.auth));
    const auto c_with_d_card = encode_preamble_hello(c.node->binding, d_card);

    using Steps = std::function<asio::awaitable<void>(Script&)>;
    auto project_frame = [](const std::string& id) {
        return [id](Script& s) -> asio::awaitable<void> {
            const Bytes body(id.begin(), id.end());
            co_await write_frame(s.stream.send, body);
        };
    };
    const auto named = project_frame(kProject);
    // As an admitted member up to the end of the handshake.
    Steps admitted = [&](Script& s) -> asio::awaitable<void> {
        co_await named(s);
        co_await exchange_membership_preamble(*b.node, s.stream, a.endpoint->node_id(), true, options.session);
        const auto hello = sorvane::encode_message(sorvane::WireMessage(sorvane::Hello{b.node->peer_id}));
        co_await send_session_frame(s.stream.send, kEngineFrameTag, hello);
        co_await expect_session_frame(s.stream.recv, kEngineFrameTag, chunk);
    };
    auto then = [](Steps first, Steps next) -> Steps {
        return [first, next](Script& s) -> asio::awaitable<void> {
            co_await first(s);
            co_await next(s);
        };
    };
    auto frame = [](std::uint8_t tag, Bytes payload) -> Steps {
        return [tag, payload](Script& s) -> asio::awaitable<void> {
            co_await send_session_frame(s.stream.send, tag, payload);
        };
    };
    // The length bytes of a frame of `length` (tag 1 in front) and only `sent` bytes of its body,
    // the stream kept open.
    auto announce_only = [](std::uint64_t length, std::size_t sent) -> Steps {
        return [length, sent](Script& s) -> asio::awaitable<void> {
            Bytes head(8);
            for (std::size_t i = 0; i < 8; ++i) head[i] = static_cast<std::uint8_t>(length >> (8 * i));
            head.push_back(kPreambleFrameTag);
            head.resize(head.size() + sent, 0);
            co_await s.stream.send.write_all(head);
        };
    };
    Bytes upload(19, 0);
    upload[0] = 2;
    upload[18] = 3;
    const auto stray = sorvane::encode_message(sorvane::WireMessage(
        sorvane::RpcMessage(sorvane::ResponseMessage{sorvane::RequestId{}, sorvane::response::Err{"stray"}})));
    Steps many = [stray](Script& s) -> asio::awaitable<void> {
        for (int i = 0; i < 10'001; ++i) co_await send_session_frame(s.stream.send, kEngineFrameTag, stray);
    };

    struct Case {
        const char* name;
        Peer* from;
        Steps steps;
        std::string error;  // empty: a refusal
    };
    const std::vector<Case> cases = {
        {"project id of 513 bytes", &c, project_frame(std::string(513, 'p')), "peer sent oversized frame (513 bytes)"},
        {"unknown project", &c, project_frame("elsewhere"), ""},
        {"hello tagged 0", &c, then(named, frame(kEngineFrameTag, hello_of(c))), "expected frame tag 1, peer sent 0"},
        {"preamble of 1 MiB + 1", &c, then(named, frame(kPreambleFrameTag, Bytes(kPreamblePayloadCap + 1, 0))),
         "oversized mintrel preamble frame (1048577 bytes)"},
        // A stranger's hello is judged by its announced length: nothing of it is buffered first.
        {"hello one byte over its cap", &c, then(named, frame(kPreambleFrameTag, Bytes(kPreambleHelloCap + 1, 0))),
         "oversized mintrel preamble frame (4097 bytes)"},
        {"hello announcing 64 MiB - 1 and sending 1 KiB", &c, then(named, announce_only((64u << 20) - 1, 1024)),
         "oversized mintrel preamble frame (67108862 bytes)"},
        {"garbage hello", &c, then(named, frame(kPreambleFrameTag, Bytes{1, 2, 3})), "malformed preamble hello"},
        {"replayed hello", &c, then(named, frame(kPreambleFrameTag, b_hello)), "device binding endpoint"},
        {"card of another member", &c, then(named, frame(kPreambleFrameTag, c_with_d_card)),
         "contact card member does not match device binding"},
        {"a device with no role", &c, then(named, frame(kPreambleFrameTag, hello_of(c))), ""},
        {"UploadBlob at byte 18", &b, then(admitted, frame(kEngineFrameTag, upload)),
         "peer sent an UploadBlob request (unsupported)"},
        {"preamble tag mid-session", &b, then(admitted, frame(kPreambleFrameTag, Bytes{0})),
         "unexpected frame tag 1 mid-session"},
        {"a hello mid-session", &b,
         then(admitted, frame(kEngineFrameTag, sorvane::encode_message(sorvane::WireMessage(sorvane::Hello{"x"})))),
         "unexpected message"},
        {"10,001 frames", &b, then(admitted, many), "sorvane session exceeded 10000 frames without ending"},
    };
    for (const auto& cs : cases) {
        const auto before = *a.served;
        a.served_errors->clear();
        auto conn = testing::run(io, [&]() -> asio::awaitable<std::shared_ptr<net::Connection>> {
            Script s;
            s.conn = co_await cs.from->endpoint->connect(a.endpoint->node_addr(), std::string(kSorvaneAlpn));
            s.stream = co_await s.conn->open_bi();
            // The peer may close while the script still writes.
            co_await failure_of(cs.steps(s));
            auto served = [&] { return *a.served > before; };
            co_await testing::until(served);
            co_return s.conn;
        }());
        if (cs.error.empty()) {
            EXPECT_TRUE(a.served_errors->empty()) << cs.name << ": " << (*a.served_errors)[0];
            EXPECT_TRUE(refused_by_peer(*conn)) << cs.name;
        } else {
            ASSERT_EQ(a.served_errors->size(), 1u) << cs.name;
            EXPECT_NE(a.served_errors->front().find(cs.error), std::string::npos)
                << cs.name << ": " << a.served_errors->front();
        }
        conn->close(0, "");
    }
    // Nothing of the strangers was taken in, and A still serves its member.
    EXPECT_FALSE(knows_member(a, c));
    EXPECT_FALSE(knows_member(a, d));
    EXPECT_EQ(sync(b), std::nullopt);
}

// The membership events the host would hand `to`, decoded.
std::vector<mintrel::StaticEvent> events_as_seen_by(SessionTest& t, Peer& host_peer, Peer& to) {
    auto bytes = testing::run(t.io, events_for_peer(host_peer.dev.auth, to.dev.auth->member_id()));
    base::codec::RecordReader r(bytes);
    return mintrel::read_static_events(r);
}

const mintrel::Signed<mintrel::StaticDelegation>* grant_to(const std::vector<mintrel::StaticEvent>& events,
                                                           const MemberId& member) {
    for (const auto& e : events) {
        const auto* d = std::get_if<mintrel::Signed<mintrel::StaticDelegation>>(&e.value());
        if (d && d->payload().delegate == mintrel::Identifier{member}) return d;
    }
    return nullptr;
}

mintrel::StaticEvent signed_grant(const mintrel::StaticDelegation& payload, const base::crypto::Ed25519SigningKey& key) {
    const auto bytes = mintrel_crypto::to_canonical_bytes(payload);
    return mintrel::StaticEvent(mintrel::Signed<mintrel::StaticDelegation>(
        payload, mintrel::Identifier{key.public_key()}, key.sign(bytes)));
}

// The engine frames a session reads, batch after batch, however the bytes come: frames larger
// than the buffer's pieces are read into a payload of their own, which must neither take bytes
// of the frames after them nor lose any of their own, and a stream that ends inside one fails
// as a short body does.
TEST(SessionFrames, ComeOutAsSentHoweverTheBytesArrive) {
    const std::size_t large = FrameBuffer::kLargeFrame;
    struct Case {
        const char* name;
        std::vector<std::size_t> payloads;  // per frame; the end marker follows unless cut
        std::size_t write_size;             // bytes per write; 0: all at once
        std::size_t cut = 0;                // when set, the stream ends after this many bytes
        std::string error;
    };
    const std::vector<Case> cases = {
        {"small frames in one write", {0, 5, 300}, 0, 0, ""},
        {"a large frame between small ones, in one write", {17, large + 1, 3}, 0, 0, ""},
        {"large frames back to back, in odd pieces", {large + 1, 4 * large + 7, large}, 70'001, 0, ""},
        {"a large frame a few bytes at a time", {2, large + 200, 1}, 4'099, 0, ""},
        {"the largest small frame and the smallest large one", {large, large + 1}, 65'536, 0, ""},
        {"the stream ends inside a large frame", {10, 2 * large}, 100'000, 10 + 9 + 8 + 9 + large, "reading frame body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes wire;
        std::vector<SessionFrame> sent;
        for (std::size_t i = 0; i < c.payloads.size(); ++i) {
            SessionFrame f;
            f.tag = static_cast<std::uint8_t>(i % 2);
            f.payload = net::testing::pattern(c.payloads[i]);
            if (!f.payload.empty()) f.payload[0] = static_cast<std::uint8_t>(i);
            const std::uint64_t body = 1 + f.payload.size();
            for (int k = 0; k < 8; ++k) wire.push_back(static_cast<std::uint8_t>(body >> (8 * k)));
            wire.push_back(f.tag);
            wire.insert(wire.end(), f.payload.begin(), f.payload.end());
            sent.push_back(std::move(f));
        }
        if (c.cut) {
            wire.resize(c.cut);
        } else {
            wire.insert(wire.end(), 8, 0);
        }
        testing::MemPair p;
        testing::run(p.io, [&]() -> asio::awaitable<void> {
            testing::Link link;
            const std::size_t step = c.write_size ? c.write_size : wire.size();
            co_await link.open(p, std::span(wire).first(std::min(step, wire.size())));
            auto writer = [&]() -> asio::awaitable<void> {
                for (std::size_t at = step; at < wire.size(); at += step) {
                    co_await link.client.send.write_all(std::span(wire).subspan(at, std::min(step, wire.size() - at)));
                }
                link.client.send.finish();
            };
            asio::co_spawn(p.io, writer(), asio::detached);
            FrameBuffer frames(link.server.recv, 20s);
            std::vector<SessionFrame> got;
            bool ended = false;
            std::optional<P2pError> failure;
            while (!ended && !failure) {
                failure = co_await testing::p2p_error_of([&]() -> asio::awaitable<void> {
                    for (auto& f : co_await frames.next_batch()) {
                        if (!f) {
                            ended = true;
                            break;
                        }
                        got.push_back(std::move(*f));
                    }
                }());
            }
            if (!c.error.empty()) {
                EXPECT_TRUE(failure.has_value());
                if (failure) {
                    EXPECT_EQ(failure->message(), c.error) << failure->what();
                }
                EXPECT_EQ(got.size(), 1u);
                co_return;
            }
            EXPECT_FALSE(failure.has_value()) << (failure ? failure->what() : "");
            EXPECT_EQ(got.size(), sent.size());
            for (std::size_t i = 0; i < std::min(got.size(), sent.size()); ++i) {
                EXPECT_EQ(got[i].tag, sent[i].tag) << "frame " << i;
                EXPECT_TRUE(got[i].payload == sent[i].payload) << "frame " << i << ": " << got[i].payload.size()
                                                                << " bytes against " << sent[i].payload.size();
            }
        }());
    }
}

// The peer's events come again every session. Those applied and saved are held already; one
// whose save failed is saved when it comes again, and a new one among known ones still applies.
TEST(PreambleEvents, KnownEventsAreHeldNewOnesStillApply) {
    asio::io_context io;
    Device a(io), b(io), c(io), d(io);
    bool fail = false;
    int writes = 0;
    testing::run(io, [&]() -> asio::awaitable<void> {
        co_await a.open_membership();
        MembershipOptions o;
        o.write_state = [&](const std::filesystem::path& dir, std::span<const std::uint8_t> content) {
            if (fail) throw std::system_error(std::make_error_code(std::errc::io_error), "writing state.bin");
            ++writes;
            write_state_file(dir, content);
        };
        co_await b.open_membership(std::move(o));
        co_await c.open_membership();
        co_await d.open_membership();
        co_await create_project(a.auth, "proj");
        for (auto* to : {&b, &c, &d}) {
            co_await receive_contact_card_bytes(a.auth, co_await local_contact_card_bytes(to->auth));
        }
        co_await receive_contact_card_bytes(b.auth, co_await local_contact_card_bytes(a.auth));
        b.auth->put_project("proj", *a.auth->find_project("proj"));
        co_await add_member_to_doc(a.auth, "proj", b.auth->member_id(), mintrel::Access::Read);
        co_await add_member_to_doc(a.auth, "proj", c.auth->member_id(), mintrel::Access::Read);
        const auto first = co_await events_for_peer(a.auth, b.auth->member_id());

        fail = true;
        auto counts = co_await ingest_preamble_events(b.auth, first);
        EXPECT_GT(counts.received, 0u);
        EXPECT_EQ(counts.stuck + counts.rejected, 0u);
        EXPECT_EQ(co_await check_member_access(b.auth, "proj", c.auth->member_id()), mintrel::Access::Read);
        fail = false;
        const int before = writes;
        co_await ingest_preamble_events(b.auth, first);
        EXPECT_EQ(writes, before + 1) << "events whose save failed are saved when they come again";
        co_await ingest_preamble_events(b.auth, first);
        EXPECT_EQ(writes, before + 1);

        // The next session's list: everything B holds, and D's grant.
        co_await add_member_to_doc(a.auth, "proj", d.auth->member_id(), mintrel::Access::Edit);
        counts = co_await ingest_preamble_events(b.auth, co_await events_for_peer(a.auth, b.auth->member_id()));
        EXPECT_EQ(counts.stuck + counts.rejected, 0u);
        EXPECT_EQ(co_await check_member_access(b.auth, "proj", d.auth->member_id()), mintrel::Access::Edit);
        EXPECT_EQ(writes, before + 2);
    }());
}

// A payload held already is taken as it stands only in exactly its bytes. Any byte changed
// (here the last of one signature) makes it a new payload: decoded and checked again, and the forged
// event is refused each time it comes, however often its unchanged neighbours came before.
TEST(PreambleEvents, APayloadHeldAlreadyIsTakenAsItStandsOnlyInItsExactBytes) {
    asio::io_context io;
    Device a(io), b(io), c(io);
    int writes = 0;
    testing::run(io, [&]() -> asio::awaitable<void> {
        co_await a.open_membership();
        MembershipOptions o;
        o.write_state = [&](const std::filesystem::path& dir, std::span<const std::uint8_t> content) {
            ++writes;
            write_state_file(dir, content);
        };
        co_await b.open_membership(std::move(o));
        co_await c.open_membership();
        co_await create_project(a.auth, "proj");
        for (auto* to : {&b, &c}) {
            co_await receive_contact_card_bytes(a.auth, co_await local_contact_card_bytes(to->auth));
        }
        co_await receive_contact_card_bytes(b.auth, co_await local_contact_card_bytes(a.auth));
        b.auth->put_project("proj", *a.auth->find_project("proj"));
        co_await add_member_to_doc(a.auth, "proj", b.auth->member_id(), mintrel::Access::Read);
        const auto first = co_await events_for_peer(a.auth, b.auth->member_id());
        const auto held = co_await ingest_preamble_events(b.auth, first);
        EXPECT_GT(held.received, 0u);
        EXPECT_EQ(held.stuck + held.rejected, 0u);

        // C's grant signed by A, its signature's last byte changed after signing.
        co_await add_member_to_doc(a.auth, "proj", c.auth->member_id(), mintrel::Access::Edit);
        std::vector<mintrel::StaticEvent> events;
        {
            const auto genuine = co_await events_for_peer(a.auth, b.auth->member_id());
            base::codec::RecordReader r(genuine);
            events = mintrel::read_static_events(r);
        }
        for (auto& e : events) {
            const auto* grant = std::get_if<mintrel::Signed<mintrel::StaticDelegation>>(&e.value());
            if (!grant || !(grant->payload().delegate == mintrel::Identifier{c.auth->member_id()})) continue;
            auto signature = grant->signature();
            signature.back() ^= 0x01;
            e = mintrel::StaticEvent(mintrel::Signed<mintrel::StaticDelegation>(grant->payload(), grant->issuer(), signature));
        }
        base::codec::RecordWriter w;
        mintrel::write_static_events(w, events);
        const auto forged = w.take();
        EXPECT_GT(events.size(), held.received);
        const int before = writes;
        std::optional<std::size_t> refused;
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            const auto again = co_await ingest_preamble_events(b.auth, first);
            EXPECT_FALSE(again.malformed);
            EXPECT_EQ(again.received, held.received) << "a payload held already counts its events as before";
            EXPECT_EQ(again.stuck + again.rejected, 0u);
            // Of the same length as the payload held, one signature's last byte changed.
            auto tampered = first;
            tampered.back() ^= 0x01;
            const auto changed = co_await ingest_preamble_events(b.auth, tampered);
            EXPECT_EQ(changed.received, held.received);
            EXPECT_GE(changed.stuck + changed.rejected, 1u) << "a changed byte is a payload not held";
            const auto counts = co_await ingest_preamble_events(b.auth, forged);
            EXPECT_FALSE(counts.malformed);
            EXPECT_EQ(counts.received, events.size());
            // The forged grant, and what rests on it.
            EXPECT_GE(counts.stuck + counts.rejected, 1u) << "the altered event is checked and refused";
            if (!refused) refused = counts.stuck + counts.rejected;
            EXPECT_EQ(counts.stuck + counts.rejected, *refused) << "refused again the next time it comes";
            EXPECT_EQ(co_await check_member_access(b.auth, "proj", c.auth->member_id()), std::nullopt);
        }
        EXPECT_EQ(co_await check_member_access(b.auth, "proj", b.auth->member_id()), mintrel::Access::Read);

        // The genuine payload still applies after its forged copy.
        const auto genuine = co_await ingest_preamble_events(b.auth, co_await events_for_peer(a.auth, b.auth->member_id()));
        EXPECT_EQ(genuine.stuck + genuine.rejected, 0u);
        EXPECT_EQ(co_await check_member_access(b.auth, "proj", c.auth->member_id()), mintrel::Access::Edit);
        EXPECT_GT(writes, before);
    }());
}

// B, an editor A admitted, runs its session by hand and hands A membership events in its
// preamble that no honest engine would send. A takes in nothing of them.
TEST_F(SessionTest, ForgedOrReplayedEventsThroughAMembersSessionAreNotApplied) {
    auto& a = add_peer();
    auto& b = add_peer();
    auto& c = add_peer();
    auto& e = add_peer();
    host(a);
    const auto ticket = invite(a, b, mintrel::Access::Edit);
    ASSERT_EQ(accept(b, ticket), std::nullopt);
    // E was a reader, was revoked, and was taken back: its first grant's revocation is history.
    ASSERT_EQ(accept(e, invite(a, e, mintrel::Access::Read)), std::nullopt);
    testing::run(io, revoke_member_with_rotation(a.dev.auth, kProject, e.dev.auth->member_id()));
    const auto old_events = events_as_seen_by(*this, a, b);
    invite(a, e, mintrel::Access::Read);
    ASSERT_EQ(sync(b), std::nullopt);
    // A knows C's card (it was shown C's member code) but gave C no role.
    const auto c_card = testing::run(io, local_contact_card_bytes(c.dev.auth));
    testing::run(io, receive_contact_card_bytes(a.dev.auth, c_card));

    const auto events = events_as_seen_by(*this, a, b);
    const auto* b_grant = grant_to(events, b.dev.auth->member_id());
    ASSERT_TRUE(b_grant);
    const auto c_id = mintrel::Identifier{c.dev.auth->member_id()};
    std::vector<mintrel::StaticEvent> revocations;
    for (const auto& ev : old_events) {
        if (ev.kind() == mintrel::StaticEvent::Kind::Revoked) revocations.push_back(ev);
    }
    ASSERT_FALSE(revocations.empty());

    // A's grant to B with C put in B's place: A's signature no longer covers it.
    auto stolen = b_grant->payload();
    stolen.delegate = c_id;
    const mintrel::StaticEvent bad_signature(
        mintrel::Signed<mintrel::StaticDelegation>(stolen, b_grant->issuer(), b_grant->signature()));
    // B, an editor, making C an admin on the strength of its own grant.
    mintrel::StaticDelegation beyond;
    beyond.can = mintrel::Access::Admin;
    beyond.proof = mintrel::delegation_digest(*b_grant);
    beyond.delegate = c_id;
    // A genuine grant by A: the control, showing what does reach A through this path.
    mintrel::StaticDelegation genuine = b_grant->payload();
    genuine.can = mintrel::Access::Read;
    genuine.delegate = c_id;

    auto through_b = [&](std::vector<mintrel::StaticEvent> list) {
        const auto before = *a.served;
        testing::run(io, [&]() -> asio::awaitable<void> {
            auto conn = co_await b.endpoint->connect(a.endpoint->node_addr(), std::string(kSorvaneAlpn));
            auto stream = co_await conn->open_bi();
            co_await write_frame(stream.send, Bytes(kProject.begin(), kProject.end()));
            const auto hello = encode_preamble_hello(b.node->binding, co_await local_contact_card_bytes(b.dev.auth));
            co_await send_session_frame(stream.send, kPreambleFrameTag, hello);
            co_await read_preamble_frame(stream.recv, 20s);
            base::codec::RecordWriter w;
            mintrel::write_static_events(w, list);
            co_await send_session_frame(stream.send, kPreambleFrameTag, w.take());
            co_await read_preamble_frame(stream.recv, 20s);
            // A is past the preamble once it answers the engine's hello.
            const auto engine_hello = sorvane::encode_message(sorvane::WireMessage(sorvane::Hello{b.node->peer_id}));
            co_await send_session_frame(stream.send, kEngineFrameTag, engine_hello);
            co_await expect_session_frame(stream.recv, kEngineFrameTag, 20s);
            co_await write_frame(stream.send, {});
            co_await read_session_frame(stream.recv, 20s);
            conn->close(0, "");
            co_await testing::until([&] { return *a.served > before; });
        }());
    };
    auto access_of = [&](Peer& who) {
        return testing::run(io, check_member_access(a.dev.auth, kProject, who.dev.auth->member_id()));
    };
    struct Case {
        const char* name;
        std::vector<mintrel::StaticEvent> events;
    };
    const std::vector<Case> cases = {
        {"A's grant re-addressed to C", {bad_signature}},
        {"an editor granting admin", {signed_grant(beyond, b.dev.member)}},
        {"E's old revocation again", revocations},
        // More events than A's membership engine keeps waiting: none is taken in, not even
        // a genuine grant among them.
        {"a genuine grant in a list past the pending cap", [&] {
             std::vector<mintrel::StaticEvent> many(mintrel::Mintrel::kMaxPendingEvents + 1,
                                                    signed_grant(genuine, a.dev.member));
             base::codec::RecordWriter w;
             mintrel::write_static_events(w, many);
             EXPECT_LT(w.take().size(), kPreamblePayloadCap);
             return many;
         }()},
        {"all of them with B's honest events", [&] {
             auto all = events;
             all.push_back(bad_signature);
             all.push_back(signed_grant(beyond, b.dev.member));
             all.insert(all.end(), revocations.begin(), revocations.end());
             return all;
         }()},
    };
    for (const auto& cs : cases) {
        a.served_errors->clear();
        through_b(cs.events);
        EXPECT_TRUE(a.served_errors->empty()) << cs.name << ": " << (*a.served_errors)[0];
        EXPECT_EQ(access_of(c), std::nullopt) << cs.name;
        EXPECT_EQ(access_of(b), mintrel::Access::Edit) << cs.name;
        EXPECT_EQ(access_of(e), mintrel::Access::Read) << cs.name;
        EXPECT_TRUE(accept(c, ticket).has_value()) << cs.name;
    }
    through_b({signed_grant(genuine, a.dev.member)});
    EXPECT_EQ(access_of(c), mintrel::Access::Read);
    EXPECT_EQ(sync(b), std::nullopt);
}

// The initiator against a host that answers wrongly: each a named failure on B, and B's next
// sync with the real host is good.
TEST_F(SessionTest, TheInitiatorAgainstAScriptedHost) {
    auto& a = add_peer();
    auto& b = add_peer();
    auto& c = add_peer();
    auto& d = add_peer();
    host(a);
    ASSERT_EQ(accept(b, invite(a, b, mintrel::Access::Edit)), std::nullopt);
    ASSERT_EQ(sync(b), std::nullopt);
    const auto heads = doc_of(b)->heads();
    const auto engine_doc = testing::run(io, [&]() -> asio::awaitable<sorvane::DocumentId> {
        auto held = co_await lock_engine(*b.node);
        co_return co_await with_core(*b.node, held, [](EngineCore& core) { return core.registry.at(kProject).engine_doc; });
    }());
    const auto a_card = testing::run(io, local_contact_card_bytes(a.dev.auth));
    const auto c_hello = encode_preamble_hello(c.node->binding, testing::run(io, local_contact_card_bytes(c.dev.auth)));
    const auto a_with_d_card = encode_preamble_hello(a.node->binding, testing::run(io, local_contact_card_bytes(d.dev.auth)));
    const auto b_node_id = b.endpoint->node_id();

    using Steps = std::function<asio::awaitable<void>(net::BiStream&)>;
    auto frame = [](std::uint8_t tag, Bytes payload) -> Steps {
        return [tag, payload](net::BiStream& s) -> asio::awaitable<void> {
            co_await send_session_frame(s.send, tag, payload);
        };
    };
    auto raw = [](Bytes bytes) -> Steps {
        return [bytes](net::BiStream& s) -> asio::awaitable<void> { co_await s.send.write_all(bytes); };
    };
    // An honest host up to its handshake reply, which is left to the case.
    Steps preamble = [&](net::BiStream& s) -> asio::awaitable<void> {
        co_await exchange_membership_preamble(*a.node, s, b_node_id, false, options.session);
        co_await expect_session_frame(s.recv, kEngineFrameTag, 20s);
    };
    auto reply_as = [](std::string peer) -> Steps {
        // Encoded before the coroutine: the compiler mishandles this temporary inside a co_await.
        const auto reply = sorvane::encode_message(sorvane::WireMessage(sorvane::HelloReply{peer}));
        return [reply](net::BiStream& s) -> asio::awaitable<void> {
            co_await send_session_frame(s.send, kEngineFrameTag, reply);
        };
    };
    auto then = [](std::vector<Steps> steps) -> Steps {
        return [steps](net::BiStream& s) -> asio::awaitable<void> {
            for (const auto& st : steps) co_await st(s);
        };
    };
    Steps end_of_session = [](net::BiStream& s) -> asio::awaitable<void> {
        co_await read_session_frame(s.recv, 20s);
    };
    const Bytes huge_length = {0, 0, 0, 0, 0, 0, 0, 0x80};
    auto frame_of = [](Bytes body) -> Steps {
        return [body](net::BiStream& s) -> asio::awaitable<void> { co_await write_frame(s.send, body); };
    };

    struct Case {
        const char* name;
        Steps steps;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"the host ends at once", frame_of(Bytes()), "peer ended the session early"},
        {"a length of 2^63", raw(huge_length), "peer sent oversized frame (9223372036854775808 bytes)"},
        {"hello tagged 0", frame(kEngineFrameTag, encode_preamble_hello(a.node->binding, a_card)),
         "expected frame tag 1, peer sent 0"},
        {"preamble of 1 MiB + 1", frame(kPreambleFrameTag, Bytes(kPreamblePayloadCap + 1, 0)),
         "oversized mintrel preamble frame (1048577 bytes)"},
        {"garbage hello", frame(kPreambleFrameTag, Bytes{1, 2, 3}), "malformed preamble hello"},
        {"another device's hello", frame(kPreambleFrameTag, c_hello), "device binding endpoint"},
        {"card of another member", frame(kPreambleFrameTag, a_with_d_card),
         "contact card member does not match device binding"},
        {"handshake reply naming another peer", then({preamble, reply_as("someone-else")}),
         "sorvane hello peer id someone-else does not match connection remote"},
        {"a hello for a reply", then({preamble, frame(kEngineFrameTag, sorvane::encode_message(
                                                                            sorvane::WireMessage(sorvane::Hello{"x"})))}),
         "sorvane handshake did not finish in one round trip"},
        {"garbage handshake reply", then({preamble, frame(kEngineFrameTag, Bytes{0xff, 0xff, 0xff})}),
         "decoding handshake reply"},
        {"an ack with a body", then({preamble, reply_as(a.node->peer_id), end_of_session, frame_of(Bytes(1, 0))}),
         "expected end-of-session ack"},
    };
    for (const auto& cs : cases) {
        const auto before = *a.served;
        *a.script = [&cs](std::shared_ptr<net::Connection> conn) -> asio::awaitable<void> {
            auto s = co_await conn->accept_bi();
            co_await read_frame(s.recv, kSmallFrameCap);
            co_await failure_of(cs.steps(s));
            co_await net::within(20s, conn->closed());
        };
        auto error = testing::run(io, [&]() -> asio::awaitable<std::optional<std::string>> {
            auto conn = co_await b.endpoint->connect(a.endpoint->node_addr(), std::string(kSorvaneAlpn));
            auto got = co_await failure_of(run_sorvane_session(*b.node, conn, kProject, engine_doc, false, options.session));
            conn->close(0, "");
            co_await testing::until([&] { return *a.served > before; });
            co_return got;
        }());
        ASSERT_TRUE(error) << cs.name;
        EXPECT_NE(error->find(cs.error), std::string::npos) << cs.name << ": " << *error;
    }
    // Nothing of it stayed with B, and the real host still serves it.
    *a.script = nullptr;
    EXPECT_EQ(doc_of(b)->heads(), heads);
    local_edit(b, "after", "the scripts");
    EXPECT_EQ(sync(b), std::nullopt);
    EXPECT_EQ(read_key(*doc_of(a), "after"), "the scripts");
}

// A member's document sync begins while its host is still being dialled. However the session
// then goes, the sync ends with it: a host out of reach, a host that ends the session before
// its handshake, and a begun sync meant for another peer (which the session replaces with its
// own) leave nothing running in the member's engine.
TEST_F(SessionTest, ASyncBegunBeforeItsSessionEndsWithIt) {
    auto [a, b, idle, engine_doc] = member_behind_by_one_edit();
    auto running = [&] { return running_in_engine(b); };

    net.set_link(a.endpoint->node_id(), b.endpoint->node_id(), net::mem::Link::Blackhole);
    EXPECT_TRUE(sync(b));
    EXPECT_EQ(running(), idle);
    net.set_link(a.endpoint->node_id(), b.endpoint->node_id(), net::mem::Link::Up);

    *a.script = [](std::shared_ptr<net::Connection> conn) -> asio::awaitable<void> {
        auto s = co_await conn->accept_bi();
        co_await read_frame(s.recv, kSmallFrameCap);
        co_await write_frame(s.send, {});
        co_await net::within(20s, conn->closed());
    };
    const auto ended = sync(b);
    ASSERT_TRUE(ended);
    EXPECT_NE(ended->find("peer ended the session early"), std::string::npos) << *ended;
    EXPECT_EQ(running(), idle);
    *a.script = nullptr;

    const auto other = testing::run(io, [&]() -> asio::awaitable<std::optional<std::string>> {
        auto started = co_await start_doc_sync(*b.node, std::string(64, 'e'), engine_doc);
        auto conn = co_await b.endpoint->connect(a.endpoint->node_addr(), std::string(kSorvaneAlpn));
        auto got = co_await failure_of(
            run_sorvane_session(*b.node, conn, kProject, engine_doc, true, options.session, {},
                                StartingDocSync::ready(std::move(started))));
        conn->close(0, "done");
        co_return got;
    }());
    EXPECT_EQ(other, std::nullopt);
    EXPECT_EQ(running(), idle);
    ASSERT_EQ(sync(b), std::nullopt);
    EXPECT_EQ(read_key(*doc_of(b), "later"), "from A");
}

// The first engine run of a member's sync goes on beside its session's preamble and handshake.
// A session that fails while that run still waits for the engine ends the sync once the run is
// done, rather than leaving it running in the member's engine.
TEST_F(SessionTest, ASyncStillStartingWhenItsSessionFailsEndsWithIt) {
    auto [a, b, idle, engine_doc] = member_behind_by_one_edit();
    auto running = [&] { return running_in_engine(b); };

    // The host ends the session before its preamble; the member's engine is held meanwhile.
    auto ended_by_host = std::make_shared<net::Watch<bool>>(io.get_executor(), false);
    *a.script = [ended_by_host](std::shared_ptr<net::Connection> conn) -> asio::awaitable<void> {
        auto s = co_await conn->accept_bi();
        co_await read_frame(s.recv, kSmallFrameCap);
        co_await write_frame(s.send, {});
        ended_by_host->send(true);
        co_await net::within(20s, conn->closed());
    };
    const auto failed = testing::run(io, [&]() -> asio::awaitable<std::optional<std::string>> {
        auto held = co_await lock_engine(*b.node);
        auto starting = StartingDocSync::begin(*b.node, a.endpoint->node_id().hex(), engine_doc);
        auto conn = co_await b.endpoint->connect(a.endpoint->node_addr(), std::string(kSorvaneAlpn));
        auto session = std::make_shared<net::Watch<std::optional<std::optional<std::string>>>>(io.get_executor());
        asio::co_spawn(
            io,
            [&, conn, starting, session]() -> asio::awaitable<void> {
                session->send(co_await failure_of(
                    run_sorvane_session(*b.node, conn, kProject, engine_doc, true, options.session, {}, starting)));
            },
            asio::detached);
        co_await ended_by_host->wait_for([](bool ended) { return ended; });
        held.reset();
        co_await session->wait_for([](const auto& got) { return got.has_value(); });
        conn->close(0, "done");
        co_return *session->get();
    }());
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find("peer ended the session early"), std::string::npos) << *failed;
    EXPECT_EQ(running(), idle);
    *a.script = nullptr;
    ASSERT_EQ(sync(b), std::nullopt);
    EXPECT_EQ(read_key(*doc_of(b), "later"), "from A");
}

// A member's flush that found nothing is not made again in full for the host's changes its
// refresh took in; an edit of its own that waited past the refresh still goes at the next flush.
TEST_F(SessionTest, AMembersFlushMarkFollowsItsRefreshOnlyWithNothingOfItsOwnWaiting) {
    auto& a = add_peer();
    auto& b = add_peer();
    host(a);
    ASSERT_EQ(accept(b, invite(a, b, mintrel::Access::Edit)), std::nullopt);
    ASSERT_EQ(sync(b), std::nullopt);
    auto marked = [&] {
        return testing::run(io, [&]() -> asio::awaitable<bool> {
            auto held = co_await lock_engine(*b.node);
            co_return co_await with_core(*b.node, held, [](EngineCore& core) {
                const auto& r = core.registry.at(kProject);
                return r.flushed && r.flushed->heads == r.doc.heads() && r.flushed->seals == r.seals.size();
            });
        }());
    };
    const auto engine_doc = testing::run(io, [&]() -> asio::awaitable<sorvane::DocumentId> {
        auto held = co_await lock_engine(*b.node);
        co_return co_await with_core(*b.node, held, [](EngineCore& core) { return core.registry.at(kProject).engine_doc; });
    }());

    local_edit(a, "title", "A1");
    ASSERT_EQ(sync(b), std::nullopt);
    EXPECT_EQ(read_key(*doc_of(b), "title"), "A1");
    EXPECT_TRUE(marked()) << "the host's change came with its commit";

    // b's edit waits unflushed while a session without a flush brings A2 and the refresh takes it in.
    local_edit(a, "title", "A2");
    local_edit(b, "note", "B1");
    testing::run(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await b.endpoint->connect(a.endpoint->node_addr(), std::string(kSorvaneAlpn));
        co_await run_sorvane_session(*b.node, conn, kProject, engine_doc, true, options.session);
        conn->close(0, "done");
        co_await refresh_project_doc(*b.node, kProject);
    }());
    EXPECT_EQ(read_key(*doc_of(b), "title"), "A2");
    EXPECT_FALSE(marked());
    ASSERT_EQ(sync(b), std::nullopt);
    EXPECT_EQ(read_key(*doc_of(a), "note"), "B1");
    EXPECT_EQ(doc_of(a)->heads(), doc_of(b)->heads());
    EXPECT_TRUE(a.served_errors->empty());
}

// A member more commits behind than one session can fetch (each missing commit is a request
// frame, and the host reads a bounded number per session) catches up over repeated syncs: each
// ends its session before the host's limit and keeps what it fetched, kv.bin holds that across a
// restart, the next asks only for the rest, and the host's document stays as it was.
TEST_F(SessionTest, AMemberFarBehindCatchesUpOverRepeatedSyncs) {
    struct Case {
        const char* name;
        bool from_empty;  // the first sync after accepting, instead of a later one
        bool restart;     // the member restarts after its first sync
    };
    const std::vector<Case> cases = {
        {"behind after an earlier sync, restarting after the first", false, true},
        {"from empty, the first sync after accepting", true, false},
    };
    // 100 commits behind, 30 frames a session: a handful of syncs.
    const std::size_t behind = 100, most_syncs = 8;
    options.session.frame_limit = 30;
    for (const auto& cs : cases) {
        auto& a = add_peer();
        auto& b = add_peer();
        host(a);
        ASSERT_EQ(accept(b, invite(a, b, mintrel::Access::Edit)), std::nullopt) << cs.name;
        if (!cs.from_empty) {
            ASSERT_EQ(sync(b), std::nullopt) << cs.name;
        }
        edits(a, behind, "k");
        const auto host_heads = doc_of(a)->heads();

        std::size_t syncs = 0, held = doc_of(b)->changes().size();
        while (doc_of(b)->heads() != host_heads && syncs < most_syncs) {
            ++syncs;
            auto report = testing::run(io, sync_received_project(*b.node, *b.endpoint, kProject, options));
            const bool caught_up = doc_of(b)->heads() == host_heads;
            EXPECT_EQ(report.cut_short, !caught_up) << cs.name << ", sync " << syncs;
            if (cs.restart && syncs == 1) {
                const auto before = doc_of(b)->heads();
                restart(b);
                EXPECT_EQ(doc_of(b)->heads(), before) << cs.name;
            }
            // Each sync takes in more: none starts over.
            const auto now = doc_of(b)->changes().size();
            EXPECT_GT(now, held) << cs.name << ", sync " << syncs;
            held = now;
        }
        EXPECT_EQ(doc_of(b)->heads(), host_heads) << cs.name << " after " << syncs << " syncs";
        EXPECT_GT(syncs, 1u) << cs.name;
        EXPECT_EQ(doc_of(a)->heads(), host_heads) << cs.name;
        EXPECT_TRUE(a.served_errors->empty()) << cs.name << ": " << (*a.served_errors)[0];
        // Both ways still: B's own edit reaches the host.
        local_edit(b, "from", "B");
        ASSERT_EQ(sync(b), std::nullopt) << cs.name;
        EXPECT_EQ(read_key(*doc_of(a), "from"), "B") << cs.name;
    }
}

// A member thousands of commits behind catches up in one sync. kv.bin holds the whole store, so
// it is written a few times for the catch-up, not once for each commit fetched: at the end of
// the session, and on the way each time the store grew by twice the last write (and by the
// writer's floor), so those writes triple in size and the bytes written stay within three
// times the file. The last write is the store as the sync left it, and a restart reads it back
// to the same document.
// The member's refresh overlaps its kv.bin write, and the sync still returns only once the write
// has landed: a write held back until the sync returns (or a bound runs out) must have landed
// before sync() came back.
TEST_F(SessionTest, ASyncReturnsOnlyOnceItsKvBinWriteLanded) {
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool returned = false;
        std::size_t landed = 0;
    };
    auto gate = std::make_shared<Gate>();
    EngineStateOptions held;
    held.kv_write = [gate](const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
        {
            std::unique_lock lock(gate->m);
            // The bound only keeps a correct sync from waiting forever; a sync that returned
            // early wakes the write at once.
            gate->cv.wait_for(lock, 300ms, [&] { return gate->returned; });
        }
        write_file_atomic(path, bytes);
        std::lock_guard lock(gate->m);
        ++gate->landed;
    };
    held.kv_settle = 1h;
    held.kv_longest = 1h;
    auto& a = add_peer();
    auto& b = add_peer(std::move(held));
    host(a);
    ASSERT_EQ(accept(b, invite(a, b, mintrel::Access::Edit)), std::nullopt);
    edits(a, 3, "k");
    const auto landed_before = [&] {
        std::lock_guard lock(gate->m);
        return gate->landed;
    }();
    ASSERT_EQ(sync(b), std::nullopt);
    std::size_t landed_at_return = 0;
    {
        std::lock_guard lock(gate->m);
        landed_at_return = gate->landed;
        gate->returned = true;
    }
    gate->cv.notify_all();
    EXPECT_GT(landed_at_return, landed_before) << "the sync returned before kv.bin held what it stored";
    EXPECT_EQ(doc_of(b)->heads(), doc_of(a)->heads());
}

TEST_F(SessionTest, ACatchUpOfThousandsOfCommitsWritesKvBinAFewTimes) {
    struct Case {
        const char* name;
        bool from_empty;  // the first sync after accepting, instead of a later one
    };
    const std::vector<Case> cases = {
        {"a later sync", false},
        {"the first sync after accepting", true},
    };
    const std::size_t behind = 2'000;
    for (const auto& cs : cases) {
        struct Written {
            std::mutex m;
            std::size_t count = 0, bytes = 0;
            Bytes last;
        };
        auto written = std::make_shared<Written>();
        EngineStateOptions counting;
        counting.kv_write = [written](const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
            write_file_atomic(path, bytes);
            std::lock_guard lock(written->m);
            ++written->count;
            written->bytes += bytes.size();
            written->last.assign(bytes.begin(), bytes.end());
        };
        // Only the writes a sync waits for: none on the quiet timers while the test runs.
        counting.kv_settle = 1h;
        counting.kv_longest = 1h;
        auto& a = add_peer();
        auto& b = add_peer(std::move(counting));
        host(a);
        ASSERT_EQ(accept(b, invite(a, b, mintrel::Access::Edit)), std::nullopt) << cs.name;
        if (!cs.from_empty) {
            ASSERT_EQ(sync(b), std::nullopt) << cs.name;
        }
        edits(a, behind, "k");
        auto writes = [&] {
            std::lock_guard lock(written->m);
            return std::make_pair(written->count, written->bytes);
        };
        const auto before = writes();
        ASSERT_EQ(sync(b), std::nullopt) << cs.name;
        const auto size = std::filesystem::file_size(b.dev.engine_dir() / kKvFileName);
        std::size_t most_writes = 1;
        for (std::size_t grown = KvWriterOptions{}.growth_floor; grown <= size; grown *= 3) ++most_writes;
        const auto heads = doc_of(a)->heads();
        ASSERT_EQ(doc_of(b)->heads(), heads) << cs.name;
        const auto [count, bytes] = writes();
        EXPECT_GE(count - before.first, 1u) << cs.name;
        EXPECT_LE(count - before.first, most_writes) << cs.name;
        EXPECT_LE(bytes - before.second, 3 * size) << cs.name;

        auto store_bytes = testing::run(io, [&]() -> asio::awaitable<Bytes> {
            auto held = co_await lock_engine(*b.node);
            co_return co_await with_core(*b.node, held, [](EngineCore& core) {
                return encode_kv_file(core.store, core.blob_docs);
            });
        }());
        {
            std::lock_guard lock(written->m);
            EXPECT_TRUE(written->last == store_bytes) << cs.name << ": the last write is not the store";
        }
        const auto on_disk = base::read_file(b.dev.engine_dir() / kKvFileName);
        EXPECT_TRUE(Bytes(on_disk.begin(), on_disk.end()) == store_bytes) << cs.name;
        restart(b);
        EXPECT_EQ(doc_of(b)->heads(), heads) << cs.name << " after a restart";
    }
}


// A member's refresh takes what its session opened while it fetched only where that is what
// the engine still holds: a record put again (as it was, or naming another blob), a blob replaced
// after it was opened, and commits that an earlier session stored but no refresh applied each
// leave the refresh to read and open what is stored, as a refresh without anything opened ahead
// would.
TEST_F(SessionTest, ARefreshTakesWhatItsSessionOpenedOnlyAsStillStored) {
    enum class Tamper { None, RecordPutAgain, RecordRepointed, BlobReplaced };
    struct Case {
        const char* name;
        std::size_t stored_before;  // commits an earlier session stored and left unapplied
        Tamper tamper;
        std::size_t decrypt_failures;
    };
    const std::vector<Case> cases = {
        {"as the session stored it", 0, Tamper::None, 0},
        {"a record put again since", 0, Tamper::RecordPutAgain, 0},
        {"a record put again since, naming another blob", 0, Tamper::RecordRepointed, 1},
        {"a blob replaced since", 0, Tamper::BlobReplaced, 1},
        {"beside commits an earlier session left unapplied", 40, Tamper::None, 0},
    };
    const std::size_t behind = kCommitsOpenedAtOnce + 100;
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        auto& a = add_peer();
        auto& b = add_peer();
        host(a);
        ASSERT_EQ(accept(b, invite(a, b, mintrel::Access::Edit)), std::nullopt);
        ASSERT_EQ(sync(b), std::nullopt);
        const auto engine_doc = testing::run(io, [&]() -> asio::awaitable<sorvane::DocumentId> {
            auto held = co_await lock_engine(*b.node);
            co_return co_await with_core(*b.node, held,
                                         [](EngineCore& core) { return core.registry.at(kProject).engine_doc; });
        }());
        const std::size_t applied_before = doc_of(b)->changes().size();
        // A session alone: what it fetches is stored and nothing applies it.
        auto session = [&](std::shared_ptr<ArrivalOpener> opener) {
            testing::run(io, [&]() -> asio::awaitable<void> {
                if (opener) {
                    auto held = co_await lock_engine(*b.node);
                    co_await with_core(*b.node, held, [&](EngineCore& core) { opener->attach(core); });
                }
                auto conn = co_await b.endpoint->connect(a.endpoint->node_addr(), std::string(kSorvaneAlpn));
                co_await run_sorvane_session(*b.node, conn, kProject, engine_doc, true, options.session);
                conn->close(0, "");
            }());
        };
        if (cs.stored_before > 0) {
            edits(a, cs.stored_before, "early");
            session(nullptr);
        }
        edits(a, behind, "k");
        auto opener = std::make_shared<ArrivalOpener>(*b.node, kProject, engine_doc);
        session(opener);
        // Everything this session fetched was opened ahead.
        testing::run(io, opener->finish());
        EXPECT_EQ(opener->opened(), behind);
        // One commit of those the session fetched, as the store holds it.
        testing::run(io, [&]() -> asio::awaitable<void> {
            auto held = co_await lock_engine(*b.node);
            co_await with_core(*b.node, held, [&](EngineCore& core) {
                const auto tree = sorvane::StorageKey::stratree(engine_doc, sorvane::CommitCategory::Content);
                const auto& applied = core.registry.at(kProject).applied_commits;
                std::optional<std::pair<sorvane::StorageKey, Bytes>> record;
                core.store.for_each_extending(sorvane::StorageKey::loose_commits_prefix(tree), [&](const StoredEntry& e) {
                    const auto c = sorvane::decode_stored_loose_commit(e.value());
                    if (record || !c || applied.contains(c->hash)) return;
                    const auto v = e.value();
                    record.emplace(e.key(), Bytes(v.begin(), v.end()));
                });
                ASSERT_TRUE(record.has_value());
                if (cs.tamper == Tamper::RecordPutAgain) core.store.insert_or_assign(record->first, record->second);
                if (cs.tamper == Tamper::RecordRepointed) {
                    auto c = *sorvane::decode_stored_loose_commit(record->second);
                    const Bytes junk{1, 2, 3};
                    c.blob = sorvane::BlobMeta::for_content(sorvane::ByteView(junk.data(), junk.size()));
                    core.store.insert_or_assign(sorvane::StorageKey::blob(c.blob.hash), junk);
                    core.store.insert_or_assign(record->first, sorvane::encode_loose_commit(c));
                }
                if (cs.tamper == Tamper::BlobReplaced) {
                    const auto c = sorvane::decode_stored_loose_commit(record->second);
                    core.store.insert_or_assign(sorvane::StorageKey::blob(c->blob.hash), Bytes{1, 2, 3});
                }
            });
        }());
        const auto report = testing::run(io, refresh_project_doc(*b.node, kProject, opener));
        const std::size_t fetched = cs.stored_before + behind;
        EXPECT_EQ(report.decrypt_failures.size(), cs.decrypt_failures);
        EXPECT_EQ(report.applied, fetched - cs.decrypt_failures);
        // A change that did not open holds back the edits after it, which depend on it.
        if (cs.decrypt_failures == 0) {
            EXPECT_EQ(doc_of(b)->changes().size(), applied_before + fetched);
            EXPECT_EQ(doc_of(b)->heads(), doc_of(a)->heads());
        }
    }
}

// The engine keeps a tree it loaded whole for the next request of it; the host still decides
// what each drive sees. A peer's request under another document's scope, once the tree was kept
// under its own, is answered as an engine that never kept it answers.
TEST(SessionScope, AKeptTreeServesOnlyDrivesThatSeeIt) {
    sorvane::DocumentId X, Y;
    X.bytes.fill(1);
    Y.bytes.fill(2);
    const std::string self(64, 'a'), peer(64, 'b');
    PeerGrants grants;
    grants.admit(peer, X, PeerGrants::Level::Read);
    grants.admit(peer, Y, PeerGrants::Level::Read);
    EngineCore core;
    core.engine = make_node_engine(self, grants, core);
    for (const auto& d : {X, Y}) {
        std::vector<sorvane::NewCommit> commits;
        for (std::uint8_t i = 0; i < 3; ++i) {
            sorvane::CommitHash h;
            h.bytes.fill(static_cast<std::uint8_t>(d.bytes[0] * 16 + i));
            commits.push_back({h, {}, Bytes{d.bytes[0], i}});
        }
        run_story_as<sorvane::CommitsAdded>(core, sorvane::add_commits(d, commits), std::nullopt, "add_commits");
    }
    // The summary the peer gets for `doc` in a drive of `scope`.
    auto ask = [&](EngineCore& c, const DocScope& scope, const sorvane::DocumentId& doc) {
        sorvane::Envelope env{peer, self,
                              sorvane::RequestMessage{sorvane::RequestId::random(), sorvane::request::FetchMinimalBundles{doc}}};
        auto out = drive_engine(c, sorvane::incoming(std::move(env)), scope);
        for (auto& e : out) {
            if (auto* r = std::get_if<sorvane::ResponseMessage>(&e.message)) return r->response;
        }
        throw std::runtime_error("no answer");
    };
    auto fresh_answer = [&](const DocScope& scope, const sorvane::DocumentId& doc) {
        PeerGrants g;
        g.admit(peer, X, PeerGrants::Level::Read);
        g.admit(peer, Y, PeerGrants::Level::Read);
        EngineCore fresh;
        fresh.store = core.store;
        fresh.blob_docs = core.blob_docs;
        fresh.engine = make_node_engine(self, g, fresh);
        return ask(fresh, scope, doc);
    };
    struct Case {
        const char* name;
        DocScope scope;
        sorvane::DocumentId doc;
        bool found;
    };
    const std::vector<Case> cases = {
        {"X under its own scope, kept from here on", X, X, true},
        {"X under its own scope again", X, X, true},
        {"X under Y's scope", Y, X, false},
        {"X with no scope", std::nullopt, X, true},
        {"Y under X's scope", X, Y, false},
        {"Y under its own scope", Y, Y, true},
        {"X under Y's scope once Y's tree is kept", Y, X, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = ask(core, c.scope, c.doc);
        EXPECT_EQ(got, fresh_answer(c.scope, c.doc));
        const auto* fetched = std::get_if<sorvane::response::FetchStratree>(&got);
        ASSERT_NE(fetched, nullptr);
        EXPECT_EQ(fetched->fetched.found.has_value(), c.found);
    }
}

}  // namespace
}  // namespace norvex::p2p
