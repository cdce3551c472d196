#pragma once

// A member's download of a paper's PDF from an encrypted share it joined, into the library's PDF
// folder under the storage limit.

#include <optional>
#include <string>

#include "base/json.hpp"
#include "core/service/app_state.hpp"
#include "server/share/share_state.hpp"

namespace norvex::server {

base::Json fetch_shared_pdf(core::AppState& app, ShareState& st, const std::string& id,
                            const std::optional<base::Json>& body);

}  // namespace norvex::server
