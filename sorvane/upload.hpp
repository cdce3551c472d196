#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sorvane/effects.hpp"

namespace norvex::sorvane {

// Stores every item of a peer's upload, all at once. Items that can be stored are stored even
// when another fails; the result is the first failure's text, if any.
Task<std::optional<std::string>> upload_commits(Effects fx, PeerId from_peer, DocumentId doc,
                                                std::vector<UploadItem> data,
                                                CommitCategory category);

// Stores a pushed change in the document's content tree and reports it to the host.
Task<> handle_notification(Effects fx, PeerId sender, Notification notification);

}  // namespace norvex::sorvane
