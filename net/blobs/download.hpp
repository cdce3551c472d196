#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/blobs/protocol.hpp"
#include "net/blobs/store.hpp"
#include "net/core/endpoint.hpp"

namespace norvex::net::blobs {

struct DownloadOptions {
    BlobFormat format = BlobFormat::Raw;
    // The largest blob accepted. A provider announcing more is refused before any of its bytes
    // is taken.
    std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max();
    // Called with the number of blob bytes received so far, after every arrival; false
    // abandons the download.
    std::function<bool(std::uint64_t received)> on_progress;
    // Awaited for each blob as soon as its bytes matched its hash, while its file is synced
    // and published (BlobWriter::commit's `meanwhile`): the store's read_at and read_verified
    // serve the blob already. Its failure ends the download and comes out unchanged; the blob
    // stays in the store.
    std::function<asio::awaitable<void>(const Hash& hash)> on_verified;
    // Called on the executor as each blob's bytes arrive, before they are stored or checked:
    // the blob's size as its provider announced it, where the bytes lie in the blob, and the
    // bytes (valid during the call only). Its exception ends the download and comes out
    // unchanged.
    std::function<void(const Hash& hash, std::uint64_t size, std::uint64_t offset, std::span<const std::uint8_t>)>
        on_arrival;
    // Each blob's bytes as BlobStore::begin_write's `stored` sees them: in order, on a thread of
    // the store, once they are in the blob's temporary file and before they are checked. A run
    // may be kept rather than copied (BlobStore::StoredSink).
    std::function<void(const Hash& hash, std::uint64_t offset, const BlobStore::StoredRun& run)> on_stored;
};

// Fetches one blob from the provider at the other end of `conn` into `store`, hashing the
// bytes as they arrive; the blob becomes complete only when they match `hash`. A blob already
// complete in the store costs no request. Whatever fails, no part of the blob stays behind.
// Throws BlobError: Denied, NotFound, Unsupported, TooLarge, Mismatch, Incomplete, Abandoned,
// Protocol, Io; and NetError for the transport (a refused connection, a reset stream).
// `store` must outlive the call.
asio::awaitable<void> download(std::shared_ptr<Connection> conn, BlobStore& store, Hash hash,
                               DownloadOptions options = {});

// Fetches several blobs in one request; the provider sends all of them or none. The cap holds
// for each blob, the progress counts the bytes of all of them. Blobs that complete before a
// later one fails stay in the store.
asio::awaitable<void> download_many(std::shared_ptr<Connection> conn, BlobStore& store, std::vector<Hash> hashes,
                                    DownloadOptions options = {});

struct Observed {
    BlobStatus status = BlobStatus::Absent;
    std::uint64_t size = 0;  // of a complete blob
};

// What the provider holds of one blob. Throws as download does.
asio::awaitable<Observed> observe(std::shared_ptr<Connection> conn, Hash hash);

struct BlobRange {
    std::uint64_t size = 0;  // of the whole blob
    Bytes bytes;             // from the offset asked, as many as the blob holds up to the length
};

// Bytes of a complete blob the provider holds, from `offset`, at most `length` (up to kMaxRange),
// as the provider says they are: nothing here checks them against the blob's name, which only
// the whole blob can be. A provider of an older build serves no ranges: BlobError(Unsupported).
// Throws as download does, and BlobError(Protocol) for an answer of another length than asked.
asio::awaitable<BlobRange> read_range(std::shared_ptr<Connection> conn, Hash hash, std::uint64_t offset,
                                      std::uint64_t length);

}  // namespace norvex::net::blobs
