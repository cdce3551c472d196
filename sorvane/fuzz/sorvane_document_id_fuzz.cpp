// A document id text either parses to an id whose text parses back to it, or fails with one of
// the error texts.
#include <cstdlib>
#include <string_view>

#include "sorvane/ids.hpp"

using namespace norvex::sorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = DocumentId::from_base58(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!r.ok()) {
        if (r.error().text().empty()) std::abort();
        return 0;
    }
    auto back = DocumentId::from_base58(r.value().to_base58());
    if (!back.ok() || !(back.value() == r.value())) std::abort();
    return 0;
}
