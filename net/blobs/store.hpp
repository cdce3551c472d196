#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/blobs/hash.hpp"

namespace norvex::net::blobs {

using Bytes = std::vector<std::uint8_t>;

struct AddOutcome {
    Hash hash;
    BlobFormat format = BlobFormat::Raw;
    // The name the index keeps the blob under; the same for every add of the same bytes.
    std::string tag;
    std::uint64_t size = 0;
};

namespace detail {
struct StoreCore;
struct WriteState;
struct ReadState;
}  // namespace detail

class BlobStore;

// Bytes of one blob on their way into the store, from a download. They are hashed as they
// come and land in a temporary file; commit() makes them the blob only when the hash matches.
// Dropping a writer without a commit removes its temporary file.
class BlobWriter {
public:
    ~BlobWriter();
    BlobWriter(const BlobWriter&) = delete;
    BlobWriter& operator=(const BlobWriter&) = delete;

    std::uint64_t size() const;
    std::uint64_t written() const;

    // Takes more of the blob. More bytes than the size given at the start is Protocol.
    asio::awaitable<void> write(std::span<const std::uint8_t> data);
    // Verifies and publishes the blob: Incomplete while bytes are missing, Mismatch when they
    // do not hash to the name (the temporary file is removed then). Committing a blob that
    // another writer or an add completed first keeps the existing file.
    //
    // With `meanwhile`, it is awaited as soon as the bytes matched the name, while the file is
    // synced and published beside it: read_at, read_verified and readable_size serve the blob
    // already, every other operation sees it complete only once its file is on disk. The
    // commit ends when both are done; a failure of `meanwhile` comes out unchanged (the blob is
    // published all the same), else a failure to publish.
    using Meanwhile = std::function<asio::awaitable<void>()>;
    asio::awaitable<void> commit(Meanwhile meanwhile = {});
    // Removes what was written so far, once any write still running is done. The destructor
    // does the same without waiting.
    asio::awaitable<void> discard();

private:
    friend class BlobStore;
    explicit BlobWriter(std::shared_ptr<detail::WriteState> state);
    std::shared_ptr<detail::WriteState> state_;
};

// A complete blob read from the front, a chunk at a time; the next chunk is read (and hashed)
// from the file while the caller sends the current one.
class BlobReader {
public:
    ~BlobReader();
    BlobReader(const BlobReader&) = delete;
    BlobReader& operator=(const BlobReader&) = delete;

    std::uint64_t size() const;
    // The next bytes; empty at the end. The span stays valid until the next call. Throws
    // BlobError(NotFound), and drops the blob, instead of giving the last chunk of a file that
    // does not hash to the blob's name or has become shorter.
    asio::awaitable<std::span<const std::uint8_t>> next();

private:
    friend class BlobStore;
    explicit BlobReader(std::shared_ptr<detail::ReadState> state);
    std::shared_ptr<detail::ReadState> state_;
};

struct StoreOptions {
    // Threads for file and index work.
    std::size_t threads = 2;
};

// The node's content-addressed blob store in one folder:
//   data/<hex>  the blobs, each named by its hash; these files are the truth;
//   temp/       blobs being written, renamed into data/ once complete and synced;
//   blobs.db    the index of sizes and tags, repaired from data/ when they disagree.
// Opening removes leftovers of a crash: temporary files, index rows whose file is gone, and
// files the index does not know (hashed, and indexed when the content matches the name).
//
// Operations are awaited on one executor (the endpoint's); the blocking work runs on the
// store's threads. The store must go away before that executor's io_context.
class BlobStore {
public:
    // Throws BlobError(Io) when the folder cannot be used.
    static asio::awaitable<std::shared_ptr<BlobStore>> open_dir(std::filesystem::path dir, StoreOptions options = {});
    ~BlobStore();
    BlobStore(const BlobStore&) = delete;
    BlobStore& operator=(const BlobStore&) = delete;

    const std::filesystem::path& dir() const;

    // Stores the bytes under their hash. The same bytes added again, also concurrently, end
    // in one file.
    asio::awaitable<AddOutcome> add_bytes(Bytes bytes);
    asio::awaitable<BlobStatus> status(const Hash& hash);
    // The size of a complete blob; nullopt otherwise.
    asio::awaitable<std::optional<std::uint64_t>> size_of(const Hash& hash);
    // The size of a blob that read_at and read_verified can read: a complete one, or one whose
    // verified bytes are being synced by a commit; nullopt otherwise.
    asio::awaitable<std::optional<std::uint64_t>> readable_size(const Hash& hash);
    // The whole content. Throws BlobError(NotFound) unless the blob is complete.
    asio::awaitable<Bytes> get_bytes(const Hash& hash);

    // `n` bytes of a complete blob from `offset`, not checked against its name: a look at a
    // blob's first or last bytes before read_verified reads it whole. Throws BlobError(NotFound)
    // unless the blob is readable (readable_size) and holds the range.
    asio::awaitable<Bytes> read_at(const Hash& hash, std::uint64_t offset, std::size_t n);
    // The whole content of a complete blob, in order, a piece at a time, each with its offset,
    // to `sink` on a thread of the store (one piece at a time, the next one read and hashed on
    // another thread while the sink has the current one), hashed on the way. The pieces
    // are the blob only once the call returns: when the content does not hash to the name the
    // blob is dropped and BlobError(NotFound) is thrown after the sink has seen them all, so
    // the sink keeps them aside until then. An exception of the sink ends the read and comes
    // out unchanged. Throws BlobError(NotFound) unless the blob is readable (readable_size).
    using PieceSink = std::function<void(std::uint64_t offset, std::span<const std::uint8_t> piece)>;
    asio::awaitable<void> read_verified(const Hash& hash, PieceSink sink);

    // For the provider: throws BlobError(NotFound) unless the blob is complete and its file has
    // the blob's size; the content is checked as it is read (BlobReader::next).
    asio::awaitable<std::unique_ptr<BlobReader>> open_reader(const Hash& hash);
    // For a download of `size` bytes: the blob reads as Partial while the writer lives. With
    // `stored`, each run of the bytes is shown to it on a thread of the store, in order and one
    // at a time, as soon as the run is in the temporary file: bytes not yet checked, which are
    // the blob only once commit() has passed. An exception of `stored` fails the write() or
    // commit() that waits for that run, and comes out unchanged. The sink may keep the run
    // instead of copying it: its bytes stay as they are for as long as anyone holds it, and the
    // writer fills its buffer again only once the last holder has let go.
    using StoredRun = std::shared_ptr<const Bytes>;
    using StoredSink = std::function<void(std::uint64_t offset, const StoredRun& run)>;
    asio::awaitable<std::unique_ptr<BlobWriter>> begin_write(const Hash& hash, std::uint64_t size,
                                                             StoredSink stored = {});

    // Waits for the work in flight and closes the index; later operations fail with
    // BlobError(Io). Calling it again does nothing.
    asio::awaitable<void> shutdown();

private:
    struct Private;
    explicit BlobStore(std::unique_ptr<Private> p);
    std::unique_ptr<Private> p_;
};

}  // namespace norvex::net::blobs
