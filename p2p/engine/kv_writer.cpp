#include "p2p/engine/kv_writer.hpp"

#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "base/files.hpp"
#include "base/log.hpp"
#include "p2p/node/blocking.hpp"
#include "p2p/node/error.hpp"

namespace norvex::p2p {

namespace fs = std::filesystem;

void write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes) {
    auto tmp = target;
    tmp.replace_extension("tmp");
    try {
        base::write_file_atomic_via(target, tmp,
                                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0600);
    } catch (...) {
        throw P2pError::context("writing " + target.string(), std::current_exception());
    }
}

std::shared_ptr<KvWriter> KvWriter::start(const asio::any_io_executor& ex, std::shared_ptr<base::rt::WorkerPool> pool,
                                          fs::path kv_path, FileWriter write) {
    auto w = std::make_shared<KvWriter>(ex, std::move(pool), std::move(kv_path), std::move(write));
    asio::co_spawn(ex, [w]() -> asio::awaitable<void> { co_await w->run(); }, asio::detached);
    return w;
}

KvWriter::KvWriter(const asio::any_io_executor& ex, std::shared_ptr<base::rt::WorkerPool> pool, fs::path kv_path,
                   FileWriter write)
    : pool_(std::move(pool)), path_(std::move(kv_path)), write_(std::move(write)), snapshots_(ex), results_(ex) {}

std::uint64_t KvWriter::publish(std::shared_ptr<const Bytes> bytes) {
    if (snapshots_.closed()) return 0;
    const auto generation = snapshots_.get().generation + 1;
    snapshots_.send(KvSnapshot{generation, std::move(bytes)});
    return generation;
}

void KvWriter::close() { snapshots_.close(); }

asio::awaitable<void> KvWriter::write_latest() {
    // A copy of the handle: the bytes stay alive for the job even if newer ones arrive.
    const KvSnapshot snap = snapshots_.get();
    if (!snap.bytes || snap.bytes->empty()) co_return;
    bool ok = true;
    try {
        auto job = [write = write_, path = path_, bytes = snap.bytes] { write(path, *bytes); };
        co_await run_blocking(*pool_, std::move(job));
    } catch (const P2pError& e) {
        ok = false;
        if (e.find<share::model::TaskFailure>() != nullptr) {
            base::logf("sorvane: kv write task failed: {}", e.what());
        } else {
            base::logf("sorvane: persisting kv.bin failed: {}", e.what());
        }
    } catch (const std::exception& e) {
        ok = false;
        base::logf("sorvane: persisting kv.bin failed: {}", e.what());
    }
    results_.send(KvWriteResult{snap.generation, ok});
}

asio::awaitable<void> KvWriter::run() {
    std::uint64_t seen = 0;
    for (;;) {
        auto next = co_await snapshots_.changed(seen);
        if (!next) break;
        seen = *next;
        co_await write_latest();
    }
    // The store went away: what it last held is written once more, so nothing it published
    // can be lost to a write that failed earlier.
    co_await write_latest();
    ended_ = true;
    results_.close();
}

asio::awaitable<void> KvWriter::wait_written(std::uint64_t generation) {
    const bool reached = co_await results_.wait_for(
        [generation](const KvWriteResult& r) { return r.generation >= generation; });
    if (!reached) {
        if (results_.get().generation < generation) throw P2pError("kv writer stopped before the write landed");
    }
    if (!results_.get().ok) throw P2pError("kv.bin write failed");
}

asio::awaitable<void> KvWriter::ended() {
    co_await results_.wait_for([this](const KvWriteResult&) { return ended_; });
}

}  // namespace norvex::p2p
