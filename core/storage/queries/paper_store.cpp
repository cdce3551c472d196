/*
 * Writes papers and the rows that hang on them: root, version, metadata, author and tag links,
 * full-text index and project membership. insert_paper opens a transaction around insert_paper_tx,
 * which first obtains the root's key, then adds the version and, only if that version is new, its
 * metadata and links. The other writers run several dependent statements without a transaction of
 * their own, so a caller must hold one for them to take effect together. Database work is wrapped
 * in service_call, and these calls nest when one writer uses another.
 */
#include "core/storage/queries/paper_store.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/in_list.hpp"
#include "core/storage/queries/project_records.hpp"
#include "core/storage/queries/row_query.hpp"
#include "core/storage/queries/tags.hpp"

namespace norvex::core {

using base::sql::Connection;

// Two items A and B give ["A","B"], and an empty list gives [] and not an empty text.
std::string json_string_list(const std::vector<std::string>& items) {
    return base::to_compact(base::Json(items));
}

namespace {

// The paper's own tags with the extra labels appended once each, or the paper's tags
// unchanged (absent stays absent) when there are no extra labels.
TagList merged_tags(const SourcePaper& paper, const TagList& extra) {
    // Own tags [a] with extra labels [b, a, b] give [a, b]. The comparison is exact, so labels
    // that differ in case are both kept.
    if (!extra || extra->empty()) return paper.tags;
    std::vector<std::string> out = paper.tags.value_or(std::vector<std::string>{});
    for (const auto& label : *extra) {
        if (std::find(out.begin(), out.end(), label) == out.end()) out.push_back(label);
    }
    return out;
}

// Keeps absent and empty apart in the database: no list is stored as NULL, an empty one as [].
std::optional<std::string> opt_list(const std::optional<std::vector<std::string>>& list) {
    if (!list) return std::nullopt;
    return json_string_list(*list);
}

}  // namespace

void insert_paper_tx(Connection& conn, const SourcePaper& paper, const TagList& extra_tags) {
    service_call([&] {
        const TagList tags = merged_tags(paper, extra_tags);
        // Comes before the version insert because PAPER stores the root's key. It also runs when
        // the version turns out to be stored already, which is how saving a known version revives
        // a trashed paper.
        const int64_t source_fk = upsert_paper_root(conn, paper.source_id);
        const auto inserted =
            conn.execute("INSERT OR IGNORE INTO PAPER (SOURCE_ID, VERSION, TITLE, CATEGORY, HAS_PDF, SOURCE_FK, "
                         "UPDATED_AT) VALUES (?, ?, ?, ?, 0, ?, date('now'))",
                         paper.source_id, paper.version, paper.title, paper.category, source_fk);
        // A stored version is never rewritten: its metadata, authors and tags stay as they are.
        if (inserted == 0) return;
        // Must be read before the next insert on this connection, which would replace it. The
        // return above matters here too: an ignored insert leaves the rowid of some earlier row.
        const int64_t paper_id = conn.last_insert_rowid();
        const std::optional<std::string> updated =
            paper.updated ? std::optional<std::string>(base::format_date(*paper.updated)) : std::nullopt;
        // PDF_PATH, FULL_TEXT and DOWNLOADED_SOURCE start as NULL, in step with the HAS_PDF of 0
        // above. A paper without a source gets an empty PROVIDER, not NULL.
        conn.execute("INSERT INTO PAPER_META (PAPER_ID, URL, PUBLISHED, UPDATED, CATEGORIES, DOI, JOURNAL_REF, "
                     "COMMENT, SUMMARY, PROVIDER, PDF_PATH, FULL_TEXT, DOWNLOADED_SOURCE, AUTHORS, TAGS) VALUES (?, ?, "
                     "?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL, NULL, ?, ?)",
                     paper_id, paper.url, base::format_date(paper.published), updated, opt_list(paper.categories),
                     paper.doi, paper.journal_ref, paper.comment, paper.summary, paper.source.value_or(""),
                     json_string_list(paper.authors), opt_list(tags));
        relink_paper_authors(conn, paper_id, paper.authors, paper.author_orcids);
        // The merged list goes both into the TAGS column and into the link rows, so the two agree
        // for the new version.
        relink_paper_tags(conn, {{paper_id, paper.version}}, paper.source_id, tags);
    });
}

// The commit is reached only if every write succeeded, since an exception leaves the scope before
// it. The returned id and version are those passed in, so the result does not tell whether
// anything was new.
StoredVersion insert_paper(Connection& conn, const SourcePaper& paper, const TagList& extra_tags) {
    service_call([&] {
        base::sql::Transaction tx(conn);
        insert_paper_tx(conn, paper, extra_tags);
        tx.commit();
    });
    return {paper.source_id, paper.version};
}

// No order is asked of the database, so callers must not rely on versions being sorted. An unknown
// id gives an empty list.
VersionKeys version_keys(Connection& conn, std::string_view source_id) {
    return service_call([&] {
        auto& st = conn.cached("SELECT PAPER_ID, VERSION FROM PAPER WHERE SOURCE_ID = ?");
        return base::sql::all_rows(st.bind_all(source_id), [](const base::sql::Row& row) {
            return std::pair<int64_t, int64_t>(row.get_i64(0), row.get_i64(1));
        });
    });
}

std::optional<std::vector<std::string>> latest_paper_tags(Connection& conn, std::string_view source_id) {
    // Two levels of optional: the outer is empty when there is no active version, the inner when
    // its tags column is NULL. The first returns none, the second an empty list.
    const auto text =
        query_value<std::optional<std::string>>(conn, "SELECT tags FROM latest_papers WHERE source_id = ?", source_id);
    if (!text) return std::nullopt;
    return *text ? parse_json_string_list(**text) : std::vector<std::string>{};
}

int64_t upsert_paper_root(Connection& conn, std::string_view source_id) {
    return service_call([&] {
        // Inserting first and then selecting covers new and existing roots alike;
        // last_insert_rowid would be wrong for a root that was already there.
        conn.execute("INSERT OR IGNORE INTO PAPER_ROOTS (SOURCE_ID) VALUES (?)", source_id);
        auto& st = conn.cached("SELECT SOURCE_FK, STATUS FROM PAPER_ROOTS WHERE SOURCE_ID = ?");
        const auto root = base::sql::first_row(st.bind_all(source_id), [](const base::sql::Row& row) {
            return std::pair<int64_t, bool>(row.get_i64(0), row.get_text(1) == "deleted");
        });
        // OR IGNORE also passes over rows that a NOT NULL or CHECK constraint rejects, so the
        // insert alone does not prove that the root exists.
        if (!root) {
            throw ServiceError(ServiceError::Internal,
                               "paper root missing right after its insert for " + std::string(source_id));
        }
        const auto [source_fk, trashed] = *root;
        // The status must change before the resync, because paper_index_text gives no rows for a
        // trashed paper and the index would stay empty.
        if (trashed) {
            conn.execute("UPDATE PAPER_ROOTS SET STATUS = 'active', DELETED_AT = NULL, UPDATED_AT = datetime('now') "
                         "WHERE SOURCE_ID = ?",
                         source_id);
            resync_paper_fts(conn, source_id);
        }
        return source_fk;
    });
}

// The delete finds its rows through PAPER, whatever the root's status, so it also clears entries
// that the view no longer yields. It must come first: the index rowid is the PAPER_ID, and the
// insert reuses the same ones.
void resync_paper_fts(Connection& conn, std::string_view source_id) {
    service_call([&] {
        conn.execute("DELETE FROM papers_fts WHERE rowid IN (SELECT PAPER_ID FROM PAPER WHERE SOURCE_FK = (SELECT "
                     "SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID = ?))",
                     source_id);
        conn.execute("INSERT INTO papers_fts(rowid, source_id, version, full_text) SELECT paper_id, source_id, "
                     "version, full_text FROM paper_index_text WHERE source_id = ?",
                     source_id);
    });
}

void relink_paper_authors(Connection& conn, int64_t paper_id, const std::vector<std::string>& authors,
                          const OrcidList& orcids) {
    service_call([&] {
        // Read before the links are deleted, as afterwards nothing would tell which authors this
        // version had. The cleanup at the end works from this list.
        const auto old_authors =
            conn.query_values<int64_t>("SELECT AUTHOR_FK FROM PAPER_TO_AUTHOR WHERE PAPER_ID = ?", paper_id);
        if (!old_authors.empty()) conn.execute("DELETE FROM PAPER_TO_AUTHOR WHERE PAPER_ID = ?", paper_id);
        for (size_t i = 0; i < authors.size(); ++i) {
            const auto& name = authors[i];
            int64_t author_fk = 0;
            // NOCASE folds ASCII letters only: "ADA" finds a stored "Ada" and keeps that spelling,
            // while "É" and "é" remain two authors.
            if (auto found = conn.query_value<int64_t>(
                    "SELECT AUTHOR_FK FROM AUTHOR WHERE AUTHOR_FULL_NAME = ? COLLATE NOCASE LIMIT 1", name)) {
                author_fk = *found;
            } else {
                conn.execute("INSERT INTO AUTHOR (AUTHOR_FULL_NAME) VALUES (?)", name);
                author_fk = conn.last_insert_rowid();
            }
            conn.execute("INSERT OR IGNORE INTO PAPER_TO_AUTHOR (PAPER_ID, AUTHOR_FK, AUTHOR_INDEX) VALUES (?, ?, ?)",
                         paper_id, author_fk, static_cast<int64_t>(i));
            // The ORCID list runs parallel to the authors but may be shorter or have gaps: with
            // [none, x] only the second author is updated. An ORCID already stored is never
            // replaced.
            if (orcids && i < orcids->size() && (*orcids)[i]) {
                conn.execute("UPDATE AUTHOR SET AUTHOR_ORCID = ? WHERE AUTHOR_FK = ? AND AUTHOR_ORCID IS NULL",
                             *(*orcids)[i], author_fk);
            }
        }
        // Has to follow the new links. With old authors A and B and new ones B and C, both A and B
        // are candidates, but B now has a link again and is spared by the NOT EXISTS test.
        if (!old_authors.empty()) {
            // Authors that lost their last paper here and carry nothing the user or a source
            // added go with it; enriched ones stay for the next paper that names them.
            execute_in_chunks(conn, "DELETE FROM AUTHOR WHERE AUTHOR_FK IN (",
                              ") AND AUTHOR_ORCID IS NULL AND AUTHOR_FIRST IS NULL AND AUTHOR_LAST IS NULL AND NOT "
                              "EXISTS (SELECT 1 FROM PAPER_TO_AUTHOR WHERE AUTHOR_FK = AUTHOR.AUTHOR_FK)",
                              old_authors);
        }
    });
}

void relink_paper_tags(Connection& conn, const VersionKeys& versions, std::string_view source_id,
                       const TagList& labels) {
    service_call([&] {
        // Old links go before the labels are looked at, so passing no labels clears them.
        for (const auto& [paper_id, version] : versions) {
            conn.execute("DELETE FROM PAPER_TO_TAG WHERE PAPER_ID = ?", paper_id);
        }
        // With no versions this returns before any tag is created, so no tag is added without a
        // link to use it.
        if (versions.empty() || !labels) return;
        // Every label is resolved before any link is written.
        const auto tag_fks = get_or_create_tags(conn, *labels);
        // Every version gets every tag: two versions and three tags write six rows.
        for (const auto& [paper_id, version] : versions) {
            for (int64_t tag_fk : tag_fks) {
                conn.execute("INSERT INTO PAPER_TO_TAG (PAPER_ID, SOURCE_ID, VERSION, TAG_FK) VALUES (?, ?, ?, ?)",
                             paper_id, source_id, version, tag_fk);
            }
        }
    });
}

// The status is returned and not filtered on, so a trashed root is found too and callers must
// check it themselves.
std::optional<PaperRoot> get_paper_root(Connection& conn, std::string_view source_id) {
    return query_row<PaperRoot>(
        conn, "SELECT SOURCE_FK, SOURCE_ID, STATUS, DELETED_AT, CREATED_AT, UPDATED_AT FROM PAPER_ROOTS WHERE SOURCE_ID = ?",
        source_id);
}

// Only reads, so its answer holds for a later write only if both happen in the caller's
// transaction.
void require_active_project(Connection& conn, int64_t project_fk) {
    const auto project = get_project_row(conn, project_fk, false);
    if (!project) throw ServiceError::project_not_found(project_fk);
    if (project->status == ProjectStatus::Deleted) {
        throw ServiceError(ServiceError::ProjectDeleted, "cannot update a deleted project");
    }
}

void add_paper_to_project(Connection& conn, int64_t project_fk, const std::vector<int64_t>& source_fks) {
    if (source_fks.empty()) return;
    service_call([&] {
        // One prepared statement is bound again for each key. OR IGNORE lets a paper that is
        // already a member pass without an error.
        auto st = conn.prepare("INSERT OR IGNORE INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) VALUES (?1, ?2)");
        for (int64_t source_fk : source_fks) {
            st.bind_all(project_fk, source_fk);
            st.run();
        }
    });
}

void link_paper_to_project(Connection& conn, int64_t project_fk, std::string_view source_id) {
    // Checked before the paper is looked up, so a missing or deleted project throws even when the
    // paper is unknown. The id is matched exactly as given, without trimming or prefixes, and an
    // unknown one does nothing.
    require_active_project(conn, project_fk);
    const auto root = get_paper_root(conn, source_id);
    if (!root) return;
    add_paper_to_project(conn, project_fk, {root->source_fk});
}

}  // namespace norvex::core
