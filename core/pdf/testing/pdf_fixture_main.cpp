// norvex-pdf-fixture <out.pdf> [title]: writes a small real PDF whose document information
// names the title (default "A Fixture Paper"), two authors and a 2021 creation date, and whose
// first page carries a DOI and an arXiv identifier.

#include <cstdio>
#include <exception>
#include <string>

#include "base/files.hpp"
#include "core/pdf/testing/pdf_fixtures.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fputs("usage: norvex-pdf-fixture <out.pdf> [title]\n", stderr);
        return 2;
    }
    norvex::testing::PdfSpec spec;
    spec.title = argc == 3 ? argv[2] : "A Fixture Paper";
    spec.author = "Ada Lovelace; Alan Turing";
    spec.created = "2021-06-01T10:00:00";
    spec.first_page = {*spec.title, "Ada Lovelace, Alan Turing", "", "doi:10.5555/fixture.2021",
                       "arXiv:2106.01234v2 [cs.DL]"};
    try {
        norvex::base::write_file_atomic(argv[1], norvex::testing::make_pdf(spec));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "norvex-pdf-fixture: %s\n", e.what());
        return 1;
    }
    return 0;
}
