/*
 * Builds the text forms of 32-byte identifiers and digests: plain hex, and a debug form with each
 * byte in decimal.
 */
#include "mintrel_crypto/digest.hpp"

#include "base/codec/hex.hpp"

namespace norvex::mintrel_crypto {

std::string Identifier::to_hex(bool alternate) const {
    return (alternate ? "0x" : "") + base::codec::encode_hex(bytes);
}

namespace detail {

std::string hex32(const Bytes32& raw) { return base::codec::encode_hex(raw); }

std::string digest_debug(const Bytes32& raw, const char* type_name) {
    std::string s = "Digest { raw: [";
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // The separator precedes each byte but the first, leaving no trailing comma.
        if (i != 0) s += ", ";
        s += std::to_string(raw[i]);
    }
    s += "], _phantom: ";
    s += type_name;
    s += " }";
    return s;
}

}  // namespace detail
}  // namespace norvex::mintrel_crypto
