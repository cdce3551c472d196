#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sql/sql.hpp"
#include "core/storage/rows.hpp"

namespace norvex::core {

inline constexpr const char* NOTE_COLUMNS =
    "NOTE_SK, NOTE_UUID, SOURCE_FK, PAPER_ID_FK, PROJECT_FK, TITLE, NOTE, CREATED_AT, UPDATED_AT";

struct NewNote {
    int64_t source_fk = 0;
    std::optional<int64_t> paper_id_fk;  // pinned to one version of that paper
    std::optional<int64_t> project_fk;   // scoped to one project
    std::string title;
    std::string content;
    std::optional<std::string> note_uuid;
};

struct NoteFilter {
    std::optional<int64_t> source_fk;
    std::optional<int64_t> paper_id;
    std::optional<int64_t> project_fk;
    bool all_projects = false;
};

struct NoteChanges {
    int64_t note_sk = 0;
    std::optional<std::string> title;
    std::optional<std::string> content;
};

// The identity of a new note or annotation: the caller's UUID in lower-case hyphenated form
// when it parses and `taken` says it is free, otherwise a new random one.
std::string choose_record_uuid(const std::optional<std::string>& given,
                               const std::function<bool(const std::string&)>& taken);

// The times of a note or annotation that comes from elsewhere (a shared project), kept as they
// came; each one absent is now (an update's, and a missing `updated_at` of a new record, follow
// `created_at` when only that is given).
struct RecordTimes {
    std::optional<base::Timestamp> created_at;
    std::optional<base::Timestamp> updated_at;
};

NoteRow insert_note(base::sql::Connection& conn, const NewNote& note, const RecordTimes& times = {});
bool note_uuid_exists(base::sql::Connection& conn, std::string_view uuid);
std::optional<NoteRow> get_note(base::sql::Connection& conn, int64_t note_sk);
// NotFound "Note {} not found".
NoteRow require_note(base::sql::Connection& conn, int64_t note_sk);

// A paper's notes (library-wide, one project's, or all with `all_projects`), one version's
// notes, or one project's notes. Validation for a combination that makes no sense.
std::vector<NoteRow> list_notes(base::sql::Connection& conn, const NoteFilter& filter);
std::vector<NoteRow> list_all_notes(base::sql::Connection& conn);

// None when no note has the key; Validation when neither field is given.
std::optional<NoteRow> update_note(base::sql::Connection& conn, const NoteChanges& changes,
                                   std::optional<base::Timestamp> at = std::nullopt);
bool delete_note(base::sql::Connection& conn, int64_t note_sk);

// Deletes the note and, for a note of the editor vault, its folder (best effort). A folder
// that is a symbolic link loses only the link, never what it points at.
bool delete_note_and_vault(base::sql::Connection& conn, const std::filesystem::path& vault_root, int64_t note_sk);
bool is_vault_note(base::sql::Connection& conn, int64_t note_sk);
std::filesystem::path vault_note_dir(const std::filesystem::path& vault_root, int64_t note_sk);

// Runs a NOTE_COLUMNS select with ?1, ?2, … bound in order.
std::vector<NoteRow> query_notes(base::sql::Connection& conn, std::string_view sql, const std::vector<int64_t>& params);

}  // namespace norvex::core
