#pragma once

#include <map>
#include <string>
#include <string_view>

namespace norvex::core {

// Key to value of a note's front-matter block.
using FrontMatter = std::map<std::string, std::string, std::less<>>;

// The "key: value" lines between a first line "---" and the next "---" line (each trimmed);
// empty when the text opens no block or never closes it. A later key replaces an earlier one.
FrontMatter parse_front_matter(std::string_view text);

// Whether the block marks a note of the editor vault: "norvex-editor-vault" set to "true" in
// any ASCII case.
bool is_vault_front_matter(const FrontMatter& front_matter);

}  // namespace norvex::core
