/*
 * Checks the streamed graph answer in two ways: against a plain in-memory builder in the nested
 * reference namespace, and against expectations written by hand for small libraries. The reference
 * path runs build, which fills a GraphView in passes over SQL rows and the tag and project lists,
 * then to_json and base::to_compact. Its text is compared with that of write_graph_view as a
 * string, so key order, list order and number format count as much as the values. Tests that look
 * at single fields parse the answer through the GraphTest fixture instead. The last tests damage
 * stored rows and check which failure ends the build, with rows handed over one paper at a time
 * and in large batches.
 */
#include "core/storage/queries/graph.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/facets.hpp"
#include "core/storage/queries/mixed_library_test_support.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/project_list.hpp"
#include "core/storage/queries/query_test_support.hpp"
#include "core/storage/queries/store_test_fixture.hpp"
#include "core/storage/queries/tags.hpp"
#include "core/storage/rows.hpp"

namespace norvex::core {
namespace {

using testing::error_of;

// The graph as it was built before the answer was written while reading: every node and edge
// held as a value, the answer made from them at the end. The streamed answer must equal it
// byte for byte.
namespace reference {

using base::sql::Connection;

// Filled in two passes: the row loop of step 1 in build sets the stored columns, and step 5 adds
// the id, the projects, the tags and the author keys. Until step 5 has run, those fields are
// empty.
struct GraphPaper {
    std::string id;  // the decimal source_fk
    int64_t source_fk = 0;
    std::string source_id;
    std::string label;
    std::optional<std::string> category;
    std::vector<std::string> tags;
    std::vector<std::string> tag_keys;  // trimmed, lower-cased; parallel to `tags`
    bool has_pdf = false;
    std::optional<std::string> published;  // none for the "no date" placeholder
    std::optional<std::string> url;
    std::optional<std::string> doi;
    std::optional<std::string> summary;
    std::vector<int64_t> project_ids;     // active projects holding it, ascending
    std::vector<std::string> author_keys;  // lower-cased full names, in author order
};

// Created with a count of 0 when the author first turns up in the rows. Step 6 of build sets the
// count or drops the author.
struct GraphAuthor {
    std::string id;  // "author::<AUTHOR_FK>"
    int64_t author_id = 0;
    std::string label;
    uint64_t paper_count = 0;
};

struct GraphTag {
    std::string id;  // "tag::<key>"
    std::string key;
    std::string label;
    // Counts papers, not stored tags: a key repeated within one paper's list is skipped before it
    // is counted.
    uint64_t paper_count = 0;
};

// Both ends are node ids: the source is a paper's id, the target a "tag::" or "author::" id.
struct GraphEdge {
    std::string source;
    std::string target;
};

struct GraphProject {
    int64_t id = 0;
    std::string name;
    std::string color;  // "#rrggbb"
    std::vector<std::string> tags;
    // True when at least one paper in the answer belongs to the project; holding papers that are
    // not on the graph does not count.
    bool on_graph = false;
};

struct GraphView {
    std::vector<GraphPaper> papers;    // by source_fk
    std::vector<GraphAuthor> authors;  // in order of first appearance
    std::vector<GraphTag> tags;        // by key
    std::vector<GraphEdge> edges;      // paper to tag, then paper to author, paper by paper
    std::vector<std::string> categories;
    std::vector<GraphProject> projects;  // active ones, by id

};

// Shown for a project whose stored colour is NULL.
constexpr const char* kDefaultProjectColor = "#5b8dee";

// One author of one paper: its place in the author list, where its node id and key live once.
struct AuthorRef {
    // Index into view.authors, author_keys and author_counts alike. It stops matching view.authors
    // once step 6 of build has removed entries.
    size_t slot = 0;
    int64_t author_fk = 0;
};

// The tag texts as stored, neither trimmed nor freed of duplicates. build keeps these parallel to
// view.papers, so entry i belongs to paper i.
struct PaperTags {
    int64_t source_fk = 0;
    std::vector<std::string> stored;
};

// The latest version is chosen from PAPER alone, and the inner join to PAPER_META comes on top of
// that. A paper whose latest version has no metadata row therefore drops out, and an older version
// that has one does not take its place.
const char* const kPapersSql =
    "SELECT r.SOURCE_FK AS source_fk, r.SOURCE_ID AS source_id, p.TITLE AS title, p.CATEGORY AS category, "
    "m.TAGS AS tags, p.HAS_PDF AS has_pdf, m.PUBLISHED AS published, m.URL AS url, m.DOI AS doi, m.SUMMARY AS "
    "summary FROM PAPER_ROOTS r JOIN PAPER p ON p.SOURCE_FK = r.SOURCE_FK JOIN PAPER_META m ON m.PAPER_ID = "
    "p.PAPER_ID WHERE p.VERSION = (SELECT MAX(VERSION) FROM PAPER WHERE SOURCE_FK = r.SOURCE_FK) AND r.STATUS "
    "= 'active' ORDER BY r.SOURCE_FK";

// Does not join PAPER_META, so it can return authors of papers that kPapersSql leaves out; step 6
// of build removes those that have no other paper. The ordering decides both the author order
// within a paper and the order in which authors first appear.
std::string authors_sql(bool exclude_single_authors) {
    std::string sql =
        "SELECT r.SOURCE_FK AS source_fk, a.AUTHOR_FK AS author_fk, a.AUTHOR_FULL_NAME AS author_name FROM "
        "PAPER_ROOTS r JOIN PAPER p ON p.SOURCE_FK = r.SOURCE_FK JOIN PAPER_TO_AUTHOR pta ON pta.PAPER_ID = "
        "p.PAPER_ID JOIN AUTHOR a ON a.AUTHOR_FK = pta.AUTHOR_FK ";
    // The inner join drops links of authors counted with one paper or missing from
    // author_paper_counts. The count tested is the one held there, not the paper_count that build
    // works out later.
    if (exclude_single_authors) {
        sql += "JOIN author_paper_counts apc ON apc.author_fk = a.AUTHOR_FK AND apc.paper_count > 1 ";
    }
    sql += "WHERE p.VERSION = (SELECT MAX(VERSION) FROM PAPER WHERE SOURCE_FK = r.SOURCE_FK) AND r.STATUS = "
           "'active' AND a.AUTHOR_FULL_NAME IS NOT NULL ORDER BY r.SOURCE_FK, pta.AUTHOR_INDEX";
    return sql;
}

// The order of the assignments is the key order of the printed text, which the tests compare byte
// for byte, so moving a line here changes the expected answer.
base::Json to_json(const GraphView& view) {
    const auto& papers = view.papers;
    const auto& authors = view.authors;
    const auto& tags = view.tags;
    const auto& edges = view.edges;
    const auto& categories = view.categories;
    const auto& projects = view.projects;
    base::Json out = base::Json::object();
    // Each list is filled through its reference before the next key is added to out, so no
    // reference is used after out has grown.
    base::Json& jp = out["papers"] = base::Json::array();
    for (const auto& p : papers) {
        base::Json j = base::Json::object();
        j["id"] = p.id;
        j["source_fk"] = p.source_fk;
        j["source_id"] = p.source_id;
        j["label"] = p.label;
        // An absent value is written as null under its key; the key itself stays in the object.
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

// Reads papers, labels, projects and author links one after the other, then joins them in memory
// by source_fk in step 5. The order matters: step 5 needs the lookup tables of steps 2 to 4, step
// 6 the author counts of step 5, and step 8 its set of projects on the graph.
GraphView build(Connection& conn, bool exclude_single_authors) {
    GraphView view;
    std::vector<PaperTags> paper_tags;

    // 1. One row per active paper, from its latest version.
    service_call([&] {
        auto& st = conn.cached(kPapersSql);
        base::sql::StatementScope scope(st.bind_all());
        // A negative i_fk marks that the column positions are not known yet. They are looked up
        // once, on the first row, so the zeros of the other indexes are replaced before use, and
        // an empty result looks nothing up.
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
            // A missing title becomes an empty label, unlike the optional columns below, which
            // stay absent and end as null.
            p.label = row.get_opt_text(i_title).value_or("");
            p.category = row.get_opt_text(i_category);
            const auto tags = row.get_opt_text(i_tags);
            p.has_pdf = row.get_i64(i_pdf) != 0;
            p.published = row.get_opt_text(i_published);
            // An empty string counts as no date too, so both '' and '0001-01-01' come out as null.
            if (p.published && (p.published->empty() || *p.published == "0001-01-01")) p.published.reset();
            p.url = row.get_opt_text(i_url);
            p.doi = row.get_opt_text(i_doi);
            p.summary = row.get_opt_text(i_summary);
            // Pushed for a paper without tags as well, with an empty list when the column is NULL.
            // Skipping it would shift the tags of the papers after it, since step 5 pairs the two
            // lists by index.
            paper_tags.push_back({p.source_fk, tags ? parse_json_string_list(*tags) : std::vector<std::string>{}});
            view.papers.push_back(std::move(p));
        }
    });

    // 2. Display labels by key; among labels equal but for case the last in byte order wins.
    std::unordered_map<std::string, std::string> label_of;
    for (const auto& label : list_tag_filters(conn)) {
        const std::string t(base::trim(label));
        // Assigning over an earlier entry is what lets the later label win. "Été" and "été" share
        // the key "été"; the second sorts after the first in bytes, so "été" is the label shown.
        label_of.insert_or_assign(base::to_lower(t), t);
    }

    // 3. Active projects and the papers they hold.
    const auto projects = list_projects(conn, ProjectFilter{std::nullopt, ProjectStatus::Active});
    // Maps a paper's source_fk to the ids of the active projects holding it. The ids are in list
    // order and may repeat here; step 5 sorts them and drops the repeats.
    std::unordered_map<int64_t, std::vector<int64_t>> projects_of;
    for (const auto& project : projects) {
        for (int64_t fk : project.source_fks) projects_of[fk].push_back(project.project_fk.value_or(0));
    }

    // 4. Authors of the latest versions, in author order, each once per paper.
    std::unordered_map<int64_t, std::vector<AuthorRef>> authors_of;
    std::unordered_map<int64_t, size_t> author_slot;  // AUTHOR_FK to its place in view.authors
    // Grows in step with view.authors: a new author is appended to both in the same branch, so one
    // slot number serves both.
    std::vector<std::string> author_keys;             // lower-cased once per author, by slot
    service_call([&] {
        auto& st = conn.cached(authors_sql(exclude_single_authors));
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
            // The size before the append is the slot a new author will get, 0 for the first. For a
            // known AUTHOR_FK emplace changes nothing and returns the slot given earlier, so the
            // name is read and lower-cased just once.
            const auto [slot, fresh] = author_slot.emplace(author_fk, view.authors.size());
            if (fresh) {
                std::string name = row.get_text(i_name);
                author_keys.push_back(base::to_lower(name));
                view.authors.push_back({fmt::format("author::{}", author_fk), author_fk, std::move(name), 0});
            }
            auto& refs = authors_of[source_fk];
            // One paper can link the same author twice, for example when two spellings that differ
            // in case lead to one AUTHOR row. Keeping the first link leaves one edge, one key and
            // one count for that paper.
            const bool seen = std::any_of(refs.begin(), refs.end(), [&](const AuthorRef& r) { return r.author_fk == author_fk; });
            if (!seen) refs.push_back({slot->second, author_fk});
        }
    });

    // 5. Tags, authors and projects of each paper, with the edges in paper order.
    std::map<std::string, std::pair<std::string, uint64_t>> tag_table;
    // Each distinct raw spelling is trimmed and lower-cased once. "ML" and " ml " are two entries
    // here that share the key "ml".
    std::unordered_map<std::string, std::pair<std::string, std::string>> trimmed_cache;  // raw to (trimmed, key)
    std::vector<uint64_t> author_counts(view.authors.size(), 0);
    // Collects project ids from papers that are in the view, so a project whose papers are all
    // left out stays off the graph.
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
            // Sorting gives the ascending order of the answer and also puts equal ids side by
            // side, which std::unique needs to remove them. Ids 9, 8, 9 become 8, 9.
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
            // Drops tags that are blank after trimming and repeats of a key within the paper. From
            // "ML", " ml ", "" and "Vision" the first and the last remain, under the keys "ml" and
            // "vision".
            if (key.empty() || std::find(p.tag_keys.begin(), p.tag_keys.end(), key) != p.tag_keys.end()) continue;
            auto known = label_of.find(key);
            // A key without a listed label falls back to this paper's own trimmed spelling.
            const std::string& label = known != label_of.end() ? known->second : t;
            // try_emplace keeps the label of the first paper that has the key, while p.tags below
            // takes the label found for the current paper. With "Unlisted" on one paper and
            // "unlisted" on a later one, the tag node says "Unlisted" with a count of 2, and each
            // paper shows its own spelling.
            auto entry = tag_table.try_emplace(key, label, 0).first;
            entry->second.second += 1;
            view.edges.push_back({p.id, "tag::" + key});
            p.tags.push_back(label);
            p.tag_keys.push_back(key);
        }
        if (auto it = authors_of.find(p.source_fk); it != authors_of.end()) {
            for (const auto& ref : it->second) {
                p.author_keys.push_back(author_keys[ref.slot]);
                // Adds one per paper, because the references of a paper were freed of repeats when
                // they were collected.
                author_counts[ref.slot] += 1;
                view.edges.push_back({p.id, view.authors[ref.slot].id});
            }
        }
    }

    // 6. Authors known only through papers that are not on the graph go.
    std::vector<GraphAuthor> authors;
    authors.reserve(view.authors.size());
    for (size_t i = 0; i < view.authors.size(); ++i) {
        // A zero means that no link of this author led to a paper in the view, as happens when the
        // paper has no metadata row. Skipping keeps the order of those that remain.
        if (author_counts[i] == 0) continue;
        view.authors[i].paper_count = author_counts[i];
        // The edges already hold their own copies of the author ids, so moving the nodes does not
        // disturb them.
        authors.push_back(std::move(view.authors[i]));
    }
    view.authors = std::move(authors);

    // 7.
    view.tags.reserve(tag_table.size());
    // The map yields its keys in byte order, which becomes the order of the tag list: "été" comes
    // after "vision" because its first byte is above the ASCII range.
    for (auto& [key, entry] : tag_table) {
        view.tags.push_back({"tag::" + key, key, std::move(entry.first), entry.second});
    }

    // 8.
    for (const auto& project : projects) {
        GraphProject gp;
        gp.id = project.project_fk.value_or(0);
        gp.name = project.name;
        // Six is a minimum width: 255 is padded to "#0000ff", and a value that needs more digits
        // prints them all.
        gp.color = project.color ? fmt::format("#{:06x}", static_cast<uint32_t>(*project.color)) : kDefaultProjectColor;
        for (const auto& tag : project.tags) {
            // The reading list tag is matched without regard to ASCII case and kept out of the
            // answer; other project tags pass unchanged.
            if (!base::ascii_iequals(tag, READING_LIST_TAG)) gp.tags.push_back(tag);
        }
        gp.on_graph = on_graph.count(gp.id) > 0;
        view.projects.push_back(std::move(gp));
    }
    std::sort(view.projects.begin(), view.projects.end(),
              [](const GraphProject& a, const GraphProject& b) { return a.id < b.id; });

    // 9.
    view.categories = conn.query_values<std::string>(
        "SELECT DISTINCT category FROM latest_papers WHERE category IS NOT NULL ORDER BY category");
    return view;
}


}  // namespace reference

// Adds small papers to the store of StoreTest and turns the graph answer into values that are easy
// to compare.
class GraphTest : public testing::StoreTest {
protected:
    // Stores version 1 of a paper through insert_paper, so the author and tag tables are filled
    // along with the paper. A test that needs an unusual state changes the rows with SQL
    // afterwards.
    void add(const std::string& id, std::vector<std::string> authors, std::vector<std::string> tags,
             std::string category = "cs.LG") {
        auto p = paper(id, 1, "Title " + id);
        p.authors = std::move(authors);
        p.tags = std::move(tags);
        p.category = std::move(category);
        insert_paper(c(), p);
    }
    // count returns the integer the query selects, which here is the key itself and not a number
    // of rows.
    int64_t fk(const std::string& id) { return count("SELECT SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID = ?", id); }
    base::Json graph(bool exclude_single_authors) {
        // The temporary answer lives until the end of the full expression, so the view into its
        // text stays valid while it is parsed.
        return base::parse_json(write_graph_view(c(), exclude_single_authors).view());
    }
    static std::vector<std::string> edge_texts(const base::Json& g) {
        std::vector<std::string> out;
        // Joins both ends as "source>target", which lets a test compare the whole edge list, order
        // included, as plain strings.
        for (const auto& e : g["edges"]) out.push_back(e["source"].get<std::string>() + ">" + e["target"].get<std::string>());
        return out;
    }
    static std::vector<std::string> texts(const base::Json& list) { return list.get<std::vector<std::string>>(); }
};

// The rows go in as 2 before 1, so the expected order shows the sort by id. The archived and the
// deleted project must be missing, NULL gives the default colour, and 255 gives "#0000ff". With no
// papers the other lists are still written, as empty arrays.
TEST_F(GraphTest, EmptyLibraryStillListsProjectsAndCategories) {
    c().exec("INSERT INTO PROJECT (PROJECT_FK, NAME, COLOR, STATUS) VALUES (2, 'b', 255, 'active'), (1, 'a', NULL, 'active'),"
             " (3, 'c', 1, 'archived'), (4, 'd', 1, 'deleted')");
    EXPECT_EQ(std::string(write_graph_view(c(), false).view()),
              R"({"papers":[],"authors":[],"tags":[],"edges":[],"categories":[],"projects":[)"
              R"({"id":1,"name":"a","color":"#5b8dee","tags":[],"on_graph":false},)"
              R"({"id":2,"name":"b","color":"#0000ff","tags":[],"on_graph":false}]})");
}

TEST_F(GraphTest, NodesEdgesAndTheirOrder) {
    add("arxiv:1", {"Ada Lovelace", "Alan Turing", "ada lovelace"}, {"ML", " ml ", "", "Vision"});
    add("arxiv:2", {"Alan Turing"}, {"été", "  Unlisted "}, "math.CO");
    add("arxiv:3", {"Grace Hopper"}, {"unlisted"});
    add("arxiv:4", {"Only Hidden"}, {"Hidden"});
    add("arxiv:5", {"Alan Turing"}, {"trashed"});
    // Removing the TAG rows of "unlisted" takes away its display label while PAPER_META still
    // lists the tag, which forces the fallback to each paper's own text. The other statements set
    // up both forms of a missing date, a paper without metadata, a trashed paper, and projects
    // with extreme colours and a reading list tag.
    c().exec(R"(
        -- the author twice on one paper: ada lovelace matched Ada Lovelace ignoring case
        INSERT INTO TAG (TAG) VALUES ('Été');
        DELETE FROM PAPER_TO_TAG WHERE TAG_FK IN (SELECT TAG_FK FROM TAG WHERE TAG IN ('unlisted', '  Unlisted '));
        DELETE FROM TAG WHERE TAG IN ('unlisted', '  Unlisted ');
        UPDATE PAPER_META SET PUBLISHED = '0001-01-01' WHERE PAPER_ID = (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = 'arxiv:1');
        UPDATE PAPER_META SET PUBLISHED = '' WHERE PAPER_ID = (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = 'arxiv:3');
        UPDATE PAPER SET HAS_PDF = 1 WHERE SOURCE_ID = 'arxiv:2';
        DELETE FROM PAPER_META WHERE PAPER_ID = (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = 'arxiv:4');
        UPDATE PAPER_ROOTS SET STATUS = 'deleted' WHERE SOURCE_ID = 'arxiv:5';
        INSERT INTO PROJECT (PROJECT_FK, NAME, COLOR) VALUES (9, 'nine', 16777215), (8, 'eight', -1);
        INSERT INTO TAG (TAG) VALUES ('Reading-List');
        INSERT INTO PROJECT_TO_TAG (PROJECT_FK, TAG_FK) SELECT 9, TAG_FK FROM TAG WHERE TAG IN ('Reading-List', 'ML');
    )");
    // Links arxiv:1 to project 9 before project 8, so the expected 8, 9 comes from sorting and not
    // from insertion order.
    c().execute("INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) VALUES (9, ?), (8, ?), (9, ?)", fk("arxiv:1"),
                fk("arxiv:1"), fk("arxiv:3"));
    const auto g = graph(false);

    ASSERT_EQ(g["papers"].size(), 3u);  // arxiv:4 has no metadata row, arxiv:5 is trashed
    const auto& p1 = g["papers"][0];
    EXPECT_EQ(p1["id"], std::to_string(fk("arxiv:1")));
    EXPECT_EQ(texts(p1["tags"]), (std::vector<std::string>{"ML", "Vision"}));
    EXPECT_EQ(texts(p1["tag_keys"]), (std::vector<std::string>{"ml", "vision"}));
    EXPECT_EQ(texts(p1["author_keys"]), (std::vector<std::string>{"ada lovelace", "alan turing"}));
    EXPECT_EQ(p1["project_ids"].get<std::vector<int64_t>>(), (std::vector<int64_t>{8, 9}));
    EXPECT_TRUE(p1["published"].is_null());
    EXPECT_TRUE(g["papers"][2]["published"].is_null());
    EXPECT_EQ(g["papers"][1]["published"], "2024-01-15");
    EXPECT_EQ(g["papers"][1]["has_pdf"], true);
    // été is the later of the two labels in byte order; the unlisted tag keeps the first
    // paper's own trimmed text, while each paper shows its own.
    EXPECT_EQ(texts(g["papers"][1]["tags"]), (std::vector<std::string>{"été", "Unlisted"}));
    EXPECT_EQ(texts(g["papers"][2]["tags"]), std::vector<std::string>{"unlisted"});

    // The database assigns the keys, so the ids are taken from the answer and the edges are
    // checked against them.
    const std::string f1 = p1["id"], f2 = g["papers"][1]["id"], f3 = g["papers"][2]["id"];
    std::vector<std::string> authors;
    for (const auto& a : g["authors"]) {
        authors.push_back(a["label"].get<std::string>() + ":" + std::to_string(a["paper_count"].get<uint64_t>()));
    }
    // Alan Turing has three papers in the store, but the trashed one does not count. "Only Hidden"
    // is missing altogether because its one paper has no metadata row.
    EXPECT_EQ(authors, (std::vector<std::string>{"Ada Lovelace:1", "Alan Turing:2", "Grace Hopper:1"}));
    const std::string ada = g["authors"][0]["id"], alan = g["authors"][1]["id"], grace = g["authors"][2]["id"];
    EXPECT_THAT(ada, ::testing::StartsWith("author::"));
    EXPECT_EQ(edge_texts(g), (std::vector<std::string>{f1 + ">tag::ml", f1 + ">tag::vision", f1 + ">" + ada, f1 + ">" + alan,
                                                       f2 + ">tag::été", f2 + ">tag::unlisted", f2 + ">" + alan,
                                                       f3 + ">tag::unlisted", f3 + ">" + grace}));
    std::vector<std::string> tags;
    for (const auto& t : g["tags"]) {
        tags.push_back(t["id"].get<std::string>() + "=" + t["label"].get<std::string>() + ":" +
                       std::to_string(t["paper_count"].get<uint64_t>()));
    }
    EXPECT_EQ(tags, (std::vector<std::string>{"tag::ml=ML:1", "tag::unlisted=Unlisted:2", "tag::vision=Vision:1",
                                              "tag::été=été:1"}));
    EXPECT_EQ(texts(g["categories"]), (std::vector<std::string>{"cs.LG", "math.CO"}));

    ASSERT_EQ(g["projects"].size(), 2u);
    // Project 8 stores -1, which as an unsigned 32-bit value has all bits set and prints eight
    // digits. Project 9 stores 16777215, which is ffffff.
    EXPECT_EQ(g["projects"][0]["color"], "#ffffffff");
    EXPECT_EQ(g["projects"][1]["color"], "#ffffff");
    EXPECT_EQ(texts(g["projects"][1]["tags"]), std::vector<std::string>{"ML"});
    EXPECT_TRUE(g["projects"][0]["on_graph"] == true && g["projects"][1]["on_graph"] == true);

    std::vector<std::string> keys;
    // Walks the parsed object in its own key order, so the order in which a paper's fields are
    // written is checked, not just their presence.
    for (const auto& [k, v] : g["papers"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "source_fk", "source_id", "label", "category", "tags", "tag_keys",
                                              "has_pdf", "published", "url", "doi", "summary", "project_ids",
                                              "author_keys"}));
}

// "Once" must vanish from the author list, from the paper's author_keys and from the edges; the
// two edges left are "Busy" on each paper. One unreadable tag list then fails the whole build
// instead of dropping that paper.
TEST_F(GraphTest, SingleAuthorsCanBeLeftOutAndBadTagsFailTheBuild) {
    add("arxiv:1", {"Busy", "Once"}, {});
    add("arxiv:2", {"Busy"}, {});
    const auto g = graph(true);
    ASSERT_EQ(g["authors"].size(), 1u);
    EXPECT_EQ(g["authors"][0]["label"], "Busy");
    EXPECT_EQ(texts(g["papers"][0]["author_keys"]), std::vector<std::string>{"busy"});
    EXPECT_EQ(g["edges"].size(), 2u);
    EXPECT_EQ(graph(false)["authors"].size(), 2u);

    c().exec("UPDATE PAPER_META SET TAGS = 'not json' WHERE PAPER_ID = (SELECT MIN(PAPER_ID) FROM PAPER)");
    EXPECT_EQ(error_of([&] { write_graph_view(c(), false); }).kind(), ServiceError::Internal);
}

// The streamed answer against the answer the graph had as a value, on generated libraries:
// the same bytes, for both author filters.
TEST_F(GraphTest, TheAnswerIsTheOneTheNodeValuesGave) {
    for (uint64_t seed : {1u, 2u, 3u}) {
        // The first seed uses the store the framework has already set up; later seeds need a new
        // one, or their rows would mix with those of the seed before.
        if (seed > 1) {
            TearDown();
            SetUp();
        }
        testing::fill_mixed_library(c(), 120, seed);
        // Guards against a comparison that passes because the generated library has hardly
        // anything in it.
        ASSERT_GT(reference::build(c(), false).edges.size(), 100u);
        for (bool exclude : {false, true}) {
            const std::string expected = base::to_compact(reference::to_json(reference::build(c(), exclude)));
            EXPECT_EQ(std::string(write_graph_view(c(), exclude).view()), expected) << "seed " << seed << " " << exclude;
        }
    }
}

// The rows go from the thread stepping the statements to the one writing them in batches: a
// hand-off between any two papers (a key listed twice split across two batches, author rows of
// keys without a paper at the start of a batch, a writer far behind the stepping) leaves the
// answer as it was.
TEST_F(GraphTest, HandOffsBetweenAnyTwoPapersKeepTheAnswer) {
    testing::fill_mixed_library(c(), 60, 4);
    // The first three limits cut by paper count, with about a million bytes of room for text. In
    // the last one the byte limit of 1 does the cutting, long before 256 papers are reached.
    const GraphBatching batchings[] = {{1, size_t{1} << 20}, {2, size_t{1} << 20}, {7, size_t{1} << 20}, {256, 1}};
    for (bool exclude : {false, true}) {
        const std::string expected = base::to_compact(reference::to_json(reference::build(c(), exclude)));
        for (const auto& batching : batchings) {
            EXPECT_EQ(std::string(write_graph_view(c(), exclude, batching).view()), expected)
                << batching.papers << " papers, " << batching.bytes << " bytes, exclude " << exclude;
        }
    }
}

// Authors are told apart by their keys whatever those are: small ones, one far beyond the
// links seen so far, and one that comes into range only later.
TEST_F(GraphTest, SingleAuthorsAreToldApartWhateverTheirKeys) {
    add("arxiv:1", {"Early"}, {});
    add("arxiv:2", {"Far", "Small"}, {});
    add("arxiv:3", {"Far", "Small"}, {});
    add("arxiv:4", {"Late"}, {});
    add("arxiv:5", {"Negative", "Huge"}, {});
    add("arxiv:6", {"Negative", "Huge"}, {});
    // The temporary table fixes the old and new key of each author first, so both updates use the
    // same mapping. Links are rewritten before the authors they point to, hence foreign keys are
    // off in between. "Small" keeps the key it was given.
    c().exec(R"(
        PRAGMA foreign_keys = OFF;
        CREATE TEMP TABLE rekey AS SELECT AUTHOR_FK AS old, CASE AUTHOR_FULL_NAME WHEN 'Early' THEN 65000
            WHEN 'Far' THEN 100000 WHEN 'Late' THEN 65535 WHEN 'Negative' THEN -7 WHEN 'Huge' THEN 9000000000000
            ELSE AUTHOR_FK END AS new FROM AUTHOR;
        UPDATE PAPER_TO_AUTHOR SET AUTHOR_FK = (SELECT new FROM rekey WHERE old = PAPER_TO_AUTHOR.AUTHOR_FK);
        UPDATE AUTHOR SET AUTHOR_FK = (SELECT new FROM rekey WHERE old = AUTHOR.AUTHOR_FK);
        PRAGMA foreign_keys = ON;
    )");
    const auto g = graph(true);
    std::vector<std::string> kept;
    for (const auto& a : g["authors"]) kept.push_back(a["label"].get<std::string>() + "/" + std::to_string(a["paper_count"].get<int>()));
    // "Early" and "Late" have one paper each and go. The others stay in order of first appearance,
    // whatever the size or sign of their keys.
    EXPECT_EQ(kept, (std::vector<std::string>{"Far/2", "Small/2", "Negative/2", "Huge/2"}));
    EXPECT_EQ(std::string(write_graph_view(c(), true).view()), base::to_compact(reference::to_json(reference::build(c(), true))));
}

// A name that is no valid text fails the graph that shows its author, and only that one: the
// graph without single authors never writes a single author's name.
TEST_F(GraphTest, AnUnreadableNameFailsOnlyTheGraphThatShowsItsAuthor) {
    add("arxiv:1", {"Shared", "Solo"}, {});
    add("arxiv:2", {"Shared"}, {});
    // Taken before the name is damaged, so the comparison below shows that the damage leaves the
    // filtered answer unchanged.
    const std::string filtered = std::string(write_graph_view(c(), true).view());
    // The cast stores the bytes as text without checking them, and ff can never occur in valid
    // UTF-8.
    c().exec("UPDATE AUTHOR SET AUTHOR_FULL_NAME = CAST(x'536f6cff' AS TEXT) WHERE AUTHOR_FULL_NAME = 'Solo'");
    EXPECT_EQ(std::string(write_graph_view(c(), true).view()), filtered);
    // With a limit of 1 the two papers travel in separate batches, with 256 they can share one;
    // the failure must be of the same kind.
    for (size_t papers : {size_t{1}, size_t{256}}) {
        EXPECT_EQ(error_of([&] { write_graph_view(c(), false, {papers, size_t{1} << 20}); }).kind(),
                  ServiceError::Internal);
    }
}

// A failure on either side ends the build with the failure the rows meet first, whichever
// thread meets it, and the other side stops: a tag list that cannot be read before a title
// that is no valid text, and the other way round.
TEST_F(GraphTest, TheFirstBadRowFailsTheBuildOnEitherSide) {
    for (int i = 0; i < 40; ++i) add(fmt::format("arxiv:{}", 100 + i), {fmt::format("Author {}", i % 7)}, {"ml"});
    auto nth = [&](int i) { return fk(fmt::format("arxiv:{}", 100 + i)); };
    auto bad_tags = [&](int i) {
        c().execute("UPDATE PAPER_META SET TAGS = 'not json' WHERE PAPER_ID IN (SELECT PAPER_ID FROM PAPER WHERE "
                    "SOURCE_FK = ?)",
                    nth(i));
    };
    auto bad_title = [&](int i) {
        c().execute("UPDATE PAPER SET TITLE = CAST(x'ff' AS TEXT) WHERE SOURCE_FK = ?", nth(i));
    };
    // Records the message of a tag failure while no other row is bad. The cases below compare
    // against it to tell which of the two failures ended the build.
    const std::string tags_message = error_of([&] {
        bad_tags(3);
        write_graph_view(c(), false);
    }).message();
    // Positions of the bad tag list and the bad title among the 40 papers, and whether the tag
    // list comes first in row order.
    struct Case {
        int tags_at, title_at;
        bool tags_first;
    };
    // Covers the two failures far apart in both orders, and on neighbouring papers, where the
    // second can be met before the first has stopped the build.
    for (const Case& k : {Case{3, 30, true}, Case{30, 3, false}, Case{3, 4, true}}) {
        // Starts each case from a fresh store, since the bad rows of the one before would
        // otherwise decide the result.
        TearDown();
        SetUp();
        for (int i = 0; i < 40; ++i) add(fmt::format("arxiv:{}", 100 + i), {fmt::format("Author {}", i % 7)}, {"ml"});
        bad_tags(k.tags_at);
        bad_title(k.title_at);
        // At 256 the 40 papers fit into one batch, while at 1 the two bad rows fall into different
        // batches; the same failure must win both times.
        for (size_t papers : {size_t{1}, size_t{256}}) {
            const auto e = error_of([&] { write_graph_view(c(), false, {papers, size_t{1} << 20}); });
            EXPECT_EQ(e.kind(), ServiceError::Internal);
            // Compares two booleans: the message must equal the recorded one when the bad tags
            // come first and must differ from it when the bad title does.
            EXPECT_EQ(e.message() == tags_message, k.tags_first)
                << e.message() << " / tags at " << k.tags_at << ", title at " << k.title_at << ", batch " << papers;
        }
    }
}

}  // namespace
}  // namespace norvex::core
