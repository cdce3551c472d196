#pragma once

// A PDF becoming a paper of the library: what paper it is (the extraction, a content-derived
// local id, and the online record it matches), and storing that paper with its file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/sql/sql.hpp"
#include "core/formats/source_paper.hpp"
#include "core/pdf/extracted.hpp"
#include "core/pdf/pdf_worker.hpp"

namespace norvex::core {

// "local:" + the first 8 bytes of the SHA-256 of the bytes as 16 lower-case hex digits.
std::string local_pdf_source_id(std::string_view pdf_bytes);

struct PdfImportIdentity {
    std::string source_id;
    int64_t version = 0;
};

struct ResolvedPdfImport {
    SourcePaper paper;  // always under the local id
    std::optional<PdfImportIdentity> identity;
};

using PdfExtractor = std::function<PdfExtraction(std::string_view pdf_bytes)>;

// Checks the storage limit (PdfTooLarge), extracts the metadata and checks the identity: with
// a complete extraction (title and at least one author) its arXiv id or DOI record is accepted
// as the identity when the titles share half their words, unless
// pdf_import_verify_identity_enabled is off; otherwise the first record that the arXiv id, the
// DOI (when its title matches the extracted one the same way) or a Crossref title search gives
// becomes the paper's metadata. Lookup failures are absorbed; an extraction that could not run
// (no worker or library, a failing worker) is PdfImport with its reason. `extract` defaults to
// pdf_metadata_extract_reporting.
ResolvedPdfImport resolve_pdf_import(const std::filesystem::path& pdf_dir, std::string_view pdf_bytes,
                                     const std::filesystem::path& data_dir, uint64_t limit,
                                     const PdfExtractor& extract = {});

struct PdfImportTarget {
    std::string source_id;
    int64_t version = 0;
};

struct PdfImportRequest {
    SourcePaper paper;
    std::optional<PdfImportTarget> target;  // replaces the paper's id and version
};

struct ImportedPdf {
    std::string source_id;
    std::string title;
};

// Stores the paper and makes the bytes its version's PDF: the bytes go to a private temporary
// file in the PDF folder first and are renamed into place only after the paper is stored, so a
// failed write never leaves a broken file recorded. A failure after the first row was written
// undoes what this call did. With a project, the paper is linked to it (PaperLink when the
// project went away meanwhile; the paper stays stored).
ImportedPdf import_pdf(base::sql::Connection& conn, const std::filesystem::path& pdf_dir, std::string_view pdf_bytes,
                       std::optional<int64_t> project_id, uint64_t limit, PdfImportRequest request);

}  // namespace norvex::core
