#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sql/sql.hpp"
#include "base/time.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/rows.hpp"

namespace norvex::core {

struct PdfLocation {
    std::string source_id;  // resolved
    int64_t version = 0;
    std::optional<std::string> pdf_path;  // as stored
};

struct VersionInfo {
    int64_t version = 0;
    std::optional<base::Date> published;
    std::optional<base::Date> updated;
    bool has_pdf = false;
};

struct PaperVersions {
    std::string source_id;
    std::vector<VersionInfo> versions;  // ascending
    int64_t latest_version = 0;
};

struct LibraryStats {
    int64_t paper_count = 0;
    uint64_t tag_count = 0;
    uint64_t category_count = 0;
    int64_t pdf_count = 0;
    std::vector<PaperRow> recent_papers;  // the ten most recently published
};

// Where an active paper's version (0 or none: the latest) keeps its PDF.
std::optional<PdfLocation> get_pdf_for_version(base::sql::Connection& conn, std::string_view id,
                                               std::optional<int64_t> version);
// The stored PDF path of every paper version that has one, by source id and version: what
// pdf_path_for_version answers for many versions, in one query.
std::map<std::pair<std::string, int64_t>, std::string> stored_pdf_paths(base::sql::Connection& conn);

// stored_pdf_paths as one read of the library saw them. `read` is that read's number, unique in
// the process; current_stored_pdf_paths answers the same read (the same number) again for as
// long as nothing was committed to the library since, so a caller that remembers the number
// knows, without a query, that no stored path moved.
struct StoredPdfPaths {
    uint64_t read = 0;
    std::map<std::pair<std::string, int64_t>, std::string> paths;
};
// Read again only after a commit to the library file, by this connection or any other (its
// data version moves with every one, whatever table or column it wrote); never kept from
// within a write of this connection's own, nor on a file that gives no version.
std::shared_ptr<const StoredPdfPaths> current_stored_pdf_paths(base::sql::Connection& conn);
// None when the version is not found; otherwise its stored path, itself optional.
std::optional<std::optional<std::string>> pdf_path_for_version(base::sql::Connection& conn,
                                                               std::string_view source_id, int64_t version);

std::optional<PaperVersions> list_paper_versions(base::sql::Connection& conn, const PaperRef& ref);

// Removes the stored PDF of every version and records that they have none. False, stopping
// at that version, when a PDF lies outside the PDF folder; PaperNotFound without versions.
bool delete_paper_pdfs(base::sql::Connection& conn, const std::filesystem::path& pdf_dir, std::string_view id);

// Removes the labels (exact comparison) from every version's tags; returns what remains.
std::vector<std::string> remove_paper_tags(base::sql::Connection& conn, std::string_view source_id,
                                           const std::vector<std::string>& labels);

LibraryStats count_library(base::sql::Connection& conn);

}  // namespace norvex::core
