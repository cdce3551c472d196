#pragma once

// Reads of `latest_papers` that pass the whole library: deep pages, the library's figures and
// its categories. The view decides for every row it passes whether the row is its paper's
// newest version, which costs a few B-tree searches per row; walks over 100,000 papers instead
// learn once, from index scans that never touch a paper's own row, which versions are rows of
// the view, and then pass the rows of a sort index keeping those. The answers are the view's.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/sql/sql.hpp"
#include "core/storage/queries/library.hpp"
#include "core/storage/rows.hpp"

namespace norvex::core {

// A set of row keys (PAPER_ID, SOURCE_FK): a bit per key while the keys are dense, as
// AUTOINCREMENT keys are, else a sorted list.
class KeySet {
public:
    // The keys in any order, repeats allowed.
    explicit KeySet(std::vector<int64_t> keys);
    KeySet() = default;
    bool contains(int64_t key) const;
    size_t size() const { return size_; }

private:
    std::vector<uint64_t> bits_;      // dense form: bit k for key k
    std::vector<int64_t> sorted_;     // sparse form
    bool dense_ = true;
    size_t size_ = 0;
};

// Which PAPER_IDs are rows of `latest_papers`: the version whose VERSION is the highest among
// the PAPER rows of its SOURCE_ID, whose root (by SOURCE_FK) is active and which has a
// PAPER_META row. `with_meta` false leaves the last test to the caller, for walks over
// PAPER_META's own indexes.
class LatestVersions {
public:
    static LatestVersions read(base::sql::Connection& conn, bool with_meta);
    bool contains(int64_t paper_id) const { return rows_.contains(paper_id); }
    size_t size() const { return rows_.size(); }
    const KeySet& keys() const { return rows_; }

private:
    KeySet rows_;
};

// `latest_papers` with each row's paper_id read from its PAPER_META row (the same key, by the
// join), so that a page in published order is served by PAPER_META's indexes alone, paper_id
// tie-breaker included: the view's paper_id belongs to PAPER, and SQLite then sorts every run
// of equal dates with every column of its rows, also for the rows before the page.
inline constexpr const char* LATEST_PAPERS_BY_META =
    "(SELECT m.PAPER_ID AS paper_id, p.SOURCE_ID AS source_id, p.SOURCE_FK AS source_fk, p.VERSION AS version, "
    "p.TITLE AS title, m.URL AS url, m.PUBLISHED AS published, m.UPDATED AS updated, p.CATEGORY AS category, "
    "m.CATEGORIES AS categories, m.DOI AS doi, m.JOURNAL_REF AS journal_ref, m.COMMENT AS comment, m.SUMMARY AS "
    "summary, m.AUTHORS AS authors, m.TAGS AS tags, p.HAS_PDF AS has_pdf, m.PROVIDER AS source, m.PDF_PATH AS "
    "pdf_path, m.FULL_TEXT AS full_text, m.DOWNLOADED_SOURCE AS downloaded_source, p.CREATED_AT AS created_at, "
    "p.UPDATED_AT AS updated_at FROM PAPER_META m JOIN PAPER p ON p.PAPER_ID = m.PAPER_ID JOIN PAPER_ROOTS r ON "
    "r.SOURCE_FK = p.SOURCE_FK WHERE r.STATUS = 'active' AND p.VERSION = (SELECT MAX(VERSION) FROM PAPER x WHERE "
    "x.SOURCE_ID = p.SOURCE_ID))";

// Offsets from which list_latest_papers pages by walking a sort index (below this, the rows
// before the page cost less one by one than learning the whole view's rows first). A page
// below it still reads from a remembered order where there is one: 200 rows by key cost less
// than passing even 200 rows of the view.
inline constexpr int64_t kWalkedPageOffset = 5'000;

// The page list_latest_papers gives for no project, read by a walk: the sort's index is passed
// keeping the rows of the view, the page's rows are then read by key. What the walk learns (the
// view's rows, the order of the sort) is kept with the connection while the library is
// unchanged, so that the next deep page of the same library reads only its own rows.
std::vector<PaperRow> walk_latest_page(base::sql::Connection& conn, std::optional<int64_t> limit, int64_t offset,
                                       PaperSort sort, bool descending);

// The same page when the connection remembers the order from an earlier walk of the library as
// it is now; none (and nothing walked) otherwise.
std::optional<std::vector<PaperRow>> remembered_latest_page(base::sql::Connection& conn, std::optional<int64_t> limit,
                                                            int64_t offset, PaperSort sort, bool descending);

// Whether the connection holds what a walk of `sort` learnt, still valid for the library as it is
// now (a read of its own, for tests and benchmarks).
bool latest_order_remembered(base::sql::Connection& conn, PaperSort sort);

// The view's rows counted, those with a PDF counted, and its categories: what
// "SELECT COUNT(*) FROM latest_papers", "... WHERE has_pdf <> 0" and "SELECT DISTINCT category
// FROM latest_papers WHERE category IS NOT NULL ORDER BY category" give, from one walk.
struct LatestFigures {
    int64_t papers = 0;
    int64_t with_pdf = 0;
    std::vector<std::string> categories;
};
LatestFigures latest_figures(base::sql::Connection& conn);

}  // namespace norvex::core
