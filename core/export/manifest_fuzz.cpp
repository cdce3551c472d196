// A project archive's manifest is outside input: reading it must end in a manifest or a
// ManifestError, within the stack and the memory limit, and what reads writes back to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/export/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // A small limit, so the fuzzer reaches it with the inputs it makes.
    constexpr uint64_t kLimit = 1 << 20;
    norvex::core::Manifest m;
    try {
        m = norvex::core::read_manifest_json(text, kLimit);
    } catch (const norvex::core::ManifestError&) {
        return 0;
    }
    const std::string written = norvex::core::write_manifest_json(m);
    try {
        if (norvex::core::read_manifest_json(written, 64 * kLimit) != m) __builtin_trap();
    } catch (const norvex::core::ManifestError&) {
        __builtin_trap();  // what we write must read
    }
    return 0;
}
