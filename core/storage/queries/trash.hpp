#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sql/sql.hpp"
#include "base/time.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/queries/project_list.hpp"
#include "core/storage/rows.hpp"

namespace norvex::core {

struct RestoredPaper {
    std::optional<std::string> pdf_path;  // of the highest version
    std::vector<int64_t> project_fks;
};

struct TrashedPaper {
    int64_t source_fk = 0;
    std::string source_id;
    std::string title;
    std::vector<std::string> authors;
    std::optional<base::Date> published;
    std::optional<base::Timestamp> deleted_at;
    std::optional<std::string> pdf_path;
    bool had_pdf = false;
    std::vector<int64_t> project_fks;  // projects that still list it
};

struct TrashedProject {
    ProjectPapers project;
    std::optional<base::Timestamp> archived_at;
};

struct TrashListing {
    std::vector<TrashedPaper> papers;      // most recently trashed first
    std::vector<TrashedProject> projects;  // latest archived_at first, those without last
};

// What the PDF importer knows while it stores an imported PDF, handed to undo_pdf_import
// when a later step fails.
struct ImportUndo {
    std::optional<int64_t> version;
    std::optional<std::string> pdf_path;   // final path inside the PDF folder
    std::optional<std::string> source_id;  // once the paper row is stored
    bool created_root = false;
    bool revived_root = false;
    bool size_recorded = false;
};

// PDF_PATH of the highest version.
std::optional<std::string> latest_pdf_path(base::sql::Connection& conn, std::string_view source_id);

// Moves the paper to the trash (out of every view and of full-text search); returns the
// highest version's PDF path. Files are never touched here.
std::optional<std::string> trash_paper(base::sql::Connection& conn, std::string_view source_id);
std::optional<std::string> trash_paper_ref(base::sql::Connection& conn, const PaperRef& ref);

// Deletes the paper and everything hanging off it. Returns the stored PDF path of every
// version (each once, highest version first) so the caller removes all of the files through
// remove_managed_pdf, which leaves any path outside the PDF folder alone.
std::vector<std::string> purge_paper(base::sql::Connection& conn, std::string_view source_id);

// NotFound "Paper '…' not found in trash" unless the root is trashed.
void require_trashed_root(base::sql::Connection& conn, std::string_view source_id);

RestoredPaper restore_paper(base::sql::Connection& conn, const PaperRef& ref);

TrashListing list_trash(base::sql::Connection& conn);

// Undoes a half-finished PDF import; every failure is ignored.
void undo_pdf_import(base::sql::Connection& conn, const std::filesystem::path& temp_file, const ImportUndo& undo);

}  // namespace norvex::core
