/*
 * Runs the lane's client functions against a real node whose API slot holds a scripted fixture,
 * over a connected pair of endpoints. The tables pair a scripted answer with the value or the
 * error prefix expected from it, and each case builds a fresh node and connection so that nothing
 * carries over. Inside a case the client dials, sends one request, checks the outcome and shuts
 * the router down before the run ends. The last two tests stand apart: one leaves the slot empty,
 * the other checks path encoding without a network.
 */
#include "p2p/node/api_lane.hpp"

#include <gtest/gtest.h>

#include "p2p/node/sync_node.hpp"
#include "p2p/node/test_support.hpp"
#include "p2p/testing/lane_fixture.hpp"

namespace norvex::p2p {
namespace {

using namespace std::chrono_literals;
using namespace p2p::testing;

// A node with the fixture in its API slot, and a client connection to it.
struct Lane {
    // Declared first and so destroyed last: the node started on p.server goes away before the
    // endpoints do.
    MemPair p;
    std::shared_ptr<LaneFixture> fixture;
    std::optional<SyncNode> node;

    // The slot is filled before a test can dial, so a connection made through dial() finds the
    // fixture in place.
    explicit Lane(LaneScript script) : fixture(std::make_shared<LaneFixture>(std::move(script))) {
        node.emplace(start_sync_node(p.server, net::SecretKey::generate()));
        node->api_slot->install(fixture);
    }
    asio::awaitable<std::shared_ptr<net::Connection>> dial() {
        co_return co_await p.client->connect(p.server->node_addr(), std::string(kApiAlpn));
    }
};

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ApiLane, AnswersInTheApiForm) {
    struct Case {
        const char* name;
        LaneAnswer answer;
        std::optional<base::Json> value;
        std::string error;  // prefix of the failure's message
        bool refused = false;
    };
    // The cuts fall inside the number 200 and inside the key "body", so the answer parses only if
    // the pieces are joined before parsing.
    LaneAnswer pieces = raw_answer(R"({"status":200,"body":{"n":1}})");
    pieces.pieces = {bytes_of(R"({"status":2)"), bytes_of(R"(00,"bo)"), bytes_of(R"(dy":{"n":1}})")};
    pieces.pause_between = 5ms;
    // The two quotes count towards the limit: limit - 2 letters make exactly 8388608 bytes and
    // pass, limit - 1 letters make 8388609 and fail while reading, before any parsing. The refused
    // flag is set for the empty answer and for the closed connection, but not for the timeout or
    // the oversized answer.
    const std::vector<Case> cases = {
        {"status alone", api_answer({{"status", 204}}), base::Json{{"status", 204}}, ""},
        {"in pieces", pieces, base::Json{{"status", 200}, {"body", {{"n", 1}}}}, ""},
        {"white space around", raw_answer(" \n[200] \n"), base::Json::array({200}), ""},
        {"nothing", raw_answer(""), std::nullopt, "response is not valid JSON: ", true},
        {"two values", raw_answer("{} {}"), std::nullopt, "response is not valid JSON: "},
        {"exactly the limit", raw_answer("\"" + std::string(kApiAnswerLimit - 2, 'x') + "\""),
         base::Json(std::string(kApiAnswerLimit - 2, 'x')), ""},
        {"one byte over", raw_answer("\"" + std::string(kApiAnswerLimit - 1, 'x') + "\""), std::nullopt,
         "reading api response: "},
        {"never answers", silent_answer(), std::nullopt, "timed out waiting for api response"},
        {"closes the connection", [] {
             LaneAnswer a;
             a.close = std::make_pair(std::uint64_t{1}, std::string());
             return a;
         }(),
         std::nullopt, "reading api response: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The script captures `c` by reference, which holds because the lane ends within the same
        // loop turn.
        Lane lane([&](const base::Json&) { return c.answer; });
        // The lambda is called inside the argument list, so the closure holding its captures lives
        // until run returns. Storing the coroutine and running it in a later statement would leave
        // those captures dangling.
        run(lane.p.io, [&]() -> asio::awaitable<void> {
            auto conn = co_await lane.dial();
            const auto req = api_request("GET", "/api/stats");
            // Only the silent node waits out its time limit; the others answer well within.
            LaneOptions quick{c.error == "timed out waiting for api response" ? 200ms : 30s};
            if (c.value) {
                auto got = co_await await_api_response(*conn, req, quick);
                EXPECT_EQ(got, *c.value);
            } else {
                auto err = co_await p2p_error_of(await_api_response(*conn, req, quick));
                // EXPECT followed by an `if`, since the ASSERT macros use a plain return, which a
                // coroutine does not allow.
                EXPECT_TRUE(err.has_value());
                if (err) {
                    // rfind with position 0 can match at the start only, so this is a prefix test;
                    // the parser's own detail after the colon is left open.
                    EXPECT_EQ(err->message().rfind(c.error, 0), 0u) << err->what();
                    // Compared in both directions, so a tag on an ordinary failure fails the test
                    // as well as a missing one.
                    EXPECT_EQ(err->find<LaneRefused>() != nullptr, c.refused) << err->what();
                }
            }
            // Holds for the failing cases too: the request reached the fixture whole before the
            // answer went wrong.
            EXPECT_EQ(lane.fixture->requests().size(), 1u);
            if (!lane.fixture->requests().empty()) {
                EXPECT_EQ(base::to_compact(lane.fixture->requests()[0]),
                          R"({"method":"GET","path":"/api/stats","body":null})");
            }
            co_await lane.node->router.shutdown();
        }());
    }
    EXPECT_EQ(LaneOptions{}.answer_timeout, 60s);
}

TEST(ApiLane, ByteLaneHeadersAndTheirSizes) {
    struct Case {
        const char* name;
        std::string header;
        std::uint64_t size;
    };
    // Sizes that are not non-negative integers read as 0 and do not fail the lane; 1e30 is a
    // floating-point number in JSON terms and so lands there as well.
    const std::vector<Case> cases = {
        {"size given", R"({"size":5,"eta":1})", 5},
        {"empty object", "{}", 0},
        {"minus one", R"({"size":-1})", 0},
        {"one and a half", R"({"size":1.5})", 0},
        {"a text", R"({"size":"5"})", 0},
        {"not an object", "[5]", 0},
        {"size too large for a count", R"({"size":1e30})", 0},
    };
    const Bytes payload = net::testing::pattern(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lane lane([&](const base::Json&) { return byte_lane_line(c.header, payload); });
        run(lane.p.io, [&]() -> asio::awaitable<void> {
            auto conn = co_await lane.dial();
            const auto req = api_request("GET", pdf_request_path("arxiv:1", 2));
            auto got = co_await read_byte_lane_header(*conn, req);
            EXPECT_EQ(got.size, c.size);
            // The stream stands at the first payload byte, whatever was read ahead.
            Bytes rest;
            // A buffer of 3 against a payload of 5 takes at least two reads, so a LaneStream
            // holding the payload ahead has to resume from the middle of it.
            std::array<std::uint8_t, 3> buf{};
            while (auto n = co_await got.payload.read(buf)) rest.insert(rest.end(), buf.begin(), buf.begin() + *n);
            EXPECT_EQ(rest, payload);
            co_await lane.node->router.shutdown();
        }());
    }
}

TEST(ApiLane, ByteLaneHeaderLimitsAndFailures) {
    // Together with its quotes this is exactly 8388608 bytes. The trailing space added in the next
    // case keeps it valid JSON, so length alone can make that one fail.
    const std::string at_limit = "\"" + std::string(kByteLaneHeaderLimit - 2, 'x') + "\"";
    struct Case {
        const char* name;
        LaneAnswer answer;
        std::string error;  // empty: the header reads
        bool refused = false;
    };
    const std::vector<Case> cases = {
        {"a line of exactly the limit", byte_lane_line(at_limit, {}), ""},
        {"one byte more", byte_lane_line(at_limit + " ", {}), "byte-lane header exceeds 8388608 bytes"},
        {"no line feed before the end", raw_answer(R"({"size":0})"), ""},
        {"nothing at all", raw_answer(""), "byte lane ended before its header", true},
        {"not JSON", byte_lane_line("{size:1}", {}), "byte-lane header is not valid JSON: "},
        {"silence", silent_answer(), "timed out waiting for byte-lane header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lane lane([&](const base::Json&) { return c.answer; });
        run(lane.p.io, [&]() -> asio::awaitable<void> {
            auto conn = co_await lane.dial();
            auto req = api_request("GET", "/api/papers/x/pdf");
            if (c.error.empty()) {
                auto got = co_await read_byte_lane_header(*conn, req, LaneOptions{5s});
                // Both headers that read give 0: the long one is a string and has no "size", the
                // other states 0 itself.
                EXPECT_EQ(got.size, 0u);
            } else {
                const LaneOptions limit{c.error == "timed out waiting for byte-lane header" ? 200ms : 30s};
                auto err = co_await p2p_error_of(read_byte_lane_header(*conn, req, limit));
                EXPECT_TRUE(err.has_value());
                if (err) {
                    EXPECT_EQ(err->message().rfind(c.error, 0), 0u) << err->what();
                    EXPECT_EQ(err->find<LaneRefused>() != nullptr, c.refused);
                }
            }
            co_await lane.node->router.shutdown();
        }());
    }
}

// No handler is installed here, so the close comes from the node itself and not from a script.
TEST(ApiLane, AnEmptySlotClosesTheLaneWithCodeOne) {
    MemPair p;
    auto node = start_sync_node(p.server, net::SecretKey::generate());
    EXPECT_EQ(node.api_slot->debug(), "ApiSlot { handler: None }");
    run(p.io, [&]() -> asio::awaitable<void> {
        auto conn = co_await p.client->connect(p.server->node_addr(), std::string(kApiAlpn));
        // Waiting for the close first means the request below runs on a connection already known
        // to be closed.
        auto info = co_await conn->closed();
        EXPECT_TRUE(info.by_peer);
        EXPECT_EQ(info.kind, net::CloseInfo::Kind::Application);
        EXPECT_EQ(info.code, 1u);
        EXPECT_EQ(info.reason, "");
        const auto req = api_request("GET", "/api/stats");
        auto err = co_await p2p_error_of(await_api_response(*conn, req));
        // Just the failure is checked, not its text or a refusal tag, as the request may already
        // fail while its stream is being opened.
        EXPECT_TRUE(err.has_value());
        co_await node.router.shutdown();
    }());
}

TEST(ApiLane, PdfPathsEncodeEveryByteButTheUnreserved) {
    EXPECT_EQ(pdf_request_path("arxiv:2401.00001", std::nullopt), "/api/papers/arxiv%3A2401.00001/pdf");
    EXPECT_EQ(pdf_request_path("doi:10.1/a b~_-", 3), "/api/papers/doi%3A10.1%2Fa%20b~_-/pdf?version=3");
    // One character of two UTF-8 bytes gives two escapes: encoding goes by byte, not by character.
    EXPECT_EQ(pdf_request_path("\xc3\xa9", std::nullopt), "/api/papers/%C3%A9/pdf");
}

}  // namespace
}  // namespace norvex::p2p
