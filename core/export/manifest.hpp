#pragma once

// The "manifest.json" of a project archive: the project, its papers and the notes and
// annotations on them. Nothing in it refers to database keys, so an archive moves between
// libraries; notes and annotations name their paper by source id.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"

namespace norvex::core {

struct ManifestSummary {
    uint64_t paper_count = 0;
    uint64_t note_count = 0;
    uint64_t annotation_count = 0;
    bool has_pdfs = false;
    bool operator==(const ManifestSummary&) const = default;
};

struct ProjectEntry {
    std::string name;
    std::string description;
    std::optional<std::string> color_hex;
    std::vector<std::string> tags;
    std::optional<std::string> share_id;
    bool operator==(const ProjectEntry&) const = default;
};

struct PaperEntry {
    std::string source_id;
    int64_t version = 1;
    std::string title;
    std::vector<std::string> authors;
    std::vector<std::optional<std::string>> author_orcids;
    std::optional<base::Date> published;
    std::optional<base::Date> updated;
    std::string summary;
    std::optional<std::string> category;
    std::vector<std::string> categories;
    std::optional<std::string> doi;
    std::optional<std::string> journal_ref;
    std::optional<std::string> comment;
    std::optional<std::string> url;
    std::vector<std::string> tags;
    std::optional<std::string> source;
    bool operator==(const PaperEntry&) const = default;
};

struct NoteEntry {
    std::optional<std::string> paper_source_id;
    std::optional<int64_t> paper_version;
    std::string title;
    std::string content;
    std::optional<std::string> uuid;
    bool operator==(const NoteEntry&) const = default;
};

struct AnnotationEntry {
    std::string paper_source_id;
    std::string anchor;
    std::string comment;
    std::optional<std::string> uuid;
    bool operator==(const AnnotationEntry&) const = default;
};

struct Manifest {
    int64_t format_version = 1;
    std::optional<std::string> exported_at;
    ManifestSummary summary;
    ProjectEntry project;
    std::vector<PaperEntry> papers;
    std::vector<NoteEntry> notes;
    std::vector<AnnotationEntry> annotations;
    bool operator==(const Manifest&) const = default;
};

// Two-space indented JSON, every member written (absent ones as null), no trailing newline.
// The same manifest always gives the same bytes.
std::string write_manifest_json(const Manifest& manifest);

// What reading a manifest may hold in memory: its text, the parsed values and the records built
// from them together. A few bytes of text ("{}," or "[],") become a hundred bytes of parsed value, so a
// small archive could otherwise ask for gigabytes.
inline constexpr uint64_t kManifestMemoryLimit = 256ull << 20;

// Reads a manifest: unknown members are ignored, missing ones take their defaults, a record
// may also be given as an array of its values in member order. Throws ManifestError whose text
// names the problem and where it was found ("missing field `project` at line 1 column 2"), and
// ManifestError "manifest needs more than N bytes of memory" once reading it would hold more
// than `memory_limit` bytes.
Manifest read_manifest_json(std::string_view text, uint64_t memory_limit = kManifestMemoryLimit);

class ManifestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace norvex::core
