#pragma once

// kv.bin is written by one writer per node, fed through a single-value snapshot channel: the
// store publishes its whole encoding after every change, and the writer always writes the
// newest snapshot when the previous write is done, so any number of changes made during one
// write cost one more write. Each finished write is announced on a second channel as (the
// snapshot's generation, whether it landed), which is how a caller learns that its change is on
// disk. Both channels live on the node's executor.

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

struct KvSnapshot {
    std::uint64_t generation = 0;
    std::shared_ptr<const Bytes> bytes;  // empty in the initial value
};

struct KvWriteResult {
    std::uint64_t generation = 0;
    bool ok = true;
};

class KvWriter : public std::enable_shared_from_this<KvWriter> {
public:
    // Starts the writer task on `ex`; its writes run on `pool` through `write`.
    static std::shared_ptr<KvWriter> start(const asio::any_io_executor& ex, std::shared_ptr<base::rt::WorkerPool> pool,
                                           std::filesystem::path kv_path, FileWriter write = write_file_atomic);
    KvWriter(const asio::any_io_executor& ex, std::shared_ptr<base::rt::WorkerPool> pool,
             std::filesystem::path kv_path, FileWriter write);

    // On the executor: hands the writer the store's whole encoding and gives its generation.
    // Ignored (giving 0) once closed.
    std::uint64_t publish(std::shared_ptr<const Bytes> bytes);
    // On the executor: no more snapshots. The writer writes the latest one once more (unless
    // nothing was ever published), announces that write and ends.
    void close();
    // Waits until a write of `generation` or a later one has finished. Throws P2pError "kv.bin
    // write failed" when that write failed, "kv writer stopped before the write landed" when
    // the writer ended first.
    asio::awaitable<void> wait_written(std::uint64_t generation);
    // Waits until the writer task has ended.
    asio::awaitable<void> ended();
    bool has_ended() const noexcept { return ended_; }

    const KvSnapshot& latest() const noexcept { return snapshots_.get(); }
    const KvWriteResult& last_result() const noexcept { return results_.get(); }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    asio::awaitable<void> run();
    asio::awaitable<void> write_latest();

    std::shared_ptr<base::rt::WorkerPool> pool_;
    std::filesystem::path path_;
    FileWriter write_;
    net::Watch<KvSnapshot> snapshots_;
    net::Watch<KvWriteResult> results_;
    bool ended_ = false;
};

}  // namespace norvex::p2p
