/*
 * Turns filled answer records into the JSON bodies of the API routes. Builders start from
 * object_with and assign keys one after another, so the order of the assignments is the key order
 * of the output; lists go through array_of, which calls a small builder per element. Larger
 * answers are put together from shared pieces such as paper rows, author keys and version notices,
 * so one shape serves several routes. No state is kept between calls. The checks made here throw:
 * to_project_answer for a project without key, path_json for a path that is not UTF-8.
 */
#include "server/wire/answers.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/error/route_error.hpp"
#include "core/error/service_error.hpp"

namespace norvex::server::wire {

namespace {

// An object with room for exactly the keys its builder writes.
Json object_with(size_t keys) {
    // The value must be an object before get_ref, which throws on a Json of another type. The
    // count is only a capacity: a wrong number costs memory or a reallocation, not a key.
    Json j = Json::object();
    j.get_ref<Json::object_t&>().reserve(keys);
    return j;
}

// Calls one on the elements in order and collects the results. Starting from Json::array() makes
// an empty vector come out as [] and not as null. The callable is used as an lvalue and not
// forwarded, since it runs once per element.
template <typename T, typename F>
Json array_of(const std::vector<T>& items, F&& one) {
    Json a = Json::array();
    a.get_ref<Json::array_t&>().reserve(items.size());
    for (const T& item : items) a.push_back(one(item));
    return a;
}

Json brief_json(const PaperBrief& p) {
    Json j = object_with(5);
    j["paper_id"] = p.paper_id;
    j["source_id"] = p.source_id;
    j["source_fk"] = p.source_fk;
    j["version"] = p.version;
    // An unset title keeps its key and becomes null, so a brief has the same five keys in both
    // cases.
    j["title"] = base::json_or_null(p.title);
    return j;
}

// Wraps author_record_json, which fills an existing object, into a function that returns one, the
// form array_of needs.
Json author_json(const core::AuthorRow& a) {
    Json j = object_with(5);
    author_record_json(j, a);
    return j;
}

// Shared by NewVersionsAnswer and VersionCheckAnswer, so a change to these keys shows in both
// answers.
Json notices_json(const std::vector<VersionNotice>& notices) {
    return array_of(notices, [](const VersionNotice& n) {
        Json j = object_with(4);
        j["source_fk"] = n.source_fk;
        j["source_id"] = n.source_id;
        j["title"] = n.title;
        j["version"] = n.version;
        return j;
    });
}

Json project_items_json(const std::vector<ProjectItem>& projects) {
    return array_of(projects, [](const ProjectItem& p) { return p.to_json(); });
}

Json results_json(const std::vector<SearchResult>& results) {
    return array_of(results, [](const SearchResult& r) { return r.to_json(); });
}

// Serves both the added and the removed papers of a history diff. A change without source_fk is
// written with "source_fk":null.
Json paper_changes_json(const std::vector<HistoryPaperChange>& changes) {
    return array_of(changes, [](const HistoryPaperChange& c) {
        Json j = object_with(3);
        j["source_id"] = c.source_id;
        j["title"] = c.title;
        j["source_fk"] = base::json_or_null(c.source_fk);
        return j;
    });
}

// One shape for the three note lists and the three annotation lists of a history diff. All six
// keys are written whichever kind it is: an added note with no earlier text has "from":null and
// "to":"body", and its unset paper_sfk is null too.
Json item_changes_json(const std::vector<HistoryItemChange>& changes) {
    return array_of(changes, [](const HistoryItemChange& c) {
        Json j = object_with(6);
        j["uuid"] = c.uuid;
        j["title"] = c.title;
        j["from"] = base::json_or_null(c.from);
        j["to"] = base::json_or_null(c.to);
        j["note_id"] = base::json_or_null(c.note_id);
        j["paper_sfk"] = base::json_or_null(c.paper_sfk);
        return j;
    });
}

}  // namespace

// Checks the bytes while the answer is being built, so a bad path ends as a RouteError with a
// status instead of a failure when the finished Json is turned into text. The native form is bound
// as std::string, which holds on POSIX systems.
Json path_json(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (!base::is_valid_utf8(text)) throw core::RouteError(500, "path contains invalid UTF-8 characters");
    return text;
}

// ---- papers, tags, projects ---------------------------------------------------------------

Json paper_rows_json(const std::vector<core::PaperRow>& rows) {
    return array_of(rows, [](const core::PaperRow& r) { return r.to_json(); });
}

Json papers_page_json(const std::vector<core::PaperRow>& rows) {
    Json j = object_with(1);
    j["papers"] = paper_rows_json(rows);
    return j;
}

Json ProjectAnswer::to_json() const {
    Json j = object_with(12);
    j["id"] = id;
    j["name"] = name;
    j["description"] = description;
    j["color_hex"] = base::json_or_null(color_hex);
    // The string vectors convert straight to JSON arrays, and an empty one becomes [].
    j["project_tags"] = project_tags;
    j["source_ids"] = source_ids;
    j["paper_count"] = paper_count;
    j["status"] = core::project_status_word(status);
    j["created_at"] = core::timestamp_json_text(created_at);
    j["updated_at"] = core::timestamp_json_text(updated_at);
    // The formatter is applied only to a set time; an unset one is written as null. This is
    // independent of status, so an archived project may still carry a null here.
    j["archived_at"] = base::json_or_null(archived_at, core::timestamp_json_text);
    j["share_id"] = base::json_or_null(share_id);
    return j;
}

ProjectAnswer to_project_answer(const core::ProjectPapers& project) {
    const core::ProjectRow& row = project.project;
    // Must come before the dereference below, because reading an empty optional is undefined.
    if (!row.project_fk) throw core::ServiceError(core::ServiceError::Internal, "Project has no id");
    ProjectAnswer a;
    a.id = *row.project_fk;
    a.name = row.name;
    a.description = row.description;
    // Six is a minimum width with zero padding, not a cut: 255 becomes "#0000ff", while -1 turns
    // into 0xffffffff through the unsigned cast and gives eight digits, "#ffffffff". Without a
    // color the field stays unset and is later written as null.
    if (row.color) a.color_hex = fmt::format("#{:06x}", static_cast<uint32_t>(*row.color));
    a.project_tags = row.tags;
    a.source_ids = project.source_ids;
    // Counted from the source ids that are sent along, not from the row's own keys, so the number
    // matches the length of the "source_ids" array.
    a.paper_count = static_cast<int64_t>(a.source_ids.size());
    a.status = row.status;
    a.created_at = row.created_at;
    a.updated_at = row.updated_at;
    a.archived_at = row.archived_at;
    a.share_id = row.share_id;
    return a;
}

std::vector<ProjectAnswer> to_project_answers(const std::vector<core::ProjectPapers>& projects) {
    std::vector<ProjectAnswer> out;
    out.reserve(projects.size());
    // One project without key throws out of the loop, and the whole list is lost with it.
    for (const auto& p : projects) out.push_back(to_project_answer(p));
    return out;
}

Json projects_json(const std::vector<ProjectItem>& projects) {
    Json j = object_with(1);
    j["projects"] = project_items_json(projects);
    return j;
}

Json paper_tags_json(const std::string& source_id, const std::vector<std::string>& tags) {
    Json j = object_with(2);
    j["source_id"] = source_id;
    j["tags"] = tags;
    return j;
}

Json StatsAnswer::to_json() const {
    Json j = object_with(5);
    j["paper_count"] = paper_count;
    j["tag_count"] = tag_count;
    j["category_count"] = category_count;
    j["pdf_count"] = pdf_count;
    // Uses the same row builder as the paper page, so a recent paper has the same keys as a paper
    // there.
    j["recent_papers"] = paper_rows_json(recent_papers);
    return j;
}

Json CategoriesAnswer::to_json() const {
    Json j = object_with(1);
    j["categories"] = categories;
    return j;
}

Json TagPageAnswer::to_json() const {
    Json j = object_with(3);
    j["label"] = label;
    j["papers"] = paper_rows_json(papers);
    j["projects"] = project_items_json(projects);
    return j;
}

Json ProjectPaperAnswer::to_json() const {
    Json j = object_with(4);
    j["ok"] = true;
    j["project_id"] = project_id;
    j["paper_id"] = paper_id;
    j["paper_count"] = paper_count;
    return j;
}

Json project_add_result_json(const ProjectPaperAnswer& answer) {
    return answer.to_json();
}

// ---- authors ------------------------------------------------------------------------------

void author_record_json(Json& into, const core::AuthorRow& a) {
    // The keys land behind whatever the object already holds. Callers that want the author first,
    // as the answers below do, must call this before they assign their own keys.
    a.write_json(into);
}

Json paper_brief_json(const std::vector<PaperBrief>& papers) {
    return array_of(papers, brief_json);
}

Json AuthorsAnswer::to_json() const {
    Json j = object_with(1);
    j["authors"] = array_of(authors, [](const AuthorListItem& item) {
        // Six is the five author keys plus the count.
        Json a = object_with(6);
        author_record_json(a, item.author);
        a["paper_count"] = item.paper_count;
        return a;
    });
    return j;
}

Json AuthorDetailAnswer::to_json() const {
    // Five author keys plus the two assigned here.
    Json j = object_with(7);
    author_record_json(j, author);
    j["paper_count"] = paper_count;
    j["papers"] = paper_brief_json(papers);
    return j;
}

Json AuthorMergeAnswer::to_json() const {
    // Same layout as the author detail with "merged_ids" added at the end, hence eight.
    Json j = object_with(8);
    author_record_json(j, author);
    j["paper_count"] = paper_count;
    j["papers"] = paper_brief_json(papers);
    j["merged_ids"] = merged_ids;
    return j;
}

Json MergeCandidatesAnswer::to_json() const {
    Json j = object_with(2);
    j["candidates"] = array_of(candidates, author_json);
    j["name_candidates"] = array_of(name_candidates, author_json);
    return j;
}

// ---- full text and versions ---------------------------------------------------------------

Json FullTextAnswer::to_json() const {
    // Reserves for the optional keys only when they will be written: with chars set and reason
    // unset this is 3 + 1 + 0 = 4.
    Json j = object_with(3 + (chars ? 1 : 0) + (reason ? 1 : 0));
    j["source_id"] = source_id;
    j["version"] = version;
    j["indexed"] = indexed;
    // Tests whether a count is present, not its value, so a count of 0 is still written as
    // "chars":0.
    if (chars) j["chars"] = *chars;
    if (reason) j["reason"] = *reason;
    return j;
}

Json full_text_result_json(const FullTextAnswer& answer) {
    return answer.to_json();
}

Json FullTextDiffAnswer::to_json() const {
    Json j = object_with(3);
    j["from_version"] = from_version;
    j["to_version"] = to_version;
    j["hunks"] = array_of(hunks, [](const DiffHunk& h) {
        Json o = object_with(3);
        o["pos"] = h.pos;
        o["delete_len"] = h.delete_len;
        // A hunk that only deletes keeps this key with an empty text.
        o["insert"] = h.insert;
        return o;
    });
    return j;
}

Json NewVersionsAnswer::to_json() const {
    Json j = object_with(1);
    j["new_versions"] = notices_json(new_versions);
    return j;
}

Json VersionCheckAnswer::to_json() const {
    Json j = object_with(2);
    j["checked"] = checked;
    j["new_versions"] = notices_json(new_versions);
    return j;
}

// ---- metadata sources ---------------------------------------------------------------------

Json DoiResolveAnswer::to_json() const {
    Json j = object_with(1);
    j["metadata"] = metadata.to_json();
    return j;
}

Json DoiSaveAnswer::to_json() const {
    Json j = object_with(2);
    // Same metadata object as in DoiResolveAnswer; only the "saved" key sets the two answers
    // apart.
    j["metadata"] = metadata.to_json();
    j["saved"] = true;
    return j;
}

Json SourceSaveAnswer::to_json() const {
    Json j = object_with(2);
    j["saved"] = true;
    j["source_id"] = source_id;
    return j;
}

Json ArxivFetchAnswer::to_json() const {
    Json j = object_with(3);
    j["paper"] = paper.to_json();
    j["saved"] = saved;
    // The id of the record itself, which need not equal the one inside "paper": the nested object
    // can hold "2401.00001" while this one is "arxiv:2401.00001".
    j["source_id"] = source_id;
    return j;
}

Json SourceSearchAnswer::to_json() const {
    Json j = object_with(2);
    j["results"] = results_json(results);
    j["saved_source_ids"] = saved_source_ids;
    return j;
}

Json CrossrefSearchAnswer::to_json() const {
    Json j = object_with(1);
    j["results"] = results_json(results);
    return j;
}

Json SearchStateAnswer::to_json() const {
    Json j = object_with(1);
    // Json(nullptr) gives both branches the same type, and the key stays in the answer when there
    // is no state.
    j["state"] = state ? *state : Json(nullptr);
    return j;
}

// ---- feed and ORCID -----------------------------------------------------------------------

Json FeedAnswer::to_json() const {
    Json j = object_with(3);
    j["title"] = title;
    // The entries are Json already and go in unchanged, with their own key order.
    j["entries"] = entries;
    j["saved_arxiv_ids"] = saved_arxiv_ids;
    return j;
}

Json OrcidBackfillAnswer::to_json() const {
    Json j = object_with(3);
    j["checked"] = checked;
    j["updated"] = array_of(updated, [](const OrcidUpdate& u) {
        Json o = object_with(3);
        o["author_id"] = u.author_id;
        o["full_name"] = u.full_name;
        o["doi"] = u.doi;
        return o;
    });
    j["errored"] = errored;
    return j;
}

// ---- imports ------------------------------------------------------------------------------

Json ImportPdfAnswer::to_json() const {
    Json j = object_with(2);
    j["source_id"] = source_id;
    j["title"] = title;
    return j;
}

Json RecognizeAnswer::to_json() const {
    // The capacity follows the optional value, whose key is missing altogether when it is unset.
    Json j = object_with(value ? 2 : 1);
    j["kind"] = kind;
    if (value) j["value"] = *value;
    return j;
}

// ---- history ------------------------------------------------------------------------------

Json RestoreAnswer::to_json() const {
    Json j = object_with(5);
    j["ok"] = true;
    j["removed_papers"] = removed_papers;
    j["removed_notes"] = removed_notes;
    j["removed_annotations"] = removed_annotations;
    j["removed_tags"] = removed_tags;
    return j;
}

Json restore_result_json(const RestoreAnswer& answer) {
    return answer.to_json();
}

Json HistoryDiffAnswer::to_json() const {
    Json j = object_with(12);
    j["papers_added"] = paper_changes_json(papers_added);
    j["papers_removed"] = paper_changes_json(papers_removed);
    j["tags_added"] = tags_added;
    j["tags_removed"] = tags_removed;
    j["notes_added"] = item_changes_json(notes_added);
    j["notes_removed"] = item_changes_json(notes_removed);
    j["notes_changed"] = item_changes_json(notes_changed);
    j["annotations_added"] = item_changes_json(annotations_added);
    j["annotations_removed"] = item_changes_json(annotations_removed);
    j["annotations_changed"] = item_changes_json(annotations_changed);
    // Both texts are plain strings here, so unlike in the note and annotation changes they are not
    // null; a missing text can only be shown as an empty one.
    j["meta"] = array_of(meta, [](const MetaChange& m) {
        Json o = object_with(3);
        o["field"] = m.field;
        o["from"] = m.from;
        o["to"] = m.to;
        return o;
    });
    // One element per changed field, so a paper with two changed fields takes two elements that
    // repeat its id and title.
    j["papers_changed"] = array_of(papers_changed, [](const HistoryPaperFieldChange& c) {
        Json o = object_with(6);
        o["source_id"] = c.source_id;
        o["title"] = c.title;
        o["source_fk"] = base::json_or_null(c.source_fk);
        o["field"] = c.field;
        o["from"] = c.from;
        o["to"] = c.to;
        return o;
    });
    return j;
}

// ---- storage and PDFs ---------------------------------------------------------------------

Json PdfListAnswer::to_json() const {
    Json j = object_with(1);
    j["pdfs"] = array_of(pdfs, [](const PdfListEntry& e) {
        Json o = object_with(5);
        o["source_id"] = e.source_id;
        o["source_fk"] = e.source_fk;
        o["title"] = e.title;
        o["version"] = e.version;
        o["size_bytes"] = e.size_bytes;
        return o;
    });
    return j;
}

Json PdfPathAnswer::to_json() const {
    Json j = object_with(3);
    j["source_id"] = source_id;
    j["version"] = version;
    // May throw after two keys are set; the half-built object is dropped and the caller gets no
    // answer.
    j["path"] = path_json(path);
    return j;
}

Json backup_items_json(const std::vector<BackupItem>& items) {
    // A single bad path throws out of array_of, so the list is not returned with that item
    // skipped.
    return array_of(items, [](const BackupItem& b) {
        Json o = object_with(4);
        o["name"] = b.name;
        o["path"] = path_json(b.path);
        o["bytes"] = b.bytes;
        o["modified_at"] = b.modified_at;
        return o;
    });
}

Json BackupAnswer::to_json() const {
    Json j = object_with(2);
    j["path"] = path_json(path);
    j["bytes"] = bytes;
    return j;
}

}  // namespace norvex::server::wire
