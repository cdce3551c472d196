#pragma once

// What the remote-backend tests share: the RemoteBackendError an operation throws.

#include <gtest/gtest.h>

#include <functional>

#include "app/remote/registry.hpp"

namespace norvex::app::remote::test_support {

// The error `op` throws; a test failure (and an error no code gives) when it throws none.
inline RemoteBackendError error_of(const std::function<void()>& op) {
    try {
        op();
    } catch (const RemoteBackendError& e) {
        return e;
    }
    ADD_FAILURE() << "no RemoteBackendError";
    return RemoteBackendError::invalid("(none)");
}

}  // namespace norvex::app::remote::test_support
