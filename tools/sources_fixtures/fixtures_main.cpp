// norvex-sources-fixtures <routing-file>: serves the metadata fixtures of testdata/sources on a
// loopback HTTPS server under the configured-looking host names, writes the routing file that
// norvex-dev reads through NORVEX_DEV_SOURCES, and serves until standard input closes. Besides
// the recorded answers it makes up works on demand, so tests can fill a library through the
// routes: Crossref answers every DOI 10.5555/gen.<n>, OpenAlex every work W9<digits>, each
// with a title, authors and an abstract of its own. Where the build has the PDF fixtures, arXiv
// and its mirror answer every PDF address with the reader's three-page fixture. arXiv also
// serves a TeX source archive for every /src/ link and a listing feed at
// https://arxiv.test/rss/cs.LG.

#include <filesystem>
#include <iostream>
#include <string>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/http/testing/loopback_server.hpp"
#include "tools/sources_fixtures/dev_routing.hpp"
#include "core/sources/loopback_services.hpp"
#ifdef NORVEX_FIXTURE_PDFS
#include "core/pdf/testing/pdf_fixtures.hpp"
#endif
#include "core/sources/tex_archive_writer_test_support.hpp"

namespace {

std::string fixture(const std::string& name) {
    return norvex::base::read_file(std::filesystem::path(NORVEX_FIXTURE_DIR) / name);
}

// Works made from the recorded ones, so their shape stays what the real services send.
std::string generated_crossref(const std::string& doi, const std::string& n) {
    auto j = norvex::base::parse_json(fixture("crossref_work.json"));
    auto& m = j["message"];
    m["DOI"] = doi;
    m["title"] = norvex::base::Json::array({"Generated work " + n});
    m["abstract"] = "<jats:p>Abstract of generated work " + n + ", about graphs and networks.</jats:p>";
    m["URL"] = "https://doi.test/" + doi;
    return norvex::base::to_compact(j);
}

std::string generated_openalex(const std::string& id) {
    auto j = norvex::base::parse_json(fixture("openalex_work.json"));
    j["id"] = "https://openalex.test/" + id;
    j["title"] = "Generated OpenAlex work " + id;
    j["doi"] = nullptr;
    return norvex::base::to_compact(j);
}

// A listing in the shape arXiv's feeds have: abstract preamble, creators, permalink-less guids.
std::string listing_feed() {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "version=\"2.0\"><channel><title>cs.LG updates on arXiv.org</title>";
    for (int i = 1; i <= 5; ++i) {
        std::string id = "2401.0000" + std::to_string(i);
        s += "<item><title>Listed paper " + std::to_string(i) + "</title><link>https://arxiv.org/abs/" + id +
             "</link><description>arXiv:" + id + "v1 Announce Type: new Abstract: Abstract " + std::to_string(i) +
             ".</description><guid isPermaLink=\"false\">oai:arXiv.org:" + id +
             "v1</guid><dc:creator>Ada Lovelace, Kurt G\\\"odel</dc:creator>"
             "<pubDate>Mon, 15 Jan 2024 00:00:00 -0500</pubDate></item>";
    }
    return s + "</channel></rss>";
}

std::string source_archive() {
    return norvex::core::testing_support::tar_gz_bytes(
        {{"main.tex", "\\documentclass{article}\n\\begin{document}\nGraphs and networks \\cite{x}. % note\n\\input{sec}\n"},
         {"sec/sec.tex", "A section about spectral gaps.\n"}});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: norvex-sources-fixtures <routing-file>\n";
        return 2;
    }
    norvex::testing::LoopbackHttpsServer server(norvex::core::loopback_service_hosts());
    httplib::Server& srv = server.server();
    srv.Get("/api/query", [](const httplib::Request& req, httplib::Response& res) {
        std::string id = req.get_param_value("id_list");
        std::string file = id.rfind("2101.00001", 0) == 0       ? "atom_one.xml"
                           : id.rfind("hep-th/9901001", 0) == 0 ? "atom_two_old_style.xml"
                                                                : "atom_empty.xml";
        if (req.has_param("search_query")) file = "atom_two_old_style.xml";
        res.set_content(fixture(file), "application/atom+xml; charset=UTF-8");
    });
    srv.Get(R"(/graph/v1/paper/DOI:(.*))", [](const httplib::Request& req, httplib::Response& res) {
        if (req.matches[1] != "10.1000/s2.demo") {
            res.status = 404;
            return;
        }
        res.set_content(fixture("s2_paper.json"), "application/json");
    });
    srv.Get(R"(/works/(10\.5555/gen\.(\d+)))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(generated_crossref(req.matches[1], req.matches[2]), "application/json");
    });
    srv.Get(R"(/works/(W9\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(generated_openalex(req.matches[1]), "application/json");
    });
    srv.Get(R"(/works/(10\..*))", [](const httplib::Request& req, httplib::Response& res) {
        if (req.matches[1] != "10.1000/crossref.demo") {
            res.status = 404;
            return;
        }
        res.set_content(fixture("crossref_work.json"), "application/json");
    });
    srv.Get(R"(/works/(W\d+))", [](const httplib::Request& req, httplib::Response& res) {
        if (req.matches[1] != "W2741809807") {
            res.status = 404;
            return;
        }
        res.set_content(fixture("openalex_work.json"), "application/json");
    });
    srv.Get("/works", [](const httplib::Request& req, httplib::Response& res) {
        if (req.has_param("query.title")) {
            norvex::base::Json answer;
            answer["message"]["items"] = norvex::base::Json::array(
                {norvex::base::parse_json(fixture("crossref_work.json"))["message"]});
            res.set_content(norvex::base::to_compact(answer), "application/json");
            return;
        }
        res.set_content("{\"results\": [" + fixture("openalex_work.json") + "]}", "application/json");
    });
#ifdef NORVEX_FIXTURE_PDFS
    const std::string pdf = norvex::testing::make_reading_pdf();
    for (const char* pattern : {R"(/pdf/.+)", R"(/arxiv-dataset/.+\.pdf)"}) {
        srv.Get(pattern, [&pdf](const httplib::Request&, httplib::Response& res) { res.set_content(pdf, "application/pdf"); });
    }
#endif
    srv.Get(R"(/src/(.+))", [archive = source_archive()](const httplib::Request&, httplib::Response& res) {
        res.set_content(archive, "application/gzip");
    });
    srv.Get("/rss/cs.LG", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(listing_feed(), "application/rss+xml; charset=UTF-8");
    });
    server.start();

    norvex::tools::DevRouting routing{norvex::core::loopback_endpoints(), server.routing()};
    norvex::base::write_file_atomic(argv[1], norvex::tools::dev_routing_to_json(routing), 0600);
    std::cout << "serving on 127.0.0.1:" << server.port() << "; export NORVEX_DEV_SOURCES="
              << argv[1] << "\n"
              << std::flush;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
    return 0;
}
