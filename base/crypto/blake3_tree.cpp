#include "base/crypto/blake3.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <thread>

#ifndef NORVEX_BLAKE3_NO_INTERNALS
extern "C" {
#include <blake3_impl.h>
}
#endif

namespace norvex::base::crypto {

#ifdef NORVEX_BLAKE3_NO_INTERNALS

Blake3Digest blake3_parallel(std::span<const std::uint8_t> data, unsigned) noexcept { return blake3(data); }
namespace detail {
Blake3Digest blake3_parallel(std::span<const std::uint8_t> data, unsigned, std::size_t) noexcept {
    return blake3(data);
}
}  // namespace detail

#else

namespace {

// The tree is hashed here from the implementation's own compression and many-input SIMD
// kernels, so that disjoint subtrees can go to different threads; the chaining rules are
// those of the hash (chunks of 1024 bytes, the left subtree always the largest power of two
// chunks, parents over two chaining values, the root flag on the top node only).

constexpr std::size_t kChunk = BLAKE3_CHUNK_LEN;
constexpr std::size_t kBatchChunks = 64;  // a power of two, hashed in one SIMD pass

struct Cv {
    std::uint8_t b[32];
};

void words_to_bytes(const std::uint32_t w[8], std::uint8_t out[32]) {
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(w[i] >> (8 * j));
    }
}

Cv chunk_cv(const std::uint8_t* in, std::size_t len, std::uint64_t counter) {
    std::uint32_t cv[8];
    std::memcpy(cv, IV, sizeof cv);
    const std::size_t blocks = len == 0 ? 1 : (len + BLAKE3_BLOCK_LEN - 1) / BLAKE3_BLOCK_LEN;
    for (std::size_t b = 0; b < blocks; ++b) {
        std::uint8_t block[BLAKE3_BLOCK_LEN] = {};
        const std::size_t n = std::min<std::size_t>(BLAKE3_BLOCK_LEN, len - b * BLAKE3_BLOCK_LEN);
        std::memcpy(block, in + b * BLAKE3_BLOCK_LEN, n);
        std::uint8_t flags = 0;
        if (b == 0) flags |= CHUNK_START;
        if (b + 1 == blocks) flags |= CHUNK_END;
        blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(n), counter, flags);
    }
    Cv out;
    words_to_bytes(cv, out.b);
    return out;
}

Cv parent_cv(const Cv& left, const Cv& right) {
    std::uint32_t cv[8];
    std::memcpy(cv, IV, sizeof cv);
    std::uint8_t block[64];
    std::memcpy(block, left.b, 32);
    std::memcpy(block + 32, right.b, 32);
    blake3_compress_in_place(cv, block, 64, 0, PARENT);
    Cv out;
    words_to_bytes(cv, out.b);
    return out;
}

// A power-of-two run of full chunks, at most kBatchChunks, in one pass per tree level.
Cv batch_cv(const std::uint8_t* in, std::size_t chunks, std::uint64_t counter) {
    const std::uint8_t* inputs[kBatchChunks] = {};
    for (std::size_t i = 0; i < chunks; ++i) inputs[i] = in + i * kChunk;
    std::uint8_t cvs[kBatchChunks * 32];
    blake3_hash_many(inputs, chunks, kChunk / BLAKE3_BLOCK_LEN, IV, counter, true, 0, CHUNK_START, CHUNK_END, cvs);
    while (chunks > 1) {
        const std::size_t parents = chunks / 2;
        for (std::size_t i = 0; i < parents; ++i) inputs[i] = cvs + 64 * i;
        std::uint8_t next[kBatchChunks * 32];
        blake3_hash_many(inputs, parents, 1, IV, 0, false, PARENT, 0, 0, next);
        std::memcpy(cvs, next, parents * 32);
        chunks = parents;
    }
    Cv out;
    std::memcpy(out.b, cvs, 32);
    return out;
}

// Bytes in the left subtree of a node over `len` bytes (more than one chunk).
std::size_t left_len(std::size_t len) {
    const std::size_t chunks = (len + kChunk - 1) / kChunk;
    return std::bit_floor(chunks - 1) * kChunk;
}

Cv subtree_cv(const std::uint8_t* in, std::size_t len, std::uint64_t counter, unsigned threads,
              std::size_t min_split) {
    if (len <= kChunk) return chunk_cv(in, len, counter);
    const std::size_t chunks = len / kChunk;
    if (len % kChunk == 0 && chunks <= kBatchChunks && std::has_single_bit(chunks)) {
        return batch_cv(in, chunks, counter);
    }
    const std::size_t l = left_len(len);
    const std::uint64_t right_counter = counter + l / kChunk;
    if (threads > 1 && len >= min_split) {
        Cv left{};
        const unsigned left_threads = threads / 2;
        std::thread t([&] { left = subtree_cv(in, l, counter, left_threads, min_split); });
        const Cv right = subtree_cv(in + l, len - l, right_counter, threads - left_threads, min_split);
        t.join();
        return parent_cv(left, right);
    }
    const Cv left = subtree_cv(in, l, counter, 1, min_split);
    const Cv right = subtree_cv(in + l, len - l, right_counter, 1, min_split);
    return parent_cv(left, right);
}

}  // namespace

namespace detail {
Blake3Digest blake3_parallel(std::span<const std::uint8_t> data, unsigned threads, std::size_t min_split) noexcept {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    if (data.size() <= kChunk) return blake3(data);
    const std::size_t l = left_len(data.size());
    Cv left{}, right{};
    if (threads > 1 && data.size() >= min_split) {
        const unsigned left_threads = threads / 2;
        std::thread t([&] { left = subtree_cv(data.data(), l, 0, left_threads, min_split); });
        right = subtree_cv(data.data() + l, data.size() - l, l / kChunk, threads - left_threads, min_split);
        t.join();
    } else {
        left = subtree_cv(data.data(), l, 0, 1, min_split);
        right = subtree_cv(data.data() + l, data.size() - l, l / kChunk, 1, min_split);
    }
    std::uint8_t block[64];
    std::memcpy(block, left.b, 32);
    std::memcpy(block + 32, right.b, 32);
    std::uint8_t out[64];
    blake3_compress_xof(IV, block, 64, 0, PARENT | ROOT, out);
    Blake3Digest d;
    std::memcpy(d.data(), out, 32);
    return d;
}
}  // namespace detail

Blake3Digest blake3_parallel(std::span<const std::uint8_t> data, unsigned threads) noexcept {
    // Below a few MiB the threads cost more than they save.
    return detail::blake3_parallel(data, threads, std::size_t{4} << 20);
}

#endif

}  // namespace norvex::base::crypto
