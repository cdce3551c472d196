#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/sql/sql.hpp"
#include "bench/bench_support.hpp"
#include "core/storage/queries/library.hpp"
#include "tools/library_gen/library_gen.hpp"

namespace norvex::bench {

// The generator lives with the developer tools, which fill test libraries with it too.
using tools::LibraryShape;
using tools::kCommonTerm;
using tools::kRareTerm;
using tools::ensure_library_fixture;

// NORVEX_BENCH_LIBRARY, else fixtures/library-100k.db beside the running benchmark.
std::filesystem::path fixture_path();

// The default shape; NORVEX_BENCH_PAPERS shrinks it for a quick look (the figures are for
// 100,000 papers).
LibraryShape shape_from_env();

// The default shape at `papers` papers, a note for every fifth, and where its library lies:
// the 100,000-paper file for the default size, library-<papers>.db beside it otherwise.
LibraryShape shape_of(size_t papers);
std::filesystem::path fixture_path_for(size_t papers);

// One connection on the generated library, which is made on first use; opened with the
// store's own settings.
base::sql::Connection& fixture_connection();

// A page of the latest papers in `sort` order as list_latest_papers reads it, with the limit
// and offset as ?1 and ?2.
std::string latest_page_sql(core::PaperSort sort, bool desc);

// The cheapest statements giving count_library's answer: the active newest versions with
// metadata counted, those with a PDF counted and their categories, all from one grouped pass
// over an index of PAPER's keys; the tags; the ten newest papers.
class CountLibraryRaw {
public:
    explicit CountLibraryRaw(base::sql::Connection& c);
    void run();

private:
    RawStatement figures_, tags_, recent_;
};

}  // namespace norvex::bench
