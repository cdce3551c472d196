#include "server/journal/changes.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sql/row_changes.hpp"

namespace norvex::server {

using base::sql::Connection;
using base::sql::RowChange;
using base::sql::RowOp;

struct ChangeSubscription::State {
    LibraryChanges pending;
    // PRAGMA data_version and schema_version at the last take: the first moves when another
    // connection commits, the second when the schema does; neither shows in the rows told.
    std::optional<int64_t> data_version;
    std::optional<int64_t> schema_version;
};

namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'a' && x <= 'z' ? x - 32 : x) == (y >= 'a' && y <= 'z' ? y - 32 : y);
           });
}

// The tables history documents are built from, and what each change of theirs stands for.
enum class Watched { Paper, PaperMeta, PaperRoots, PaperToAuthor, Author, Note, Annotation, Project, ProjectToPaper, ProjectToTag, Tag };

struct TableRule {
    Watched kind;
    const char* table;
    // The key the change is listed under (a column of the row, read on both sides), and for
    // notes and annotations the column that says which project they belong to.
    const char* key;
    const char* project;
    // Columns no history document holds: an update that changes only these is not listed. The
    // full text, the PDF's whereabouts and the bookkeeping times change far more often than what
    // a document holds (the full-text worker, downloads). A column that a document comes to hold
    // must leave this list; Journal.ColumnsLeftOutChangeNoDocument holds the list to that.
    std::vector<std::string_view> ignored;
};

const std::vector<TableRule>& rules() {
    static const std::vector<TableRule> r = {
        {Watched::Paper, "PAPER", "SOURCE_FK", nullptr, {"HAS_PDF", "CATEGORY", "CREATED_AT", "UPDATED_AT"}},
        {Watched::PaperMeta, "PAPER_META", "PAPER_ID", nullptr,
         {"URL", "UPDATED", "CATEGORIES", "DOI", "JOURNAL_REF", "COMMENT", "PROVIDER", "PDF_PATH", "FULL_TEXT",
          "DOWNLOADED_SOURCE", "CREATED_AT", "UPDATED_AT"}},
        {Watched::PaperRoots, "PAPER_ROOTS", "SOURCE_FK", nullptr, {"DELETED_AT", "CREATED_AT", "UPDATED_AT"}},
        {Watched::PaperToAuthor, "PAPER_TO_AUTHOR", "PAPER_ID", nullptr, {"CREATED_AT", "UPDATED_AT"}},
        {Watched::Author, "AUTHOR", "AUTHOR_FK", nullptr,
         {"AUTHOR_FULL_NAME", "AUTHOR_FIRST", "AUTHOR_LAST", "CREATED_AT", "UPDATED_AT"}},
        {Watched::Note, "NOTE", "NOTE_SK", "PROJECT_FK", {}},
        {Watched::Annotation, "ANNOTATION", "ANNOTATION_SK", "PROJECT_FK", {}},
        {Watched::Project, "PROJECT", "PROJECT_FK", nullptr, {}},
        {Watched::ProjectToPaper, "PROJECT_TO_PAPER", "PROJECT_FK", nullptr, {}},
        {Watched::ProjectToTag, "PROJECT_TO_TAG", "PROJECT_FK", nullptr, {}},
        {Watched::Tag, "TAG", "TAG_FK", nullptr, {}},
    };
    return r;
}

// A rule with the columns found in this database.
struct BoundRule {
    const TableRule* rule = nullptr;
    int key = -1;
    int project = -1;
    std::vector<bool> ignored;  // by column position
};

std::optional<int64_t> as_key(const base::sql::Value& v) {
    if (const auto* i = std::get_if<int64_t>(&v)) return *i;
    return std::nullopt;
}

// Kept with the library's connection: the rules bound to its schema and the readers told of its
// changes. Made, and the watch set, by the first take on the connection.
struct ChangeFeed final : Connection::Memo {
    bool watching = false;
    // False when a watched table lacks a column the rules read: then nothing is listed and
    // every take answers everything.
    bool usable = true;
    std::vector<BoundRule> bound;
    std::vector<std::weak_ptr<ChangeSubscription::State>> readers;

    void bind(Connection& conn) {
        for (const auto& rule : rules()) {
            std::vector<std::string> names;
            base::sql::each_row(conn.cached(std::string("SELECT name FROM pragma_table_info('") + rule.table + "')").bind_all(),
                                [&](const base::sql::Row& r) { names.push_back(r.get_text(0)); });
            BoundRule b;
            b.rule = &rule;
            b.ignored.assign(names.size(), false);
            for (size_t i = 0; i < names.size(); ++i) {
                if (same_name(names[i], rule.key)) b.key = static_cast<int>(i);
                if (rule.project != nullptr && same_name(names[i], rule.project)) b.project = static_cast<int>(i);
                for (auto col : rule.ignored) {
                    if (same_name(names[i], col)) b.ignored[i] = true;
                }
            }
            if (b.key < 0 || (rule.project != nullptr && b.project < 0)) usable = false;
            bound.push_back(std::move(b));
        }
    }

    const BoundRule* rule_for(std::string_view table) const {
        for (const auto& b : bound) {
            if (same_name(table, b.rule->table)) return &b;
        }
        return nullptr;
    }

    void record(const RowChange& ch) {
        if (!usable) return;
        const BoundRule* b = rule_for(ch.table());
        if (b == nullptr) return;
        if (ch.op() == RowOp::Update) {
            bool relevant = false;
            const int n = std::min(ch.column_count(), static_cast<int>(b->ignored.size()));
            for (int i = 0; i < n && !relevant; ++i) relevant = !b->ignored[static_cast<size_t>(i)] && ch.changes_column(i);
            // Columns added behind the ones bound count as held.
            for (int i = n; i < ch.column_count() && !relevant; ++i) relevant = ch.changes_column(i);
            if (!relevant) return;
        }
        std::array<std::optional<int64_t>, 2> keys;
        std::array<std::optional<int64_t>, 2> projects;
        std::array<bool, 2> present{ch.op() != RowOp::Insert, ch.op() != RowOp::Delete};
        if (present[0]) {
            keys[0] = as_key(ch.old_value(b->key));
            if (b->project >= 0) projects[0] = as_key(ch.old_value(b->project));
        }
        if (present[1]) {
            keys[1] = as_key(ch.new_value(b->key));
            if (b->project >= 0) projects[1] = as_key(ch.new_value(b->project));
        }
        for (auto it = readers.begin(); it != readers.end();) {
            auto reader = it->lock();
            if (!reader) {
                it = readers.erase(it);
                continue;
            }
            ++it;
            LibraryChanges& out = reader->pending;
            if (out.everything) continue;
            for (size_t side = 0; side < 2; ++side) {
                if (!present[side] || !keys[side]) continue;
                const int64_t key = *keys[side];
                switch (b->rule->kind) {
                    case Watched::Paper:
                    case Watched::PaperRoots: out.source_fks.insert(key); break;
                    case Watched::PaperMeta:
                    case Watched::PaperToAuthor: out.paper_ids.insert(key); break;
                    case Watched::Author: out.author_fks.insert(key); break;
                    case Watched::Note:
                    case Watched::Annotation:
                        if (projects[side]) {
                            out.projects.insert(*projects[side]);
                        } else {
                            (b->rule->kind == Watched::Note ? out.notes : out.annotations).insert(key);
                        }
                        break;
                    case Watched::Project:
                    case Watched::ProjectToPaper:
                    case Watched::ProjectToTag: out.projects.insert(key); break;
                    case Watched::Tag: out.tag_fks.insert(key); break;
                }
            }
            if (out.size() > kMaxListedChanges) out = LibraryChanges::all();
        }
    }
};

int64_t pragma_value(Connection& conn, const char* sql) { return conn.query_value<int64_t>(sql).value_or(0); }

}  // namespace

std::vector<std::pair<std::string_view, std::string_view>> columns_no_document_holds() {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for (const auto& rule : rules()) {
        for (auto col : rule.ignored) out.emplace_back(rule.table, col);
    }
    return out;
}

ChangeSubscription::ChangeSubscription() : state_(std::make_shared<State>()) {}
ChangeSubscription::~ChangeSubscription() = default;

LibraryChanges ChangeSubscription::take(Connection& conn) {
    auto& feed = conn.memo<ChangeFeed>();
    if (!feed.watching) {
        feed.bind(conn);
        base::sql::watch_row_changes(conn, [&feed](const RowChange& ch) { feed.record(ch); });
        feed.watching = true;
    }
    const bool known = std::any_of(feed.readers.begin(), feed.readers.end(),
                                   [&](const std::weak_ptr<State>& r) { return r.lock() == state_; });
    if (!known) feed.readers.push_back(state_);
    const int64_t data_version = pragma_value(conn, "PRAGMA data_version");
    const int64_t schema_version = pragma_value(conn, "PRAGMA schema_version");
    LibraryChanges out = std::move(state_->pending);
    state_->pending = LibraryChanges{};
    if (!known || !feed.usable || state_->data_version != data_version || state_->schema_version != schema_version) {
        out = LibraryChanges::all();
    }
    state_->data_version = data_version;
    state_->schema_version = schema_version;
    return out;
}

}  // namespace norvex::server
