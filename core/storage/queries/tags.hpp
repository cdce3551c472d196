#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/sql/sql.hpp"
#include "core/storage/queries/project_list.hpp"
#include "core/storage/rows.hpp"

namespace norvex::core {

// The label that marks reading-list projects; no tag listing shows it.
inline constexpr const char* READING_LIST_TAG = "reading-list";

struct TagCount {
    std::string label;
    int64_t paper_count = 0;
};

// A tag named by its key or by a label (compared ignoring ASCII case).
struct TagKey {
    struct Id {
        int64_t tag_fk = 0;
    };
    struct Label {
        std::optional<std::string> label;
    };
    std::variant<Id, Label> value;

    static TagKey id(int64_t tag_fk) { return {Id{tag_fk}}; }
    static TagKey label(std::optional<std::string> text) { return {Label{std::move(text)}}; }
};

struct FoundTag {
    std::optional<int64_t> tag_fk;  // only when looked up by id
    std::optional<std::string> label;
};

struct TagDetail {
    std::string label;
    std::vector<PaperRow> papers;  // latest versions, newest published first
    std::vector<ProjectPapers> projects;
};

// Every labelled tag but the reading-list one, in byte order, with its number of active papers.
std::vector<TagCount> list_tags_with_counts(base::sql::Connection& conn);

std::optional<FoundTag> find_tag(base::sql::Connection& conn, const TagKey& key);

// The tag's papers (by the latest version's tag list) and projects (of any status). A label no
// tag has is no error: it comes back unchanged with whatever papers carry it.
TagDetail get_tag_detail(base::sql::Connection& conn, std::string_view label);

// The key of the tag matching `label` ignoring ASCII case, created when there is none.
int64_t create_tag(base::sql::Connection& conn, std::string_view label);
// The longest tag label stored, in bytes of its UTF-8 text: a label is copied into every
// version's tag list, every listing and every export of its papers.
inline constexpr size_t TAG_LABEL_MAX_BYTES = 1024;

// The key of the tag matching `label` ignoring ASCII case.
std::optional<int64_t> tag_fk_for_label(base::sql::Connection& conn, std::string_view label);
// The same, created when there is none, inside the caller's transaction. Validation "tag label
// exceeds maximum size" for a label longer than TAG_LABEL_MAX_BYTES.
int64_t get_or_create_tag(base::sql::Connection& conn, std::string_view label);
// Keys of the non-empty labels, in order.
std::vector<int64_t> get_or_create_tags(base::sql::Connection& conn, const std::vector<std::string>& labels);

// The project's labels in TAG order.
std::vector<std::string> project_tags(base::sql::Connection& conn, int64_t project_fk);

}  // namespace norvex::core
