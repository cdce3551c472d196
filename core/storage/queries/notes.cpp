/*
 * Creates, reads, edits and deletes rows of NOTE, and clears the folder of a vault note along with
 * its row. Reads of whole rows select NOTE_COLUMNS and end in query_notes, while insert and update
 * get the stored row back through RETURNING, so no second read is needed. Contradictory filters
 * and updates without a change are refused with a ServiceError before any SQL runs.
 */
#include "core/storage/queries/notes.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/beneath.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "core/error/service_error.hpp"
#include "core/formats/front_matter.hpp"
#include "core/storage/queries/project_records.hpp"
#include "core/storage/queries/row_query.hpp"

namespace norvex::core {

namespace fs = std::filesystem;
using base::sql::Connection;

std::string choose_record_uuid(const std::optional<std::string>& given,
                               const std::function<bool(const std::string&)>& taken) {
    if (given) {
        // The lookup gets the canonical form, so an upper-case copy of a stored UUID still counts
        // as taken.
        if (auto canonical = base::parse_uuid(*given); canonical && !taken(*canonical)) return std::move(*canonical);
    }
    // Reached for an absent, unreadable or taken UUID alike; the random one is not checked against
    // taken.
    return base::new_uuid_v4();
}

NoteRow insert_note(Connection& conn, const NewNote& note, const RecordTimes& times) {
    // Ids that name nothing are the caller's mistake, answered as such rather than left to the
    // foreign keys; a version must be one of the note's own paper.
    if (note.project_fk && !get_project_row(conn, *note.project_fk, false)) {
        throw ServiceError::project_not_found(*note.project_fk);
    }
    // The pair is looked up together, so a version that exists but belongs to another paper is
    // answered like one that does not exist.
    if (note.paper_id_fk &&
        !query_value<int64_t>(conn, "SELECT 1 FROM PAPER WHERE PAPER_ID = ?1 AND SOURCE_FK = ?2", *note.paper_id_fk,
                              note.source_fk)) {
        throw ServiceError(ServiceError::NotFound, fmt::format("Paper version {} not found", *note.paper_id_fk));
    }
    const std::string uuid = choose_record_uuid(note.note_uuid, [&](const std::string& u) { return note_uuid_exists(conn, u); });
    return service_call([&] {
        static const std::string sql = fmt::format(
            "INSERT INTO NOTE (SOURCE_FK, PAPER_ID_FK, PROJECT_FK, TITLE, NOTE, NOTE_UUID, CREATED_AT, UPDATED_AT) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) RETURNING {}",
            NOTE_COLUMNS);
        // One clock reading serves both times, so a plain new note has them equal. With only
        // updated_at given, created_at is now and may be the later of the two.
        const auto created = times.created_at.value_or(base::utc_now());
        // The scope's reset after the returned row finishes the insert.
        return *conn.query_row<NoteRow>(sql, note.source_fk, note.paper_id_fk, note.project_fk, note.title,
                                        note.content, uuid, base::format_utc_timestamp(created),
                                        base::format_utc_timestamp(times.updated_at.value_or(created)));
    });
}

bool note_uuid_exists(Connection& conn, std::string_view uuid) {
    return query_value<int64_t>(conn, "SELECT 1 FROM NOTE WHERE NOTE_UUID = ?1", uuid).has_value();
}

std::optional<NoteRow> get_note(Connection& conn, int64_t note_sk) {
    auto rows = query_notes(conn, fmt::format("SELECT {} FROM NOTE WHERE NOTE_SK = ?1", NOTE_COLUMNS), {note_sk});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

NoteRow require_note(Connection& conn, int64_t note_sk) {
    auto note = get_note(conn, note_sk);
    if (!note) throw ServiceError(ServiceError::NotFound, fmt::format("Note {} not found", note_sk));
    return std::move(*note);
}

// The branches rely on the checks above them and on their order: once paper_id or project_fk is
// reached, source_fk is known to be absent. A project_fk next to source_fk narrows the paper's
// notes instead of asking for the whole project.
std::vector<NoteRow> list_notes(Connection& conn, const NoteFilter& f) {
    if (f.paper_id && (f.source_fk || f.project_fk)) {
        throw ServiceError(ServiceError::Validation, "paper_id cannot be combined with source_fk or project_fk");
    }
    if (f.all_projects && f.project_fk) {
        throw ServiceError(ServiceError::Validation,
                           "all_projects=True cannot be combined with a specific project_fk");
    }
    if (f.all_projects && f.paper_id) {
        throw ServiceError(ServiceError::Validation, "all_projects=True cannot be combined with paper_id");
    }
    if (f.source_fk) {
        // Here ?1 is the paper, so scope.params must start with source_fk, and the condition's own
        // placeholders follow in the same order.
        const auto scope = paper_scope(*f.source_fk, f.project_fk, f.all_projects);
        return query_notes(conn,
                           fmt::format("SELECT {} FROM NOTE WHERE SOURCE_FK = ?1 AND {} ORDER BY CREATED_AT ASC", NOTE_COLUMNS,
                                       scope.condition),
                           scope.params);
    }
    if (f.paper_id) {
        return query_notes(conn,
                           fmt::format("SELECT {} FROM NOTE WHERE PAPER_ID_FK = ?1 ORDER BY CREATED_AT ASC", NOTE_COLUMNS),
                           {*f.paper_id});
    }
    if (f.project_fk) {
        return query_notes(
            conn,
            fmt::format("SELECT {} FROM NOTE WHERE PROJECT_FK = ?1 ORDER BY SOURCE_FK ASC, CREATED_AT ASC", NOTE_COLUMNS),
            {*f.project_fk});
    }
    // all_projects on its own also ends here, since it only widens a source_fk filter.
    throw ServiceError(ServiceError::Validation, "at least one filter field must be set on Notes");
}

std::vector<NoteRow> list_all_notes(Connection& conn) {
    return query_notes(conn, fmt::format("SELECT {} FROM NOTE ORDER BY CREATED_AT ASC", NOTE_COLUMNS), {});
}

std::optional<NoteRow> update_note(Connection& conn, const NoteChanges& changes, std::optional<base::Timestamp> at) {
    if (!changes.title && !changes.content) {
        throw ServiceError(ServiceError::Validation, "at least one of title or content must be provided");
    }
    // A null parameter keeps the column through COALESCE, while an empty string is a value and
    // overwrites it. With title "new" and no content, only TITLE and UPDATED_AT change.
    static const std::string sql = fmt::format(
        "UPDATE NOTE SET TITLE = COALESCE(?1, TITLE), NOTE = COALESCE(?2, NOTE), UPDATED_AT = ?3 WHERE NOTE_SK = "
        "?4 RETURNING {}",
        NOTE_COLUMNS);
    return query_row<NoteRow>(conn, sql, changes.title, changes.content,
                              base::format_utc_timestamp(at.value_or(base::utc_now())), changes.note_sk);
}

bool delete_note(Connection& conn, int64_t note_sk) {
    return service_call([&] { return conn.execute("DELETE FROM NOTE WHERE NOTE_SK = ?1", note_sk) > 0; });
}

bool is_vault_note(Connection& conn, int64_t note_sk) {
    // Two layers of optional: the outer is empty when there is no such note, the inner when its
    // text is NULL, which is then parsed as empty text.
    const auto text = query_value<std::optional<std::string>>(conn, "SELECT NOTE FROM NOTE WHERE NOTE_SK = ?1", note_sk);
    return text && is_vault_front_matter(parse_front_matter(text->value_or("")));
}

// delete_note_and_vault builds the same folder name by itself, so a change of the pattern must be
// made in both.
fs::path vault_note_dir(const fs::path& vault_root, int64_t note_sk) {
    return vault_root / fmt::format("note_{}", note_sk);
}

bool delete_note_and_vault(Connection& conn, const fs::path& vault_root, int64_t note_sk) {
    // Must be asked before the delete, because the answer is read from the note's text.
    const bool vault = is_vault_note(conn, note_sk);
    const bool deleted = delete_note(conn, note_sk);
    // The row is already gone here, so a folder that cannot be removed is logged and the call
    // still returns true.
    if (deleted && vault) {
        // Below the vault root without following any link, and with a few descriptors however
        // deep the folder goes; a link in the folder's place goes, never what it points at.
        try {
            base::beneath::Folder(vault_root).remove({fmt::format("note_{}", note_sk)}, true);
        } catch (const base::beneath::OsError& e) {
            // A vault note whose folder was never made is no failure.
            if (e.code() != ENOENT) {
                base::logf("[norvex] could not remove the editor project folder {}: {}",
                           vault_note_dir(vault_root, note_sk).string(), e.what());
            }
        }
    }
    return deleted;
}

std::vector<NoteRow> query_notes(Connection& conn, std::string_view sql, const std::vector<int64_t>& params) {
    return query_rows<NoteRow>(conn, sql, params);
}

}  // namespace norvex::core
