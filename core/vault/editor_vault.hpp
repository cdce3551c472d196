#pragma once

// The editor vault. A project is a note whose text is a front-matter block marking it, and a
// folder note_<id> under the vault root holding the LaTeX sources. Every path the editor names
// is resolved inside that folder, and every file operation reaches it through base/beneath, so
// neither a path nor a link planted in the folder leads outside.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/sql/sql.hpp"
#include "core/formats/front_matter.hpp"
#include "core/storage/rows.hpp"

namespace norvex::core {

inline constexpr std::string_view kEditorSourceDefault = "quindral:local";
inline constexpr std::string_view kEditorVaultMarker = "norvex-editor-vault";
// Components a path inside a project may have. A tree of thousands of levels would take a
// descriptor per level to open, list or remove.
inline constexpr size_t kMaxVaultPathDepth = 64;
// One component of a path in a project: the longest file name the system takes (NAME_MAX).
inline constexpr size_t kMaxVaultNameBytes = 255;
extern const std::string_view kEditorMainTemplate;

struct CreatedEditorProject {
    int64_t note_id = 0;
    std::string project_name;
    std::string main_file;
};

struct EditorProjectEntry {
    int64_t note_id = 0;
    std::string project_name;
    std::string main_file;
    int64_t source_fk = 0;
    std::optional<int64_t> project_id;
    std::optional<std::string> updated_at;

    base::Json to_json() const;
};

struct EditorProjectDoc {
    std::string main_file;
    std::string project_name;
    base::Json to_json() const;  // {"mainFile", "files": {}, "projectName"}
};

// Carriage returns and line feeds become spaces; then trimmed.
std::string clean_single_line(std::string_view text);
bool has_vault_marker(const FrontMatter& front_matter);

// The components of `path` inside a project folder: "\" read as "/", empty and "." parts
// dropped. BadRequest "absolute paths are not allowed", "path traversal is not allowed", and
// "path is nested too deeply" past kMaxVaultPathDepth components. Empty for the folder itself.
std::vector<std::string> resolve_vault_path(std::string_view path);

CreatedEditorProject create_editor_project(base::sql::Connection& conn, const std::filesystem::path& vault_root,
                                           std::string_view project_name, const std::optional<std::string>& main_file,
                                           const std::optional<std::string>& source_id,
                                           std::optional<int64_t> project_id);
std::vector<EditorProjectEntry> list_editor_projects(base::sql::Connection& conn, std::optional<int64_t> project_id);
EditorProjectEntry read_editor_manifest(const NoteRow& note, const FrontMatter& front_matter);
std::optional<EditorProjectDoc> load_editor_project(base::sql::Connection& conn,
                                                    const std::filesystem::path& vault_root, int64_t note_id);
// Every file below the project folder ("/"-joined, lossy UTF-8), unsorted; links are listed,
// never followed. Internal on a listing failure.
std::vector<std::string> list_editor_project_files(const std::filesystem::path& vault_root, int64_t note_id);

// One file operation of the editor on project `note_id` ({"kind": …} as the bridge sends it,
// already read). Throws ServiceError: NotFound carrying the caller's path, BadRequest, Internal.
struct VaultFsOp {
    enum Kind { List, ReadFile, WriteFile, Mkdir, Remove } kind = List;
    std::string path;
    std::string data;
    bool binary = false;
    bool recursive = false;
};
base::Json run_vault_fs_op(const std::filesystem::path& vault_root, int64_t note_id, const VaultFsOp& op);

// Writes one file of the project (creating its folders). `base64` data must be padded
// standard base64. Only a regular file with no other hard link is written over (BadRequest
// otherwise): a FIFO would hang the write, and a second name could lie outside the vault.
void write_vault_file(const std::filesystem::path& vault_root, int64_t note_id, std::string_view path,
                      std::string_view data, bool base64);

}  // namespace norvex::core
