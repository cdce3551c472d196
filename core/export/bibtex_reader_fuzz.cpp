// libFuzzer entry: arbitrary bytes as an imported .bib file, read as the import route reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.hpp"
#include "core/export/bibtex_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    (void)norvex::core::parse_bibtex(norvex::base::decode_utf8_lossy(in));
    return 0;
}
