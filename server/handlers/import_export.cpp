/*
 * Takes BibTeX files and project archives in from base64 request bodies and writes projects out to
 * a path on this machine. Decoding, parsing and path checks come before the library lock; the core
 * functions then read or store under it. An uploaded archive passes through a temporary file whose
 * name carries the process id: a guard object deletes it when the request ends, and a separate
 * sweep uses that id to find files left by processes that are gone. Both exports check for a local
 * origin before anything else.
 */
#include "server/handlers/import_export.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "core/export/archive.hpp"
#include "core/export/bibtex_import.hpp"
#include "core/config/config.hpp"
#include "core/service/db_admin.hpp"
#include "core/storage/queries/projects.hpp"
#include "core/storage/queries/search.hpp"
#include "server/handlers/frame.hpp"
#include "server/handlers/ok_answer.hpp"
#include "server/wire/bodies.hpp"

namespace norvex::server {

Json handle_import_bibtex(AppState& state, const std::optional<Json>& body) {
    const auto b = wire::ImportBibtexBody::read(body);
    const std::string text = base::decode_utf8_lossy(wire::decode_upload_base64(b.file_b64));
    // Parsed before the library is locked: only storing needs the lock.
    const core::BibtexParse parsed = core::parse_bibtex(text);
    auto ids = run_db(state, [&](base::sql::Connection& conn) {
        return core::import_parsed_bibtex(conn, parsed, b.project_id);
    });
    Json answer = Json::object();
    // The count is taken before the next line moves the ids out; the other order would count an
    // emptied list.
    answer["saved_count"] = ids.size();
    answer["source_ids"] = std::move(ids);
    return answer;
}

Json handle_export_project_format(AppState& state, const RouteRequest& request, const std::string& id,
                                  core::ExportWriter writer) {
    require_local_origin(request);
    const int64_t project_fk = parse_int_segment(id);
    const auto dest = request.query.find("dest_path");
    if (dest == request.query.end() || dest->second.empty()) {
        throw RouteError(400, "dest_path is required for in-process export");
    }
    core::validate_destination(dest->second, "dest_path", state.db->db_file());
    // The writer runs under the lock but only builds a string. The file is written after the lock
    // is released, so a slow disk does not hold up the library.
    const std::string text = run_db(state, [&](base::sql::Connection& conn) {
        const auto project = core::require_project(conn, project_fk);
        return writer(core::query_paper_rows_in(conn, project.source_fks));
    });
    // Through a temporary file and a rename: a failed write leaves an earlier export whole.
    try {
        base::write_file_atomic(dest->second, text, 0644);
    } catch (const std::system_error& e) {
        throw RouteError(500, e.what());
    }
    return ok_answer(true);
}

Json handle_export_project(AppState& state, const RouteRequest& request, const std::string& id,
                           const std::optional<Json>& body) {
    require_local_origin(request);
    const int64_t project_fk = parse_int_segment(id);
    const auto b = wire::ProjectExportBody::read(body);
    if (!b.dest_path || b.dest_path->empty()) throw RouteError(400, "dest_path is required for in-process export");
    // The check sees the path archive_output_path derives, while the export below gets dest_path
    // as sent. Both must keep meaning the same file, or the check covers the wrong one.
    core::validate_destination(core::archive_output_path(*b.dest_path), "dest_path", state.db->db_file());
    const std::filesystem::path pdf_dir = state.pdf_dir;
    // Unlike the text exports, the archive is written inside this call, so the library stays
    // locked until it is done.
    run_db(state, [&](base::sql::Connection& conn) {
        return core::export_project_archive(conn, project_fk, *b.dest_path, b.include_pdfs, pdf_dir);
    });
    return ok_answer(true);
}

// Each try builds a name from the process id, the clock and a process-wide counter, so two threads
// in the same nanosecond still get different names. O_EXCL makes open fail on a name that exists
// instead of reusing it; that failure alone leads to another try, up to 16 in all. The caller owns
// the returned file and has to delete it.
std::filesystem::path write_unique_temp_archive(std::string_view bytes) {
    static std::atomic<uint64_t> counter{0};
    std::error_code ec;
    const auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) throw RouteError(500, ec.message());
    for (int attempt = 0; attempt < 16; ++attempt) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        const auto path = dir / fmt::format("norvex_import_{}_{}_{}.nvproj", ::getpid(), ns, counter++);
        // The shared temporary folder: the user's archive is readable by the user alone.
        base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST) continue;
            throw RouteError(500, std::system_error(errno, std::generic_category(), "create " + path.string()).what());
        }
        // A partly written archive is deleted here, because the caller never receives a path to
        // clean up.
        try {
            base::write_all(fd.get(), bytes, path);
        } catch (const std::system_error& e) {
            ::unlink(path.c_str());
            throw RouteError(500, e.what());
        }
        return path;
    }
    throw RouteError(500, "could not create a unique temp file");
}

namespace {

// The process id in "norvex_import_<pid>_<ns>_<n>.nvproj", or none for any other name.
std::optional<pid_t> temp_archive_pid(std::string_view name) {
    static constexpr std::string_view kPrefix = "norvex_import_";
    static constexpr std::string_view kSuffix = ".nvproj";
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
    name.remove_prefix(kPrefix.size());
    name.remove_suffix(kSuffix.size());
    std::array<std::string_view, 3> fields;
    for (std::size_t i = 0; i < 3; ++i) {
        // The first two fields end at the next underscore and the third takes the rest:
        // "norvex_import_412_17_0.nvproj" gives 412, 17 and 0. A fourth field would leave an
        // underscore in the third, which then fails the digit check.
        const auto cut = i < 2 ? name.find('_') : name.size();
        if (cut == std::string_view::npos) return std::nullopt;
        fields[i] = name.substr(0, cut);
        name.remove_prefix(i < 2 ? cut + 1 : cut);
        if (fields[i].empty() || fields[i].size() > 19 ||
            !std::all_of(fields[i].begin(), fields[i].end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
    }
    // With nine digits at most, the largest value is 999999999, which fits a 32-bit pid_t and
    // cannot make stol throw.
    if (fields[0].size() > 9) return std::nullopt;
    return static_cast<pid_t>(std::stol(std::string(fields[0])));
}

}  // namespace

std::size_t remove_abandoned_temp_archives(const std::filesystem::path& dir) {
    std::size_t removed = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    // A folder that cannot be opened counts as nothing removed, not as an error.
    if (ec) return 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto pid = temp_archive_pid(it->path().filename().string());
        if (!pid) continue;
        struct stat st {};
        // Never through a link, and only the files this user made.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // Signal 0 is not delivered; it only tests whether the process exists, and EPERM means it
        // does but may not be signalled by us. Our own id counts as not running, so the sweep has
        // to come before this process stores its first upload, or it would delete an archive in
        // use.
        const bool running = *pid != ::getpid() && *pid > 0 && (::kill(*pid, 0) == 0 || errno == EPERM);
        if (running) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

namespace {

// Removes the uploaded archive however the request ends; a failed removal changes nothing.
struct TempArchive {
    // One object per file: a copy would delete the archive as soon as the copy died.
    std::filesystem::path path;
    ~TempArchive() {
        std::error_code ec;
        // The error_code overload reports failure without throwing, since an exception leaving a
        // destructor would end the process.
        std::filesystem::remove(path, ec);
    }
};

}  // namespace

Json handle_import_preview(AppState& /*state*/, const std::optional<Json>& body) {
    const auto b = wire::ImportPreviewBody::read(body);
    const TempArchive temp{write_unique_temp_archive(wire::decode_upload_base64(b.file_b64))};
    core::Manifest m;
    try {
        m = core::read_archive_file_manifest(temp.path);
    } catch (const core::ServiceError& e) {
        throw RouteError(400, e.display());
    }
    Json answer = Json::object();
    answer["project_name"] = m.project.name;
    answer["description"] = m.project.description;
    // A summary count of zero falls back to the number of listed entries: a summary of 0 with 12
    // papers listed answers 12, and a project without papers still answers 0.
    answer["paper_count"] = m.summary.paper_count != 0 ? m.summary.paper_count : m.papers.size();
    answer["note_count"] = m.summary.note_count != 0 ? m.summary.note_count : m.notes.size();
    answer["has_pdfs"] = m.summary.has_pdfs;
    answer["format_version"] = m.format_version;
    return answer;
}

Json handle_import_commit(AppState& state, const std::optional<Json>& body) {
    const auto b = wire::ImportCommitBody::read(body);
    const std::string mode = b.on_conflict.value_or("merge");
    // An absent on_conflict means merge. A bad value is refused before the upload is decoded and
    // written to disk.
    if (mode != "merge" && mode != "overwrite") throw RouteError(422, "on_conflict must be 'merge' or 'overwrite'");
    const TempArchive temp{write_unique_temp_archive(wire::decode_upload_base64(b.file_b64))};
    core::ArchiveLimits limits;
    limits.storage_limit = core::pdf_save_limit_bytes(core::load_settings());
    const std::filesystem::path pdf_dir = state.pdf_dir;
    int64_t project_fk = 0;
    try {
        project_fk = run_db(state, [&](base::sql::Connection& conn) {
            return core::import_project_archive(conn, temp.path, mode == "overwrite", pdf_dir, limits);
        });
    } catch (const core::ServiceError& e) {
        // An error of kind ProjectImport answers 422, other service errors 400.
        throw RouteError(e.kind() == core::ServiceError::ProjectImport ? 422 : 400, e.display());
    }
    Json answer = Json::object();
    answer["project_id"] = project_fk;
    return answer;
}

}  // namespace norvex::server
