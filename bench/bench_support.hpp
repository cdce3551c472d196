#pragma once

// What the store benchmarks share beside their library: the raw statement every comparison
// runs as its baseline, and the A/B timer that runs ours and raw by turns.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sql/sql.hpp"

namespace norvex::bench {

double ms_since(std::chrono::steady_clock::time_point t);

// "?" n times, for an IN list.
std::string placeholders(size_t n, std::string_view separator = ",");

// A statement run raw on a connection: prepared once (a failure aborts the program), each run
// binds, steps to the end and reads every column of every row, text and blobs as the bytes in
// the record without a copy, the cheapest read SQLite offers.
class RawStatement {
public:
    RawStatement(base::sql::Connection& c, const std::string& sql);
    ~RawStatement();
    RawStatement(const RawStatement&) = delete;
    RawStatement& operator=(const RawStatement&) = delete;

    // Resets and clears the bindings; the handle is for binding by hand.
    sqlite3_stmt* start();
    // Steps one row and reads its columns; false at the end.
    bool step();
    // Steps to the end; the rows.
    size_t drain();
    int64_t i64(int column) const { return sqlite3_column_int64(st_, column); }

    // Binds the values to ?1.. and steps to the end; the rows.
    template <typename... Args>
    size_t run(const Args&... args) {
        bind_all(args...);
        return drain();
    }
    // The same, keeping each row's first column as text.
    template <typename... Args>
    std::vector<std::string> first_column(const Args&... args) {
        bind_all(args...);
        std::vector<std::string> first;
        while (step()) {
            const auto* t = sqlite3_column_text(st_, 0);
            first.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
        }
        return first;
    }

private:
    template <typename... Args>
    void bind_all(const Args&... args) {
        start();
        int i = 0;
        (bind(++i, args), ...);
    }
    void bind(int i, int64_t v);
    void bind(int i, std::string_view v);

    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

// One side's share of an A/B run: the time summed over the runs and, when memory is measured,
// the largest rise of the resident high-water mark in any run.
struct Side {
    double ms = 0;
    double peak_mb = 0;
};

// Runs `f` once: its time, and with `memory` how far the resident high-water mark rose above the
// resident size at its start (freed heap handed back first, so a run does not reuse what an
// earlier one left resident).
Side measure(const std::function<void()>& f, bool memory);

// The bytes this process has handed to write calls so far (`wchar` of /proc/self/io): what a
// step wrote, files and sockets alike, is the difference across it.
std::uint64_t process_bytes_written();

// Runs `a` and `b` once per iteration, taking turns at going first, which shares out whatever
// the first run leaves in the caches.
void by_turns(benchmark::State& state, const std::function<void()>& a, const std::function<void()>& b);

struct Comparison {
    Side ours, raw;
    double iterations = 0;

    double ours_mean_ms() const { return ours.ms / iterations; }
    double raw_mean_ms() const { return raw.ms / iterations; }
    double ratio() const { return ours.ms / raw.ms; }
};

// Ours and raw measured by turns, each iteration one of each. The caller warms both first.
Comparison measure_by_turns(benchmark::State& state, const std::function<void()>& ours,
                            const std::function<void()>& raw, bool memory = false);

// Reports a comparison as "<ours>_ms", "raw_ms" and "ratio" (ours over raw), and with `memory`
// "<ours>_peak_MB" and "raw_peak_MB".
void report(benchmark::State& state, const Comparison& c, const std::string& ours = "ours", bool memory = false);

// Warms both once (statement caches and pages), measures them by turns and reports them.
void compare(benchmark::State& state, const std::function<void()>& ours, const std::function<void()>& raw,
             bool memory = false);

}  // namespace norvex::bench
