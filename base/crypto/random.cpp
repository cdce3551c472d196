#include "base/crypto/random.hpp"

#include <cstdlib>

#include <sodium.h>

#include "base/crypto/sodium.hpp"

namespace norvex::base::crypto {

namespace detail {
void sodium_ready() noexcept {
    static const bool ready = [] {
        // Without a working library nothing secret can be made safely; stopping is the only
        // sound answer.
        if (sodium_init() < 0) std::abort();
        return true;
    }();
    (void)ready;
}
}  // namespace detail

void random_bytes(std::span<std::uint8_t> out) noexcept {
    detail::sodium_ready();
    if (!out.empty()) randombytes_buf(out.data(), out.size());
}

std::uint64_t random_u64() noexcept {
    std::uint64_t v = 0;
    random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
    return v;
}

}  // namespace norvex::base::crypto
