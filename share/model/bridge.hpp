#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sql/sql.hpp"
#include "base/time.hpp"
#include "core/storage/queries/authors.hpp"
#include "core/storage/rows.hpp"
#include "share/model/model.hpp"

namespace norvex::share::model {

// At most this many papers, notes, annotations and tag labels of a document reach the library.
inline constexpr size_t kMaxSharedItems = 10000;
inline constexpr size_t kMaxSharedSourceIdBytes = 512;

// The whole library (notes and annotations of no project), or one project.
struct Scope {
    std::optional<int64_t> project_fk;
    static Scope library() { return {}; }
    static Scope project(int64_t fk) { return {fk}; }
};

struct DeletionCounts {
    uint64_t papers = 0;
    uint64_t notes = 0;
    uint64_t annotations = 0;
    uint64_t tags = 0;
    bool operator==(const DeletionCounts&) const = default;
};

// 36 characters: lower-case hex digits with "-" at 8, 13, 18 and 23.
bool is_canonical_uuid(std::string_view text);

// "YYYY-MM-DD HH:MM:SS" with ".fff", ".ffffff" or ".fffffffff" when the instant has a
// fraction: note and annotation times in documents, compared as text.
std::string shared_time_text(base::Timestamp t);

// The model's papers from the library's rows, in their order, with authors' ORCIDs; no PDF blob.
std::vector<SharedPaper> shared_papers_from_rows(base::sql::Connection& conn, std::vector<core::PaperRow> rows);
// The authors' ORCIDs of the rows (author_orcids_for_papers of their PAPER_IDs).
std::map<int64_t, core::OrcidPositions> orcids_of_rows(base::sql::Connection& conn,
                                                       const std::vector<core::PaperRow>& rows);
// The same from ORCIDs read beforehand (orcids_of_rows), for a
// reader that lets go of the library between reading and converting.
std::vector<SharedPaper> shared_papers_from_rows(std::vector<core::PaperRow> rows,
                                                 std::map<int64_t, core::OrcidPositions> orcids);
// Appends the notes and annotations, each with its paper's source id; those whose paper root is
// gone are left out.
void add_shared_notes_and_annotations(base::sql::Connection& conn, const std::vector<core::NoteRow>& notes,
                                      const std::vector<core::AnnotationRow>& annotations, SharedProject& out);
// The same from the source ids read beforehand (source_ids_for_fks of the items' SOURCE_FKs).
void add_shared_notes_and_annotations(const std::map<int64_t, std::string>& source_ids,
                                      const std::vector<core::NoteRow>& notes,
                                      const std::vector<core::AnnotationRow>& annotations, SharedProject& out);

// What a project's model is made of, as the library's rows: for a reader that lets go of the
// library between reading and converting.
struct ProjectRows {
    core::ProjectRow project;
    std::vector<core::PaperRow> papers;
    std::map<int64_t, core::OrcidPositions> orcids;
    std::vector<core::NoteRow> notes;
    std::vector<core::AnnotationRow> annotations;
    std::map<int64_t, std::string> source_ids;  // of the notes' and annotations' SOURCE_FKs
};
ProjectRows read_project_rows(base::sql::Connection& conn, int64_t project_fk, core::ProjectRow project);
SharedProject shared_project_from_rows(ProjectRows rows, const std::string& share_id);

// Library → model. Store failures are ShareError::Service; a missing project NotFound with
// its key in decimal.
SharedProject build_shared_project(base::sql::Connection& conn, int64_t project_fk, const core::ProjectRow& project,
                                   const std::string& share_id);
// For publishing: the project must be active; its share id is assigned once and then kept.
SharedProject prepare_project_for_share(base::sql::Connection& conn, int64_t project_fk);
// Under the caller's share id, whatever the project's status.
SharedProject snapshot_project(base::sql::Connection& conn, int64_t project_fk, const std::string& share_id);
// The rows snapshot_project converts, read with the same errors.
ProjectRows snapshot_project_rows(base::sql::Connection& conn, int64_t project_fk);

// A peer's document reaches the library within the caps above (item counts, text lengths);
// this device's own journal documents are applied whole.
enum class Bounds { Peer, Own };

// Model → library: adds what the library lacks, updates notes, annotations and paper tags that
// differ, never deletes. With `force_overwrite` (a history restore) local edits lose to the
// document: notes and annotations changed later are overwritten, and papers the library already
// has take back the document's title, authors, summary and date. Without it (a peer's
// document) an existing paper keeps its own metadata.
void apply_doc_to_library(base::sql::Connection& conn, const SharedProject& doc, Scope scope, bool restore_trashed,
                          bool force_overwrite, Bounds bounds = Bounds::Peer);
// A snapshot of the library taken to write its edits back into a peer's document `shared`
// lacks what the bounds above kept out of the library (items past the caps, unusable ids,
// texts past the text cap). Puts that part of `shared` back into `snapshot`, so the bounds never
// reach the peer as removals or cut texts; what the library itself dropped stays dropped.
void restore_what_the_bounds_left_out(SharedProject& snapshot, const SharedProject& shared);
// Puts the papers, notes and annotations of `snapshot` in the order `shared` lists them, those
// `shared` lacks after them in their own order. Each library lists them by its own keys, which
// differ from one library to the next; the order carries no meaning, and a snapshot that kept
// its own would move every item on every write back.
void keep_shared_order(SharedProject& snapshot, const SharedProject& shared);
// Removes from the library what `later` dropped of `earlier`.
DeletionCounts propagate_deletions(base::sql::Connection& conn, const SharedProject& earlier, const SharedProject& later,
                                   Scope scope);
// Finds or creates (and binds) the project of the share id, brings its fields and tags up to
// date and applies the document to it, all in one transaction. Returns the project key.
int64_t materialize_shared_project(base::sql::Connection& conn, const SharedProject& doc);

}  // namespace norvex::share::model
