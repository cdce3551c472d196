/*
 * Chooses where the generated paper library lies and how large it is, opens it once for the
 * process, and prepares plain SQL that gives count_library's answer directly. Environment
 * variables can override the path and the paper count. fixture_connection has the library made
 * before opening it, and CountLibraryRaw prepares its three statements on the connection it is
 * given, then runs them one after another.
 */
#include "bench/library_fixture.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "base/files.hpp"
#include "core/storage/db.hpp"

namespace norvex::bench {

namespace fs = std::filesystem;

fs::path fixture_path() {
    // An empty value counts as unset.
    if (const char* env = std::getenv("NORVEX_BENCH_LIBRARY"); env && *env) return env;
    auto exe = base::current_executable();
    return (exe ? exe->parent_path() : fs::current_path()) / "fixtures" / "library-100k.db";
}

LibraryShape shape_of(size_t papers) {
    LibraryShape s;
    s.papers = papers;
    s.notes = papers / 5;
    return s;
}

fs::path fixture_path_for(size_t papers) {
    // Other sizes keep only the folder of the configured path: 5,000 papers give library-5000.db
    // there.
    if (papers == LibraryShape{}.papers) return fixture_path();
    return fixture_path().parent_path() / fmt::format("library-{}.db", papers);
}

LibraryShape shape_from_env() {
    if (const char* env = std::getenv("NORVEX_BENCH_PAPERS"); env && *env) return shape_of(std::stoul(env));
    return LibraryShape{};
}

base::sql::Connection& fixture_connection() {
    static base::sql::Connection c = [] {
        ensure_library_fixture(fixture_path(), shape_from_env());
        return core::open_db(fixture_path());
    }();
    return c;
}

std::string latest_page_sql(core::PaperSort sort, bool desc) {
    return std::string("SELECT ") + core::PAPER_LIST_COLUMNS + " FROM latest_papers" + core::order_by(sort, desc) +
           " LIMIT ? OFFSET ?";
}

// Each source id's newest version, from the (SOURCE_ID, VERSION) index alone: the bare PAPER_ID
// beside max() is the one of the row holding the maximum.
constexpr const char* kNewestVersions = "(SELECT PAPER_ID, MAX(VERSION) FROM PAPER GROUP BY SOURCE_ID) n";

// The tag query tests IS NULL separately because NULL <> ? yields NULL, which WHERE drops.
CountLibraryRaw::CountLibraryRaw(base::sql::Connection& c)
    : figures_(c, fmt::format("SELECT p.CATEGORY, COUNT(*), SUM(p.HAS_PDF <> 0) FROM {} JOIN PAPER p ON p.PAPER_ID = "
                              "n.PAPER_ID JOIN PAPER_ROOTS r ON r.SOURCE_FK = p.SOURCE_FK WHERE r.STATUS = 'active' "
                              "AND EXISTS (SELECT 1 FROM PAPER_META m WHERE m.PAPER_ID = p.PAPER_ID) GROUP BY "
                              "p.CATEGORY",
                              kNewestVersions)),
      tags_(c, "SELECT TAG_FK, TAG FROM TAG WHERE TAG IS NULL OR TAG <> ? COLLATE NOCASE ORDER BY TAG"),
      recent_(c, latest_page_sql(core::PaperSort::Published, true)) {}

void CountLibraryRaw::run() {
    figures_.run();
    tags_.run("reading-list");
    // Limit 10, offset 0: the first page.
    recent_.run(10, 0);
}

}  // namespace norvex::bench
