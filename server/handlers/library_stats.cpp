/*
 * Reports on the library as a whole and on its stored PDFs. The reading handlers fetch rows under
 * the library lock and build the answer after releasing it. Where a file is involved, its path is
 * resolved from the source id, version and stored path. Database and disk can disagree, so a PDF
 * the library records may turn out to be missing, and the handlers allow for that.
 */
#include "server/handlers/library_stats.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/error/route_error.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/facets.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "core/storage/queries/search.hpp"
#include "core/storage/queries/versions.hpp"
#include "core/storage/rows.hpp"
#include "server/handlers/frame.hpp"
#include "server/wire/answers.hpp"

namespace norvex::server {

namespace {

using base::sql::Connection;
using core::ServiceError;

// Applied after sorting by size, so it keeps the largest files and not the first rows read.
constexpr size_t kMaxListedPdfs = 200;

}  // namespace

Json handle_get_stats(AppState& state) {
    auto stats = run_db(state, [](Connection& conn) { return core::count_library(conn); });
    wire::StatsAnswer answer;
    answer.paper_count = static_cast<uint64_t>(stats.paper_count);
    answer.tag_count = stats.tag_count;
    answer.category_count = stats.category_count;
    answer.pdf_count = static_cast<uint64_t>(stats.pdf_count);
    answer.recent_papers = std::move(stats.recent_papers);
    return answer.to_json();
}

Json handle_list_categories(AppState& state) {
    wire::CategoriesAnswer answer;
    answer.categories = run_db(state, [](Connection& conn) { return core::list_categories(conn); });
    return answer.to_json();
}

Json handle_list_pdfs(AppState& state) {
    const auto rows = run_db(state, [](Connection& conn) { return core::list_papers_with_pdf(conn); });
    // The files are looked at outside the lock: a slow disk must not stall other requests.
    wire::PdfListAnswer answer;
    for (const auto& row : rows) {
        const auto file = core::pdf_file_path(state.pdf_dir, row.source_id, row.version, row.pdf_path);
        // A row whose path cannot be resolved is left out; one bad entry does not fail the whole
        // list.
        if (!file) continue;
        std::error_code ec;
        const auto size = std::filesystem::file_size(*file, ec);
        if (ec) continue;  // removed since the query: simply not listed
        answer.pdfs.push_back({row.source_id, row.source_fk, row.title, row.version, static_cast<uint64_t>(size)});
    }
    std::sort(answer.pdfs.begin(), answer.pdfs.end(), [](const wire::PdfListEntry& a, const wire::PdfListEntry& b) {
        // Larger files first, with the source id breaking ties: sizes 5, 9 and 5 for papers a, b
        // and c come out as b, a, c. Without the tie-break, equal sizes could change places
        // between requests.
        if (a.size_bytes != b.size_bytes) return a.size_bytes > b.size_bytes;
        return a.source_id < b.source_id;
    });
    // Without the size check, resize would pad a shorter list with blank entries up to the limit.
    if (answer.pdfs.size() > kMaxListedPdfs) answer.pdfs.resize(kMaxListedPdfs);
    return answer.to_json();
}

Json handle_delete_pdf(AppState& state, const std::string& sid) {
    const bool deleted = run_db(state, [&](Connection& conn) { return core::delete_paper_pdfs(conn, state.pdf_dir, sid); });
    if (!deleted) throw RouteError(409, "PDF is outside managed storage");
    Json out = Json::object();
    out["deleted"] = true;
    return out;
}

Json handle_get_pdf_path(AppState& state, const std::string& sid, const QueryMap& query) {
    const auto version = query_version(query);
    auto location = run_db(state, [&](Connection& conn) { return core::get_pdf_for_version(conn, sid, version); });
    // Two misses are kept apart: no matching record is PaperNotFound, while a record without a
    // resolvable file gets the 404 below.
    if (!location) throw ServiceError(ServiceError::PaperNotFound, sid);
    auto file = core::pdf_file_path(state.pdf_dir, location->source_id, location->version, location->pdf_path);
    if (!file) throw RouteError(404, "PDF file not found on disk");
    return wire::PdfPathAnswer{std::move(location->source_id), location->version, std::move(*file)}.to_json();
}

}  // namespace norvex::server
