/*
 * Turns database rows into the structs the program works with, and most of those structs into
 * JSON. Papers find their columns by label, resolved to positions once per row; roots and projects
 * rely on the column order of their query; notes, annotations and authors look each column up by
 * name. Dates, timestamps and string lists are stored as text and parsed here, with malformed text
 * raised as an error rather than skipped. Papers and roots are read inside service_call, while
 * notes and annotations report a bad timestamp as SqlError.
 */
#include "core/storage/rows.hpp"

#include <cstring>

#include <fmt/format.h>


#include "base/json.hpp"
#include "base/text.hpp"
#include "core/error/service_error.hpp"

namespace norvex::core {

using base::Json;
using base::sql::Row;
using base::sql::SqlError;

namespace {

// Words for the messages of parse_json_string_list, such as "invalid type: integer `5`, expected a
// string". Scalars are shown with their value, arrays and objects only by kind. A string needs no
// backticks because dump already puts it in quotes.
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case Json::value_t::string: return fmt::format("string {}", v.dump());
        case Json::value_t::object: return "map";
        default: return "sequence";
    }
}

// A timestamp column for the mappings that report database-library errors.
base::Timestamp timestamp_or_sql_error(const std::string& text) {
    try {
        return parse_sql_timestamp(text);
    } catch (const ServiceError& e) {
        // Only the message is carried over; the kind of the ServiceError is dropped.
        throw SqlError(e.message());
    }
}

std::optional<base::Timestamp> opt_timestamp(const Row& r, int index) {
    auto text = r.get_opt_text(index);
    // NULL means no time, whereas text that cannot be parsed throws, so a damaged value is not
    // mistaken for a missing one.
    if (!text) return std::nullopt;
    return timestamp_or_sql_error(*text);
}

}  // namespace

base::Date parse_sql_date(std::string_view text) {
    std::string reason;
    if (auto d = base::parse_date(text, &reason)) return *d;
    // The parser fills in the reason when it fails, and the message carries it along with the text
    // as stored.
    throw ServiceError(ServiceError::Internal, fmt::format("bad DATE {}: {}", text, reason));
}

base::Timestamp parse_sql_timestamp(std::string_view text) {
    std::string spaced(text);
    // Lets one parser read both "2024-02-01 00:00:00" and "2024-02-01T00:00:00". Only the copy is
    // changed: the RFC 3339 attempt below gets the original text with its T.
    if (auto t = spaced.find('T'); t != std::string::npos) spaced[t] = ' ';
    if (auto ts = base::parse_naive_timestamp(spaced)) return *ts;
    std::string reason;
    if (auto ts = base::parse_rfc3339(text, &reason)) return *ts;
    // The reason comes from the second attempt alone, so for a damaged time without an offset it
    // tells why the text is not RFC 3339.
    throw ServiceError(ServiceError::Internal, fmt::format("bad TIMESTAMP {}: {}", text, reason));
}

namespace {

// Exactly the four characters JSON allows between tokens; isspace would accept more and depends on
// the locale.
bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The list columns hold compact arrays of plain strings almost always; those are read here
// without building a JSON value. Anything else (escapes, control characters, bytes that are
// not UTF-8, other values) returns none and is left to the full reader and its messages.
std::optional<std::vector<std::string>> plain_string_list(std::string_view text) {
    // i is the next unread byte throughout. Each access checks it against the size first, because
    // a string view need not end in a zero byte.
    size_t i = 0;
    auto skip = [&] {
        while (i < text.size() && json_space(text[i])) ++i;
    };
    skip();
    if (i >= text.size() || text[i] != '[') return std::nullopt;
    ++i;
    std::vector<std::string> out;
    out.reserve(8);
    skip();
    // The empty array is settled before the loop, which demands an item on each round. That is
    // also why a comma before the closing bracket, as in ["a",], is not accepted here.
    if (i < text.size() && text[i] == ']') {
        ++i;
    } else {
        while (true) {
            if (i >= text.size() || text[i] != '"') return std::nullopt;
            // Steps over the opening quote. If that was the last byte, memchr searches zero bytes,
            // finds nothing, and the text is passed on. For ["ab"] start is 2, the closing quote
            // is found at 4, and the item is two bytes long.
            const size_t start = ++i;
            // An escaped quote ends the span early, but the backslash before it is then inside
            // and sends the text to the full reader.
            const auto* quote = static_cast<const char*>(std::memchr(text.data() + i, '"', text.size() - i));
            if (quote == nullptr) return std::nullopt;
            i = static_cast<size_t>(quote - text.data());
            const auto item = text.substr(start, i - start);
            // No early exit, so the compiler can test many bytes at once.
            unsigned escape_or_control = 0, high = 0;
            for (const char ch : item) {
                // char may be signed, in which case a byte such as 0xC3 would be negative and
                // wrongly count as a control character below 0x20.
                const auto c = static_cast<unsigned char>(ch);
                escape_or_control |= static_cast<unsigned>(c == '\\') | static_cast<unsigned>(c < 0x20);
                // Collects the bits of all bytes, so the top bit ends up set if at least one byte
                // is not ASCII.
                high |= c;
            }
            if (escape_or_control != 0) return std::nullopt;
            // Plain ASCII is valid UTF-8 by definition, so the full check runs only for items with
            // a high byte.
            if ((high & 0x80) != 0 && !base::is_valid_utf8(item)) return std::nullopt;
            out.emplace_back(item);
            // Moves past the closing quote; after that only a comma or the closing bracket may
            // follow.
            ++i;
            skip();
            if (i < text.size() && text[i] == ',') {
                ++i;
                skip();
                continue;
            }
            if (i < text.size() && text[i] == ']') {
                ++i;
                break;
            }
            return std::nullopt;
        }
    }
    skip();
    // Anything but white space after the bracket means this was not one plain array, and the full
    // reader decides.
    if (i != text.size()) return std::nullopt;
    return out;
}

}  // namespace

std::vector<std::string> parse_json_string_list(std::string_view text) {
    // None from the fast path is not an error, only a sign that the text needs the full reader.
    if (auto plain = plain_string_list(text)) return std::move(*plain);
    Json v;
    try {
        v = base::parse_json(text);
    } catch (const base::JsonError& e) {
        throw ServiceError::from_json(e);
    }
    // A valid JSON text can still be the wrong shape: null gives "invalid type: null, expected a
    // sequence".
    if (!v.is_array()) {
        throw ServiceError(ServiceError::Internal, fmt::format("invalid type: {}, expected a sequence", describe(v)));
    }
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        // One item of another type fails the whole list; no shortened list is returned.
        if (!item.is_string()) {
            throw ServiceError(ServiceError::Internal, fmt::format("invalid type: {}, expected a string", describe(item)));
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::string timestamp_json_text(base::Timestamp t) {
    return base::format_utc_timestamp(t);
}

namespace {

// The labels in the order of PAPER_LIST_COLUMNS, which nearly every paper read uses: each
// label's position there is its hint, and a page of rows resolves them once.
enum PaperColumn : size_t {
    // These values index kPaperLabels and must stay in step with it, as a name moved in only one
    // of them would read the wrong column. kPaperColumns stays last because it serves as the
    // count.
    kPaperId, kSourceId, kSourceFk, kVersion, kTitle, kUrl, kPublished, kUpdated, kCategory, kCategories, kDoi,
    kJournalRef, kComment, kSummary, kAuthors, kTags, kHasPdf, kSource, kPdfPath, kFullText, kDownloadedSource,
    kPaperColumns
};
// The size comes from the enum, so a label too many does not compile. One too few does compile and
// leaves an empty label at the end.
constexpr std::string_view kPaperLabels[kPaperColumns] = {
    "paper_id", "source_id", "source_fk", "version", "title",   "url",  "published",
    "updated",  "category",  "categories", "doi",   "journal_ref", "comment", "summary",
    "authors",  "tags",      "has_pdf",   "source", "pdf_path", "full_text", "downloaded_source"};

}  // namespace

PaperRow PaperRow::from_row(const Row& r) {
    return service_call([&] {
        // For each PaperColumn, where that column sits in this row. All reads below go through it,
        // so a query may select the columns in another order.
        int at[kPaperColumns];
        r.positions_of(kPaperLabels, at);
        auto date = [&](PaperColumn c) -> std::optional<base::Date> {
            auto text = r.get_opt_text(at[c]);
            if (!text) return std::nullopt;
            return parse_sql_date(*text);
        };
        auto list = [&](PaperColumn c) -> std::vector<std::string> {
            auto text = r.get_opt_text(at[c]);
            // NULL and an empty JSON array both become an empty list and cannot be told apart
            // afterwards.
            if (!text) return {};
            return parse_json_string_list(*text);
        };
        PaperRow p;
        p.paper_id = r.get_i64(at[kPaperId]);
        p.source_id = r.get_text(at[kSourceId]);
        p.version = r.get_i64(at[kVersion]);
        p.title = r.get_text(at[kTitle]);
        p.summary = r.get_opt_text(at[kSummary]);
        p.published = date(kPublished);
        p.updated = date(kUpdated);
        p.url = r.get_opt_text(at[kUrl]);
        p.doi = r.get_opt_text(at[kDoi]);
        p.category = r.get_opt_text(at[kCategory]);
        p.categories = list(kCategories);
        p.journal_ref = r.get_opt_text(at[kJournalRef]);
        p.comment = r.get_opt_text(at[kComment]);
        p.authors = list(kAuthors);
        p.tags = list(kTags);
        p.has_pdf = r.get_i64(at[kHasPdf]) != 0;
        p.pdf_path = r.get_opt_text(at[kPdfPath]);
        p.source = r.get_opt_text(at[kSource]);
        p.full_text = r.get_opt_text(at[kFullText]);
        // NULL counts as not downloaded, unlike has_pdf above, which is read as a required value.
        p.downloaded_source = r.get_opt_i64(at[kDownloadedSource]).value_or(0) != 0;
        p.source_fk = r.get_i64(at[kSourceFk]);
        return p;
    });
}

// Every key is written on each call, with null for a missing value, so readers can rely on the
// same set. full_text is the one field read from the row that is left out.
Json PaperRow::to_json() const {
    Json j = Json::object();
    j["paper_id"] = paper_id;
    j["source_id"] = source_id;
    j["version"] = version;
    j["title"] = title;
    j["summary"] = base::json_or_null(summary);
    j["published"] = base::json_or_null(published, base::format_date);
    j["updated"] = base::json_or_null(updated, base::format_date);
    j["url"] = base::json_or_null(url);
    j["doi"] = base::json_or_null(doi);
    j["category"] = base::json_or_null(category);
    j["categories"] = categories;
    j["journal_ref"] = base::json_or_null(journal_ref);
    j["comment"] = base::json_or_null(comment);
    j["authors"] = authors;
    j["tags"] = tags;
    j["has_pdf"] = has_pdf;
    j["pdf_path"] = base::json_or_null(pdf_path);
    j["source"] = base::json_or_null(source);
    j["downloaded_source"] = downloaded_source;
    j["source_fk"] = source_fk;
    return j;
}

PaperRoot PaperRoot::from_row(const Row& r) {
    return service_call([&] {
        PaperRoot p;
        // Read by position: the query must select key, id, status, then the deleted, created and
        // updated times, in that order.
        p.source_fk = r.get_i64(0);
        p.source_id = r.get_text(1);
        p.status = r.get_text(2);
        p.deleted_at = opt_timestamp(r, 3);
        p.created_at = opt_timestamp(r, 4);
        p.updated_at = opt_timestamp(r, 5);
        return p;
    });
}

NoteRow NoteRow::from_row(const Row& r) {
    NoteRow n;
    n.id = r.get_i64("NOTE_SK");
    // A NULL uuid, title or text becomes an empty string, while the paper and project keys stay
    // optional, so a note without a project remains distinguishable.
    n.uuid = r.get_opt_text("NOTE_UUID").value_or("");
    n.source_fk = r.get_i64("SOURCE_FK");
    n.paper_id_fk = r.get_opt_i64("PAPER_ID_FK");
    n.project_id = r.get_opt_i64("PROJECT_FK");
    n.title = r.get_opt_text("TITLE").value_or("");
    n.content = r.get_opt_text("NOTE").value_or("");
    n.created_at = timestamp_or_sql_error(r.get_text("CREATED_AT"));
    n.updated_at = timestamp_or_sql_error(r.get_text("UPDATED_AT"));
    return n;
}

Json NoteRow::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["uuid"] = uuid;
    j["source_fk"] = source_fk;
    j["paper_id_fk"] = base::json_or_null(paper_id_fk);
    j["project_id"] = base::json_or_null(project_id);
    j["title"] = title;
    j["content"] = content;
    j["created_at"] = timestamp_json_text(created_at);
    j["updated_at"] = timestamp_json_text(updated_at);
    return j;
}

AnnotationRow AnnotationRow::from_row(const Row& r) {
    AnnotationRow a;
    a.id = r.get_i64("ANNOTATION_SK");
    a.uuid = r.get_opt_text("ANNOTATION_UUID").value_or("");
    a.source_fk = r.get_i64("SOURCE_FK");
    a.project_id = r.get_opt_i64("PROJECT_FK");
    // Anchor and comment are read as required values, in contrast to the title and text of a note.
    a.anchor = r.get_text("ANCHOR");
    a.comment = r.get_text("COMMENT");
    a.created_at = timestamp_or_sql_error(r.get_text("CREATED_AT"));
    a.updated_at = timestamp_or_sql_error(r.get_text("UPDATED_AT"));
    return a;
}

Json AnnotationRow::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["uuid"] = uuid;
    j["source_fk"] = source_fk;
    j["project_id"] = base::json_or_null(project_id);
    j["anchor"] = anchor;
    j["comment"] = comment;
    j["created_at"] = timestamp_json_text(created_at);
    j["updated_at"] = timestamp_json_text(updated_at);
    return j;
}

AuthorRow AuthorRow::from_row(const Row& r) {
    AuthorRow a;
    a.author_id = r.get_i64("AUTHOR_FK");
    a.orcid = r.get_opt_text("AUTHOR_ORCID");
    a.full_name = r.get_opt_text("AUTHOR_FULL_NAME");
    a.first_name = r.get_opt_text("AUTHOR_FIRST");
    a.last_name = r.get_opt_text("AUTHOR_LAST");
    return a;
}

Json AuthorRow::to_json() const {
    Json j = Json::object();
    // Starts from an empty object and leaves the fields to write_json, so both ways of writing an
    // author give the same keys.
    write_json(j);
    return j;
}

// Adds to an object the caller already has, so an author can be written next to other fields. A
// key of the same name is overwritten.
void AuthorRow::write_json(Json& into) const {
    into["author_id"] = author_id;
    into["orcid"] = base::json_or_null(orcid);
    into["full_name"] = base::json_or_null(full_name);
    into["first_name"] = base::json_or_null(first_name);
    into["last_name"] = base::json_or_null(last_name);
}

const char* project_status_word(ProjectStatus status) {
    // Without a default case a compiler can warn when a new status is not handled. The return
    // after the switch covers a value outside the enumerators and treats it as active.
    switch (status) {
        case ProjectStatus::Active: return "active";
        case ProjectStatus::Archived: return "archived";
        case ProjectStatus::Deleted: return "deleted";
    }
    return "active";
}

// Yields the raw form: status and times remain text, so an unknown status or a malformed time is
// not detected at this point. Columns are read by position, so the query must keep this order.
RawProjectRow ProjectRow::from_row(const Row& r) {
    RawProjectRow p;
    p.project_fk = r.get_i64(0);
    p.name = r.get_text(1);
    p.description = r.get_opt_text(2);
    p.color = r.get_opt_i64(3);
    p.status = r.get_text(4);
    p.created_at = r.get_text(5);
    p.updated_at = r.get_text(6);
    p.archived_at = r.get_opt_text(7);
    p.share_id = r.get_opt_text(8);
    return p;
}

}  // namespace norvex::core
