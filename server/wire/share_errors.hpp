#pragma once

#include "core/error/route_error.hpp"
#include "share/model/share_error.hpp"

namespace norvex::server {

// The answer of a share-layer failure: its own status by kind (a wrapped store error by the
// store's table; 422 for a document value of the wrong kind, which names where it is), and its
// display text.
core::RouteError route_error_from_share_error(const share::model::ShareError& e);

}  // namespace norvex::server
