#pragma once

// The engine's byte formats are built on the shared strict LEB128 reader and writers; this
// header adds the message-level decode error.

#include <string>

#include "base/codec/leb128.hpp"
#include "sorvane/ids.hpp"

namespace norvex::sorvane {

using base::codec::Input;
using base::codec::ParseError;

// The error of decoding a whole message.
struct DecodeError {
    enum class Kind { NotEnoughInput, Invalid };
    Kind kind = Kind::NotEnoughInput;
    std::string detail;  // Invalid only

    static DecodeError from_parse(const ParseError& e);  // labels rendered as ["a", "b"]: msg
    std::string text() const;                            // "not enough input" / "invalid input: …"
};

template <std::size_t N>
void write_array(Bytes& out, const ByteArray<N>& a) {
    out.insert(out.end(), a.bytes.begin(), a.bytes.end());
}

}  // namespace norvex::sorvane
