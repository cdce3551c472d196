#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/formats/source_paper.hpp"

namespace norvex::core {

// One record for a typed or pasted DOI: arXiv for the DOIs arXiv registered, else Semantic
// Scholar (which may point back to arXiv), else Crossref. Its only failures are BadRequest:
// "Please enter a DOI.", the arXiv rate-limit message, and the four-line "Could not resolve
// this DOI." message.
SourcePaper resolve_doi(std::string_view doi, const std::filesystem::path& data_dir,
                        std::string_view crossref_mailto);

// resolve_doi with the data directory and the Crossref contact of this installation.
SourcePaper source_resolve_doi(std::string_view doi);

// The arXiv identifier at the start of the text after an arXiv DOI prefix: new style
// (dddd.dddd or dddd.ddddd, anything after dropped) or old style (letters and "-", "/",
// digits); none when neither shape is there.
std::optional<std::string> arxiv_id_from_doi_suffix(std::string_view rest);

}  // namespace norvex::core
