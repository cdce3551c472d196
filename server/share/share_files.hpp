#pragma once

// The files a share keeps beside its document in the share folder: where each kind of document
// lies, the settings file, the ticket sidecar of a joined plain share, the members and roster
// sidecars of an encrypted share, and parked (unpublished) documents.
//
// The ticket and members sidecars hold bearer tickets: they are written 0600 and their folders
// narrowed to 0700.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server/journal/journal_state.hpp"
#include "server/wire/bodies.hpp"
#include "share/model/member_entries.hpp"
#include "share/model/model.hpp"

namespace norvex::server {

namespace fs = std::filesystem;

// Only a regular file (links followed) counts as there.
bool regular_file_exists(const fs::path& p);

fs::path plain_hosted_doc(const fs::path& share_dir, const std::string& id);
fs::path plain_received_doc(const fs::path& share_dir, const std::string& id);
fs::path e2ee_hosted_doc(const fs::path& share_dir, const std::string& id);
fs::path e2ee_received_doc(const fs::path& share_dir, const std::string& id);
// Any of the four documents.
bool share_doc_exists(const fs::path& share_dir, const std::string& id);
// The share ids of the documents in one folder ("<id>.automerge", the id a valid file name).
std::vector<std::string> share_doc_ids(const fs::path& dir);

// settings/<id>.json through <id>.json.tmp. Throws std::system_error.
void write_share_settings(const fs::path& share_dir, const std::string& id, const wire::ShareSettings& s);

// received/<id>.ticket through received/<id>.tmp. Throws std::system_error.
fs::path ticket_sidecar_path(const fs::path& share_dir, const std::string& id);
void write_ticket_sidecar(const fs::path& share_dir, const std::string& id, const std::string& ticket);
std::optional<std::string> read_ticket_sidecar(const fs::path& share_dir, const std::string& id);

// <doc>.unpublished; the parked copy is renamed back when the document is absent.
fs::path unpublished_doc_path(const fs::path& dir, const std::string& id);
void restore_unpublished_doc(const fs::path& dir, const std::string& id);

fs::path members_sidecar_path(const fs::path& share_dir, const std::string& id);
fs::path roster_sidecar_path(const fs::path& share_dir, const std::string& id);
// A missing file is an empty list. A file that does not read is moved aside to a stamped name
// (one log line) before the empty list is answered, so the next write cannot silently drop the
// tickets and revoked marks it held.
std::vector<share::model::MemberSidecarEntry> read_members_sidecar(const fs::path& share_dir, const std::string& id);
// Throws std::system_error.
void write_members_sidecar(const fs::path& share_dir, const std::string& id,
                           const std::vector<share::model::MemberSidecarEntry>& entries);
// Missing or unreadable: empty.
std::vector<share::model::MemberMeta> read_roster_sidecar(const fs::path& share_dir, const std::string& id);
// Failures leave the older file.
void write_roster_sidecar(const fs::path& share_dir, const std::string& id,
                          const std::vector<share::model::MemberMeta>& roster);

// Members counted for a hosted encrypted share: live, non-hosting sidecar entries and invited
// roster entries, each id once.
std::size_t share_member_count(const fs::path& share_dir, const std::string& id);

// The compact forms of the two sidecars.
std::string members_sidecar_text(const std::vector<share::model::MemberSidecarEntry>& entries);
std::string roster_sidecar_text(const std::vector<share::model::MemberMeta>& roster);

// The lists show a document's modification time as when it last synced: sets it to now, and
// never creates the file.
void touch_file(const fs::path& p);
// touch_file, answering the file's stamp as the touch left it (read from the file it touched,
// or by its name where it could not be touched): the pass's own touch is then no change.
// With `was` (the file's stamp as the caller last took it), the touch sets the time by name and
// answers `was` with that time, without reading the file back once its file system was seen to
// keep such times exactly; none when the file is seen to be another than `was` names.
std::optional<FileStamp> touch_and_stamp(const fs::path& p, const std::optional<FileStamp>& was = std::nullopt);
// Copies <dir>/<id>.automerge to <dir>/applied/<id>.automerge, the state the library was last
// brought to; a failure is one log line.
void save_applied_baseline(const fs::path& received_dir, const std::string& id);

}  // namespace norvex::server
