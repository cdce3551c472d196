/*
 * Opens project archives, zip files holding a manifest.json and PDFs under "pdfs/", and turns one
 * into a new project in the library. An import runs in a fixed order: the manifest and declared
 * sizes are checked, the wanted PDFs are unpacked into a staging folder, one database transaction
 * records papers, PDFs, notes and annotations, and the staged files are renamed into place after
 * the commit. A failure up to the commit therefore leaves neither rows nor PDFs under their final
 * names. The list of staged files links these stages, and its placed flag carries the
 * transaction's decision to the rename loop.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <system_error>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "core/error/service_error.hpp"
#include "core/export/archive.hpp"
#include "core/export/zip_support.hpp"
#include "core/storage/queries/annotations.hpp"
#include "core/storage/queries/library.hpp"
#include "core/storage/queries/notes.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "core/storage/queries/projects.hpp"
#include "core/storage/queries/repair.hpp"
#include "core/storage/queries/shared_projects.hpp"
#include "core/storage/queries/trash.hpp"

namespace norvex::core {

namespace fs = std::filesystem;

// Splits a member name into paper id and version, and gives nullopt for what is not a PDF member.
// "pdfs/doi:10.1%2Fx_v2.pdf" decodes to "doi:10.1/x_v2.pdf", which yields the id "doi:10.1/x" and
// version 2.
std::optional<ArchivePdfKey> parse_archive_pdf_member(std::string_view name) {
    constexpr std::string_view prefix = "pdfs/";
    constexpr std::string_view suffix = ".pdf";
    // Prefix and suffix take nine characters together, so "pdfs/.pdf" still passes here; it is
    // turned down below because its empty stem has no "_v".
    if (name.size() <= prefix.size() + suffix.size() - 1 || !name.starts_with(prefix) || !name.ends_with(suffix)) {
        return std::nullopt;
    }
    // Archives written before ids were encoded carry an id's "/" as further levels; decoding
    // the whole rest reads both forms alike.
    const std::string file = base::percent_decode(name.substr(prefix.size()));
    // Tested again on the decoded text, because the subtraction in the next line would wrap around
    // if that text were shorter than the suffix.
    if (file.size() < suffix.size() || !file.ends_with(suffix)) return std::nullopt;
    const std::string_view stem = std::string_view(file).substr(0, file.size() - suffix.size());
    // The last "_v" separates the version, so an id may contain "_v" itself: "a_v_v-3" gives the
    // id "a_v" and version -3.
    const size_t at = stem.rfind("_v");
    if (at == std::string_view::npos) return std::nullopt;
    // Version 1 is the fallback and stays when the digits are absent, overflow or have other
    // characters after them, as in "x_vlatest".
    ArchivePdfKey key{std::string(stem.substr(0, at)), 1};
    std::string_view digits = stem.substr(at + 2);
    // std::from_chars takes a minus sign but no plus sign, so a leading "+" is cut off by hand.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) key.version = v;
    return key;
}

namespace {

// Quotes at most `limit` items for an error message and drops the rest without a mark, so the
// caller's message should give the full count itself.
std::string quoted_list(const std::vector<std::string>& items, size_t limit) {
    std::string out = "[";
    for (size_t i = 0; i < items.size() && i < limit; ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("\"{}\"", items[i]);
    }
    return out + "]";
}

// Reads a member whole, refusing more than `limit` bytes and more than it declared: a member
// that inflates past its stated size is a bomb, not a PDF.
template <typename Sink>
uint64_t read_member(zip_t* za, zip_uint64_t index, std::string_view name, uint64_t declared, uint64_t limit,
                     Sink&& sink) {
    // The declared size is refused before the member is opened, so an oversized one costs no
    // decompression.
    if (declared > limit) {
        throw ServiceError(ServiceError::Internal,
                           fmt::format("archive member {} is larger than {} bytes", name, limit));
    }
    ZipFile f(zip_fopen_index(za, index, 0));
    if (!f) throw zip_failure(za);
    // One byte more than declared, up to 1 MiB plus one: a member declared as 100 bytes gets a
    // 101-byte buffer, so a single read can already show that it runs on. The lower bound of 1
    // keeps the buffer useful for a declared size of 0.
    std::string buffer(std::min<uint64_t>(std::max<uint64_t>(declared, 1), 1u << 20) + 1, '\0');
    uint64_t total = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(f.get(), buffer.data(), buffer.size());
        if (n < 0) throw ServiceError(ServiceError::Internal, zip_error_strerror(zip_file_get_error(f.get())));
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        // Checked before the sink sees the chunk, so the sink is never handed bytes beyond the
        // declared size or the limit.
        if (total > declared || total > limit) {
            throw ServiceError(ServiceError::Internal,
                               fmt::format("archive member {} inflates past its declared size", name));
        }
        sink(std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
    // Too few bytes is an error as well, so a normal return means the sink received exactly the
    // declared number.
    if (total != declared) {
        throw ServiceError(ServiceError::Internal, fmt::format("archive member {} is shorter than declared", name));
    }
    return total;
}

// Looks up a member's entry and insists on name and size, since callers use both without further
// checks. The name in the result points into memory of the open archive, so it must be copied if
// it is to outlive the handle.
zip_stat_t stat_member(zip_t* za, zip_uint64_t index) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0) throw zip_failure(za);
    if ((st.valid & ZIP_STAT_SIZE) == 0 || (st.valid & ZIP_STAT_NAME) == 0) {
        throw ServiceError(ServiceError::Internal, "archive member without name or size");
    }
    return st;
}

// A PDF member unpacked into the import's staging folder, put in place only once the library
// records it.
struct StagedPdf {
    ArchivePdfKey key;
    fs::path temp;
    uint64_t size = 0;
    fs::path target;
    // Set inside the transaction once the library has recorded the PDF; only entries with this
    // flag are renamed afterwards.
    bool placed = false;
};

// Unpacks one member into a new file of the staging folder and returns its path once the content
// is synced. On any exception the partial file is unlinked before the error goes on to the caller.
fs::path stage_member(zip_t* za, zip_uint64_t index, std::string_view name, uint64_t declared, uint64_t limit,
                      PdfStaging& staging) {
    // Named apart, not bound as a pair: lambdas below capture them.
    auto file = staging.create_file();
    const fs::path temp = file.first;
    base::Fd fd = std::move(file.second);
    try {
        read_member(za, index, name, declared, limit,
                    [&](std::string_view bytes) { base::write_all(fd.get(), bytes, temp); });
        // A rename keeps the file's mode, so the final permissions are set while the file is still
        // staged. Unlike the mode given to open, fchmod is not narrowed by the umask.
        if (::fchmod(fd.get(), 0644) != 0) base::throw_io_error(errno, "chmod", temp);
        // Before the rename: a crash after it must find the whole PDF under the library's name.
        base::fsync_file(fd.get(), temp);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    return temp;
}

// Today's date in the local time zone. The C fields count years from 1900 and months from 0, so
// tm_year 125 with tm_mon 0 becomes January 2025.
base::Date local_today() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                       std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

// Converts a manifest entry into the form that insert_paper and repair_paper_identity take. An
// entry without a publication date gets today's date.
SourcePaper source_paper(const PaperEntry& e) {
    SourcePaper p;
    p.source_id = e.source_id;
    p.version = e.version;
    p.title = e.title;
    p.authors = e.authors;
    p.published = e.published.value_or(local_today());
    p.updated = e.updated;
    p.summary = e.summary;
    p.category = e.category;
    // An empty list is not copied over, here or for tags and ORCIDs below, so those fields keep
    // their default value.
    if (!e.categories.empty()) p.categories = e.categories;
    p.doi = e.doi;
    p.journal_ref = e.journal_ref;
    p.comment = e.comment;
    p.url = e.url;
    if (!e.tags.empty()) p.tags = e.tags;
    p.source = e.source;
    if (!e.author_orcids.empty()) p.author_orcids = e.author_orcids;
    return p;
}

// Whether the library records `target` as the PDF of a version other than (key, version): an
// archive must never replace the file of another paper whose name happens to map alike.
bool recorded_for_another(base::sql::Connection& conn, const fs::path& target, const ArchivePdfKey& key) {
    return service_call([&] {
        return conn
            .query_value<int64_t>(
                "SELECT 1 FROM PAPER_META m JOIN PAPER p ON p.PAPER_ID = m.PAPER_ID WHERE m.PDF_PATH = ?1 "
                "AND NOT (p.SOURCE_ID = ?2 AND p.VERSION = ?3) LIMIT 1",
                target.string(), key.source_id, key.version)
            .has_value();
    });
}

// Whether the version already has a PDF file in the library (its recorded one, or one under
// its own name).
bool has_stored_pdf(base::sql::Connection& conn, const fs::path& pdf_dir, const ArchivePdfKey& key) {
    const auto row = get_paper(conn, PaperRef::source_id(key.source_id, key.version));
    // The row must match both id and version exactly; a row for anything else counts as no stored
    // PDF.
    if (!row || row->source_id != key.source_id || row->version != key.version) return false;
    return pdf_file_path(pdf_dir, row->source_id, row->version, row->pdf_path).has_value();
}

// The query does not look at the project's status, so a share held only by a project in the trash
// counts as held too.
bool share_held(base::sql::Connection& conn, std::string_view share_id) {
    return service_call([&] {
        return conn.query_value<int64_t>("SELECT 1 FROM PROJECT WHERE SHARE_ID = ?1 LIMIT 1", share_id).has_value();
    });
}

bool has_control_bytes(std::string_view s) {
    for (const char c : s) {
        // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 text, would
        // otherwise be negative and count as control bytes.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    }
    return false;
}

}  // namespace

// Finds manifest.json, reads it under both limits, checks the encoding and parses it. The label is
// used only to name the archive in the error for an absent manifest, which is a BadRequest; the
// failures after it are reported as Internal.
Manifest read_archive_manifest(::zip* za, std::string_view label, uint64_t max_bytes, uint64_t memory_limit) {
    const zip_int64_t index = zip_name_locate(za, "manifest.json", ZIP_FL_ENC_RAW);
    if (index < 0) {
        throw ServiceError(ServiceError::BadRequest, fmt::format("{} is not a valid .nvproj file: manifest.json missing", label));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    const zip_stat_t st = stat_member(za, i);
    // The text counts against the memory the reading may take, beside what it parses into.
    const uint64_t text_limit = std::min(max_bytes, memory_limit);
    std::string text;
    // The declared size comes from the archive, so the reservation is capped at the limit;
    // read_member refuses a larger declaration right after.
    text.reserve(static_cast<size_t>(std::min<uint64_t>(st.size, text_limit)));
    read_member(za, i, "manifest.json", st.size, text_limit, [&](std::string_view bytes) { text += bytes; });
    if (!base::is_valid_utf8(text)) throw ServiceError(ServiceError::Internal, "stream did not contain valid UTF-8");
    try {
        return read_manifest_json(text, memory_limit);
    } catch (const ManifestError& e) {
        throw ServiceError(ServiceError::Internal, e.what());
    }
}

// Reads the manifest alone, for a preview: no database is involved and no PDF is unpacked. The
// byte and memory limits are the defaults of read_archive_manifest.
Manifest read_archive_file_manifest(const fs::path& path) {
    int err = 0;
    ZipArchive za(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
    if (!za) throw ServiceError(ServiceError::Internal, zip_open_message(err));
    return read_archive_manifest(za.get(), path.string());
}

// Returns the key of the new project; each call creates one, even for an archive imported before.
// With `overwrite` false, papers already here keep their metadata and stored PDFs; with true, the
// archive's replace them. In both cases trashed papers come back and non-empty tag lists from the
// archive are applied.
int64_t import_project_archive(base::sql::Connection& conn, const fs::path& archive_path, bool overwrite,
                               const fs::path& pdf_dir, const ArchiveLimits& limits, const ArchiveImportSeams& seams) {
    int err = 0;
    ZipArchive za(zip_open(archive_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
    if (!za) throw ServiceError(ServiceError::Internal, zip_open_message(err));
    const Manifest manifest =
        read_archive_manifest(za.get(), archive_path.string(), limits.manifest_bytes, limits.manifest_memory);

    // The PDFs that can belong to an imported paper, the last member of a name winning.
    std::set<std::string, std::less<>> keys;
    for (const auto& p : manifest.papers) keys.insert(p.source_id);
    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    // libzip reports -1 on error, so the sign is tested before the cast; as an unsigned number it
    // would be huge.
    if (count < 0 || static_cast<uint64_t>(count) > limits.members) {
        throw ServiceError(ServiceError::Internal, fmt::format("archive holds more than {} members", limits.members));
    }
    struct Candidate {
        zip_uint64_t index;
        std::string name;
        uint64_t size;
    };
    std::map<std::pair<std::string, int64_t>, Candidate> wanted;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        const zip_stat_t st = stat_member(za.get(), i);
        const auto key = parse_archive_pdf_member(st.name);
        // Members that belong to no paper in the manifest are passed over without an error, and
        // their sizes do not count towards the limits below.
        if (!key || !keys.contains(key->source_id) || has_control_bytes(key->source_id)) continue;
        // Different names can decode to one key, such as "pdfs/doi:10.1/x_v2.pdf" and
        // "pdfs/doi:10.1%2Fx_v2.pdf"; the one with the higher index replaces the earlier.
        wanted.insert_or_assign({key->source_id, key->version}, Candidate{i, st.name, st.size});
    }
    uint64_t total = 0;
    for (const auto& [k, c] : wanted) {
        if (c.size > limits.pdf_bytes) {
            throw ServiceError(ServiceError::Internal,
                               fmt::format("archive member {} is larger than {} bytes", c.name, limits.pdf_bytes));
        }
        // The sum uses declared sizes, before anything is unpacked. It also holds for the bytes
        // written later, because read_member fails on a member that exceeds its declaration.
        total += c.size;
    }
    if (total > limits.total_bytes) {
        throw ServiceError(ServiceError::Internal,
                           fmt::format("archive PDFs exceed {} bytes in total", limits.total_bytes));
    }

    std::optional<int32_t> color;
    // Parsed before any file or row is written, so a bad colour refuses the archive with nothing
    // to undo.
    if (manifest.project.color_hex) color = parse_color_hex(*manifest.project.color_hex);

    // Declared outside the try block so that the staging folder lives until the end of the
    // function; the renames after the commit still take files out of it.
    std::optional<PdfStaging> staging;
    std::vector<StagedPdf> staged;
    try {
        if (!wanted.empty()) {
            base::create_dirs(pdf_dir, 0777);
            if (limits.storage_limit) check_pdf_save_limit(pdf_dir, total, *limits.storage_limit);
            // The staging folder is created inside the PDF folder, which keeps both on one file
            // system, as rename requires.
            staging.emplace(pdf_dir);
            // In archive order, so a later member of the same name would be the one kept.
            std::vector<std::pair<ArchivePdfKey, Candidate>> ordered;
            for (const auto& [k, c] : wanted) ordered.push_back({ArchivePdfKey{k.first, k.second}, c});
            std::sort(ordered.begin(), ordered.end(),
                      [](const auto& a, const auto& b) { return a.second.index < b.second.index; });
            for (const auto& [key, c] : ordered) {
                // The target comes from the library's own naming of id and version, not from the
                // member's name, so path parts in an archive name do not steer where the file
                // goes.
                StagedPdf s{key, {}, c.size, pdf_dir / pdf_file_name(key.source_id, key.version), false};
                s.temp = stage_member(za.get(), c.index, c.name, c.size, limits.pdf_bytes, *staging);
                staged.push_back(std::move(s));
            }
        }
    } catch (const std::system_error& e) {
        throw ServiceError::from_io(e);
    }

    int64_t project_fk = 0;
    {
        // Covers all rows of the import. If an exception leaves this block before the commit, the
        // project, papers, notes and annotations are rolled back together.
        base::sql::Transaction tx(conn);
        NewProject np;
        np.name = manifest.project.name;
        np.description = manifest.project.description;
        np.tags = manifest.project.tags;
        np.color = color;
        project_fk = create_project(conn, np);
        try {
            std::map<std::string, int64_t, std::less<>> imported;
            std::set<std::string, std::less<>> held_before;  // papers the library already had
            std::vector<std::string> link_list;
            for (const PaperEntry& e : manifest.papers) {
                const auto root = get_paper_root(conn, e.source_id);
                int64_t source_fk = 0;
                if (!root) {
                    const SourcePaper p = source_paper(e);
                    insert_paper(conn, p, p.tags);
                    source_fk = ensure_paper_root(conn, e.source_id);
                } else {
                    held_before.insert(e.source_id);
                    if (root->status == "deleted") restore_paper(conn, PaperRef::source_id(e.source_id));
                    if (overwrite) repair_paper_identity(conn, RepairRequest{root->source_fk, source_paper(e), std::nullopt});
                    // An entry without tags leaves the library's tags alone instead of clearing
                    // them.
                    if (!e.tags.empty()) set_paper_tags(conn, e.source_id, e.tags);
                    source_fk = root->source_fk;
                }
                imported.insert_or_assign(e.source_id, source_fk);
                link_list.push_back(e.source_id);
            }
            const auto unlinked = add_papers_to_project(conn, project_fk, link_list);
            // A single paper that cannot be linked fails the whole import; the message counts all
            // of them and names up to five.
            if (!unlinked.empty()) {
                throw ServiceError(ServiceError::ProjectImport,
                                   fmt::format("{} imported paper(s) could not be linked to the project: {}",
                                               unlinked.size(), quoted_list(unlinked, 5)));
            }
            for (StagedPdf& s : staged) {
                // A skipped PDF is not an error: its paper is still imported, and the file simply
                // stays behind in the staging folder.
                if (!imported.contains(s.key.source_id) || recorded_for_another(conn, s.target, s.key)) continue;
                // A merge keeps what the library has, its PDF included; only overwrite replaces it.
                if (!overwrite && held_before.contains(s.key.source_id) && has_stored_pdf(conn, pdf_dir, s.key)) continue;
                try {
                    mark_pdf_saved(conn, PdfSaved{s.target.string(), s.key.source_id, s.key.version});
                } catch (const ServiceError&) {
                    continue;  // no such version here: the PDF is left out
                }
                s.placed = true;  // reserved; moved into place after the commit
            }
            for (const NoteEntry& n : manifest.notes) {
                // Notes without a paper, or for a paper outside this import, are dropped. The same
                // goes for annotations of unknown papers below.
                if (!n.paper_source_id) continue;
                const auto it = imported.find(*n.paper_source_id);
                if (it == imported.end()) continue;
                NewNote note;
                note.source_fk = it->second;
                // Version 0 is treated like no version. If the named version is not in the
                // library, the note is still imported, attached to the paper but not pinned to a
                // version.
                if (n.paper_version && *n.paper_version != 0) {
                    if (const auto row = get_paper(conn, PaperRef::source_id(*n.paper_source_id, *n.paper_version));
                        row && row->source_id == *n.paper_source_id && row->version == *n.paper_version) {
                        note.paper_id_fk = row->paper_id;
                    }
                }
                note.project_fk = project_fk;
                note.title = n.title;
                note.content = n.content;
                note.note_uuid = n.uuid;
                insert_note(conn, note);
            }
            for (const AnnotationEntry& a : manifest.annotations) {
                // Blank and oversized anchors are skipped one by one and do not fail the import;
                // an anchor of exactly ANCHOR_MAX_BYTES is kept.
                if (base::trim(a.anchor).empty() || a.anchor.size() > ANCHOR_MAX_BYTES) continue;
                const auto it = imported.find(a.paper_source_id);
                if (it == imported.end()) continue;
                create_annotation(conn, NewAnnotation{it->second, project_fk, a.anchor, a.comment, a.uuid});
            }
            // Only a share this library already knows is bound: an archive cannot enrol the
            // project in a share the device never joined.
            if (manifest.project.share_id) {
                if (const auto id = base::parse_uuid(*manifest.project.share_id); id && share_held(conn, *id)) {
                    try {
                        // The nested transaction confines a refused binding to itself, so the
                        // outer one can still commit the rest of the import.
                        base::sql::Transaction bind(conn);
                        bind_project_share_id(conn, project_fk, *id);
                        bind.commit();
                    } catch (const ServiceError&) {
                        // held by a live project: the new one stays unbound
                    }
                }
            }
            // Last step inside the try block, so a commit that fails is reported as ProjectImport
            // like the steps before it.
            tx.commit();
        } catch (const ServiceError& e) {
            for (auto& s : staged) s.placed = false;
            // An error that already has this kind is passed on unchanged; others are wrapped so
            // that callers see one kind for a failure in this stage.
            if (e.kind() == ServiceError::ProjectImport) throw;
            throw ServiceError(ServiceError::ProjectImport, e.display());
        } catch (const std::exception& e) {
            for (auto& s : staged) s.placed = false;
            throw ServiceError(ServiceError::ProjectImport, e.what());
        }
    }

    // The library now names these files; each replaces what was there under its name.
    for (StagedPdf& s : staged) {
        if (!s.placed) continue;
        if (seams.before_place) seams.before_place(s.temp);
        // The rows are committed by now, so a failed rename cannot undo the import: it is logged
        // and the loop goes on with the next PDF. Within one file system the rename swaps the file
        // in one step, and readers see the old or the new content whole.
        if (::rename(s.temp.c_str(), s.target.c_str()) != 0) {
            base::log_line(fmt::format("[norvex] archive import: could not place a PDF: {}", std::strerror(errno)));
            s.placed = false;
            continue;
        }
        record_pdf_size(s.target, s.size);
    }
    if (!staged.empty()) {
        try {
            // Syncing the files did not cover their new names; those are entries of the folder,
            // which needs its own fsync.
            base::fsync_dir(pdf_dir);
        } catch (const std::system_error&) {
            // the files are in place; only their durability across a crash is weaker
        }
    }
    return project_fk;
}

}  // namespace norvex::core
