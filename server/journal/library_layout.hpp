#pragma once

// The library's history document kept in step with the library by reading only what changed:
// where each paper, note and annotation stands in the document's lists, and why, so that a
// changed row can be put where a full read would have put it.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/sql/sql.hpp"
#include "core/storage/queries/authors.hpp"
#include "core/storage/rows.hpp"
#include "server/journal/changes.hpp"
#include "share/model/keyed_list.hpp"
#include "share/model/model.hpp"

namespace norvex::server {

// What an element of a history document holds, hashed: equal digests, equal content. Kept with
// the layout so that a journal started again can tell, from the rows alone, which elements its
// documents hold as they are and which it must write, without loading the documents.
using ElementDigest = std::array<uint8_t, 16>;
ElementDigest digest_of(const share::model::SharedPaper& p);
ElementDigest digest_of(const share::model::SharedNote& n);
ElementDigest digest_of(const share::model::SharedAnnotation& a);
ElementDigest digest_of(const share::model::SharedProject& p);

// SQLite's order of two values under the BINARY collation: NULL, then numbers by value, then
// texts and then blobs by their bytes. Negative, zero or positive as a sorts before, with or
// after b.
int compare_sql_values(const base::sql::Value& a, const base::sql::Value& b);

// A paper of the library document: newest publication date (as stored) first, then the
// highest PAPER_ID, which is the order of the library's published listing.
struct PaperSlot {
    std::string source_id;
    base::sql::Value published;
    int64_t paper_id = 0;
    int64_t source_fk = 0;
    ElementDigest digest{};
    // The same slot: equal in every field, the date of the same storage class and content.
    bool operator==(const PaperSlot& o) const;
};
bool paper_before(const PaperSlot& a, const PaperSlot& b);

// A note or annotation of no project: oldest CREATED_AT text first, then its own key, the
// order in which SQLite hands out rows of equal time.
struct ItemSlot {
    std::string uuid;
    std::string created_at;
    int64_t key = 0;
    int64_t source_fk = 0;
    ElementDigest digest{};
    bool operator==(const ItemSlot&) const = default;
};
bool item_before(const ItemSlot& a, const ItemSlot& b);

struct LibraryLayout {
    std::vector<PaperSlot> papers;
    std::vector<ItemSlot> notes;
    std::vector<ItemSlot> annotations;
    bool operator==(const LibraryLayout&) const = default;
};


// Rows read for the document, each with its slot.
template <typename Elem, typename Slot>
struct Placed {
    Slot slot;
    Elem elem;
};
using PlacedPaper = Placed<share::model::SharedPaper, PaperSlot>;
using PlacedNote = Placed<share::model::SharedNote, ItemSlot>;
using PlacedAnnotation = Placed<share::model::SharedAnnotation, ItemSlot>;

// Rows as a read under the library lock leaves them: what they make (the document's elements
// and their digests) is worked out by place() once the lock is let go, so that a hold costs
// the reading alone.
struct PaperRows {
    std::vector<core::PaperRow> rows;
    std::vector<base::sql::Value> published;  // each row's date as stored
    std::map<int64_t, core::OrcidPositions> orcids;
};
template <typename Row>
struct ItemRows {
    std::vector<std::pair<Row, std::string>> rows;  // with the CREATED_AT text as stored
    std::map<int64_t, std::string> source_ids;      // the items' paper roots that are still there
};
using NoteRows = ItemRows<core::NoteRow>;
using AnnotationRows = ItemRows<core::AnnotationRow>;
// Reads the ORCIDs of the papers' authors.
void read_orcids(base::sql::Connection& conn, PaperRows& papers);
// The elements in the rows' order; notes and annotations whose paper root is gone are left out,
// as the document's full read leaves them out.
std::vector<PlacedPaper> place(PaperRows rows);
std::vector<PlacedNote> place(NoteRows rows);
std::vector<PlacedAnnotation> place(AnnotationRows rows);

// The library's papers, notes and annotations in pieces of at most `limit` rows, those with a
// key above `after`, in key order: a whole read that lets go of the library between pieces.
// `rows` counts the rows passed (placing them leaves out those the document does not hold) and
// `last` is the highest key among them. A piece of papers comes without their ORCIDs
// (read_orcids), which cost a read of the same order again: a whole read takes them in a hold
// of their own, and any change to them after its first hold is in the changes it catches up on.
template <typename Rows>
struct Piece {
    Rows read;
    size_t rows = 0;
    int64_t last = 0;
};
Piece<PaperRows> read_paper_piece(base::sql::Connection& conn, int64_t after, int64_t limit);
Piece<NoteRows> read_note_piece(base::sql::Connection& conn, int64_t after, int64_t limit);
Piece<AnnotationRows> read_annotation_piece(base::sql::Connection& conn, int64_t after, int64_t limit);

// Pieces put in the document's order: the library document and its layout.
struct LibraryRead {
    share::model::SharedProject model;
    LibraryLayout layout;
};
LibraryRead assemble_library(std::vector<PlacedPaper> papers, std::vector<PlacedNote> notes,
                             std::vector<PlacedAnnotation> annotations);

// One list of the document brought up to date: its slots after, the edits from the slots before
// (plan_keyed_edits of both key lists), the content of every element the edits write (changed
// ones and any the edits insert), and for each element after, where it stood before (-1: read
// afresh).
template <typename Elem, typename Slot>
struct ListUpdate {
    std::vector<Slot> slots;
    std::vector<share::model::ListEdit> edits;
    std::vector<share::model::ListKey> new_keys;
    std::map<size_t, Elem> written;
    std::vector<int64_t> from;
    // Elements that did not change but that the edits insert anew: to be read (read_missing)
    // before the update is applied.
    std::vector<size_t> missing;
    // Whether applying the edits records anything that a full reconcile would not skip.
    bool touches() const;
};

struct LibraryUpdate {
    ListUpdate<share::model::SharedPaper, PaperSlot> papers;
    ListUpdate<share::model::SharedNote, ItemSlot> notes;
    ListUpdate<share::model::SharedAnnotation, ItemSlot> annotations;
    bool touches() const { return papers.touches() || notes.touches() || annotations.touches(); }
};

// The papers (root SOURCE_FK) whose rows the changes touch, their metadata, author links or
// authors included.
std::set<int64_t> changed_papers(base::sql::Connection& conn, const LibraryChanges& changes);

// The projects whose documents the changes touch: listed ones, those holding a changed paper,
// a tag that changed, or a note or annotation on a changed paper.
std::set<int64_t> changed_projects(base::sql::Connection& conn, const LibraryChanges& changes,
                                   const std::set<int64_t>& papers);

// The rows of the changed papers, notes and annotations: all that an update reads of the library
// but for the rare element that the edits move rather than the one that changed.
struct ChangedRows {
    std::set<int64_t> papers;  // roots (SOURCE_FK) whose rows changed
    std::set<int64_t> notes;
    std::set<int64_t> annotations;
    PaperRows fresh_papers;
    NoteRows fresh_notes;
    AnnotationRows fresh_annotations;
};
ChangedRows read_changed_rows(base::sql::Connection& conn, const LibraryChanges& changes);
// The update those rows make of the library document laid out as `before`, without the library:
// the work over the whole layout is done here, not while holding it. Leaves `missing` to read.
LibraryUpdate merge_changed_rows(const LibraryLayout& before, ChangedRows rows);
// Reads the elements an update lists as missing, from the library as it is now.
void read_missing(base::sql::Connection& conn, LibraryUpdate& update);
bool has_missing(const LibraryUpdate& update);

// What the changes make of the library document laid out as `before` (not `everything`):
// reads the rows of the changed papers, notes and annotations, and of any other element the
// edits insert (a paper the edits move rather than the one that changed).
LibraryUpdate update_library(base::sql::Connection& conn, const LibraryLayout& before, const LibraryChanges& changes);

// What brings a document laid out as `before` to what `read` holds, from the read alone: the
// elements whose slot or content differ, and those the edits insert, are written.
LibraryUpdate update_from_read(const LibraryLayout& before, const LibraryRead& read);

// `update` applied to the lists of `read`, which `before` laid out.
void apply_update(LibraryRead& read, LibraryUpdate update);

}  // namespace norvex::server
