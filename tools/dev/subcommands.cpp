/*
 * Picks a norvex-dev subcommand by name and runs it, and implements the three that write a library
 * straight into the data directory. Exit codes are shared: 0 for success, 1 when the work throws,
 * 2 for arguments that do not parse. The three commands check their arguments before they touch
 * the library, then resolve the data directory and pin it in NORVEX_DATA_DIR before they ask for
 * the database path.
 */
#include "tools/dev/subcommands.hpp"

#include <cstdlib>

#include "base/files.hpp"
#include "core/config/config.hpp"
#include "core/config/data_layout.hpp"
#include "core/error/service_error.hpp"
#include "core/formats/source_paper.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "tools/dev/editor_command.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "tools/dev/api_command.hpp"
#include "tools/dev/journal_command.hpp"
#include "tools/dev/serve.hpp"
#include "tools/dev/share_model_command.hpp"
#include "tools/library_gen/library_gen.hpp"

namespace norvex::tools {

namespace {

// Both the dispatch and the help text read this table, so a new row is enough to make a command
// callable and listed. Names are matched whole and the first match wins.
const Subcommand kSubcommands[] = {
    {"migrate", "create or migrate papers.db in the data directory and print its schema version", migrate_command},
    {"add-pdf", "store <source-id> <version> with the PDF <file> in the library (for viewer tests)", add_pdf_command},
    {"fill-library", "replace papers.db with a generated library: --papers N [--notes N] [--projects N] "
                     "[--full-text-share F] [--trashed-share F] [--seed N]",
     fill_library_command},
    {"serve", "serve the embedded front end and /api on 127.0.0.1 for browser tests ([--port N], default 5181)",
     serve_command},
    {"api", "route one request in process on the data directory: METHOD PATH [BODY | @FILE]; prints the JSON answer",
     api_command},
    {"share-model", "write <project id> <dir>: a project as its shared document; apply <file>: one into the library",
     share_model_command},
    {"journal", "--once: one pass of the change journal over the data directory's library", journal_command},
    {"editor", "status|check|install|uninstall: the editor plug-in's commands on the shell's data folder", editor_command},
};

void usage(std::ostream& out) {
    out << "usage: norvex-dev <subcommand> [args]\n\nsubcommands:\n";
    for (const auto& s : kSubcommands) out << "  " << s.name << "  " << s.summary << "\n";
}

}  // namespace

std::span<const Subcommand> subcommands() {
    return kSubcommands;
}

int run_dev_tool(std::span<const std::string> argv, std::ostream& out, std::ostream& err) {
    // The emptiness test has to come first, since argv[0] does not exist on an empty span. Help
    // that was asked for is a success on `out`; a bare call is a usage error on `err`.
    if (argv.empty() || argv[0] == "help" || argv[0] == "--help" || argv[0] == "-h") {
        usage(argv.empty() ? err : out);
        return argv.empty() ? 2 : 0;
    }
    for (const auto& s : kSubcommands) {
        // The command's own name is cut off here, so its first real argument is args[0]; its exit
        // code is passed on unchanged.
        if (argv[0] == s.name) return s.run(argv.subspan(1), out, err);
    }
    err << "norvex-dev: unknown subcommand " << argv[0] << "\n";
    usage(err);
    return 2;
}

int migrate_command(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    if (!args.empty()) {
        err << "usage: norvex-dev migrate\n";
        return 2;
    }
    try {
        // The same resolution as the application's start-up, pinned for anything started from here.
        auto dir = core::data_dir();
        ::setenv("NORVEX_DATA_DIR", dir.c_str(), 1);
        // Must come before open_db: the data directory, and even its parents, may not exist yet.
        core::prepare_data_dir(dir);
        auto conn = core::open_db(core::db_path());
        core::run_migrations(conn);
        // Sorted by key, not by the version text, which would place 0.10.0 below 0.9.0.
        auto& st = conn.cached("SELECT VERSION FROM DB_VERSION ORDER BY VERSION_FK DESC LIMIT 1");
        st.bind_all();
        std::string version = st.step() ? st.row().get_text(0) : "";
        // The statement stays in the connection's cache, so it is reset once its text has been
        // copied out. With no version row the printed version is empty.
        st.reset();
        out << core::db_path().string() << ": schema " << version << "\n";
        return 0;
    } catch (const std::exception& e) {
        err << "norvex-dev migrate: " << e.what() << "\n";
        return 1;
    }
}

// A version of 0 marks every kind of bad input, so a wrong argument count, a non-number and a
// value below 1 all end in the same usage error.
int add_pdf_command(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    std::int64_t version = 0;
    if (args.size() == 3) {
        try {
            std::size_t used = 0;
            version = std::stoll(args[1], &used);
            // stoll stops at the first character it cannot use: "2a" yields 2 with one of two
            // characters used, and is refused.
            if (used != args[1].size()) version = 0;
        } catch (const std::exception&) {
            version = 0;
        }
    }
    if (version < 1) {
        err << "usage: norvex-dev add-pdf <source-id> <version (1 or more)> <file>\n";
        return 2;
    }
    try {
        const std::string& source_id = args[0];
        // Read before anything is created, so a missing PDF ends with exit code 1 and leaves no
        // new directory or database.
        const std::string bytes = base::read_file(args[2]);
        auto dir = core::data_dir();
        ::setenv("NORVEX_DATA_DIR", dir.c_str(), 1);
        core::prepare_data_dir(dir);
        auto conn = core::open_db(core::db_path());
        core::run_migrations(conn);
        core::SourcePaper paper;
        paper.source_id = source_id;
        paper.version = version;
        paper.title = std::filesystem::path(args[2]).stem().string();
        // The order is paper, file, then path: the path is recorded only once the file is in
        // place, so a failed write leaves no record of a PDF that is not there.
        core::insert_paper(conn, paper);
        const auto pdf_dir = dir / core::data_layout::kPdfFolder;
        base::create_dirs(pdf_dir, 0700);
        // For example, arxiv:2401.00001 with version 2 is stored as arxiv_2401.00001v2.pdf.
        const auto file = pdf_dir / core::pdf_file_name(source_id, version);
        base::write_file_atomic(file, bytes, 0600);
        core::mark_pdf_saved(conn, {file.string(), source_id, version});
        out << file.string() << "\n";
        return 0;
    } catch (const std::exception& e) {
        err << "norvex-dev add-pdf: " << e.what() << "\n";
        return 1;
    }
}

int fill_library_command(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    constexpr const char* kUsage =
        "usage: norvex-dev fill-library --papers N [--notes N] [--projects N] [--full-text-share F] "
        "[--trashed-share F] [--seed N]\n";
    // Browser tests want many cards quickly: no full text, few notes and projects, unless asked.
    LibraryShape shape;
    // Zero stands for "not given", which the check after parsing refuses.
    shape.papers = 0;
    shape.full_text_share = 0;
    shape.trashed_share = 0;
    shape.projects = 5;
    shape.papers_per_project = 20;
    // Tells an explicit `--notes 0` from a missing option, which gets a default derived from the
    // paper count.
    bool notes_given = false;
    try {
        // Options come as key and value pairs; a last key without a value throws, as an unknown
        // key does, and ends in the usage text. A repeated option keeps its last value.
        for (std::size_t i = 0; i < args.size(); i += 2) {
            if (i + 1 >= args.size()) throw std::invalid_argument(args[i]);
            const std::string& key = args[i];
            const std::string& value = args[i + 1];
            std::size_t used = 0;
            auto whole = [&] {
                auto v = std::stoull(value, &used);
                if (used != value.size()) throw std::invalid_argument(value);
                return static_cast<std::size_t>(v);
            };
            auto share = [&] {
                double v = std::stod(value, &used);
                // Written as a negated range so that NaN, which stod accepts, is refused too: both
                // of its comparisons are false.
                if (used != value.size() || !(v >= 0 && v <= 1)) throw std::invalid_argument(value);
                return v;
            };
            if (key == "--papers") shape.papers = whole();
            else if (key == "--notes") shape.notes = whole(), notes_given = true;
            else if (key == "--projects") shape.projects = whole();
            else if (key == "--full-text-share") shape.full_text_share = share();
            else if (key == "--trashed-share") shape.trashed_share = share();
            else if (key == "--seed") shape.seed = whole();
            else throw std::invalid_argument(key);
        }
    } catch (const std::exception&) {
        err << kUsage;
        return 2;
    }
    if (shape.papers == 0) {
        err << kUsage;
        return 2;
    }
    // 1000 papers get 200 notes; fewer than 5 papers get none.
    if (!notes_given) shape.notes = shape.papers / 5;
    // A project cannot hold more papers than there are: with 8 papers the 20 becomes 8.
    shape.papers_per_project = std::min<std::size_t>(shape.papers_per_project, shape.papers);
    try {
        auto dir = core::data_dir();
        ::setenv("NORVEX_DATA_DIR", dir.c_str(), 1);
        // The generator would create a missing directory with default permissions, so it is made
        // here first, for the owner only.
        base::create_dirs(dir, 0700);
        // Keeps the present library if its recorded shape is the same; otherwise papers.db is
        // deleted and rebuilt, even if it was not generated.
        ensure_library_fixture(core::db_path(), shape);
        out << core::db_path().string() << ": " << shape.stamp() << "\n";
        return 0;
    } catch (const std::exception& e) {
        err << "norvex-dev fill-library: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace norvex::tools
