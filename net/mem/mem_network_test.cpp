/*
 * Runs the shared endpoint contract suite against the in-memory network, then tests what only this
 * network offers: links that can be switched while nodes are running. MemWorld supplies the suite
 * with nodes, an io_context and an address that never answers. The two link tests build their own
 * network, put a router on node b and dial it from node a.
 */
#include "net/mem/mem_network.hpp"

#include "net/testing/endpoint_contract.hpp"

namespace norvex::net {
namespace {

using testing::run;
using testing::within;
using testing::EndpointContract;

// Nodes made by one world share one network and so can reach each other; the factory below builds
// a new world on each call.
class MemWorld final : public testing::World {
public:
    asio::io_context& io() override { return io_; }
    asio::awaitable<std::shared_ptr<Endpoint>> node(SecretKey key, Limits limits) override {
        co_return net_.add_node(std::move(key), mem::MemNodeOptions{limits});
    }
    NodeAddr silent_addr() override {
        // Nobody in this network owns a documentation address.
        return NodeAddr(SecretKey::generate().public_key(),
                        {DirectAddr(asio::ip::make_address("192.0.2.1"), 9)});
    }

private:
    // Declared before net_, which keeps a reference to it: members are built in this order and
    // destroyed in reverse.
    asio::io_context io_;
    mem::MemNetwork net_{io_};
};

INSTANTIATE_TEST_SUITE_P(Mem, EndpointContract,
                         ::testing::Values(testing::WorldParam{
                             "Mem", [] { return std::make_unique<MemWorld>(); }}),
                         testing::world_name);

TEST(MemNetwork, LinkStatesDecideDials) {
    asio::io_context io;
    mem::MemNetwork net(io);
    auto a = net.add_node(SecretKey::generate());
    auto b = net.add_node(SecretKey::generate());
    // Waits for the close so that the handler keeps its handle; dropping the last one would close
    // the connection with code 0 and spoil the checks on before.
    auto hold = std::make_shared<testing::FnHandler>(
        "Hold", [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
            co_await c->closed();
        });
    auto router = RouterBuilder(b).accept("test/a", hold).spawn();
    run(io, [&]() -> asio::awaitable<void> {
        auto before = co_await a->connect(b->node_addr(), "test/a");

        net.set_link(a->node_id(), b->node_id(), mem::Link::Blackhole);
        // A blackholed dial has no time limit of its own, so the test supplies one. The older
        // connection must survive this state.
        auto hung = co_await within(std::chrono::milliseconds(100),
                                    a->connect(b->node_addr(), "test/a"));
        EXPECT_FALSE(hung.has_value());
        EXPECT_FALSE(before->close_reason().has_value());

        net.set_link(a->node_id(), b->node_id(), mem::Link::Down);
        auto err = co_await testing::failure_of(a->connect(b->node_addr(), "test/a"));
        EXPECT_TRUE(err && err->kind() == NetError::Kind::ConnectionLost);
        // No wait is needed, since set_link closes the connections before it returns.
        auto lost = before->close_reason();
        EXPECT_TRUE(lost && lost->kind == CloseInfo::Kind::IdleTimeout);

        net.set_link(a->node_id(), b->node_id(), mem::Link::Up);
        auto after = co_await a->connect(b->node_addr(), "test/a");
        EXPECT_FALSE(after->close_reason().has_value());
        co_await router.shutdown();
        co_await a->close();
    }());
}

TEST(MemNetwork, BlackholedDialProceedsWhenTheLinkComesUp) {
    asio::io_context io;
    mem::MemNetwork net(io);
    auto a = net.add_node(SecretKey::generate());
    auto b = net.add_node(SecretKey::generate());
    auto router = RouterBuilder(b)
                      .accept("test/a", std::make_shared<testing::FnHandler>(
                                            "Hold",
                                            [](std::shared_ptr<Connection> c)
                                                -> asio::awaitable<void> { co_await c->closed(); }))
                      .spawn();
    // Set before the dial starts, so that its first look at the link finds it blackholed and it
    // has to wait.
    net.set_link(a->node_id(), b->node_id(), mem::Link::Blackhole);
    run(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Kept as a named local because the coroutine reaches net, a and b through the closure,
        // which must still exist after the sleep.
        auto lift = [&]() -> asio::awaitable<void> {
            co_await testing::sleep_for(std::chrono::milliseconds(50));
            net.set_link(a->node_id(), b->node_id(), mem::Link::Up);
        };
        asio::co_spawn(ex, lift(), asio::detached);
        // Suspends until set_link notifies the hub about 50 ms later; without that wake-up the
        // dial would stay suspended.
        auto conn = co_await a->connect(b->node_addr(), "test/a");
        EXPECT_EQ(conn->remote_node_id(), b->node_id());
        co_await router.shutdown();
        co_await a->close();
    }());
}

}  // namespace
}  // namespace norvex::net
