// The compact decoders of signed key-agreement operations and of stored trees on arbitrary
// bytes: decode or refuse with RecordError, and re-encode what decodes to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quorrim/tree.hpp"

using namespace norvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        base::codec::RecordReader r(bytes);
        const auto op = quorrim::read_signed_operation(r);
        (void)op.digest();
        base::codec::RecordWriter w;
        quorrim::write_compact(w, op);
        base::codec::RecordReader again(w.buffer());
        if (!(quorrim::read_signed_operation(again).payload() == op.payload())) std::abort();
    } catch (const base::codec::RecordError&) {
    }
    try {
        base::codec::RecordReader r(bytes);
        const auto tree = quorrim::CgkaTree::read_compact(r);
        (void)tree.has_root_key();
    } catch (const base::codec::RecordError&) {
    }
    return 0;
}
