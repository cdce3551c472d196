#pragma once

// The PDF blobs of an encrypted share and its re-key: each paper's PDF sealed for the share's
// readers, in batches on the node, and the forced re-key route that seals the document and every
// blob again for the current member set.

#include <string>

#include "base/json.hpp"
#include "core/service/app_state.hpp"
#include "server/share/share_state.hpp"
#include "share/model/model.hpp"

namespace norvex::server {

// The PDF blob step: every paper of `project` gets its blob reference. Without `force` a paper
// keeps the reference the share's document already gives it; with it every PDF is sealed anew.
// `shared`, when the caller holds it, is what the document gives; otherwise it is read from the
// document file. `none_found`, when given, learns whether no paper looked for had a stored path
// or a file of its own: a paper left without a blob then has none anywhere.
void rekey_share_blobs(ShareState& st, core::AppState& app, const TransportHandle& t,
                       share::model::SharedProject& project, bool force,
                       const share::model::SharedProject* shared = nullptr, bool* none_found = nullptr);

base::Json rekey_route(core::AppState& app, ShareState& st, const std::string& id);

}  // namespace norvex::server
