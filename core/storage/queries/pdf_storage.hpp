#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "base/sql/sql.hpp"

namespace norvex::core {

// "<source id>v<version>.pdf" with ":" written "_", and "/ \\ * ? \" < > | _ %" and control
// bytes written "%XX": distinct ids always get distinct names, and an id without those
// characters keeps the name earlier versions gave it.
std::string pdf_file_name(std::string_view source_id, int64_t version);

// The version's PDF: the stored path when it names a regular file, else the conventional
// name in `pdf_dir` when that is one. Either is served only when its resolved form lies inside
// the resolved PDF folder, so a path from an imported library, an archive or a peer can never
// point the viewer at another file on the machine.
std::optional<std::filesystem::path> pdf_file_path(const std::filesystem::path& pdf_dir, std::string_view source_id,
                                                   int64_t version, const std::optional<std::string>& stored_path);

// Per-folder sizes of the stored ".pdf" files, scanned once per folder and then kept current
// by the routines below, so a limit check never lists the folder. One per process.
class PdfSizeCache {
public:
    static PdfSizeCache& instance();

    uint64_t total(const std::filesystem::path& dir);
    void record(const std::filesystem::path& file, uint64_t size);
    void drop(const std::filesystem::path& dir, std::string_view name);
    // The rename of one file within `dir` (see relocate_pdf_file).
    void renamed(const std::filesystem::path& dir, const std::filesystem::path& from,
                 const std::filesystem::path& to, std::optional<uint64_t> new_size);
    // Whether `dir` has been scanned; for tests and diagnostics.
    bool knows(const std::filesystem::path& dir);

private:
    PdfSizeCache() = default;
    std::mutex mutex_;
    // Keyed by the folder's components, so /a/pdfs, /a/pdfs/ and /a//pdfs are one folder.
    std::map<std::string, std::map<std::string, uint64_t>, std::less<>> dirs_;
};

// The process-wide cache's total for `pdf_dir` (scanning it on first use).
uint64_t pdf_storage_total(const std::filesystem::path& pdf_dir);
// Records a file just written, when its folder has been scanned.
void record_pdf_size(const std::filesystem::path& file, uint64_t size);
// Deletes a PDF the caller itself placed (the importer's own file) and forgets its size; a
// failed deletion is silent. Paths read from the database go through remove_managed_pdf.
void delete_pdf_file(const std::filesystem::path& file);
void drop_cached_pdf_size(const std::filesystem::path& dir, std::string_view name);

// PdfTooLarge when the stored PDFs plus `size` would exceed `limit` bytes.
void check_pdf_save_limit(const std::filesystem::path& pdf_dir, uint64_t size, uint64_t limit);

struct PdfSaved {
    std::string pdf_path;
    std::string source_id;
    int64_t version = 0;
};

// Records the version's PDF path and HAS_PDF = 1, both or neither.
void mark_pdf_saved(base::sql::Connection& conn, const PdfSaved& saved);

// Deletes `file` only when its resolved form lies inside the resolved PDF folder (a symlink
// leading out is never followed). True when the file was removed or was already gone; false
// when it lies outside (left untouched); a failed deletion throws ServiceError Internal.
bool remove_managed_pdf(const std::filesystem::path& pdf_dir, const std::filesystem::path& file);

// A private folder inside the PDF folder for the files an import unpacks before they are put in
// place (a rename within one file system). It is locked for as long as this object lives, so a
// later start can tell a folder whose import was killed from one whose import still runs, and
// it is removed with whatever is left in it when the object goes.
class PdfStaging {
public:
    // Creates the folder (and the PDF folder when missing); throws std::system_error.
    explicit PdfStaging(const std::filesystem::path& pdf_dir);
    ~PdfStaging();
    PdfStaging(const PdfStaging&) = delete;
    PdfStaging& operator=(const PdfStaging&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    // A new empty file in the folder, open for writing (0644 once in place; 0600 until then).
    std::pair<std::filesystem::path, base::Fd> create_file();

private:
    std::filesystem::path dir_;
    base::Fd lock_;
    uint64_t next_ = 0;
};

// Removes what imports that were killed left in `pdf_dir`: staging folders nobody holds any
// more, and the loose staged files earlier versions unpacked next to the PDFs. Folders of an
// import still running (here or in another process) stay. Failures are logged, never thrown.
void remove_abandoned_staging(const std::filesystem::path& pdf_dir);

// Whether `path`, resolved through symlinks, lies inside the resolved `dir` (at any depth).
bool resolves_inside(const std::filesystem::path& dir, const std::filesystem::path& path);

}  // namespace norvex::core
