#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace norvex::tools {

struct Subcommand {
    std::string_view name;
    std::string_view summary;
    // Returns the process exit code; `args` excludes the subcommand's own name.
    int (*run)(std::span<const std::string> args, std::ostream& out, std::ostream& err);
};

// Every subcommand of norvex-dev, in the order `norvex-dev help` lists them.
std::span<const Subcommand> subcommands();

// Dispatches argv[1..]; prints usage for no or unknown subcommands.
int run_dev_tool(std::span<const std::string> argv, std::ostream& out, std::ostream& err);

// Resolves and creates the data directory, sets up papers.db and prints the schema version.
int migrate_command(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// Stores one paper version (titled after the file) with a copy of a PDF in the library's PDF
// folder, so viewer and scheme tests can start from a stored PDF.
int add_pdf_command(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// Replaces papers.db in the data directory with a generated library (tools/library_gen), for
// browser tests and the front end's benchmarks: --papers N, and optionally --notes, --projects,
// --full-text-share, --trashed-share, --seed.
int fill_library_command(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace norvex::tools
