// The harness's small library: a migrated papers.db with one project of three papers, the first
// with a stored PDF, written through the store's own writers. It is what a device publishes in
// the end-to-end checks.

#include <chrono>

#include "base/files.hpp"
#include "base/json.hpp"
#include "core/config/data_layout.hpp"
#include "core/formats/source_paper.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "core/storage/queries/projects.hpp"
#include "tools/p2p-harness/harness.hpp"

namespace norvex::harness {

// The order matters: the schema comes first, then the project, the papers, and the links between
// them. The file behind --pdf is copied as it is, with no check that it is a PDF.
int run_library_fixture(const Args& a) {
    if (!a.has("--data") || !a.has("--pdf")) throw Usage("library-fixture needs --data DIR and --pdf FILE");
    namespace fs = std::filesystem;
    const fs::path dir = a.one("--data");
    base::create_dirs(dir, 0700);
    auto conn = core::open_db(dir / "papers.db");
    core::run_migrations(conn);
    const auto project = core::create_project(conn, core::NewProject{"Shared fixture", "made by the harness", {"fixture"}, {}, {}});
    const char* titles[] = {"A paper with its PDF", "A paper without one", "A third paper"};
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        core::SourcePaper p;
        // Gives arxiv:2403.20001 to arxiv:2403.20003, the same on every run.
        p.source_id = "arxiv:2403." + std::to_string(20001 + i);
        p.version = 1;
        p.title = titles[i];
        p.summary = "About " + p.title + ".";
        p.authors = {"Ada Lovelace", "Grace Hopper"};
        p.source = "arxiv";
        // The papers are dated 1, 2 and 3 March 2024, so ordering by date is predictable.
        p.published = std::chrono::sys_days{std::chrono::year{2024} / 3 / (i + 1)};
        core::insert_paper(conn, p);
        ids.push_back(p.source_id);
    }
    core::add_papers_to_project(conn, project, ids);
    const auto pdf_dir = dir / core::data_layout::kPdfFolder;
    base::create_dirs(pdf_dir, 0700);
    const auto file = pdf_dir / core::pdf_file_name(ids[0], 1);
    // Written before the row is marked, so an unreadable --pdf leaves no record of a file that
    // does not exist.
    base::write_file_atomic(file, base::read_file(a.one("--pdf")), 0600);
    // The path is stored as built from --data, so a relative directory gives a relative path in
    // the library.
    core::mark_pdf_saved(conn, core::PdfSaved{file.string(), ids[0], 1});
    // Tells the caller the project, paper ids and file path as one line of JSON.
    say(base::to_compact(base::Json{{"project", project}, {"papers", ids}, {"pdf", file.string()}}));
    return 0;
}

}  // namespace norvex::harness
