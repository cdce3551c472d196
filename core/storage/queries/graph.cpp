#include "core/storage/queries/graph.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <span>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/facets.hpp"
#include "core/storage/queries/project_list.hpp"
#include "core/storage/queries/tags.hpp"
#include "core/storage/rows.hpp"

namespace norvex::core {

using base::sql::Connection;

namespace {

constexpr const char* kDefaultProjectColor = "#5b8dee";

// An author node: known from its first appearance in the author rows, written after the papers
// when its count is known.
struct AuthorNode {
    int64_t author_fk = 0;
    std::string label;
    std::string key;  // the lower-cased name, which every paper of the author lists
    uint64_t paper_count = 0;
};

struct TagNode {
    std::string label;
    uint64_t paper_count = 0;
};

// One edge, kept as the keys its two ends are written from: the paper's SOURCE_FK, and a tag
// node (its entry in the ordered tag table, which never moves) or an author node's slot.
struct Edge {
    int64_t source_fk = 0;
    const std::string* tag_key = nullptr;  // null for an author edge
    size_t author_slot = 0;
};

// The rows of a statement read one at a time, with the columns found by name once.
class RowCursor {
public:
    RowCursor(Connection& conn, const std::string& sql, std::span<const std::string_view> labels)
        : st_(conn.cached(sql)), scope_(st_.bind_all()), labels_(labels), at_(labels.size()) {}

    // Moves to the next row; false at the end.
    bool next() {
        if (!st_.step()) return false;
        if (!resolved_) {
            st_.row().positions_of(labels_, at_);
            resolved_ = true;
        }
        return true;
    }
    base::sql::Row row() const { return st_.row(); }
    int at(size_t label) const { return at_[label]; }

private:
    base::sql::Statement& st_;
    base::sql::StatementScope scope_;
    std::span<const std::string_view> labels_;
    std::vector<int> at_;
    bool resolved_ = false;
};

constexpr std::string_view kPaperColumns[] = {"source_fk", "source_id", "title", "category", "tags",
                                              "has_pdf",   "published", "url",   "doi",      "summary"};
enum PaperColumn { kFk, kSourceId, kTitle, kCategory, kTags, kHasPdf, kPublished, kUrl, kDoi, kSummary };

constexpr std::string_view kAuthorColumns[] = {"source_fk", "author_fk", "author_name"};
enum AuthorColumn { kAuthorSource, kAuthorFk, kAuthorName };

// A failure of a step whose result the papers need before they are read, kept so that it ends
// the build where it would have ended it had the steps run in their order (papers first: a
// stored tag list that cannot be read is the error a build reports before anything else).
class Deferred {
public:
    template <typename F>
    auto run(F&& f) -> std::optional<decltype(f())> {
        if (error_) return std::nullopt;
        try {
            return f();
        } catch (const ServiceError&) {
            error_ = std::current_exception();
            return std::nullopt;
        }
    }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::exception_ptr error_;
};

void write_text_list(base::JsonWriter& w, const std::vector<std::string>& texts) {
    w.begin_array();
    for (const auto& t : texts) w.value(t);
    w.end_array();
}

}  // namespace

// Each root's newest version from one pass over the (SOURCE_FK, VERSION) index, rather than a
// MAX(VERSION) lookup per root.
#define NEWEST_BY_ROOT "(SELECT SOURCE_FK, MAX(VERSION) AS v FROM PAPER GROUP BY SOURCE_FK) n"

const char* const GRAPH_PAPERS_SQL =
    "SELECT n.SOURCE_FK AS source_fk, r.SOURCE_ID AS source_id, p.TITLE AS title, p.CATEGORY AS category, m.TAGS AS "
    "tags, p.HAS_PDF AS has_pdf, m.PUBLISHED AS published, m.URL AS url, m.DOI AS doi, m.SUMMARY AS summary FROM "
    NEWEST_BY_ROOT " JOIN PAPER_ROOTS r ON r.SOURCE_FK = n.SOURCE_FK JOIN PAPER p ON p.SOURCE_FK = n.SOURCE_FK AND "
    "p.VERSION = n.v JOIN PAPER_META m ON m.PAPER_ID = p.PAPER_ID WHERE r.STATUS = 'active' ORDER BY n.SOURCE_FK";

const char* const GRAPH_AUTHORS_SQL =
    "SELECT n.SOURCE_FK AS source_fk, a.AUTHOR_FK AS author_fk, a.AUTHOR_FULL_NAME AS author_name FROM "
    NEWEST_BY_ROOT " JOIN PAPER_ROOTS r ON r.SOURCE_FK = n.SOURCE_FK JOIN PAPER p ON p.SOURCE_FK = n.SOURCE_FK AND "
    "p.VERSION = n.v JOIN PAPER_TO_AUTHOR pta ON pta.PAPER_ID = p.PAPER_ID JOIN AUTHOR a ON a.AUTHOR_FK = "
    "pta.AUTHOR_FK WHERE r.STATUS = 'active' AND a.AUTHOR_FULL_NAME IS NOT NULL ORDER BY n.SOURCE_FK, "
    "pta.AUTHOR_INDEX";

#undef NEWEST_BY_ROOT

const char* const GRAPH_AUTHOR_ROOTS_SQL =
    "SELECT pta.AUTHOR_FK, p.SOURCE_FK FROM PAPER_TO_AUTHOR pta JOIN PAPER p ON p.PAPER_ID = pta.PAPER_ID JOIN "
    "PAPER_ROOTS r ON r.SOURCE_FK = p.SOURCE_FK WHERE r.STATUS = 'active'";

namespace {

// The authors on more than one active paper, any version counting: those author_paper_counts
// gives a paper_count above 1. Read in one pass over the links; joining the view to the author
// rows instead cost three times the rows themselves.
std::unordered_set<int64_t> authors_of_several_papers(Connection& conn) {
    std::unordered_map<int64_t, std::pair<int64_t, bool>> first_root;  // AUTHOR_FK to (a root, another seen)
    std::unordered_set<int64_t> several;
    base::sql::each_row(conn.cached(GRAPH_AUTHOR_ROOTS_SQL).bind_all(), [&](const base::sql::Row& r) {
        const int64_t author = r.get_i64(0);
        const int64_t root = r.get_i64(1);
        auto [it, fresh] = first_root.try_emplace(author, root, false);
        if (!fresh && !it->second.second && it->second.first != root) {
            it->second.second = true;
            several.insert(author);
        }
    });
    return several;
}

}  // namespace

base::JsonText write_graph_view(Connection& conn, bool exclude_single_authors) {
    Deferred deferred;

    // Display labels by key; among labels equal but for case the last in byte order wins.
    std::unordered_map<std::string, std::string> label_of;
    if (auto labels = deferred.run([&] { return list_tag_filters(conn); })) {
        for (const auto& label : *labels) {
            const std::string t(base::trim(label));
            label_of.insert_or_assign(base::to_lower(t), t);
        }
    }

    // Active projects and the papers they hold.
    std::vector<ProjectRow> projects;
    std::unordered_map<int64_t, std::vector<int64_t>> projects_of;
    if (auto listed = deferred.run([&] { return list_projects(conn, ProjectFilter{std::nullopt, ProjectStatus::Active}); })) {
        projects = std::move(*listed);
        for (const auto& project : projects) {
            for (int64_t fk : project.source_fks) projects_of[fk].push_back(project.project_fk.value_or(0));
        }
    }

    std::vector<AuthorNode> authors;                  // in order of first appearance
    std::unordered_map<int64_t, size_t> author_slot;  // AUTHOR_FK to its place in `authors`
    std::map<std::string, TagNode> tag_table;         // by key
    std::unordered_map<std::string, std::pair<std::string, std::string>> trimmed_cache;  // raw to (trimmed, key)
    std::unordered_set<int64_t> on_graph;
    std::vector<Edge> edges;

    base::JsonWriter w;
    w.begin_object().key("papers").begin_array();
    // Database failures become ServiceError; a failure of the writer stays what it is, so the
    // route can tell a text it could not write from a library it could not read.
    try {
        RowCursor papers(conn, GRAPH_PAPERS_SQL, kPaperColumns);
        std::optional<std::unordered_set<int64_t>> kept_authors;
        if (exclude_single_authors) kept_authors = authors_of_several_papers(conn);
        RowCursor author_rows(conn, GRAPH_AUTHORS_SQL, kAuthorColumns);
        // Both statements run in SOURCE_FK order, so each paper's authors are the author rows
        // of its key, read as the papers go. Rows of a key without a paper still make their
        // authors known: the author list is in order of first appearance in these rows.
        bool more_authors = author_rows.next();
        std::vector<size_t> refs;  // author slots of the current key, each once
        std::optional<int64_t> refs_of;
        auto author_refs = [&](int64_t source_fk) -> const std::vector<size_t>& {
            if (refs_of == source_fk) return refs;  // the same key twice: the same authors
            refs.clear();
            refs_of = source_fk;
            while (more_authors) {
                const auto row = author_rows.row();
                const int64_t fk = row.get_i64(author_rows.at(kAuthorSource));
                if (fk > source_fk) break;
                const int64_t author_fk = row.get_i64(author_rows.at(kAuthorFk));
                if (kept_authors && !kept_authors->contains(author_fk)) {
                    more_authors = author_rows.next();
                    continue;
                }
                const auto [slot, fresh] = author_slot.emplace(author_fk, authors.size());
                if (fresh) {
                    std::string name = row.get_text(author_rows.at(kAuthorName));
                    std::string key = base::to_lower(name);
                    authors.push_back({author_fk, std::move(name), std::move(key), 0});
                }
                if (fk == source_fk && std::find(refs.begin(), refs.end(), slot->second) == refs.end()) {
                    refs.push_back(slot->second);
                }
                more_authors = author_rows.next();
            }
            return refs;
        };

        std::vector<std::string_view> tag_labels, tag_keys;
        std::vector<int64_t> project_ids;
        while (papers.next()) {
            const auto row = papers.row();
            const int64_t source_fk = row.get_i64(papers.at(kFk));
            const auto stored_tags = row.get_opt_text(papers.at(kTags));
            const std::vector<std::string> raw_tags =
                stored_tags ? parse_json_string_list(*stored_tags) : std::vector<std::string>{};
            const std::string id = std::to_string(source_fk);

            project_ids.clear();
            if (auto it = projects_of.find(source_fk); it != projects_of.end()) {
                project_ids = it->second;
                std::sort(project_ids.begin(), project_ids.end());
                project_ids.erase(std::unique(project_ids.begin(), project_ids.end()), project_ids.end());
                on_graph.insert(project_ids.begin(), project_ids.end());
            }

            tag_labels.clear();
            tag_keys.clear();
            for (const auto& raw : raw_tags) {
                auto cached = trimmed_cache.find(raw);
                if (cached == trimmed_cache.end()) {
                    std::string t(base::trim(raw));
                    std::string key = base::to_lower(t);
                    cached = trimmed_cache.emplace(raw, std::make_pair(std::move(t), std::move(key))).first;
                }
                const auto& [t, key] = cached->second;
                if (key.empty() || std::find(tag_keys.begin(), tag_keys.end(), key) != tag_keys.end()) continue;
                auto known = label_of.find(key);
                const std::string& label = known != label_of.end() ? known->second : t;
                auto entry = tag_table.try_emplace(key, TagNode{label, 0}).first;
                entry->second.paper_count += 1;
                edges.push_back({source_fk, &entry->first, 0});
                tag_labels.push_back(label);
                tag_keys.push_back(key);
            }

            auto published = row.get_opt_text(papers.at(kPublished));
            if (published && (published->empty() || *published == "0001-01-01")) published.reset();

            w.begin_object();
            w.key("id").value(id);
            w.key("source_fk").value(source_fk);
            w.key("source_id").value(row.get_text(papers.at(kSourceId)));
            w.key("label").value(row.get_opt_text(papers.at(kTitle)).value_or(""));
            w.key("category").value(row.get_opt_text(papers.at(kCategory)));
            w.key("tags").begin_array();
            for (auto label : tag_labels) w.value(label);
            w.end_array();
            w.key("tag_keys").begin_array();
            for (auto key : tag_keys) w.value(key);
            w.end_array();
            w.key("has_pdf").value(row.get_i64(papers.at(kHasPdf)) != 0);
            w.key("published").value(published);
            w.key("url").value(row.get_opt_text(papers.at(kUrl)));
            w.key("doi").value(row.get_opt_text(papers.at(kDoi)));
            w.key("summary").value(row.get_opt_text(papers.at(kSummary)));
            w.key("project_ids").begin_array();
            for (int64_t p : project_ids) w.value(p);
            w.end_array();
            w.key("author_keys").begin_array();
            for (size_t slot : author_refs(source_fk)) {
                AuthorNode& a = authors[slot];
                w.value(a.key);
                a.paper_count += 1;
                edges.push_back({source_fk, nullptr, slot});
            }
            w.end_array();
            w.end_object();
        }
        // Authors known only from rows after the last paper still count as seen; they have no
        // paper on the graph and are left out below like any other such author.
        author_refs(std::numeric_limits<int64_t>::max());
    } catch (const base::sql::SqlError& e) {
        throw ServiceError::from_sqlite(e);
    }
    w.end_array();
    deferred.rethrow();

    // Authors known only through papers that are not on the graph are left out.
    w.key("authors").begin_array();
    for (const auto& a : authors) {
        if (a.paper_count == 0) continue;
        const std::string fk = std::to_string(a.author_fk);
        w.begin_object();
        w.key("id").value("author::", fk);
        w.key("author_id").value(a.author_fk);
        w.key("label").value(a.label);
        w.key("paper_count").value(a.paper_count);
        w.end_object();
    }
    w.end_array();

    w.key("tags").begin_array();
    for (const auto& [key, tag] : tag_table) {
        w.begin_object();
        w.key("id").value("tag::", key);
        w.key("key").value(key);
        w.key("label").value(tag.label);
        w.key("paper_count").value(tag.paper_count);
        w.end_object();
    }
    w.end_array();

    w.key("edges").begin_array();
    for (const auto& e : edges) {
        const std::string source = std::to_string(e.source_fk);
        w.begin_object();
        w.key("source").value(source);
        if (e.tag_key != nullptr) {
            w.key("target").value("tag::", *e.tag_key);
        } else {
            w.key("target").value("author::", std::to_string(authors[e.author_slot].author_fk));
        }
        w.end_object();
    }
    w.end_array();
    edges = {};

    w.key("categories");
    write_text_list(w, list_categories(conn));

    std::sort(projects.begin(), projects.end(), [](const ProjectRow& a, const ProjectRow& b) {
        return a.project_fk.value_or(0) < b.project_fk.value_or(0);
    });
    w.key("projects").begin_array();
    for (const auto& project : projects) {
        const int64_t id = project.project_fk.value_or(0);
        w.begin_object();
        w.key("id").value(id);
        w.key("name").value(project.name);
        if (project.color) {
            w.key("color").value(fmt::format("#{:06x}", static_cast<uint32_t>(*project.color)));
        } else {
            w.key("color").value(kDefaultProjectColor);
        }
        w.key("tags").begin_array();
        for (const auto& tag : project.tags) {
            if (!base::ascii_iequals(tag, READING_LIST_TAG)) w.value(tag);
        }
        w.end_array();
        w.key("on_graph").value(on_graph.count(id) > 0);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return std::move(w).finish();
}

}  // namespace norvex::core
