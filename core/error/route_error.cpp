/*
 * Turns a ServiceError into a route's answer: the kind indexes a table of statuses, and the
 * display text becomes the detail.
 */
#include "core/error/route_error.hpp"

namespace norvex::core {

const std::array<uint16_t, ServiceError::kKindCount> kRouteStatusTable = {
    404, 400, 404, 422, 400, 413, 404, 502, 502, 404, 502, 400, 422, 404, 400, 409, 422, 502, 500,
};

uint16_t route_status(ServiceError::Kind kind) {
    return kRouteStatusTable[kind];
}

RouteError RouteError::from_service_error(const ServiceError& e) {
    return RouteError(route_status(e.kind()), e.display());
}

}  // namespace norvex::core
