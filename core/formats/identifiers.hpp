#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvex::core {

// Whether the text has the shape of an arXiv identifier: new style (2401.12345, 0704.0001v2)
// or old style (hep-th/9901001, math.GT/0309136v1). A scheme prefix ("arxiv:") is not removed.
bool is_arxiv_id(std::string_view text);

// Everything after the first colon, or the whole text without one.
std::string strip_id_scheme(std::string_view id);

// The DOI trimmed of white space and stripped of one leading resolver address.
std::string strip_doi_url(std::string_view doi);

// Throws ServiceError BadRequest unless the URL's host is one of `allowed` or a sub-domain of
// one.
void check_url_allowed(std::string_view url, const std::vector<std::string>& allowed);

}  // namespace norvex::core
