#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvex::share::model {

// One step of making a stored list equal to a new one. `index` is the running position in the
// stored list at which the step applies; `item` is the new element's index (Update, Insert).
struct ListEdit {
    enum class Kind { Update, Delete, Insert };
    Kind kind = Kind::Update;
    size_t index = 0;
    size_t item = 0;
    bool operator==(const ListEdit&) const = default;
};

using ListKey = std::optional<std::string>;

// Above this many cells (new middle × old middle) the longest-common-subsequence walk is not
// run: the whole differing middle is deleted and inserted anew. The list ends the same; only
// matched elements in such a middle lose their identity. 2^26 cells keep the walk's decision
// table at 8 MiB.
inline constexpr uint64_t kMaxLcsCells = uint64_t{1} << 26;

// The edits that turn a list with keys `old_keys` into one with `new_keys`: matched elements
// are updated where they stand, the rest deleted or inserted, fewest edits first. Keys match
// when both are present and equal; two absent keys match only at the same index.
std::vector<ListEdit> plan_keyed_edits(const std::vector<ListKey>& old_keys, const std::vector<ListKey>& new_keys);

}  // namespace norvex::share::model
