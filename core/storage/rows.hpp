#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"
#include "base/sql/sql.hpp"
#include "base/time.hpp"

namespace norvex::core {

// ---- decoders -------------------------------------------------------------------------------

// "%Y-%m-%d"; Internal "bad DATE {text}: {reason}" otherwise.
base::Date parse_sql_date(std::string_view text);
// SQLite's "date time", our "dateTtime[.fraction]", or RFC 3339 with a zone (moved to UTC);
// Internal "bad TIMESTAMP {text}: {reason}" otherwise.
base::Timestamp parse_sql_timestamp(std::string_view text);
// A JSON array of strings; Internal with the JSON reader's message otherwise.
std::vector<std::string> parse_json_string_list(std::string_view text);

// The JSON text form of date-times in row answers: "%Y-%m-%dT%H:%M:%S" and a fraction only
// when it is not zero.
std::string timestamp_json_text(base::Timestamp t);

// ---- rows -----------------------------------------------------------------------------------

// The columns PaperRow selects read; never the full text.
inline constexpr const char* PAPER_LIST_COLUMNS =
    "paper_id, source_id, source_fk, version, title, url, published, updated, category, categories, doi, "
    "journal_ref, comment, summary, authors, tags, has_pdf, source, pdf_path, NULL AS full_text, "
    "downloaded_source, created_at, updated_at";

// Placed after "SELECT " by the project reads.
inline constexpr const char* PROJECT_COLUMNS =
    "PROJECT_FK, NAME, DESCRIPTION, COLOR, STATUS, CREATED_AT, UPDATED_AT, ARCHIVED_AT, SHARE_ID FROM PROJECT";

// One paper version as the papers and latest_papers views show it.
struct PaperRow {
    int64_t paper_id = 0;
    std::string source_id;
    int64_t version = 0;
    std::string title;
    std::optional<std::string> summary;
    std::optional<base::Date> published;
    std::optional<base::Date> updated;
    std::optional<std::string> url;
    std::optional<std::string> doi;
    std::optional<std::string> category;
    std::vector<std::string> categories;
    std::optional<std::string> journal_ref;
    std::optional<std::string> comment;
    std::vector<std::string> authors;
    std::vector<std::string> tags;
    bool has_pdf = false;
    std::optional<std::string> pdf_path;
    std::optional<std::string> source;
    std::optional<std::string> full_text;
    bool downloaded_source = false;
    int64_t source_fk = 0;

    // By label. Throws ServiceError (a failed read as Internal with the database message).
    static PaperRow from_row(const base::sql::Row& row);
    // The 20 keys of the route answers, in field order, without full_text.
    base::Json to_json() const;
};

struct PaperRoot {
    int64_t source_fk = 0;
    std::string source_id;
    std::string status;
    std::optional<base::Timestamp> deleted_at;
    std::optional<base::Timestamp> created_at;
    std::optional<base::Timestamp> updated_at;

    // By position (SOURCE_FK, SOURCE_ID, STATUS, DELETED_AT, CREATED_AT, UPDATED_AT).
    static PaperRoot from_row(const base::sql::Row& row);
};

// The mappings below throw base::sql::SqlError; a timestamp that does not decode is reported
// with the decoder's message, so it reads the same once converted to a ServiceError.
struct NoteRow {
    int64_t id = 0;
    std::string uuid;
    int64_t source_fk = 0;
    std::optional<int64_t> paper_id_fk;
    std::optional<int64_t> project_id;
    std::string title;
    std::string content;
    base::Timestamp created_at;
    base::Timestamp updated_at;

    static NoteRow from_row(const base::sql::Row& row);
    base::Json to_json() const;
};

struct AnnotationRow {
    int64_t id = 0;
    std::string uuid;
    int64_t source_fk = 0;
    std::optional<int64_t> project_id;
    std::string anchor;
    std::string comment;
    base::Timestamp created_at;
    base::Timestamp updated_at;

    static AnnotationRow from_row(const base::sql::Row& row);
    base::Json to_json() const;
};

struct AuthorRow {
    int64_t author_id = 0;
    std::optional<std::string> orcid;
    std::optional<std::string> full_name;
    std::optional<std::string> first_name;
    std::optional<std::string> last_name;

    static AuthorRow from_row(const base::sql::Row& row);
    base::Json to_json() const;
    // The five keys of to_json, written into an object the caller is filling.
    void write_json(base::Json& into) const;
};

enum class ProjectStatus { Active, Archived, Deleted };
const char* project_status_word(ProjectStatus status);

// PROJECT_COLUMNS read by position, not yet decoded.
struct RawProjectRow {
    int64_t project_fk = 0;
    std::string name;
    std::optional<std::string> description;
    std::optional<int64_t> color;
    std::string status;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> archived_at;
    std::optional<std::string> share_id;
};

struct ProjectRow {
    std::optional<int64_t> project_fk;
    std::string name;
    std::string description;
    std::optional<int32_t> color;
    ProjectStatus status = ProjectStatus::Active;
    base::Timestamp created_at;
    base::Timestamp updated_at;
    std::optional<base::Timestamp> archived_at;
    std::optional<std::string> share_id;
    std::vector<int64_t> source_fks;
    std::vector<std::string> tags;

    static RawProjectRow from_row(const base::sql::Row& row);
};

}  // namespace norvex::core
