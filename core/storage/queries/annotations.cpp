/*
 * Creates, changes, deletes and lists annotation rows, each tied to a source and optionally to a
 * project. Anchors are checked before a write, and the writes run inside service_call. The listing
 * functions choose a filter and an order, then hand the finished statement to query_annotations,
 * which turns the result into rows.
 */
#include "core/storage/queries/annotations.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/time.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/notes.hpp"
#include "core/storage/queries/project_records.hpp"
#include "core/storage/queries/row_query.hpp"

namespace norvex::core {

using base::sql::Connection;

// Emptiness is judged on the trimmed text but size on the text as given, in bytes, so surrounding
// blanks count towards the limit. An anchor of exactly ANCHOR_MAX_BYTES passes.
void validate_anchor(std::string_view anchor) {
    if (base::trim(anchor).empty()) throw ServiceError(ServiceError::Validation, "anchor must not be empty");
    if (anchor.size() > ANCHOR_MAX_BYTES) throw ServiceError(ServiceError::Validation, "anchor exceeds maximum size");
}

int64_t create_annotation(Connection& conn, const NewAnnotation& a, const RecordTimes& times) {
    validate_anchor(a.anchor);
    // Looking the project up first gives the caller a specific error before anything is written;
    // an annotation without a project skips the check.
    if (a.project_fk && !get_project_row(conn, *a.project_fk, false)) throw ServiceError::project_not_found(*a.project_fk);
    const std::string uuid =
        choose_record_uuid(a.annotation_uuid, [&](const std::string& u) { return annotation_uuid_exists(conn, u); });
    // One reading of the clock serves both columns: with no times given they are equal, and with
    // only created_at given UPDATED_AT takes that value too.
    const auto created = times.created_at.value_or(base::utc_now());
    return service_call([&] {
        conn.execute(
            "INSERT INTO ANNOTATION (SOURCE_FK, PROJECT_FK, ANCHOR, COMMENT, ANNOTATION_UUID, CREATED_AT, UPDATED_AT) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            a.source_fk, a.project_fk, a.anchor, a.comment, uuid, base::format_utc_timestamp(created),
            base::format_utc_timestamp(times.updated_at.value_or(created)));
        return conn.last_insert_rowid();
    });
}

bool update_annotation(Connection& conn, const AnnotationChanges& changes, std::optional<base::Timestamp> at) {
    if (changes.anchor) validate_anchor(*changes.anchor);
    const std::string now = base::format_utc_timestamp(at.value_or(base::utc_now()));
    return service_call([&] {
        // Without a new anchor the stored one stays, but COMMENT is overwritten in both branches,
        // so a caller changing only the anchor must pass the existing comment along. An unknown
        // key updates no row and returns false.
        if (changes.anchor) {
            return conn.execute(
                       "UPDATE ANNOTATION SET COMMENT = ?1, ANCHOR = ?2, UPDATED_AT = ?3 WHERE ANNOTATION_SK = ?4",
                       changes.comment, *changes.anchor, now, changes.annotation_sk) > 0;
        }
        return conn.execute("UPDATE ANNOTATION SET COMMENT = ?1, UPDATED_AT = ?2 WHERE ANNOTATION_SK = ?3",
                            changes.comment, now, changes.annotation_sk) > 0;
    });
}

bool delete_annotation(Connection& conn, int64_t annotation_sk) {
    return service_call(
        [&] { return conn.execute("DELETE FROM ANNOTATION WHERE ANNOTATION_SK = ?1", annotation_sk) > 0; });
}

bool annotation_uuid_exists(Connection& conn, std::string_view uuid) {
    return query_value<int64_t>(conn, "SELECT 1 FROM ANNOTATION WHERE ANNOTATION_UUID = ?1 LIMIT 1", uuid).has_value();
}

std::vector<AnnotationRow> list_annotations(Connection& conn, const AnnotationFilter& f) {
    if (f.all_projects && f.project_fk) {
        throw ServiceError(ServiceError::Validation,
                           "all_projects=True cannot be combined with a specific project_fk");
    }
    if (f.source_fk) {
        // The scope supplies both the project condition and the values for the whole statement, so
        // its params must begin with the source key that ?1 refers to.
        const auto scope = paper_scope(*f.source_fk, f.project_fk, f.all_projects);
        return query_annotations(conn,
                                 fmt::format("SELECT {} FROM ANNOTATION WHERE SOURCE_FK = ?1 AND {} ORDER BY CREATED_AT ASC",
                                             ANNOTATION_COLUMNS, scope.condition),
                                 scope.params);
    }
    if (f.project_fk) {
        return query_annotations(
            conn,
            fmt::format("SELECT {} FROM ANNOTATION WHERE PROJECT_FK = ?1 ORDER BY SOURCE_FK ASC, CREATED_AT ASC",
                        ANNOTATION_COLUMNS),
            {*f.project_fk});
    }
    // Also reached when all_projects is set alone: the flag widens a search by source and is no
    // filter in itself.
    throw ServiceError(ServiceError::Validation, "at least one of source_fk or project_fk must be set");
}

std::vector<AnnotationRow> list_all_annotations(Connection& conn) {
    return query_annotations(conn, fmt::format("SELECT {} FROM ANNOTATION ORDER BY CREATED_AT ASC", ANNOTATION_COLUMNS),
                             {});
}

std::vector<AnnotationRow> query_annotations(Connection& conn, std::string_view sql, const std::vector<int64_t>& params) {
    return query_rows<AnnotationRow>(conn, sql, params);
}

}  // namespace norvex::core
