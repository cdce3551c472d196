/*
 * Writes a changing store to its file in the background, folding bursts of changes into one write.
 * Each publish raises a generation number in pending_, which the run loop watches. The loop lets
 * changes settle, streams the store through a temporary sibling and posts the generation and
 * outcome to results_, where wait_written looks for them. The loop goes on until close is called,
 * so ended completes only after that; a last set of bytes given to close is written on the way out
 * if still needed.
 */
#include "p2p/engine/kv_writer.hpp"

#include <algorithm>
#include <exception>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "base/files.hpp"
#include "base/log.hpp"
#include "net/core/deadline.hpp"
#include "p2p/node/blocking.hpp"
#include "p2p/node/error.hpp"

namespace norvex::p2p {

namespace fs = std::filesystem;

namespace {

// kv.tmp for kv.bin: the name the loader knows to skip.
fs::path tmp_sibling(const fs::path& target) {
    auto tmp = target;
    tmp.replace_extension("tmp");
    return tmp;
}

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// A failure is rethrown as a P2pError that names the target and keeps the original exception as
// its cause. Mode 0600 leaves the file readable and writable by its owner alone.
void write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes) {
    const auto tmp = tmp_sibling(target);
    try {
        base::write_file_atomic_via(target, tmp, as_chars(bytes), 0600);
    } catch (...) {
        throw P2pError::context("writing " + target.string(), std::current_exception());
    }
}

std::shared_ptr<KvWriter> KvWriter::start(const asio::any_io_executor& ex, std::shared_ptr<base::rt::WorkerPool> pool,
                                          fs::path kv_path, KvSource source, KvWriterOptions options) {
    auto w = std::make_shared<KvWriter>(ex, std::move(pool), std::move(kv_path), std::move(source), std::move(options));
    // The coroutine holds its own reference, so the writer lives until run returns even if the
    // caller drops the returned pointer.
    asio::co_spawn(ex, [w]() -> asio::awaitable<void> { co_await w->run(); }, asio::detached);
    return w;
}

KvWriter::KvWriter(const asio::any_io_executor& ex, std::shared_ptr<base::rt::WorkerPool> pool, fs::path kv_path,
                   KvSource source, KvWriterOptions options)
    : pool_(std::move(pool)),
      path_(std::move(kv_path)),
      source_(std::move(source)),
      options_(std::move(options)),
      pending_(ex),
      results_(ex),
      last_size_(options_.on_disk) {}

// Returns the generation that covers this change, for use with wait_written, or 0 once the writer
// is closed.
std::uint64_t KvWriter::publish(std::size_t grown) {
    if (pending_.closed()) return 0;
    grown_ += grown;
    // Enough growth cuts the settling short. With a floor of 1000 and a last size of 4000, it
    // takes 8000 grown bytes; with a last size of 300, the floor decides.
    const bool big = grown_ >= std::max(options_.growth_floor, 2 * last_size_);
    pending_.modify([big](Pending& p) {
        ++p.published;
        if (big) p.wanted = std::max(p.wanted, p.published);
    });
    return pending_.get().published;
}

void KvWriter::close(std::shared_ptr<const Bytes> last) {
    if (pending_.closed()) return;
    if (last && needs_last()) last_ = std::move(last);
    pending_.close();
}

// A failed write counts as missing: with 7 published, a result of 7 that is not ok still needs the
// last bytes, while 7 and ok does not.
bool KvWriter::needs_last() const noexcept {
    return results_.get().generation < pending_.get().published || !results_.get().ok;
}

asio::awaitable<void> KvWriter::write(std::shared_ptr<const Bytes> bytes, std::uint64_t generation) {
    auto job = [write = options_.write ? options_.write : FileWriter(write_file_atomic), path = path_,
                bytes = std::move(bytes)] { write(path, *bytes); };
    co_await finish(std::move(job), generation);
}

asio::awaitable<void> KvWriter::write_store(std::uint64_t generation) {
    std::shared_ptr<Bytes> gathered;
    // Opened by the first piece, on the pool thread that encodes the store.
    auto stream = std::make_shared<std::unique_ptr<base::AtomicFileStream>>();
    auto open = [stream, path = path_] {
        if (!*stream) *stream = std::make_unique<base::AtomicFileStream>(path, tmp_sibling(path), 0600);
    };
    KvSink sink;
    // A custom write function takes the whole file at once, so the pieces are gathered for it
    // instead of streamed.
    if (options_.write) {
        gathered = std::make_shared<Bytes>();
        sink = [gathered](std::span<const std::uint8_t> piece) {
            gathered->insert(gathered->end(), piece.begin(), piece.end());
        };
    } else {
        sink = [stream, open, path = path_](std::span<const std::uint8_t> piece) {
            try {
                open();
                (*stream)->write(as_chars(piece));
            } catch (...) {
                throw P2pError::context("writing " + path.string(), std::current_exception());
            }
        };
    }
    std::exception_ptr failure;
    bool handed = false;
    try {
        handed = co_await source_(std::move(sink));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        base::logf("sorvane: persisting kv.bin failed: {}", P2pError::from(failure).what());
        results_.send(KvWriteResult{generation, false});
        co_return;
    }
    // No result is posted here, so needs_last still counts this generation as unwritten.
    if (!handed) co_return;
    if (gathered) {
        last_size_ = gathered->size();
        co_await write(std::move(gathered), generation);
        co_return;
    }
    last_size_ = *stream ? (*stream)->size() : 0;
    // The flush and the rename wait for the disk, so they come after the store is let go.
    auto job = [stream, open, path = path_] {
        try {
            // A source that handed over no pieces never opened the stream; opening it here still
            // puts an empty file in place.
            open();
            (*stream)->commit();
        } catch (...) {
            throw P2pError::context("writing " + path.string(), std::current_exception());
        }
    };
    co_await finish(std::move(job), generation);
}

// Failures of the job become a result that is not ok instead of leaving the coroutine, so the run
// loop survives a failed write and waiters learn of it.
asio::awaitable<void> KvWriter::finish(std::function<void()> job, std::uint64_t generation) {
    bool ok = true;
    try {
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
    results_.send(KvWriteResult{generation, ok});
}

asio::awaitable<void> KvWriter::settle(std::uint64_t written) {
    const auto since = std::chrono::steady_clock::now();
    for (;;) {
        // With 4 written and 5 published, want(5) raises wanted above 4 and ends the wait at once.
        if (pending_.closed() || pending_.get().wanted > written) co_return;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
        if (waited >= options_.longest) co_return;
        // A quiet spell of `settle` with no new change, nor anyone asking, ends the wait.
        const auto seen = pending_.version();
        // Each change restarts the quiet spell, but never past the overall limit: with a spell of
        // 200 ms, a limit of 1000 and 900 already waited, at most 100 remain.
        if (!co_await net::within(std::min(options_.settle, options_.longest - waited), pending_.changed(seen))) co_return;
    }
}

asio::awaitable<void> KvWriter::run() {
    std::uint64_t written = 0;
    for (;;) {
        if (!co_await pending_.wait_for([&](const Pending& p) { return p.published > written; })) break;
        co_await settle(written);
        if (pending_.closed()) break;
        // Taken before the write suspends, so a change published during it has a higher number and
        // brings another round.
        const auto generation = pending_.get().published;
        // What is stored from here on is growth beyond this write.
        grown_ = 0;
        co_await write_store(generation);
        // Advances after a failure too: the next attempt comes with a new publish, or with the
        // last bytes given to close.
        written = generation;
    }
    // What the store held at the end, when the writes so far do not hold it.
    if (last_) co_await write(std::move(last_), pending_.get().published);
    // Set before the close, so that those woken by it in ended find it true.
    ended_ = true;
    results_.close();
}

void KvWriter::want(std::uint64_t generation) {
    // Keeps wanted from moving backwards and avoids waking the loop for a generation already
    // finished or asked for.
    if (results_.get().generation >= generation || pending_.get().wanted >= generation) return;
    pending_.modify([generation](Pending& p) { p.wanted = generation; });
}

asio::awaitable<void> KvWriter::wait_written(std::uint64_t generation) {
    want(generation);
    const bool reached = co_await results_.wait_for(
        [generation](const KvWriteResult& r) { return r.generation >= generation; });
    if (!reached) {
        // The results may close just after the awaited one was posted, so the generation is
        // checked again before giving up. A later generation also serves, and its outcome is the
        // one reported.
        if (results_.get().generation < generation) throw P2pError("kv writer stopped before the write landed");
    }
    if (!results_.get().ok) throw P2pError("kv.bin write failed");
}

asio::awaitable<void> KvWriter::ended() {
    co_await results_.wait_for([this](const KvWriteResult&) { return ended_; });
}

}  // namespace norvex::p2p
