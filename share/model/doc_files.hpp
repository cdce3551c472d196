#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "automerge/document.hpp"
#include "share/model/model.hpp"
#include "share/model/utils.hpp"

namespace norvex::share::model {

// A share id that passed validate_file_name, so it can name a file: no path is ever built from
// an unchecked id.
class ShareId {
public:
    static std::optional<ShareId> checked(std::string_view id);
    // ShareError::NotFound carrying the id unchanged when it is refused.
    static ShareId require(std::string_view id);
    const std::string& str() const { return id_; }

private:
    explicit ShareId(std::string id) : id_(std::move(id)) {}
    std::string id_;
};

inline constexpr const char* kShareDirName = "share";
inline constexpr const char* kReceivedDirName = "received";
inline constexpr const char* kE2eeDirName = "e2ee";

// <dir>/<id>.automerge and its temporary sibling <dir>/<id>.automerge.tmp.
std::filesystem::path doc_file_path(const std::filesystem::path& dir, const ShareId& id);
std::filesystem::path doc_temp_path(const std::filesystem::path& dir, const ShareId& id);
// <share dir>/e2ee/received.
std::filesystem::path e2ee_received_dir(const std::filesystem::path& share_dir);

// Stores a saved document: folder created with its parents, bytes to the temporary file,
// fsynced, renamed over the document file, folder fsynced. ShareError::Io on any failure; an
// older file of the id stays whole.
void write_project_doc(const std::filesystem::path& dir, const ShareId& id, std::span<const uint8_t> bytes);

// The document a file's bytes hold: a saved document, possibly followed by changes appended to
// it (append_project_changes). An append cut short by a crash leaves a torn last chunk; the
// chunks before it are loaded and the torn ones dropped (their change is still in what wrote
// it, and is written again by the next commit). Crdt when not even the first chunk loads.
// `torn`, when given, tells whether anything was dropped.
automerge::Document load_doc_bytes(std::span<const uint8_t> bytes, const ShareId& id, bool* torn = nullptr);

// How a document file is laid out: the bytes of its first chunk (the saved document) and of
// the change chunks behind it.
struct DocFileLayout {
    size_t document_bytes = 0;
    size_t appended_bytes = 0;
    // Whole chunks up to the last byte: nothing torn at the end.
    bool whole = false;
};
DocFileLayout doc_file_layout(std::span<const uint8_t> bytes);

// Appends `changes` as change chunks to <dir>/<id>.automerge, which must still be `held_size`
// bytes long (the bytes its writer loaded), then fsyncs it. False, with nothing appended, when
// the file is not that one any more or cannot be opened; Io when a write or fsync fails (the
// file may then end in a torn chunk, which load_doc_bytes drops).
bool append_project_changes(const std::filesystem::path& dir, const ShareId& id, size_t held_size,
                            const std::vector<automerge::Change>& changes);

// Appends `changes` when the file `held` (its bytes as loaded) is whole and what it then has
// appended stays within its saved document; whether it did. Past that the caller saves whole.
bool append_while_small(const std::filesystem::path& dir, const ShareId& id, std::span<const uint8_t> held,
                        const std::vector<automerge::Change>& changes);

// Stores `doc` over a document file that holds exactly the changes up to `file_heads` (its
// writer knows them): its new changes appended while small, else the document saved whole.
void store_project_doc_over(const std::filesystem::path& dir, const ShareId& id, const automerge::Document& doc,
                            const automerge::Heads& file_heads);

// Whether any of `changes` (all held by `doc`) writes to the project the document carries: its
// eight root keys and what lies under them. Writes to the other root keys (presence, roster,
// admin marker) and below them leave the project as it was. An op on an object `doc` no longer
// shows counts as touching it.
bool changes_touch_project(const automerge::Document& doc, const std::vector<automerge::Change>& changes);

// NotFound for a missing file or a document without changes, Io for another read failure,
// Crdt when the bytes do not load.
automerge::Document read_project_doc(const std::filesystem::path& dir, const ShareId& id);
// read_project_doc, then the model (Crdt with the reader's text).
SharedProject load_project_doc(const std::filesystem::path& dir, const ShareId& id);
// From <share dir>/received and <share dir>/e2ee/received; a refused id is NotFound.
SharedProject load_received_project(const std::filesystem::path& share_dir, std::string_view share_id);
SharedProject load_received_e2ee_project(const std::filesystem::path& share_dir, std::string_view share_id);

// Makes a copy of `doc` the one the sync protocol serves for the id (a refused id: NotFound).
void serve_project_doc(ServedDocs& projects, std::string_view share_id, automerge::Document doc);

}  // namespace norvex::share::model
