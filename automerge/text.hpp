#pragma once

// Text edits as a peer would see them: what changed in a text object between two sets of heads,
// and the grapheme-level difference update_text applies.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvex::automerge {

// One step of turning the text at the first heads into the text at the second. Indices and
// lengths count Unicode scalar values of the text as it stands after the patches before it.
struct TextPatch {
    enum class Kind { Splice, Delete };
    Kind kind = Kind::Splice;
    size_t index = 0;
    std::string text;   // Splice: what is inserted at index
    size_t length = 0;  // scalar values deleted from index, or inserted there (those of text)

    bool operator==(const TextPatch&) const = default;
};

namespace detail {

// One edit of a minimal script from `a` to `b`, positions in units of the inputs: delete
// a[at, at + len), or insert b[from, from + len) before a[at].
struct Edit {
    bool insert = false;
    size_t at = 0;
    size_t from = 0;
    size_t len = 0;
};

// Myers' difference in linear space, after taking off the common prefix and suffix; the edits
// come in ascending order of `at`.
std::vector<Edit> myers(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);

// Byte offsets of the extended grapheme cluster boundaries of UTF-8 text, 0 and size included.
std::vector<size_t> grapheme_bounds(std::string_view utf8);

}  // namespace detail
}  // namespace norvex::automerge
