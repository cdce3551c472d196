#include "core/storage/queries/latest.hpp"

#include <algorithm>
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

// The three tests a version passes to be a row of the view, each a set read by one scan of an
// index or a small table.
class LatestTest {
public:
    LatestTest(Connection& conn, bool with_meta)
        // Bare PAPER_ID beside max(): SQLite takes it from the row holding the maximum, and
        // (SOURCE_ID, VERSION) is unique, so that row is the one newest version.
        : newest_(integers(conn, "SELECT PAPER_ID, MAX(VERSION) FROM PAPER GROUP BY SOURCE_ID")),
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

// The sort index of a page order, walked in the order of the page: the view's ORDER BY, with
// paper_id in the same direction breaking ties, as the index holds its keys. The added order's
// index holds VERSION where the view breaks ties by paper_id; the walk sorts each run of one
// SOURCE_FK itself. Every walk reads the index alone.
const char* walk_sql(PaperSort sort, bool descending) {
    switch (sort) {
        case PaperSort::Published:
            return descending ? "SELECT PAPER_ID FROM PAPER_META ORDER BY PUBLISHED DESC, PAPER_ID DESC"
                              : "SELECT PAPER_ID FROM PAPER_META ORDER BY (PUBLISHED > '0001-01-01') DESC, PUBLISHED "
                                "ASC, PAPER_ID ASC";
        case PaperSort::Added:
            return descending ? "SELECT PAPER_ID, SOURCE_FK FROM PAPER ORDER BY SOURCE_FK DESC"
                              : "SELECT PAPER_ID, SOURCE_FK FROM PAPER ORDER BY SOURCE_FK ASC";
        case PaperSort::Title:
            return descending ? "SELECT PAPER_ID FROM PAPER ORDER BY TITLE COLLATE NOCASE DESC, PAPER_ID DESC"
                              : "SELECT PAPER_ID FROM PAPER ORDER BY TITLE COLLATE NOCASE ASC, PAPER_ID ASC";
    }
    return "";
}

// Keeps the keys after the first `offset`, at most `limit` of them.
class PageKeys {
public:
    PageKeys(std::optional<int64_t> limit, int64_t offset) : limit_(limit), skip_(offset) {}
    // False once the page is full.
    bool add(int64_t paper_id) {
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        if (limit_ && static_cast<int64_t>(keys_.size()) >= *limit_) return false;
        keys_.push_back(paper_id);
        return !limit_ || static_cast<int64_t>(keys_.size()) < *limit_;
    }
    std::vector<int64_t>& keys() { return keys_; }

private:
    std::optional<int64_t> limit_;
    int64_t skip_;
    std::vector<int64_t> keys_;
};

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

std::vector<PaperRow> walk_latest_page(Connection& conn, std::optional<int64_t> limit, int64_t offset, PaperSort sort,
                                       bool descending) {
    if (limit && *limit <= 0) return {};
    return service_call([&] {
        ReadSnapshot snapshot(conn);
        PageKeys page(limit, offset);
        auto& st = conn.cached(walk_sql(sort, descending));
        {
            base::sql::StatementScope scope(st.bind_all());
            if (sort == PaperSort::Added) {
                // The index holds each version's root: the test needs no other key.
                const LatestTest test(conn, true);
                std::vector<int64_t> run;  // one root's rows, sorted by paper_id in the page's direction
                std::optional<int64_t> run_fk;
                auto flush = [&] {
                    std::sort(run.begin(), run.end());
                    if (descending) std::reverse(run.begin(), run.end());
                    bool more = true;
                    for (size_t i = 0; i < run.size() && more; ++i) more = page.add(run[i]);
                    run.clear();
                    return more;
                };
                bool more = true;
                while (more && st.step()) {
                    const auto row = st.row();
                    const int64_t id = row.get_i64(0);
                    const int64_t fk = row.get_i64(1);
                    if (run_fk != fk) {
                        more = flush();
                        run_fk = fk;
                    }
                    if (more && test.passes(id, fk)) run.push_back(id);
                }
                if (more) flush();
            } else {
                // PAPER_META's indexes hold only the versions that have metadata.
                const LatestVersions latest = LatestVersions::read(conn, sort != PaperSort::Published);
                while (st.step()) {
                    const int64_t id = st.row().get_i64(0);
                    if (latest.contains(id) && !page.add(id)) break;
                }
            }
        }

        std::unordered_map<int64_t, PaperRow> by_id;
        static const std::string head = fmt::format("SELECT {} FROM papers WHERE paper_id IN (", PAPER_LIST_COLUMNS);
        query_in_chunks(conn, head, ")", page.keys(), [&](const base::sql::Row& r) {
            auto row = PaperRow::from_row(r);
            const int64_t id = row.paper_id;
            by_id.insert_or_assign(id, std::move(row));
        });
        std::vector<PaperRow> rows;
        rows.reserve(page.keys().size());
        for (int64_t id : page.keys()) {
            if (auto it = by_id.find(id); it != by_id.end()) rows.push_back(std::move(it->second));
        }
        snapshot.done();
        return rows;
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
