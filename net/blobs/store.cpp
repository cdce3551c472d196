#include "net/blobs/store.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <thread>
#include <cerrno>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/codec/hex.hpp"
#include "base/crypto/blake3.hpp"
#include "base/crypto/random.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/sql/sql.hpp"
#include "net/blobs/pool_job.hpp"
#include "net/core/error.hpp"

namespace norvex::net::blobs {

namespace fs = std::filesystem;

namespace {

// Large enough that a pool round trip per chunk costs nothing beside the chunk's own work.
constexpr std::size_t kChunk = 1 << 20;
constexpr std::uint64_t kWritebackStep = 8 << 20;

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS blobs (
    hash TEXT PRIMARY KEY NOT NULL,
    size INTEGER NOT NULL,
    tag TEXT NOT NULL UNIQUE
) WITHOUT ROWID;
)sql";

[[noreturn]] void throw_io(const std::exception& e) {
    throw BlobError(BlobError::Kind::Io, e.what());
}

// Runs `fn`, turning failures of the file system and the index into BlobError(Io).
template <typename F>
auto io_guard(F&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const BlobError&) {
        throw;
    } catch (const std::system_error& e) {
        throw_io(e);
    } catch (const base::sql::SqlError& e) {
        throw_io(e);
    }
}

std::string new_tag() {
    auto r = base::crypto::random_array<8>();
    return "auto-" + base::codec::encode_hex(r);
}

void read_exact_at(int fd, std::uint8_t* out, std::size_t n, std::uint64_t offset, const fs::path& path) {
    while (n > 0) {
        ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            base::throw_io_error(errno, "read", path);
        }
        if (got == 0) throw BlobError(BlobError::Kind::Io, "read " + path.string() + ": file is shorter than its blob");
        out += got;
        n -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
}

// A stored blob's file, opened for reading; a file that is gone is a blob not found.
base::Fd open_blob_file(const fs::path& path, const Hash& hash) {
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) throw BlobError::not_found(hash);
        base::throw_io_error(errno, "open", path);
    }
    return fd;
}

// The length of an open file.
std::uint64_t file_length(int fd, const fs::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) base::throw_io_error(errno, "stat", path);
    return static_cast<std::uint64_t>(st.st_size);
}

// The hash of an open file's content from its start, read in chunks.
Hash hash_fd(int fd, const fs::path& path) {
    base::crypto::Blake3 hasher;
    Bytes buf(kChunk);
    std::uint64_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            base::throw_io_error(errno, "read", path);
        }
        if (n == 0) break;
        hasher.update(std::span(buf).first(static_cast<std::size_t>(n)));
        offset += static_cast<std::uint64_t>(n);
    }
    return Hash(hasher.finalize());
}

// The hash of a file's content.
Hash hash_file(const fs::path& path) {
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) base::throw_io_error(errno, "open", path);
    return hash_fd(fd.get(), path);
}

std::string_view as_text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

namespace detail {

struct Entry {
    std::uint64_t size = 0;
    std::string tag;
};

// A downloaded blob whose bytes matched its name, read from its temporary file while that is
// synced and published.
struct Landing {
    std::uint64_t size = 0;
    std::shared_ptr<base::Fd> fd;
    // A reader that finds the file no longer holding the blob keeps it from being published,
    // or drops it when that came first.
    std::mutex mutex;
    bool damaged = false;
    bool published = false;
};

// Where the bytes of a blob that can be read are: its data file, or a landing one's open file.
struct Source {
    std::uint64_t size = 0;
    std::shared_ptr<Landing> landing;
};

// What the store's jobs share. Jobs hold it, never the pool, so the pool always goes away on
// the executor and never joins itself.
struct StoreCore {
    fs::path dir, data, temp;

    // The index. One connection, used by one job at a time.
    std::mutex db_mutex;
    std::optional<base::sql::Connection> db;

    // What the executor and the jobs both read: guarded by `mutex`.
    std::mutex mutex;
    std::unordered_map<Hash, Entry> complete;
    std::unordered_map<Hash, std::size_t> writing;
    std::unordered_map<Hash, std::shared_ptr<Landing>> landing;
    bool closed = false;

    fs::path data_path(const Hash& h) const { return data / h.hex(); }

    fs::path temp_path(const Hash& h) const {
        return temp / (h.hex() + "-" + base::codec::encode_hex(base::crypto::random_array<8>()) + ".part");
    }

    void check_open() {
        std::lock_guard lock(mutex);
        if (closed) throw BlobError(BlobError::Kind::Io, "blob store is shut down");
    }

    std::optional<Entry> find(const Hash& h) {
        std::lock_guard lock(mutex);
        if (closed) throw BlobError(BlobError::Kind::Io, "blob store is shut down");
        if (auto it = complete.find(h); it != complete.end()) return it->second;
        // Everyone holds the empty blob; it needs no file.
        if (h == Hash::empty()) return Entry{0, ""};
        return std::nullopt;
    }

    std::optional<Source> find_source(const Hash& h) {
        std::lock_guard lock(mutex);
        if (closed) throw BlobError(BlobError::Kind::Io, "blob store is shut down");
        if (auto it = complete.find(h); it != complete.end()) return Source{it->second.size, nullptr};
        if (h == Hash::empty()) return Source{0, nullptr};
        if (auto it = landing.find(h); it != landing.end()) return Source{it->second->size, it->second};
        return std::nullopt;
    }

    // The file to read a source's bytes from.
    std::shared_ptr<base::Fd> open_source(const Source& src, const Hash& h) {
        if (src.landing) return src.landing->fd;
        return std::make_shared<base::Fd>(open_blob_file(data_path(h), h));
    }

    // A source's content no longer hashes to its name.
    void drop_source(const Source& src, const Hash& h) {
        if (src.landing) {
            std::lock_guard lock(src.landing->mutex);
            src.landing->damaged = true;
            if (!src.landing->published) {
                base::logf("[norvex] blobs: {} changed while it was being stored", h.hex().substr(0, 8));
                return;
            }
        }
        drop_damaged(h);
    }

    // Moves a synced temporary file into data/ and indexes it. When the blob is already there
    // (another writer was first) the existing file stays and the temporary one goes.
    Entry publish(const fs::path& tmp, const Hash& h, std::uint64_t size) {
        std::lock_guard db_lock(db_mutex);
        if (!db) {
            ::unlink(tmp.c_str());
            throw BlobError(BlobError::Kind::Io, "blob store is shut down");
        }
        const fs::path target = data_path(h);
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0) {
            ::unlink(tmp.c_str());
        } else {
            if (::rename(tmp.c_str(), target.c_str()) != 0) {
                int err = errno;
                ::unlink(tmp.c_str());
                base::throw_io_error(err, "rename to", target);
            }
            base::fsync_dir(data);
        }
        std::string tag = new_tag();
        db->execute(
            "INSERT INTO blobs (hash, size, tag) VALUES (?1, ?2, ?3) ON CONFLICT (hash) DO UPDATE SET size = ?2",
            h.hex(), static_cast<std::int64_t>(size), tag);
        auto& q = db->cached("SELECT tag FROM blobs WHERE hash = ?1");
        q.bind_all(h.hex());
        if (q.step()) tag = q.row().get_text(0);
        q.reset();
        Entry e{size, std::move(tag)};
        std::lock_guard lock(mutex);
        complete[h] = e;
        return e;
    }

    // A data file whose content no longer hashes to its name (its size may still be right) is
    // no blob: it leaves the index and the folder, and the blob reads as absent from now on.
    void drop_damaged(const Hash& h) {
        {
            std::lock_guard lock(mutex);
            complete.erase(h);
        }
        std::lock_guard db_lock(db_mutex);
        ::unlink(data_path(h).c_str());
        if (db) db->execute("DELETE FROM blobs WHERE hash = ?1", h.hex());
        base::logf("[norvex] blobs: dropped {}: its file no longer holds the blob", h.hex().substr(0, 8));
    }

    // Brings the index and the folders back in line after whatever the last run left.
    void recover() {
        std::size_t stale = 0;
        for (const auto& entry : fs::directory_iterator(temp)) {
            fs::remove_all(entry.path());
            ++stale;
        }

        base::sql::Transaction tx(*db);
        std::unordered_map<Hash, Entry> rows;
        std::vector<std::string> bad_rows;
        {
            auto& q = db->cached("SELECT hash, size, tag FROM blobs");
            q.bind_all();
            while (q.step()) {
                auto row = q.row();
                auto text = row.get_text(0);
                auto h = Hash::from_hex(text);
                std::int64_t size = row.type(1) == base::sql::ValueType::Integer ? row.get_i64(1) : -1;
                if (!h || h->hex() != text || size < 0 || row.type(2) != base::sql::ValueType::Text) {
                    bad_rows.push_back(std::move(text));
                    continue;
                }
                rows[*h] = Entry{static_cast<std::uint64_t>(size), row.get_text(2)};
            }
        }

        std::size_t indexed = 0, removed = 0;
        for (const auto& file : fs::directory_iterator(data)) {
            auto name = file.path().filename().string();
            auto h = Hash::from_hex(name);
            // Only names this store writes are its own; anything else is left alone.
            if (!h || h->hex() != name || !file.is_regular_file()) continue;
            const std::uint64_t size = file.file_size();
            auto row = rows.find(*h);
            if (row != rows.end() && row->second.size == size) {
                complete[*h] = std::move(row->second);
                rows.erase(row);
                continue;
            }
            // A file the index does not know, or knows with another size: only its content can
            // say whether it is the blob.
            if (hash_file(file.path()) == *h) {
                std::string tag = row != rows.end() ? row->second.tag : new_tag();
                db->execute("INSERT OR REPLACE INTO blobs (hash, size, tag) VALUES (?1, ?2, ?3)", name,
                            static_cast<std::int64_t>(size), tag);
                complete[*h] = Entry{size, std::move(tag)};
                ++indexed;
            } else {
                fs::remove(file.path());
                ++removed;
                if (row != rows.end()) bad_rows.push_back(name);
            }
            if (row != rows.end()) rows.erase(row);
        }
        // What is left has no file (or a file that did not hold the blob).
        for (const auto& [h, e] : rows) bad_rows.push_back(h.hex());
        for (const auto& text : bad_rows) db->execute("DELETE FROM blobs WHERE hash = ?1", text);
        tx.commit();

        if (stale + indexed + removed + bad_rows.size() > 0) {
            base::logf("[norvex] blobs: repaired store: {} temporary files removed, {} files indexed, "
                       "{} damaged files removed, {} index rows dropped",
                       stale, indexed, removed, bad_rows.size());
        }
    }
};

// A temporary file and the hash of what went into it, used by one job at a time.
struct TempFile {
    std::mutex mutex;
    fs::path path;
    base::Fd fd;
    base::crypto::Blake3 hasher;
    std::uint64_t written = 0;
    std::uint64_t flushed = 0;  // handed to writeback so far
    bool gone = false;

    void ensure_open(StoreCore& core, const Hash& h) {
        if (fd) return;
        path = core.temp_path(h);
        fd = base::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!fd) base::throw_io_error(errno, "create", path);
    }

    void append(StoreCore& core, const Hash& h, std::span<const std::uint8_t> data) {
        // A write that was still queued when its download was dropped has nowhere to go.
        if (gone) return;
        ensure_open(core, h);
        base::write_all(fd.get(), as_text(data), path);
        hasher.update(data);
        written += data.size();
        if (written - flushed >= kWritebackStep) {
            // Starts writeback of what is written so far without waiting for it, so the fsync
            // at the end has only the tail left to wait for. Only a hint: a failure to write
            // back shows in that fsync.
            (void)::sync_file_range(fd.get(), static_cast<off_t>(flushed), static_cast<off_t>(written - flushed),
                                    SYNC_FILE_RANGE_WRITE);
            flushed = written;
        }
    }

    void remove() noexcept {
        fd = base::Fd();
        if (!gone && !path.empty()) ::unlink(path.c_str());
        gone = true;
    }
};

// The buffers of one writer's runs. A run goes back to the free ones when its last holder (the
// job that wrote it, a sink that kept it) lets go, on whatever thread that is; the lock orders
// that holder's last read before the writer's next fill. The buffers keep their capacity, so a
// long download fills the same few pages over and over rather than fresh ones.
struct RunBuffers : std::enable_shared_from_this<RunBuffers> {
    std::mutex mutex;
    std::vector<std::unique_ptr<Bytes>> free;

    std::shared_ptr<Bytes> take() {
        std::unique_ptr<Bytes> b;
        {
            std::lock_guard lock(mutex);
            if (!free.empty()) {
                b = std::move(free.back());
                free.pop_back();
            }
        }
        if (!b) b = std::make_unique<Bytes>();
        return std::shared_ptr<Bytes>(b.release(), [self = shared_from_this()](Bytes* p) {
            std::unique_ptr<Bytes> back(p);
            back->clear();
            try {
                std::lock_guard lock(self->mutex);
                self->free.push_back(std::move(back));
            } catch (...) {
                // Out of memory for the list: the buffer is freed instead of kept.
            }
        });
    }
};

struct WriteState {
    std::shared_ptr<base::rt::WorkerPool> pool;
    std::shared_ptr<StoreCore> core;
    Hash hash;
    std::uint64_t size = 0;
    std::uint64_t written = 0;
    std::shared_ptr<RunBuffers> buffers = std::make_shared<RunBuffers>();
    std::shared_ptr<Bytes> fill = buffers->take();
    PoolJob<void> job;
    std::shared_ptr<TempFile> file = std::make_shared<TempFile>();
    bool committed = false;
    std::shared_ptr<const BlobStore::StoredSink> stored;
    std::uint64_t handed = 0;  // bytes given to jobs so far

    WriteState(std::shared_ptr<base::rt::WorkerPool> p, std::shared_ptr<StoreCore> c, const Hash& h, std::uint64_t n,
               BlobStore::StoredSink sink)
        : pool(std::move(p)), core(std::move(c)), hash(h), size(n) {
        if (sink) stored = std::make_shared<const BlobStore::StoredSink>(std::move(sink));
    }

    // Hands the filled buffer to a job once the previous one is done, so at most one chunk is
    // written while the next is received.
    asio::awaitable<void> flush() {
        if (job.valid()) co_await job.wait();
        if (fill->empty()) co_return;
        std::shared_ptr<const Bytes> run = std::exchange(fill, buffers->take());
        const std::uint64_t offset = handed;
        handed += run->size();
        auto ex = co_await asio::this_coro::executor;
        job = PoolJob<void>::start(*pool, ex, [core = core, file = file, run = std::move(run), h = hash, stored = stored,
                                               offset] {
            {
                std::lock_guard lock(file->mutex);
                io_guard([&] { file->append(*core, h, *run); });
                if (file->gone) return;
            }
            // Outside the file's lock and the I/O guard: its failures are its own.
            if (stored) (*stored)(offset, run);
        });
    }
};

struct ReadState {
    std::shared_ptr<base::rt::WorkerPool> pool;
    std::shared_ptr<StoreCore> core;
    std::shared_ptr<base::Fd> fd;
    fs::path path;
    Hash hash;
    std::uint64_t size = 0;
    std::uint64_t requested = 0;  // bytes asked of jobs so far
    std::shared_ptr<Bytes> current = std::make_shared<Bytes>();
    std::shared_ptr<Bytes> ahead = std::make_shared<Bytes>();
    // Jobs run one after the other, so the hash sees the chunks in order.
    std::shared_ptr<base::crypto::Blake3> hasher = std::make_shared<base::crypto::Blake3>();
    PoolJob<void> job;

    void start_next(const asio::any_io_executor& ex) {
        if (requested >= size) return;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - requested));
        const std::uint64_t offset = requested;
        requested += n;
        const bool last = requested == size;
        job = PoolJob<void>::start(*pool, ex, [core = core, fd = fd, buf = ahead, hasher = hasher, n, offset, last,
                                               path = path, hash = hash] {
            buf->resize(n);
            io_guard([&] {
                try {
                    read_exact_at(fd->get(), buf->data(), n, offset, path);
                } catch (const BlobError&) {
                    core->drop_damaged(hash);  // shorter than the blob
                    throw BlobError::not_found(hash);
                }
                hasher->update(*buf);
                // Checked before the last chunk is handed over: a reader of a damaged file
                // never gets all of its bytes.
                if (last && Hash(hasher->finalize()) != hash) {
                    core->drop_damaged(hash);
                    throw BlobError::not_found(hash);
                }
            });
        });
    }
};

}  // namespace detail

// BlobWriter ---------------------------------------------------------------------------------

BlobWriter::BlobWriter(std::shared_ptr<detail::WriteState> state) : state_(std::move(state)) {}

BlobWriter::~BlobWriter() {
    auto& s = *state_;
    {
        std::lock_guard lock(s.core->mutex);
        if (auto it = s.core->writing.find(s.hash); it != s.core->writing.end() && --it->second == 0) {
            s.core->writing.erase(it);
        }
    }
    if (!s.committed) {
        // Queued behind any write still running on the file, which holds its lock.
        try {
            s.pool->post([file = s.file] {
                std::lock_guard lock(file->mutex);
                file->remove();
            });
        } catch (...) {
            log_unpropagated("removing an unfinished blob download");
        }
    }
}

std::uint64_t BlobWriter::size() const {
    return state_->size;
}
std::uint64_t BlobWriter::written() const {
    return state_->written;
}

asio::awaitable<void> BlobWriter::write(std::span<const std::uint8_t> data) {
    auto& s = *state_;
    if (s.committed) throw BlobError(BlobError::Kind::Protocol, "blob already committed");
    if (data.size() > s.size - s.written) {
        throw BlobError(BlobError::Kind::Protocol,
                        fmt::format("more bytes than the announced {} of blob {}", s.size, s.hash.hex()));
    }
    s.core->check_open();
    s.fill->insert(s.fill->end(), data.begin(), data.end());
    s.written += data.size();
    if (s.fill->size() >= kChunk) co_await s.flush();
}

asio::awaitable<void> BlobWriter::commit(Meanwhile meanwhile) {
    auto& s = *state_;
    if (s.committed) co_return;
    if (s.written < s.size) throw BlobError::incomplete(s.written, s.size);
    co_await s.flush();
    if (s.job.valid()) co_await s.job.wait();
    const bool overlap = static_cast<bool>(meanwhile);
    // The file is synced before it takes the blob's name; with `meanwhile` its bytes are read
    // through a second descriptor in the meantime, which the rename leaves valid.
    auto verify = [core = s.core, file = s.file, h = s.hash, size = s.size,
                   overlap]() -> std::shared_ptr<detail::Landing> {
        std::lock_guard lock(file->mutex);
        return io_guard([&]() -> std::shared_ptr<detail::Landing> {
            if (Hash(file->hasher.finalize()) != h) {
                file->remove();
                throw BlobError::mismatch(h);
            }
            file->ensure_open(*core, h);
            if (!overlap) return nullptr;
            auto landing = std::make_shared<detail::Landing>();
            landing->size = size;
            landing->fd = std::make_shared<base::Fd>(::open(file->path.c_str(), O_RDONLY | O_CLOEXEC));
            if (!*landing->fd) base::throw_io_error(errno, "open", file->path);
            return landing;
        });
    };
    auto landing = co_await detail::on_pool(*s.pool, std::move(verify));
    bool registered = false;
    if (landing) {
        std::lock_guard lock(s.core->mutex);
        // A blob another writer is landing, or has completed, is read from there.
        if (!s.core->complete.contains(s.hash)) registered = s.core->landing.try_emplace(s.hash, landing).second;
    }
    auto sync_and_publish = [core = s.core, file = s.file, h = s.hash, size = s.size, landing, registered] {
        std::lock_guard lock(file->mutex);
        auto unregister = [&] {
            if (!registered) return;
            std::lock_guard core_lock(core->mutex);
            core->landing.erase(h);
        };
        try {
            io_guard([&] {
                base::fsync_file(file->fd.get(), file->path);
                file->fd = base::Fd();
                std::unique_lock<std::mutex> landing_lock;
                if (landing) {
                    landing_lock = std::unique_lock(landing->mutex);
                    if (landing->damaged) {
                        file->remove();
                        throw BlobError::mismatch(h);
                    }
                }
                core->publish(file->path, h, size);
                file->gone = true;
                if (landing) landing->published = true;
            });
        } catch (...) {
            unregister();
            throw;
        }
        unregister();
    };
    if (!overlap) {
        co_await detail::on_pool(*s.pool, std::move(sync_and_publish));
        s.committed = true;
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    auto publishing = detail::PoolJob<void>::start(*s.pool, ex, std::move(sync_and_publish));
    std::exception_ptr own_failure, publish_failure;
    try {
        co_await meanwhile();
    } catch (...) {
        own_failure = std::current_exception();
    }
    try {
        co_await publishing.wait();
        s.committed = true;
    } catch (...) {
        publish_failure = std::current_exception();
    }
    if (own_failure) std::rethrow_exception(own_failure);
    if (publish_failure) std::rethrow_exception(publish_failure);
}

asio::awaitable<void> BlobWriter::discard() {
    auto& s = *state_;
    if (s.committed) co_return;
    if (s.job.valid()) {
        try {
            co_await s.job.wait();
        } catch (const NetError& e) {
            if (e.kind() == NetError::Kind::Cancelled) throw;
        } catch (const std::exception&) {
            // The write that failed is being thrown away with the rest; the caller reports
            // what failed first.
        }
    }
    auto remove = [file = s.file] {
        std::lock_guard lock(file->mutex);
        file->remove();
    };
    co_await detail::on_pool(*s.pool, std::move(remove));
}

// BlobReader ---------------------------------------------------------------------------------

BlobReader::BlobReader(std::shared_ptr<detail::ReadState> state) : state_(std::move(state)) {}

// A job still reading keeps the file and its buffer alive by itself.
BlobReader::~BlobReader() = default;

std::uint64_t BlobReader::size() const {
    return state_->size;
}

asio::awaitable<std::span<const std::uint8_t>> BlobReader::next() {
    auto& s = *state_;
    auto ex = co_await asio::this_coro::executor;
    if (!s.job.valid()) s.start_next(ex);
    if (!s.job.valid()) co_return std::span<const std::uint8_t>{};
    co_await s.job.wait();
    std::swap(s.current, s.ahead);
    s.start_next(ex);
    co_return std::span<const std::uint8_t>(*s.current);
}

// BlobStore ----------------------------------------------------------------------------------

struct BlobStore::Private {
    std::shared_ptr<base::rt::WorkerPool> pool;
    std::shared_ptr<detail::StoreCore> core;
};

BlobStore::BlobStore(std::unique_ptr<Private> p) : p_(std::move(p)) {}

BlobStore::~BlobStore() = default;

const fs::path& BlobStore::dir() const {
    return p_->core->dir;
}

asio::awaitable<std::shared_ptr<BlobStore>> BlobStore::open_dir(fs::path dir, StoreOptions options) {
    auto p = std::make_unique<Private>();
    p->pool = std::make_shared<base::rt::WorkerPool>(std::max<std::size_t>(1, options.threads));
    p->core = std::make_shared<detail::StoreCore>();
    auto& core = *p->core;
    core.dir = dir;
    core.data = dir / "data";
    core.temp = dir / "temp";
    auto prepare = [c = p->core] {
        io_guard([&] {
            base::create_dirs(c->dir);
            base::create_dirs(c->data);
            base::create_dirs(c->temp);
            c->db.emplace(base::sql::Connection::open((c->dir / "blobs.db").string()));
            c->db->exec(kSchema);
            c->recover();
        });
    };
    co_await detail::on_pool(*p->pool, std::move(prepare));
    co_return std::shared_ptr<BlobStore>(new BlobStore(std::move(p)));
}

asio::awaitable<AddOutcome> BlobStore::add_bytes(Bytes bytes) {
    p_->core->check_open();
    auto shared = std::make_shared<Bytes>(std::move(bytes));
    auto add = [core = p_->core, shared] {
        return io_guard([&] {
            const Hash h = Hash::of(*shared);
            const std::uint64_t size = shared->size();
            if (auto known = core->find(h); known && !known->tag.empty()) {
                return AddOutcome{h, BlobFormat::Raw, known->tag, size};
            }
            detail::TempFile file;
            file.append(*core, h, *shared);
            if (::fsync(file.fd.get()) != 0) base::throw_io_error(errno, "fsync", file.path);
            file.fd = base::Fd();
            try {
                auto e = core->publish(file.path, h, size);
                return AddOutcome{h, BlobFormat::Raw, std::move(e.tag), size};
            } catch (...) {
                ::unlink(file.path.c_str());
                throw;
            }
        });
    };
    co_return co_await detail::on_pool(*p_->pool, std::move(add));
}

asio::awaitable<BlobStatus> BlobStore::status(const Hash& hash) {
    if (p_->core->find(hash)) co_return BlobStatus::Complete;
    bool writing = false;
    {
        std::lock_guard lock(p_->core->mutex);
        writing = p_->core->writing.contains(hash);
    }
    co_return writing ? BlobStatus::Partial : BlobStatus::Absent;
}

asio::awaitable<std::optional<std::uint64_t>> BlobStore::size_of(const Hash& hash) {
    auto e = p_->core->find(hash);
    co_return e ? std::optional(e->size) : std::nullopt;
}

asio::awaitable<Bytes> BlobStore::get_bytes(const Hash& hash) {
    auto e = p_->core->find(hash);
    if (!e) throw BlobError::not_found(hash);
    if (e->size == 0) co_return Bytes{};
    auto read_all = [core = p_->core, hash, size = e->size] {
        return io_guard([&] {
            const fs::path path = core->data_path(hash);
            const base::Fd fd = open_blob_file(path, hash);
            const std::uint64_t length = file_length(fd.get(), path);
            Bytes out(static_cast<std::size_t>(size));
            try {
                read_exact_at(fd.get(), out.data(), out.size(), 0, path);
            } catch (const BlobError&) {
                core->drop_damaged(hash);  // shorter than the blob
                throw BlobError::not_found(hash);
            }
            // The bytes are here already: checking them costs one pass of the hash.
            if (length != size || Hash::of(out) != hash) {
                core->drop_damaged(hash);
                throw BlobError::not_found(hash);
            }
            return out;
        });
    };
    co_return co_await detail::on_pool(*p_->pool, std::move(read_all));
}

asio::awaitable<Bytes> BlobStore::read_at(const Hash& hash, std::uint64_t offset, std::size_t n) {
    auto src = p_->core->find_source(hash);
    if (!src || offset > src->size || n > src->size - offset) throw BlobError::not_found(hash);
    if (n == 0) co_return Bytes{};
    auto read = [core = p_->core, hash, offset, n, src = *src] {
        return io_guard([&] {
            const auto fd = core->open_source(src, hash);
            const fs::path path = core->data_path(hash);
            Bytes out(n);
            try {
                read_exact_at(fd->get(), out.data(), n, offset, path);
            } catch (const BlobError&) {
                core->drop_source(src, hash);  // shorter than the blob
                throw BlobError::not_found(hash);
            }
            return out;
        });
    };
    co_return co_await detail::on_pool(*p_->pool, std::move(read));
}

namespace detail {

// One read_verified, run by one job: a reader thread reads and hashes the pieces ahead into a
// few slots while the job's thread gives them to the sink in order, so neither waits on the
// executor between pieces. The job holds it, so an abandoned read never leaves it without it.
struct VerifiedRead {
    static constexpr std::size_t kSlots = 3;

    std::shared_ptr<StoreCore> core;
    Hash hash;
    Source source;
    fs::path path;
    std::shared_ptr<base::Fd> fd;
    base::crypto::Blake3 hasher;  // the reader thread's alone until it is joined
    std::array<Bytes, kSlots> pieces;
    BlobStore::PieceSink sink;

    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t read_count = 0, given_count = 0;  // pieces
    bool stop = false;
    std::exception_ptr read_failure;

    std::uint64_t size() const { return source.size; }
    std::uint64_t piece_count() const { return (size() + kChunk - 1) / kChunk; }

    void open() {
        fd = core->open_source(source, hash);
        if (file_length(fd->get(), path) != size()) {
            core->drop_source(source, hash);
            throw BlobError::not_found(hash);
        }
    }

    void read_piece(std::uint64_t i) {
        auto& piece = pieces[static_cast<std::size_t>(i % kSlots)];
        const std::uint64_t at = i * kChunk;
        piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size() - at)));
        try {
            read_exact_at(fd->get(), piece.data(), piece.size(), at, path);
        } catch (const BlobError&) {
            core->drop_source(source, hash);  // shorter than the blob
            throw BlobError::not_found(hash);
        }
        hasher.update(piece);
    }

    void read_ahead() {
        try {
            io_guard([&] {
                for (std::uint64_t i = 0; i < piece_count(); ++i) {
                    {
                        std::unique_lock lock(mutex);
                        changed.wait(lock, [&] { return stop || i - given_count < kSlots; });
                        if (stop) return;
                    }
                    read_piece(i);
                    std::lock_guard lock(mutex);
                    read_count = i + 1;
                    changed.notify_all();
                }
            });
        } catch (...) {
            std::lock_guard lock(mutex);
            read_failure = std::current_exception();
            changed.notify_all();
        }
    }

    void give_all() {
        std::thread reader = io_guard([this] { return std::thread([this] { read_ahead(); }); });
        std::exception_ptr sink_failure;
        try {
            for (std::uint64_t i = 0; i < piece_count(); ++i) {
                {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return read_failure || read_count > i; });
                    if (read_count <= i) break;
                }
                sink(i * kChunk, pieces[static_cast<std::size_t>(i % kSlots)]);
                std::lock_guard lock(mutex);
                given_count = i + 1;
                changed.notify_all();
            }
        } catch (...) {
            sink_failure = std::current_exception();
        }
        {
            std::lock_guard lock(mutex);
            stop = true;
            changed.notify_all();
        }
        reader.join();
        if (sink_failure) std::rethrow_exception(sink_failure);
        if (read_failure) std::rethrow_exception(read_failure);
        if (Hash(hasher.finalize()) != hash) {
            io_guard([&] { core->drop_source(source, hash); });
            throw BlobError::not_found(hash);
        }
    }
};

}  // namespace detail

asio::awaitable<std::optional<std::uint64_t>> BlobStore::readable_size(const Hash& hash) {
    auto src = p_->core->find_source(hash);
    co_return src ? std::optional(src->size) : std::nullopt;
}

asio::awaitable<void> BlobStore::read_verified(const Hash& hash, PieceSink sink) {
    auto src = p_->core->find_source(hash);
    if (!src) throw BlobError::not_found(hash);
    if (src->size == 0) co_return;
    auto r = std::make_shared<detail::VerifiedRead>();
    r->core = p_->core;
    r->hash = hash;
    r->source = *src;
    r->path = p_->core->data_path(hash);
    r->sink = std::move(sink);
    // Named: g++ 12 destroys a lambda written inside a co_await expression twice.
    auto run = [r] {
        io_guard([&] { r->open(); });
        r->give_all();
    };
    co_await detail::on_pool(*p_->pool, std::move(run));
}

asio::awaitable<std::unique_ptr<BlobReader>> BlobStore::open_reader(const Hash& hash) {
    auto e = p_->core->find(hash);
    if (!e) throw BlobError::not_found(hash);
    auto state = std::make_shared<detail::ReadState>();
    state->pool = p_->pool;
    state->core = p_->core;
    state->path = p_->core->data_path(hash);
    state->hash = hash;
    state->size = e->size;
    if (e->size > 0) {
        // The content is hashed as it is read, not before: the first chunk leaves at once, and
        // a file that no longer hashes to its name fails the read before its last chunk, so
        // no one is ever handed a damaged blob whole (and a receiver checks the hash anyway).
        auto open_file = [core = p_->core, path = state->path, hash, size = e->size] {
            return io_guard([&] {
                auto fd = std::make_shared<base::Fd>(open_blob_file(path, hash));
                if (file_length(fd->get(), path) != size) {
                    core->drop_damaged(hash);
                    throw BlobError::not_found(hash);
                }
                return fd;
            });
        };
        state->fd = co_await detail::on_pool(*p_->pool, std::move(open_file));
    }
    co_return std::unique_ptr<BlobReader>(new BlobReader(std::move(state)));
}

asio::awaitable<std::unique_ptr<BlobWriter>> BlobStore::begin_write(const Hash& hash, std::uint64_t size,
                                                                     StoredSink stored) {
    {
        std::lock_guard lock(p_->core->mutex);
        if (p_->core->closed) throw BlobError(BlobError::Kind::Io, "blob store is shut down");
        ++p_->core->writing[hash];
    }
    co_return std::unique_ptr<BlobWriter>(
        new BlobWriter(std::make_shared<detail::WriteState>(p_->pool, p_->core, hash, size, std::move(stored))));
}

asio::awaitable<void> BlobStore::shutdown() {
    {
        std::lock_guard lock(p_->core->mutex);
        if (p_->core->closed) co_return;
        p_->core->closed = true;
    }
    auto close_index = [core = p_->core] {
        std::lock_guard lock(core->db_mutex);
        core->db.reset();
    };
    co_await detail::on_pool(*p_->pool, std::move(close_index));
}

}  // namespace norvex::net::blobs
