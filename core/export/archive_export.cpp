/*
 * Writes one project as a zip archive. The rows, notes and annotations are read from the database
 * into a Manifest, which is serialized to JSON and added as the first member, followed by the PDFs
 * that were found. libzip only records the sources while members are added and reads them when the
 * archive is closed, so the JSON text and the PDF files must stay available until then. After
 * closing, the file and its folder are synced.
 */
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "base/files.hpp"
#include "base/text.hpp"
#include "core/error/service_error.hpp"
#include "core/export/archive.hpp"
#include "core/export/zip_support.hpp"
#include "core/storage/queries/annotations.hpp"
#include "core/storage/queries/authors.hpp"
#include "core/storage/queries/library.hpp"
#include "core/storage/queries/notes.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "core/storage/queries/projects.hpp"
#include "core/storage/queries/search.hpp"

namespace norvex::core {

namespace fs = std::filesystem;

std::string archive_pdf_member_name(std::string_view source_id, int64_t version) {
    std::string name = "pdfs/";
    for (const char ch : source_id) {
        const auto c = static_cast<unsigned char>(ch);
        // The percent sign is escaped too, so that decoding is unambiguous: id "10.1/a%b" in
        // version 2 gives "pdfs/10.1%2Fa%25b_v2.pdf". The unsigned cast matters: where char is
        // signed, UTF-8 bytes from 0x80 up would be negative and count as control bytes.
        if (c == '%' || c == '/' || c == '\\' || c < 0x20 || c == 0x7f) {
            name += fmt::format("%{:02X}", c);
        } else {
            name += ch;
        }
    }
    name += fmt::format("_v{}.pdf", version);
    return name;
}

std::vector<std::pair<std::string, fs::path>> collect_archive_pdfs(const std::vector<PaperRow>& rows,
                                                                   const fs::path& pdf_dir) {
    std::vector<std::pair<std::string, fs::path>> out;
    for (const PaperRow& row : rows) {
        if (!row.pdf_path || row.pdf_path->empty()) continue;
        const fs::path file = pdf_dir / *row.pdf_path;  // an absolute stored path replaces the folder
        std::error_code ec;
        // With the error code overload, a missing or unreadable path just skips the row, and the
        // export goes on without that PDF.
        if (!fs::is_regular_file(file, ec)) continue;
        if (!resolves_inside(pdf_dir, file)) continue;
        out.emplace_back(archive_pdf_member_name(row.source_id, row.version), file);
    }
    return out;
}

namespace {

std::optional<std::string> color_hex(const std::optional<int32_t>& color) {
    // Zero counts as no colour, the same as an absent value. Otherwise 255 becomes "#0000ff",
    // padded to six digits.
    if (!color || *color == 0) return std::nullopt;
    return fmt::format("#{:06x}", static_cast<uint32_t>(*color));
}

std::string exported_at_text(base::Timestamp t) { return base::format_utc_timestamp(t) + "+00:00"; }

// Fills in the project, papers, notes, annotations and counts. The format version, export time and
// has_pdfs are left to the caller, which knows which PDFs were found.
Manifest build_manifest(base::sql::Connection& conn, int64_t project_fk, const std::vector<PaperRow>& rows,
                        const ProjectRow& project) {
    Manifest m;
    m.project.name = project.name;
    m.project.description = project.description;
    m.project.color_hex = color_hex(project.color);
    m.project.tags = project.tags;
    m.project.share_id = project.share_id;

    std::vector<int64_t> paper_ids;
    paper_ids.reserve(rows.size());
    for (const auto& r : rows) paper_ids.push_back(r.paper_id);
    const auto orcids = author_orcids_for_papers(conn, paper_ids);
    m.papers.reserve(rows.size());
    for (const PaperRow& r : rows) {
        PaperEntry e;
        e.source_id = r.source_id;
        e.version = r.version;
        e.title = r.title;
        e.authors = r.authors;
        if (const auto it = orcids.find(r.paper_id); it != orcids.end()) e.author_orcids = it->second;
        e.published = r.published;
        e.updated = r.updated;
        e.summary = r.summary.value_or("");
        e.category = r.category;
        e.categories = r.categories;
        e.doi = r.doi;
        e.journal_ref = r.journal_ref;
        e.comment = r.comment;
        e.url = r.url;
        e.tags = r.tags;
        e.source = r.source;
        m.papers.push_back(std::move(e));
    }

    NoteFilter note_filter;
    note_filter.project_fk = project_fk;
    const auto notes = list_notes(conn, note_filter);
    AnnotationFilter annotation_filter;
    annotation_filter.project_fk = project_fk;
    const auto annotations = list_annotations(conn, annotation_filter);

    // Notes and annotations often share a paper; the set passes each key to the lookup once.
    std::set<int64_t> fk_set;
    for (const auto& n : notes) fk_set.insert(n.source_fk);
    for (const auto& a : annotations) fk_set.insert(a.source_fk);
    const auto source_ids = source_ids_for_fks(conn, std::vector<int64_t>(fk_set.begin(), fk_set.end()));

    std::map<int64_t, std::optional<int64_t>> version_of;  // PAPER_ID -> version, absent ones too
    for (const NoteRow& n : notes) {
        const auto sid = source_ids.find(n.source_fk);
        // An entry names its paper by source id, not by database key, so a note whose key has no
        // source id is left out.
        if (sid == source_ids.end()) continue;
        NoteEntry e;
        e.paper_source_id = sid->second;
        if (n.paper_id_fk) {
            // Each paper is queried once: three notes on paper 7 cause one get_paper call. A paper
            // that is not found keeps its empty version in the map, so it is not asked for again
            // either.
            auto [it, fresh] = version_of.try_emplace(*n.paper_id_fk);
            if (fresh) {
                if (const auto row = get_paper(conn, PaperRef::paper_id(*n.paper_id_fk))) it->second = row->version;
            }
            e.paper_version = it->second;
        }
        e.title = n.title;
        e.content = n.content;
        e.uuid = n.uuid;
        m.notes.push_back(std::move(e));
    }
    for (const AnnotationRow& a : annotations) {
        const auto sid = source_ids.find(a.source_fk);
        if (sid == source_ids.end()) continue;
        m.annotations.push_back(AnnotationEntry{sid->second, a.anchor, a.comment, a.uuid});
    }
    // Counted from the manifest's own lists, so entries skipped above are not included.
    m.summary.paper_count = m.papers.size();
    m.summary.note_count = m.notes.size();
    m.summary.annotation_count = m.annotations.size();
    return m;
}

// Every member is written alike, so the same project gives the same bytes on every run.
void add_member(zip_t* za, const std::string& name, zip_source_t* source) {
    const zip_int64_t index = zip_file_add(za, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // libzip takes over the source only when the add succeeds. On failure it is still ours to
        // free; after success it must not be freed here.
        zip_source_free(source);
        throw zip_failure(za);
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // The fixed timestamp keeps the clock out of the bytes. The Unix file mode belongs in the
    // upper 16 bits of the attributes, hence the shift.
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) < 0 || zip_file_set_dostime(za, i, 0, 0x21, 0) < 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(0100644) << 16) < 0) {
        throw zip_failure(za);
    }
}

// The central directory is written and the archive renamed into place by zip_close; the file
// is then synced, so after a crash the path holds the earlier file or the whole new one.
void sync_written(const fs::path& path) {
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) base::throw_io_error(errno, "sync", path);
    // Syncing the folder makes the rename itself durable. A bare file name has an empty parent,
    // which stands for the current directory.
    base::fsync_dir(path.parent_path().empty() ? fs::path(".") : path.parent_path());
}

}  // namespace

fs::path archive_output_path(const std::string& dest_path) {
    fs::path out(dest_path);
    // Only the part after the last dot is replaced: "thesis.v2.zip" becomes "thesis.v2.nvproj",
    // but "thesis.v2" becomes "thesis.nvproj".
    out.replace_extension("nvproj");
    return out;
}

fs::path export_project_archive(base::sql::Connection& conn, int64_t project_fk, const std::string& dest_path,
                                bool include_pdfs, const fs::path& pdf_dir, base::Timestamp exported_at) {
    const auto project = get_project_with_tags(conn, project_fk);
    if (!project) throw ServiceError::project_not_found(project_fk);
    const auto rows = query_paper_rows_in(conn, project->source_fks);
    Manifest manifest = build_manifest(conn, project_fk, rows, *project);
    const auto pdfs = include_pdfs ? collect_archive_pdfs(rows, pdf_dir) : decltype(collect_archive_pdfs(rows, pdf_dir)){};
    // Tells whether PDFs are really packed, not whether they were asked for, so the collection has
    // to run before the JSON is written.
    manifest.summary.has_pdfs = !pdfs.empty();
    manifest.format_version = 1;
    manifest.exported_at = exported_at_text(exported_at);
    const std::string json = write_manifest_json(manifest);

    const fs::path out = archive_output_path(dest_path);
    try {
        int err = 0;
        ZipArchive za(zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
        if (!za) throw ServiceError(ServiceError::Internal, zip_open_message(err));
        // The buffer is not copied, and the final 0 leaves it ours to free; json is declared
        // outside the try block and so outlives the close.
        zip_source_t* manifest_source = zip_source_buffer(za.get(), json.data(), json.size(), 0);
        if (manifest_source == nullptr) throw zip_failure(za.get());
        add_member(za.get(), "manifest.json", manifest_source);
        for (const auto& [name, file] : pdfs) {
            // Read at close time, one file after the other, so memory stays at one buffer.
            zip_source_t* source = zip_source_file(za.get(), file.c_str(), 0, -1);
            if (source == nullptr) throw zip_failure(za.get());
            add_member(za.get(), name, source);
        }
        // The members are read and written here, so the sync must follow it.
        za.close();
        sync_written(out);
    } catch (const std::system_error& e) {
        // Catches the sync's input/output errors; a ServiceError thrown above is no system_error
        // and passes unchanged.
        throw ServiceError::from_io(e);
    }
    return out;
}

}  // namespace norvex::core
