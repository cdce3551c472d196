#pragma once

namespace norvex::base::crypto::detail {

// Initialises libsodium once per process (thread-safe); every wrapper calls it first.
void sodium_ready() noexcept;

}  // namespace norvex::base::crypto::detail
