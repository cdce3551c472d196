#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <string>

#include "core/error/service_error.hpp"

namespace norvex::core {

// The error answer of a route: an HTTP-like status and the text the page shows.
class RouteError : public std::exception {
public:
    RouteError(uint16_t status_code, std::string message) : detail(std::move(message)), status(status_code) {}
    static RouteError from_service_error(const ServiceError& e);

    const char* what() const noexcept override { return detail.c_str(); }

    std::string detail;
    uint16_t status;
};

// Status of each ServiceError kind, indexed by kind; the share layer maps a wrapped
// ServiceError through the same table.
extern const std::array<uint16_t, ServiceError::kKindCount> kRouteStatusTable;
uint16_t route_status(ServiceError::Kind kind);

}  // namespace norvex::core
