// libFuzzer entry: arbitrary bytes as the answers the metadata services send back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "core/error/service_error.hpp"
#include "core/sources/arxiv_atom.hpp"
#include "core/sources/crossref.hpp"
#include "core/sources/openalex.hpp"
#include "base/text.hpp"
#include "core/formats/text_encoding.hpp"

// Gives the same bytes to each parser in turn. The charset and Crossref calls stand outside any
// try block, so an exception from them ends the run as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    try {
        (void)norvex::core::parse_arxiv_atom(norvex::base::decode_utf8_lossy(in));
    } catch (const norvex::core::ServiceError&) {
    }
    (void)norvex::core::charset_of_content_type(std::string(in));
    (void)norvex::core::parse_crossref_search_response(in);
    // Malformed JSON is expected here, so standard exceptions count as a normal refusal.
    try {
        (void)norvex::core::openalex_results_to_papers(norvex::base::parse_json(in));
    } catch (const std::exception&) {
    }
    return 0;
}
