/*
 * Answers questions about the stored versions of a paper and changes what is recorded for them:
 * where the PDFs are, which versions exist, their tags, and the totals of the library. Ids given
 * by callers are resolved to the stored form first where a function accepts loose ones, and the
 * database work runs inside service_call. Lookups read the papers and latest_papers relations,
 * while changes go to PAPER and PAPER_META. The map of all PDF paths is remembered per connection
 * and reused until the data version moves.
 */
#include "core/storage/queries/versions.hpp"

#include <atomic>
#include <set>

#include <fmt/format.h>

#include "core/error/service_error.hpp"
#include "core/formats/text_lists.hpp"
#include "core/storage/queries/facets.hpp"
#include "core/storage/queries/latest.hpp"
#include "core/storage/queries/library.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/pdf_storage.hpp"

namespace norvex::core {

using base::sql::Connection;

std::optional<PdfLocation> get_pdf_for_version(Connection& conn, std::string_view id, std::optional<int64_t> version) {
    const auto source_id = resolve_source_id(conn, id);
    return service_call([&]() -> std::optional<PdfLocation> {
        // A version of 0 and no version at all both take the second branch and ask for the latest
        // one.
        auto& st = version && *version != 0
                       ? conn.cached("SELECT version, pdf_path FROM papers WHERE source_id = ?1 AND version = ?2")
                             .bind_all(source_id, *version)
                       : conn.cached("SELECT version, pdf_path FROM latest_papers WHERE source_id = ?1").bind_all(source_id);
        // No row gives none. A row with a NULL path still gives a location, with pdf_path empty,
        // so callers can tell the two apart.
        return base::sql::first_row(st, [&](const base::sql::Row& row) {
            return PdfLocation{std::string(source_id), row.get_i64(0), row.get_opt_text(1)};
        });
    });
}

std::map<std::pair<std::string, int64_t>, std::string> stored_pdf_paths(Connection& conn) {
    return service_call([&] {
        std::map<std::pair<std::string, int64_t>, std::string> out;
        // Only NULL is filtered out: a path blanked to the empty string by delete_paper_pdfs still
        // gets an entry.
        base::sql::each_row(conn.cached("SELECT source_id, version, pdf_path FROM papers WHERE pdf_path IS NOT NULL").bind_all(),
                            [&](const base::sql::Row& row) {
                                out.emplace(std::make_pair(row.get_text(0), row.get_i64(1)), row.get_text(2));
                            });
        return out;
    });
}

namespace {

// What one connection remembers between calls of current_stored_pdf_paths. The two fields are set
// together, and the paths belong to exactly that data version.
struct StoredPdfPathsMemo final : Connection::Memo {
    std::optional<uint32_t> version;
    std::shared_ptr<const StoredPdfPaths> paths;
};

}  // namespace

std::shared_ptr<const StoredPdfPaths> current_stored_pdf_paths(Connection& conn) {
    // Shared by all connections of the process, hence atomic. It is raised before use, so the
    // first read is number 1 and the default 0 of StoredPdfPaths stands for no read.
    static std::atomic<uint64_t> reads{0};
    // The version is brought up to date by the start of a read transaction, and taken before the
    // paths are read: a commit in between makes the paths newer than their version, which only
    // costs the next call a read again, never an answer older than the library.
    service_call([&] { return conn.query_value<int64_t>("SELECT 1 FROM PAPER_ROOTS LIMIT 1"); });
    const auto version = conn.data_version();
    // A write of this connection's own that is not committed yet has not moved the version.
    const bool keep = version.has_value() && !conn.writing();
    auto& memo = conn.memo<StoredPdfPathsMemo>();
    // paths is null until a first read has been kept, so the version alone is not enough to answer
    // from the memo.
    if (keep && memo.paths && memo.version == version) return memo.paths;
    // Each read builds a new map instead of changing the old one, so callers still holding an
    // earlier result keep it unchanged.
    auto fresh = std::make_shared<StoredPdfPaths>(StoredPdfPaths{++reads, stored_pdf_paths(conn)});
    // Otherwise the memo stays as it was. That is harmless, as it answers again only if its own
    // version is still the current one.
    if (keep) {
        memo.version = version;
        memo.paths = fresh;
    }
    return fresh;
}

std::optional<std::optional<std::string>> pdf_path_for_version(Connection& conn, std::string_view source_id,
                                                               int64_t version) {
    // A version of 0 is passed on and so means the latest here too.
    auto loc = get_pdf_for_version(conn, source_id, version);
    if (!loc) return std::nullopt;
    // Wraps the inner optional in a present outer one: a version without a path gives a value that
    // holds none, not none itself.
    return std::move(loc->pdf_path);
}

std::optional<PaperVersions> list_paper_versions(Connection& conn, const PaperRef& ref) {
    const auto source_id = resolve_paper_ref(conn, ref);
    if (!source_id) return std::nullopt;
    return service_call([&]() -> std::optional<PaperVersions> {
        auto& st = conn.cached(
            "SELECT version, published, updated, has_pdf FROM papers WHERE source_id = ? ORDER BY version ASC");
        PaperVersions out{*source_id, {}, 0};
        out.versions = base::sql::all_rows(st.bind_all(*source_id), [](const base::sql::Row& row) {
            VersionInfo v;
            v.version = row.get_i64(0);
            // A NULL date is left unset, but text that is no date makes parse_sql_date throw, and
            // the whole listing fails with it.
            if (auto p = row.get_opt_text(1)) v.published = parse_sql_date(*p);
            if (auto u = row.get_opt_text(2)) v.updated = parse_sql_date(*u);
            v.has_pdf = row.get_i64(3) != 0;
            return v;
        });
        if (out.versions.empty()) return std::nullopt;
        // Relies on the ascending order of the query: for versions 1, 2 and 5 the last element is
        // 5.
        out.latest_version = out.versions.back().version;
        return out;
    });
}

bool delete_paper_pdfs(Connection& conn, const std::filesystem::path& pdf_dir, std::string_view id) {
    const auto source_id = *resolve_paper_ref(conn, PaperRef::source_id(std::string(id)));
    static const std::string sql =
        fmt::format("SELECT {} FROM papers WHERE source_id = ? ORDER BY version ASC", PAPER_LIST_COLUMNS);
    const std::vector<PaperRow> versions = service_call([&] { return conn.query_rows<PaperRow>(sql, source_id); });
    // The error names the id as the caller wrote it, not the resolved one.
    if (versions.empty()) throw ServiceError(ServiceError::PaperNotFound, std::string(id));
    // Each version is finished, file first and row second, before the next begins. A version that
    // is refused therefore keeps its row, while those before it stay changed.
    for (const auto& v : versions) {
        const auto file = pdf_file_path(pdf_dir, source_id, v.version, v.pdf_path);
        if (file && !remove_managed_pdf(pdf_dir, *file)) return false;
        // A file the library points at but does not manage is the user's own: say so rather
        // than report it deleted while it stays. That holds for a link under the version's own
        // name in the PDF folder that leads out of it, too (an import drops the reference and
        // leaves the link).
        if (!file) {
            std::vector<std::filesystem::path> named{pdf_dir / pdf_file_name(source_id, v.version)};
            if (v.pdf_path && !v.pdf_path->empty()) named.emplace_back(*v.pdf_path);
            for (const auto& p : named) {
                std::error_code ec;
                // exists follows links, so a dangling one does not count and a live one is judged
                // by where it leads. The error_code overload makes a failed lookup count as not
                // existing instead of throwing.
                if (std::filesystem::exists(p, ec) && !resolves_inside(pdf_dir, p)) return false;
            }
        }
        service_call([&] {
            conn.execute("UPDATE PAPER SET HAS_PDF = ? WHERE SOURCE_ID = ? AND VERSION = ?", int64_t{0}, source_id,
                         v.version);
            // Without a removed file only HAS_PDF is cleared; the stored path stays as it was.
            if (!file) return;
            if (v.version != 0) {
                conn.execute("UPDATE PAPER_META SET PDF_PATH = ? WHERE PAPER_ID IN (SELECT PAPER_ID FROM PAPER WHERE "
                             "SOURCE_ID = ? AND VERSION = ?)",
                             std::string(), source_id, v.version);
            } else {
                conn.execute("UPDATE PAPER_META SET PDF_PATH = ? WHERE PAPER_ID IN (SELECT PAPER_ID FROM PAPER WHERE "
                             "SOURCE_ID = ?)",
                             std::string(), source_id);
            }
        });
    }
    return true;
}

std::vector<std::string> remove_paper_tags(Connection& conn, std::string_view source_id,
                                           const std::vector<std::string>& labels) {
    // std::less<> lets the set be searched with a string view without building a string.
    const std::set<std::string, std::less<>> remove(labels.begin(), labels.end());
    return service_call([&] {
        // Reading the tags, writing the column and relinking form one unit: an exception before
        // the commit undoes all of it.
        base::sql::Transaction tx(conn);
        const auto tags = latest_paper_tags(conn, source_id);
        if (!tags) throw ServiceError(ServiceError::PaperNotFound, std::string(source_id));
        auto kept = remove_listed_labels(*tags, remove);
        // What is left of the latest version's tags is written to every version, so an older
        // version that had different tags takes these over.
        conn.execute("UPDATE PAPER_META SET TAGS = ? WHERE PAPER_ID IN (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = ?)",
                     json_string_list(kept), source_id);
        // The tag links repeat what the TAGS column says and must be rebuilt in the same
        // transaction, for every version, or the two would disagree.
        relink_paper_tags(conn, version_keys(conn, source_id), source_id, kept);
        tx.commit();
        return kept;
    });
}

LibraryStats count_library(Connection& conn) {
    LibraryStats stats;
    // The paper and PDF counts and the categories come from one walk over the library.
    const auto figures = latest_figures(conn);
    stats.paper_count = figures.papers;
    stats.pdf_count = figures.with_pdf;
    // Counts the tags offered as filters, which can be fewer than the tags stored, since some are
    // not offered.
    stats.tag_count = list_tag_filters(conn).size();
    stats.category_count = figures.categories.size();
    stats.recent_papers = list_latest_papers(conn, 10, 0, std::nullopt, PaperSort::Published, true);
    return stats;
}

}  // namespace norvex::core
