#pragma once

// The request bodies of the API routes. Each record reads itself from the request's optional
// JSON body with `T::read` (or `read_body<T>`), throwing RouteError 422 with the structural
// reader's message; the checks of the values belong to the route that reads it. Fields are in
// declared order, which is also their order when a body is sent as an array.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "share/model/share_json.hpp"

namespace norvex::server::wire {

using base::Json;
using JsonBody = std::optional<Json>;

template <typename T>
T read_body(const JsonBody& body) {
    return T::read(body);
}

// ---- enumerations -------------------------------------------------------------------------

enum class FeedRuleField { Title, Summary, Author };
enum class FeedRuleAction { Deny, Allow };
using SyncDirection = share::model::SyncDirection;

// The JSON (and stored) words: "TITLE", "DENY", "two_way", …
const char* feed_rule_field_word(FeedRuleField f);
const char* feed_rule_action_word(FeedRuleAction a);
const char* sync_direction_word(SyncDirection d);

// ---- papers -------------------------------------------------------------------------------

struct RepairFields {
    std::string title;
    std::vector<std::string> authors;
    std::string published;
    std::string summary;  // default ""
    std::optional<std::string> category;
    std::optional<std::string> doi;
    std::optional<std::string> url;
    std::optional<std::vector<std::string>> tags;
    static RepairFields read(const JsonBody& body);
};

struct PaperSavedBody {
    std::vector<std::string> source_ids;
    static PaperSavedBody read(const JsonBody& body);
};

struct PaperMergeBody {
    int64_t loser_source_fk = 0;
    static PaperMergeBody read(const JsonBody& body);
};

// ---- projects -----------------------------------------------------------------------------

struct ProjectCreateBody {
    std::string name;
    std::string description;  // default ""
    std::optional<std::string> color_hex;
    std::vector<std::string> project_tags;  // default []
    static ProjectCreateBody read(const JsonBody& body);
};

struct ProjectUpdateBody {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> color_hex;  // the route also looks at the member itself
    std::optional<std::string> status;
    std::optional<std::vector<std::string>> project_tags;
    static ProjectUpdateBody read(const JsonBody& body);
};

struct ProjectAddPaperBody {
    std::string source_id;
    static ProjectAddPaperBody read(const JsonBody& body);
};

struct ProjectAddPapersBulkBody {
    std::vector<std::string> source_ids;
    static ProjectAddPapersBulkBody read(const JsonBody& body);
};

struct ProjectExportBody {
    std::optional<std::string> dest_path;
    bool include_pdfs = false;
    static ProjectExportBody read(const JsonBody& body);
};

// ---- reading status, notes, annotations, tags, authors ------------------------------------

struct ReadingStatusPutBody {
    std::string status;
    static ReadingStatusPutBody read(const JsonBody& body);
};

struct NoteCreateBody {
    std::string source_id;
    std::optional<int64_t> project_id;
    std::optional<int64_t> paper_id;
    std::string title;    // default ""
    std::string content;  // default ""
    static NoteCreateBody read(const JsonBody& body);
};

struct NoteUpdateBody {
    std::optional<std::string> title;
    std::optional<std::string> content;
    static NoteUpdateBody read(const JsonBody& body);
};

struct AnnotationCreateBody {
    std::string source_id;
    std::optional<int64_t> project_id;
    std::string anchor;
    std::string comment;  // default ""
    static AnnotationCreateBody read(const JsonBody& body);
};

struct AnnotationUpdateBody {
    std::string comment;
    std::optional<std::string> anchor;
    static AnnotationUpdateBody read(const JsonBody& body);
};

struct TagCreateBody {
    std::string label;
    static TagCreateBody read(const JsonBody& body);
};

struct PaperTagsBody {
    std::vector<std::string> tags;
    static PaperTagsBody read(const JsonBody& body);
};

struct AuthorUpdateBody {
    std::optional<std::string> full_name;
    std::optional<std::string> first_name;
    std::optional<std::string> last_name;
    std::optional<std::string> orcid;
    static AuthorUpdateBody read(const JsonBody& body);
};

struct AuthorMergeBody {
    std::vector<int64_t> duplicate_ids;  // default []
    static AuthorMergeBody read(const JsonBody& body);
};

// ---- metadata sources ---------------------------------------------------------------------

struct DoiSaveBody {
    std::string doi;
    static DoiSaveBody read(const JsonBody& body);
};

struct DoiResolveBody {
    std::string doi;
    static DoiResolveBody read(const JsonBody& body);
};

struct OpenAlexSaveBody {
    std::string source_id;
    static OpenAlexSaveBody read(const JsonBody& body);
};

struct ArxivFetchBody {
    std::string source_id;
    bool save = true;
    static ArxivFetchBody read(const JsonBody& body);
};

struct CrossrefSearchBody {
    std::string query;
    int64_t max_results = 25;
    static CrossrefSearchBody read(const JsonBody& body);
};

struct OpenAlexSearchBody {
    std::string query;
    int64_t max_results = 25;
    std::string sort = "relevance";
    static OpenAlexSearchBody read(const JsonBody& body);
};

struct ArxivSearchBody {
    std::string query;
    int64_t max_results = 25;
    bool save = false;
    std::string sort = "relevance";
    static ArxivSearchBody read(const JsonBody& body);
};

// ---- search, settings, storage ------------------------------------------------------------

struct SearchStateBody {
    std::vector<Json> clauses;  // objects, stored unchanged
    std::string source = "arxiv";
    int64_t max_results = 25;
    std::vector<Json> results;
    std::vector<std::string> saved_ids;
    std::optional<Json> sort_prefs;  // an object
    static SearchStateBody read(const JsonBody& body);
};

// PATCH /api/settings.
struct Body {
    Json updates;  // an object, members in their order
    static Body read(const JsonBody& body);
};

struct EnvPatchBody {
    std::string key;
    std::string value;
    static EnvPatchBody read(const JsonBody& body);
};

struct StorageBackupBody {
    std::filesystem::path dest_path;
    static StorageBackupBody read(const JsonBody& body);
};

struct StorageRestoreBody {
    std::filesystem::path src_path;
    static StorageRestoreBody read(const JsonBody& body);
};

struct StorageImportBody {
    std::filesystem::path src_path;
    static StorageImportBody read(const JsonBody& body);
};

// ---- uploads and imports ------------------------------------------------------------------

struct UploadPdfBody {
    std::string file_b64;
    static UploadPdfBody read(const JsonBody& body);
};

struct ImportPdfBody {
    std::string file_b64;
    std::optional<std::string> filename;
    static ImportPdfBody read(const JsonBody& body);
};

struct ImportPdfUrlBody {
    std::string url;
    std::optional<int64_t> project_id;
    static ImportPdfUrlBody read(const JsonBody& body);
};

struct ImportBibtexBody {
    std::string file_b64;
    std::optional<int64_t> project_id;
    static ImportBibtexBody read(const JsonBody& body);
};

struct RecognizeBody {
    std::string input;
    static RecognizeBody read(const JsonBody& body);
};

struct ImportPreviewBody {
    std::string file_b64;
    static ImportPreviewBody read(const JsonBody& body);
};

struct ImportCommitBody {
    std::string file_b64;
    std::optional<std::string> on_conflict;
    static ImportCommitBody read(const JsonBody& body);
};

// ---- editor -------------------------------------------------------------------------------

struct CreateEditorProjectBody {
    std::string project_name;
    std::string main_file = "main.tex";
    std::optional<std::string> source_id;
    std::optional<int64_t> project_id;
    static CreateEditorProjectBody read(const JsonBody& body);
};

// One file operation in an editor project's folder, tagged by its member "kind". Every field
// has a default, so a body of only a kind is complete.
struct FsOp {
    enum class Kind { List, ReadFile, WriteFile, Mkdir, Remove };
    Kind kind = Kind::List;
    std::string path;       // all kinds
    std::string data;       // WriteFile
    bool binary = false;    // WriteFile
    bool recursive = false; // Remove
    static FsOp read(const JsonBody& body);
};

// ---- feed, versions, ORCID, history, share ------------------------------------------------

struct FeedRuleCreateBody {
    FeedRuleField field = FeedRuleField::Title;
    std::string keywords;
    FeedRuleAction action = FeedRuleAction::Deny;
    static FeedRuleCreateBody read(const JsonBody& body);
};

struct FeedDismissBody {
    std::string arxiv_id;
    int64_t version = 0;
    bool permanent = false;
    static FeedDismissBody read(const JsonBody& body);
};

struct VersionsAckBody {
    int64_t source_fk = 0;
    static VersionsAckBody read(const JsonBody& body);
};

// The two limit bodies may be left out altogether: no body (or null) is the default limit
// without reading anything.
struct VersionsCheckBody {
    int64_t limit = 20;
    static VersionsCheckBody read(const JsonBody& body);
    static VersionsCheckBody read_optional(const JsonBody& body);
};

struct OrcidBackfillBody {
    int64_t limit = 20;
    static OrcidBackfillBody read(const JsonBody& body);
    static OrcidBackfillBody read_optional(const JsonBody& body);
};

struct RestoreBody {
    std::string to;
    static RestoreBody read(const JsonBody& body);
};

struct PresenceUpdate {
    std::optional<std::string> reading;
    static PresenceUpdate read(const JsonBody& body);
};

// ---- share settings file ------------------------------------------------------------------

struct ShareSettings {
    bool paused = false;
    SyncDirection direction = SyncDirection::TwoWay;
    static ShareSettings read(const JsonBody& body);
};

// <root>/settings/<share id>.json
std::filesystem::path share_settings_path(const std::filesystem::path& root, const std::string& share_id);

// A missing file is the defaults. A file that exists but does not read is reported on standard
// error and pauses the share, so damaged settings never let a sync run unchecked.
ShareSettings read_share_settings(const std::filesystem::path& root, const std::string& share_id);

// The bytes of an upload's base64 text; text that is not base64 is a 400 naming why.
std::string decode_upload_base64(std::string_view text);

}  // namespace norvex::server::wire
