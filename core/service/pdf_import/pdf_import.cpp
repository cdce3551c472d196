/*
 * Turns the bytes of a PDF into a library paper in two separate steps. resolve_pdf_import decides
 * what the paper is: it extracts metadata, asks arXiv or Crossref when there is something to ask
 * about, and returns a paper under a content-derived id plus an optional online identity, storing
 * nothing. import_pdf stores a paper and its file: temporary file, database row, rename, record,
 * and a project link last. Lookup errors end as "no match", while errors of the extraction or of
 * the storing reach the caller as exceptions. The storing runs under paper_merge_lock, with an
 * ImportUndo that notes how far it got.
 */
#include "core/service/pdf_import/pdf_import.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/crypto/sha2.hpp"
#include "base/files.hpp"
#include "base/http/http.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config/config.hpp"
#include "core/error/service_error.hpp"
#include "core/pdf/pdf_worker.hpp"
#include "core/sources/arxiv_client.hpp"
#include "core/sources/arxiv_politeness.hpp"
#include "core/sources/crossref.hpp"
#include "core/sources/doi_resolve.hpp"
#include "core/sources/endpoints.hpp"
#include "core/sources/http_policy.hpp"
#include "core/sources/pdf_record.hpp"
#include "core/storage/queries/merge_lock.hpp"
#include "core/storage/queries/paper_rows.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "core/storage/queries/trash.hpp"

namespace fs = std::filesystem;

namespace norvex::core {
namespace {

// The bound is inclusive: crossref_title_match skips only candidates below it, so a similarity of
// exactly 0.5 passes.
constexpr double kTitleSimilarityNeeded = 0.5;

// Verification is on unless the setting is the boolean false. A missing key, a value of another
// type such as the string "false", and settings that fail to load all give true.
bool verify_flag() {
    try {
        Settings settings = load_settings();
        const base::Json* v = settings.get("pdf_import_verify_identity_enabled");
        return v == nullptr || !v->is_boolean() || v->get<bool>();
    } catch (const std::exception&) {
        return true;
    }
}

// Selects the branch in resolve_pdf_import. A title of blanks alone, or an author string that
// parses to no names, counts as missing, and the online record then supplies the metadata instead
// of just confirming it.
bool complete(const Extracted& e) {
    return e.title && !base::trim(*e.title).empty() && e.authors && !parse_author_list(*e.authors).empty();
}

// Makes a failed lookup look like one that found nothing, so that being offline does not fail an
// import. Callers pass a lambda because the request has to run inside this try block.
template <class F>
std::optional<SourcePaper> absorbed(F&& lookup) {
    try {
        return lookup();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Gives the id and version of the found record, or nothing, both when there is no record and when
// its title disagrees. A caller cannot tell these two apart.
std::optional<PdfImportIdentity> identity_of(std::string_view title, std::optional<SourcePaper> found) {
    if (!found) return std::nullopt;
    auto accepted = accept_if_title_matches(title, std::move(*found));
    if (!accepted) return std::nullopt;
    return PdfImportIdentity{accepted->first, accepted->second};
}

// The first of three works whose title shares half its words with the extracted one; its DOI
// resolved when it has one.
std::optional<SourcePaper> crossref_title_match(const std::string& title, const fs::path& data_dir,
                                                const std::string& contact) {
    std::string url;
    try {
        url = crossref_search_works(title, 3, "relevance");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::string body;
    try {
        base::http::Response r = paced_get(url, {source_endpoints().crossref_host},
                                           {{"User-Agent", default_user_agent(contact)}});
        // An error status is treated like an empty search result; the import goes on with what was
        // extracted.
        if (r.status() != 200) return std::nullopt;
        body = r.read_all();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Candidates are tried in the order of the response, and the first one similar enough ends the
    // loop on each path below. Later candidates are not compared for a better score.
    for (SourcePaper& candidate : parse_crossref_search_response(body)) {
        if (candidate.title.empty() || title_similarity(title, candidate.title) < kTitleSimilarityNeeded) continue;
        if (!candidate.doi || candidate.doi->empty()) return candidate;
        std::string doi = *candidate.doi;
        // The record behind the DOI is preferred to the search hit. If resolving fails, the hit
        // itself is still good enough to return.
        if (auto resolved = absorbed([&] { return resolve_doi(doi, data_dir, contact); })) return resolved;
        return candidate;
    }
    return std::nullopt;
}

// A title as it is stored: a PDF's document information (or a record found for it) may carry
// NUL, escape sequences and line breaks, which no title shows and which reach every export and
// the terminal of whoever lists the library. Line breaks and tabs become one space, the other
// control characters (C0, DEL, C1) go, and the ends are trimmed.
std::string stored_title(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c == '\n' || c == '\r' || c == '\t') {
            // Checking the last character makes "\r\n" a single space and drops breaks at the very
            // start. Ordinary spaces are copied as they are, so a run of them stays.
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else if (c < 0x20 || c == 0x7f) {
            // Only the control byte goes. From ESC followed by "[31m" the printable "[31m" remains
            // in the title.
            continue;
        } else if (c == 0xc2 && i + 1 < raw.size() && static_cast<unsigned char>(raw[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(raw[i + 1]) <= 0x9f) {
            // A C1 character is two bytes in UTF-8, so its second byte must be skipped with the
            // first. C3 A9 (é) does not match and is kept, as is C2 A0.
            ++i;  // U+0080 to U+009F
        } else {
            out += static_cast<char>(c);
        }
    }
    return std::string(base::trim(out));
}

// Each paper that resolve_pdf_import returns goes through here, so the cleaning covers titles from
// records as well as from the PDF.
SourcePaper titled(SourcePaper p) {
    p.title = stored_title(p.title);
    return p;
}

// Fills a local paper with the metadata of an online record. The record's own id and version are
// left out, since they travel separately as the PdfImportIdentity, and the extracted title is used
// only when the record has none.
SourcePaper paper_from_record(const std::string& local_id, const SourcePaper& record, const Extracted& e) {
    SourcePaper p;
    p.source_id = local_id;
    p.version = 1;
    p.title = !record.title.empty() ? record.title : e.title.value_or(std::string());
    p.authors = record.authors;
    p.summary = record.summary;
    p.published = record.published;
    p.category = record.category;
    p.doi = record.doi;
    p.url = record.url;
    p.source = "pdf";
    return p;
}

}  // namespace

std::string local_pdf_source_id(std::string_view pdf_bytes) {
    base::crypto::Sha256Digest digest = base::crypto::sha256(pdf_bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id = "local:";
    for (std::size_t i = 0; i < 8; ++i) {
        // High half first: the byte 0xba becomes "ba".
        id += kHex[digest[i] >> 4];
        id += kHex[digest[i] & 0x0F];
    }
    return id;
}

ResolvedPdfImport resolve_pdf_import(const fs::path& pdf_dir, std::string_view pdf_bytes, const fs::path& data_dir,
                                     uint64_t limit, const PdfExtractor& extract) {
    // Comes first so that a PDF over the limit costs neither an extraction nor a request.
    check_pdf_save_limit(pdf_dir, pdf_bytes.size(), limit);
    bool verify = verify_flag();
    std::string contact = read_env_setting("CROSSREF_MAILTO");

    // An extraction that could not run has read nothing: storing its empty record would make a
    // paper with no title dated today, and the user would never learn why.
    PdfExtraction extraction;
    try {
        // An empty std::function tests as false, which is how the default argument selects the
        // built-in extractor.
        extraction = extract ? extract(pdf_bytes) : pdf_metadata_extract_reporting(pdf_bytes);
    } catch (const std::exception& err) {
        extraction = PdfExtraction::failed(err.what());
    }
    // Reported failures and exceptions of the extractor meet here, so both give the same error
    // kind.
    if (extraction.failure) throw ServiceError(ServiceError::PdfImport, *extraction.failure);
    const Extracted& e = extraction.fields;
    std::string local_id = local_pdf_source_id(pdf_bytes);

    // With complete metadata the paper is built from the extraction whatever the lookup says; a
    // record can only add an identity.
    if (complete(e)) {
        std::optional<PdfImportIdentity> identity;
        if (verify && e.arxiv_id) {
            // An arXiv id rules out the DOI below, even if this lookup fails or its title
            // disagrees.
            identity = identity_of(*e.title, absorbed([&] { return arxiv_query_by_ids(*e.arxiv_id, data_dir); }));
        } else if (verify && e.doi) {
            identity = identity_of(*e.title, absorbed([&] { return resolve_doi(*e.doi, data_dir, contact); }));
        }
        return {titled(paper_from_pdf_metadata(local_id, e)), identity};
    }

    std::optional<SourcePaper> record;
    // An arXiv record is taken here without comparing titles; the extraction may have no title to
    // compare.
    if (e.arxiv_id) record = absorbed([&] { return arxiv_query_by_ids(*e.arxiv_id, data_dir); });
    if (!record && e.doi) {
        // A DOI on the first page may still be a cited work's; its record becomes this paper's
        // only when the titles agree as they must for complete metadata.
        std::optional<SourcePaper> by_doi = absorbed([&] { return resolve_doi(*e.doi, data_dir, contact); });
        // Without an extracted title nothing can confirm the DOI, so its record is not used.
        if (by_doi && e.title && accept_if_title_matches(*e.title, *by_doi)) record = std::move(by_doi);
    }
    if (!record && e.title && !e.title->empty()) record = crossref_title_match(*e.title, data_dir, contact);
    if (!record) return {titled(paper_from_pdf_metadata(local_id, e)), std::nullopt};

    std::optional<PdfImportIdentity> identity;
    // A record can supply metadata and still have no id of its own; then no identity is reported.
    if (!record->source_id.empty()) identity = PdfImportIdentity{record->source_id, record->version};
    return {titled(paper_from_record(local_id, *record, e)), identity};
}

namespace {

// Separates uploads of this process that read the same clock value.
std::atomic<uint64_t> upload_counter{0};

fs::path upload_temp_path(const fs::path& pdf_dir) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    // The process id separates processes that share the folder. Placing the file in pdf_dir itself
    // keeps the later rename within one directory.
    return pdf_dir / fmt::format("_upload_{}_{}_{}.part", getpid(), std::max<int64_t>(0, ns.count()),
                                 upload_counter.fetch_add(1));
}

}  // namespace

ImportedPdf import_pdf(base::sql::Connection& conn, const fs::path& pdf_dir, std::string_view pdf_bytes,
                       std::optional<int64_t> project_id, uint64_t limit, PdfImportRequest request) {
    // Both checks run before anything is created, so a refused import leaves no folder, file or
    // row.
    check_pdf_save_limit(pdf_dir, pdf_bytes.size(), limit);
    if (project_id) require_active_project(conn, *project_id);
    try {
        base::create_dirs(pdf_dir, 0777);
    } catch (const std::system_error& e) {
        throw ServiceError(ServiceError::Internal, fmt::format("import_pdf: mkdir {} failed: {}", pdf_dir.string(),
                                                               e.code().message()));
    }
    fs::path temp = upload_temp_path(pdf_dir);
    try {
        // Written before the merge lock is taken, so other holders of the lock do not wait for
        // this write.
        write_new_private_file(temp, pdf_bytes);
    } catch (const std::system_error& e) {
        throw ServiceError(ServiceError::Internal, fmt::format("import_pdf: write temp PDF failed: {}", e.code().message()));
    }

    SourcePaper paper = std::move(request.paper);
    if (request.target) {
        paper.source_id = request.target->source_id;
        paper.version = request.target->version;
    }

    // Filled in as the steps succeed, so that the handler below knows which of them to take back.
    ImportUndo undo;
    try {
        std::lock_guard lock(paper_merge_lock());
        // The root and the version row must be read before insert_paper. Afterwards a new paper
        // could not be told from an old one, nor a revived one from one that was active.
        std::optional<PaperRoot> root = get_paper_root(conn, paper.source_id);
        bool was_trashed = root && root->status == "deleted";
        std::optional<PaperRow> before = query_paper_rows(conn, paper.source_id, paper.version);

        StoredVersion stored = insert_paper(conn, paper);
        undo.source_id = stored.source_id;
        undo.version = stored.version;
        undo.created_root = !root;
        undo.revived_root = was_trashed;
        // The file is named after the id and version that insert_paper returned, not those
        // requested.
        fs::path final_path = pdf_dir / pdf_file_name(stored.source_id, stored.version);
        undo.pdf_path = final_path.string();

        std::error_code ec;
        // When the version was already there with a file in place, that file wins and the new
        // bytes are dropped. A file without a version row does not count; the rename below
        // replaces it.
        if (before && fs::is_regular_file(final_path, ec)) {
            std::error_code rm;
            fs::remove(temp, rm);
            // A file in place that the version does not record is what a crash between the
            // rename and the record leaves: record it now rather than report a PDF that the
            // library does not know of.
            if (!before->has_pdf || before->pdf_path != final_path.string()) {
                record_pdf_size(final_path, fs::file_size(final_path, ec));
                mark_pdf_saved(conn, {final_path.string(), stored.source_id, stored.version});
            }
        } else {
            fs::rename(temp, final_path, ec);
            if (ec) {
                throw ServiceError(ServiceError::Internal,
                                   fmt::format("import_pdf: move PDF into place failed: {}", ec.message()));
            }
            std::error_code size_ec;
            uint64_t size = fs::file_size(final_path, size_ec);
            // On error file_size returns the largest possible value, so zero is recorded instead.
            record_pdf_size(final_path, size_ec ? 0 : size);
            // Set before mark_pdf_saved, which may still throw, so that the undo knows a size was
            // recorded.
            undo.size_recorded = true;
            mark_pdf_saved(conn, {final_path.string(), stored.source_id, stored.version});
        }
    } catch (...) {
        undo_pdf_import(conn, temp, undo);
        throw;
    }

    // Runs outside the undo and after the lock is released. The project was active at the start
    // but may have been deleted since.
    if (project_id) {
        try {
            link_paper_to_project(conn, *project_id, paper.source_id);
        } catch (const ServiceError& e) {
            if (e.kind() == ServiceError::ProjectNotFound || e.kind() == ServiceError::ProjectDeleted) {
                throw ServiceError(ServiceError::PaperLink,
                                   fmt::format("paper {} was imported but could not be linked to project {}: {}",
                                               paper.source_id, *project_id, e.display()));
            }
            throw;
        }
    }
    return ImportedPdf{paper.source_id, paper.title};
}

}  // namespace norvex::core
