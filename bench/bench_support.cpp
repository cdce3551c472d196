/*
 * Times two implementations of the same work against each other and supplies the raw SQLite
 * statement used as the baseline. compare() calls both sides once untimed, then measure_by_turns()
 * wraps them in measure() and passes them to by_turns(), which owns the benchmark loop; the sums
 * end in a Comparison that report() turns into counters. A RawStatement run goes start(), bind,
 * then step() until false. The memory figures are read from /proc, so they cover the whole
 * process.
 */
#include "bench/bench_support.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace norvex::bench {

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The separator goes between marks, not after the last: 3 with "," gives "?,?,?", and 0 gives an
// empty string.
std::string placeholders(size_t n, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i) out += separator;
        out += '?';
    }
    return out;
}

// Borrows the connection's handle without owning it, so the connection must stay open until the
// destructor has finalized the statement.
RawStatement::RawStatement(base::sql::Connection& c, const std::string& sql) : db_(c.handle()) {
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "prepare failed: %s\n%s\n", sqlite3_errmsg(db_), sql.c_str());
        std::abort();
    }
}

RawStatement::~RawStatement() { sqlite3_finalize(st_); }

sqlite3_stmt* RawStatement::start() {
    // SQLite refuses to bind on a statement that is mid-run, so the reset comes first. A reset
    // keeps the old values; clearing turns parameters the next run leaves unbound into NULL.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    return st_;
}

bool RawStatement::step() {
    if (sqlite3_step(st_) != SQLITE_ROW) return false;
    const int n = sqlite3_column_count(st_);
    for (int c = 0; c < n; ++c) {
        // Reading by the value's own type avoids conversions, and DoNotOptimize keeps the compiler
        // from dropping reads whose results go unused.
        switch (sqlite3_column_type(st_, c)) {
            case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_column_int64(st_, c)); break;
            case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(st_, c)); break;
            case SQLITE_NULL: break;
            default:
                benchmark::DoNotOptimize(sqlite3_column_blob(st_, c));
                benchmark::DoNotOptimize(sqlite3_column_bytes(st_, c));
                break;
        }
    }
    return true;
}

size_t RawStatement::drain() {
    size_t rows = 0;
    while (step()) ++rows;
    return rows;
}

void RawStatement::bind(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }

void RawStatement::bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end before the statement is
    // stepped.
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

namespace {

long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line)) {
        // stol skips the padding and stops at the unit: "VmRSS:   2048 kB" gives 2048.
        if (line.compare(0, n, key) == 0) return std::stol(line.substr(n));
    }
    return 0;
}

}  // namespace

Side measure(const std::function<void()>& f, bool memory) {
    if (!memory) {
        const auto t = std::chrono::steady_clock::now();
        f();
        return Side{ms_since(t), 0};
    }
    ::malloc_trim(0);
    // Resets the high-water mark to the current resident size.
    std::ofstream("/proc/self/clear_refs") << "5";
    // Read after the trim and the reset, so that the mark and the base start at about the same
    // level.
    const long base = status_kb("VmRSS:");
    const auto t = std::chrono::steady_clock::now();
    f();
    Side r;
    r.ms = ms_since(t);
    // Kilobytes to megabytes: a base of 51200 and a mark of 71680 give 20.
    r.peak_mb = static_cast<double>(status_kb("VmHWM:") - base) / 1024.0;
    return r;
}

std::uint64_t process_bytes_written() {
    std::ifstream in("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "wchar:") return value;
    }
    return 0;
}

void by_turns(benchmark::State& state, const std::function<void()>& a, const std::function<void()>& b) {
    bool a_first = true;
    // The whole benchmark loop runs here, so a caller must not iterate over the state itself.
    for (auto _ : state) {
        if (a_first) {
            a();
            b();
        } else {
            b();
            a();
        }
        a_first = !a_first;
    }
}

Comparison measure_by_turns(benchmark::State& state, const std::function<void()>& ours,
                            const std::function<void()>& raw, bool memory) {
    Comparison c;
    auto one = [memory](const std::function<void()>& f, Side& total) {
        const Side r = measure(f, memory);
        total.ms += r.ms;
        // Times add up while peaks keep the largest: runs of 5 ms with 8 MB and 7 ms with 3 MB
        // give 12 ms and 8 MB.
        total.peak_mb = std::max(total.peak_mb, r.peak_mb);
    };
    by_turns(
        state, [&] { one(ours, c.ours); }, [&] { one(raw, c.raw); });
    c.iterations = static_cast<double>(state.iterations());
    return c;
}

void report(benchmark::State& state, const Comparison& c, const std::string& ours, bool memory) {
    state.counters[ours + "_ms"] = c.ours_mean_ms();
    state.counters["raw_ms"] = c.raw_mean_ms();
    state.counters["ratio"] = c.ratio();
    if (memory) {
        state.counters[ours + "_peak_MB"] = c.ours.peak_mb;
        state.counters["raw_peak_MB"] = c.raw.peak_mb;
    }
}

void compare(benchmark::State& state, const std::function<void()>& ours, const std::function<void()>& raw,
             bool memory) {
    ours();
    raw();
    report(state, measure_by_turns(state, ours, raw, memory), "ours", memory);
}

}  // namespace norvex::bench
