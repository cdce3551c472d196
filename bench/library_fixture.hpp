#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/sql/sql.hpp"
#include "bench/bench_support.hpp"
#include "core/storage/queries/library.hpp"

namespace norvex::bench {

// The shape of a generated library. Generation is deterministic for a given shape.
struct LibraryShape {
    size_t papers = 100'000;
    double second_version_share = 0.3;  // ~1.3 versions per paper
    size_t authors_per_paper = 5;
    size_t tags_per_paper = 3;
    double full_text_share = 0.1;
    size_t full_text_bytes = 50 * 1024;
    size_t notes = 20'000;
    size_t projects = 50;
    size_t papers_per_project = 200;
    double trashed_share = 0.01;
    uint64_t seed = 20240101;

    std::string stamp() const;
};

// A word in every full text and in many notes, and one in three full texts and one note only.
inline constexpr const char* kCommonTerm = "network";
inline constexpr const char* kRareTerm = "zyxquorbant";

// A migrated papers.db at `db` holding a library of that shape, made through the store's own
// writers. An existing file made from the same shape is reused (its stamp is kept beside it).
void ensure_library_fixture(const std::filesystem::path& db, const LibraryShape& shape);

// NORVEX_BENCH_LIBRARY, else fixtures/library-100k.db beside the running benchmark.
std::filesystem::path fixture_path();

// The default shape; NORVEX_BENCH_PAPERS shrinks it for a quick look (the figures are for
// 100,000 papers).
LibraryShape shape_from_env();

// One connection on the generated library, which is made on first use; opened with the
// store's own settings.
base::sql::Connection& fixture_connection();

// A page of the latest papers in `sort` order as list_latest_papers reads it, with the limit
// and offset as ?1 and ?2.
std::string latest_page_sql(core::PaperSort sort, bool desc);

// The statements count_library runs, raw: the two counts, the tags, the categories and the ten
// newest papers.
class CountLibraryRaw {
public:
    explicit CountLibraryRaw(base::sql::Connection& c);
    void run();

private:
    RawStatement papers_, pdfs_, tags_, categories_, recent_;
};

}  // namespace norvex::bench
