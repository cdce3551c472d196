/*
 * Records the TeX text fetched for a paper version, and answers which papers still need it and
 * from which URL it comes. A stored refresh sets DOWNLOADED_SOURCE, which takes the version out of
 * the pending count even when the text was empty. Outcomes that store nothing are returned with a
 * reason, while papers that cannot be served raise a ServiceError.
 */
#include "core/storage/queries/full_text.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/paper_rows.hpp"

namespace norvex::core {

using base::sql::Connection;

namespace {

// Counts characters rather than bytes: "héllo" is 6 bytes and gives 5. The loop ends because each
// call moves `pos` forward.
uint64_t code_points(std::string_view text) {
    uint64_t n = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        base::next_code_point(text, pos);
        ++n;
    }
    return n;
}

}  // namespace

FullTextRefresh refresh_full_text(Connection& conn, const FullTextUpdate& update) {
    return service_call([&] {
        if (update.text.empty()) {
            // A version that does not exist yields no row and so 0, which lets it fall through to
            // the PaperNotFound check below.
            const bool has_text =
                conn.query_value<int64_t>(
                        "SELECT full_text IS NOT NULL AND full_text != '' FROM papers WHERE source_id = ? AND version = ?",
                        update.source_id, update.version)
                    .value_or(0) != 0;
            if (has_text) {
                return FullTextRefresh{update.source_id, update.version, false, std::nullopt,
                                       "re-fetch produced no TeX; kept the text already indexed"};
            }
        }
        if (!query_paper_rows(conn, update.source_id, update.version)) {
            throw ServiceError(ServiceError::PaperNotFound, update.source_id);
        }
        base::sql::Transaction tx(conn);
        const auto paper_id = conn.query_value<int64_t>("SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = ? AND VERSION = ?",
                                                        update.source_id, update.version);
        if (paper_id) {
            conn.execute("UPDATE PAPER_META SET FULL_TEXT = ?, DOWNLOADED_SOURCE = 1 WHERE PAPER_ID = ?", update.text,
                         *paper_id);
        }
        tx.commit();
        // An empty text that got this far is reported as indexed with 0 characters.
        return FullTextRefresh{update.source_id, update.version, true, code_points(update.text), std::nullopt};
    });
}

FullTextRefresh already_indexed_refresh(const PaperRow& row) {
    return {row.source_id, row.version, false, std::nullopt, "source already indexed; pass force=true to re-fetch"};
}

// The returned view points into `row.url`, so the row must outlive it.
std::string_view tex_source_url(const PaperRow& row) {
    // The prefix test is case-sensitive: "ARXIV:2401.1" is refused.
    if (!row.source_id.starts_with("arxiv:")) {
        throw ServiceError(ServiceError::BadRequest,
                           fmt::format("TeX source is only published by arXiv; {} is not an arXiv paper", row.source_id));
    }
    // A missing URL becomes an empty view, so it meets the same refusal as a URL without "/pdf/".
    const std::string_view url = row.url ? std::string_view(*row.url) : std::string_view();
    if (url.find("/pdf/") != std::string_view::npos) return url;
    throw ServiceError(ServiceError::BadRequest,
                       fmt::format("{} has no arXiv PDF URL to derive a source tarball from", row.source_id));
}

int64_t count_full_text_pending(Connection& conn) {
    return service_call([&] {
        // Built once, on the first call.
        static const std::string sql = std::string("SELECT COUNT(*) ") + FULL_TEXT_PENDING_CLAUSE;
        return conn.query_value<int64_t>(sql).value_or(0);
    });
}

}  // namespace norvex::core
