#include "core/storage/queries/tags.hpp"

#include <fmt/format.h>

#include "core/error/service_error.hpp"
#include "core/storage/queries/project_list.hpp"

namespace norvex::core {

using base::sql::Connection;

std::vector<TagCount> list_tags_with_counts(Connection& conn) {
    return service_call([&] {
        auto& st = conn.cached(
            "SELECT t.TAG AS label, COUNT(DISTINCT CASE WHEN pr.STATUS = 'active' THEN p.SOURCE_FK END) AS paper_count "
            "FROM TAG t LEFT JOIN PAPER_TO_TAG ptt ON ptt.TAG_FK = t.TAG_FK LEFT JOIN PAPER p          ON p.PAPER_ID = "
            "ptt.PAPER_ID LEFT JOIN PAPER_ROOTS pr   ON pr.SOURCE_FK = p.SOURCE_FK WHERE t.TAG IS NOT NULL AND t.TAG "
            "<> ? COLLATE NOCASE GROUP BY t.TAG_FK ORDER BY t.TAG");
        st.bind_all(READING_LIST_TAG);
        std::vector<TagCount> out;
        while (st.step()) {
            const auto row = st.row();
            out.push_back({row.get_text("label"), row.get_i64("paper_count")});
        }
        return out;
    });
}

std::optional<FoundTag> find_tag(Connection& conn, const TagKey& key) {
    if (const auto* id = std::get_if<TagKey::Id>(&key.value)) {
        return service_call([&]() -> std::optional<FoundTag> {
            auto& st = conn.cached("SELECT TAG_FK, TAG FROM TAG WHERE TAG_FK = ?");
            st.bind_all(id->tag_fk);
            if (!st.step()) return std::nullopt;
            FoundTag out{st.row().get_i64(0), st.row().get_opt_text(1)};
            st.reset();
            return out;
        });
    }
    const auto& label = std::get<TagKey::Label>(key.value).label;
    if (!label) return std::nullopt;
    return service_call([&]() -> std::optional<FoundTag> {
        auto& st = conn.cached("SELECT TAG FROM TAG WHERE TAG = ?1 COLLATE NOCASE AND TAG <> ?2 COLLATE NOCASE LIMIT 1");
        st.bind_all(*label, READING_LIST_TAG);
        if (!st.step()) return std::nullopt;
        FoundTag out{std::nullopt, st.row().get_text(0)};
        st.reset();
        return out;
    });
}

TagDetail get_tag_detail(Connection& conn, std::string_view label) {
    TagDetail detail;
    const auto found = find_tag(conn, TagKey::label(std::string(label)));
    detail.label = found && found->label ? *found->label : std::string(label);
    std::vector<int64_t> project_ids;
    service_call([&] {
        static const std::string papers_sql = fmt::format(
            "SELECT {} FROM latest_papers WHERE tags IS NOT NULL AND EXISTS (SELECT 1 FROM json_each(latest_papers.tags) "
            "WHERE json_each.value = ? COLLATE NOCASE) ORDER BY published DESC, paper_id DESC",
            PAPER_LIST_COLUMNS);
        auto& papers = conn.cached(papers_sql);
        papers.bind_all(label);
        while (papers.step()) detail.papers.push_back(PaperRow::from_row(papers.row()));

        auto& projects = conn.cached(
            "SELECT DISTINCT ptt.PROJECT_FK FROM PROJECT_TO_TAG ptt JOIN TAG t ON t.TAG_FK = ptt.TAG_FK WHERE t.TAG = ? "
            "COLLATE NOCASE ORDER BY ptt.PROJECT_FK");
        projects.bind_all(label);
        while (projects.step()) project_ids.push_back(projects.row().get_i64(0));
    });
    if (!project_ids.empty()) {
        const auto rows = list_projects(conn, ProjectFilter{project_ids, std::nullopt});
        detail.projects = resolve_project_papers(conn, rows);
    }
    return detail;
}

int64_t create_tag(Connection& conn, std::string_view label) {
    return service_call([&] {
        base::sql::Transaction tx(conn);
        const int64_t tag_fk = get_or_create_tag(conn, label);
        tx.commit();
        return tag_fk;
    });
}

std::vector<std::string> project_tags(Connection& conn, int64_t project_fk) {
    auto tags = load_project_tags(conn, {project_fk});
    auto it = tags.find(project_fk);
    return it == tags.end() ? std::vector<std::string>{} : std::move(it->second);
}

}  // namespace norvex::core
