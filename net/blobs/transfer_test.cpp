// The provider and the download against each other, on the in-memory network and over QUIC on
// loopback, with a provider store and a fetcher store in temporary folders.

#include <fstream>

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "base/testing/temp_dir.hpp"
#include "net/blobs/download.hpp"
#include "net/blobs/provider.hpp"
#include "net/blobs/test_support.hpp"
#include "net/core/router.hpp"
#include "net/core/signal.hpp"
#include "net/mem/mem_network.hpp"
#include "net/quic/quic_endpoint.hpp"
#include "net/testing/run.hpp"

namespace norvex::net::blobs {
namespace {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using net::testing::pattern;
using net::testing::run;
using testing::names_in;

// Test doubles speak the protocol by hand on this ALPN.
constexpr std::string_view kDoubleAlpn = "test/blobs-double";

// Turns a coroutine function into a protocol handler, so the fixture can serve both the real
// provider and the hand-written peer with lambdas. accept returns when the function does.
class Handler final : public ProtocolHandler {
public:
    using Fn = std::function<asio::awaitable<void>(std::shared_ptr<Connection>)>;
    explicit Handler(Fn fn) : fn_(std::move(fn)) {}
    std::string debug_name() const override { return "TestBlobs"; }
    asio::awaitable<void> accept(std::shared_ptr<Connection> conn) override { co_await fn_(std::move(conn)); }

private:
    Fn fn_;
};

// Makes endpoints that reach each other: the in-memory network or QUIC on 127.0.0.1.
class Net {
public:
    virtual ~Net() = default;
    virtual asio::awaitable<std::shared_ptr<Endpoint>> node() = 0;
};

class MemNet final : public Net {
public:
    explicit MemNet(asio::io_context& io) : net_(io) {}
    // A fresh key for each call gives the provider and the client different node ids, which the
    // check of the asking peer relies on.
    asio::awaitable<std::shared_ptr<Endpoint>> node() override { co_return net_.add_node(SecretKey::generate()); }

private:
    mem::MemNetwork net_;
};

class QuicNet final : public Net {
public:
    explicit QuicNet(asio::io_context& io) : io_(io) {}
    asio::awaitable<std::shared_ptr<Endpoint>> node() override {
        quic::EndpointOptions o(SecretKey::generate());
        // Port 0 lets the system pick a free port, so two endpoints in one process do not collide;
        // dial takes the real address from the provider's endpoint.
        o.bind = {DirectAddr(asio::ip::make_address("127.0.0.1"), 0)};
        co_return co_await quic::bind_endpoint(io_, std::move(o));
    }

private:
    asio::io_context& io_;
};

// The inner coroutine reads v through the closure, not from its own frame, so the hook object must
// stay alive until the call has finished. The fixture's hook keeps a local copy of it for that
// time.
ProviderHook answer_always(Verdict v) {
    return [v](ProviderRequest) -> asio::awaitable<Verdict> { co_return v; };
}

// Runs each test once per network. A provider node serves provider_store_ under the real protocol
// and double_ under the test one; client_ downloads into store_. Tests steer the provider through
// set_hook or replace its answers through double_, and read asked_ to see which requests reached
// the hook.
class TransferTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "Mem") {
            net_ = std::make_unique<MemNet>(io_);
        } else {
            net_ = std::make_unique<QuicNet>(io_);
        }
        go([&]() -> asio::awaitable<void> {
            provider_store_ = co_await BlobStore::open_dir(provider_dir_.path());
            store_ = co_await BlobStore::open_dir(client_dir_.path());
            auto provider = co_await net_->node();
            client_ = co_await net_->node();
            // hook_ is read when a connection is accepted, not when the router is built. That is
            // why SetUp may assign it after the router has started, and why connections made after
            // a reset of the pointer are served without a hook.
            auto serve = std::make_shared<Handler>([this](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
                co_await serve_provider(std::move(c), provider_store_, hook_);
            });
            // Serves one stream per connection, then holds the connection until it closes, so this
            // side does not let go of it while the client may still be reading the answer. double_
            // must be set before a test dials the test protocol.
            auto doubles = std::make_shared<Handler>([this](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
                auto s = co_await c->accept_bi();
                co_await double_(s);
                co_await c->closed();
            });
            router_.emplace(RouterBuilder(provider)
                                .accept(std::string(kBlobsAlpn), serve)
                                .accept(std::string(kDoubleAlpn), doubles)
                                .spawn());
        }());
        hook_ = std::make_shared<const ProviderHook>([this](ProviderRequest r) -> asio::awaitable<Verdict> {
            // Recorded before the decision, so requests that are denied, that make the hook throw
            // or that are still waiting count in asked_ too.
            asked_.push_back(r);
            auto decide = decide_;  // the test may change it while this call waits
            co_return co_await decide(std::move(r));
        });
        set_hook(answer_always(Verdict::Allow));
    }

    // The router stops first, so connections are no longer served from a store that is shutting
    // down. The stores' shutdown is a coroutine and needs the loop, so it runs inside go, and the
    // pointers are dropped only afterwards.
    void TearDown() override {
        go([&]() -> asio::awaitable<void> {
            co_await router_->shutdown();
            co_await client_->close();
            co_await provider_store_->shutdown();
            co_await store_->shutdown();
        }());
        provider_store_.reset();
        store_.reset();
    }

    // Callers invoke their lambda inside the argument, so go receives the awaitable and the
    // closure is a temporary that lives until go returns. The coroutine uses its captures through
    // that closure, so the work must be finished by then; it is given 60 seconds.
    template <typename F>
    void go(F&& f) {
        run(io_, std::forward<F>(f), std::chrono::seconds(60));
    }

    // What the provider's hook answers from now on, also on connections already open; the
    // requests it was asked about are kept in `asked_`.
    void set_hook(ProviderHook decide) { decide_ = std::move(decide); }

    // Opens a new connection on each call. The default reaches the real provider, and kDoubleAlpn
    // reaches whatever double_ does.
    asio::awaitable<std::shared_ptr<Connection>> dial(std::string_view alpn = kBlobsAlpn) {
        co_return co_await client_->connect(router_->endpoint()->node_addr(), std::string(alpn));
    }

    asio::awaitable<Hash> provide(Bytes bytes) {
        co_return (co_await provider_store_->add_bytes(std::move(bytes))).hash;
    }

    // The failure of a transfer, as its kind.
    template <typename T>
    static asio::awaitable<std::optional<BlobError::Kind>> failure(asio::awaitable<T> aw) {
        // Only a BlobError becomes a value; another exception passes through to the test body. No
        // kind means that the transfer succeeded, and its result is dropped.
        try {
            co_await std::move(aw);
        } catch (const BlobError& e) {
            co_return e.kind();
        }
        co_return std::nullopt;
    }

    // Nothing of a failed download may be left in the fetcher's store.
    asio::awaitable<void> expect_nothing_kept(const Hash& h) {
        // The temp check looks at the whole folder, not just at this hash, so call this when no
        // other download into store_ is running.
        EXPECT_EQ(co_await store_->status(h), BlobStatus::Absent);
        EXPECT_TRUE(names_in(client_dir_ / "temp").empty());
        EXPECT_FALSE(fs::exists(client_dir_ / "data" / h.hex()));
    }

    // A request written by hand: the whole answer.
    static asio::awaitable<Bytes> raw_request(Connection& conn, Bytes request) {
        // Finishing the sending side marks the end of the request, so a short one is seen as
        // truncated instead of waited for. The answer may hold up to 1 MiB, and a reset by the
        // provider comes out as an exception.
        auto s = co_await conn.open_bi();
        co_await s.send.write_all(request);
        s.send.finish();
        co_return co_await s.recv.read_to_end(1 << 20);
    }

    // Declared first and so destroyed last: QuicNet keeps a reference to it, and the endpoints and
    // stores below were made on it.
    asio::io_context io_;
    std::unique_ptr<Net> net_;
    norvex::testing::TempDir provider_dir_, client_dir_;
    std::shared_ptr<BlobStore> provider_store_, store_;
    std::shared_ptr<Endpoint> client_;
    std::optional<Router> router_;
    // The pointer stays the same while decide_ changes behind it, so a new verdict also reaches
    // open connections. Resetting it stands for an owner that has gone away.
    std::shared_ptr<const ProviderHook> hook_;
    ProviderHook decide_;
    std::vector<ProviderRequest> asked_;
    // What the test double does with the first request stream of a connection.
    std::function<asio::awaitable<void>(BiStream&)> double_;
};

TEST_P(TransferTest, ProviderAllowsDeniesAndDeniesOnceTheHookIsGone) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<BlobError::Kind> failure;
    };
    const std::vector<Case> cases = {
        {"allowed", [&] { set_hook(answer_always(Verdict::Allow)); }, std::nullopt},
        {"denied", [&] { set_hook(answer_always(Verdict::Deny)); }, BlobError::Kind::Denied},
        {"hook fails",
         [&] {
             set_hook([](ProviderRequest) -> asio::awaitable<Verdict> {
                 throw std::runtime_error("membership state unavailable");
                 // Not reached, but it makes the lambda a coroutine: the exception then appears
                 // when the hook's answer is awaited. Without it the call itself would throw.
                 co_return Verdict::Allow;
             });
         },
         BlobError::Kind::Denied},
        // Last: every connection after it has no hook.
        {"hook gone", [&] { hook_.reset(); }, BlobError::Kind::Denied},
    };
    std::uint8_t seed = 0;
    for (const auto& c : cases) {
        // A new seed per case gives new content and so a new hash; otherwise the blob kept by the
        // allowed case would already be in store_ when the denied ones check that nothing is
        // there.
        SCOPED_TRACE(c.name);
        // More than a few chunks and stream windows, so the transfer has to keep going.
        const Bytes bytes = pattern(3 * 1024 * 1024 + 1234, ++seed);
        asked_.clear();
        c.arrange();
        go([&]() -> asio::awaitable<void> {
            const Hash h = co_await provide(bytes);
            // Dialled after arrange, because the provider picks up hook_ when it accepts the
            // connection.
            auto conn = co_await dial();
            EXPECT_EQ(co_await failure(download(conn, *store_, h)), c.failure);
            if (c.failure) {
                co_await expect_nothing_kept(h);
            } else {
                EXPECT_EQ(co_await store_->get_bytes(h), bytes);
                EXPECT_EQ(asked_.size(), 1u);
                EXPECT_EQ(asked_.at(0).peer, client_->node_id());
                EXPECT_EQ(asked_.at(0).kind, RequestKind::Get);
                EXPECT_EQ(asked_.at(0).hashes, std::vector<Hash>{h});
            }
        }());
    }
}

TEST_P(TransferTest, AnAnswerAfterTheAskerLeftIsDiscarded) {
    go([&]() -> asio::awaitable<void> {
        const Bytes bytes = pattern(200 * 1000, 1);
        const Hash h = co_await provide(bytes);
        net::detail::Signal release(co_await asio::this_coro::executor);
        // The flag holds the state and the signal only wakes the waiter. The hook tests the flag
        // before it waits, so it does not block if the release has already happened.
        bool released = false;
        set_hook([&](ProviderRequest) -> asio::awaitable<Verdict> {
            while (!released) co_await release.wait();
            co_return Verdict::Allow;
        });
        auto conn = co_await dial();
        // The asker gives up while the owner is still deciding.
        EXPECT_FALSE(co_await net::testing::within(std::chrono::milliseconds(100), download(conn, *store_, h)));
        co_await expect_nothing_kept(h);
        // Applies to the next request only: the first call is still running its own copy of the
        // waiting hook, and is let go just below.
        set_hook(answer_always(Verdict::Allow));
        released = true;
        release.notify();
        co_await download(conn, *store_, h);
        EXPECT_EQ(co_await store_->get_bytes(h), bytes);
        // The abandoned request and the repeated one each reached the hook, so the second download
        // was decided by itself and not by the late answer to the first.
        EXPECT_EQ(asked_.size(), 2u);
    }());
}

TEST_P(TransferTest, GetManyIsDecidedAsAWholeAndAnsweredAllOrNothing) {
    go([&]() -> asio::awaitable<void> {
        const Hash a = co_await provide(pattern(1000, 1));
        const Hash b = co_await provide(pattern(2000, 2));
        const Hash c = co_await provide(pattern(3000, 3));
        // Hashed here but not given to the provider, so a request for it is well formed and yet
        // cannot be met.
        const Hash absent = Hash::of(pattern(10, 4));
        auto conn = co_await dial();

        // The owner refuses the second: nothing of the first or third arrives either.
        set_hook([b](ProviderRequest r) -> asio::awaitable<Verdict> {
            // One refused hash denies the whole list. With b in the middle, a provider that sent
            // blobs as it went would already have delivered a.
            for (const auto& h : r.hashes) {
                if (h == b) co_return Verdict::Deny;
            }
            co_return Verdict::Allow;
        });
        const std::vector<Hash> abc{a, b, c};
        EXPECT_EQ(co_await failure(download_many(conn, *store_, abc)), BlobError::Kind::Denied);
        // Three hashes make one question to the hook, which sees them in the order they were asked
        // for.
        EXPECT_EQ(asked_.size(), 1u);
        EXPECT_EQ(asked_.at(0).kind, RequestKind::GetMany);
        EXPECT_EQ(asked_.at(0).hashes, abc);
        for (const auto& h : abc) co_await expect_nothing_kept(h);

        // One blob the provider lacks: none is sent.
        set_hook(answer_always(Verdict::Allow));
        // The blob that is held comes first, so the check on a below shows that the provider
        // looked for the whole list before sending data.
        const std::vector<Hash> with_absent{a, absent};
        EXPECT_EQ(co_await failure(download_many(conn, *store_, with_absent)), BlobError::Kind::NotFound);
        co_await expect_nothing_kept(a);

        co_await download_many(conn, *store_, abc);
        for (const auto& h : abc) EXPECT_EQ(co_await store_->status(h), BlobStatus::Complete);

        // An empty list is a request like any other, and allowed: Ok with no blob.
        asked_.clear();
        Request empty;
        empty.kind = RequestKind::GetMany;
        const Bytes empty_request = encode_request(empty);
        // With no blobs to send, the answer is the status byte alone, with no size or data after
        // it.
        const Bytes ok_alone{static_cast<std::uint8_t>(AnswerStatus::Ok)};
        EXPECT_EQ(co_await raw_request(*conn, empty_request), ok_alone);
        EXPECT_EQ(asked_.size(), 1u);
        EXPECT_TRUE(asked_.at(0).hashes.empty());
    }());
}

TEST_P(TransferTest, ObserveGoesToTheHook) {
    go([&]() -> asio::awaitable<void> {
        const Bytes bytes = pattern(4321, 1);
        const Hash h = co_await provide(bytes);
        auto conn = co_await dial();
        auto seen = co_await observe(conn, h);
        EXPECT_EQ(seen.status, BlobStatus::Complete);
        EXPECT_EQ(seen.size, bytes.size());
        EXPECT_EQ(asked_.at(0).kind, RequestKind::Observe);
        // A blob that is not held is an ordinary answer here, Absent with size 0, whereas a
        // download of it fails with NotFound.
        seen = co_await observe(conn, Hash::of(pattern(1, 1)));
        EXPECT_EQ(seen.status, BlobStatus::Absent);
        EXPECT_EQ(seen.size, 0u);

        set_hook(answer_always(Verdict::Deny));
        EXPECT_EQ(co_await failure(observe(conn, h)), BlobError::Kind::Denied);
    }());
}

TEST_P(TransferTest, PushAndOddRequestsAreRefusedAndTheConnectionKeepsServing) {
    go([&]() -> asio::awaitable<void> {
        const Bytes pushed = pattern(5, 9);
        const Hash h = co_await provide(pattern(700, 1));
        auto conn = co_await dial();
        // Builds the kind byte, the 32 hash bytes and then the tail. For a get the tail is a
        // format byte and a flag byte: {1, 0} alters the first, {0, 1} the second, and an empty
        // tail ends the request too early.
        auto with_hash = [&](std::uint8_t kind, std::initializer_list<std::uint8_t> tail) {
            Bytes b{kind};
            b.insert(b.end(), h.bytes().begin(), h.bytes().end());
            b.insert(b.end(), tail);
            return b;
        };
        // A well-formed push: kind, hash, size, then the bytes that match both. The refusal is
        // therefore about the kind of request and not about damaged content.
        Bytes push{static_cast<std::uint8_t>(RequestKind::Push)};
        const auto ph = Hash::of(pushed).bytes();
        push.insert(push.end(), ph.begin(), ph.end());
        put_u64(push, pushed.size());
        push.insert(push.end(), pushed.begin(), pushed.end());

        const Bytes unsupported{static_cast<std::uint8_t>(AnswerStatus::Unsupported)};
        struct Case {
            const char* name;
            Bytes request;
            std::optional<Bytes> answer;  // none: the stream is reset as malformed
        };
        const std::vector<Case> cases = {
            {"push", push, unsupported},
            {"unknown kind", Bytes{9, 1, 2, 3}, unsupported},
            {"sequence format", with_hash(0, {1, 0}), unsupported},
            {"reserved flag", with_hash(0, {0, 1}), unsupported},
            {"truncated get", with_hash(0, {}), std::nullopt},
            {"trailing bytes", with_hash(2, {0}), std::nullopt},
            {"empty", Bytes{}, std::nullopt},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // An answer fills got and a stream reset fills reset, so the wrong outcome leaves the
            // expected one empty and fails the check. Other network errors leave both empty and
            // fail in the same way.
            std::optional<Bytes> got;
            std::optional<std::uint64_t> reset;
            try {
                got = co_await raw_request(*conn, c.request);
            } catch (const NetError& e) {
                if (e.kind() == NetError::Kind::StreamReset) reset = e.code();
            }
            if (c.answer) {
                EXPECT_EQ(got, c.answer);
            } else {
                EXPECT_EQ(reset, kStreamMalformed);
            }
        }
        // The refusals come before the hook is asked, so an owner is not troubled with requests
        // that cannot be served.
        EXPECT_TRUE(asked_.empty());
        EXPECT_EQ(co_await provider_store_->status(Hash::of(pushed)), BlobStatus::Absent);
        // Uses the connection that has just had streams refused and reset, which shows that those
        // faults end a stream and not the connection.
        co_await download(conn, *store_, h);
        EXPECT_EQ(co_await store_->status(h), BlobStatus::Complete);
    }());
}

TEST_P(TransferTest, RangeReadsAreJudgedLikeGetsAndEndWithTheBlob) {
    go([&]() -> asio::awaitable<void> {
        const Bytes bytes = pattern(3000, 7);
        const Hash h = co_await provide(bytes);
        const Hash absent = Hash::of(pattern(10, 8));
        auto conn = co_await dial();
        struct Case {
            const char* name;
            Hash hash;
            std::uint64_t offset, length;
            Verdict verdict;
            std::optional<BlobError::Kind> failure;
            // The slice expected back, compared only when the case succeeds; failing cases leave
            // it at 0, 0.
            std::size_t from = 0, to = 0;  // of `bytes`, on success
        };
        // A range is clipped to the blob's 3000 bytes. Offset 2990 with length 50 would end at
        // 3040, so ten bytes come back; offset 5000 gives none and still succeeds. kMaxRange
        // limits the length asked for, not the length returned, so asking one byte more fails even
        // for this small blob.
        const std::vector<Case> cases = {
            {"inside", h, 100, 50, Verdict::Allow, std::nullopt, 100, 150},
            {"across the end", h, 2990, 50, Verdict::Allow, std::nullopt, 2990, 3000},
            {"past the end", h, 5000, 10, Verdict::Allow, std::nullopt, 3000, 3000},
            {"the longest", h, 0, kMaxRange, Verdict::Allow, std::nullopt, 0, 3000},
            {"longer than the longest", h, 0, kMaxRange + 1, Verdict::Allow, BlobError::Kind::Unsupported},
            {"denied", h, 0, 10, Verdict::Deny, BlobError::Kind::Denied},
            {"not held", absent, 0, 10, Verdict::Allow, BlobError::Kind::NotFound},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            asked_.clear();
            set_hook(answer_always(c.verdict));
            std::optional<BlobError::Kind> failed;
            BlobRange got;
            try {
                got = co_await read_range(conn, c.hash, c.offset, c.length);
            } catch (const BlobError& e) {
                failed = e.kind();
            }
            EXPECT_EQ(failed, c.failure);
            // A length over the limit is refused before the hook is asked. A blob that is not held
            // is looked up only after the hook has allowed the request, so that case counts one
            // question.
            if (c.failure == BlobError::Kind::Unsupported) {
                EXPECT_TRUE(asked_.empty());
            } else {
                EXPECT_EQ(asked_.size(), 1u);
                if (!asked_.empty()) {
                    EXPECT_EQ(asked_.at(0).kind, RequestKind::Range);
                    EXPECT_EQ(asked_.at(0).hashes, std::vector<Hash>{c.hash});
                }
            }
            if (!c.failure) {
                // The size is that of the whole blob, even when the range returned is short or
                // empty.
                EXPECT_EQ(got.size, bytes.size());
                EXPECT_EQ(got.bytes, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(c.from),
                                           bytes.begin() + static_cast<std::ptrdiff_t>(c.to)));
            }
        }
        // Ranges leave nothing in the asker's store, and the connection serves a whole get after.
        set_hook(answer_always(Verdict::Allow));
        co_await expect_nothing_kept(h);
        co_await download(conn, *store_, h);
        EXPECT_EQ(co_await store_->get_bytes(h), bytes);
    }());
}

// The bytes shown as they arrive and as they are stored are the blob's, in order; a failure of
// the one watching the stored bytes ends the download as it is, and nothing of it is kept.
TEST_P(TransferTest, TheBytesAreShownAsTheyArriveAndAsTheyAreStored) {
    // A little over 3 MiB, so the bytes come in many pieces and their order can be checked.
    const Bytes bytes = pattern(3 * 1024 * 1024 + 4321, 5);
    go([&]() -> asio::awaitable<void> {
        const Hash h = co_await provide(bytes);
        auto conn = co_await dial();
        Bytes arrived, stored;
        std::uint64_t announced = 0;
        DownloadOptions watched;
        watched.on_arrival = [&](const Hash& of, std::uint64_t size, std::uint64_t offset,
                                 std::span<const std::uint8_t> b) {
            EXPECT_EQ(of, h);
            // Each piece must start where the previous one ended, so a gap, a repeat or a swapped
            // pair fails here and not just in the final comparison.
            EXPECT_EQ(offset, arrived.size());
            announced = size;
            arrived.insert(arrived.end(), b.begin(), b.end());
        };
        // On the store's threads, one at a time: nothing else touches `stored` meanwhile.
        watched.on_stored = [&](const Hash& of, std::uint64_t offset, const BlobStore::StoredRun& b) {
            EXPECT_EQ(of, h);
            EXPECT_EQ(offset, stored.size());
            stored.insert(stored.end(), b->begin(), b->end());
        };
        co_await download(conn, *store_, h, watched);
        EXPECT_EQ(announced, bytes.size());
        EXPECT_TRUE(arrived == bytes);
        EXPECT_TRUE(stored == bytes);

        const Bytes other = pattern(2 * 1024 * 1024, 6);
        // A second blob, because the first is already complete in store_ and could not show that
        // nothing is kept.
        const Hash o = co_await provide(other);
        DownloadOptions failing;
        // Throws at the first stored run. The exception must reach whoever awaits the download
        // with its type and text unchanged, not turned into a BlobError.
        failing.on_stored = [](const Hash&, std::uint64_t, const BlobStore::StoredRun&) {
            throw std::runtime_error("the watcher's disk is full");
        };
        std::optional<std::string> error;
        try {
            co_await download(conn, *store_, o, failing);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, "the watcher's disk is full");
        co_await expect_nothing_kept(o);
    }());
}

// An answer to a range of ten bytes that holds another number of them breaks the protocol.
TEST_P(TransferTest, ARangeAnswerOfAnotherLengthIsRefused) {
    const Hash h = Hash::of(pattern(3000, 7));
    // Offset 100 and length 10 lie well inside the announced 3000 bytes, so exactly ten must come:
    // 5 is too few, and 11 is one too many.
    for (const std::size_t sent : {5u, 11u}) {
        SCOPED_TRACE(sent);
        double_ = [sent](BiStream& s) -> asio::awaitable<void> {
            // Reads the request to its end before answering; its content is ignored, so the same
            // answer goes to whatever was asked.
            co_await s.recv.read_to_end(1024);
            Bytes answer{static_cast<std::uint8_t>(AnswerStatus::Ok)};
            put_u64(answer, 3000);
            answer.resize(answer.size() + sent, 0x61);
            co_await s.send.write_all(answer);
            s.send.finish();
        };
        go([&]() -> asio::awaitable<void> {
            auto conn = co_await dial(kDoubleAlpn);
            EXPECT_EQ(co_await failure(read_range(conn, h, 100, 10)), BlobError::Kind::Protocol);
        }());
    }
}

TEST_P(TransferTest, CapRefusesBeforeAnyDataAndProgressCanAbandon) {
    go([&]() -> asio::awaitable<void> {
        const Bytes bytes = pattern(1024 * 1024 + 99, 1);
        const Hash h = co_await provide(bytes);
        auto conn = co_await dial();
        std::vector<std::uint64_t> progress;
        DownloadOptions capped;
        // One byte below the blob's size. The size arrives ahead of the data, so the download is
        // refused before on_progress is called at all.
        capped.max_size = bytes.size() - 1;
        capped.on_progress = [&](std::uint64_t n) {
            progress.push_back(n);
            return true;
        };
        EXPECT_EQ(co_await failure(download(conn, *store_, h, capped)), BlobError::Kind::TooLarge);
        EXPECT_TRUE(progress.empty());
        co_await expect_nothing_kept(h);

        // The progress list is still empty here, so the single entry expected below comes from
        // this run: returning false stops the download at the first report.
        DownloadOptions quitter;
        quitter.on_progress = [&](std::uint64_t n) {
            progress.push_back(n);
            return false;
        };
        EXPECT_EQ(co_await failure(download(conn, *store_, h, quitter)), BlobError::Kind::Abandoned);
        EXPECT_EQ(progress.size(), 1u);
        co_await expect_nothing_kept(h);

        progress.clear();
        // The cap is inclusive: a blob of exactly max_size passes. The list was cleared first,
        // since the entry left by the abandoned run would spoil the check that the counts rise.
        capped.max_size = bytes.size();
        co_await download(conn, *store_, h, capped);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_EQ(progress.back(), bytes.size());
        EXPECT_EQ(co_await store_->get_bytes(h), bytes);
    }());
}

TEST_P(TransferTest, LyingProviderGivesMismatchAndNothingIsKept) {
    const Bytes bytes = pattern(300 * 1000, 1);
    const Hash h = Hash::of(bytes);
    double_ = [&](BiStream& s) -> asio::awaitable<void> {
        co_await s.recv.read_to_end(1024);
        Bytes answer{static_cast<std::uint8_t>(AnswerStatus::Ok)};
        put_u64(answer, bytes.size());
        answer.insert(answer.end(), bytes.begin(), bytes.end());
        // Flips one bit in the middle of the answer, well past the status and size. The length
        // still agrees with the announced size, so only the hash can show the change.
        answer[answer.size() / 2] ^= 0x40;
        co_await s.send.write_all(answer);
        s.send.finish();
    };
    go([&]() -> asio::awaitable<void> {
        auto conn = co_await dial(kDoubleAlpn);
        EXPECT_EQ(co_await failure(download(conn, *store_, h)), BlobError::Kind::Mismatch);
        co_await expect_nothing_kept(h);
    }());
}

// The provider sends a blob as it reads and hashes it. A stored file damaged in place (its size
// still right) is cut off before its last bytes: the download fails, nothing of it is kept, and
// the provider drops the file; a blob stored sound comes through whole on the same connection.
TEST_P(TransferTest, ADamagedStoredFileIsCutOffAndNeverKept) {
    const Bytes good = pattern(3 * 1024 * 1024 + 17, 4);
    const Bytes bad = pattern(3 * 1024 * 1024 + 5, 5);
    go([&]() -> asio::awaitable<void> {
        const Hash g = co_await provide(good);
        const Hash h = co_await provide(bad);
        {
            Bytes damaged = bad;
            damaged[damaged.size() - 2] ^= 0x08;  // in the last chunk the provider reads
            // Stored files are named by the hash in hex, so this replaces the content behind the
            // store's back at the same length. The enclosing block closes the stream, which
            // flushes it before the download starts.
            std::ofstream out(provider_dir_ / "data" / h.hex(), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
        }
        auto conn = co_await dial();
        bool failed = false;
        try {
            co_await download(conn, *store_, h);
        } catch (const std::exception&) {
            failed = true;  // the provider's reset, whichever error the transport names it
        }
        EXPECT_TRUE(failed);
        co_await expect_nothing_kept(h);
        // Sending is what found the damage, and it also removed the entry, so later requests see
        // the blob as absent.
        EXPECT_EQ(co_await provider_store_->status(h), BlobStatus::Absent);
        EXPECT_FALSE(fs::exists(provider_dir_ / "data" / h.hex()));
        // This blob was stored beside the damaged one and left alone. Fetching it on the same
        // connection shows that the reset ended one stream only.
        co_await download(conn, *store_, g);
        EXPECT_EQ(co_await store_->get_bytes(g), good);
    }());
}

TEST_P(TransferTest, TruncatedStreamIsIncompleteAndThePartialBlobGoes) {
    const Bytes bytes = pattern(2 * 1024 * 1024, 1);
    const Hash h = Hash::of(bytes);
    // Optional because a signal needs an executor, which is at hand only inside the coroutine. It
    // is filled before the dial, so it exists by the time the double waits on it.
    std::optional<net::detail::Signal> go_on;
    bool sent_half = false;
    double_ = [&](BiStream& s) -> asio::awaitable<void> {
        co_await s.recv.read_to_end(1024);
        Bytes answer{static_cast<std::uint8_t>(AnswerStatus::Ok)};
        put_u64(answer, bytes.size());
        // Sends 1 MiB of the 2 MiB announced.
        answer.insert(answer.end(), bytes.begin(), bytes.begin() + bytes.size() / 2);
        co_await s.send.write_all(answer);
        sent_half = true;
        co_await go_on->wait();
        // A clean end and not a reset: the client can tell that bytes are missing only by
        // comparing what came with the announced size.
        s.send.finish();
    };
    go([&]() -> asio::awaitable<void> {
        go_on.emplace(co_await asio::this_coro::executor);
        auto conn = co_await dial(kDoubleAlpn);
        // Waits until half the data is written, looks at the store while the stream is still open,
        // then lets the double finish. Without that hold, the partial state could be gone before
        // it was seen.
        auto watch = [&]() -> asio::awaitable<void> {
            while (!sent_half) co_await net::testing::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(co_await store_->status(h), BlobStatus::Partial);
            go_on->notify();
        };
        // Both must run together: the download cannot end until watch has notified the double.
        // watch returns nothing, so the combined result is the failure kind alone.
        auto kind = co_await (failure(download(conn, *store_, h)) && watch());
        EXPECT_EQ(kind, BlobError::Kind::Incomplete);
        co_await expect_nothing_kept(h);
    }());
}

TEST_P(TransferTest, ConcurrentDownloadsOfOneHashGiveOneCompleteBlob) {
    go([&]() -> asio::awaitable<void> {
        const Bytes bytes = pattern(2 * 1024 * 1024 + 7, 1);
        const Hash h = co_await provide(bytes);
        auto one = co_await dial();
        auto two = co_await dial();
        // Separate connections but one store, so both transfers write the same hash at the same
        // time, and both must succeed.
        co_await (download(one, *store_, h) && download(two, *store_, h));
        EXPECT_EQ(co_await store_->status(h), BlobStatus::Complete);
        EXPECT_EQ(co_await store_->get_bytes(h), bytes);
        // One file named by the hash and an empty temp folder: the download that finished second
        // left no extra copy behind.
        EXPECT_EQ(names_in(client_dir_ / "data"), std::set<std::string>{h.hex()});
        EXPECT_TRUE(names_in(client_dir_ / "temp").empty());
        // Both downloads asked the provider; neither was answered from the other's transfer.
        EXPECT_EQ(asked_.size(), 2u);
    }());
}

// The string does two jobs: SetUp picks the network by it, with anything but "Mem" meaning QUIC,
// and it becomes the test name's suffix, so it must stay letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Nets, TransferTest, ::testing::Values("Mem", "Quic"), [](const auto& p) { return p.param; });

}  // namespace
}  // namespace norvex::net::blobs
