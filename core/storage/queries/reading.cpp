/*
 * Keeps one PAPER_TO_READING row for each reading list that holds a paper, and treats a missing
 * row as unread. Setting a status first finds the lists and then changes their rows in one
 * transaction; listing folds the rows of all live projects back into one status per paper.
 */
#include "core/storage/queries/reading.hpp"

#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/queries/tags.hpp"

namespace norvex::core {

using base::sql::Connection;

int64_t set_reading_status(Connection& conn, std::string_view source_id, ReadingStatus status) {
    const int64_t source_fk = find_paper_by_source_id(conn, source_id);
    return service_call([&] {
        std::vector<int64_t> lists;
        {
            auto& st = conn.cached(R"(SELECT ptp.PROJECT_FK FROM PROJECT_TO_PAPER ptp
         JOIN PROJECT p ON p.PROJECT_FK = ptp.PROJECT_FK
         WHERE ptp.SOURCE_FK = ?1 AND p.STATUS != 'deleted'
           AND EXISTS (
             SELECT 1 FROM PROJECT_TO_TAG pt JOIN TAG t ON t.TAG_FK = pt.TAG_FK
             WHERE pt.PROJECT_FK = ptp.PROJECT_FK AND t.TAG = ?2 COLLATE NOCASE))");
            // Reads all keys into a vector first, so the select is finished before the loop starts
            // writing.
            lists = base::sql::all_rows(st.bind_all(source_fk, READING_LIST_TAG),
                                        [](const base::sql::Row& row) { return row.get_i64(0); });
        }
        base::sql::Transaction tx(conn);
        for (int64_t project_fk : lists) {
            // Unread is stored as no row, so deleting one that is not there is fine. The returned
            // count is of lists, not of rows changed.
            if (status == ReadingStatus::Unread) {
                conn.execute("DELETE FROM PAPER_TO_READING WHERE PROJECT_FK = ?1 AND SOURCE_FK = ?2", project_fk,
                             source_fk);
            } else {
                // A repeated status must refresh UPDATED_AT too, because the listing picks the
                // winner by it.
                conn.execute(
                    "INSERT INTO PAPER_TO_READING (PROJECT_FK, SOURCE_FK, STATUS, UPDATED_AT) VALUES (?1, ?2, ?3, "
                    "datetime('now')) ON CONFLICT (PROJECT_FK, SOURCE_FK) DO UPDATE SET STATUS = ?3, UPDATED_AT = "
                    "datetime('now')",
                    project_fk, source_fk, status == ReadingStatus::Reading ? "reading" : "read");
            }
        }
        tx.commit();
        return static_cast<int64_t>(lists.size());
    });
}

base::Json list_reading_status(Connection& conn) {
    return service_call([&] {
        // With a single MAX() in a query, SQLite takes the plain columns from the row that held
        // the maximum, so STATUS is the latest one. A second aggregate could break that pairing.
        auto& st = conn.cached(R"(SELECT r.SOURCE_ID, ptr.STATUS, MAX(ptr.UPDATED_AT)
         FROM PAPER_TO_READING ptr
         JOIN PAPER_ROOTS r ON r.SOURCE_FK = ptr.SOURCE_FK
         JOIN PROJECT p ON p.PROJECT_FK = ptr.PROJECT_FK AND p.STATUS != 'deleted'
         GROUP BY ptr.SOURCE_FK)");
        base::sql::StatementScope scope(st.bind_all());
        base::Json out = base::Json::object();
        while (st.step()) {
            const auto row = st.row();
            const std::string status = row.get_text(1);
            // One unexpected value fails the whole listing instead of being left out.
            if (status != "reading" && status != "read") {
                throw ServiceError(ServiceError::Internal, "unknown reading status " + base::debug_quote(status));
            }
            out[row.get_text(0)] = status;
        }
        return out;
    });
}

}  // namespace norvex::core
