#pragma once

namespace norvex::core {

// The PDF metadata worker's command line, "<program> pdf-meta <file>": prints the file's
// `Extracted` record as one JSON object and returns 0; a usage error or an unreadable file
// returns 1 (the caller then takes nothing as extracted). Served by norvex-cli and by norvex.
int pdf_meta_main(int argc, char** argv);

}  // namespace norvex::core
