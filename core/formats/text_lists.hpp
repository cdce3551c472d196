#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace norvex::core {

// The pieces between separators, each trimmed of Unicode white space; blank pieces left out.
std::vector<std::string> split_trimmed(std::string_view text, char separator);

// A query cut at Unicode white space and at '!', '*', '?' and '|'; empty pieces left out.
std::vector<std::string> search_terms(std::string_view query);

// The labels without those equal to `label` under ASCII case folding, order kept.
std::vector<std::string> remove_label_ignore_case(const std::vector<std::string>& labels, std::string_view label);

// The labels without those in `remove` (exact comparison), order kept.
std::vector<std::string> remove_listed_labels(const std::vector<std::string>& labels,
                                              const std::set<std::string, std::less<>>& remove);

}  // namespace norvex::core
