#include "p2p/engine/kv_writer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "base/files.hpp"
#include "p2p/engine/test_support.hpp"
#include "p2p/node/error.hpp"

namespace norvex::p2p {
namespace {

namespace fs = std::filesystem;
using testing::until;

// A writer the test holds shut: each write waits until the gate opens, and what was written is
// recorded (the first byte of each snapshot names it).
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = true;
    int failures_left = 0;
    std::vector<std::uint8_t> written;
    int entered = 0;

    FileWriter writer() {
        return [this](const fs::path& path, std::span<const std::uint8_t> bytes) {
            std::unique_lock l(m);
            ++entered;
            cv.wait(l, [this] { return open; });
            if (failures_left > 0) {
                --failures_left;
                throw P2pError("writing " + path.string() + ": no space left on device");
            }
            written.push_back(bytes[0]);
        };
    }
    void set_open(bool o) {
        {
            std::lock_guard l(m);
            open = o;
        }
        cv.notify_all();
    }
    int entered_count() {
        std::lock_guard l(m);
        return entered;
    }
    std::vector<std::uint8_t> writes() {
        std::lock_guard l(m);
        return written;
    }
};

std::shared_ptr<const Bytes> snap(std::uint8_t n) { return std::make_shared<const Bytes>(Bytes{n, 0, 0}); }

struct WriterTest : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<base::rt::WorkerPool> pool = std::make_shared<base::rt::WorkerPool>(2);
    norvex::testing::TempDir tmp;
    Gate gate;
    std::shared_ptr<KvWriter> writer = KvWriter::start(io.get_executor(), pool, tmp / "kv.bin", gate.writer());

    ~WriterTest() override {
        gate.set_open(true);
        if (!writer->has_ended()) {
            writer->close();
            testing::run(io, writer->ended());
        }
    }
};

TEST_F(WriterTest, SnapshotsDuringABlockedWriteCoalesceIntoOneWriteThatReleasesEarlierWaiters) {
    testing::run(io, [&]() -> asio::awaitable<void> {
        gate.set_open(false);
        EXPECT_EQ(writer->publish(snap(1)), 1u);
        co_await until([&] { return gate.entered_count() == 1; });
        writer->publish(snap(2));
        writer->publish(snap(3));
        EXPECT_EQ(writer->publish(snap(4)), 4u);
        bool released = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await writer->wait_written(2);
                released = true;
            },
            asio::detached);
        gate.set_open(true);
        co_await until([&] { return released; });
        EXPECT_EQ(gate.writes(), (std::vector<std::uint8_t>{1, 4}));
        EXPECT_EQ(writer->last_result().generation, 4u);
        EXPECT_TRUE(writer->last_result().ok);
    }());
}

TEST_F(WriterTest, CloseWritesTheLatestSnapshotOnceMoreAndEnds) {
    testing::run(io, [&]() -> asio::awaitable<void> {
        writer->publish(snap(7));
        co_await writer->wait_written(1);
        writer->close();
        co_await writer->ended();
    }());
    EXPECT_EQ(gate.writes(), (std::vector<std::uint8_t>{7, 7}));
    // A waiter for something never published learns that the writer is gone.
    auto error = testing::run(io, [&]() -> asio::awaitable<std::string> {
        try {
            co_await writer->wait_written(9);
        } catch (const P2pError& e) {
            co_return e.what();
        }
        co_return "";
    }());
    EXPECT_EQ(error, "kv writer stopped before the write landed");
}

TEST_F(WriterTest, NothingPublishedWritesNothing) {
    testing::run(io, [&]() -> asio::awaitable<void> {
        writer->close();
        co_await writer->ended();
    }());
    EXPECT_TRUE(gate.writes().empty());
    EXPECT_EQ(writer->last_result().generation, 0u);
    EXPECT_TRUE(writer->last_result().ok);
}

TEST_F(WriterTest, AFailedWriteIsReportedAndTheNextChangeIsWritten) {
    testing::LogCapture log;
    gate.failures_left = 1;
    auto first = testing::run(io, [&]() -> asio::awaitable<std::string> {
        writer->publish(snap(1));
        try {
            co_await writer->wait_written(1);
        } catch (const P2pError& e) {
            co_return e.what();
        }
        co_return "";
    }());
    EXPECT_EQ(first, "kv.bin write failed");
    EXPECT_EQ(log.matching("sorvane: persisting kv.bin failed: writing ").size(), 1u);
    testing::run(io, [&]() -> asio::awaitable<void> {
        writer->publish(snap(2));
        co_await writer->wait_written(2);
    }());
    EXPECT_EQ(gate.writes(), (std::vector<std::uint8_t>{2}));
}

TEST(WriteFileAtomic, ReplacesTheTargetThroughItsTmpSiblingOrNamesIt) {
    norvex::testing::TempDir tmp;
    const auto target = tmp / "registry.bin";
    std::ofstream(tmp / "registry.tmp") << "stale leftovers of an interrupted write";
    std::ofstream(target) << "old";
    const Bytes fresh = {1, 2, 3};
    write_file_atomic(target, fresh);
    EXPECT_EQ(base::read_file(target), std::string("\x01\x02\x03", 3));
    EXPECT_FALSE(fs::exists(tmp / "registry.tmp"));

    try {
        write_file_atomic(tmp / "missing" / "kv.bin", fresh);
        ADD_FAILURE() << "wrote into a folder that is not there";
    } catch (const P2pError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("writing " + (tmp / "missing" / "kv.bin").string() + ": ", 0), 0u)
            << e.what();
    }
}

}  // namespace
}  // namespace norvex::p2p
