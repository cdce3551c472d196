/*
 * Turns a filter into one WHERE condition, reads and decodes the matching projects, then attaches
 * their papers and tags from separate queries. The project key ties these steps together: keys are
 * gathered from the rows, passed to a loader, and used to look up its map, so a project with no
 * links ends up with an empty list. Resolving papers to source ids is a further step over rows
 * that already carry their SOURCE_FKs.
 */
#include "core/storage/queries/project_list.hpp"

#include <set>

#include <fmt/format.h>

#include "core/error/service_error.hpp"
#include "core/storage/queries/in_list.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/queries/project_records.hpp"

namespace norvex::core {

using base::sql::Connection;

std::vector<ProjectRow> list_projects(Connection& conn, const ProjectFilter& filter) {
    std::optional<SqlCondition> id_cond;
    // An empty id list adds no condition, so it selects projects of any id rather than none.
    if (filter.ids && !filter.ids->empty()) {
        id_cond = SqlCondition{"PROJECT_FK IN (" + in_list_placeholders(filter.ids->size()) + ")", {}};
        for (int64_t id : *filter.ids) id_cond->params.emplace_back(id);
    }
    std::optional<SqlCondition> status_cond;
    if (filter.status) status_cond = SqlCondition{"STATUS = ?", {std::string(project_status_word(*filter.status))}};
    std::optional<SqlCondition> cond;
    if (id_cond && status_cond) {
        // Placeholders are positional, so the status value must follow the ids, just as its text
        // does. Ids 1, 3, 7 with Active give "(PROJECT_FK IN (?,?,?) AND STATUS = ?)" bound to 1,
        // 3, 7, "active".
        cond = SqlCondition{"(" + id_cond->text + " AND " + status_cond->text + ")", std::move(id_cond->params)};
        cond->params.push_back(std::move(status_cond->params.front()));
    } else if (id_cond) {
        cond = std::move(id_cond);
    } else if (status_cond) {
        cond = std::move(status_cond);
    }
    auto projects = select_project_rows(conn, cond);
    attach_project_tags(conn, projects);
    return projects;
}

std::vector<ProjectRow> select_project_rows(Connection& conn, const std::optional<SqlCondition>& condition) {
    return service_call([&] {
        std::string sql = fmt::format("SELECT {}", PROJECT_COLUMNS);
        if (condition) sql += " WHERE " + condition->text;
        auto st = conn.prepare(sql);
        st.bind_values(condition ? condition->params : std::vector<base::sql::Value>{});
        // Rows are collected raw first so that the papers of all of them can be loaded with one
        // call instead of one per project.
        const std::vector<RawProjectRow> raws = base::sql::all_rows(st, ProjectRow::from_row);
        std::vector<int64_t> keys;
        keys.reserve(raws.size());
        for (const auto& r : raws) keys.push_back(r.project_fk);
        auto papers = load_project_source_fks(conn, keys);
        std::vector<ProjectRow> out;
        out.reserve(raws.size());
        for (const auto& raw : raws) {
            auto row = finish_project_row(raw);
            if (auto it = papers.find(raw.project_fk); it != papers.end()) row.source_fks = it->second;
            out.push_back(std::move(row));
        }
        return out;
    });
}

std::map<int64_t, std::vector<std::string>> load_project_tags(Connection& conn,
                                                              const std::vector<int64_t>& project_fks) {
    return service_call([&] {
        std::map<int64_t, std::vector<std::string>> out;
        query_in_chunks(conn,
                        "SELECT DISTINCT ptt.PROJECT_FK, t.TAG_FK, t.TAG FROM TAG t JOIN PROJECT_TO_TAG ptt ON "
                        "ptt.TAG_FK = t.TAG_FK WHERE ptt.PROJECT_FK IN (",
                        ") ORDER BY t.TAG", project_fks, [&](const base::sql::Row& row) {
                            // A tag row with a NULL label creates no map entry, so a project whose
                            // tags are all unlabelled is absent too.
                            auto tag = row.get_opt_text(2);
                            if (tag) out[row.get_i64(0)].push_back(std::move(*tag));
                        });
        return out;
    });
}

void attach_project_tags(Connection& conn, std::vector<ProjectRow>& projects) {
    std::vector<int64_t> keys;
    keys.reserve(projects.size());
    // A row without a key puts 0 in the query, but the loop below skips the lookup for it and
    // leaves its tags empty.
    for (const auto& p : projects) keys.push_back(p.project_fk.value_or(0));
    auto tags = load_project_tags(conn, keys);
    for (auto& p : projects) {
        auto it = p.project_fk ? tags.find(*p.project_fk) : tags.end();
        // Assigned even when nothing was found, so tags already in the row are replaced, not added
        // to.
        p.tags = it == tags.end() ? std::vector<std::string>{} : it->second;
    }
}

std::vector<ProjectPapers> resolve_project_papers(Connection& conn, const std::vector<ProjectRow>& projects) {
    std::vector<int64_t> fks;
    std::set<int64_t> seen;
    for (const auto& p : projects) {
        for (int64_t fk : p.source_fks) {
            // A paper shared by several projects is asked for once.
            if (seen.insert(fk).second) fks.push_back(fk);
        }
    }
    const auto ids = source_ids_for_fks(conn, fks);
    std::vector<ProjectPapers> out;
    out.reserve(projects.size());
    for (const auto& p : projects) {
        ProjectPapers resolved{p, {}};
        // Walking the project's own list, not the map, keeps membership order: 12, 10, 99 with no
        // root for 99 gives the ids of 12 and 10.
        for (int64_t fk : p.source_fks) {
            if (auto it = ids.find(fk); it != ids.end()) resolved.source_ids.push_back(it->second);
        }
        out.push_back(std::move(resolved));
    }
    return out;
}

SqlCondition status_filter_clause(std::string_view status) {
    return {"STATUS = ?", {base::sql::Value(std::string(status))}};
}

}  // namespace norvex::core
