// norvex-pdf-fixture <out.pdf> [title]: writes a small real PDF whose document information
// names the title (default "A Fixture Paper"), two authors and a 2021 creation date, and whose
// first page carries a DOI and an arXiv identifier.
//
// norvex-pdf-fixture reading <out.pdf> | long <out.pdf> <pages>: the PDF reader's fixtures
// (make_reading_pdf, make_long_pdf).
//
// norvex-pdf-fixture serve <port-file>: serves PDF links on 127.0.0.1 for the end-to-end checks
// and writes the port to <port-file>: /paper.pdf (that PDF, titled "A Linked Paper"),
// /hop/<n> (a chain of n redirects ending at /paper.pdf), /page.html (text/html) and /big.pdf
// (announcing 3 GiB). Serves until killed.

#include <httplib.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "core/pdf/testing/pdf_fixtures.hpp"

namespace {

std::string fixture(const std::string& title) {
    norvex::testing::PdfSpec spec;
    spec.title = title;
    spec.author = "Ada Lovelace; Alan Turing";
    spec.created = "2021-06-01T10:00:00";
    spec.first_page = {title, "Ada Lovelace, Alan Turing", "", "doi:10.5555/fixture.2021", "arXiv:2106.01234v2 [cs.DL]"};
    return norvex::testing::make_pdf(spec);
}

int serve(const char* port_file) {
    const std::string pdf = fixture("A Linked Paper");
    httplib::Server s;
    s.Get("/paper.pdf", [&](const httplib::Request&, httplib::Response& res) { res.set_content(pdf, "application/pdf"); });
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        int n = std::stoi(req.matches[1]);
        res.status = 302;
        res.set_header("Location", n <= 1 ? "/paper.pdf" : "/hop/" + std::to_string(n - 1));
    });
    s.Get("/page.html", [](const httplib::Request&, httplib::Response& res) { res.set_content("<html></html>", "text/html"); });
    s.Get("/big.pdf", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(size_t{3} << 30, "application/pdf", [](size_t, size_t, httplib::DataSink&) { return false; });
    });
    int port = s.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    std::ofstream(port_file) << port << "\n";
    return s.listen_after_bind() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "serve") return serve(argv[2]);
    const bool reading = argc == 3 && std::string_view(argv[1]) == "reading";
    const bool long_one = argc == 4 && std::string_view(argv[1]) == "long";
    if (reading || long_one) {
        try {
            norvex::base::write_file_atomic(argv[2], reading ? norvex::testing::make_reading_pdf()
                                                             : norvex::testing::make_long_pdf(std::stoi(argv[3])));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "norvex-pdf-fixture: %s\n", e.what());
            return 1;
        }
        return 0;
    }
    if (argc < 2 || argc > 3) {
        std::fputs("usage: norvex-pdf-fixture <out.pdf> [title] | reading <out.pdf> | long <out.pdf> <pages> | serve <port-file>\n", stderr);
        return 2;
    }
    try {
        norvex::base::write_file_atomic(argv[1], fixture(argc == 3 ? argv[2] : "A Fixture Paper"));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "norvex-pdf-fixture: %s\n", e.what());
        return 1;
    }
    return 0;
}
