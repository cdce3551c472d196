/*
 * Keeps the library, that is the latest papers plus the notes and annotations that belong to no
 * project, as ordered lists of elements, each paired with a small slot that holds its key, sort
 * value and digest. A full read goes through the piece readers, read_orcids, place and
 * assemble_library. A later change goes through read_changed_rows, which queries the store,
 * merge_changed_rows, which works in memory, and read_missing, which fetches the unchanged
 * elements the edits still need. update_from_read gives the same kind of update from two full
 * states. apply_update then carries it out, and relies on layout and model having matching indexes
 * and on the update having been computed from that very layout.
 */
#include "server/journal/library_layout.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/codec/record.hpp"
#include "base/crypto/blake3.hpp"
#include "core/storage/queries/in_list.hpp"
#include "core/storage/queries/latest.hpp"
#include "core/storage/queries/notes.hpp"
#include "core/storage/queries/annotations.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/rows.hpp"
#include "share/model/bridge.hpp"
#include "share/model/share_error.hpp"

namespace norvex::server {

using base::sql::Connection;
using base::sql::Value;
using share::model::ListEdit;
using share::model::ListKey;
using share::model::SharedAnnotation;
using share::model::SharedNote;
using share::model::SharedPaper;

namespace {

using base::codec::RecordWriter;

void put(RecordWriter& w, const std::string& s) { w.text(s); }
// The cast wraps a negative number modulo 2^64, so -1 is written as 2^64 - 1 and distinct values
// stay distinct.
void put(RecordWriter& w, int64_t v) { w.varint(static_cast<uint64_t>(v)); }
// The presence flag comes first, so an absent value and a present but empty one give different
// bytes.
template <typename T>
void put(RecordWriter& w, const std::optional<T>& v) {
    w.option(v.has_value());
    if (v) put(w, *v);
}
// The count goes first so that neighbouring lists cannot trade elements unseen: ["a","b"] followed
// by ["c"] starts with 2, while ["a"] followed by ["b","c"] starts with 1.
template <typename T>
void put(RecordWriter& w, const std::vector<T>& v) {
    w.varint(v.size());
    for (const auto& x : v) put(w, x);
}

// Keeps only the leading bytes of the BLAKE3 hash, as many as an ElementDigest holds. Slots are
// compared by this shortened value, not by the fields themselves.
ElementDigest finish(const RecordWriter& w) {
    const auto full = base::crypto::Blake3().update(w.buffer()).finalize();
    ElementDigest out{};
    std::copy_n(full.begin(), out.size(), out.begin());
    return out;
}

}  // namespace

// Each form names every field: a field added to a record that is left out here would let its
// changes pass unseen, so the bindings fail to compile when the records grow.
ElementDigest digest_of(const SharedPaper& p) {
    const auto& [source_id, version, published, title, summary, authors, tags, pdf_blob, orcids] = p;
    RecordWriter w;
    // The comma operator runs these from left to right, so the order of fields is part of the
    // digest. Swapping two of them would make unchanged papers differ from slots computed earlier.
    put(w, source_id), put(w, version), put(w, published), put(w, title), put(w, summary);
    put(w, authors), put(w, tags), put(w, pdf_blob), put(w, orcids);
    return finish(w);
}

ElementDigest digest_of(const SharedNote& n) {
    const auto& [uuid, paper, title, body, created, updated] = n;
    RecordWriter w;
    put(w, uuid), put(w, paper), put(w, title), put(w, body), put(w, created), put(w, updated);
    return finish(w);
}

ElementDigest digest_of(const SharedAnnotation& a) {
    const auto& [uuid, paper, anchor, comment, created, updated] = a;
    RecordWriter w;
    put(w, uuid), put(w, paper), put(w, anchor), put(w, comment), put(w, created), put(w, updated);
    return finish(w);
}

// Hashes the project's own fields and then the digests of its elements instead of their fields.
// The order of the elements counts, so moving a note changes the project's digest even if no note
// changed.
ElementDigest digest_of(const share::model::SharedProject& p) {
    const auto& [share_id, name, description, color, tags, papers, notes, annotations] = p;
    RecordWriter w;
    put(w, share_id), put(w, name), put(w, description), put(w, color), put(w, tags);
    auto list = [&w](const auto& elems) {
        // Digests have one fixed size, so with the count in front they need no separators, and a
        // paper's digest cannot be taken for a note's in the next list.
        w.varint(elems.size());
        for (const auto& e : elems) w.raw(digest_of(e));
    };
    list(papers), list(notes), list(annotations);
    return finish(w);
}

namespace {

// Groups values by kind before their contents are looked at. Integers and reals share a rank so
// that they are compared by value: 2 sorts before 2.5, and both sort before any text.
int rank(const Value& v) {
    switch (v.index()) {
        case 0: return 0;  // NULL
        case 1:
        case 2: return 1;  // numbers
        case 3: return 2;  // text
        default: return 3;  // blob
    }
}

template <typename T>
int sign(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Orders by unsigned bytes, then by length, so a prefix comes first: "2024" sorts before
// "2024-05". The check on n keeps memcmp from being called with the null pointer that an empty
// container may return from data().
int compare_bytes(const void* a, size_t na, const void* b, size_t nb) {
    const size_t n = std::min(na, nb);
    if (n > 0) {
        if (const int c = std::memcmp(a, b, n); c != 0) return c < 0 ? -1 : 1;
    }
    return sign(na, nb);
}

}  // namespace

// Returns a negative number, zero or a positive number. Values of different rank are settled by
// rank alone, so the std::get calls below run only where both sides hold the same kind, or both
// hold numbers.
int compare_sql_values(const Value& a, const Value& b) {
    const int ra = rank(a);
    const int rb = rank(b);
    if (ra != rb) return sign(ra, rb);
    switch (ra) {
        case 0: return 0;
        case 1: {
            const auto* ia = std::get_if<int64_t>(&a);
            const auto* ib = std::get_if<int64_t>(&b);
            if (ia != nullptr && ib != nullptr) return sign(*ia, *ib);
            // An integer against a real is compared exactly: every int64 fits a long double here.
            const long double x = ia != nullptr ? static_cast<long double>(*ia) : std::get<double>(a);
            // In a double, 2^53 + 1 would round to 2^53 and tie with the real 2^53; in the wider
            // type the integer stays the larger one.
            const long double y = ib != nullptr ? static_cast<long double>(*ib) : std::get<double>(b);
            return sign(x, y);
        }
        case 2: {
            const auto& x = std::get<std::string>(a);
            const auto& y = std::get<std::string>(b);
            return compare_bytes(x.data(), x.size(), y.data(), y.size());
        }
        default: {
            const auto& x = std::get<base::sql::Blob>(a).bytes;
            const auto& y = std::get<base::sql::Blob>(b).bytes;
            return compare_bytes(x.data(), x.size(), y.data(), y.size());
        }
    }
}

// Index equality is asked for as well because compare_sql_values treats the integer 2020 and the
// real 2020.0 as equal, while a change of the stored type must still count as a change of the
// slot.
bool PaperSlot::operator==(const PaperSlot& o) const {
    return source_id == o.source_id && published.index() == o.published.index() &&
           compare_sql_values(published, o.published) == 0 && paper_id == o.paper_id && source_fk == o.source_fk &&
           digest == o.digest;
}

// Newest first, hence c > 0. NULL has the lowest rank, so papers without a date end up last. Equal
// dates fall back to the larger paper_id, which keeps the order the same from one read to the
// next.
bool paper_before(const PaperSlot& a, const PaperSlot& b) {
    if (const int c = compare_sql_values(a.published, b.published); c != 0) return c > 0;
    return a.paper_id > b.paper_id;
}

// Oldest first, the reverse of papers. Creation times are compared as stored text, byte by byte,
// and equal times are settled by the smaller key.
bool item_before(const ItemSlot& a, const ItemSlot& b) {
    if (const int c = compare_bytes(a.created_at.data(), a.created_at.size(), b.created_at.data(), b.created_at.size());
        c != 0) {
        return c < 0;
    }
    return a.key < b.key;
}

namespace {

// The same rows and columns as the library's published listing (list_latest_papers with no
// project), with each row's stored publication date beside it.
const std::string& paper_select() {
    static const std::string sql = fmt::format("SELECT {} FROM {}", core::PAPER_LIST_COLUMNS, core::LATEST_PAPERS_BY_META);
    return sql;
}

// The paper rows a statement gives, without their ORCIDs.
PaperRows read_papers(base::sql::Statement& st) {
    PaperRows out;
    int published = -1;
    base::sql::each_row(st, [&](const base::sql::Row& r) {
        // The column index is looked up on the first row and kept for the rest. With no rows it
        // stays -1 and is not used.
        if (published < 0) published = r.index_of("published");
        out.rows.push_back(core::PaperRow::from_row(r));
        // The stored value is kept beside the row as the sort key. published[i] belongs to
        // rows[i], a pairing that append and place rely on.
        out.published.push_back(r.get_value(published));
    });
    return out;
}

// Both vectors must grow together to keep their indexes paired. On a key that both maps hold,
// merge keeps the entry already in the target.
void append(PaperRows& to, PaperRows from) {
    std::move(from.rows.begin(), from.rows.end(), std::back_inserter(to.rows));
    std::move(from.published.begin(), from.published.end(), std::back_inserter(to.published));
    to.orcids.merge(from.orcids);
}

// Reads the listed papers by their root key, ready for place. The rows come in no promised order;
// merge_update sorts them later, and read_missing_list looks them up by key. With no keys no paper
// statement runs.
PaperRows papers_of_roots(Connection& conn, const std::vector<int64_t>& source_fks) {
    PaperRows out;
    // Read in bounded pieces of keys, as every IN list of the store is.
    for (size_t i = 0; i < source_fks.size(); i += core::kMaxInListKeys) {
        // The last piece is whatever is left: with a limit of 3, seven keys go out as 3, 3 and 1.
        const auto n = std::min(core::kMaxInListKeys, source_fks.size() - i);
        const std::span<const int64_t> keys(source_fks.data() + i, n);
        auto st = conn.prepare(core::in_list_sql(paper_select() + " WHERE source_fk IN (", keys.size(), ")"));
        // SQL parameters count from 1, the keys from 0.
        for (size_t k = 0; k < keys.size(); ++k) st.bind(static_cast<int>(k + 1), keys[k]);
        append(out, read_papers(st));
    }
    // ORCIDs are read once for the whole result, after the loop, and before place computes digests
    // that include them.
    read_orcids(conn, out);
    return out;
}

// Rows of NOTE or ANNOTATION with their stored creation time, and the source ids of their
// paper roots.
template <typename Row>
ItemRows<Row> read_items(Connection& conn, base::sql::Statement& st) {
    ItemRows<Row> out;
    int created = -1;
    base::sql::each_row(st, [&](const base::sql::Row& r) {
        if (created < 0) created = r.index_of("CREATED_AT");
        out.rows.emplace_back(Row::from_row(r), r.get_text(created));
    });
    // Many notes can sit on one paper, so the root keys are sorted and reduced to distinct ones
    // before the lookup: 4, 2, 4 becomes 2, 4.
    std::vector<int64_t> fks;
    fks.reserve(out.rows.size());
    for (const auto& [row, at] : out.rows) fks.push_back(row.source_fk);
    std::sort(fks.begin(), fks.end());
    fks.erase(std::unique(fks.begin(), fks.end()), fks.end());
    out.source_ids = core::source_ids_for_fks(conn, fks);
    return out;
}

template <typename Row>
void append(ItemRows<Row>& to, ItemRows<Row> from) {
    std::move(from.rows.begin(), from.rows.end(), std::back_inserter(to.rows));
    to.source_ids.merge(from.source_ids);
}

// Turns rows into elements with their slots. A row whose paper root has no source id is dropped,
// since the shared form names its paper by that id.
template <typename Elem, typename Row>
std::vector<Placed<Elem, ItemSlot>> place_items(ItemRows<Row> read) {
    auto& rows = read.rows;
    // This has to come before the conversion: the last loop pairs rows[i] with elems[i], which
    // needs exactly one element per remaining row, in the same order.
    std::erase_if(rows, [&](const auto& r) { return !read.source_ids.contains(r.first.source_fk); });
    // The conversion takes plain rows, so they are copied out; the originals are still needed for
    // uuid, id, source_fk and the creation time.
    std::vector<Row> kept;
    kept.reserve(rows.size());
    for (const auto& r : rows) kept.push_back(r.first);
    share::model::SharedProject converted;
    if constexpr (std::is_same_v<Elem, SharedNote>) {
        share::model::add_shared_notes_and_annotations(read.source_ids, kept, {}, converted);
    } else {
        share::model::add_shared_notes_and_annotations(read.source_ids, {}, kept, converted);
    }
    auto& elems = [&]() -> std::vector<Elem>& {
        if constexpr (std::is_same_v<Elem, SharedNote>) {
            return converted.notes;
        } else {
            return converted.annotations;
        }
    }();
    std::vector<Placed<Elem, ItemSlot>> out;
    out.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        auto& [row, created] = rows[i];
        // A braced list is evaluated from left to right, so the digest is taken while elems[i] is
        // still whole, before its contents are moved into the result.
        out.push_back({{row.uuid, std::move(created), row.id, row.source_fk, digest_of(elems[i])}, std::move(elems[i])});
    }
    return out;
}

// Here condition is just a column name, which is matched against the keys. The PROJECT_FK test
// keeps project items out, so an item that has moved into a project is not returned and thereby
// leaves the library list.
template <typename Row>
ItemRows<Row> items_where(Connection& conn, const char* table_columns, const char* table, const char* condition,
                          const std::vector<int64_t>& keys) {
    ItemRows<Row> out;
    for (size_t i = 0; i < keys.size(); i += core::kMaxInListKeys) {
        const auto n = std::min(core::kMaxInListKeys, keys.size() - i);
        auto st = conn.prepare(core::in_list_sql(
            fmt::format("SELECT {} FROM {} WHERE PROJECT_FK IS NULL AND {} IN (", table_columns, table, condition), n, ")"));
        for (size_t k = 0; k < n; ++k) st.bind(static_cast<int>(k + 1), keys[i + k]);
        append(out, read_items<Row>(conn, st));
    }
    return out;
}

NoteRows notes_where(Connection& conn, const char* column, const std::vector<int64_t>& keys) {
    return items_where<core::NoteRow>(conn, core::NOTE_COLUMNS, "NOTE", column, keys);
}

AnnotationRows annotations_where(Connection& conn, const char* column, const std::vector<int64_t>& keys) {
    return items_where<core::AnnotationRow>(conn, core::ANNOTATION_COLUMNS, "ANNOTATION", column, keys);
}

// These return references into the slot, not copies, which lets list_from_read hold string views
// of the keys for as long as the old slots live.
const std::string& key_of(const PaperSlot& s) { return s.source_id; }
const std::string& key_of(const ItemSlot& s) { return s.uuid; }

// The list after: the elements that did not change where they stood, the ones read afresh put
// in order among them, and the edits from the list before.
template <typename Elem, typename Slot, typename Dirty, typename Before>
ListUpdate<Elem, Slot> merge_update(const std::vector<Slot>& old, Dirty&& dirty, std::vector<Placed<Elem, Slot>> fresh,
                                    Before&& before) {
    // The old list must already be in this order, because the loop below is a plain merge of two
    // sorted sequences.
    std::stable_sort(fresh.begin(), fresh.end(), [&](const auto& a, const auto& b) { return before(a.slot, b.slot); });
    ListUpdate<Elem, Slot> out;
    out.slots.reserve(old.size() + fresh.size());
    out.from.reserve(old.size() + fresh.size());
    size_t f = 0;
    // Runs one step past the end so that fresh elements sorting after the last kept one are still
    // written out. For old A, B, C where B was read again and now sorts last, the slots become A,
    // C, B and from becomes 0, 2, -1.
    for (size_t i = 0; i <= old.size(); ++i) {
        const bool at_end = i == old.size();
        // A dirty slot is skipped whether or not a fresh one replaces it. If its row was deleted
        // nothing comes back for it, and the element is gone from the new list.
        if (!at_end && dirty(old[i])) continue;
        while (f < fresh.size() && (at_end || before(fresh[f].slot, old[i]))) {
            // The map is keyed by position in the new list, so the size must be taken before the
            // slot is pushed.
            out.written.emplace(out.slots.size(), std::move(fresh[f].elem));
            out.slots.push_back(std::move(fresh[f].slot));
            out.from.push_back(-1);
            ++f;
        }
        if (at_end) break;
        out.slots.push_back(old[i]);
        out.from.push_back(static_cast<int64_t>(i));
    }
    std::vector<ListKey> old_keys;
    old_keys.reserve(old.size());
    for (const auto& s : old) old_keys.emplace_back(key_of(s));
    out.new_keys.reserve(out.slots.size());
    for (const auto& s : out.slots) out.new_keys.emplace_back(key_of(s));
    // The plan sees keys only. It cannot tell whether an element with an unchanged key has new
    // contents; written carries that.
    out.edits = share::model::plan_keyed_edits(old_keys, out.new_keys);

    // An element that did not change but that the edits insert anew (they move it rather than
    // the one that changed) has to be read as well; nothing else does.
    for (const auto& e : out.edits) {
        // e.item is an index in the new list. In the A, C, B case written holds only index 2;
        // should the plan insert C anew instead of B, index 1 ends up in missing.
        if (e.kind == ListEdit::Kind::Insert && !out.written.contains(e.item)) out.missing.push_back(e.item);
    }
    return out;
}

// Reads the elements listed in missing and adds them to written under their new index. read_key
// names the slot field that the reader's keys stand for: the root key for papers, the item key for
// notes and annotations.
template <typename Elem, typename Slot, typename ReadByKeys>
void read_missing_list(ListUpdate<Elem, Slot>& out, ReadByKeys&& read_by_keys, int64_t Slot::*read_key) {
    if (out.missing.empty()) return;
    std::vector<int64_t> keys;
    for (size_t i : out.missing) keys.push_back(out.slots[i].*read_key);
    std::unordered_map<int64_t, Elem> by_key;
    for (auto& p : place(read_by_keys(keys))) by_key.emplace(p.slot.*read_key, std::move(p.elem));
    for (size_t i : out.missing) {
        auto it = by_key.find(out.slots[i].*read_key);
        // The slot was kept as unchanged, so its row must still be there. The read therefore has
        // to see the same state of the store as the one the update was computed from.
        if (it == by_key.end()) throw std::logic_error("journal: an unchanged library row is gone");
        out.written.emplace(i, it->second);
    }
    // Clearing the list makes has_missing false and a second call do nothing.
    out.missing.clear();
}

// A set gives ascending, distinct keys, so no key can land in two pieces of an IN list and return
// its rows twice.
std::vector<int64_t> to_vector(const std::set<int64_t>& s) { return {s.begin(), s.end()}; }

}  // namespace

// Tells whether the update changes anything. Inserts, removals and the like always count, but an
// Update edit counts only if its element was written: the plan is made from keys and may name
// elements whose contents are the same.
template <typename Elem, typename Slot>
bool ListUpdate<Elem, Slot>::touches() const {
    for (const auto& e : edits) {
        if (e.kind != ListEdit::Kind::Update || written.contains(e.item)) return true;
    }
    return false;
}

// The member above is defined in this source file, so other files can link to it only for the
// types instantiated here. A new kind of list needs its own line.
template struct ListUpdate<SharedPaper, PaperSlot>;
template struct ListUpdate<SharedNote, ItemSlot>;
template struct ListUpdate<SharedAnnotation, ItemSlot>;

void read_orcids(Connection& conn, PaperRows& papers) {
    share::model::share_call([&] { papers.orcids = share::model::orcids_of_rows(conn, papers.rows); });
}

// ORCIDs must already be filled in: they are part of the digest, and a paper placed without them
// would look changed when compared with one placed with them.
std::vector<PlacedPaper> place(PaperRows read) {
    std::vector<PaperSlot> slots;
    slots.reserve(read.rows.size());
    for (size_t i = 0; i < read.rows.size(); ++i) {
        const auto& row = read.rows[i];
        // Slots are built first because the next call takes the rows away. The digest is left for
        // the loop below, as it needs the converted paper.
        slots.push_back({row.source_id, std::move(read.published[i]), row.paper_id, row.source_fk});
    }
    auto papers = share::model::shared_papers_from_rows(std::move(read.rows), std::move(read.orcids));
    std::vector<PlacedPaper> out;
    out.reserve(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
        slots[i].digest = digest_of(papers[i]);
        out.push_back({std::move(slots[i]), std::move(papers[i])});
    }
    return out;
}

std::vector<PlacedNote> place(NoteRows rows) { return place_items<SharedNote>(std::move(rows)); }

std::vector<PlacedAnnotation> place(AnnotationRows rows) { return place_items<SharedAnnotation>(std::move(rows)); }

// Reads one page of papers by key. The bound is exclusive: with ids 3, 5, 9 and a limit of 2, a
// start at 0 gives 3 and 5 with last = 5, and passing 5 on gives 9. ORCIDs are not read here, so
// read_orcids must run before place.
Piece<PaperRows> read_paper_piece(Connection& conn, int64_t after, int64_t limit) {
    return share::model::share_call([&] {
        static const std::string sql = paper_select() + " WHERE paper_id > ?1 ORDER BY paper_id LIMIT ?2";
        auto& st = conn.cached(sql);
        st.bind_all(after, limit);
        Piece<PaperRows> out;
        out.read = read_papers(st);
        out.rows = out.read.rows.size();
        // An empty piece hands back the position it was given, so the cursor never falls back.
        out.last = out.read.rows.empty() ? after : out.read.rows.back().paper_id;
        return out;
    });
}

namespace {

// Pages like read_paper_piece, but each piece brings the source ids its rows need and can be
// placed by itself. The statement must order by the column that ends up in row.id, since that
// value is the next cursor.
template <typename Row>
Piece<ItemRows<Row>> item_piece(Connection& conn, const std::string& sql, int64_t after, int64_t limit) {
    auto& st = conn.cached(sql);
    st.bind_all(after, limit);
    Piece<ItemRows<Row>> out;
    out.read = read_items<Row>(conn, st);
    // Counted as read, before place can drop rows without a source id, so it may exceed the number
    // of elements that come out.
    out.rows = out.read.rows.size();
    out.last = out.read.rows.empty() ? after : out.read.rows.back().first.id;
    return out;
}

}  // namespace

Piece<NoteRows> read_note_piece(Connection& conn, int64_t after, int64_t limit) {
    return share::model::share_call([&] {
        static const std::string sql = fmt::format(
            "SELECT {} FROM NOTE WHERE NOTE_SK > ?1 AND PROJECT_FK IS NULL ORDER BY NOTE_SK LIMIT ?2", core::NOTE_COLUMNS);
        return item_piece<core::NoteRow>(conn, sql, after, limit);
    });
}

Piece<AnnotationRows> read_annotation_piece(Connection& conn, int64_t after, int64_t limit) {
    return share::model::share_call([&] {
        static const std::string sql = fmt::format(
            "SELECT {} FROM ANNOTATION WHERE ANNOTATION_SK > ?1 AND PROJECT_FK IS NULL ORDER BY ANNOTATION_SK LIMIT ?2",
            core::ANNOTATION_COLUMNS);
        return item_piece<core::AnnotationRow>(conn, sql, after, limit);
    });
}

// Pieces arrive in key order, so they are sorted here into list order. Element and slot are sorted
// as one and split only afterwards, which is what makes layout index i describe model index i.
LibraryRead assemble_library(std::vector<PlacedPaper> papers, std::vector<PlacedNote> notes,
                             std::vector<PlacedAnnotation> annotations) {
    LibraryRead out;
    out.model.share_id = "library";
    out.model.name = "Library";
    auto by_slot = [](auto before) { return [before](const auto& a, const auto& b) { return before(a.slot, b.slot); }; };
    std::sort(papers.begin(), papers.end(), by_slot(paper_before));
    std::sort(notes.begin(), notes.end(), by_slot(item_before));
    std::sort(annotations.begin(), annotations.end(), by_slot(item_before));
    for (auto& p : papers) {
        out.layout.papers.push_back(std::move(p.slot));
        out.model.papers.push_back(std::move(p.elem));
    }
    for (auto& n : notes) {
        out.layout.notes.push_back(std::move(n.slot));
        out.model.notes.push_back(std::move(n.elem));
    }
    for (auto& a : annotations) {
        out.layout.annotations.push_back(std::move(a.slot));
        out.model.annotations.push_back(std::move(a.elem));
    }
    return out;
}

// Widens the recorded changes to the paper roots they affect: those named directly, those of
// changed paper rows, and those of papers by a changed author. A paper_id whose row no longer
// exists finds nothing here, so a removed paper has to be named by its root key.
std::set<int64_t> changed_papers(Connection& conn, const LibraryChanges& changes) {
    return share::model::share_call([&] {
        std::set<int64_t> out = changes.source_fks;
        auto add = [&](const base::sql::Row& r) { out.insert(r.get_i64(0)); };
        core::query_in_chunks(conn, "SELECT SOURCE_FK FROM PAPER WHERE PAPER_ID IN (", ")", to_vector(changes.paper_ids), add);
        core::query_in_chunks(conn,
                              "SELECT DISTINCT p.SOURCE_FK FROM PAPER_TO_AUTHOR pa JOIN PAPER p ON p.PAPER_ID = "
                              "pa.PAPER_ID WHERE pa.AUTHOR_FK IN (",
                              ")", to_vector(changes.author_fks), add);
        return out;
    });
}

// Finds the projects affected through their papers, tags, or notes and annotations on a changed
// paper. Changed notes and annotations are not looked up by their own keys; their projects have to
// be in changes.projects already.
std::set<int64_t> changed_projects(Connection& conn, const LibraryChanges& changes, const std::set<int64_t>& papers) {
    return share::model::share_call([&] {
        std::set<int64_t> out = changes.projects;
        auto add = [&](const base::sql::Row& r) { out.insert(r.get_i64(0)); };
        const auto fks = to_vector(papers);
        core::query_in_chunks(conn, "SELECT DISTINCT PROJECT_FK FROM PROJECT_TO_PAPER WHERE SOURCE_FK IN (", ")", fks, add);
        core::query_in_chunks(conn, "SELECT DISTINCT PROJECT_FK FROM PROJECT_TO_TAG WHERE TAG_FK IN (", ")",
                              to_vector(changes.tag_fks), add);
        // A NULL project marks a library item. It is filtered out because the callback reads the
        // column as an integer key.
        core::query_in_chunks(conn, "SELECT DISTINCT PROJECT_FK FROM NOTE WHERE PROJECT_FK IS NOT NULL AND SOURCE_FK IN (",
                              ")", fks, add);
        core::query_in_chunks(
            conn, "SELECT DISTINCT PROJECT_FK FROM ANNOTATION WHERE PROJECT_FK IS NOT NULL AND SOURCE_FK IN (", ")", fks, add);
        return out;
    });
}

// Does the database half of an update. Besides the fresh rows it hands on the sets of changed
// keys, since merge_changed_rows needs them to drop old slots for which no row came back.
ChangedRows read_changed_rows(Connection& conn, const LibraryChanges& changes) {
    return share::model::share_call([&] {
        ChangedRows out;
        out.papers = changed_papers(conn, changes);
        out.notes = changes.notes;
        out.annotations = changes.annotations;
        const std::vector<int64_t> paper_keys = to_vector(out.papers);
        out.fresh_papers = papers_of_roots(conn, paper_keys);
        // Notes and annotations that changed, and every one on a changed paper (whose source id
        // they carry).
        out.fresh_notes = notes_where(conn, "SOURCE_FK", paper_keys);
        {
            std::unordered_set<int64_t> seen;
            for (const auto& [row, created] : out.fresh_notes.rows) seen.insert(row.id);
            std::vector<int64_t> more;
            for (int64_t k : changes.notes) {
                // A changed note on a changed paper was already read above, and reading it again
                // would put it in the list twice. With changed notes 7 and 9, of which 7 came with
                // its paper, only 9 is asked for.
                if (!seen.contains(k)) more.push_back(k);
            }
            append(out.fresh_notes, notes_where(conn, "NOTE_SK", more));
        }
        out.fresh_annotations = annotations_where(conn, "SOURCE_FK", paper_keys);
        {
            std::unordered_set<int64_t> seen;
            for (const auto& [row, created] : out.fresh_annotations.rows) seen.insert(row.id);
            std::vector<int64_t> more;
            for (int64_t k : changes.annotations) {
                if (!seen.contains(k)) more.push_back(k);
            }
            append(out.fresh_annotations, annotations_where(conn, "ANNOTATION_SK", more));
        }
        return out;
    });
}

// Needs no connection: it works on the rows already read and the layout they are to be merged
// into. Elements it finds missing are only listed, so read_missing has to follow before the edits
// can be served from written.
LibraryUpdate merge_changed_rows(const LibraryLayout& before, ChangedRows rows) {
    return share::model::share_call([&] {
        LibraryUpdate out;
        const auto& papers = rows.papers;
        out.papers = merge_update<SharedPaper, PaperSlot>(
            before.papers, [&](const PaperSlot& s) { return papers.contains(s.source_fk); }, place(std::move(rows.fresh_papers)),
            paper_before);
        {
            auto fresh = place(std::move(rows.fresh_notes));
            std::unordered_set<int64_t> seen;
            for (const auto& p : fresh) seen.insert(p.slot.key);
            out.notes = merge_update<SharedNote, ItemSlot>(
                before.notes,
                [&](const ItemSlot& s) { return rows.notes.contains(s.key) || papers.contains(s.source_fk) || seen.contains(s.key); },
                std::move(fresh), item_before);
        }
        {
            auto fresh = place(std::move(rows.fresh_annotations));
            std::unordered_set<int64_t> seen;
            for (const auto& p : fresh) seen.insert(p.slot.key);
            out.annotations = merge_update<SharedAnnotation, ItemSlot>(
                before.annotations,
                [&](const ItemSlot& s) {
                    return rows.annotations.contains(s.key) || papers.contains(s.source_fk) || seen.contains(s.key);
                },
                std::move(fresh), item_before);
        }
        return out;
    });
}

bool has_missing(const LibraryUpdate& update) {
    return !update.papers.missing.empty() || !update.notes.missing.empty() || !update.annotations.missing.empty();
}

// Papers are read again by root key, notes and annotations by their own key, matching the slot
// field passed along. Lists with nothing missing cost no query.
void read_missing(Connection& conn, LibraryUpdate& update) {
    share::model::share_call([&] {
        read_missing_list(update.papers, [&](const std::vector<int64_t>& fks) { return papers_of_roots(conn, fks); },
                          &PaperSlot::source_fk);
        read_missing_list(update.notes, [&](const std::vector<int64_t>& keys) { return notes_where(conn, "NOTE_SK", keys); },
                          &ItemSlot::key);
        read_missing_list(update.annotations,
                          [&](const std::vector<int64_t>& keys) { return annotations_where(conn, "ANNOTATION_SK", keys); },
                          &ItemSlot::key);
    });
}

LibraryUpdate update_library(Connection& conn, const LibraryLayout& before, const LibraryChanges& changes) {
    LibraryUpdate out = merge_changed_rows(before, read_changed_rows(conn, changes));
    read_missing(conn, out);
    return out;
}

namespace {

// Builds the new list by moving kept elements out of the old one, so elems must be the list that
// from was computed against, and no old index may occur twice.
template <typename Elem, typename Slot>
void apply_list(std::vector<Elem>& elems, std::vector<Slot>& slots, ListUpdate<Elem, Slot>& update) {
    std::vector<Elem> after;
    after.reserve(update.slots.size());
    for (size_t i = 0; i < update.slots.size(); ++i) {
        // from is tested first because written can also hold an unchanged element that was read
        // only for an Insert edit; the one at hand is used then.
        if (update.from[i] >= 0) {
            after.push_back(std::move(elems[static_cast<size_t>(update.from[i])]));
        } else {
            after.push_back(std::move(update.written.at(i)));
        }
    }
    elems = std::move(after);
    slots = std::move(update.slots);
}

}  // namespace

namespace {

// Compares two complete states rather than merging changed rows. The elements are all at hand, so
// whatever an edit inserts is copied into written at once and missing stays empty.
template <typename Elem, typename Slot>
ListUpdate<Elem, Slot> list_from_read(const std::vector<Slot>& old, const std::vector<Slot>& slots,
                                      const std::vector<Elem>& elems) {
    ListUpdate<Elem, Slot> out;
    out.slots = slots;
    std::unordered_map<std::string_view, size_t> at;
    at.reserve(old.size());
    for (size_t i = 0; i < old.size(); ++i) at.emplace(key_of(old[i]), i);
    out.from.reserve(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
        auto it = at.find(key_of(slots[i]));
        // Equal keys are not enough: a paper whose digest is the same but whose paper_id changed
        // gets a new slot and counts as written.
        if (it != at.end() && old[it->second] == slots[i]) {
            out.from.push_back(static_cast<int64_t>(it->second));
        } else {
            out.from.push_back(-1);
            out.written.emplace(i, elems[i]);
        }
    }
    std::vector<ListKey> old_keys;
    old_keys.reserve(old.size());
    for (const auto& s : old) old_keys.emplace_back(key_of(s));
    out.new_keys.reserve(slots.size());
    for (const auto& s : slots) out.new_keys.emplace_back(key_of(s));
    out.edits = share::model::plan_keyed_edits(old_keys, out.new_keys);
    for (const auto& e : out.edits) {
        if (e.kind == ListEdit::Kind::Insert && !out.written.contains(e.item)) out.written.emplace(e.item, elems[e.item]);
    }
    return out;
}

}  // namespace

// Leaves the read untouched, as slots and elements are copied. It needs no record of what changed,
// at the price of a full read.
LibraryUpdate update_from_read(const LibraryLayout& before, const LibraryRead& read) {
    LibraryUpdate out;
    out.papers = list_from_read(before.papers, read.layout.papers, read.model.papers);
    out.notes = list_from_read(before.notes, read.layout.notes, read.model.notes);
    out.annotations = list_from_read(before.annotations, read.layout.annotations, read.model.annotations);
    return out;
}

// Takes the update by value and uses it up. The three lists are replaced, while the model's other
// fields stay as they are.
void apply_update(LibraryRead& read, LibraryUpdate update) {
    apply_list(read.model.papers, read.layout.papers, update.papers);
    apply_list(read.model.notes, read.layout.notes, update.notes);
    apply_list(read.model.annotations, read.layout.annotations, update.annotations);
}

}  // namespace norvex::server
