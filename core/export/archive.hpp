#pragma once

// The project archive (".nvproj"): a zip file with "manifest.json" and, on request, the
// papers' PDFs under "pdfs/". It carries one project to another library.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sql/sql.hpp"
#include "base/time.hpp"
#include "core/export/manifest.hpp"
#include "core/storage/rows.hpp"

struct zip;  // libzip's archive handle

namespace norvex::core {

// "pdfs/<source id>_v<version>.pdf" with "%", "/", "\" and control bytes of the id
// percent-encoded, so an id such as a DOI stays one member name without directory levels.
std::string archive_pdf_member_name(std::string_view source_id, int64_t version);

// The paper key and version a PDF member belongs to: everything after "pdfs/" decoded, then
// split at the last "_v" (a version that is no number reads as 1). None for other members.
struct ArchivePdfKey {
    std::string source_id;
    int64_t version = 1;
    bool operator==(const ArchivePdfKey&) const = default;
};
std::optional<ArchivePdfKey> parse_archive_pdf_member(std::string_view member_name);

// (member name, file) for each row whose stored PDF is a regular file inside `pdf_dir`, in
// row order. A file outside the folder is never packed, whatever path the library records.
std::vector<std::pair<std::string, std::filesystem::path>> collect_archive_pdfs(const std::vector<PaperRow>& rows,
                                                                                const std::filesystem::path& pdf_dir);

// `dest_path` with its extension replaced by "nvproj" (added when it has none): where an export
// to it is written.
std::filesystem::path archive_output_path(const std::string& dest_path);

// Writes the project to `dest_path` with its extension replaced by "nvproj" and returns that
// path. The file appears whole or not at all: an earlier file stays until the new one is
// complete. ProjectNotFound for a missing project; file and zip failures are Internal.
std::filesystem::path export_project_archive(base::sql::Connection& conn, int64_t project_fk,
                                             const std::string& dest_path, bool include_pdfs,
                                             const std::filesystem::path& pdf_dir,
                                             base::Timestamp exported_at = base::utc_now());

// What an archive may make us read. An archive is outside input: its declared sizes are not
// trusted, every member is read with its limit, and a member that inflates past what it
// declared is refused.
struct ArchiveLimits {
    uint64_t manifest_bytes = 512ull << 20;
    // The manifest's text and what it parses into, together.
    uint64_t manifest_memory = kManifestMemoryLimit;
    uint64_t pdf_bytes = 2ull << 30;     // one PDF member
    uint64_t total_bytes = 64ull << 30;  // all PDF members together
    uint64_t members = 1'000'000;
    // The library's PDF storage limit; checked against the PDFs to be written before any is.
    std::optional<uint64_t> storage_limit;
};

// BadRequest "<label> is not a valid .nvproj file: manifest.json missing" without that
// member; Internal when it cannot be read as UTF-8 JSON of a manifest, or when its text and
// parsed form would take more than `memory_limit` bytes.
Manifest read_archive_manifest(::zip* archive, std::string_view label,
                               uint64_t max_bytes = ArchiveLimits{}.manifest_bytes,
                               uint64_t memory_limit = kManifestMemoryLimit);

// The manifest of the archive file at `path` (its path text as the label); Internal when the
// file is no zip archive.
Manifest read_archive_file_manifest(const std::filesystem::path& path);

// Points where a test can stop or watch an import as a crash would.
struct ArchiveImportSeams {
    // Each staged PDF, after the library has committed, just before it is renamed into place.
    std::function<void(const std::filesystem::path& staged)> before_place;
};

// Imports the archive as a new project and returns its id. All database changes are one
// transaction: a failed import leaves the library as it was (errors after the project was made
// are ProjectImport with the failure's text). PDFs are unpacked to temporary files first and
// put in place under the library's own file names once the transaction has committed.
// `overwrite` lets a paper the library already holds take the archive's metadata and PDFs; a
// merge keeps a PDF the library already has for that version.
int64_t import_project_archive(base::sql::Connection& conn, const std::filesystem::path& archive_path,
                               bool overwrite, const std::filesystem::path& pdf_dir,
                               const ArchiveLimits& limits = {}, const ArchiveImportSeams& seams = {});

}  // namespace norvex::core
