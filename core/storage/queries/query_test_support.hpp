#pragma once

// Small helpers for the tests of the store's operations.
#include <gtest/gtest.h>

#include "core/error/service_error.hpp"

namespace norvex::core::testing {

// The ServiceError `f` throws; a test failure (and an Internal "<none>") when it throws none.
template <typename F>
ServiceError error_of(F&& f) {
    try {
        f();
    } catch (const ServiceError& e) {
        return e;
    }
    ADD_FAILURE() << "expected a ServiceError";
    return ServiceError(ServiceError::Internal, "<none>");
}

}  // namespace norvex::core::testing
