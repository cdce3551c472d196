#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automerge/document.hpp"
#include "share/model/model.hpp"

namespace norvex::share::model {

struct ProjectSummary {
    std::string share_id;
    std::string name;
    std::string description;
    uint64_t papers = 0;
    uint64_t notes = 0;
    uint64_t annotations = 0;
    uint64_t tags = 0;
    bool operator==(const ProjectSummary&) const = default;
};

struct DocChange {
    std::string hash;
    std::string actor;
    std::vector<std::string> deps;
    std::optional<std::string> message;
    int64_t time = 0;
    bool operator==(const DocChange&) const = default;
};

// One summary per readable "<id>.automerge" of the folder whose root share_id equals the file
// name's id, in listing order. A missing folder is an empty list; a folder that cannot be
// listed is Io. Unreadable or malformed files, and names that fail the file-name check, are
// left out.
std::vector<ProjectSummary> list_project_summaries(const std::filesystem::path& dir);

// The length of the root list under `key`; Crdt "doc has no {key} list" otherwise.
uint64_t count_doc_list(const automerge::ReadView& doc, std::string_view key);

// Every change of the document, each after the changes it depends on.
std::vector<DocChange> list_doc_changes(const std::filesystem::path& dir, std::string_view id);
// The project as it stood at the given change hashes; no hashes is the empty project before
// the first change (no file read).
SharedProject load_project_doc_at(const std::filesystem::path& dir, std::string_view id,
                                  const std::vector<std::string>& hashes);

}  // namespace norvex::share::model
