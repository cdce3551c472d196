#pragma once

// The answer records of the API routes. Each record writes one JSON object (a few write an
// array) with its keys in the order listed here, which is the order the page receives them in.
// A value that is "or null" is always written; a value that is "left out when not set" is
// omitted together with its key. The one failure of a builder is a path that is not UTF-8:
// RouteError 500 "path contains invalid UTF-8 characters".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/formats/arxiv_search_item.hpp"
#include "core/formats/source_paper.hpp"
#include "core/service/db_admin.hpp"
#include "core/storage/queries/project_list.hpp"
#include "core/storage/rows.hpp"

namespace norvex::server::wire {

using base::Json;
// One hit of a source search, and the fetched paper of the arXiv fetch route.
using SearchResult = core::ArxivSearchItem;

// One project in every answer that carries projects.
struct ProjectAnswer {
    int64_t id = 0;
    std::string name;
    std::string description;
    std::optional<std::string> color_hex;
    std::vector<std::string> project_tags;
    std::vector<std::string> source_ids;
    int64_t paper_count = 0;
    core::ProjectStatus status = core::ProjectStatus::Active;
    base::Timestamp created_at;
    base::Timestamp updated_at;
    std::optional<base::Timestamp> archived_at;
    std::optional<std::string> share_id;

    Json to_json() const;
};
using ProjectItem = ProjectAnswer;

// Internal "Project has no id" for a project without key.
ProjectAnswer to_project_answer(const core::ProjectPapers& project);
std::vector<ProjectAnswer> to_project_answers(const std::vector<core::ProjectPapers>& projects);

// A path as JSON text.
Json path_json(const std::filesystem::path& path);

// ---- papers, tags, projects ---------------------------------------------------------------

// The paper JSON of each row, in order.
Json paper_rows_json(const std::vector<core::PaperRow>& rows);
// {"papers": [...]}.
Json papers_page_json(const std::vector<core::PaperRow>& rows);
// {"projects": [...]}.
Json projects_json(const std::vector<ProjectItem>& projects);
// {"source_id", "tags"}.
Json paper_tags_json(const std::string& source_id, const std::vector<std::string>& tags);

struct StatsAnswer {
    uint64_t paper_count = 0;
    uint64_t tag_count = 0;
    uint64_t category_count = 0;
    uint64_t pdf_count = 0;
    std::vector<core::PaperRow> recent_papers;
    Json to_json() const;
};

struct CategoriesAnswer {
    std::vector<std::string> categories;
    Json to_json() const;
};

struct TagPageAnswer {
    std::string label;
    std::vector<core::PaperRow> papers;
    std::vector<ProjectItem> projects;
    Json to_json() const;
};

struct ProjectPaperAnswer {
    int64_t project_id = 0;
    std::string paper_id;  // the reference the request gave
    uint64_t paper_count = 0;
    Json to_json() const;  // "ok" is always true
};
Json project_add_result_json(const ProjectPaperAnswer& answer);

// ---- authors ------------------------------------------------------------------------------

// The five author keys, written into an object the caller is filling.
void author_record_json(Json& into, const core::AuthorRow& author);

struct PaperBrief {
    int64_t paper_id = 0;
    std::string source_id;
    int64_t source_fk = 0;
    int64_t version = 0;
    std::optional<std::string> title;
};
Json paper_brief_json(const std::vector<PaperBrief>& papers);

struct AuthorListItem {
    core::AuthorRow author;
    int64_t paper_count = 0;
};
struct AuthorsAnswer {
    std::vector<AuthorListItem> authors;
    Json to_json() const;
};

struct AuthorDetailAnswer {
    core::AuthorRow author;
    uint64_t paper_count = 0;
    std::vector<PaperBrief> papers;
    Json to_json() const;
};

struct AuthorMergeAnswer {
    core::AuthorRow author;  // the survivor
    uint64_t paper_count = 0;
    std::vector<PaperBrief> papers;
    std::vector<int64_t> merged_ids;
    Json to_json() const;
};

struct MergeCandidatesAnswer {
    std::vector<core::AuthorRow> candidates;       // same ORCID iD
    std::vector<core::AuthorRow> name_candidates;  // same full name, case aside
    Json to_json() const;
};

// ---- full text and versions ---------------------------------------------------------------

struct FullTextAnswer {
    std::string source_id;
    int64_t version = 0;
    bool indexed = false;
    std::optional<uint64_t> chars;      // left out when not set
    std::optional<std::string> reason;  // left out when not set
    Json to_json() const;
};
Json full_text_result_json(const FullTextAnswer& answer);

struct DiffHunk {
    uint64_t pos = 0;
    uint64_t delete_len = 0;
    std::string insert;
};
struct FullTextDiffAnswer {
    int64_t from_version = 0;
    int64_t to_version = 0;
    std::vector<DiffHunk> hunks;
    Json to_json() const;
};

struct VersionNotice {
    int64_t source_fk = 0;
    std::string source_id;
    std::string title;
    int64_t version = 0;
};
struct NewVersionsAnswer {
    std::vector<VersionNotice> new_versions;
    Json to_json() const;
};
struct VersionCheckAnswer {
    uint64_t checked = 0;
    std::vector<VersionNotice> new_versions;
    Json to_json() const;
};

// ---- metadata sources ---------------------------------------------------------------------

struct DoiResolveAnswer {
    core::SourcePaper metadata;
    Json to_json() const;
};
struct DoiSaveAnswer {
    core::SourcePaper metadata;
    Json to_json() const;  // "saved" is always true
};
struct SourceSaveAnswer {
    std::string source_id;
    Json to_json() const;  // "saved" is always true
};
struct ArxivFetchAnswer {
    SearchResult paper;
    bool saved = false;
    std::string source_id;
    Json to_json() const;
};
struct SourceSearchAnswer {
    std::vector<SearchResult> results;
    std::vector<std::string> saved_source_ids;  // without their origin prefix
    Json to_json() const;
};
struct CrossrefSearchAnswer {
    std::vector<SearchResult> results;
    Json to_json() const;
};
struct SearchStateAnswer {
    std::optional<Json> state;  // or null
    Json to_json() const;
};

// ---- feed and ORCID -----------------------------------------------------------------------

struct FeedAnswer {
    std::string title;
    std::vector<Json> entries;  // as cached
    std::vector<std::string> saved_arxiv_ids;
    Json to_json() const;
};

struct OrcidUpdate {
    int64_t author_id = 0;
    std::string full_name;
    std::string doi;
};
struct OrcidBackfillAnswer {
    uint64_t checked = 0;
    std::vector<OrcidUpdate> updated;
    int64_t errored = 0;
    Json to_json() const;
};

// ---- imports ------------------------------------------------------------------------------

struct ImportPdfAnswer {
    std::string source_id;
    std::string title;
    Json to_json() const;
};

struct RecognizeAnswer {
    std::string kind;                  // "arxiv_id", "doi", "direct_pdf_url", "unrecognized"
    std::optional<std::string> value;  // left out for "unrecognized"
    Json to_json() const;
};

// ---- history ------------------------------------------------------------------------------

struct RestoreAnswer {
    uint64_t removed_papers = 0;
    uint64_t removed_notes = 0;
    uint64_t removed_annotations = 0;
    uint64_t removed_tags = 0;
    Json to_json() const;  // "ok" is always true
};
Json restore_result_json(const RestoreAnswer& answer);

struct HistoryPaperChange {
    std::string source_id;
    std::string title;
    std::optional<int64_t> source_fk;
};
struct HistoryItemChange {
    std::string uuid;
    std::string title;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<int64_t> note_id;
    std::optional<int64_t> paper_sfk;
};
struct MetaChange {
    std::string field;  // "name", "description" or "color"
    std::string from;
    std::string to;
};
// One field of a paper that is in both models and changed: the paper (its title after the
// change) and the field ("title", "authors", "summary", "published" or "tags") with its texts.
struct HistoryPaperFieldChange {
    std::string source_id;
    std::string title;
    std::optional<int64_t> source_fk;
    std::string field;
    std::string from;
    std::string to;
};
struct HistoryDiffAnswer {
    std::vector<HistoryPaperChange> papers_added, papers_removed;
    std::vector<std::string> tags_added, tags_removed;
    std::vector<HistoryItemChange> notes_added, notes_removed, notes_changed;
    std::vector<HistoryItemChange> annotations_added, annotations_removed, annotations_changed;
    std::vector<MetaChange> meta;
    // Last, after the keys the page has always read.
    std::vector<HistoryPaperFieldChange> papers_changed;
    Json to_json() const;
};

// ---- storage and PDFs ---------------------------------------------------------------------

struct PdfListEntry {
    std::string source_id;
    int64_t source_fk = 0;
    std::string title;
    int64_t version = 0;
    uint64_t size_bytes = 0;
};
struct PdfListAnswer {
    std::vector<PdfListEntry> pdfs;
    Json to_json() const;
};

struct PdfPathAnswer {
    std::string source_id;
    int64_t version = 0;
    std::filesystem::path path;
    Json to_json() const;
};

struct BackupItem {
    std::string name;
    std::filesystem::path path;
    uint64_t bytes = 0;
    std::string modified_at;
};
// A bare JSON array, the one list answer that is not an object.
Json backup_items_json(const std::vector<BackupItem>& items);

struct BackupAnswer {
    std::filesystem::path path;
    uint64_t bytes = 0;
    Json to_json() const;
};

// The counts of a database import, written by the import itself.
using DatabaseImportAnswer = core::ImportCounts;

}  // namespace norvex::server::wire
