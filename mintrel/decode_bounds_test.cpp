// The decoders reserve memory only for what the input can hold: a forged count costs
// nothing. Counted here by replacing the program's allocation functions with ones that
// remember the largest request made while a test watches.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "mintrel/events.hpp"
#include "mintrel/test_helpers.hpp"

namespace {
std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};

void* counted(std::size_t n) {
    if (watching.load(std::memory_order_relaxed)) {
        std::size_t seen = largest.load(std::memory_order_relaxed);
        while (n > seen && !largest.compare_exchange_weak(seen, n)) {
        }
    }
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace norvex::mintrel;
using namespace norvex::mintrel::testing;
using norvex::base::codec::RecordError;
using norvex::base::codec::RecordReader;
using norvex::base::codec::RecordWriter;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kForged = std::uint64_t{1} << 40;

// Decodes and reports the error kind and the largest single allocation made meanwhile.
template <typename F>
std::pair<RecordError::Kind, std::size_t> decode_watched(const Bytes& bytes, F&& decode) {
    largest = 0;
    watching = true;
    RecordError::Kind kind = RecordError::Kind::InvalidValue;
    bool failed = false;
    try {
        RecordReader r(bytes);
        decode(r);
    } catch (const RecordError& e) {
        kind = e.kind();
        failed = true;
    }
    watching = false;
    EXPECT_TRUE(failed);
    return {kind, largest.load()};
}

TEST(DecodeBounds, ForgedCountsReserveNothing) {
    const Person bob;
    const auto d = delegate(key_from_byte(1), bob.agent(), Access::Read);
    RecordWriter one;
    write_compact(one, StaticEvent(to_static(*d)));

    // A list of events claiming 2^40 entries, followed by two.
    RecordWriter list;
    list.varint(kForged);
    list.raw(one.buffer());
    list.raw(one.buffer());
    auto [kind, biggest] = decode_watched(list.take(), [](RecordReader& r) { read_static_events(r); });
    EXPECT_EQ(kind, RecordError::Kind::UnexpectedEnd);
    EXPECT_LT(biggest, 4096u);

    // after_revocations and an after_content list claiming 2^40 digests.
    for (int field = 0; field < 2; ++field) {
        RecordWriter w;
        w.varint(3);  // Delegated
        w.varint(1);  // Read
        w.option(false);
        w.bytes(bob.id().bytes);
        if (field == 0) {
            w.varint(kForged);
        } else {
            w.varint(0);
            w.varint(1);
            w.bytes(bob.id().bytes);
            w.varint(kForged);
        }
        w.raw(Bytes(64, 7));
        auto [k2, b2] = decode_watched(w.take(), [](RecordReader& r) { read_static_event(r); });
        EXPECT_EQ(k2, RecordError::Kind::UnexpectedEnd) << field;
        EXPECT_LT(b2, 4096u) << field;
    }

    // A count the input could hold is trusted only up to the bound.
    RecordWriter big;
    big.varint(100000);
    big.raw(Bytes(200000, 0));
    auto [k3, b3] = decode_watched(big.take(), [](RecordReader& r) { read_static_events(r); });
    EXPECT_LE(b3, (kMaxReservedEvents + 1) * sizeof(StaticEvent));
    (void)k3;
}

}  // namespace
