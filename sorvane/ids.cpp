/*
 * Gives the engine's fixed-size identifiers their text forms, random values and hashes. Text is
 * decoded into a temporary buffer and its length checked, so a failed parse gives an error or an
 * empty optional, not a partly filled id. State outlives a call in three places: the story
 * counter, the process's hash key, and a per-thread pool of random bytes that a fork count tells
 * when to refill.
 */
#include "sorvane/ids.hpp"

#include <atomic>
#include <cstring>

#include <pthread.h>

#include <fmt/format.h>

#include "base/codec/base58.hpp"
#include "base/crypto/random.hpp"
#include "base/crypto/siphash.hpp"

namespace norvex::sorvane {

namespace {

std::atomic<std::uint64_t> g_story_counter{0};

}  // namespace

// ---- document ids ----------------------------------------------------------------------------

std::string DocumentId::to_base58() const { return base::codec::base58check_encode(view()); }

Result<DocumentId, DocumentIdError> DocumentId::from_base58(std::string_view text) {
    std::vector<std::uint8_t> payload;
    try {
        payload = base::codec::base58check_decode(text);
    } catch (const base::codec::Base58Error& e) {
        return DocumentIdError{DocumentIdError::Kind::InvalidEncoding, e.what()};
    }
    // A text with a good checksum can still carry 15 or 17 bytes, and the copy below reads exactly
    // 16.
    if (payload.size() != 16) return DocumentIdError{DocumentIdError::Kind::InvalidLength, {}};
    DocumentId id;
    std::memcpy(id.bytes.data(), payload.data(), 16);
    return id;
}

std::string DocumentId::debug() const { return "DocumentId(" + to_base58() + ")"; }

DocumentId DocumentId::random() {
    DocumentId id;
    base::crypto::random_bytes(id.bytes);
    return id;
}

std::string DocumentIdError::text() const {
    if (kind == Kind::InvalidLength) return "invalid DocumentId length";
    return "invalid DocumentId encoding: " + detail;
}

// ---- other ids -------------------------------------------------------------------------------

std::string BlobHash::to_hex() const { return encode_hex(view()); }
std::string BlobHash::debug() const { return "BlobHash(" + to_hex() + ")"; }
std::string CommitHash::to_hex() const { return encode_hex(view()); }

std::optional<std::array<std::uint8_t, 32>> lower_hex_hash(std::string_view text) {
    // Built at compile time; -1 marks every byte that is not a lower-case hex digit.
    static constexpr auto kDigit = [] {
        std::array<std::int8_t, 256> t{};
        t.fill(-1);
        for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
        return t;
    }();
    if (text.size() != 64) return std::nullopt;
    std::array<std::uint8_t, 32> out;
    int bad = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = kDigit[static_cast<unsigned char>(text[2 * i])];
        const int lo = kDigit[static_cast<unsigned char>(text[2 * i + 1])];
        // Digits are 0 to 15, so the sign bit gets in only through a -1, and OR never clears it.
        // One test after the loop therefore covers all 64 characters: "g0" gives -1 | 0 = -1. For
        // "a7" the byte is 10 << 4 | 7 = 0xa7.
        bad |= hi | lo;
        out[i] = static_cast<std::uint8_t>((hi << 4) | (lo & 0xf));
    }
    if (bad < 0) return std::nullopt;
    return out;
}

RequestId RequestId::random() {
    // A member far behind names one request per commit it fetches: the ids are drawn from the
    // system's generator a few hundred at a time rather than with one system call each. A forked
    // child draws afresh, so it never hands out ids its parent was left holding.
    static std::atomic<std::uint64_t> forks{0};
    static const bool counted = [] {
        // The handler runs in the child alone, so the count moves there and stays put in the
        // parent.
        return ::pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); }) == 0;
    }();
    RequestId id;
    // Without the handler a copied pool could not be told from a fresh one, so each id is drawn
    // directly.
    if (!counted) {
        base::crypto::random_bytes(id.bytes);
        return id;
    }
    struct Pool {
        std::array<std::uint8_t, 4096> bytes{};
        // Starting as used up makes a thread's first call fill the pool.
        std::size_t used = sizeof bytes;
        std::uint64_t forks = 0;
    };
    thread_local Pool pool;
    const auto now = forks.load(std::memory_order_relaxed);
    // 4096 bytes hold exactly 256 ids of 16, so the offset lands on the end and the copy below
    // never runs past it. A child inherits its parent's pool, but the count no longer matches and
    // forces a refill.
    if (pool.used == pool.bytes.size() || pool.forks != now) {
        base::crypto::random_bytes(pool.bytes);
        pool.used = 0;
        pool.forks = now;
    }
    std::memcpy(id.bytes.data(), pool.bytes.data() + pool.used, id.bytes.size());
    pool.used += id.bytes.size();
    return id;
}

SnapshotId SnapshotId::random() {
    SnapshotId id;
    base::crypto::random_bytes(id.bytes);
    return id;
}

StoryId next_story_id() { return g_story_counter.fetch_add(1, std::memory_order_relaxed); }

std::string peer_debug(std::string_view peer) {
    std::string out = "PeerId(\"";
    for (char ch : peer) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out += "\")";
    return out;
}

std::string commit_list_debug(const std::vector<CommitHash>& hashes) {
    std::string out = "[";
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        if (i > 0) out += ", ";
        out += hashes[i].to_hex();
    }
    out += "]";
    return out;
}

// ---- hash level ------------------------------------------------------------------------------

std::uint32_t hash_level(const ByteArray<32>& hash) {
    // Eight 32-bit limbs, most significant first; divide by ten until a remainder shows.
    std::array<std::uint32_t, 8> limbs{};
    bool zero = true;
    for (std::size_t i = 0; i < 8; ++i) {
        limbs[i] = (std::uint32_t{hash.bytes[4 * i]} << 24) |
                   (std::uint32_t{hash.bytes[4 * i + 1]} << 16) |
                   (std::uint32_t{hash.bytes[4 * i + 2]} << 8) | std::uint32_t{hash.bytes[4 * i + 3]};
        if (limbs[i] != 0) zero = false;
    }
    // Zero would leave no remainder at any division, and the loop below would not end.
    if (zero) return 1;
    std::uint32_t level = 0;
    for (;;) {
        std::array<std::uint32_t, 8> quotient{};
        std::uint64_t rem = 0;
        // Long division, carrying the remainder into the next limb. It is at most 9, so each
        // quotient fits 32 bits. For 2^32 the last two limbs are 1 and 0: 1 leaves 1, then 2^32
        // leaves 6, so the level is 0.
        for (std::size_t i = 0; i < 8; ++i) {
            std::uint64_t cur = (rem << 32) | limbs[i];
            quotient[i] = static_cast<std::uint32_t>(cur / 10);
            rem = cur % 10;
        }
        if (rem != 0) return level;
        ++level;
        limbs = quotient;
    }
}

// ---- keyed container hash --------------------------------------------------------------------

std::uint64_t keyed_hash(ByteView bytes) {
    // Drawn once, on the first call, and kept from then on. Hashes differ between runs, so they
    // must not be stored or sent.
    static const std::array<std::uint8_t, 16> key = base::crypto::random_array<16>();
    return base::crypto::siphash13(key, bytes);
}

}  // namespace norvex::sorvane
