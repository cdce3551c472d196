// libFuzzer entry: arbitrary bytes as a downloaded feed, served with one of a few charsets (the
// first byte picks which), so the encoding paths are fuzzed with the reader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/service_error.hpp"
#include "core/feeds/feed_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kCharsets[] = {nullptr, "koi8-r", "shift_jis", "big5", "euc-kr", "utf-16le", "x-nope"};
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::optional<std::string> charset;
    if (!in.empty()) {
        if (const char* c = kCharsets[static_cast<uint8_t>(in[0]) % std::size(kCharsets)]) charset = c;
        in.remove_prefix(1);
    }
    try {
        (void)norvex::core::parse_feed(in, charset);
    } catch (const norvex::core::ServiceError&) {
    }
    return 0;
}
