// The project archive of a project of 1,000 papers, each with a 2 MB PDF: our export (deflate,
// fixed member options, rename into place) beside `zip -qr` packing the same PDF folder, and
// our import of that archive into a fresh library beside `unzip -qo` unpacking it.
// NORVEX_BENCH_PDFS and NORVEX_BENCH_PDF_MB change the size for a quick look.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/sql/sql.hpp"
#include "bench/bench_support.hpp"
#include "core/export/archive.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "core/storage/queries/projects.hpp"
#include "core/storage/queries/repair.hpp"

namespace {

namespace fs = std::filesystem;
using namespace norvex;

// The fallback is for an unset variable only; text that does not start with a number comes out as
// 0.
size_t env_size(const char* name, size_t fallback) {
    const char* env = std::getenv(name);
    return env ? static_cast<size_t>(std::strtoull(env, nullptr, 10)) : fallback;
}

fs::path make_temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "norvex-archive-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so afterwards tmpl holds the real
    // path.
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
}

void run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) {
        fmt::print(stderr, "failed: {}\n", cmd);
        std::abort();
    }
}

// The library: papers with PDF-like bytes that deflate compresses a little, as real PDFs do
// (text streams compress, images and fonts do not).
struct Library {
    // Members are initialised in declaration order: pdfs and db are built from dir, so dir has to
    // come first.
    fs::path dir = make_temp_dir();
    fs::path pdfs = dir / "pdfs";
    fs::path db = dir / "papers.db";
    int64_t project = 0;

    Library() {
        const size_t count = env_size("NORVEX_BENCH_PDFS", 1000);
        // Megabytes of 2^20 bytes: the default 2 gives 2,097,152.
        const size_t bytes = env_size("NORVEX_BENCH_PDF_MB", 2) << 20;
        fs::create_directories(pdfs);
        auto conn = core::open_db(db);
        core::run_migrations(conn);
        // The fixed seed gives every run the same bytes; the generator runs on from paper to
        // paper, so their random halves differ.
        std::mt19937_64 rng(42);
        std::string pdf(bytes, '\0');
        std::vector<int64_t> fks;
        for (size_t i = 0; i < count; ++i) {
            for (size_t j = 0; j < pdf.size(); j += 8) {
                const uint64_t r = rng();
                // Half random, half a repeated text stream.
                if ((j / 4096) % 2 == 0) {
                    std::memcpy(pdf.data() + j, &r, std::min<size_t>(8, pdf.size() - j));
                } else {
                    // Blocks of 4,096 bytes take turns: 0 to 4,095 random, 4,096 to 8,191 text.
                    // Seven characters go into each 8-byte slot, whose last byte stays zero.
                    std::memcpy(pdf.data() + j, "BT /F1 ", std::min<size_t>(7, pdf.size() - j));
                }
            }
            core::SourcePaper p;
            // Ids alternate between two forms: paper 0 is arxiv:2401.00000, paper 1 is
            // doi:10.1001/bench.1.
            p.source_id = i % 2 ? fmt::format("doi:10.{}/bench.{}", 1000 + i, i) : fmt::format("arxiv:2401.{:05}", i);
            p.title = fmt::format("Paper {}", i);
            p.published = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1};
            p.authors = {"A. Author"};
            core::insert_paper(conn, p);
            const fs::path file = pdfs / core::pdf_file_name(p.source_id, 1);
            base::write_file_atomic(file, pdf);
            core::mark_pdf_saved(conn, core::PdfSaved{file.string(), p.source_id, 1});
            fks.push_back(core::ensure_paper_root(conn, p.source_id));
        }
        core::NewProject np;
        np.name = "Bench";
        np.source_fks = fks;
        project = core::create_project(conn, np);
    }
    ~Library() {
        // With an error_code a failed removal does not throw out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Built on the first call and shared from then on; both benchmarks call it before bench::compare,
// which keeps filling the library out of the compared bodies.
Library& library() {
    static Library lib;
    return lib;
}

void BM_archive_export_vs_zip_r(benchmark::State& state) {
    auto& lib = library();
    auto conn = core::open_db(lib.db);
    const fs::path ours = lib.dir / "out.nvproj";
    const fs::path theirs = lib.dir / "out.zip";
    bench::compare(
        state,
        [&] { core::export_project_archive(conn, lib.project, ours.string(), true, lib.pdfs); },
        [&] {
            // zip updates an archive that already exists, so the last one goes first and each pass
            // packs from nothing. The cd makes member names start at pdfs/.
            fs::remove(theirs);
            run(fmt::format("cd '{}' && zip -qr '{}' pdfs", lib.dir.string(), theirs.string()));
        });
    // Sizes of the last pass's files, in units of 10^6 bytes: 1,000 PDFs of the default size are
    // about 2,097 before packing.
    state.counters["archive_MB"] = static_cast<double>(fs::file_size(ours)) / 1e6;
    state.counters["zip_MB"] = static_cast<double>(fs::file_size(theirs)) / 1e6;
}

void BM_archive_import_vs_unzip(benchmark::State& state) {
    auto& lib = library();
    // Exports its own input, so this benchmark also works when the other one is filtered out.
    const fs::path archive = lib.dir / "in.nvproj";
    {
        auto conn = core::open_db(lib.db);
        core::export_project_archive(conn, lib.project, archive.string(), true, lib.pdfs);
    }
    const fs::path target = lib.dir / "import";
    const fs::path empty_db = lib.dir / "empty.db";
    {
        // Migrated once here, so a pass only copies the file. The block closes the connection
        // before the first copy is taken.
        auto conn = core::open_db(empty_db);
        core::run_migrations(conn);
    }
    // Both bodies start with this, so each bears the cost of clearing the last result and writes
    // into an empty folder.
    const auto fresh = [&] {
        std::error_code ec;
        fs::remove_all(target, ec);
        fs::create_directories(target);
    };
    bench::compare(
        state,
        [&] {
            fresh();
            // copy_file throws when the target exists, so it has to follow fresh().
            fs::copy_file(empty_db, target / "papers.db");
            auto conn = core::open_db(target / "papers.db");
            core::import_project_archive(conn, archive, false, target / "pdfs");
        },
        [&] {
            fresh();
            run(fmt::format("unzip -qo '{}' -d '{}'", archive.string(), target.string()));
        });
}

// A pass handles gigabytes at the default size, so the iteration count is fixed instead of being
// left to the library's timing.
BENCHMARK(BM_archive_export_vs_zip_r)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_archive_import_vs_unzip)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
