/*
 * Turns the optional JSON body of an API request into typed records and also loads a share's
 * settings file through the same route. Each reader describes its members in a table of key, kind
 * and presence, hands the table to the structural reader, then picks the results out by table
 * position and fills the record in member order. No state is kept between calls, and whether a
 * value makes sense for its route is not decided here. An operation tagged by kind takes a longer
 * path: its tag is split off first and selects the table for the remaining members.
 */
#include "server/wire/bodies.hpp"

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "base/codec/base64.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "core/error/route_error.hpp"
#include "server/wire/body_reader.hpp"

namespace norvex::server::wire {

namespace {

// Short aliases keep each field table down to one row per member. The kind in a row has to suit
// the accessor later used on that position, for example kTexts with texts or opt_texts.
constexpr FieldKind kText = FieldKind::Text;
constexpr FieldKind kInt = FieldKind::Integer;
constexpr FieldKind kBool = FieldKind::Boolean;
constexpr FieldKind kTexts = FieldKind::TextList;
constexpr FieldKind kInts = FieldKind::IntegerList;
constexpr FieldKind kObjects = FieldKind::ObjectList;
constexpr FieldKind kValues = FieldKind::ValueList;
constexpr FieldKind kObject = FieldKind::Object;
constexpr FieldKind kPath = FieldKind::Path;
constexpr FieldKind kEnum = FieldKind::Enum;
// Presence goes together with the accessor: kReq rows are read with the plain accessors, kOpt rows
// with the opt_ ones, and kDef scalars with the _or ones that carry the fallback. Lists marked
// kDef use the plain list accessor, since their default is simply an empty list. Changing a row's
// presence means changing its accessor too.
constexpr Presence kReq = Presence::Required;
constexpr Presence kOpt = Presence::Optional;
constexpr Presence kDef = Presence::Default;

// These word lists are indexed by enum value, both when a word is read and when it is written back
// out. Their order therefore has to follow the enumerators: "AUTHOR" at position 2 is
// FeedRuleField::Author. Reordering one side alone would silently change the meaning of words.
constexpr std::string_view kFeedRuleFields[] = {"TITLE", "SUMMARY", "AUTHOR"};
constexpr std::string_view kFeedRuleActions[] = {"DENY", "ALLOW"};
constexpr std::string_view kSyncDirections[] = {"two_way", "shared_to_local", "local_to_shared"};
constexpr std::string_view kFsOpKinds[] = {"list", "readFile", "writeFile", "mkdir", "remove"};

// The array is taken by reference so that its length N stays part of the type and the table
// reaches BodySpec without a separate count.
template <size_t N>
ReadFields read(const JsonBody& body, std::string_view name, const Field (&fields)[N]) {
    return read_fields(body, BodySpec{name, fields});
}

// The single-text bodies differ only in their name and key.
std::string read_one_text(const JsonBody& body, std::string_view name, std::string_view key) {
    // The key arrives as a parameter, so this table cannot be a static constant like the others.
    // It is a local that lasts until the text has been taken out and returned as a string of its
    // own.
    const Field fields[] = {{key, kText, kReq}};
    return read(body, name, fields).text(0);
}

}  // namespace

const char* feed_rule_field_word(FeedRuleField f) {
    // Returning data() as a C string works because each view covers a whole string literal, which
    // ends in a null character. A view cut from a longer text would not have that ending. The
    // index is not range checked, so the argument must be one of the declared enumerators.
    return kFeedRuleFields[static_cast<size_t>(f)].data();
}

const char* feed_rule_action_word(FeedRuleAction a) {
    return kFeedRuleActions[static_cast<size_t>(a)].data();
}

const char* sync_direction_word(SyncDirection d) {
    return kSyncDirections[static_cast<size_t>(d)].data();
}

// ---- papers -------------------------------------------------------------------------------

RepairFields RepairFields::read(const JsonBody& body) {
    // Three orders must agree here: the rows of the table, the numbers given to the accessors, and
    // the members of the struct, which is filled by position. "doi" is row 5, is read with
    // opt_text(5) and lands in the sixth member. Inserting a row in the middle shifts every later
    // number, and neighbouring members of the same type would swap without a compile error.
    static constexpr Field kFields[] = {
        {"title", kText, kReq},    {"authors", kTexts, kReq}, {"published", kText, kReq},
        {"summary", kText, kDef},  {"category", kText, kOpt}, {"doi", kText, kOpt},
        {"url", kText, kOpt},      {"tags", kTexts, kOpt},
    };
    // The wire:: prefix is needed: inside a member function called read, the plain name finds the
    // static member first and hides the namespace's helper.
    const ReadFields f = wire::read(body, "RepairFields", kFields);
    return {f.text(0),     f.texts(1),        f.text(2),     f.text_or(3, ""),
            f.opt_text(4), f.opt_text(5),     f.opt_text(6), f.opt_texts(7)};
}

PaperSavedBody PaperSavedBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {{"source_ids", kTexts, kReq}};
    return {wire::read(body, "PaperSavedBody", kFields).texts(0)};
}

PaperMergeBody PaperMergeBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {{"loser_source_fk", kInt, kReq}};
    return {wire::read(body, "PaperMergeBody", kFields).integer(0)};
}

// ---- projects -----------------------------------------------------------------------------

ProjectCreateBody ProjectCreateBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {
        {"name", kText, kReq},
        {"description", kText, kDef},
        {"color_hex", kText, kOpt},
        {"project_tags", kTexts, kDef},
    };
    const ReadFields f = wire::read(body, "ProjectCreateBody", kFields);
    // An absent description becomes "" while an absent color_hex stays an empty optional, so the
    // caller can still tell that no colour was given.
    return {f.text(0), f.text_or(1, ""), f.opt_text(2), f.texts(3)};
}

ProjectUpdateBody ProjectUpdateBody::read(const JsonBody& body) {
    // Every row is optional, unlike the table for creation. A body with only "status" leaves the
    // other four members as empty optionals instead of filling them with "" or [], which lets an
    // omitted member be told apart from a default.
    static constexpr Field kFields[] = {
        {"name", kText, kOpt},   {"description", kText, kOpt},   {"color_hex", kText, kOpt},
        {"status", kText, kOpt}, {"project_tags", kTexts, kOpt},
    };
    const ReadFields f = wire::read(body, "ProjectUpdateBody", kFields);
    return {f.opt_text(0), f.opt_text(1), f.opt_text(2), f.opt_text(3), f.opt_texts(4)};
}

ProjectAddPaperBody ProjectAddPaperBody::read(const JsonBody& body) {
    return {read_one_text(body, "ProjectAddPaperBody", "source_id")};
}

ProjectAddPapersBulkBody ProjectAddPapersBulkBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {{"source_ids", kTexts, kReq}};
    return {wire::read(body, "ProjectAddPapersBulkBody", kFields).texts(0)};
}

ProjectExportBody ProjectExportBody::read(const JsonBody& body) {
    // The destination is plain optional text here, whereas the storage bodies further down use the
    // required path kind and yield a filesystem path.
    static constexpr Field kFields[] = {{"dest_path", kText, kOpt}, {"include_pdfs", kBool, kDef}};
    const ReadFields f = wire::read(body, "ProjectExportBody", kFields);
    return {f.opt_text(0), f.boolean_or(1, false)};
}

// ---- reading status, notes, annotations, tags, authors ------------------------------------

ReadingStatusPutBody ReadingStatusPutBody::read(const JsonBody& body) {
    return {read_one_text(body, "ReadingStatusPutBody", "status")};
}

NoteCreateBody NoteCreateBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {
        {"source_id", kText, kReq}, {"project_id", kInt, kOpt}, {"paper_id", kInt, kOpt},
        {"title", kText, kDef},     {"content", kText, kDef},
    };
    const ReadFields f = wire::read(body, "NoteCreateBody", kFields);
    // Both ids stay empty optionals when absent rather than becoming 0, so a missing id cannot be
    // mistaken for a real number.
    return {f.text(0), f.opt_integer(1), f.opt_integer(2), f.text_or(3, ""), f.text_or(4, "")};
}

NoteUpdateBody NoteUpdateBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {{"title", kText, kOpt}, {"content", kText, kOpt}};
    const ReadFields f = wire::read(body, "NoteUpdateBody", kFields);
    return {f.opt_text(0), f.opt_text(1)};
}

AnnotationCreateBody AnnotationCreateBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {
        {"source_id", kText, kReq},
        {"project_id", kInt, kOpt},
        {"anchor", kText, kReq},
        {"comment", kText, kDef},
    };
    const ReadFields f = wire::read(body, "AnnotationCreateBody", kFields);
    return {f.text(0), f.opt_integer(1), f.text(2), f.text_or(3, "")};
}

AnnotationUpdateBody AnnotationUpdateBody::read(const JsonBody& body) {
    // The comment is required even when only the anchor is to change, and it comes first in the
    // table, the reverse of its place relative to the anchor in the creation body. An array body
    // for one is thus not laid out like the other.
    static constexpr Field kFields[] = {{"comment", kText, kReq}, {"anchor", kText, kOpt}};
    const ReadFields f = wire::read(body, "AnnotationUpdateBody", kFields);
    return {f.text(0), f.opt_text(1)};
}

TagCreateBody TagCreateBody::read(const JsonBody& body) {
    return {read_one_text(body, "TagCreateBody", "label")};
}

PaperTagsBody PaperTagsBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {{"tags", kTexts, kReq}};
    return {wire::read(body, "PaperTagsBody", kFields).texts(0)};
}

AuthorUpdateBody AuthorUpdateBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {
        {"full_name", kText, kOpt},
        {"first_name", kText, kOpt},
        {"last_name", kText, kOpt},
        {"orcid", kText, kOpt},
    };
    const ReadFields f = wire::read(body, "AuthorUpdateBody", kFields);
    return {f.opt_text(0), f.opt_text(1), f.opt_text(2), f.opt_text(3)};
}

AuthorMergeBody AuthorMergeBody::read(const JsonBody& body) {
    // Because the list has a default, a body without it is accepted and gives an empty list; the
    // caller has to cope with having nothing to merge.
    static constexpr Field kFields[] = {{"duplicate_ids", kInts, kDef}};
    return {wire::read(body, "AuthorMergeBody", kFields).integers(0)};
}

// ---- metadata sources ---------------------------------------------------------------------

DoiSaveBody DoiSaveBody::read(const JsonBody& body) {
    return {read_one_text(body, "DoiSaveBody", "doi")};
}

DoiResolveBody DoiResolveBody::read(const JsonBody& body) {
    return {read_one_text(body, "DoiResolveBody", "doi")};
}

OpenAlexSaveBody OpenAlexSaveBody::read(const JsonBody& body) {
    return {read_one_text(body, "OpenAlexSaveBody", "source_id")};
}

ArxivFetchBody ArxivFetchBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {{"source_id", kText, kReq}, {"save", kBool, kDef}};
    const ReadFields f = wire::read(body, "ArxivFetchBody", kFields);
    // The fallback for save is true here but false in ArxivSearchBody: fetching a single source
    // saves unless told otherwise, while a search does not.
    return {f.text(0), f.boolean_or(1, true)};
}

CrossrefSearchBody CrossrefSearchBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {{"query", kText, kReq}, {"max_results", kInt, kDef}};
    const ReadFields f = wire::read(body, "CrossrefSearchBody", kFields);
    // The fallback 25 is what applies to a body that was read; the same number in the struct only
    // serves a record built without reading. The two have to be changed together. No upper or
    // lower bound is applied to max_results at this point.
    return {f.text(0), f.integer_or(1, 25)};
}

OpenAlexSearchBody OpenAlexSearchBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {
        {"query", kText, kReq}, {"max_results", kInt, kDef}, {"sort", kText, kDef}};
    const ReadFields f = wire::read(body, "OpenAlexSearchBody", kFields);
    return {f.text(0), f.integer_or(1, 25), f.text_or(2, "relevance")};
}

ArxivSearchBody ArxivSearchBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {
        {"query", kText, kReq}, {"max_results", kInt, kDef}, {"save", kBool, kDef}, {"sort", kText, kDef}};
    const ReadFields f = wire::read(body, "ArxivSearchBody", kFields);
    return {f.text(0), f.integer_or(1, 25), f.boolean_or(2, false), f.text_or(3, "relevance")};
}

// ---- search, settings, storage ------------------------------------------------------------

SearchStateBody SearchStateBody::read(const JsonBody& body) {
    // The two lists differ in strictness: clauses uses the object-list kind, results the looser
    // value-list kind. Both come out through values() as raw JSON, so their inner members are not
    // looked at here.
    static constexpr Field kFields[] = {
        {"clauses", kObjects, kDef},  {"source", kText, kDef},    {"max_results", kInt, kDef},
        {"results", kValues, kDef},   {"saved_ids", kTexts, kDef}, {"sort_prefs", kObject, kOpt},
    };
    const ReadFields f = wire::read(body, "SearchStateBody", kFields);
    return {f.values(0), f.text_or(1, "arxiv"), f.integer_or(2, 25), f.values(3), f.texts(4), f.opt_object(5)};
}

Body Body::read(const JsonBody& body) {
    static constexpr Field kFields[] = {{"updates", kObject, kReq}};
    // Only the outer "updates" object is asked for; the settings inside it are passed on as JSON
    // without their names or types being looked at in this reader.
    return {wire::read(body, "Body", kFields).object(0)};
}

EnvPatchBody EnvPatchBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {{"key", kText, kReq}, {"value", kText, kReq}};
    const ReadFields f = wire::read(body, "EnvPatchBody", kFields);
    return {f.text(0), f.text(1)};
}

StorageBackupBody StorageBackupBody::read(const JsonBody& body) {
    // The path kind makes the reader deliver a filesystem path instead of a string. Nothing in
    // this function touches the disk, so whether the destination exists is still open when it
    // returns.
    static constexpr Field kFields[] = {{"dest_path", kPath, kReq}};
    return {wire::read(body, "StorageBackupBody", kFields).path(0)};
}

StorageRestoreBody StorageRestoreBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {{"src_path", kPath, kReq}};
    return {wire::read(body, "StorageRestoreBody", kFields).path(0)};
}

StorageImportBody StorageImportBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {{"src_path", kPath, kReq}};
    return {wire::read(body, "StorageImportBody", kFields).path(0)};
}

// ---- uploads and imports ------------------------------------------------------------------

UploadPdfBody UploadPdfBody::read(const JsonBody& body) {
    // The content is still base64 text at this stage; decode_upload_base64 is the step that turns
    // such text into bytes, with its own error status.
    return {read_one_text(body, "UploadPdfBody", "file_b64")};
}

ImportPdfBody ImportPdfBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {{"file_b64", kText, kReq}, {"filename", kText, kOpt}};
    const ReadFields f = wire::read(body, "ImportPdfBody", kFields);
    return {f.text(0), f.opt_text(1)};
}

ImportPdfUrlBody ImportPdfUrlBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {{"url", kText, kReq}, {"project_id", kInt, kOpt}};
    const ReadFields f = wire::read(body, "ImportPdfUrlBody", kFields);
    return {f.text(0), f.opt_integer(1)};
}

ImportBibtexBody ImportBibtexBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {{"file_b64", kText, kReq}, {"project_id", kInt, kOpt}};
    const ReadFields f = wire::read(body, "ImportBibtexBody", kFields);
    return {f.text(0), f.opt_integer(1)};
}

RecognizeBody RecognizeBody::read(const JsonBody& body) {
    return {read_one_text(body, "RecognizeBody", "input")};
}

ImportPreviewBody ImportPreviewBody::read(const JsonBody& body) {
    return {read_one_text(body, "ImportPreviewBody", "file_b64")};
}

ImportCommitBody ImportCommitBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {{"file_b64", kText, kReq}, {"on_conflict", kText, kOpt}};
    const ReadFields f = wire::read(body, "ImportCommitBody", kFields);
    return {f.text(0), f.opt_text(1)};
}

// ---- editor -------------------------------------------------------------------------------

CreateEditorProjectBody CreateEditorProjectBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {
        {"project_name", kText, kReq},
        {"main_file", kText, kDef},
        {"source_id", kText, kOpt},
        {"project_id", kInt, kOpt},
    };
    const ReadFields f = wire::read(body, "CreateEditorProjectBody", kFields);
    // Leaving out main_file gives "main.tex", the same value as the struct's initializer, while
    // source_id and project_id stay empty if they are not sent.
    return {f.text(0), f.text_or(1, "main.tex"), f.opt_text(2), f.opt_integer(3)};
}

// Accepts the tag either as the member "kind" or as the first array element, then reads the rest
// with the table for that kind. For example ["writeFile", "a.tex", "hi", true] has tag
// "writeFile", word 2 and so Kind::WriteFile, and leaves ["a.tex", "hi", true], which gives path,
// data and binary. Members that the chosen kind does not read keep the struct's initial values.
FsOp FsOp::read(const JsonBody& body) {
    static constexpr Field kKind = {"kind", kEnum, kReq, kFsOpKinds};
    static constexpr Field kListFields[] = {{"path", kText, kDef}};
    static constexpr Field kWriteFields[] = {{"path", kText, kDef}, {"data", kText, kDef}, {"binary", kBool, kDef}};
    static constexpr Field kRemoveFields[] = {{"path", kText, kDef}, {"recursive", kBool, kDef}};
    // A missing body is treated as JSON null and so ends in the type error below. The null is
    // static because v is a reference and must have something lasting to refer to; it also spares
    // copying the body.
    static const Json kNull;
    const Json& v = body ? *body : kNull;

    // The kind is read first, as a plain word; the other members are then the variant's fields.
    const Json* tag = nullptr;
    Json rest;
    if (v.is_object()) {
        auto it = v.find("kind");
        // This has to throw, as tag would otherwise be set from the end iterator on the next line.
        if (it == v.end()) fail("missing field `kind`");
        tag = &*it;
        // The other members are copied without "kind", so the variant's table, which has no row
        // for it, sees only its own fields. The tag points into the original body rather than into
        // this copy, so moving the copy away later does not disturb it.
        rest = Json::object();
        for (auto m = v.begin(); m != v.end(); ++m)
            if (m.key() != "kind") rest[m.key()] = m.value();
    } else if (v.is_array()) {
        if (v.empty()) fail("invalid length 0, expected internally tagged enum FsOp");
        tag = &v[0];
        rest = Json::array();
        // Starting at 1 drops the tag, so the first remaining element lines up with row 0 of the
        // variant's table, which is the path for each kind.
        for (size_t i = 1; i < v.size(); ++i) rest.push_back(v[i]);
    } else {
        fail_invalid_type(v, "internally tagged enum FsOp");
    }
    // The type is tested before the word is looked up, so a tag such as 3 is reported as the wrong
    // type and not as an unknown kind.
    if (!tag->is_string()) fail_invalid_type(*tag, "variant identifier");
    FsOp op;
    // The cast relies on kFsOpKinds and the Kind enumerators having the same order; a new kind
    // must be put at the same position in both.
    op.kind = static_cast<Kind>(check_value(*tag, kKind));

    const JsonBody fields(std::move(rest));
    switch (op.kind) {
        case Kind::WriteFile: {
            const ReadFields f = wire::read(fields, "WriteFile", kWriteFields);
            op.path = f.text_or(0, "");
            op.data = f.text_or(1, "");
            op.binary = f.boolean_or(2, false);
            break;
        }
        case Kind::Remove: {
            const ReadFields f = wire::read(fields, "Remove", kRemoveFields);
            op.path = f.text_or(0, "");
            op.recursive = f.boolean_or(1, false);
            break;
        }
        // List, ReadFile and Mkdir take nothing but a path, so they share one table and use their
        // own word as the body name. A kind added with further fields needs its own case, or those
        // fields would keep their defaults.
        default: op.path = wire::read(fields, kFsOpKinds[static_cast<size_t>(op.kind)], kListFields).text_or(0, "");
    }
    return op;
}

// ---- feed, versions, ORCID, history, share ------------------------------------------------

FeedRuleCreateBody FeedRuleCreateBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {
        {"field", kEnum, kReq, kFeedRuleFields},
        {"keywords", kText, kReq},
        {"action", kEnum, kDef, kFeedRuleActions},
    };
    const ReadFields f = wire::read(body, "FeedRuleCreateBody", kFields);
    // The fallback is the position 0, which is "DENY" and FeedRuleAction::Deny. A body of field
    // "AUTHOR" and some keywords therefore becomes a deny rule on Author, so placing another
    // action first would change what omission means.
    return {static_cast<FeedRuleField>(f.variant(0)), f.text(1), static_cast<FeedRuleAction>(f.variant_or(2, 0))};
}

FeedDismissBody FeedDismissBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {{"arxiv_id", kText, kReq}, {"version", kInt, kReq}, {"permanent", kBool, kDef}};
    const ReadFields f = wire::read(body, "FeedDismissBody", kFields);
    return {f.text(0), f.integer(1), f.boolean_or(2, false)};
}

VersionsAckBody VersionsAckBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {{"source_fk", kInt, kReq}};
    return {wire::read(body, "VersionsAckBody", kFields).integer(0)};
}

VersionsCheckBody VersionsCheckBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {{"limit", kInt, kDef}};
    // An object without "limit" gives 20 here, and read_optional gives 20 from the struct's
    // initializer. These are separate constants that must stay equal for an empty object and no
    // body to mean the same.
    return {wire::read(body, "VersionsCheckBody", kFields).integer_or(0, 20)};
}

VersionsCheckBody VersionsCheckBody::read_optional(const JsonBody& body) {
    if (!body || body->is_null()) return {};
    return read(body);
}

OrcidBackfillBody OrcidBackfillBody::read(const JsonBody& body) {
    static constexpr Field kFields[] = {{"limit", kInt, kDef}};
    return {wire::read(body, "OrcidBackfillBody", kFields).integer_or(0, 20)};
}

OrcidBackfillBody OrcidBackfillBody::read_optional(const JsonBody& body) {
    // Only an absent or null body takes this shortcut. Anything else, including an empty object,
    // goes through read and can be rejected there.
    if (!body || body->is_null()) return {};
    return read(body);
}

RestoreBody RestoreBody::read(const JsonBody& body) {
    return {read_one_text(body, "RestoreBody", "to")};
}

PresenceUpdate PresenceUpdate::read(const JsonBody& body) {
    static constexpr Field kFields[] = {{"reading", kText, kOpt}};
    return {wire::read(body, "PresenceUpdate", kFields).opt_text(0)};
}

// ---- share settings file ------------------------------------------------------------------

ShareSettings ShareSettings::read(const JsonBody& body) {
    static constexpr Field kFields[] = {{"paused", kBool, kDef}, {"direction", kEnum, kDef, kSyncDirections}};
    const ReadFields f = wire::read(body, "ShareSettings", kFields);
    // Position 0 of kSyncDirections is "two_way", so a file holding just {} means not paused and
    // syncing both ways.
    return {f.boolean_or(0, false), static_cast<SyncDirection>(f.variant_or(1, 0))};
}

std::filesystem::path share_settings_path(const std::filesystem::path& root, const std::string& share_id) {
    // The suffix is appended as text, so an id containing a dot keeps all of it: "a.b" becomes
    // "a.b.json".
    return root / "settings" / (share_id + ".json");
}

ShareSettings read_share_settings(const std::filesystem::path& root, const std::string& share_id) {
    const std::filesystem::path file = share_settings_path(root, share_id);
    std::error_code ec;
    (void)std::filesystem::status(file, ec);
    if (ec) return {};
    try {
        // Reading the file, parsing it and checking its fields share one try block, so a file with
        // valid JSON but an unknown direction is handled like one that does not parse.
        return ShareSettings::read(base::parse_json(base::read_file(file)));
    } catch (const std::exception& e) {
        base::logf("share settings {}: unreadable sidecar, pausing sync: {}", share_id, e.what());
        // The first value is paused; the direction merely fills the record, as the one from the
        // damaged file is not known.
        return {true, SyncDirection::TwoWay};
    }
}

std::string decode_upload_base64(std::string_view text) {
    try {
        const std::vector<std::uint8_t> bytes = base::codec::base64_decode(text);
        // The string is a container of raw bytes, not text. Building it from the iterator range
        // keeps zero bytes, which binary uploads can contain and a C string conversion would stop
        // at.
        return std::string(bytes.begin(), bytes.end());
    } catch (const base::codec::Base64Error& e) {
        // Only the decoder's own error becomes a 400, which keeps bad content distinct from the
        // 422 for a wrongly shaped body. Other exceptions pass through unchanged.
        throw core::RouteError(400, std::string("Invalid base64: ") + e.what());
    }
}

}  // namespace norvex::server::wire
