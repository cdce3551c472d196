#pragma once

#include <string>
#include <vector>

#include "base/sql/sql.hpp"

namespace norvex::core {

// The tag labels offered as filters, in byte order, without the reading-list tag.
std::vector<std::string> list_tag_filters(base::sql::Connection& conn);

// The distinct categories of the active papers' latest versions.
std::vector<std::string> list_categories(base::sql::Connection& conn);

}  // namespace norvex::core
