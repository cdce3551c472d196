#include "core/storage/queries/latest.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "core/error/service_error.hpp"
#include "core/storage/queries/in_list.hpp"

namespace norvex::core {

using base::sql::Connection;

KeySet::KeySet(std::vector<int64_t> keys) {
    if (keys.empty()) return;
    const auto [lo, hi] = std::minmax_element(keys.begin(), keys.end());
    // A bit per key costs at most eight bytes a key while keys are this dense.
    if (*lo >= 0 && static_cast<uint64_t>(*hi) < 64 * keys.size() + 4096) {
        bits_.assign(static_cast<size_t>(*hi) / 64 + 1, 0);
        for (int64_t k : keys) {
            uint64_t& word = bits_[static_cast<size_t>(k) / 64];
            const uint64_t bit = uint64_t{1} << (static_cast<uint64_t>(k) % 64);
            size_ += (word & bit) == 0 ? 1 : 0;
            word |= bit;
        }
        return;
    }
    dense_ = false;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    sorted_ = std::move(keys);
    size_ = sorted_.size();
}

bool KeySet::contains(int64_t key) const {
    if (!dense_) return std::binary_search(sorted_.begin(), sorted_.end(), key);
    if (key < 0) return false;
    const auto word = static_cast<size_t>(key) / 64;
    return word < bits_.size() && (bits_[word] >> (static_cast<uint64_t>(key) % 64) & 1) != 0;
}

namespace {

std::vector<int64_t> integers(Connection& conn, const char* sql) {
    return conn.query_values<int64_t>(sql);
}

// Each SOURCE_ID's newest version: the first of every run of one SOURCE_ID in the (SOURCE_ID,
// VERSION) index walked backwards. Telling the runs apart here, by comparing each key with the
// one before, costs half of what SQLite's GROUP BY with max() costs for the same answer.
std::vector<int64_t> newest_versions(Connection& conn) {
    std::vector<int64_t> out;
    std::string previous;
    std::optional<base::sql::ValueType> previous_type;
    auto& st = conn.cached("SELECT PAPER_ID, SOURCE_ID FROM PAPER ORDER BY SOURCE_ID DESC, VERSION DESC");
    base::sql::each_row(st.bind_all(), [&](const base::sql::Row& r) {
        const auto type = r.type(1);
        const std::string_view id = r.bytes_view(1);
        if (previous_type == type && id == previous) return;
        previous_type = type;
        previous.assign(id);
        out.push_back(r.get_i64(0));
    });
    return out;
}

// The three tests a version passes to be a row of the view, each a set read by one scan of an
// index or a small table.
class LatestTest {
public:
    LatestTest(Connection& conn, bool with_meta)
        : newest_(newest_versions(conn)),
          active_(integers(conn, "SELECT SOURCE_FK FROM PAPER_ROOTS WHERE STATUS = 'active'")) {
        if (with_meta) meta_.emplace(integers(conn, "SELECT PAPER_ID FROM PAPER_META"));
    }
    bool passes(int64_t paper_id, int64_t source_fk) const {
        return newest_.contains(paper_id) && active_.contains(source_fk) && (!meta_ || meta_->contains(paper_id));
    }

private:
    KeySet newest_, active_;
    std::optional<KeySet> meta_;
};

// A read transaction around a read made of several statements, so that all of them see the
// library as it was when the first began; inside the caller's transaction, that one.
class ReadSnapshot {
public:
    explicit ReadSnapshot(Connection& conn) {
        if (!conn.in_transaction()) tx_.emplace(conn, base::sql::Transaction::Mode::Deferred);
    }
    void done() {
        if (tx_) tx_->commit();
    }

private:
    std::optional<base::sql::Transaction> tx_;
};

// The sort index of a page order, walked in the order's descending direction: the view's ORDER
// BY, with paper_id in the same direction breaking ties, as the index holds its keys. The
// ascending pages are read from the same walk (OrderKeys). The added order's index holds
// VERSION where the view breaks ties by paper_id; the walk sorts each run of one SOURCE_FK
// itself. The published walk reads, beside each key, which of the three runs of its ascending
// order the row belongs to. Every walk reads the index alone.
const char* walk_sql(PaperSort sort) {
    switch (sort) {
        case PaperSort::Published:
            return "SELECT PAPER_ID, (PUBLISHED > '0001-01-01') IS 1, PUBLISHED IS NULL FROM PAPER_META ORDER BY "
                   "PUBLISHED DESC, PAPER_ID DESC";
        case PaperSort::Added: return "SELECT PAPER_ID, SOURCE_FK FROM PAPER ORDER BY SOURCE_FK DESC";
        case PaperSort::Title: return "SELECT PAPER_ID FROM PAPER ORDER BY TITLE COLLATE NOCASE DESC, PAPER_ID DESC";
    }
    return "";
}

// The view's rows in one sort order. Kept in the descending direction; the ascending direction
// lists each run of `runs` in reverse, the runs themselves in the same order. For the title and
// added orders that is one run (ascending is descending reversed); the published order keeps
// its undated papers last in both directions, so its runs are the dated papers, those dated at
// or before the placeholder date, and those without a date.
struct OrderKeys {
    std::vector<int64_t> keys;
    std::vector<size_t> runs;  // where each run starts, and keys.size() last

    size_t size() const { return keys.size(); }
    int64_t at(size_t i, bool descending) const {
        if (descending) return keys[i];
        size_t r = 1;
        while (runs[r] <= i) ++r;
        return keys[runs[r - 1] + runs[r] - 1 - i];
    }
};

// Walks `sort`'s index keeping the rows of the view: those of `known` when an earlier walk of
// the same library learnt them, else those passing the view's tests, read here with the passes
// this walk needs (a walk over PAPER_META passes only versions with metadata; the added order's
// index holds each version's root).
OrderKeys walk_order(Connection& conn, PaperSort sort, const KeySet* known) {
    std::optional<LatestVersions> latest;
    std::optional<LatestTest> test;
    if (!known && sort == PaperSort::Added) {
        test.emplace(conn, true);
    } else if (!known) {
        latest.emplace(LatestVersions::read(conn, sort != PaperSort::Published));
    }
    auto keep = [&](int64_t id) { return known ? known->contains(id) : latest->contains(id); };

    OrderKeys out;
    out.runs.push_back(0);
    auto& st = conn.cached(walk_sql(sort));
    base::sql::StatementScope scope(st.bind_all());
    switch (sort) {
        case PaperSort::Published: {
            int64_t run = 0;  // 0 dated, 1 undated, 2 without a date
            while (st.step()) {
                const auto row = st.row();
                const int64_t id = row.get_i64(0);
                if (!keep(id)) continue;
                const int64_t here = row.get_i64(1) == 1 ? 0 : row.get_i64(2) == 1 ? 2 : 1;
                for (; run < here; ++run) out.runs.push_back(out.keys.size());
                out.keys.push_back(id);
            }
            for (; run < 2; ++run) out.runs.push_back(out.keys.size());
            break;
        }
        case PaperSort::Added: {
            std::optional<int64_t> run_fk;
            size_t run_start = 0;
            auto flush = [&] {
                std::sort(out.keys.begin() + static_cast<std::ptrdiff_t>(run_start), out.keys.end(), std::greater<>());
            };
            while (st.step()) {
                const auto row = st.row();
                const int64_t id = row.get_i64(0);
                const int64_t fk = row.get_i64(1);
                if (run_fk != fk) {
                    flush();
                    run_fk = fk;
                    run_start = out.keys.size();
                }
                if (known ? known->contains(id) : test->passes(id, fk)) out.keys.push_back(id);
            }
            flush();
            break;
        }
        case PaperSort::Title:
            while (st.step()) {
                const int64_t id = st.row().get_i64(0);
                if (keep(id)) out.keys.push_back(id);
            }
            break;
    }
    out.runs.push_back(out.keys.size());
    out.keys.shrink_to_fit();
    return out;
}

// What walks learnt about the library, kept with the connection for as long as the library's
// data version stays the one it was learnt at: any commit, by this connection or another, or by
// another process, changes that version. At 100,000 papers it holds a bit per PAPER_ID (16 KB)
// and eight bytes per row of the view for each sort order walked (800 KB each, 2.4 MB for all
// three; both directions of an order share its keys).
struct LatestMemory final : base::sql::Connection::Memo {
    std::optional<uint32_t> version;
    std::optional<KeySet> rows;
    std::array<std::optional<OrderKeys>, 3> orders;

    void forget() {
        version.reset();
        rows.reset();
        for (auto& o : orders) o.reset();
    }
};

size_t order_slot(PaperSort sort) {
    switch (sort) {
        case PaperSort::Published: return 0;
        case PaperSort::Added: return 1;
        case PaperSort::Title: return 2;
    }
    return 0;
}

// The connection's memory, valid for what the current read transaction sees; `scratch` when the
// connection is inside a write of its own (its uncommitted changes do not move the data version,
// so nothing learnt there may be kept) or the file gives no version.
LatestMemory& current_memory(Connection& conn, LatestMemory& scratch) {
    // The version belongs to the read transaction, which begins with its first read.
    conn.query_value<int64_t>("SELECT 1 FROM PAPER_ROOTS LIMIT 1");
    const auto version = conn.data_version();
    if (conn.writing() || !version) return scratch;
    auto& memory = conn.memo<LatestMemory>();
    if (memory.version != version) {
        memory.forget();
        memory.version = version;
    }
    return memory;
}

}  // namespace

LatestVersions LatestVersions::read(Connection& conn, bool with_meta) {
    return service_call([&] {
        const LatestTest test(conn, with_meta);
        std::vector<int64_t> rows;
        base::sql::each_row(conn.cached("SELECT PAPER_ID, SOURCE_FK FROM PAPER").bind_all(), [&](const base::sql::Row& r) {
            const int64_t id = r.get_i64(0);
            if (test.passes(id, r.get_i64(1))) rows.push_back(id);
        });
        LatestVersions out;
        out.rows_ = KeySet(std::move(rows));
        return out;
    });
}

namespace {

// The page from the remembered order of `sort`, walked first when `walk` allows; none when it
// does not and nothing valid is remembered.
std::optional<std::vector<PaperRow>> latest_page(Connection& conn, std::optional<int64_t> limit, int64_t offset,
                                                 PaperSort sort, bool descending, bool walk) {
    // Nothing remembered of this order at any version: no statement is worth running to learn that.
    if (!walk && !conn.memo<LatestMemory>().orders[order_slot(sort)]) return std::nullopt;
    return service_call([&]() -> std::optional<std::vector<PaperRow>> {
        ReadSnapshot snapshot(conn);
        LatestMemory scratch;
        LatestMemory& memory = current_memory(conn, scratch);
        auto& order = memory.orders[order_slot(sort)];
        if (!order) {
            if (!walk) return std::nullopt;
            order = walk_order(conn, sort, memory.rows ? &*memory.rows : nullptr);
            // Every walk passes every row of the view once.
            if (!memory.rows) memory.rows = KeySet(order->keys);
        }
        std::vector<int64_t> keys;
        const auto n = static_cast<int64_t>(order->size());
        const int64_t first = std::clamp<int64_t>(offset, 0, n);
        const int64_t last = limit ? std::min(n, first + std::min(*limit, n)) : n;
        keys.reserve(static_cast<size_t>(last - first));
        for (int64_t i = first; i < last; ++i) keys.push_back(order->at(static_cast<size_t>(i), descending));

        std::unordered_map<int64_t, PaperRow> by_id;
        static const std::string head = fmt::format("SELECT {} FROM papers WHERE paper_id IN (", PAPER_LIST_COLUMNS);
        query_in_chunks(conn, head, ")", keys, [&](const base::sql::Row& r) {
            auto row = PaperRow::from_row(r);
            const int64_t id = row.paper_id;
            by_id.insert_or_assign(id, std::move(row));
        });
        std::vector<PaperRow> rows;
        rows.reserve(keys.size());
        for (int64_t id : keys) {
            if (auto it = by_id.find(id); it != by_id.end()) rows.push_back(std::move(it->second));
        }
        snapshot.done();
        return rows;
    });
}

}  // namespace

std::vector<PaperRow> walk_latest_page(Connection& conn, std::optional<int64_t> limit, int64_t offset, PaperSort sort,
                                       bool descending) {
    if (limit && *limit <= 0) return {};
    return *latest_page(conn, limit, offset, sort, descending, true);
}

std::optional<std::vector<PaperRow>> remembered_latest_page(Connection& conn, std::optional<int64_t> limit,
                                                            int64_t offset, PaperSort sort, bool descending) {
    if (limit && *limit <= 0) return std::vector<PaperRow>{};
    return latest_page(conn, limit, offset, sort, descending, false);
}

bool latest_order_remembered(Connection& conn, PaperSort sort) {
    return service_call([&] {
        ReadSnapshot snapshot(conn);
        LatestMemory scratch;
        const bool known = current_memory(conn, scratch).orders[order_slot(sort)].has_value();
        snapshot.done();
        return known;
    });
}

LatestFigures latest_figures(Connection& conn) {
    return service_call([&] {
        ReadSnapshot snapshot(conn);
        const LatestTest test(conn, true);
        LatestFigures out;
        std::set<std::string> categories;
        auto& st = conn.cached("SELECT PAPER_ID, SOURCE_FK, HAS_PDF <> 0, CATEGORY FROM PAPER");
        base::sql::each_row(st.bind_all(), [&](const base::sql::Row& r) {
            if (!test.passes(r.get_i64(0), r.get_i64(1))) return;
            ++out.papers;
            if (r.get_opt_i64(2) == 1) ++out.with_pdf;
            if (auto category = r.get_opt_text(3)) categories.insert(std::move(*category));
        });
        out.categories.assign(categories.begin(), categories.end());
        snapshot.done();
        return out;
    });
}

}  // namespace norvex::core
