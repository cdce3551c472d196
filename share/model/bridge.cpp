/*
 * Carries projects between the library database and the shared document form. On the way out, rows
 * are read into ProjectRows and then turned into a SharedProject, a step that needs no connection.
 * On the way in, materialize_shared_project finds or creates the local project and
 * apply_doc_to_library merges papers, notes and annotations, while propagate_deletions removes
 * what a later document dropped. Incoming documents can be bounded in count and text length, so
 * restore_what_the_bounds_left_out puts the passed-over parts back into a snapshot, and
 * keep_shared_order then lines it up with the shared document.
 */
#include "share/model/bridge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/annotations.hpp"
#include "core/storage/queries/authors.hpp"
#include "core/storage/queries/library.hpp"
#include "core/storage/queries/notes.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/project_records.hpp"
#include "core/storage/queries/projects.hpp"
#include "core/storage/queries/repair.hpp"
#include "core/storage/queries/search.hpp"
#include "core/storage/queries/shared_projects.hpp"
#include "core/storage/queries/trash.hpp"
#include "share/model/share_error.hpp"
#include "share/model/utils.hpp"

namespace norvex::share::model {

using base::sql::Connection;
using core::ServiceError;

// Accepts one spelling only, lowercase hex in groups of 8-4-4-4-12, so ids can be compared as
// plain strings. Uppercase digits are refused; the version and variant digits are not looked at.
bool is_canonical_uuid(std::string_view t) {
    if (t.size() != 36) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The shared form has a space where the formatter writes 'T'. Times are compared as text further
// down, so both sides need the same separator: 'T' sorts after a space, and "2024-05-01T08:00"
// would count as later than "2024-05-01 09:00".
std::string shared_time_text(base::Timestamp t) {
    auto text = base::format_utc_timestamp(t);
    const auto tpos = text.find('T');
    if (tpos != std::string::npos) text[tpos] = ' ';
    return text;
}

namespace {

// Shortens each text and keeps at most the first `limit` of them. Without a limit the number of
// texts stays as it was, which lets the result be compared with a held list element by element.
std::vector<std::string> cut_all(const std::vector<std::string>& texts, size_t limit = std::numeric_limits<size_t>::max()) {
    std::vector<std::string> out;
    out.reserve(std::min(texts.size(), limit));
    for (size_t i = 0; i < texts.size() && i < limit; ++i) out.push_back(truncate_shared_text(texts[i]));
    return out;
}

// Ids from a peer reach SQL only as bound values; a control character (a NUL cuts C strings
// short in every layer below) makes the id unusable, so such a paper is skipped.
bool usable_source_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxSharedSourceIdBytes) return false;
    // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative
    // there and count as control characters.
    return std::none_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A colour outside the 32-bit range becomes no colour rather than a wrapped one; 4294967296, for
// example, would otherwise turn into 0.
std::optional<int32_t> color_fitting(const std::optional<int64_t>& c) {
    if (!c || *c < std::numeric_limits<int32_t>::min() || *c > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(*c);
}

// Without a project, the scope means the notes that belong to no project, not all notes of the
// library. Notes of other projects are therefore never matched, updated or deleted through it.
std::vector<core::NoteRow> scope_notes(Connection& conn, const Scope& scope) {
    if (scope.project_fk) {
        core::NoteFilter f;
        f.project_fk = scope.project_fk;
        return core::list_notes(conn, f);
    }
    auto all = core::list_all_notes(conn);
    std::erase_if(all, [](const core::NoteRow& n) { return n.project_id.has_value(); });
    return all;
}

// Makes the same split as scope_notes; the two must agree on what a scope covers.
std::vector<core::AnnotationRow> scope_annotations(Connection& conn, const Scope& scope) {
    if (scope.project_fk) {
        core::AnnotationFilter f;
        f.project_fk = scope.project_fk;
        return core::list_annotations(conn, f);
    }
    auto all = core::list_all_annotations(conn);
    std::erase_if(all, [](const core::AnnotationRow& a) { return a.project_id.has_value(); });
    return all;
}

// Newer-wins for notes and annotations: the local row stays when its time text is greater.
bool local_is_newer(base::Timestamp local_updated, const std::optional<std::string>& doc_updated) {
    // A document record without a time cannot lose to the local row, so its text is considered.
    if (!doc_updated) return false;
    // Equal times do not count as newer, so the document's record goes on to the text comparison.
    return shared_time_text(local_updated) > *doc_updated;
}

// The instant a shared time text names; none for a missing or unreadable one.
std::optional<base::Timestamp> shared_time(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return base::parse_naive_timestamp(*text);
}

// The time a sync takes over with a record whose text it already holds: the record's, when it
// names another, later instant than the local row's. Without it the two libraries would each
// publish their own time for the same text, pass after pass.
std::optional<base::Timestamp> newer_time_only(base::Timestamp local_updated, const std::optional<std::string>& doc_updated) {
    auto doc_time = shared_time(doc_updated);
    // The order of the tests matters: shared_time gives none for a missing text, so the text is
    // only dereferenced once it is known to be there.
    if (!doc_time || shared_time_text(local_updated) >= *doc_updated) return std::nullopt;
    return doc_time;
}

// Whether a note or annotation the library holds takes the document's version (past the
// newer-wins rule), and at which time (none: now). A peer's edit keeps the time it was made at; a
// restore is an edit made here and now, and writes nothing where the text is the same.
struct ItemUpdate {
    bool write = false;
    std::optional<base::Timestamp> at;
};
ItemUpdate item_update(bool same_text, bool force_overwrite, base::Timestamp local_updated,
                       const std::optional<std::string>& doc_updated) {
    // Differing text is always written. With a local row from 09:00 and a peer's edit from 10:00
    // the row gets 10:00, while a restore passes no time. An unreadable peer time also ends up as
    // none.
    if (!same_text) return {true, force_overwrite ? std::nullopt : shared_time(doc_updated)};
    if (force_overwrite) return {};
    // The text is the same, so at most the time moves: local 09:00 against 10:00 takes over 10:00,
    // and once both say 10:00 nothing is written any more.
    auto at = newer_time_only(local_updated, doc_updated);
    return {at.has_value(), at};
}

core::PaperRef by_source_id(const std::string& id) {
    core::PaperRef ref;
    ref.value = core::PaperRef::SourceId{id, std::nullopt};
    return ref;
}

}  // namespace

std::map<int64_t, core::OrcidPositions> orcids_of_rows(Connection& conn, const std::vector<core::PaperRow>& rows) {
    std::vector<int64_t> paper_ids;
    paper_ids.reserve(rows.size());
    for (const auto& r : rows) paper_ids.push_back(r.paper_id);
    return core::author_orcids_for_papers(conn, paper_ids);
}

std::vector<SharedPaper> shared_papers_from_rows(Connection& conn, std::vector<core::PaperRow> rows) {
    // This has to come first: the lookup needs the rows' paper ids, and the next line moves the
    // rows away.
    auto orcids = orcids_of_rows(conn, rows);
    return shared_papers_from_rows(std::move(rows), std::move(orcids));
}

// Takes rows and ORCID positions by value and empties them into the result, in the order of the
// rows. A date that is missing stays unset, while a missing summary becomes an empty text.
std::vector<SharedPaper> shared_papers_from_rows(std::vector<core::PaperRow> rows,
                                                 std::map<int64_t, core::OrcidPositions> orcids) {
    std::vector<SharedPaper> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
        SharedPaper p;
        p.source_id = std::move(r.source_id);
        p.version = r.version;
        if (r.published) p.published = base::format_date(*r.published);
        p.title = std::move(r.title);
        p.summary = r.summary.value_or("");
        p.authors = std::move(r.authors);
        p.tags = std::move(r.tags);
        // The positions are moved out of the map, so the rows are expected to name each paper
        // once.
        if (auto it = orcids.find(r.paper_id); it != orcids.end()) p.author_orcids = std::move(it->second);
        out.push_back(std::move(p));
    }
    return out;
}

namespace {

// The source ids of the items' paper roots (those still there).
std::map<int64_t, std::string> item_source_ids(Connection& conn, const std::vector<core::NoteRow>& notes,
                                               const std::vector<core::AnnotationRow>& annotations) {
    // Many notes can sit on the same paper; the set keeps each key from being asked for more than
    // once.
    std::vector<int64_t> fks;
    std::set<int64_t> seen;
    for (const auto& n : notes) {
        if (seen.insert(n.source_fk).second) fks.push_back(n.source_fk);
    }
    for (const auto& a : annotations) {
        if (seen.insert(a.source_fk).second) fks.push_back(a.source_fk);
    }
    return core::source_ids_for_fks(conn, fks);
}

}  // namespace

void add_shared_notes_and_annotations(Connection& conn, const std::vector<core::NoteRow>& notes,
                                      const std::vector<core::AnnotationRow>& annotations, SharedProject& out) {
    add_shared_notes_and_annotations(item_source_ids(conn, notes, annotations), notes, annotations, out);
}

void add_shared_notes_and_annotations(const std::map<int64_t, std::string>& ids, const std::vector<core::NoteRow>& notes,
                                      const std::vector<core::AnnotationRow>& annotations, SharedProject& out) {
    for (const auto& n : notes) {
        auto it = ids.find(n.source_fk);
        // A note whose paper root is gone has no source id to be shared under, so it is left out.
        // Annotations follow the same rule below.
        if (it == ids.end()) continue;
        out.notes.push_back({n.uuid, it->second, n.title, n.content, shared_time_text(n.created_at),
                             shared_time_text(n.updated_at)});
    }
    for (const auto& a : annotations) {
        auto it = ids.find(a.source_fk);
        if (it == ids.end()) continue;
        out.annotations.push_back({a.uuid, it->second, a.anchor, a.comment, shared_time_text(a.created_at),
                                   shared_time_text(a.updated_at)});
    }
}

// Reads everything a shared document needs while the connection is at hand, including the source
// ids of the papers that notes and annotations hang on. shared_project_from_rows can then do its
// work later without the database.
ProjectRows read_project_rows(Connection& conn, int64_t project_fk, core::ProjectRow project) {
    ProjectRows out;
    out.papers = core::query_paper_rows_in(conn, project.source_fks);
    out.orcids = orcids_of_rows(conn, out.papers);
    core::NoteFilter nf;
    nf.project_fk = project_fk;
    out.notes = core::list_notes(conn, nf);
    core::AnnotationFilter af;
    af.project_fk = project_fk;
    out.annotations = core::list_annotations(conn, af);
    out.source_ids = item_source_ids(conn, out.notes, out.annotations);
    // Moved last, because the paper query above still reads source_fks from it.
    out.project = std::move(project);
    return out;
}

// Consumes the rows: names, tags and papers are moved out, so the caller must not use them
// afterwards. The share id comes from the caller, not from the project row.
SharedProject shared_project_from_rows(ProjectRows rows, const std::string& share_id) {
    SharedProject out;
    out.share_id = share_id;
    out.name = std::move(rows.project.name);
    out.description = std::move(rows.project.description);
    if (rows.project.color) out.color = *rows.project.color;
    out.tags = std::move(rows.project.tags);
    out.papers = shared_papers_from_rows(std::move(rows.papers), std::move(rows.orcids));
    add_shared_notes_and_annotations(rows.source_ids, rows.notes, rows.annotations, out);
    return out;
}

SharedProject build_shared_project(Connection& conn, int64_t project_fk, const core::ProjectRow& project,
                                   const std::string& share_id) {
    return shared_project_from_rows(read_project_rows(conn, project_fk, project), share_id);
}

namespace {

core::ProjectRow project_or_not_found(Connection& conn, int64_t project_fk) {
    auto project = share_call([&] { return core::get_project_with_tags(conn, project_fk); });
    // Thrown outside share_call, as it is already a share error; its text carries the project's
    // key.
    if (!project) throw ShareError::not_found(std::to_string(project_fk));
    return std::move(*project);
}

}  // namespace

// Gives the project a share id if it has none and returns the document to publish. The active
// check comes before the id is set, so a project that fails it is not given one.
SharedProject prepare_project_for_share(Connection& conn, int64_t project_fk) {
    const auto project = project_or_not_found(conn, project_fk);
    return share_call([&] {
        core::require_active_project(conn, project_fk);
        // The new uuid is merely an offer. The document is built with the id the store answers,
        // and no answer is treated as a missing project.
        auto share_id = core::set_share_id_if_unset(conn, project_fk, base::new_uuid_v4());
        if (!share_id) throw ServiceError::project_not_found(project_fk);
        return build_shared_project(conn, project_fk, project, *share_id);
    });
}

// Unlike prepare_project_for_share, this does not ask for an active project and sets no id; the
// caller says which share the snapshot is for.
SharedProject snapshot_project(Connection& conn, int64_t project_fk, const std::string& share_id) {
    auto rows = snapshot_project_rows(conn, project_fk);
    return share_call([&] { return shared_project_from_rows(std::move(rows), share_id); });
}

ProjectRows snapshot_project_rows(Connection& conn, int64_t project_fk) {
    auto project = project_or_not_found(conn, project_fk);
    return share_call([&] { return read_project_rows(conn, project_fk, std::move(project)); });
}

// Merges a document into the library in three passes: papers, notes, annotations. Papers go first
// because new notes and annotations are accepted only on papers applied in this call.
// restore_trashed brings trashed papers back, and force_overwrite switches off newer-wins. Items
// missing from the document are not deleted; that is the work of propagate_deletions. No
// transaction is opened here, so a caller that needs all or nothing must hold one, as
// materialize_shared_project does.
void apply_doc_to_library(Connection& conn, const SharedProject& doc, Scope scope, bool restore_trashed,
                          bool force_overwrite, Bounds bounds) {
    const bool bounded = bounds == Bounds::Peer;
    // Unbounded calls use the largest size_t, so the std::min calls below fall back to the
    // document's own counts.
    const size_t max_items = bounded ? kMaxSharedItems : std::numeric_limits<size_t>::max();
    auto cut = [bounded](const std::string& t) { return bounded ? truncate_shared_text(t) : t; };
    auto cut_list = [&](const std::vector<std::string>& texts) { return bounded ? cut_all(texts) : texts; };
    share_call([&] {
        const size_t paper_count = std::min(doc.papers.size(), max_items);
        std::vector<std::string> candidates;
        // The same count and id test return in the loop below and in
        // restore_what_the_bounds_left_out; a change to one belongs in all of them.
        for (size_t i = 0; i < paper_count; ++i) {
            if (usable_source_id(doc.papers[i].source_id)) candidates.push_back(doc.papers[i].source_id);
        }
        const auto deleted_list = core::deleted_source_ids(conn, candidates);
        const std::unordered_set<std::string> deleted(deleted_list.begin(), deleted_list.end());
        const auto present_list = core::saved_source_ids(conn, candidates);
        std::unordered_set<std::string> present(present_list.begin(), present_list.end());

        std::vector<std::string> applied;
        for (size_t i = 0; i < paper_count; ++i) {
            const auto& p = doc.papers[i];
            if (!usable_source_id(p.source_id)) continue;
            if (deleted.contains(p.source_id)) {
                // A paper skipped here does not enter `applied`, so it is not linked to the
                // project and new notes or annotations on it are passed over as well.
                if (!restore_trashed) continue;
                core::restore_paper(conn, by_source_id(p.source_id));
            }
            // Taken before `present` grows below. A paper this step inserts for the first time
            // already has the document's fields, whereas one brought back from the trash counts as
            // stored and still gets them under force_overwrite.
            const bool stored_before = present.contains(p.source_id) || deleted.contains(p.source_id);
            if (!present.contains(p.source_id)) {
                core::SourcePaper np;
                np.source_id = p.source_id;
                np.version = p.version;
                np.title = cut(p.title);
                np.summary = cut(p.summary);
                np.authors = cut_list(p.authors);
                if (!p.tags.empty()) np.tags = cut_list(p.tags);
                if (!p.author_orcids.empty()) np.author_orcids = p.author_orcids;
                // An unreadable date is stored as no date: any stand-in (such as today) would
                // travel back to every peer as if it were the paper's.
                const auto date = p.published ? base::parse_date(*p.published) : std::nullopt;
                if (date) np.published = *date;
                core::insert_paper_maybe_undated(conn, np, date.has_value());
                // If the document lists the same id again, the second entry finds the paper
                // present and is not inserted twice.
                present.insert(p.source_id);
            } else if (!p.tags.empty()) {
                const auto current = core::latest_paper_tags(conn, p.source_id);
                // Two comparisons are needed. A tag past the cap that this library published comes
                // back whole, and comparing it with the cut form alone would shorten it here. A
                // library that holds the cut form would, without the second test, be written again
                // on each pass. An empty list in the document clears nothing.
                if (current != p.tags && current != cut_list(p.tags)) core::set_paper_tags(conn, p.source_id, cut_list(p.tags));
            }
            // Overwriting is a history restore: the paper goes back to what the document held.
            // A peer's document never rewrites a paper the library already has; the paper is
            // the library's, and other projects show it too.
            if (force_overwrite && stored_before) {
                core::SharedPaperFields fields;
                fields.source_id = p.source_id;
                fields.version = p.version;
                fields.title = cut(p.title);
                fields.authors = cut_list(p.authors);
                if (!p.author_orcids.empty()) fields.author_orcids = p.author_orcids;
                fields.summary = cut(p.summary);
                // There are three outcomes: no date in the document sets an empty date, a readable
                // one sets that date, and an unreadable one leaves the field unset. emplace fills
                // the outer optional; assigning nullopt would empty it and make the first case
                // look like the third.
                if (!p.published) {
                    fields.published.emplace(std::nullopt);
                } else if (auto date = base::parse_date(*p.published)) {
                    fields.published.emplace(*date);
                }
                core::update_paper_fields(conn, fields);
            }
            // Papers the library already had are added too, so they are linked to the project as
            // well.
            applied.push_back(p.source_id);
        }
        if (scope.project_fk && !applied.empty()) core::link_papers_to_project(conn, *scope.project_fk, applied);
        const std::unordered_set<std::string> applied_set(applied.begin(), applied.end());

        std::unordered_map<std::string, core::NoteRow> notes;
        // Holds the scope's notes only. A note with the same uuid elsewhere in the library is not
        // found here and is caught by the uuid check before the insert.
        for (auto& n : scope_notes(conn, scope)) notes.try_emplace(n.uuid, std::move(n));
        for (size_t i = 0; i < std::min(doc.notes.size(), max_items); ++i) {
            const auto& n = doc.notes[i];
            auto title = cut(n.title);
            auto body = cut(n.body);
            if (auto it = notes.find(n.uuid); it != notes.end()) {
                const auto& local = it->second;
                // A text this library holds whole (its own, published) is never cut back.
                if (local.title == n.title) title = n.title;
                // Title and body are judged apart: an edited title can be cut while an unchanged
                // long body stays whole.
                if (local.content == n.body) body = n.body;
                if (!force_overwrite && local_is_newer(local.updated_at, n.updated_at)) continue;
                // Compares the texts as they would be stored, after cutting. A library that
                // already holds the cut copy of a long body therefore sees the same text and does
                // not rewrite it on each pass.
                const auto update = item_update(title == local.title && body == local.content, force_overwrite,
                                                local.updated_at, n.updated_at);
                if (!update.write) continue;
                core::NoteChanges ch;
                ch.note_sk = local.id;
                ch.title = title;
                ch.content = body;
                core::update_note(conn, ch, update.at);
                continue;
            }
            // These conditions are for new notes only; a note already in the scope was handled
            // above, even if its paper was not applied.
            if (!is_canonical_uuid(n.uuid) || !n.paper_source_id || !applied_set.contains(*n.paper_source_id)) continue;
            // The uuid may belong to a note outside this scope, which must stay as it is. A uuid
            // repeated within the document also stops here, since the index is not extended after
            // an insert.
            if (core::note_uuid_exists(conn, n.uuid)) continue;
            core::NewNote nn;
            nn.source_fk = core::ensure_paper_root(conn, *n.paper_source_id);
            nn.project_fk = scope.project_fk;
            nn.title = title;
            nn.content = body;
            nn.note_uuid = n.uuid;
            // A received note is the peer's: it keeps the times it came with.
            core::insert_note(conn, nn, core::RecordTimes{shared_time(n.created_at), shared_time(n.updated_at)});
        }

        std::unordered_map<std::string, core::AnnotationRow> annotations;
        for (auto& a : scope_annotations(conn, scope)) annotations.try_emplace(a.uuid, std::move(a));
        for (size_t i = 0; i < std::min(doc.annotations.size(), max_items); ++i) {
            const auto& a = doc.annotations[i];
            auto comment = cut(a.comment);
            if (auto it = annotations.find(a.uuid); it != annotations.end()) {
                const auto& local = it->second;
                // The comment is the only text an update changes; a differing anchor in the
                // document is not taken over for an annotation the library already holds.
                if (local.comment == a.comment) comment = a.comment;
                if (!force_overwrite && local_is_newer(local.updated_at, a.updated_at)) continue;
                const auto update = item_update(comment == local.comment, force_overwrite, local.updated_at, a.updated_at);
                if (!update.write) continue;
                core::AnnotationChanges ch;
                ch.annotation_sk = local.id;
                ch.comment = comment;
                core::update_annotation(conn, ch, update.at);
                continue;
            }
            if (!is_canonical_uuid(a.uuid) || !applied_set.contains(a.paper_source_id)) continue;
            // An anchor is never shortened: one that is too long or blank drops the whole
            // annotation. This holds for unbounded calls too.
            if (a.anchor.size() > core::ANCHOR_MAX_BYTES || base::trim(a.anchor).empty()) continue;
            if (core::annotation_uuid_exists(conn, a.uuid)) continue;
            core::NewAnnotation na;
            na.source_fk = core::ensure_paper_root(conn, a.paper_source_id);
            na.project_fk = scope.project_fk;
            na.anchor = a.anchor;
            na.comment = comment;
            na.annotation_uuid = a.uuid;
            core::create_annotation(conn, na, core::RecordTimes{shared_time(a.created_at), shared_time(a.updated_at)});
        }
    });
}

namespace {

// The library holds a cut copy of a text only if the peer's is past the text cap.
void uncut(std::string& held, const std::string& shared) {
    // A text edited here does not equal the cut form of the shared one, so the edit is kept.
    if (held != shared && shared.size() > kSharedTextMaxBytes && held == truncate_shared_text(shared)) held = shared;
}

void uncut(std::vector<std::string>& held, const std::vector<std::string>& shared) {
    // The lists are compared as a whole. If one entry was changed here, the held list stays as it
    // is, cut entries included.
    if (held != shared && held == cut_all(shared)) held = shared;
}

// Puts back what a bounded apply passed over, matching items by key. An item found in the snapshot
// gets its cut texts back. One not found is appended if it lay past the item cap or failed
// `reaches_library`. Any other missing item could have arrived, so its absence is taken as a
// deletion made here and it stays out.
template <typename T, typename Key, typename Held, typename Uncut>
void restore_items(std::vector<T>& held, const std::vector<T>& shared, Key key, Held reaches_library, Uncut uncut_fields) {
    std::unordered_map<std::string, size_t> index;
    // Stores positions rather than pointers, because `held` grows below and may move its elements.
    // On a repeated key the first item counts.
    for (size_t i = 0; i < held.size(); ++i) index.try_emplace(key(held[i]), i);
    for (size_t i = 0; i < shared.size(); ++i) {
        const auto it = index.find(key(shared[i]));
        if (it != index.end()) {
            uncut_fields(held[it->second], shared[i]);
        } else if (i >= kMaxSharedItems || !reaches_library(shared[i])) {
            held.push_back(shared[i]);
        }
    }
}

}  // namespace

// Corrects a library snapshot against the shared document it was synced with. Without this step,
// texts cut by the bounds would look like edits and items beyond them like deletions, and both
// would reach the peers when the snapshot is published.
void restore_what_the_bounds_left_out(SharedProject& snapshot, const SharedProject& shared) {
    uncut(snapshot.name, shared.name);
    uncut(snapshot.description, shared.description);
    for (size_t i = 0; i < shared.tags.size(); ++i) {
        const auto& label = shared.tags[i];
        if (std::find(snapshot.tags.begin(), snapshot.tags.end(), label) != snapshot.tags.end()) continue;
        // Looks for the shortened copy of the label; it may be end(), which is tested before the
        // write. The whole label then takes the copy's place in the list. A short label within the
        // cap that is missing was removed here and is not put back.
        const auto cut = std::find(snapshot.tags.begin(), snapshot.tags.end(), truncate_shared_text(label));
        if (label.size() > kSharedTextMaxBytes && cut != snapshot.tags.end()) {
            *cut = label;
        } else if (i >= kMaxSharedItems) {
            snapshot.tags.push_back(label);
        }
    }

    // The papers that the bounds let through. A note or annotation on any other paper could not
    // have been inserted, so its absence from the snapshot is no sign of a deletion.
    std::unordered_set<std::string> papers_held;
    for (size_t i = 0; i < std::min(shared.papers.size(), kMaxSharedItems); ++i) {
        if (usable_source_id(shared.papers[i].source_id)) papers_held.insert(shared.papers[i].source_id);
    }
    restore_items(
        snapshot.papers, shared.papers, [](const SharedPaper& p) { return p.source_id; },
        [](const SharedPaper& p) { return usable_source_id(p.source_id); },
        [](SharedPaper& held, const SharedPaper& p) {
            uncut(held.title, p.title);
            uncut(held.summary, p.summary);
            uncut(held.authors, p.authors);
            uncut(held.tags, p.tags);
        });
    // The test repeats the conditions under which apply_doc_to_library inserts a new note. If they
    // drift apart, a note refused there would be dropped from the share, or a deleted one would
    // come back.
    restore_items(
        snapshot.notes, shared.notes, [](const SharedNote& n) { return n.uuid; },
        [&](const SharedNote& n) {
            return is_canonical_uuid(n.uuid) && n.paper_source_id && papers_held.contains(*n.paper_source_id);
        },
        [](SharedNote& held, const SharedNote& n) {
            uncut(held.title, n.title);
            uncut(held.body, n.body);
        });
    // Must match the insert conditions for annotations in the same way, the length and blank tests
    // on the anchor included.
    restore_items(
        snapshot.annotations, shared.annotations, [](const SharedAnnotation& a) { return a.uuid; },
        [&](const SharedAnnotation& a) {
            return is_canonical_uuid(a.uuid) && papers_held.contains(a.paper_source_id) &&
                   a.anchor.size() <= core::ANCHOR_MAX_BYTES && !base::trim(a.anchor).empty();
        },
        [](SharedAnnotation& held, const SharedAnnotation& a) { uncut(held.comment, a.comment); });
}

namespace {

// Sorts items by their position in the shared list. Unknown items all get the rank shared.size(),
// so they go to the end, and the stable sort keeps their order among themselves. With shared A, B,
// C the items C, X, A get ranks 2, 3, 0 and become A, C, X.
template <typename T, typename Key>
void follow_order(std::vector<T>& items, const std::vector<T>& shared, Key key) {
    std::unordered_map<std::string, size_t> rank;
    for (size_t i = 0; i < shared.size(); ++i) rank.try_emplace(key(shared[i]), i);
    const auto place = [&](const T& item) {
        const auto it = rank.find(key(item));
        return it == rank.end() ? shared.size() : it->second;
    };
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return place(a) < place(b); });
}

}  // namespace

// Has to run after restore_what_the_bounds_left_out, which appends at the end; run earlier, it
// would leave those items there. Project tags keep the order they have.
void keep_shared_order(SharedProject& snapshot, const SharedProject& shared) {
    // The written return type matters: without it the lambda would return a copy of the id, and
    // the sort asks for two keys per comparison.
    follow_order(snapshot.papers, shared.papers, [](const SharedPaper& p) -> const std::string& { return p.source_id; });
    follow_order(snapshot.notes, shared.notes, [](const SharedNote& n) -> const std::string& { return n.uuid; });
    follow_order(snapshot.annotations, shared.annotations,
                 [](const SharedAnnotation& a) -> const std::string& { return a.uuid; });
}

// Removes from the library what the earlier document held and the later one does not. Items the
// earlier document never had are left alone: with earlier a, b and later b, c, a library holding
// a, b, d loses a and keeps d, while c is not added here.
DeletionCounts propagate_deletions(Connection& conn, const SharedProject& earlier, const SharedProject& later, Scope scope) {
    return share_call([&] {
        DeletionCounts counts;
        std::unordered_set<std::string> later_papers;
        for (const auto& p : later.papers) later_papers.insert(p.source_id);
        std::vector<std::string> gone;
        for (const auto& p : earlier.papers) {
            if (!p.source_id.empty() && !later_papers.contains(p.source_id)) gone.push_back(p.source_id);
        }
        if (!gone.empty()) {
            if (scope.project_fk) {
                // In a project scope the papers are taken out of the project, not trashed. The
                // count leaves out those reported missing: 3 gone and 1 missing give 2. The min
                // keeps the unsigned subtraction from wrapping below zero.
                const auto missing = core::remove_papers_from_project(conn, *scope.project_fk, gone);
                counts.papers = gone.size() - std::min(gone.size(), missing.size());
            } else {
                // Must be read before the loop trashes the papers, or the count would no longer
                // tell how many were still saved.
                const auto active = core::saved_source_ids(conn, gone);
                for (const auto& id : gone) core::trash_paper_ref(conn, by_source_id(id));
                counts.papers = active.size();
            }
        }
        // Tags are compared for a project only; the scope without one has no project tags to
        // remove. The count is the number of tags dropped from the document.
        if (scope.project_fk) {
            const auto gone_tags = strings_not_in(earlier.tags, later.tags);
            if (!gone_tags.empty()) {
                if (!core::project_exists(conn, *scope.project_fk)) throw ServiceError::project_not_found(*scope.project_fk);
                core::remove_project_tag(conn, *scope.project_fk, gone_tags);
                counts.tags = gone_tags.size();
            }
        }
        auto uuids = [](const auto& list) {
            std::unordered_set<std::string> out;
            for (const auto& e : list) out.insert(e.uuid);
            return out;
        };
        const auto e_notes = uuids(earlier.notes), l_notes = uuids(later.notes);
        // scope_notes returns its own list, so deleting rows inside the loop does not disturb it.
        // Times are not compared: a note the later document dropped goes even if it was edited
        // here since.
        for (const auto& n : scope_notes(conn, scope)) {
            if (e_notes.contains(n.uuid) && !l_notes.contains(n.uuid)) {
                core::delete_note(conn, n.id);
                ++counts.notes;
            }
        }
        const auto e_ann = uuids(earlier.annotations), l_ann = uuids(later.annotations);
        for (const auto& a : scope_annotations(conn, scope)) {
            if (e_ann.contains(a.uuid) && !l_ann.contains(a.uuid)) {
                core::delete_annotation(conn, a.id);
                ++counts.annotations;
            }
        }
        return counts;
    });
}

// Creates the local project for a received share, or updates the one already bound to the share
// id, and returns its key. The id is checked before the database is touched, so a malformed one
// leaves nothing behind.
int64_t materialize_shared_project(Connection& conn, const SharedProject& doc) {
    if (!is_canonical_uuid(doc.share_id)) throw ShareError::crdt(fmt::format("malformed share_id {}", doc.share_id));
    return share_call([&] {
        // One transaction: a failure after the project was created would otherwise leave an
        // unbound project behind, and every retry would make another.
        base::sql::Transaction tx(conn);
        const auto labels = cut_all(doc.tags, kMaxSharedItems);
        const auto name = truncate_shared_text(doc.name);
        const auto description = truncate_shared_text(doc.description);
        const auto color = color_fitting(doc.color);
        int64_t project_fk = 0;
        if (auto existing = core::project_for_share_id(conn, doc.share_id)) {
            project_fk = *existing;
            auto project = core::get_project_with_tags(conn, project_fk);
            if (!project) throw ServiceError::project_not_found(project_fk);
            // Tags are joined, not replaced: a project with x, y and a document with y, z end up
            // with x, y, z. Dropped tags are left to propagate_deletions.
            auto merged = project->tags;
            for (const auto& l : labels) {
                if (std::find(merged.begin(), merged.end(), l) == merged.end()) merged.push_back(l);
            }
            // A document without a colour, or with one outside the 32-bit range, leaves the
            // project's own colour in place.
            const bool color_changed = color && (!project->color || *project->color != *color);
            // The project row is written only on a real difference, so applying the same document
            // again does not update it.
            if (name != project->name || description != project->description || merged != project->tags ||
                color_changed) {
                core::ProjectChanges ch;
                ch.project_fk = project_fk;
                ch.name = name;
                ch.description = description;
                ch.tags = merged;
                if (color_changed) ch.color = color;
                core::update_project(conn, ch);
            }
        } else {
            core::NewProject np;
            np.name = name;
            np.description = description;
            np.tags = labels;
            np.color = color;
            project_fk = core::create_project(conn, np);
            // This binding is what the lookup above finds the next time the share arrives.
            core::bind_project_share_id(conn, project_fk, doc.share_id);
        }
        // Both flags are off: a paper trashed here stays in the trash, and a newer local note or
        // annotation keeps its text.
        apply_doc_to_library(conn, doc, Scope::project(project_fk), false, false);
        tx.commit();
        return project_fk;
    });
}

}  // namespace norvex::share::model
