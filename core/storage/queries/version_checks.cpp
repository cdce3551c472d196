/*
 * Keeps track of which stored arXiv papers have newer versions, and picks authors who lack an
 * ORCID. A run takes its batch from version_check_candidates, the caller fetches the records, and
 * apply_version_checks stores newer versions and stamps each check through record_version_check.
 * VERSION_CHECK holds one row per paper with the last check time and a pending version.
 * list_new_versions shows that flag until acknowledge_new_version clears it.
 */
#include "core/storage/queries/version_checks.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/error/service_error.hpp"
#include "core/storage/queries/paper_store.hpp"

namespace norvex::core {

using base::sql::Connection;

// The statement must already be bound and must select key, source id, title and new version in
// this order, since columns are read by position.
std::vector<NewVersionRow> collect_version_check_rows(base::sql::Statement& st) {
    return base::sql::all_rows(st, [](const base::sql::Row& row) {
        return NewVersionRow{row.get_i64(0), row.get_text(1), row.get_text(2), row.get_i64(3)};
    });
}

std::vector<VersionCandidate> version_check_candidates(Connection& conn, int64_t limit) {
    return service_call([&] {
        // The text is built once. The left join keeps papers that have no check row, and the first
        // sort term is 0 for them, so they lead. With A never checked, B checked yesterday and C
        // last week, the order is A, C, B.
        static const std::string sql = fmt::format(R"(SELECT r.SOURCE_FK, r.SOURCE_ID, MAX(p.VERSION)
         FROM PAPER_ROOTS r
         JOIN PAPER p ON p.SOURCE_FK = r.SOURCE_FK
         LEFT JOIN VERSION_CHECK v ON v.SOURCE_FK = r.SOURCE_FK
         WHERE r.STATUS = 'active' AND r.SOURCE_ID GLOB '{}*'
         GROUP BY r.SOURCE_FK
         ORDER BY (v.LAST_CHECKED_AT IS NOT NULL), v.LAST_CHECKED_AT ASC, r.SOURCE_FK ASC
         LIMIT ?1)",
                                                   "arxiv:");
        auto& st = conn.cached(sql);
        // A limit of 0 becomes 1 and 500 becomes 100. Without the lower bound a negative value
        // would reach SQLite, where it means no limit.
        return base::sql::all_rows(st.bind_all(std::clamp<int64_t>(limit, 1, kMaxVersionCheckBatch)),
                                   [](const base::sql::Row& row) {
                                       return VersionCandidate{row.get_i64(0), row.get_text(1), row.get_i64(2)};
                                   });
    });
}

void record_version_check(Connection& conn, int64_t source_fk, std::optional<int64_t> new_version) {
    service_call([&] {
        // COALESCE keeps an unread flag: with 3 pending, a check that finds nothing leaves 3,
        // while one that finds 4 replaces it. The check time moves forward either way.
        conn.execute(R"(INSERT INTO VERSION_CHECK (SOURCE_FK, LAST_CHECKED_AT, NEW_VERSION)
         VALUES (?1, datetime('now'), ?2)
         ON CONFLICT(SOURCE_FK) DO UPDATE SET
           LAST_CHECKED_AT = excluded.LAST_CHECKED_AT,
           NEW_VERSION = COALESCE(excluded.NEW_VERSION, NEW_VERSION))",
                     source_fk, new_version);
    });
}

std::vector<NewVersionRow> list_new_versions(Connection& conn) {
    return service_call([&] {
        // The join on NEW_VERSION takes the title from the flagged version itself, so a flag whose
        // version is not stored is not listed.
        auto& st = conn.cached(R"(SELECT v.SOURCE_FK, r.SOURCE_ID, p.TITLE, v.NEW_VERSION
         FROM VERSION_CHECK v
         JOIN PAPER_ROOTS r ON r.SOURCE_FK = v.SOURCE_FK
         JOIN PAPER p ON p.SOURCE_FK = v.SOURCE_FK AND p.VERSION = v.NEW_VERSION
         WHERE v.NEW_VERSION IS NOT NULL AND r.STATUS = 'active'
         ORDER BY v.LAST_CHECKED_AT DESC
         LIMIT 100)");
        st.bind_all();
        return collect_version_check_rows(st);
    });
}

void acknowledge_new_version(Connection& conn, int64_t source_fk) {
    const auto changed = service_call([&] {
        // The NULL test makes the count 0 both for a paper with no check row and for one already
        // acknowledged, so a second call throws. LAST_CHECKED_AT stays, leaving the paper's place
        // in the check order unchanged.
        return conn.execute(R"(UPDATE VERSION_CHECK SET NEW_VERSION = NULL
         WHERE SOURCE_FK = ?1 AND NEW_VERSION IS NOT NULL)",
                            source_fk);
    });
    if (changed == 0) throw ServiceError(ServiceError::NotFound, "no new version flagged for this paper");
}

std::vector<OrcidCandidate> orcid_backfill_candidates(Connection& conn, int64_t limit) {
    return service_call([&] {
        // An author with three such papers yields three rows. The query has no LIMIT because
        // repeated authors would use it up; the loop below counts distinct authors instead.
        auto& st = conn.cached(
            "SELECT a.AUTHOR_FK, a.AUTHOR_FULL_NAME, lp.doi FROM AUTHOR a JOIN PAPER_TO_AUTHOR pta ON pta.AUTHOR_FK = "
            "a.AUTHOR_FK JOIN latest_papers lp ON lp.paper_id = pta.PAPER_ID WHERE a.AUTHOR_ORCID IS NULL AND lp.doi IS "
            "NOT NULL AND lp.doi != '' ORDER BY RANDOM()");
        base::sql::StatementScope scope(st.bind_all());
        std::vector<OrcidCandidate> out;
        std::unordered_set<int64_t> taken;
        // The size is tested before stepping, so no surplus row is read, and a limit of 0 or less
        // gives an empty list.
        while (static_cast<int64_t>(out.size()) < limit && st.step()) {
            const auto row = st.row();
            const int64_t author_fk = row.get_i64(0);
            // The first row seen for an author wins, and the random order makes that any one of
            // their papers.
            if (!taken.insert(author_fk).second) continue;
            out.push_back({author_fk, row.get_text(1), row.get_text(2)});
        }
        return out;
    });
}

std::vector<AppliedVersion> apply_version_checks(Connection& conn, const std::vector<VersionCandidate>& candidates,
                                                 const std::vector<SourcePaper>& fetched) {
    std::vector<AppliedVersion> applied;
    for (const auto& candidate : candidates) {
        try {
            const auto root = get_paper_root(conn, candidate.source_id);
            // Read afresh because the paper may have been trashed or purged since the candidates
            // were chosen.
            if (!root || root->status != "active") continue;
            const auto record = std::find_if(fetched.begin(), fetched.end(),
                                             [&](const SourcePaper& p) { return p.source_id == candidate.source_id; });
            // With version 2 stored, a fetched 3 is saved and flagged. A fetched 2, or no record
            // at all, only stamps the check, which moves the paper back in the queue.
            if (record != fetched.end() && record->version > candidate.max_version) {
                service_call([&] {
                    // The new version and its flag are committed together, and the paper is added
                    // to the result only after that.
                    base::sql::Transaction tx(conn);
                    insert_paper_tx(conn, *record);
                    record_version_check(conn, root->source_fk, record->version);
                    tx.commit();
                });
                applied.push_back({candidate.source_id, record->title, root->source_fk, record->version});
            } else {
                record_version_check(conn, root->source_fk, std::nullopt);
            }
        } catch (const ServiceError&) {
            // The caller learns only what was stored; this paper is simply asked about again
            // in a later run.
        }
    }
    return applied;
}

int64_t validate_version_check_limit(int64_t limit) {
    // Unlike version_check_candidates, which clamps, this rejects: 0 and 101 both throw.
    if (limit < 1 || limit > kMaxVersionCheckBatch) {
        throw ServiceError(ServiceError::Validation,
                           fmt::format("limit must be between 1 and {}", kMaxVersionCheckBatch));
    }
    return limit;
}

}  // namespace norvex::core
