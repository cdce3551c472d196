// Every decoder of this module on arbitrary bytes: each either succeeds or throws its own
// error type, and never reads past the input or allocates for counts the input cannot hold.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/codec/base32.hpp"
#include "base/codec/base58.hpp"
#include "base/codec/base64.hpp"
#include "base/codec/hex.hpp"
#include "base/codec/leb128.hpp"
#include "base/codec/record.hpp"

using namespace norvex::base::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        Input in(bytes);
        in.read_list([](Input& e) { return e.read_optional([](Input& x) { return x.read_text(); }); });
        in.read_sleb128();
    } catch (const ParseError&) {
    }
    try {
        RecordReader r(bytes);
        r.text();
        r.ed25519_id();
        r.varint_u16();
        r.boolean();
        r.option();
    } catch (const RecordError&) {
    }
    (void)base32_decode(text);
    try {
        base64_decode(text);
    } catch (const Base64Error&) {
    }
    if (size <= 64) {
        try {
            base58check_decode(text);
        } catch (const Base58Error&) {
        }
    }
    try {
        decode_hash_hex(text);
    } catch (const HexError&) {
    }
    return 0;
}
