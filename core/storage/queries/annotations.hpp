#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sql/sql.hpp"
#include "core/storage/queries/notes.hpp"
#include "core/storage/rows.hpp"

namespace norvex::core {

inline constexpr const char* ANNOTATION_COLUMNS =
    "ANNOTATION_SK, ANNOTATION_UUID, SOURCE_FK, PROJECT_FK, ANCHOR, COMMENT, CREATED_AT, UPDATED_AT";

// The largest anchor stored, in bytes of its UTF-8 text.
inline constexpr size_t ANCHOR_MAX_BYTES = 65536;

struct NewAnnotation {
    int64_t source_fk = 0;
    std::optional<int64_t> project_fk;
    std::string anchor;  // opaque to the store: the page writes and reads its structure
    std::string comment;
    std::optional<std::string> annotation_uuid;
};

struct AnnotationChanges {
    int64_t annotation_sk = 0;
    std::string comment;  // always written
    std::optional<std::string> anchor;
};

struct AnnotationFilter {
    std::optional<int64_t> source_fk;
    std::optional<int64_t> project_fk;
    bool all_projects = false;
};

// Validation "anchor must not be empty" (blank) or "anchor exceeds maximum size".
void validate_anchor(std::string_view anchor);

// ProjectNotFound for a project key that names none (a trashed project is fine).
int64_t create_annotation(base::sql::Connection& conn, const NewAnnotation& annotation, const RecordTimes& times = {});
bool update_annotation(base::sql::Connection& conn, const AnnotationChanges& changes,
                       std::optional<base::Timestamp> at = std::nullopt);
bool delete_annotation(base::sql::Connection& conn, int64_t annotation_sk);
bool annotation_uuid_exists(base::sql::Connection& conn, std::string_view uuid);

// A paper's annotations (library-wide, one project's, or all), or one project's.
std::vector<AnnotationRow> list_annotations(base::sql::Connection& conn, const AnnotationFilter& filter);
std::vector<AnnotationRow> list_all_annotations(base::sql::Connection& conn);

// Runs an ANNOTATION_COLUMNS select with ?1, ?2, … bound in order.
std::vector<AnnotationRow> query_annotations(base::sql::Connection& conn, std::string_view sql,
                                             const std::vector<int64_t>& params);

}  // namespace norvex::core
