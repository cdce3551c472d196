#include "p2p/engine/kv_writer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <fstream>

#include <sys/stat.h>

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

// The store as the test sets it: its first byte names it. The writer encodes it when a write
// starts; the count tells how often it did.
struct Store {
    std::uint8_t now = 0;
    int encoded = 0;
    KvSource source() {
        return [this](KvSink sink) -> asio::awaitable<bool> {
            ++encoded;
            const Bytes bytes{now, 0, 0};
            sink(bytes);
            co_return true;
        };
    }
};

std::shared_ptr<const Bytes> bytes_of(std::uint8_t n) { return std::make_shared<const Bytes>(Bytes{n, 0, 0}); }

// Writes that start only when someone waits for them (or at close), unless a test says otherwise.
KvWriterOptions asked_only(FileWriter write) {
    KvWriterOptions o;
    o.write = std::move(write);
    o.settle = std::chrono::hours(1);
    o.longest = std::chrono::hours(1);
    return o;
}

struct WriterTest : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<base::rt::WorkerPool> pool = std::make_shared<base::rt::WorkerPool>(2);
    norvex::testing::TempDir tmp;
    Gate gate;
    Store store;
    std::shared_ptr<KvWriter> writer = start(asked_only(gate.writer()));

    std::shared_ptr<KvWriter> start(KvWriterOptions o) {
        return KvWriter::start(io.get_executor(), pool, tmp / "kv.bin", store.source(), std::move(o));
    }
    // The store changes to `n` and the writer hears of it.
    std::uint64_t change(std::uint8_t n) {
        store.now = n;
        return writer->publish();
    }

    // Publishes a change to `w` and waits for its write: "" once it landed, else the error.
    std::string publish_and_wait(KvWriter& w) {
        return testing::run(io, [&]() -> asio::awaitable<std::string> {
            try {
                co_await w.wait_written(w.publish());
            } catch (const P2pError& e) {
                co_return e.what();
            }
            co_return "";
        }());
    }

    ~WriterTest() override {
        gate.set_open(true);
        if (!writer->has_ended()) {
            writer->close();
            testing::run(io, writer->ended());
        }
    }
};

TEST_F(WriterTest, ChangesDuringABlockedWriteCoalesceIntoOneEncodingAndWriteThatReleasesEarlierWaiters) {
    testing::run(io, [&]() -> asio::awaitable<void> {
        gate.set_open(false);
        EXPECT_EQ(change(1), 1u);
        asio::co_spawn(io, writer->wait_written(1), asio::detached);
        co_await until([&] { return gate.entered_count() == 1; });
        change(2);
        change(3);
        EXPECT_EQ(change(4), 4u);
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
        EXPECT_EQ(store.encoded, 2);
        EXPECT_EQ(writer->last_result().generation, 4u);
        EXPECT_TRUE(writer->last_result().ok);
    }());
}

TEST_F(WriterTest, ChangesNobodyWaitsForGoOutWithTheNextWriteSomeoneWaitsFor) {
    testing::run(io, [&]() -> asio::awaitable<void> {
        for (std::uint8_t n = 1; n <= 5; ++n) change(n);
        co_await writer->wait_written(3);
    }());
    EXPECT_EQ(gate.writes(), (std::vector<std::uint8_t>{5}));
    EXPECT_EQ(store.encoded, 1);
    EXPECT_EQ(writer->last_result().generation, 5u);
}

// Nobody waits: the change is written once changes stop for a while, or once it has waited the
// longest, whichever the options make come first.
TEST_F(WriterTest, AChangeNobodyWaitsForIsWrittenAfterAQuietSpellOrTheLongestDelay) {
    struct Case {
        const char* name;
        std::chrono::milliseconds settle, longest;
    };
    const std::vector<Case> cases = {
        {"quiet spell", std::chrono::milliseconds(1), std::chrono::hours(1)},
        {"longest delay", std::chrono::hours(1), std::chrono::milliseconds(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gate own;
        auto o = asked_only(own.writer());
        o.settle = c.settle;
        o.longest = c.longest;
        auto w = start(std::move(o));
        store.now = 9;
        w->publish();
        testing::run(io, until([&] { return own.writes().size() == 1; }));
        EXPECT_EQ(own.writes(), (std::vector<std::uint8_t>{9}));
        testing::run(io, until([&] { return w->last_result().generation == 1; }));
        w->close();
        testing::run(io, w->ended());
        EXPECT_EQ(own.writes().size(), 1u) << "closing wrote again what was on disk";
    }
}

// Nobody waits and the timers are far off: a store that grew, since the last write started, by
// twice that write's size and by the floor is written at once; less growth stays off disk.
TEST_F(WriterTest, AStoreThatGrewALotIsWrittenWithoutAnyoneAsking) {
    struct Case {
        const char* name;
        std::size_t on_disk;              // the size of the kv.bin the writer starts from
        std::vector<std::size_t> growth;  // the bytes each change stored, one change after another
        int writes;
    };
    // A floor of 100 bytes; each write here is 3 bytes long, far below it.
    const std::vector<Case> cases = {
        {"below the floor", 0, {60, 39}, 0},
        {"reaching the floor", 0, {60, 40}, 1},
        {"below twice the file there", 400, {500, 299}, 0},
        {"twice the file there", 400, {500, 300}, 1},
        {"counted again after each write", 0, {100, 99}, 1},
        {"twice past the floor", 0, {100, 60, 40}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gate own;
        auto o = asked_only(own.writer());
        o.growth_floor = 100;
        o.on_disk = c.on_disk;
        store.encoded = 0;
        auto w = start(std::move(o));
        for (std::size_t i = 0; i < c.growth.size(); ++i) {
            store.now = static_cast<std::uint8_t>(i + 1);
            const int before = store.encoded;
            const auto g = w->publish(c.growth[i]);
            // A write starts, if at all, in the handlers the change made ready.
            io.restart();
            io.poll();
            if (store.encoded > before) testing::run(io, until([&] { return w->last_result().generation == g; }));
        }
        EXPECT_EQ(store.encoded, c.writes);
        EXPECT_EQ(static_cast<int>(own.writes().size()), c.writes);
        w->close();
        testing::run(io, w->ended());
    }
}

// At close the writer writes what it is handed only when its writes so far do not hold the
// store: a change not yet written, or a write that failed.
TEST_F(WriterTest, CloseWritesTheStoreOnlyWhenTheWritesSoFarDoNotHoldIt) {
    struct Case {
        const char* name;
        bool written;      // the last change was written before the close
        int failures;      // writes that fail before the close
        std::vector<std::uint8_t> writes;
    };
    const std::vector<Case> cases = {
        {"everything written", true, 0, {7}},
        {"a change not yet written", false, 0, {8}},
        {"the last write failed", true, 1, {8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gate own;
        own.failures_left = c.failures;
        auto w = start(asked_only(own.writer()));
        store.now = 7;
        const auto g = w->publish();
        if (c.written) {
            testing::run(io, [&]() -> asio::awaitable<void> {
                try {
                    co_await w->wait_written(g);
                } catch (const P2pError&) {
                }
            }());
        }
        EXPECT_EQ(w->needs_last(), !c.written || c.failures > 0);
        w->close(bytes_of(8));
        testing::run(io, w->ended());
        EXPECT_EQ(own.writes(), c.writes);
        EXPECT_TRUE(w->last_result().ok);
        EXPECT_EQ(w->last_result().generation, 1u);
    }
    // A waiter for something never published learns that the writer is gone.
    writer->close();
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
    EXPECT_EQ(store.encoded, 0);
    EXPECT_EQ(writer->last_result().generation, 0u);
    EXPECT_TRUE(writer->last_result().ok);
}

TEST_F(WriterTest, AFailedWriteIsReportedAndTheNextChangeIsWritten) {
    testing::LogCapture log;
    gate.failures_left = 1;
    auto first = testing::run(io, [&]() -> asio::awaitable<std::string> {
        change(1);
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
        change(2);
        co_await writer->wait_written(2);
    }());
    EXPECT_EQ(gate.writes(), (std::vector<std::uint8_t>{2}));
}

TEST_F(WriterTest, AStoreThatCannotBeEncodedFailsItsWaiters) {
    testing::LogCapture log;
    auto w = KvWriter::start(
        io.get_executor(), pool, tmp / "kv.bin",
        [](KvSink) -> asio::awaitable<bool> { throw P2pError("encoding sorvane kv: out of memory"); },
        asked_only(gate.writer()));
    auto error = testing::run(io, [&]() -> asio::awaitable<std::string> {
        w->publish();
        try {
            co_await w->wait_written(1);
        } catch (const P2pError& e) {
            co_return e.what();
        }
        co_return "";
    }());
    EXPECT_EQ(error, "kv.bin write failed");
    EXPECT_EQ(log.matching("sorvane: persisting kv.bin failed: encoding sorvane kv: out of memory").size(), 1u);
    EXPECT_TRUE(gate.writes().empty());
    w->close();
    testing::run(io, w->ended());
}

// With no file writer given, the pieces go straight into kv.tmp and only a whole write is
// renamed over kv.bin: a write that fails part way leaves the old kv.bin and no kv.tmp.
TEST_F(WriterTest, PiecesGoIntoKvBinWholeOrNotAtAll) {
    testing::LogCapture log;
    const auto kv = tmp / "kv.bin";
    const auto kv_tmp = tmp / "kv.tmp";
    enum class Fault { None, EncodingStops, TmpTaken };
    Fault fault = Fault::None;
    std::uint8_t now = 1;
    auto w = KvWriter::start(
        io.get_executor(), pool, kv,
        [&](KvSink sink) -> asio::awaitable<bool> {
            const Bytes head{now, 1}, tail{now, 2, 3};
            sink(head);
            if (fault == Fault::EncodingStops) throw P2pError("encoding sorvane kv: out of memory");
            sink(tail);
            co_return true;
        },
        [] {
            KvWriterOptions o;
            o.settle = std::chrono::hours(1);
            o.longest = std::chrono::hours(1);
            return o;
        }());
    auto write = [&](Fault f) {
        fault = f;
        return publish_and_wait(*w);
    };
    EXPECT_EQ(write(Fault::None), "");
    EXPECT_EQ(testing::read_bytes(kv), (Bytes{1, 1, 1, 2, 3}));
    EXPECT_FALSE(fs::exists(kv_tmp));
    struct stat st {};
    ASSERT_EQ(::stat(kv.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    now = 2;
    EXPECT_EQ(write(Fault::EncodingStops), "kv.bin write failed");
    EXPECT_EQ(testing::read_bytes(kv), (Bytes{1, 1, 1, 2, 3}));
    EXPECT_FALSE(fs::exists(kv_tmp));

    fs::create_directory(kv_tmp);
    EXPECT_EQ(write(Fault::TmpTaken), "kv.bin write failed");
    EXPECT_EQ(testing::read_bytes(kv), (Bytes{1, 1, 1, 2, 3}));
    EXPECT_EQ(log.matching("sorvane: persisting kv.bin failed: encoding sorvane kv: out of memory").size(), 1u);
    EXPECT_EQ(log.matching("sorvane: persisting kv.bin failed: writing " + kv.string()).size(), 1u);
    fs::remove(kv_tmp);

    now = 3;
    EXPECT_EQ(write(Fault::None), "");
    EXPECT_EQ(testing::read_bytes(kv), (Bytes{3, 1, 3, 2, 3}));
    w->close();
    testing::run(io, w->ended());
}

// A write of several megabytes has the kernel write kv.tmp out as it fills: kv.bin still holds
// exactly the pieces, whole or not at all, and no write leaves a file open behind it, whether it
// landed or failed part way.
TEST_F(WriterTest, AWriteOfManyMegabytesHoldsItsPiecesAndLeavesNoFileOpen) {
    testing::LogCapture log;
    const auto kv = tmp / "kv.bin";
    auto open_files = [] {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
    };
    // Pieces of uneven sizes, so the file grows past each step of the hint at a different offset.
    const std::vector<std::size_t> sizes{300'000, 1'500'000, 7, 2'100'000, 900'000, 1u << 20};
    std::uint8_t now = 1;
    bool stop_half_way = false;
    auto expected = [&](std::uint8_t n) {
        Bytes all;
        for (std::size_t i = 0; i < sizes.size(); ++i) all.insert(all.end(), sizes[i], static_cast<std::uint8_t>(n * 16 + i));
        return all;
    };
    auto w = KvWriter::start(
        io.get_executor(), pool, kv,
        [&](KvSink sink) -> asio::awaitable<bool> {
            for (std::size_t i = 0; i < sizes.size(); ++i) {
                if (stop_half_way && i == sizes.size() / 2) throw P2pError("encoding sorvane kv: out of memory");
                sink(Bytes(sizes[i], static_cast<std::uint8_t>(now * 16 + i)));
            }
            co_return true;
        },
        [] {
            KvWriterOptions o;
            o.settle = std::chrono::hours(1);
            o.longest = std::chrono::hours(1);
            return o;
        }());
    const auto before = open_files();
    EXPECT_EQ(publish_and_wait(*w), "");
    EXPECT_EQ(testing::read_bytes(kv), expected(1));
    EXPECT_EQ(open_files(), before);

    now = 2;
    stop_half_way = true;
    EXPECT_EQ(publish_and_wait(*w), "kv.bin write failed");
    EXPECT_EQ(testing::read_bytes(kv), expected(1));
    EXPECT_FALSE(fs::exists(tmp / "kv.tmp"));
    EXPECT_EQ(open_files(), before);

    now = 3;
    stop_half_way = false;
    EXPECT_EQ(publish_and_wait(*w), "");
    EXPECT_EQ(testing::read_bytes(kv), expected(3));
    EXPECT_EQ(open_files(), before);
    EXPECT_EQ(log.matching("sorvane: persisting kv.bin failed: encoding sorvane kv: out of memory").size(), 1u);
    w->close();
    testing::run(io, w->ended());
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
