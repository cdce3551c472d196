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
