// libFuzzer entry: arbitrary bytes as a saved document and as one change chunk.
#include <cstddef>
#include <cstdint>

#include "automerge/document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    try {
        auto d = norvex::automerge::Document::load(in);
        (void)d.save();
    } catch (const norvex::automerge::Error&) {
    }
    try {
        (void)norvex::automerge::Change::decode(in);
    } catch (const norvex::automerge::Error&) {
    }
    return 0;
}
