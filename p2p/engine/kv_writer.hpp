#pragma once

// kv.bin is written by one writer per node. A change to the store is announced to it as a new
// generation, which costs nothing; the writer encodes the store itself when it starts a write
// (its source), so however many changes come between two writes, the store is encoded once
// and written once. Writes are not made for every change: a write starts as soon as someone
// waits for a generation that is not on disk yet (a session before it returns, a blob before
// its ticket goes out), when the store has grown a lot since the last write (so a long
// catch-up keeps what it fetched on disk as it goes), and otherwise once no change has come
// for a moment (or a change has waited the longest delay). A catch-up that stores thousands of
// records writes the file a few times rather than once per record. Each finished write is announced on a second channel
// as (the generation it holds, whether it landed), which is how a caller learns that its change
// is on disk. Everything runs on the node's executor.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/rt.hpp"
#include "net/core/watch.hpp"

namespace norvex::p2p {

using Bytes = std::vector<std::uint8_t>;

// Replaces `target` whole: the bytes go to its sibling with the extension "tmp" (kv.tmp for
// kv.bin), which is flushed and renamed over it, then the folder is flushed. A crash leaves the
// old or the new file. Throws P2pError "writing <target>: <cause>". Blocking.
void write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

using FileWriter = std::function<void(const std::filesystem::path&, std::span<const std::uint8_t>)>;

// Takes the bytes of one write a piece at a time, in order.
using KvSink = std::function<void(std::span<const std::uint8_t>)>;
// Hands the store as it stands to the sink, for one write, and gives true; gives false, having
// handed nothing, when there is no store any more. What it hands holds at least every generation
// announced before it was called. Throws what keeps it from encoding or the sink from taking
// a piece (the write then counts as failed).
using KvSource = std::function<asio::awaitable<bool>(KvSink)>;

struct KvWriterOptions {
    // Empty: each piece goes straight into kv.tmp as the store is encoded, which is then renamed
    // over kv.bin as write_file_atomic does, so a write never holds the whole encoding. Set
    // (tests): the pieces are gathered and the whole is handed to it.
    FileWriter write;
    // A change nobody waits for is written once no other change came for `settle`, and at the
    // latest `longest` after it was announced. Tests that count writes make both long.
    std::chrono::milliseconds settle{500};
    std::chrono::milliseconds longest{10'000};
    // A store that grew, since the last write started, by twice the size of that write and by
    // at least `growth_floor` bytes is written at once. Each such write is at least three times
    // the size of the one before, so together they come to less than half of the last one.
    std::size_t growth_floor = 256 * 1024;
    // The size of the kv.bin the writer starts from, the first "last write".
    std::size_t on_disk = 0;
};

struct KvWriteResult {
    std::uint64_t generation = 0;
    bool ok = true;
};

class KvWriter : public std::enable_shared_from_this<KvWriter> {
public:
    // Starts the writer task on `ex`; its writes run on `pool`.
    static std::shared_ptr<KvWriter> start(const asio::any_io_executor& ex, std::shared_ptr<base::rt::WorkerPool> pool,
                                           std::filesystem::path kv_path, KvSource source, KvWriterOptions options = {});
    KvWriter(const asio::any_io_executor& ex, std::shared_ptr<base::rt::WorkerPool> pool,
             std::filesystem::path kv_path, KvSource source, KvWriterOptions options);

    // On the executor: the store changed, by about `grown` bytes stored; gives the generation
    // that holds the change. Ignored (giving 0) once closed.
    std::uint64_t publish(std::size_t grown = 0);
    // On the executor: no more changes. `last` is the store's encoding when the writer may not
    // hold it yet (see needs_last); it is written, announced under the newest generation, and
    // the writer ends.
    void close(std::shared_ptr<const Bytes> last = nullptr);
    // Whether a write at close is needed for kv.bin to hold the store: a generation is not
    // written yet, or the last write failed.
    bool needs_last() const noexcept;
    // Asks for a write of `generation` (or a later one) to start now, without waiting for it.
    void want(std::uint64_t generation);
    // Waits until a write of `generation` or a later one has finished, asking for that write
    // now. Throws P2pError "kv.bin write failed" when that write failed, "kv writer stopped
    // before the write landed" when the writer ended first.
    asio::awaitable<void> wait_written(std::uint64_t generation);
    // Waits until the writer task has ended.
    asio::awaitable<void> ended();
    bool has_ended() const noexcept { return ended_; }

    std::uint64_t published() const noexcept { return pending_.get().published; }
    const KvWriteResult& last_result() const noexcept { return results_.get(); }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    struct Pending {
        std::uint64_t published = 0;  // the newest generation announced
        std::uint64_t wanted = 0;     // the newest generation someone waits for
    };
    asio::awaitable<void> run();
    // Holds off an unasked write while changes keep coming; returns at once when asked for or
    // closed.
    asio::awaitable<void> settle(std::uint64_t written);
    // One write of the store as it stands, announced under `generation`.
    asio::awaitable<void> write_store(std::uint64_t generation);
    asio::awaitable<void> write(std::shared_ptr<const Bytes> bytes, std::uint64_t generation);
    // Runs the blocking end of a write on the pool and announces how it went.
    asio::awaitable<void> finish(std::function<void()> job, std::uint64_t generation);

    std::shared_ptr<base::rt::WorkerPool> pool_;
    std::filesystem::path path_;
    KvSource source_;
    KvWriterOptions options_;
    net::Watch<Pending> pending_;
    net::Watch<KvWriteResult> results_;
    std::shared_ptr<const Bytes> last_;
    std::size_t grown_ = 0;       // bytes stored since the last write started
    std::size_t last_size_ = 0;   // the size of that write
    bool ended_ = false;
};

}  // namespace norvex::p2p
