/*
 * Runs the requesting side of the blob protocol, with one bidirectional stream per request. Each
 * public call fills a Request and passes it to ask, which sends it and consumes the status byte,
 * leaving the stream at the first byte of the answer proper. Downloads then read each blob as size
 * and bytes into a store writer, while observe and read_range return what they read without
 * touching a store. The answer must be read in exactly the order it was sent, since nothing in it
 * marks where a field begins.
 */
#include "net/blobs/download.hpp"

#include <algorithm>
#include <exception>

namespace norvex::net::blobs {

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;

// Sends the request and reads the status byte; anything but Ok becomes its error.
asio::awaitable<BiStream> ask(Connection& conn, const Request& request) {
    auto s = co_await conn.open_bi();
    const Bytes encoded = encode_request(request);
    co_await s.send.write_all(encoded);
    // Nothing more is sent on this stream, so the sending side ends here, before the answer is
    // awaited.
    s.send.finish();
    std::uint8_t status = 0;
    if (!co_await s.recv.read(std::span(&status, 1))) {
        throw BlobError(BlobError::Kind::Protocol, "provider ended its answer without a status");
    }
    switch (static_cast<AnswerStatus>(status)) {
        case AnswerStatus::Ok: co_return s;
        case AnswerStatus::Denied: throw BlobError::denied();
        case AnswerStatus::NotFound:
            // The status carries no hash, so the missing blob can be named only when a single one
            // was asked for.
            if (request.hashes.size() == 1) throw BlobError::not_found(request.hashes[0]);
            throw BlobError(BlobError::Kind::NotFound, "provider does not hold every requested blob");
        case AnswerStatus::Unsupported:
            throw BlobError(BlobError::Kind::Unsupported, "provider does not support the request");
    }
    // Reached only by a status byte that matches no case above.
    throw BlobError(BlobError::Kind::Protocol, "provider answered with unknown status " + std::to_string(status));
}

asio::awaitable<std::uint64_t> read_u64(RecvStream& recv, std::string_view what) {
    std::array<std::uint8_t, 8> b{};
    std::size_t got = 0;
    // A read may return fewer bytes than asked, so the loop goes on until all 8 are there; the
    // subspan keeps it from taking bytes of the next field.
    while (got < b.size()) {
        auto n = co_await recv.read(std::span(b).subspan(got));
        if (!n) throw BlobError(BlobError::Kind::Protocol, "provider's answer ended before " + std::string(what));
        got += *n;
    }
    co_return get_u64(b);
}

// One blob of an answer, size ‖ bytes, into the store.
asio::awaitable<void> receive_blob(RecvStream& recv, BlobStore& store, const Hash& hash, const DownloadOptions& options,
                                   std::uint64_t& received, Bytes& buf) {
    const std::uint64_t size = co_await read_u64(recv, "the blob's size");
    // Checked before begin_write, so a refused blob leaves no writer to discard.
    if (size > options.max_size) {
        recv.stop(kStreamAbandoned);
        throw BlobError::too_large(size, options.max_size);
    }
    BlobStore::StoredSink stored;
    if (options.on_stored) {
        // A copy: a job of the writer may outlive this download when it is cancelled.
        stored = [on_stored = options.on_stored, hash](std::uint64_t offset, const BlobStore::StoredRun& run) {
            on_stored(hash, offset, run);
        };
    }
    auto writer = co_await store.begin_write(hash, size, std::move(stored));
    // A co_await is not allowed inside a catch handler, so the exception is carried out of it and
    // discard is awaited afterwards.
    std::exception_ptr failure;
    try {
        std::uint64_t got = 0;
        while (got < size) {
            // Never asks beyond this blob, because the next bytes on the stream belong to the
            // following blob's size. With a 262144-byte buffer, a blob of 600000 bytes takes at
            // least three reads, the last for at most 75712 bytes.
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - got));
            auto n = co_await recv.read(std::span(buf).first(want));
            if (!n) throw BlobError::incomplete(got, size);
            // Runs before got is advanced, so got is still the offset of these bytes in the blob.
            if (options.on_arrival) options.on_arrival(hash, size, got, std::span(buf).first(*n));
            co_await writer->write(std::span(buf).first(*n));
            got += *n;
            // Shared by all blobs of the request, unlike got, which restarts at 0 for each.
            received += *n;
            // Asked after the last bytes too, so a false there still abandons the blob before
            // commit.
            if (options.on_progress && !options.on_progress(received)) {
                recv.stop(kStreamAbandoned);
                throw BlobError(BlobError::Kind::Abandoned, "download abandoned");
            }
        }
        BlobWriter::Meanwhile meanwhile;
        // Capturing by reference is enough here, unlike in the sink above, because commit is
        // awaited while this frame and its caller's are alive.
        if (options.on_verified) meanwhile = [&options, &hash] { return options.on_verified(hash); };
        co_await writer->commit(std::move(meanwhile));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // Gone before the failure is reported, so a caller never sees a part of the blob.
    co_await writer->discard();
    std::rethrow_exception(failure);
}

asio::awaitable<void> expect_end(RecvStream& recv) {
    std::uint8_t extra = 0;
    if (co_await recv.read(std::span(&extra, 1))) {
        throw BlobError(BlobError::Kind::Protocol, "provider sent more than it announced");
    }
}

}  // namespace

asio::awaitable<void> download(std::shared_ptr<Connection> conn, BlobStore& store, Hash hash, DownloadOptions options) {
    std::vector<Hash> one{hash};
    co_await download_many(std::move(conn), store, std::move(one), std::move(options));
}

asio::awaitable<void> download_many(std::shared_ptr<Connection> conn, BlobStore& store, std::vector<Hash> hashes,
                                    DownloadOptions options) {
    // Refused before the store or the connection is used.
    if (options.format != BlobFormat::Raw) {
        throw BlobError(BlobError::Kind::Unsupported, "only raw blobs can be downloaded");
    }
    std::vector<Hash> missing;
    for (const auto& h : hashes) {
        if (co_await store.status(h) != BlobStatus::Complete) missing.push_back(h);
    }
    // Also the way out for an empty list, which sends nothing.
    if (missing.empty()) co_return;

    Request request;
    // The size is read before the list is moved into the request below.
    request.kind = missing.size() == 1 ? RequestKind::Get : RequestKind::GetMany;
    request.format = static_cast<std::uint8_t>(options.format);
    request.hashes = std::move(missing);
    auto s = co_await ask(*conn, request);
    Bytes buf(kReadChunk);
    std::uint64_t received = 0;
    // The answer does not name its blobs, so the order of the request alone decides which hash
    // each one is stored under. A failure leaves the loop at once, with the later blobs unread.
    for (const auto& h : request.hashes) co_await receive_blob(s.recv, store, h, options, received, buf);
    co_await expect_end(s.recv);
}

asio::awaitable<Observed> observe(std::shared_ptr<Connection> conn, Hash hash) {
    Request request;
    request.kind = RequestKind::Observe;
    request.hashes = {hash};
    auto s = co_await ask(*conn, request);
    std::uint8_t status = 0;
    if (!co_await s.recv.read(std::span(&status, 1))) {
        throw BlobError(BlobError::Kind::Protocol, "provider's answer ended before the blob's status");
    }
    // Checked before the cast below, so that only the values 0 to 2 become a BlobStatus.
    if (status > static_cast<std::uint8_t>(BlobStatus::Complete)) {
        throw BlobError(BlobError::Kind::Protocol, "provider answered with unknown blob status");
    }
    const std::uint64_t size = co_await read_u64(s.recv, "the blob's size");
    co_await expect_end(s.recv);
    co_return Observed{static_cast<BlobStatus>(status), size};
}

asio::awaitable<BlobRange> read_range(std::shared_ptr<Connection> conn, Hash hash, std::uint64_t offset,
                                      std::uint64_t length) {
    Request request;
    request.kind = RequestKind::Range;
    request.hashes = {hash};
    request.offset = offset;
    request.length = length;
    auto s = co_await ask(*conn, request);
    BlobRange out;
    out.size = co_await read_u64(s.recv, "the blob's size");
    // Clamping the offset first keeps the subtraction below from wrapping. For a blob of 100
    // bytes, offset 90 with length 50 gives want = 10, and offset 200 gives from = 100 and want =
    // 0.
    const std::uint64_t from = std::min(offset, out.size);
    const std::uint64_t want = std::min(length, out.size - from);
    try {
        out.bytes = co_await s.recv.read_to_end(static_cast<std::size_t>(want));
    } catch (const NetError& e) {
        // Only an answer longer than want is turned into a protocol error; other transport
        // failures pass through unchanged.
        if (e.kind() != NetError::Kind::TooLong) throw;
        throw BlobError(BlobError::Kind::Protocol, "provider sent more of the range than it holds");
    }
    // Catches the opposite case, a stream that ended cleanly but too early.
    if (out.bytes.size() != want) {
        throw BlobError(BlobError::Kind::Protocol, "provider's range ended after " + std::to_string(out.bytes.size()) +
                                                       " of " + std::to_string(want) + " bytes");
    }
    co_return out;
}

}  // namespace norvex::net::blobs
