/*
 * Answers the library's reads by paper, page, tag and id, and adds tags to a paper. A page takes
 * one of three ways: a walk for deep offsets, a remembered order where the connection has one, or
 * a statement built here from the sort, project and limit. Tagging is the one write; it reads,
 * merges and stores inside a single transaction, and its NotFound errors are renamed on the way
 * out.
 */
#include "core/storage/queries/library.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/in_list.hpp"
#include "core/storage/queries/latest.hpp"
#include "core/storage/queries/paper_rows.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/row_query.hpp"

namespace norvex::core {

using base::sql::Connection;

std::string order_by(PaperSort sort, bool descending) {
    const char* dir = descending ? "DESC" : "ASC";
    const char* column = "published";
    const char* lead = "";
    switch (sort) {
        // Descending needs no extra key: SQLite sorts NULL below all text, so the placeholder date
        // and then NULL come last by themselves. Ascending, the comparison gives 1 for 2020-05-01,
        // 0 for 0001-01-01 and NULL for NULL, and DESC puts them in that sequence.
        case PaperSort::Published:
            // Ascending needs undated papers pushed behind the dated ones explicitly; the
            // expression index on PAPER_META serves exactly this ordering.
            if (!descending) lead = "(published > '0001-01-01') DESC, ";
            break;
        case PaperSort::Added: column = "source_fk"; break;
        case PaperSort::Title: column = "title COLLATE NOCASE"; break;
    }
    // Both keys share one direction, so a single index can be read forwards or backwards for the
    // two orders.
    return fmt::format(" ORDER BY {}{} {}, paper_id {}", lead, column, dir, dir);
}

std::vector<PaperRow> list_latest_papers(Connection& conn, std::optional<int64_t> limit, int64_t offset,
                                         std::optional<int64_t> project, PaperSort sort, bool descending) {
    // Walks and remembered orders cover the whole library only, so a project's page goes to the
    // statement at whatever offset.
    if (!project && offset >= kWalkedPageOffset) return walk_latest_page(conn, limit, offset, sort, descending);
    // The first page reads as few rows as a remembered order would; later ones pass the rows before them.
    if (!project && offset > 0) {
        if (auto rows = remembered_latest_page(conn, limit, offset, sort, descending)) return std::move(*rows);
    }
    return service_call([&] {
        const bool by_meta = !project && sort == PaperSort::Published;
        std::string sql = fmt::format("SELECT {} FROM {}", PAPER_LIST_COLUMNS, by_meta ? LATEST_PAPERS_BY_META : "latest_papers");
        // Filled in the order the placeholders appear in the text: project, limit, offset.
        std::vector<base::sql::Value> params;
        if (project) {
            // IN rather than a join, so a paper linked twice to the project would still be listed
            // once.
            sql += " WHERE source_fk IN (SELECT SOURCE_FK FROM PROJECT_TO_PAPER WHERE PROJECT_FK = ?)";
            params.emplace_back(*project);
        }
        sql += order_by(sort, descending);
        if (limit) {
            sql += " LIMIT ? OFFSET ?";
            params.emplace_back(*limit);
            params.emplace_back(offset);
        } else if (offset != 0) {
            // SQLite has no OFFSET without LIMIT; -1 stands for no limit.
            sql += " LIMIT -1 OFFSET ?";
            params.emplace_back(offset);
        }
        auto& st = conn.cached(sql);
        base::sql::StatementScope scope(st.bind_values(params));
        std::vector<PaperRow> rows;
        // Growing a page row by row would move every record several times over.
        if (limit && *limit > 0) rows.reserve(static_cast<size_t>(std::min<int64_t>(*limit, 5000)));
        while (st.step()) rows.push_back(PaperRow::from_row(st.row()));
        return rows;
    });
}

std::optional<PaperRow> get_paper(Connection& conn, const PaperRef& ref) {
    if (const auto* s = std::get_if<PaperRef::SourceId>(&ref.value)) {
        return query_paper_rows(conn, resolve_source_id(conn, s->id), s->version);
    }
    if (const auto* p = std::get_if<PaperRef::PaperId>(&ref.value)) return read_paper_row(conn, p->paper_id);
    // The last alternative is taken without a test: std::get throws std::bad_variant_access should
    // the variant ever hold another kind.
    return query_paper_row_by_fk(conn, std::get<PaperRef::SourceFk>(ref.value).source_fk, std::nullopt);
}

void paper_not_found_for(const ServiceError& error, std::string_view source_id) {
    // Only NotFound is renamed; other kinds go on unchanged.
    if (error.kind() == ServiceError::NotFound) throw ServiceError(ServiceError::PaperNotFound, std::string(source_id));
    throw error;
}

namespace {

// The tag list of the paper's latest version; NotFound when it has none.
std::vector<std::string> latest_tags(Connection& conn, std::string_view source_id) {
    auto tags = latest_paper_tags(conn, source_id);
    // An empty optional means there is no latest version; an untagged paper gives an empty list
    // and passes.
    if (!tags) throw ServiceError(ServiceError::NotFound, fmt::format("paper {} not found", source_id));
    return std::move(*tags);
}

}  // namespace

std::vector<std::string> add_paper_tags(Connection& conn, std::string_view source_id,
                                        const std::vector<std::string>& tags) {
    try {
        return service_call([&] {
            // Opened before the read, so the merge and both writes stand or fall together; an
            // exception leaves without the commit.
            base::sql::Transaction tx(conn);
            auto merged = latest_tags(conn, source_id);
            // The search covers what was just appended, so repeats within `tags` drop out too: a,
            // c plus b, a, b, A gives a, c, b, A.
            for (const auto& tag : tags) {
                if (std::find(merged.begin(), merged.end(), tag) == merged.end()) merged.push_back(tag);
            }
            // All versions receive the latest version's merged list, which replaces whatever an
            // older version carried.
            conn.execute("UPDATE PAPER_META SET TAGS = ? WHERE PAPER_ID IN (SELECT PAPER_ID FROM PAPER WHERE "
                         "SOURCE_ID = ?)",
                         json_string_list(merged), source_id);
            relink_paper_tags(conn, version_keys(conn, source_id), source_id, merged);
            tx.commit();
            return merged;
        });
    } catch (const ServiceError& e) {
        paper_not_found_for(e, source_id);
    }
}

std::optional<std::string> full_text_for_version(Connection& conn, std::string_view source_id, int64_t version) {
    // The outer optional is empty when there is no such row, the inner one when the text is NULL;
    // value_or folds both into none.
    return query_value<std::optional<std::string>>(conn, "SELECT full_text FROM papers WHERE source_id = ? AND version = ?",
                                                   source_id, version)
        .value_or(std::nullopt);
}

std::vector<std::string> saved_source_ids(Connection& conn, const std::vector<std::string>& ids) {
    return service_call([&] {
        std::vector<std::string> found;
        std::set<std::string, std::less<>> seen;
        // DISTINCT works within one chunk's statement only, so `seen` drops an id that comes back
        // from two chunks. The result follows the rows as they are returned, not the order of
        // `ids`.
        query_in_chunks(conn, "SELECT DISTINCT source_id FROM papers WHERE source_id IN (", ")", ids,
                        [&](const base::sql::Row& row) {
                            auto id = row.get_text(0);
                            if (seen.insert(id).second) found.push_back(std::move(id));
                        });
        return found;
    });
}

std::vector<std::string> distinct_trimmed(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    std::set<std::string_view> seen;
    for (const auto& t : texts) {
        const auto trimmed = base::trim(t);
        // Blanks are dropped before they reach the set; of equal texts the first one is kept.
        if (trimmed.empty() || !seen.insert(trimmed).second) continue;
        out.emplace_back(trimmed);
    }
    return out;
}

}  // namespace norvex::core
