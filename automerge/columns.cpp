#include "automerge/columns.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "automerge/error.hpp"
#include "base/codec/leb128.hpp"
#include "base/codec/utf8.hpp"
#include "base/rt.hpp"

namespace norvex::automerge::detail {

void decode_error(const std::string& what) { throw Error(Error::Kind::Decode, what); }

uint64_t Reader::uleb_slow() {
    uint64_t r = 0;
    for (int shift = 0;; shift += 7) {
        uint8_t x = byte();
        if (shift == 63 && (x & 0x7e) != 0) decode_error("LEB128 value out of range");
        r |= static_cast<uint64_t>(x & 0x7f) << shift;
        if ((x & 0x80) == 0) return r;
        if (shift >= 63) decode_error("LEB128 value out of range");
    }
}

int64_t Reader::sleb_slow() {
    uint64_t r = 0;
    for (int shift = 0;; shift += 7) {
        uint8_t x = byte();
        if (shift == 63) {
            // The last byte may only carry the sign: 0x00 or 0x7f.
            if (x != 0x00 && x != 0x7f) decode_error("LEB128 value out of range");
            r |= static_cast<uint64_t>(x & 1) << 63;
            return static_cast<int64_t>(r);
        }
        r |= static_cast<uint64_t>(x & 0x7f) << shift;
        if ((x & 0x80) == 0) {
            if ((x & 0x40) != 0 && shift + 7 < 64) r |= ~uint64_t{0} << (shift + 7);
            return static_cast<int64_t>(r);
        }
    }
}

void Reader::ended() { decode_error("unexpected end of data"); }

std::span<const uint8_t> Reader::take(uint64_t n) {
    if (n > remaining()) decode_error("unexpected end of data");
    auto s = b_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return s;
}

size_t Reader::count(size_t min_bytes) {
    uint64_t n = uleb();
    if (min_bytes > 0 && n > remaining() / min_bytes) {
        decode_error("count " + std::to_string(n) + " larger than the input");
    }
    return static_cast<size_t>(n);
}

size_t uleb_size(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

template <>
std::string RleDecoder<std::string>::read_value() {
    auto len = r_.uleb();
    auto s = r_.take(len);
    std::string out(reinterpret_cast<const char*>(s.data()), s.size());
    if (!valid_utf8(out)) decode_error("invalid UTF-8 in a string column");
    return out;
}

template <>
std::string_view RleDecoder<std::string_view>::read_value() {
    auto len = r_.uleb();
    auto s = r_.take(len);
    const std::string_view out(reinterpret_cast<const char*>(s.data()), s.size());
    if (!valid_utf8(out)) decode_error("invalid UTF-8 in a string column");
    return out;
}

void column_run_error() { decode_error("column run longer than the column"); }
void empty_null_run() { decode_error("empty null run in a column"); }

template class RleDecoder<uint64_t>;
template class RleDecoder<int64_t>;
template class RleDecoder<std::string>;
template class RleDecoder<std::string_view>;

std::vector<uint8_t> BoolEncoder::finish() {
    if (count_ > 0) put_uleb(out_, count_);
    count_ = 0;
    return std::move(out_);
}

std::vector<uint8_t> deflate_raw(std::span<const uint8_t> in) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw Error(Error::Kind::Decode, "deflate init failed");
    }
    std::vector<uint8_t> out(deflateBound(&zs, static_cast<uLong>(in.size())));
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    size_t produced = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw Error(Error::Kind::Decode, "deflate failed");
    out.resize(produced);
    return out;
}

std::vector<uint8_t> inflate_raw(std::span<const uint8_t> in, size_t max_out) {
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) decode_error("inflate init failed");
    std::vector<uint8_t> out;
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    uint8_t buf[16384];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = buf;
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            decode_error("invalid deflate data");
        }
        size_t got = sizeof buf - zs.avail_out;
        if (out.size() + got > max_out) {
            inflateEnd(&zs);
            decode_error("inflated column larger than allowed");
        }
        out.insert(out.end(), buf, buf + got);
        if (rc == Z_OK && got == 0 && zs.avail_in == 0) {
            inflateEnd(&zs);
            decode_error("truncated deflate data");
        }
    }
    inflateEnd(&zs);
    return out;
}

namespace {
// Below this a column deflates in well under a millisecond: not worth a hand-over.
constexpr size_t kThreadedDeflate = size_t{64} << 10;

}  // namespace

// Kept for the process, so repeated saves start no threads; a few are enough, since a
// document has only a handful of columns large enough to go there. Never destroyed: a save
// still running on another thread while statics are destroyed at exit would otherwise hand
// its columns to workers already joined and wait for them for ever.
base::rt::WorkerPool& column_pool() {
    static auto* pool = new base::rt::WorkerPool(std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 5) - 1);
    return *pool;
}

void start_deflate(RawColumn& c, size_t threshold) {
    if (threshold == 0 || c.data.size() <= threshold || c.data.size() < kThreadedDeflate) return;
    // The worker owns the input, so a save abandoned by an exception leaves it nothing dangling.
    c.deflated = column_pool().submit([in = std::move(c.data)] { return deflate_raw(in); });
    c.data.clear();
}

struct DeflateStream::State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> pieces;
    bool ended = false;
    bool dropped = false;
};

DeflateStream::DeflateStream() : state_(std::make_shared<State>()) {
    result_ = column_pool().submit([s = state_] {
        z_stream zs{};
        if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw Error(Error::Kind::Decode, "deflate init failed");
        }
        std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, deflateEnd);
        std::vector<uint8_t> out(size_t{256} << 10);
        for (;;) {
            std::vector<uint8_t> piece;
            bool last;
            {
                std::unique_lock lock(s->mutex);
                s->cv.wait(lock, [&] { return !s->pieces.empty() || s->ended || s->dropped; });
                if (s->dropped) return std::vector<uint8_t>{};
                if (!s->pieces.empty()) {
                    piece = std::move(s->pieces.front());
                    s->pieces.pop_front();
                }
                last = s->ended && s->pieces.empty();
            }
            const int flush = last ? Z_FINISH : Z_NO_FLUSH;
            zs.next_in = piece.data();
            zs.avail_in = static_cast<uInt>(piece.size());
            for (;;) {
                if (zs.total_out == out.size()) out.resize(out.size() * 2);
                zs.next_out = out.data() + zs.total_out;
                zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
                int rc = deflate(&zs, flush);
                if (rc == Z_STREAM_END) break;
                if (rc != Z_OK && rc != Z_BUF_ERROR) throw Error(Error::Kind::Decode, "deflate failed");
                if (flush == Z_NO_FLUSH && zs.avail_in == 0) break;
            }
            if (last) break;
        }
        out.resize(zs.total_out);
        return out;
    });
}

DeflateStream::~DeflateStream() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->ended) return;
        state_->dropped = true;
    }
    state_->cv.notify_one();
}

void DeflateStream::write(std::vector<uint8_t> piece) {
    {
        std::lock_guard lock(state_->mutex);
        state_->pieces.push_back(std::move(piece));
    }
    state_->cv.notify_one();
}

std::future<std::vector<uint8_t>> DeflateStream::finish() {
    {
        std::lock_guard lock(state_->mutex);
        state_->ended = true;
    }
    state_->cv.notify_one();
    return std::move(result_);
}

std::vector<RawColumn> finish_columns(std::vector<uint8_t>& meta, std::vector<RawColumn> cols,
                                      size_t deflate_threshold) {
    std::stable_sort(cols.begin(), cols.end(), [](const RawColumn& a, const RawColumn& b) {
        return (a.spec & ~kDeflateBit) < (b.spec & ~kDeflateBit);
    });
    // Every large column not yet handed over but the largest goes to the workers; that one is
    // compressed here meanwhile, then the small ones.
    RawColumn* largest = nullptr;
    if (deflate_threshold > 0) {
        for (auto& c : cols) {
            if (!c.deflated.valid() && (largest == nullptr || c.data.size() > largest->data.size())) {
                largest = &c;
            }
        }
        for (auto& c : cols) {
            if (&c != largest && !c.deflated.valid()) start_deflate(c, deflate_threshold);
        }
        if (largest != nullptr && largest->data.size() > deflate_threshold) {
            largest->data = deflate_raw(largest->data);
        } else {
            largest = nullptr;
        }
    }
    std::vector<RawColumn> out;
    size_t n = 0;
    for (auto& c : cols) n += c.data.empty() && !c.deflated.valid() ? 0 : 1;
    put_uleb(meta, n);
    out.reserve(n);
    for (auto& c : cols) {
        if (c.data.empty() && !c.deflated.valid()) continue;
        uint32_t spec = c.spec;
        if (c.deflated.valid()) {
            c.data = c.deflated.get();
            spec |= kDeflateBit;
        } else if (&c == largest) {
            spec |= kDeflateBit;
        } else if (deflate_threshold > 0 && c.data.size() > deflate_threshold) {
            c.data = deflate_raw(c.data);
            spec |= kDeflateBit;
        }
        put_uleb(meta, spec);
        put_uleb(meta, c.data.size());
        out.push_back({spec, std::move(c.data)});
    }
    return out;
}

std::vector<uint8_t> write_columns(std::vector<uint8_t>& meta, std::vector<RawColumn> cols,
                                   size_t deflate_threshold) {
    auto done = finish_columns(meta, std::move(cols), deflate_threshold);
    size_t n = 0;
    for (const auto& c : done) n += c.data.size();
    std::vector<uint8_t> data;
    data.reserve(n);
    for (const auto& c : done) data.insert(data.end(), c.data.begin(), c.data.end());
    return data;
}

std::span<const uint8_t> ColumnSet::get(uint32_t spec) const {
    for (const auto& [s, d] : cols) {
        if (s == spec) return d;
    }
    return {};
}

std::vector<std::pair<uint32_t, uint64_t>> read_column_meta(Reader& r) {
    size_t n = r.count(2);
    std::vector<std::pair<uint32_t, uint64_t>> meta;
    meta.reserve(n);
    uint32_t prev = 0;
    for (size_t i = 0; i < n; ++i) {
        uint64_t spec = r.uleb();
        if (spec > 0xffffffffu) decode_error("invalid column id");
        uint64_t len = r.uleb();
        auto s = static_cast<uint32_t>(spec);
        if (i > 0 && (s & ~kDeflateBit) <= prev) decode_error("columns out of order");
        prev = s & ~kDeflateBit;
        meta.emplace_back(s, len);
    }
    return meta;
}

namespace {

// Below this many compressed bytes in all, inflating in turn costs less than a hand-over.
constexpr size_t kInflateAside = size_t{16} << 10;

// The deflated columns inflated on two threads, each column whole on one of them, the larger
// ones shared out first so both finish near together. Nullopt when any column fails or their
// sizes together pass the budget: the caller then inflates in turn, which fails where it
// always has, so what is refused and why stays as it was.
std::optional<std::vector<std::vector<uint8_t>>> inflate_side_by_side(const std::vector<std::span<const uint8_t>>& in,
                                                                      size_t budget) {
    std::vector<size_t> order(in.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return in[a].size() > in[b].size(); });
    std::vector<size_t> mine, aside;
    size_t mine_bytes = 0, aside_bytes = 0;
    for (size_t i : order) {
        if (aside_bytes <= mine_bytes) {
            aside.push_back(i);
            aside_bytes += in[i].size();
        } else {
            mine.push_back(i);
            mine_bytes += in[i].size();
        }
    }
    std::vector<std::vector<uint8_t>> out(in.size());
    // One budget for both sides, and a column in flight may take at most half of what is left:
    // a forged document then holds little more than the budget before it is refused, as in
    // turn, instead of the budget once per column. A large column that needs more than half is
    // refused here only, and the caller's inflating in turn takes it.
    std::atomic<size_t> left{budget};
    auto claim = [&](size_t n) {
        size_t cur = left.load();
        do {
            if (n > cur) return false;
        } while (!left.compare_exchange_weak(cur, cur - n));
        return true;
    };
    // Each side writes only its own columns' slots; a failure is kept, never thrown past the wait,
    // and leaves the other side nothing to draw on, so it stops at its next column too.
    auto inflate = [&](const std::vector<size_t>& which) {
        try {
            for (size_t i : which) {
                out[i] = inflate_raw(in[i], left.load() / 2);
                if (!claim(out[i].size())) {
                    left.store(0);
                    return false;
                }
            }
        } catch (const Error&) {
            left.store(0);
            return false;
        }
        return true;
    };
    auto job = column_pool().submit([&] { return inflate(aside); });
    const bool mine_ok = inflate(mine);
    const bool aside_ok = job.get();
    // Every column was claimed from the one budget, so together they are within it.
    if (!mine_ok || !aside_ok) return std::nullopt;
    return out;
}

}  // namespace

ColumnSet slice_columns(Reader& r, const std::vector<std::pair<uint32_t, uint64_t>>& meta,
                        size_t& inflate_budget, bool inflate_aside) {
    ColumnSet set;
    std::vector<std::span<const uint8_t>> raw;
    raw.reserve(meta.size());
    std::vector<std::span<const uint8_t>> deflated;
    size_t deflated_bytes = 0;
    for (const auto& [spec, len] : meta) {
        raw.push_back(r.take(len));
        if ((spec & kDeflateBit) != 0) {
            deflated.push_back(raw.back());
            deflated_bytes += len;
        }
    }
    std::optional<std::vector<std::vector<uint8_t>>> inflated;
    if (inflate_aside && deflated.size() > 1 && deflated_bytes >= kInflateAside) {
        inflated = inflate_side_by_side(deflated, inflate_budget);
    }
    // Reserved up front so spans into the inflated copies stay valid.
    set.owned.reserve(deflated.size());
    for (size_t i = 0; i < meta.size(); ++i) {
        uint32_t spec = meta[i].first;
        if ((spec & kDeflateBit) != 0) {
            const size_t k = set.owned.size();
            set.owned.emplace_back(spec & ~kDeflateBit,
                                   inflated ? std::move((*inflated)[k]) : inflate_raw(raw[i], inflate_budget));
            inflate_budget -= set.owned.back().second.size();
            set.cols.emplace_back(spec & ~kDeflateBit, set.owned.back().second);
        } else {
            set.cols.emplace_back(spec, raw[i]);
        }
    }
    return set;
}

bool valid_utf8(std::string_view s) {
    return !base::codec::find_utf8_error(
        {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

}  // namespace norvex::automerge::detail
