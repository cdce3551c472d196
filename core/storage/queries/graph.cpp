#include "core/storage/queries/graph.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/facets.hpp"
#include "core/storage/queries/project_list.hpp"
#include "core/storage/queries/tags.hpp"

namespace norvex::core {

using base::sql::Connection;

namespace {

constexpr const char* kDefaultProjectColor = "#5b8dee";

// One author of one paper: its place in the author list, where its node id and key live once.
struct AuthorRef {
    size_t slot = 0;
    int64_t author_fk = 0;
};

struct PaperTags {
    int64_t source_fk = 0;
    std::vector<std::string> stored;
};

}  // namespace

const char* const GRAPH_PAPERS_SQL =
    "SELECT r.SOURCE_FK AS source_fk, r.SOURCE_ID AS source_id, p.TITLE AS title, p.CATEGORY AS category, "
    "m.TAGS AS tags, p.HAS_PDF AS has_pdf, m.PUBLISHED AS published, m.URL AS url, m.DOI AS doi, m.SUMMARY AS "
    "summary FROM PAPER_ROOTS r JOIN PAPER p ON p.SOURCE_FK = r.SOURCE_FK JOIN PAPER_META m ON m.PAPER_ID = "
    "p.PAPER_ID WHERE p.VERSION = (SELECT MAX(VERSION) FROM PAPER WHERE SOURCE_FK = r.SOURCE_FK) AND r.STATUS "
    "= 'active' ORDER BY r.SOURCE_FK";

std::string graph_authors_sql(bool exclude_single_authors) {
    std::string sql =
        "SELECT r.SOURCE_FK AS source_fk, a.AUTHOR_FK AS author_fk, a.AUTHOR_FULL_NAME AS author_name FROM "
        "PAPER_ROOTS r JOIN PAPER p ON p.SOURCE_FK = r.SOURCE_FK JOIN PAPER_TO_AUTHOR pta ON pta.PAPER_ID = "
        "p.PAPER_ID JOIN AUTHOR a ON a.AUTHOR_FK = pta.AUTHOR_FK ";
    if (exclude_single_authors) {
        sql += "JOIN author_paper_counts apc ON apc.author_fk = a.AUTHOR_FK AND apc.paper_count > 1 ";
    }
    sql += "WHERE p.VERSION = (SELECT MAX(VERSION) FROM PAPER WHERE SOURCE_FK = r.SOURCE_FK) AND r.STATUS = "
           "'active' AND a.AUTHOR_FULL_NAME IS NOT NULL ORDER BY r.SOURCE_FK, pta.AUTHOR_INDEX";
    return sql;
}

base::Json GraphView::to_json() const {
    base::Json out = base::Json::object();
    base::Json& jp = out["papers"] = base::Json::array();
    for (const auto& p : papers) {
        base::Json j = base::Json::object();
        j["id"] = p.id;
        j["source_fk"] = p.source_fk;
        j["source_id"] = p.source_id;
        j["label"] = p.label;
        j["category"] = base::json_or_null(p.category);
        j["tags"] = p.tags;
        j["tag_keys"] = p.tag_keys;
        j["has_pdf"] = p.has_pdf;
        j["published"] = base::json_or_null(p.published);
        j["url"] = base::json_or_null(p.url);
        j["doi"] = base::json_or_null(p.doi);
        j["summary"] = base::json_or_null(p.summary);
        j["project_ids"] = p.project_ids;
        j["author_keys"] = p.author_keys;
        jp.push_back(std::move(j));
    }
    base::Json& ja = out["authors"] = base::Json::array();
    for (const auto& a : authors) {
        ja.push_back({{"id", a.id}, {"author_id", a.author_id}, {"label", a.label}, {"paper_count", a.paper_count}});
    }
    base::Json& jt = out["tags"] = base::Json::array();
    for (const auto& t : tags) {
        jt.push_back({{"id", t.id}, {"key", t.key}, {"label", t.label}, {"paper_count", t.paper_count}});
    }
    base::Json& je = out["edges"] = base::Json::array();
    for (const auto& e : edges) je.push_back({{"source", e.source}, {"target", e.target}});
    out["categories"] = categories;
    base::Json& jr = out["projects"] = base::Json::array();
    for (const auto& p : projects) {
        jr.push_back({{"id", p.id}, {"name", p.name}, {"color", p.color}, {"tags", p.tags}, {"on_graph", p.on_graph}});
    }
    return out;
}

GraphView build_graph_view(Connection& conn, bool exclude_single_authors) {
    GraphView view;
    std::vector<PaperTags> paper_tags;

    // 1. One row per active paper, from its latest version.
    service_call([&] {
        auto& st = conn.cached(GRAPH_PAPERS_SQL);
        base::sql::StatementScope scope(st.bind_all());
        int i_fk = -1, i_id = 0, i_title = 0, i_category = 0, i_tags = 0, i_pdf = 0, i_published = 0, i_url = 0,
            i_doi = 0, i_summary = 0;
        while (st.step()) {
            const auto row = st.row();
            if (i_fk < 0) {
                i_fk = row.index_of("source_fk");
                i_id = row.index_of("source_id");
                i_title = row.index_of("title");
                i_category = row.index_of("category");
                i_tags = row.index_of("tags");
                i_pdf = row.index_of("has_pdf");
                i_published = row.index_of("published");
                i_url = row.index_of("url");
                i_doi = row.index_of("doi");
                i_summary = row.index_of("summary");
            }
            GraphPaper p;
            p.source_fk = row.get_i64(i_fk);
            p.source_id = row.get_text(i_id);
            p.label = row.get_opt_text(i_title).value_or("");
            p.category = row.get_opt_text(i_category);
            const auto tags = row.get_opt_text(i_tags);
            p.has_pdf = row.get_i64(i_pdf) != 0;
            p.published = row.get_opt_text(i_published);
            if (p.published && (p.published->empty() || *p.published == "0001-01-01")) p.published.reset();
            p.url = row.get_opt_text(i_url);
            p.doi = row.get_opt_text(i_doi);
            p.summary = row.get_opt_text(i_summary);
            paper_tags.push_back({p.source_fk, tags ? parse_json_string_list(*tags) : std::vector<std::string>{}});
            view.papers.push_back(std::move(p));
        }
    });

    // 2. Display labels by key; among labels equal but for case the last in byte order wins.
    std::unordered_map<std::string, std::string> label_of;
    for (const auto& label : list_tag_filters(conn)) {
        const std::string t(base::trim(label));
        label_of.insert_or_assign(base::to_lower(t), t);
    }

    // 3. Active projects and the papers they hold.
    const auto projects = list_projects(conn, ProjectFilter{std::nullopt, ProjectStatus::Active});
    std::unordered_map<int64_t, std::vector<int64_t>> projects_of;
    for (const auto& project : projects) {
        for (int64_t fk : project.source_fks) projects_of[fk].push_back(project.project_fk.value_or(0));
    }

    // 4. Authors of the latest versions, in author order, each once per paper.
    std::unordered_map<int64_t, std::vector<AuthorRef>> authors_of;
    std::unordered_map<int64_t, size_t> author_slot;  // AUTHOR_FK to its place in view.authors
    std::vector<std::string> author_keys;             // lower-cased once per author, by slot
    service_call([&] {
        auto& st = conn.cached(graph_authors_sql(exclude_single_authors));
        base::sql::StatementScope scope(st.bind_all());
        int i_source = -1, i_author = 0, i_name = 0;
        while (st.step()) {
            const auto row = st.row();
            if (i_source < 0) {
                i_source = row.index_of("source_fk");
                i_author = row.index_of("author_fk");
                i_name = row.index_of("author_name");
            }
            const int64_t source_fk = row.get_i64(i_source);
            const int64_t author_fk = row.get_i64(i_author);
            const auto [slot, fresh] = author_slot.emplace(author_fk, view.authors.size());
            if (fresh) {
                std::string name = row.get_text(i_name);
                author_keys.push_back(base::to_lower(name));
                view.authors.push_back({fmt::format("author::{}", author_fk), author_fk, std::move(name), 0});
            }
            auto& refs = authors_of[source_fk];
            const bool seen = std::any_of(refs.begin(), refs.end(), [&](const AuthorRef& r) { return r.author_fk == author_fk; });
            if (!seen) refs.push_back({slot->second, author_fk});
        }
    });

    // 5. Tags, authors and projects of each paper, with the edges in paper order.
    std::map<std::string, std::pair<std::string, uint64_t>> tag_table;
    std::unordered_map<std::string, std::pair<std::string, std::string>> trimmed_cache;  // raw to (trimmed, key)
    std::vector<uint64_t> author_counts(view.authors.size(), 0);
    std::unordered_set<int64_t> on_graph;
    {
        // At most one edge per stored tag and per author link: the list never moves while it grows.
        size_t most = 0;
        for (const auto& t : paper_tags) most += t.stored.size();
        for (const auto& [fk, refs] : authors_of) most += refs.size();
        view.edges.reserve(most);
    }
    for (size_t i = 0; i < view.papers.size(); ++i) {
        GraphPaper& p = view.papers[i];
        p.id = std::to_string(p.source_fk);
        if (auto it = projects_of.find(p.source_fk); it != projects_of.end()) {
            p.project_ids = it->second;
            std::sort(p.project_ids.begin(), p.project_ids.end());
            p.project_ids.erase(std::unique(p.project_ids.begin(), p.project_ids.end()), p.project_ids.end());
            on_graph.insert(p.project_ids.begin(), p.project_ids.end());
        }
        for (const auto& raw : paper_tags[i].stored) {
            auto cached = trimmed_cache.find(raw);
            if (cached == trimmed_cache.end()) {
                std::string t(base::trim(raw));
                std::string key = base::to_lower(t);
                cached = trimmed_cache.emplace(raw, std::make_pair(std::move(t), std::move(key))).first;
            }
            const auto& [t, key] = cached->second;
            if (key.empty() || std::find(p.tag_keys.begin(), p.tag_keys.end(), key) != p.tag_keys.end()) continue;
            auto known = label_of.find(key);
            const std::string& label = known != label_of.end() ? known->second : t;
            auto entry = tag_table.try_emplace(key, label, 0).first;
            entry->second.second += 1;
            view.edges.push_back({p.id, "tag::" + key});
            p.tags.push_back(label);
            p.tag_keys.push_back(key);
        }
        if (auto it = authors_of.find(p.source_fk); it != authors_of.end()) {
            for (const auto& ref : it->second) {
                p.author_keys.push_back(author_keys[ref.slot]);
                author_counts[ref.slot] += 1;
                view.edges.push_back({p.id, view.authors[ref.slot].id});
            }
        }
    }

    // 6. Authors known only through papers that are not on the graph go.
    std::vector<GraphAuthor> authors;
    authors.reserve(view.authors.size());
    for (size_t i = 0; i < view.authors.size(); ++i) {
        if (author_counts[i] == 0) continue;
        view.authors[i].paper_count = author_counts[i];
        authors.push_back(std::move(view.authors[i]));
    }
    view.authors = std::move(authors);

    // 7.
    view.tags.reserve(tag_table.size());
    for (auto& [key, entry] : tag_table) {
        view.tags.push_back({"tag::" + key, key, std::move(entry.first), entry.second});
    }

    // 8.
    for (const auto& project : projects) {
        GraphProject gp;
        gp.id = project.project_fk.value_or(0);
        gp.name = project.name;
        gp.color = project.color ? fmt::format("#{:06x}", static_cast<uint32_t>(*project.color)) : kDefaultProjectColor;
        for (const auto& tag : project.tags) {
            if (!base::ascii_iequals(tag, READING_LIST_TAG)) gp.tags.push_back(tag);
        }
        gp.on_graph = on_graph.count(gp.id) > 0;
        view.projects.push_back(std::move(gp));
    }
    std::sort(view.projects.begin(), view.projects.end(),
              [](const GraphProject& a, const GraphProject& b) { return a.id < b.id; });

    // 9.
    view.categories = list_categories(conn);
    return view;
}

}  // namespace norvex::core
