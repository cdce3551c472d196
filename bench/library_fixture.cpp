#include "bench/library_fixture.hpp"

#include <cstdlib>

#include "base/files.hpp"
#include "core/storage/db.hpp"

namespace norvex::bench {

namespace fs = std::filesystem;

fs::path fixture_path() {
    if (const char* env = std::getenv("NORVEX_BENCH_LIBRARY"); env && *env) return env;
    auto exe = base::current_executable();
    return (exe ? exe->parent_path() : fs::current_path()) / "fixtures" / "library-100k.db";
}

LibraryShape shape_from_env() {
    LibraryShape s;
    if (const char* env = std::getenv("NORVEX_BENCH_PAPERS"); env && *env) {
        s.papers = std::stoul(env);
        s.notes = s.papers / 5;
    }
    return s;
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

CountLibraryRaw::CountLibraryRaw(base::sql::Connection& c)
    : papers_(c, "SELECT COUNT(*) FROM latest_papers"),
      pdfs_(c, "SELECT COUNT(*) FROM latest_papers WHERE has_pdf <> 0"),
      tags_(c, "SELECT TAG_FK, TAG FROM TAG WHERE TAG IS NULL OR TAG <> ? COLLATE NOCASE ORDER BY TAG"),
      categories_(c, "SELECT DISTINCT category FROM latest_papers WHERE category IS NOT NULL ORDER BY category"),
      recent_(c, latest_page_sql(core::PaperSort::Published, true)) {}

void CountLibraryRaw::run() {
    papers_.run();
    pdfs_.run();
    tags_.run("reading-list");
    categories_.run();
    recent_.run(10, 0);
}

}  // namespace norvex::bench
