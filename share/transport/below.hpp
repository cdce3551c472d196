#pragma once

// The share transport's view of failures from the layers below it.

#include <asio/awaitable.hpp>

#include <exception>
#include <type_traits>
#include <utility>

#include "share/model/share_error.hpp"

namespace norvex::share::detail {

// Awaits an operation of the layers below; their failures become Transport, the share layer's
// own pass unchanged.
template <typename T>
asio::awaitable<T> below(asio::awaitable<T> aw) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(aw);
        } else {
            co_return co_await std::move(aw);
        }
    } catch (const model::ShareError&) {
        throw;
    } catch (const std::exception& e) {
        throw model::transport_error(e);
    }
}

}  // namespace norvex::share::detail
