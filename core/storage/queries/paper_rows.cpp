#include "core/storage/queries/paper_rows.hpp"

#include <fmt/format.h>

#include "core/error/service_error.hpp"
#include "core/storage/queries/row_query.hpp"

namespace norvex::core {

using base::sql::Connection;

namespace {

// The versions of one paper are found by the text id, whose unique index with the version is
// what the views search by; the key is turned into it inside the statement.
constexpr const char* kRootSourceId = "(SELECT SOURCE_ID FROM PAPER_ROOTS WHERE SOURCE_FK = ?)";

bool is_latest(std::optional<int64_t> version) {
    return !version || *version == 0;
}

}  // namespace

std::optional<PaperRow> query_paper_rows(Connection& conn, std::string_view source_id,
                                         std::optional<int64_t> version) {
    static const std::string by_version =
        fmt::format("SELECT {} FROM papers WHERE source_id = ? AND version = ?", PAPER_LIST_COLUMNS);
    static const std::string latest = fmt::format("SELECT {} FROM latest_papers WHERE source_id = ?", PAPER_LIST_COLUMNS);
    if (is_latest(version)) return query_row<PaperRow>(conn, latest, source_id);
    return query_row<PaperRow>(conn, by_version, source_id, *version);
}

std::optional<PaperRow> query_paper_row_by_fk(Connection& conn, int64_t source_fk, std::optional<int64_t> version) {
    static const std::string by_version =
        fmt::format("SELECT {} FROM papers WHERE source_id = {} AND version = ?", PAPER_LIST_COLUMNS, kRootSourceId);
    static const std::string latest =
        fmt::format("SELECT {} FROM latest_papers WHERE source_id = {}", PAPER_LIST_COLUMNS, kRootSourceId);
    if (is_latest(version)) return query_row<PaperRow>(conn, latest, source_fk);
    return query_row<PaperRow>(conn, by_version, source_fk, *version);
}

std::optional<std::string> source_id_for_fk(Connection& conn, int64_t source_fk) {
    return query_value<std::string>(conn, "SELECT SOURCE_ID FROM PAPER_ROOTS WHERE SOURCE_FK = ?", source_fk);
}

}  // namespace norvex::core
