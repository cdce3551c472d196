// Hosts come from URLs users paste and feeds supply; the parser must never crash on them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/formats/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string reason;
    if (auto url = norvex::core::parse_url(input, &reason); url && url->host) {
        // A serialised host parses back to itself.
        auto again = norvex::core::parse_url(url->scheme + "://" + *url->host + "/");
        if (!again || again->host != url->host) __builtin_trap();
    }
    return 0;
}
