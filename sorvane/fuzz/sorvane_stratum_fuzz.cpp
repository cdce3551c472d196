// The decoder stops at its first fault with a ParseError; what it accepts re-encodes to bytes
// that decode to the same value.
#include <cstdlib>

#include "sorvane/records.hpp"

using namespace norvex::sorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Stratum v;
    try {
        Input in{ByteView(data, size)};
        v = decode_stratum(in);
    } catch (const ParseError& e) {
        (void)e.what();
        return 0;
    }
    Bytes out;
    encode_stratum(v, out);
    Input again(out);
    if (!(decode_stratum(again) == v) || again.remaining() != 0) std::abort();
    return 0;
}
