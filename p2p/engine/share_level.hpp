#pragma once

// Failures of the layers below the share layer, as the share layer reports them.

#include <asio/awaitable.hpp>

#include <exception>
#include <type_traits>
#include <utility>

#include "share/model/share_error.hpp"

namespace norvex::p2p {

// Awaits an operation of the layers below; their failures become Transport, the share layer's
// own pass unchanged.
template <typename T>
asio::awaitable<T> at_share_level(asio::awaitable<T> aw) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(aw);
        } else {
            co_return co_await std::move(aw);
        }
    } catch (const share::model::ShareError&) {
        throw;
    } catch (const std::exception& e) {
        throw share::model::transport_error(e);
    }
}

}  // namespace norvex::p2p
