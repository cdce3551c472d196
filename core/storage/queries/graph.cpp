#include "core/storage/queries/graph.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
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
    bool failed() const { return error_ != nullptr; }

private:
    std::exception_ptr error_;
};

void write_text_list(base::JsonWriter& w, const std::vector<std::string>& texts) {
    w.begin_array();
    for (const auto& t : texts) w.value(t);
    w.end_array();
}

}  // namespace

// Both statements walk PAPER_ROOTS in key order, which is the order asked for, and find each
// root's newest version by one descent of the (SOURCE_FK, VERSION) index: their rows stream
// from the first step. A grouped pass over that index joined to the roots instead left SQLite
// to sort every row, summaries and all, before the first came back (four times the time of
// the papers, and the writer idle until then). CROSS JOIN keeps the roots the outer loop.
#define NEWEST_OF_ROOT "p.VERSION = (SELECT MAX(VERSION) FROM PAPER WHERE SOURCE_FK = r.SOURCE_FK)"

const char* const GRAPH_PAPERS_SQL =
    "SELECT r.SOURCE_FK AS source_fk, r.SOURCE_ID AS source_id, p.TITLE AS title, p.CATEGORY AS category, m.TAGS AS "
    "tags, p.HAS_PDF AS has_pdf, m.PUBLISHED AS published, m.URL AS url, m.DOI AS doi, m.SUMMARY AS summary FROM "
    "PAPER_ROOTS r CROSS JOIN PAPER p ON p.SOURCE_FK = r.SOURCE_FK AND " NEWEST_OF_ROOT " CROSS JOIN PAPER_META m ON "
    "m.PAPER_ID = p.PAPER_ID WHERE r.STATUS = 'active' ORDER BY r.SOURCE_FK";

// Sorted by author position only within each root (SQLite sorts the right part of the order
// root by root), so these rows stream too.
const char* const GRAPH_AUTHORS_SQL =
    "SELECT r.SOURCE_FK AS source_fk, a.AUTHOR_FK AS author_fk, a.AUTHOR_FULL_NAME AS author_name FROM PAPER_ROOTS r "
    "CROSS JOIN PAPER p ON p.SOURCE_FK = r.SOURCE_FK AND " NEWEST_OF_ROOT " CROSS JOIN PAPER_TO_AUTHOR pta ON "
    "pta.PAPER_ID = p.PAPER_ID CROSS JOIN AUTHOR a ON a.AUTHOR_FK = pta.AUTHOR_FK WHERE r.STATUS = 'active' AND "
    "a.AUTHOR_FULL_NAME IS NOT NULL ORDER BY r.SOURCE_FK, pta.AUTHOR_INDEX";

#undef NEWEST_OF_ROOT

const char* const GRAPH_AUTHOR_ROOTS_SQL =
    "SELECT pta.AUTHOR_FK, p.SOURCE_FK FROM PAPER_TO_AUTHOR pta JOIN PAPER p ON p.PAPER_ID = pta.PAPER_ID JOIN "
    "PAPER_ROOTS r ON r.SOURCE_FK = p.SOURCE_FK WHERE r.STATUS = 'active'";

namespace {

// A column's bytes in a batch: where they start in its byte store, how many, and whether the
// column was NULL.
struct Text {
    size_t at = 0;
    size_t size = 0;
    bool null = true;
};

struct PaperCopy {
    int64_t source_fk = 0;
    bool has_pdf = false;
    Text source_id, title, category, tags, published, url, doi, summary;
    size_t authors_end = 0;  // one past the last author row read before this paper was written
};

struct AuthorCopy {
    int64_t source_fk = 0;
    int64_t author_fk = 0;
    Text name;
    // The name's read failure (an index into the batch's errors), raised only if the author is
    // written: an author the filtered graph leaves out never fails the build.
    int32_t bad = -1;
};

// A run of consecutive paper rows, each with the author rows read up to its key, copied out of
// the statements: the rows live in the statements only until their next step, and the thread
// that writes them does not touch the connection. Every text in it was read through base/sql,
// which checked its UTF-8; an author name that failed that check is kept as its failure.
struct Batch {
    std::string bytes;
    std::vector<PaperCopy> papers;
    std::vector<AuthorCopy> authors;
    std::vector<base::sql::SqlError> errors;
    // For the graph without single authors, before any paper: (AUTHOR_FK, SOURCE_FK) of every
    // active author link over all versions.
    std::vector<std::pair<int64_t, int64_t>> links;

    Text keep(std::optional<std::string_view> text) {
        if (!text) return {};
        Text t{bytes.size(), text->size(), false};
        bytes += *text;
        return t;
    }
    std::string_view view(Text t) const { return {bytes.data() + t.at, t.size}; }
    std::optional<std::string_view> opt(Text t) const {
        if (t.null) return std::nullopt;
        return view(t);
    }
    void clear() {
        bytes.clear();
        papers.clear();
        authors.clear();
        errors.clear();
        links.clear();
    }
};

// Author links per batch.
constexpr size_t kBatchLinks = size_t{1} << 16;

// Batches filled or being written at once. With the default batches (GraphBatching) small
// enough that the writer starts at once and those in flight cost little memory, large enough
// that handing one over is rare.
constexpr size_t kBatchesInFlight = 4;

// Batches passed from the thread stepping the statements to the thread writing them, in
// order, through a fixed set of batches that go back and forth: the stepping waits when the
// writer is that far behind. Either side may stop the other: the stepping by closing (the
// last batch is handed over, or it failed), the writer by giving up after a failure.
class Handoff {
public:
    Handoff() {
        for (size_t i = 0; i < kBatchesInFlight; ++i) empty_.push_back(std::make_unique<Batch>());
    }

    // An empty batch to fill; none once the writer gave up.
    std::unique_ptr<Batch> take_empty() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return given_up_ || !empty_.empty(); });
        if (given_up_) return nullptr;
        auto b = std::move(empty_.front());
        empty_.pop_front();
        return b;
    }
    void hand_over(std::unique_ptr<Batch> b) {
        {
            std::lock_guard lock(mutex_);
            full_.push_back(std::move(b));
        }
        changed_.notify_all();
    }
    // No more batches; `complete` when every row was handed over.
    void close(bool complete) {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            complete_ = complete;
        }
        changed_.notify_all();
    }

    // The next batch to write; none once closed and all are written.
    std::unique_ptr<Batch> take_full() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || !full_.empty(); });
        if (full_.empty()) return nullptr;
        auto b = std::move(full_.front());
        full_.pop_front();
        return b;
    }
    void give_back(std::unique_ptr<Batch> b) {
        b->clear();
        {
            std::lock_guard lock(mutex_);
            empty_.push_back(std::move(b));
        }
        changed_.notify_all();
    }
    void give_up() {
        {
            std::lock_guard lock(mutex_);
            given_up_ = true;
        }
        changed_.notify_all();
    }
    // After the last take_full: whether the stepping handed over every row.
    bool complete() {
        std::lock_guard lock(mutex_);
        return complete_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Batch>> empty_, full_;
    bool closed_ = false;
    bool complete_ = false;
    bool given_up_ = false;
};

// For each author, the first active root its links name and whether they name another. Keys
// as SQLite hands them out (1, 2, 3, ...) index a plain array, which for 650,000 links costs a
// fraction of a hash map's time; a key far beyond the links seen goes to a map instead, so the
// array never grows beyond a few times the links.
class AuthorRoots {
public:
    void add(int64_t author, int64_t root) {
        Entry& e = entry(author);
        if (!e.seen) {
            e = {root, true, false};
        } else if (e.root != root) {
            e.several = true;
        }
        ++links_;
    }
    bool several(int64_t author) const {
        if (author >= 0 && static_cast<uint64_t>(author) < dense_.size()) return dense_[static_cast<size_t>(author)].several;
        auto it = sparse_.find(author);
        return it != sparse_.end() && it->second.several;
    }

private:
    struct Entry {
        int64_t root = 0;
        bool seen = false;
        bool several = false;
    };
    Entry& entry(int64_t author) {
        if (author >= 0) {
            const auto at = static_cast<uint64_t>(author);
            if (at < dense_.size()) return dense_[at];
            if (at < 2 * links_ + 65536) {
                grow(std::max<size_t>(at + 1, dense_.size() * 2));
                return dense_[at];
            }
        }
        return sparse_[author];
    }
    // No key of the map is below the array's end: those the array now covers move into it.
    void grow(size_t size) {
        dense_.resize(size);
        for (auto it = sparse_.begin(); it != sparse_.end();) {
            if (it->first >= 0 && static_cast<uint64_t>(it->first) < size) {
                dense_[static_cast<size_t>(it->first)] = it->second;
                it = sparse_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::vector<Entry> dense_;
    std::unordered_map<int64_t, Entry> sparse_;
    uint64_t links_ = 0;
};

// The writing side of a build: the paper objects from the copied rows, then the author and tag
// nodes and the edges, which only it holds.
class GraphWriter {
public:
    GraphWriter(base::JsonWriter& w, const std::unordered_map<std::string, std::string>& label_of,
                const std::unordered_map<int64_t, std::vector<int64_t>>& projects_of, bool exclude_single_authors)
        : w_(w), label_of_(label_of), projects_of_(projects_of), exclude_single_authors_(exclude_single_authors) {}

    void write(const Batch& b) {
        // An author stays on the filtered graph when its links name more than one active root:
        // those author_paper_counts gives a paper_count above 1. Joining that view to the author
        // rows instead cost three times the rows themselves.
        for (const auto& [author, root] : b.links) roots_of_.add(author, root);
        size_t author_row = 0;
        for (const auto& paper : b.papers) {
            author_refs(b, paper.source_fk, author_row, paper.authors_end);
            write_paper(b, paper);
        }
    }

    // Everything after the paper list but the categories and projects.
    void write_nodes_and_edges() {
        w_.end_array();
        // Authors known only through papers that are not on the graph are left out.
        w_.key("authors").begin_array();
        for (const auto& a : authors_) {
            if (a.paper_count == 0) continue;
            w_.begin_object();
            w_.key("id").value("author::", digits(a.author_fk));
            w_.key("author_id").value(a.author_fk);
            w_.key("label").value(a.label);
            w_.key("paper_count").value(a.paper_count);
            w_.end_object();
        }
        w_.end_array();

        w_.key("tags").begin_array();
        for (const auto& [key, tag] : tag_table_) {
            w_.begin_object();
            w_.key("id").value("tag::", key);
            w_.key("key").value(key);
            w_.key("label").value(tag.label);
            w_.key("paper_count").value(tag.paper_count);
            w_.end_object();
        }
        w_.end_array();

        // 800,000 edges for a large library, of a few texts each: every edge is written whole
        // from its source's text (the same for all edges of a paper) and its target's (the
        // same for all edges of an author or tag), each made once.
        std::unordered_map<const std::string*, std::string> tag_targets;
        for (const auto& [key, tag] : tag_table_) tag_targets.emplace(&key, compact_text("tag::", key));
        std::vector<std::string> author_targets(authors_.size());
        w_.key("edges").begin_array();
        std::string edge;
        std::optional<int64_t> edge_source;
        size_t head = 0;  // the bytes of `edge` up to its target
        for (const auto& e : edges_) {
            if (edge_source != e.source_fk) {
                edge_source = e.source_fk;
                edge.assign(R"({"source":")").append(digits(e.source_fk)).append(R"(","target":)");
                head = edge.size();
            }
            edge.resize(head);
            if (e.tag_key != nullptr) {
                edge += tag_targets.at(e.tag_key);
            } else {
                std::string& target = author_targets[e.author_slot];
                if (target.empty()) target = compact_text("author::", digits(authors_[e.author_slot].author_fk));
                edge += target;
            }
            edge += '}';
            w_.json(edge);
        }
        w_.end_array();
        edges_ = {};
    }

    const std::unordered_set<int64_t>& projects_on_graph() const { return on_graph_; }

private:
    // A text of two pieces as the writer writes it, quotes and escapes included.
    static std::string compact_text(std::string_view head, std::string_view tail) {
        base::JsonWriter text;
        text.value(head, tail);
        return std::string(std::move(text).finish().view());
    }

    // A key in decimal, in a buffer of the writer's own: each call overwrites the last.
    std::string_view digits(int64_t n) {
        const auto r = std::to_chars(digits_, digits_ + sizeof digits_, n);
        return {digits_, static_cast<size_t>(r.ptr - digits_)};
    }

    // The author slots of `source_fk` from the author rows read before it: rows of a key
    // without a paper still make their authors known, as the author list is in order of first
    // appearance in these rows.
    void author_refs(const Batch& b, int64_t source_fk, size_t& row, size_t end) {
        if (refs_of_ == source_fk) return;  // the same key twice: the same authors
        refs_.clear();
        refs_of_ = source_fk;
        for (; row < end; ++row) {
            const AuthorCopy& a = b.authors[row];
            if (exclude_single_authors_ && !of_several_papers(a.author_fk)) continue;
            const auto [slot, fresh] = author_slot_.emplace(a.author_fk, authors_.size());
            if (fresh) {
                if (a.bad >= 0) throw ServiceError::from_sqlite(b.errors[static_cast<size_t>(a.bad)]);
                std::string name(b.view(a.name));
                std::string key = base::to_lower(name);
                authors_.push_back({a.author_fk, std::move(name), std::move(key), 0});
            }
            if (a.source_fk == source_fk && std::find(refs_.begin(), refs_.end(), slot->second) == refs_.end()) {
                refs_.push_back(slot->second);
            }
        }
    }

    bool of_several_papers(int64_t author_fk) const {
        return roots_of_.several(author_fk);
    }

    void write_paper(const Batch& b, const PaperCopy& paper) {
        const int64_t source_fk = paper.source_fk;
        raw_tags_.clear();
        if (!paper.tags.null) raw_tags_ = parse_json_string_list(b.view(paper.tags));

        project_ids_.clear();
        if (auto it = projects_of_.find(source_fk); it != projects_of_.end()) {
            project_ids_ = it->second;
            std::sort(project_ids_.begin(), project_ids_.end());
            project_ids_.erase(std::unique(project_ids_.begin(), project_ids_.end()), project_ids_.end());
            on_graph_.insert(project_ids_.begin(), project_ids_.end());
        }

        tag_labels_.clear();
        tag_keys_.clear();
        for (const auto& raw : raw_tags_) {
            auto cached = trimmed_cache_.find(raw);
            if (cached == trimmed_cache_.end()) {
                std::string t(base::trim(raw));
                std::string key = base::to_lower(t);
                cached = trimmed_cache_.emplace(raw, std::make_pair(std::move(t), std::move(key))).first;
            }
            const auto& [t, key] = cached->second;
            if (key.empty() || std::find(tag_keys_.begin(), tag_keys_.end(), key) != tag_keys_.end()) continue;
            auto known = label_of_.find(key);
            const std::string& label = known != label_of_.end() ? known->second : t;
            auto entry = tag_table_.try_emplace(key, TagNode{label, 0}).first;
            entry->second.paper_count += 1;
            edges_.push_back({source_fk, &entry->first, 0});
            tag_labels_.push_back(label);
            tag_keys_.push_back(key);
        }

        auto published = b.opt(paper.published);
        if (published && (published->empty() || *published == "0001-01-01")) published.reset();

        w_.begin_object();
        w_.key("id").value(digits(source_fk));
        w_.key("source_fk").value(source_fk);
        w_.key("source_id").checked_value(b.view(paper.source_id));
        w_.key("label").checked_value(b.opt(paper.title).value_or(""));
        w_.key("category").checked_value(b.opt(paper.category));
        w_.key("tags").begin_array();
        for (auto label : tag_labels_) w_.value(label);
        w_.end_array();
        w_.key("tag_keys").begin_array();
        for (auto key : tag_keys_) w_.value(key);
        w_.end_array();
        w_.key("has_pdf").value(paper.has_pdf);
        w_.key("published").checked_value(published);
        w_.key("url").checked_value(b.opt(paper.url));
        w_.key("doi").checked_value(b.opt(paper.doi));
        w_.key("summary").checked_value(b.opt(paper.summary));
        w_.key("project_ids").begin_array();
        for (int64_t p : project_ids_) w_.value(p);
        w_.end_array();
        w_.key("author_keys").begin_array();
        for (size_t slot : refs_) {
            AuthorNode& a = authors_[slot];
            w_.value(a.key);
            a.paper_count += 1;
            edges_.push_back({source_fk, nullptr, slot});
        }
        w_.end_array();
        w_.end_object();
    }

    base::JsonWriter& w_;
    const std::unordered_map<std::string, std::string>& label_of_;
    const std::unordered_map<int64_t, std::vector<int64_t>>& projects_of_;
    const bool exclude_single_authors_;
    AuthorRoots roots_of_;

    std::vector<AuthorNode> authors_;                  // in order of first appearance
    std::unordered_map<int64_t, size_t> author_slot_;  // AUTHOR_FK to its place in `authors_`
    std::map<std::string, TagNode> tag_table_;         // by key
    std::unordered_map<std::string, std::pair<std::string, std::string>> trimmed_cache_;  // raw to (trimmed, key)
    std::unordered_set<int64_t> on_graph_;
    std::vector<Edge> edges_;

    std::vector<size_t> refs_;  // author slots of the current key, each once
    std::optional<int64_t> refs_of_;
    std::vector<std::string> raw_tags_;
    std::vector<std::string_view> tag_labels_, tag_keys_;
    std::vector<int64_t> project_ids_;
    char digits_[24] = {};
};

// Steps both statements in SOURCE_FK order and hands their rows over in batches, each paper
// with the author rows up to its key. Stops early when the writer gives up; a database failure
// is thrown after the rows before it were handed over.
// Hands over every active author link, for the graph without single authors; false when
// the writer gave up.
bool step_links(Connection& conn, Handoff& handoff) {
    auto& st = conn.cached(GRAPH_AUTHOR_ROOTS_SQL);
    base::sql::StatementScope scope(st.bind_all());
    std::unique_ptr<Batch> b;
    while (st.step()) {
        if (!b && !(b = handoff.take_empty())) return false;
        const auto row = st.row();
        b->links.emplace_back(row.get_i64(0), row.get_i64(1));
        if (b->links.size() >= kBatchLinks) handoff.hand_over(std::move(b));
    }
    if (b) handoff.hand_over(std::move(b));
    return true;
}

void step_rows(Connection& conn, const GraphBatching& batching, Handoff& handoff) {
    RowCursor papers(conn, GRAPH_PAPERS_SQL, kPaperColumns);
    RowCursor author_rows(conn, GRAPH_AUTHORS_SQL, kAuthorColumns);
    bool more_authors = author_rows.next();
    // The author rows of keys up to `source_fk`.
    auto read_authors = [&](Batch& b, int64_t source_fk) {
        while (more_authors) {
            const auto row = author_rows.row();
            const int64_t fk = row.get_i64(author_rows.at(kAuthorSource));
            if (fk > source_fk) break;
            const int64_t author_fk = row.get_i64(author_rows.at(kAuthorFk));
            AuthorCopy copy{fk, author_fk, {}, -1};
            try {
                copy.name = b.keep(row.get_text_view(author_rows.at(kAuthorName)));
            } catch (const base::sql::SqlError& e) {
                copy.bad = static_cast<int32_t>(b.errors.size());
                b.errors.push_back(e);
            }
            b.authors.push_back(copy);
            more_authors = author_rows.next();
        }
    };

    std::unique_ptr<Batch> b;
    try {
        while (papers.next()) {
            if (!b && !(b = handoff.take_empty())) return;
            const auto row = papers.row();
            PaperCopy p;
            p.source_fk = row.get_i64(papers.at(kFk));
            p.tags = b->keep(row.get_opt_text_view(papers.at(kTags)));
            p.published = b->keep(row.get_opt_text_view(papers.at(kPublished)));
            p.source_id = b->keep(row.get_text_view(papers.at(kSourceId)));
            p.title = b->keep(row.get_opt_text_view(papers.at(kTitle)));
            p.category = b->keep(row.get_opt_text_view(papers.at(kCategory)));
            p.has_pdf = row.get_i64(papers.at(kHasPdf)) != 0;
            p.url = b->keep(row.get_opt_text_view(papers.at(kUrl)));
            p.doi = b->keep(row.get_opt_text_view(papers.at(kDoi)));
            p.summary = b->keep(row.get_opt_text_view(papers.at(kSummary)));
            read_authors(*b, p.source_fk);
            p.authors_end = b->authors.size();
            b->papers.push_back(p);
            if (b->papers.size() >= batching.papers || b->bytes.size() >= batching.bytes) handoff.hand_over(std::move(b));
        }
    } catch (...) {
        // The papers read before the failure are still written: a paper the writer cannot
        // write among them is the build's first failure.
        if (b) handoff.hand_over(std::move(b));
        throw;
    }
    if (b) handoff.hand_over(std::move(b));
    // Rows after the last paper are still read: a library that cannot be read fails the
    // build wherever its rows lie. Their authors have no paper on the graph and are left out.
    Batch rest;
    read_authors(rest, std::numeric_limits<int64_t>::max());
}

}  // namespace

base::JsonText write_graph_view(Connection& conn, bool exclude_single_authors) {
    return write_graph_view(conn, exclude_single_authors, GraphBatching{});
}

base::JsonText write_graph_view(Connection& conn, bool exclude_single_authors, GraphBatching batching) {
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
    const bool failed_before = deferred.failed();

    base::JsonWriter w;
    w.begin_object().key("papers").begin_array();

    // This thread steps the statements (the connection stays with the caller) while another
    // escapes and writes the rows it hands over: the writing, about as long as the stepping
    // for a large library, then costs little more than the stepping alone. The writer goes on
    // to the nodes and edges while this thread reads the categories.
    GraphWriter graph(w, label_of, projects_of, exclude_single_authors);
    Handoff handoff;
    // Failures of the writer while writing papers and while writing the nodes and edges.
    std::exception_ptr paper_error, nodes_error, step_error, categories_error;
    std::vector<std::string> categories;
    {
        std::jthread writer([&] {
            try {
                while (auto b = handoff.take_full()) {
                    graph.write(*b);
                    handoff.give_back(std::move(b));
                }
            } catch (...) {
                paper_error = std::current_exception();
                handoff.give_up();
                return;
            }
            if (!handoff.complete() || failed_before) return;
            try {
                graph.write_nodes_and_edges();
            } catch (...) {
                nodes_error = std::current_exception();
            }
        });
        try {
            if (!exclude_single_authors || step_links(conn, handoff)) step_rows(conn, batching, handoff);
            handoff.close(true);
        } catch (const base::sql::SqlError& e) {
            handoff.close(false);
            step_error = std::make_exception_ptr(ServiceError::from_sqlite(e));
        } catch (...) {
            handoff.close(false);
            step_error = std::current_exception();
        }
        if (!step_error && !failed_before) {
            try {
                categories = list_categories(conn);
            } catch (...) {
                categories_error = std::current_exception();
            }
        }
    }
    // The first failure in the order the build meets them: a paper the writer could not write
    // comes before any row read after it, the labels and projects after the papers, a node
    // or edge the writer could not write (an author name that is no valid text) after those.
    for (const auto& error : {paper_error, step_error}) {
        if (error) std::rethrow_exception(error);
    }
    deferred.rethrow();
    for (const auto& error : {nodes_error, categories_error}) {
        if (error) std::rethrow_exception(error);
    }

    w.key("categories");
    write_text_list(w, categories);

    std::sort(projects.begin(), projects.end(), [](const ProjectRow& a, const ProjectRow& b) {
        return a.project_fk.value_or(0) < b.project_fk.value_or(0);
    });
    const auto& on_graph = graph.projects_on_graph();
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
