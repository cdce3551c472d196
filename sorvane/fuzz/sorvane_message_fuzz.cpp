// Any frame either fails to decode with an error value or decodes to a message whose encoding
// decodes back to the same message.
#include <cstdlib>

#include "sorvane/messages.hpp"

using namespace norvex::sorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto first = decode_message(ByteView(data, size));
    if (!first.ok()) {
        (void)first.error().text();
        return 0;
    }
    Bytes again = encode_message(first.value());
    auto second = decode_message(again);
    if (!second.ok() || !(second.value() == first.value())) std::abort();
    if (encode_message(second.value()) != again) std::abort();
    return 0;
}
