/*
 * Lists, finds and creates tags, and gathers the papers and projects under one label. Lookups by
 * label ignore ASCII case. New tags go through get_or_create_tag, which looks for the label before
 * it inserts; create_tag wraps that in a transaction, while get_or_create_tags opens none of its
 * own. READING_LIST_TAG is held back from the tag list and from find_tag by label, but not from
 * the other lookups.
 */
#include "core/storage/queries/tags.hpp"

#include <fmt/format.h>

#include "core/error/service_error.hpp"
#include "core/storage/queries/project_list.hpp"
#include "core/storage/queries/row_query.hpp"

namespace norvex::core {

using base::sql::Connection;

std::vector<TagCount> list_tags_with_counts(Connection& conn) {
    return service_call([&] {
        // The left joins keep tags without papers, at a count of 0. The CASE gives NULL for papers
        // that are not active, which COUNT skips, and DISTINCT on the root key counts a paper once
        // however many of its versions have the tag.
        auto& st = conn.cached(
            "SELECT t.TAG AS label, COUNT(DISTINCT CASE WHEN pr.STATUS = 'active' THEN p.SOURCE_FK END) AS paper_count "
            "FROM TAG t LEFT JOIN PAPER_TO_TAG ptt ON ptt.TAG_FK = t.TAG_FK LEFT JOIN PAPER p          ON p.PAPER_ID = "
            "ptt.PAPER_ID LEFT JOIN PAPER_ROOTS pr   ON pr.SOURCE_FK = p.SOURCE_FK WHERE t.TAG IS NOT NULL AND t.TAG "
            "<> ? COLLATE NOCASE GROUP BY t.TAG_FK ORDER BY t.TAG");
        return base::sql::all_rows(st.bind_all(READING_LIST_TAG), [](const base::sql::Row& row) {
            return TagCount{row.get_text("label"), row.get_i64("paper_count")};
        });
    });
}

// A lookup by id fills in the key and the label, which may be NULL. One by label returns the
// stored spelling and no key.
std::optional<FoundTag> find_tag(Connection& conn, const TagKey& key) {
    if (const auto* id = std::get_if<TagKey::Id>(&key.value)) {
        return service_call([&] {
            auto& st = conn.cached("SELECT TAG_FK, TAG FROM TAG WHERE TAG_FK = ?");
            return base::sql::first_row(st.bind_all(id->tag_fk), [](const base::sql::Row& row) {
                return FoundTag{row.get_i64(0), row.get_opt_text(1)};
            });
        });
    }
    const auto& label = std::get<TagKey::Label>(key.value).label;
    if (!label) return std::nullopt;
    const auto stored = query_value<std::string>(
        conn, "SELECT TAG FROM TAG WHERE TAG = ?1 COLLATE NOCASE AND TAG <> ?2 COLLATE NOCASE LIMIT 1", *label,
        READING_LIST_TAG);
    if (!stored) return std::nullopt;
    return FoundTag{std::nullopt, *stored};
}

TagDetail get_tag_detail(Connection& conn, std::string_view label) {
    TagDetail detail;
    const auto found = find_tag(conn, TagKey::label(std::string(label)));
    // Falls back to the caller's spelling when nothing is found, which includes the reading list
    // tag, as find_tag hides it.
    detail.label = found && found->label ? *found->label : std::string(label);
    // Formatted once, on first use. It searches the JSON tag list of each latest version, not the
    // link rows.
    static const std::string papers_sql = fmt::format(
        "SELECT {} FROM latest_papers WHERE tags IS NOT NULL AND EXISTS (SELECT 1 FROM json_each(latest_papers.tags) "
        "WHERE json_each.value = ? COLLATE NOCASE) ORDER BY published DESC, paper_id DESC",
        PAPER_LIST_COLUMNS);
    detail.papers = service_call([&] { return conn.query_rows<PaperRow>(papers_sql, label); });
    const auto project_ids = query_values<int64_t>(
        conn,
        "SELECT DISTINCT ptt.PROJECT_FK FROM PROJECT_TO_TAG ptt JOIN TAG t ON t.TAG_FK = ptt.TAG_FK WHERE t.TAG = ? "
        "COLLATE NOCASE ORDER BY ptt.PROJECT_FK",
        label);
    // Without a tagged project, detail.projects stays empty and no project list is read.
    if (!project_ids.empty()) {
        const auto rows = list_projects(conn, ProjectFilter{project_ids, std::nullopt});
        detail.projects = resolve_project_papers(conn, rows);
    }
    return detail;
}

std::optional<int64_t> tag_fk_for_label(Connection& conn, std::string_view label) {
    return query_value<int64_t>(conn, "SELECT TAG_FK FROM TAG WHERE TAG = ? COLLATE NOCASE LIMIT 1", label);
}

int64_t get_or_create_tag(Connection& conn, std::string_view label) {
    // The limit is in bytes, so a letter such as "é" uses up two in UTF-8.
    if (label.size() > TAG_LABEL_MAX_BYTES) throw ServiceError(ServiceError::Validation, "tag label exceeds maximum size");
    return service_call([&] {
        // With "graph" stored, asking for "Graph" returns its key and leaves the stored spelling
        // alone.
        if (auto found = tag_fk_for_label(conn, label)) return *found;
        conn.execute("INSERT INTO TAG (TAG) VALUES (?)", label);
        // Has to follow the insert directly, since another insert on this connection would change
        // the value.
        return conn.last_insert_rowid();
    });
}

std::vector<int64_t> get_or_create_tags(Connection& conn, const std::vector<std::string>& labels) {
    std::vector<int64_t> out;
    for (const auto& label : labels) {
        // Empty labels are skipped and repeats are kept, so positions need not line up with the
        // input: {"a", "", "A"} gives the same key twice.
        if (label.empty()) continue;
        out.push_back(get_or_create_tag(conn, label));
    }
    return out;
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
    // A project missing from the map has no tags. The list can be moved out because the map is
    // local.
    return it == tags.end() ? std::vector<std::string>{} : std::move(it->second);
}

}  // namespace norvex::core
