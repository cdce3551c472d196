#pragma once

// The browser sends file uploads as multipart forms; the routes take JSON. `norvex-dev serve`
// turns the form into the route's body: the `file` field's bytes as standard Base64 in
// `file_b64` and its file name in `filename`. Uploads over 100 MB are refused before any
// encoding, with the message the routes give for too large a file. The page names the import's
// project and its conflict rule in the query of a form upload, where the routes read them from
// the body: the query's `project_id` and `on_conflict` go into the body as the JSON form would
// carry them.

#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace norvex::tools {

inline constexpr std::size_t kUploadLimitBytes = 100u * 1024u * 1024u;

struct FormPart {
    std::string name;
    std::string filename;
    std::string content;
};

struct UploadRefusal {
    int status;
    std::string detail;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

std::variant<base::Json, UploadRefusal> multipart_upload_body(const std::vector<FormPart>& parts,
                                                              const QueryPairs& query = {});

}  // namespace norvex::tools
