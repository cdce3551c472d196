#pragma once

// A server of the API lane for tests: it reads each request to its end, asks a script what to
// answer and writes that, in pieces, with pauses, left unfinished or not at all, so clients can
// be tried against every answer a node might give. Install it in a node's ApiSlot.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "net/core/router.hpp"

namespace norvex::p2p::testing {

using Bytes = std::vector<std::uint8_t>;

struct LaneAnswer {
    // Written one after another, each with write_all.
    std::vector<Bytes> pieces;
    std::chrono::milliseconds pause_between{0};
    // Finish the sending half after the last piece; without it the answer never ends.
    bool finish = true;
    // Close the whole connection with this code and reason instead of finishing.
    std::optional<std::pair<std::uint64_t, std::string>> close;
};

// The compact text of one JSON value (an envelope, or anything else).
LaneAnswer api_answer(const base::Json& value);
// Exactly these bytes.
LaneAnswer raw_answer(std::string_view bytes);
// A header line, a line feed, then the payload: the header as JSON, or as the very line.
LaneAnswer byte_lane_answer(const base::Json& header, const Bytes& payload);
LaneAnswer byte_lane_line(std::string_view header_line, const Bytes& payload);
// Says nothing and never finishes.
LaneAnswer silent_answer();

using LaneScript = std::function<LaneAnswer(const base::Json& request)>;

class LaneFixture final : public net::ProtocolHandler {
public:
    explicit LaneFixture(LaneScript script) : script_(std::move(script)) {}
    std::string debug_name() const override { return "LaneFixture"; }
    asio::awaitable<void> accept(std::shared_ptr<net::Connection> conn) override;

    // The requests read so far, in order.
    const std::vector<base::Json>& requests() const { return requests_; }

private:
    asio::awaitable<void> serve_stream(std::shared_ptr<net::Connection> conn, net::BiStream bi);
    LaneScript script_;
    std::vector<base::Json> requests_;
};

}  // namespace norvex::p2p::testing
