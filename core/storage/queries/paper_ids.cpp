/*
 * Translates between the ids callers hold for papers (source ids as text, version keys) and the
 * SOURCE_FK keys of PAPER_ROOTS, and keeps the links between papers and projects on top of that.
 * The resolving functions trim text ids first; resolve_source_id also tries known prefixes, while
 * resolve_source_fks, which takes a list, does not. Batch reads go through query_in_chunks and
 * leave out keys with no row, so callers must treat an absent entry as unknown.
 */
#include "core/storage/queries/paper_ids.hpp"

#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/in_list.hpp"
#include "core/storage/queries/paper_rows.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/row_query.hpp"

namespace norvex::core {

using base::sql::Connection;

namespace {
// Order is priority: when a bare id is stored under two prefixes, the earlier one wins.
constexpr const char* kPrefixes[] = {"arxiv:", "doi:", "openalex:", "local:"};
}

RootKeyMap lookup_roots_by_source_ids(Connection& conn, const std::vector<std::string>& ids) {
    return service_call([&] {
        RootKeyMap out;
        query_in_chunks(conn, "SELECT SOURCE_ID, SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID IN (", ")", ids,
                        [&](const base::sql::Row& row) { out[row.get_text(0)] = row.get_i64(1); });
        return out;
    });
}

std::string resolve_source_id(Connection& conn, std::string_view id) {
    const std::string trimmed(base::trim(id));
    std::vector<std::string> candidates{trimmed};
    // A bare 2401.00007 is tried as it stands, then as arxiv:2401.00007, doi:2401.00007 and so on;
    // an id with a colon is tried only as given.
    if (trimmed.find(':') == std::string::npos) {
        for (const char* prefix : kPrefixes) candidates.push_back(prefix + trimmed);
    }
    RootKeyMap found;
    try {
        found = lookup_roots_by_source_ids(conn, candidates);
    } catch (const ServiceError&) {
        // A failed lookup only means no stored form is known; the caller's own read reports
        // whatever is wrong with the database.
    }
    // Walks the candidates, not the map, because only their order carries the priority.
    for (const auto& c : candidates) {
        if (found.count(c)) return c;
    }
    // An unknown id comes back trimmed, so a result does not prove that the paper exists.
    return trimmed;
}

int64_t find_paper_by_source_id(Connection& conn, std::string_view id) {
    const auto canonical = resolve_source_id(conn, id);
    const auto root = get_paper_root(conn, canonical);
    if (!root) throw ServiceError(ServiceError::PaperNotFound, canonical);
    return root->source_fk;
}

std::optional<PaperRow> read_paper_row(Connection& conn, int64_t paper_id) {
    static const std::string sql = fmt::format("SELECT {} FROM papers WHERE paper_id = ?", PAPER_LIST_COLUMNS);
    return query_row<PaperRow>(conn, sql, paper_id);
}

std::optional<std::string> resolve_paper_ref(Connection& conn, const PaperRef& ref) {
    // This form yields an id even for an unknown paper, whereas a paper_id without a row gives
    // nothing.
    if (const auto* s = std::get_if<PaperRef::SourceId>(&ref.value)) return resolve_source_id(conn, s->id);
    if (const auto* p = std::get_if<PaperRef::PaperId>(&ref.value)) {
        auto row = read_paper_row(conn, p->paper_id);
        if (!row) return std::nullopt;
        return std::move(row->source_id);
    }
    return source_id_for_fk(conn, std::get<PaperRef::SourceFk>(ref.value).source_fk);
}

ResolvedRoots resolve_source_fks(Connection& conn, const std::vector<std::string>& ids) {
    // The pointers lead into ids, which outlives them, so a missing id is reported as the caller
    // wrote it.
    std::vector<std::pair<std::string, const std::string*>> pairs;
    std::set<std::string, std::less<>> seen;
    std::vector<std::string> trimmed;
    for (const auto& id : ids) {
        std::string t(base::trim(id));
        // Duplicates are judged after trimming, and the first spelling stays: with " a" and "a"
        // both unknown, missing holds only " a".
        if (!seen.insert(t).second) continue;
        trimmed.push_back(t);
        pairs.emplace_back(std::move(t), &id);
    }
    const auto found = lookup_roots_by_source_ids(conn, trimmed);
    ResolvedRoots out;
    for (const auto& [t, original] : pairs) {
        if (auto it = found.find(t); it != found.end()) {
            out.source_fks.push_back(it->second);
        } else {
            out.missing.push_back(*original);
        }
    }
    return out;
}

std::map<int64_t, std::string> source_ids_for_fks(Connection& conn, const std::vector<int64_t>& source_fks) {
    return service_call([&] {
        std::map<int64_t, std::string> out;
        query_in_chunks(conn, "SELECT SOURCE_FK, SOURCE_ID FROM PAPER_ROOTS WHERE SOURCE_FK IN (", ")", source_fks,
                        [&](const base::sql::Row& row) { out[row.get_i64(0)] = row.get_text(1); });
        return out;
    });
}

std::vector<std::string> save_papers_batch(Connection& conn, const std::vector<SourcePaper>& papers) {
    if (papers.empty()) return {};
    std::vector<std::string> ids;
    service_call([&] {
        // One transaction for the batch: an insert that throws skips the commit, so no paper of
        // the batch is kept.
        base::sql::Transaction tx(conn);
        for (const auto& paper : papers) insert_paper_tx(conn, paper);
        tx.commit();
    });
    std::set<std::string, std::less<>> seen;
    for (const auto& paper : papers) {
        // Two versions of one paper are both passed to the insert, but their shared id is returned
        // once, at its first place.
        if (seen.insert(paper.source_id).second) ids.push_back(paper.source_id);
    }
    return ids;
}

std::vector<std::string> add_papers_to_project(Connection& conn, int64_t project_fk,
                                               const std::vector<std::string>& ids) {
    // Checked first, so a bad project is reported even when no id resolves to a paper.
    require_active_project(conn, project_fk);
    auto resolved = resolve_source_fks(conn, ids);
    if (!resolved.source_fks.empty()) add_paper_to_project(conn, project_fk, resolved.source_fks);
    return std::move(resolved.missing);
}

// Drops the list of missing ids, so unknown papers pass without a sign; add_papers_to_project
// returns them.
void link_papers_to_project(Connection& conn, int64_t project_fk, const std::vector<std::string>& ids) {
    add_papers_to_project(conn, project_fk, ids);
}

void unlink_papers_from_project(Connection& conn, int64_t project_fk, const std::vector<int64_t>& source_fks) {
    if (source_fks.empty()) return;
    service_call([&] {
        // Prepared once and bound anew for each key; a paper that is not linked deletes nothing
        // and raises no error.
        auto st = conn.prepare("DELETE FROM PROJECT_TO_PAPER WHERE PROJECT_FK = ?1 AND SOURCE_FK = ?2");
        for (int64_t fk : source_fks) {
            st.bind_all(project_fk, fk);
            st.run();
        }
    });
}

std::map<int64_t, std::vector<int64_t>> project_fks_by_source_fks(Connection& conn,
                                                                  const std::vector<int64_t>& source_fks) {
    return service_call([&] {
        std::map<int64_t, std::vector<int64_t>> out;
        // The sort applies within one chunk. That is enough to list a paper's projects in link
        // order, since its rows come from the chunk that holds its key.
        query_in_chunks(conn, "SELECT SOURCE_FK, PROJECT_FK FROM PROJECT_TO_PAPER WHERE SOURCE_FK IN (",
                        ") ORDER BY PROJECT_TO_PAPER_FK", source_fks,
                        [&](const base::sql::Row& row) { out[row.get_i64(0)].push_back(row.get_i64(1)); });
        return out;
    });
}

std::vector<int64_t> project_fks_of_paper(Connection& conn, int64_t source_fk) {
    auto map = project_fks_by_source_fks(conn, {source_fk});
    auto it = map.find(source_fk);
    return it == map.end() ? std::vector<int64_t>{} : std::move(it->second);
}

std::vector<int64_t> remove_paper_from_all_projects(Connection& conn, int64_t source_fk) {
    return service_call([&] {
        base::sql::Transaction tx(conn);
        // Read inside the same transaction and before the delete, because afterwards the links
        // that tell the projects are gone.
        auto projects = project_fks_of_paper(conn, source_fk);
        if (!projects.empty()) conn.execute("DELETE FROM PROJECT_TO_PAPER WHERE SOURCE_FK = ?1", source_fk);
        tx.commit();
        return projects;
    });
}

}  // namespace norvex::core
