/*
 * Plain value types that the readers in read.cpp fill from a document. SharedProject is the root
 * and owns its papers, notes and annotations by value; MemberMeta and PresenceEntry are read on
 * their own. An optional field stands for a null in the document, and for some keys also for a
 * missing one, a difference the records do not keep.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvex::share::model {

// The records of a shared-project document. Field order is the order readers take the keys
// and writers put them.

struct SharedPaper {
    std::string source_id;
    int64_t version = 0;
    // The key must be present, though its value may be null; pdf_blob below may also be missing
    // altogether.
    std::optional<std::string> published;
    std::string title;
    std::string summary;
    std::vector<std::string> authors;
    std::vector<std::string> tags;
    std::optional<std::string> pdf_blob;
    // A null item stays as an empty slot, so later ids keep their index. A missing key gives an
    // empty list.
    std::vector<std::optional<std::string>> author_orcids;

    bool operator==(const SharedPaper&) const = default;
};

struct SharedNote {
    std::string uuid;
    // Empty when the key is null or missing, whereas an annotation must have a text here.
    std::optional<std::string> paper_source_id;
    std::string title;
    std::string body;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;

    bool operator==(const SharedNote&) const = default;
};

struct SharedAnnotation {
    std::string uuid;
    std::string paper_source_id;
    std::string anchor;
    std::string comment;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;

    bool operator==(const SharedAnnotation&) const = default;
};

struct SharedProject {
    std::string share_id;
    std::string name;
    std::string description;
    std::optional<int64_t> color;
    std::vector<std::string> tags;
    std::vector<SharedPaper> papers;
    std::vector<SharedNote> notes;
    std::vector<SharedAnnotation> annotations;

    bool operator==(const SharedProject&) const = default;
};

// One entry of the member roster ("member_meta").
struct MemberMeta {
    std::string member_id;
    std::optional<std::string> name;
    std::string invited_at;
    std::optional<std::string> invited_by;

    bool operator==(const MemberMeta&) const = default;
};

// One device's presence ("presence").
struct PresenceEntry {
    std::string member_id;
    std::string last_seen;
    std::optional<std::string> reading;

    bool operator==(const PresenceEntry&) const = default;
};

}  // namespace norvex::share::model
