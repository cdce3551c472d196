#include "server/wire/share_errors.hpp"

#include <array>

namespace norvex::server {

core::RouteError route_error_from_share_error(const share::model::ShareError& e) {
    using K = share::model::ShareError;
    // By kind, in the kinds' order; Service is looked up through the store's table instead.
    static constexpr std::array<uint16_t, 8> kStatus = {404, 0, 500, 502, 500, 413, 409, 409};
    if (e.kind() == K::Service && e.service_error()) {
        return {core::route_status(e.service_error()->kind()), e.what()};
    }
    // A value of the wrong kind in a document is the document's fault, whoever wrote it.
    if (e.kind() == K::Crdt && e.field()) return {422, e.what()};
    return {kStatus[e.kind()], e.what()};
}

}  // namespace norvex::server
