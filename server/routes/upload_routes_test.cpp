// The upload group through the whole route table: PDFs sent as base64 and fetched from links
// (served by a plain HTTP fixture on 127.0.0.1), typed input recognised, and a PDF attached to
// a paper already in the library. The extraction runs in the real worker (NORVEX_PDF_WORKER);
// identity checks are off and the metadata services point at names that do not resolve, so
// nothing leaves the machine.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "appconfig/security_policy.hpp"
#include "base/codec/base64.hpp"
#include "base/files.hpp"
#include "core/pdf/pdf_worker.hpp"
#include "core/pdf/testing/pdf_fixtures.hpp"
#include "core/service/pdf_import/pdf_import.hpp"
#include "core/sources/endpoints.hpp"
#include "core/sources/loopback_services.hpp"
#include "core/sources/pdf_link.hpp"
#include "core/storage/queries/paper_rows.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "core/storage/queries/versions.hpp"
#include "server/routes/api_test_fixture.hpp"

namespace fs = std::filesystem;

namespace norvex::server {
namespace {

// The encoder takes unsigned bytes, so the characters are viewed as such without a copy.
std::string b64(std::string_view bytes) {
    return base::codec::base64_encode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Builds a PDF whose metadata and first page give the extraction something to find: two authors
// split by a semicolon, and a DOI that stands in the page text alone.
std::string fixture_pdf(const std::string& title) {
    norvex::testing::PdfSpec spec;
    spec.title = title;
    spec.author = "Ada Lovelace; Alan Turing";
    spec.created = "2021-06-01T10:00:00";
    spec.first_page = {title, "", "doi:10.5555/fixture.2021"};
    return norvex::testing::make_pdf(spec);
}

// Runs the API together with a small HTTP server that plays the remote site. The server has its
// own thread, because listening blocks, and its routes cover a good PDF, redirect chains, a wrong
// content type and two oversized bodies.
class UploadRoutes : public testing::ApiTest {
protected:
    void SetUp() override {
        // The base comes first because dir() is used right below.
        testing::ApiTest::SetUp();
        ::setenv("NORVEX_DATA_DIR", dir().c_str(), 1);
        // Sets the hosts that the recognition test relies on, such as doi.test and arxiv.test.
        core::set_source_endpoints(core::loopback_endpoints());
        settings(R"({"pdf_import_verify_identity_enabled": false})");
        pdf_ = fixture_pdf("Link Fixture Paper");
        auto& s = links_;
        // The odd case and the extra parameter show that the content type is compared without
        // either.
        s.Get("/paper.pdf", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(pdf_, "Application/PDF; charset=binary");
        });
        // Counts down to the PDF: /hop/3 leads to /hop/2, then /hop/1, then /paper.pdf. So /hop/n
        // costs exactly n redirects.
        s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            int n = std::stoi(req.matches[1]);
            res.status = 302;
            res.set_header("Location", n == 1 ? "/paper.pdf" : "/hop/" + std::to_string(n - 1));
        });
        s.Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html></html>", "text/html");
        });
        // Announces 3 GiB but sends no body, so the expected refusal has to come from the
        // announced length.
        s.Get("/big.pdf", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                size_t{3} << 30, "application/pdf",
                [](size_t, size_t, httplib::DataSink&) { return false; });
        });
        // A chunked answer announces no length, so the downloader has to count while it reads.
        // With 64 KiB chunks a 1 MiB allowance is used up after 16 of them. The stop past 8 MiB
        // ends the stream even if nobody cuts it off.
        s.Get("/endless.pdf", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/pdf", [](size_t offset, httplib::DataSink& sink) {
                if (offset > (size_t{8} << 20)) return false;
                std::string chunk(65536, 'x');
                return sink.write(chunk.data(), chunk.size());
            });
        });
        // Binding before the thread starts means port_ is known by the time a test builds its
        // first link.
        port_ = links_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { links_.listen_after_bind(); });
        // stop() before the loop runs would be lost, and TearDown would wait forever.
        while (!links_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void TearDown() override {
        // Must come before join, which would otherwise wait on a loop that never ends.
        links_.stop();
        thread_.join();
        // This switch and the endpoints are global to the process, so they are put back or the
        // next test would inherit them.
        core::treat_loopback_as_public_for_tests(false);
        core::set_source_endpoints(core::SourceEndpoints{});
        ::unsetenv("NORVEX_DATA_DIR");
        testing::ApiTest::TearDown();
    }

    // Replaces the whole file, so a caller must repeat each setting it wants to keep, such as the
    // identity switch. The temporary stream closes at the end of the statement, so the next
    // request reads complete settings.
    void settings(const std::string& json) { std::ofstream(dir() / "user_settings.json") << json; }

    std::string link(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    Json link_body(const std::string& path) { return Json{{"url", link(path)}}; }

    // Read by the server thread. It is filled before that thread starts and not changed
    // afterwards, so it needs no lock.
    std::string pdf_;
    httplib::Server links_;
    int port_ = 0;
    // Has to be joined before it is destroyed, or the process terminates.
    std::thread thread_;
};

TEST_F(UploadRoutes, UploadedPdfBecomesAPaperWithItsFile) {
    std::string pdf = fixture_pdf("An Uploaded Paper");
    // The upper case extension shows that the file name check ignores case.
    Json answer = ok("/api/papers/import/pdf", "POST", Json{{"file_b64", b64(pdf)}, {"filename", "Paper.PDF"}});
    // The id is computed from the bytes alone, which is why sending them again under another name
    // finds the same paper.
    std::string id = core::local_pdf_source_id(pdf);
    EXPECT_EQ(answer, (Json{{"source_id", id}, {"title", "An Uploaded Paper"}}));

    Json listed = ok("/api/papers");
    ASSERT_EQ(listed["papers"].size(), 1u);
    EXPECT_EQ(listed["papers"][0]["source_id"], id);
    EXPECT_EQ(listed["papers"][0]["title"], "An Uploaded Paper");
    // Two plain strings in braces make a JSON array, not an object, so this checks that the author
    // string was split at the semicolon.
    EXPECT_EQ(listed["papers"][0]["authors"], (Json{"Ada Lovelace", "Alan Turing"}));
    // Stored without the "doi:" that precedes it on the page.
    EXPECT_EQ(listed["papers"][0]["doi"], "10.5555/fixture.2021");

    // The file as the viewer's scheme finds it: the version's recorded PDF inside the folder.
    auto loc = core::get_pdf_for_version(db(), id, std::nullopt);
    ASSERT_TRUE(loc);
    auto file = core::pdf_file_path(state_.pdf_dir, loc->source_id, loc->version, loc->pdf_path);
    ASSERT_TRUE(file);
    // The stored file must match the upload byte for byte.
    EXPECT_EQ(base::read_file(*file), pdf);

    // The same bytes again are the same paper.
    EXPECT_EQ(ok("/api/papers/import/pdf", "POST", Json{{"file_b64", b64(pdf)}, {"filename", "x.pdf"}})["source_id"], id);
    EXPECT_EQ(ok("/api/papers")["papers"].size(), 1u);
}

TEST_F(UploadRoutes, UploadRefusals) {
    // The filler is a valid base64 character, so nothing but the length can be the reason for the
    // refusal.
    std::string huge(norvex::appconfig::kMaxUploadBase64Chars + 1, 'A');  // one past the cap
    // An empty want marks the case whose message ends with the decoder's own wording; there just
    // the start is compared.
    struct Case {
        const char* name;
        Json body;
        std::string path;
        std::string want;
    } cases[] = {
        {"no filename", Json{{"file_b64", b64("%PDF-1.4")}}, "/api/papers/import/pdf", "400 File must be a PDF"},
        {"not .pdf", Json{{"file_b64", b64("%PDF-1.4")}, {"filename", "a.png"}}, "/api/papers/import/pdf",
         "400 File must be a PDF"},
        {"too long", Json{{"file_b64", huge}, {"filename", "a.pdf"}}, "/api/papers/import/pdf",
         "413 Upload rejected: file size exceeds 100 MB limit"},
        {"bad base64", Json{{"file_b64", "%%%"}, {"filename", "a.pdf"}}, "/api/papers/import/pdf", ""},
        {"not a PDF", Json{{"file_b64", b64("%PDX-1")}, {"filename", "a.pdf"}}, "/api/papers/import/pdf",
         "400 File does not appear to be a valid PDF"},
        {"three bytes", Json{{"file_b64", b64("%PD")}, {"filename", "a.pdf"}}, "/api/papers/import/pdf",
         "400 File does not appear to be a valid PDF"},
        {"missing project", Json{{"file_b64", b64("%PDF-1")}, {"filename", "a.pdf"}},
         "/api/papers/import/pdf?project_id=77", "404 Project 77 not found"},
    };
    // Each body passes the checks before the one it aims at. The missing project case has a proper
    // name and magic bytes, so it gets as far as the project check and is refused there, before
    // any extraction.
    for (const Case& c : cases) {
        std::string got = refused(c.path, "POST", c.body);
        if (c.want.empty()) {
            EXPECT_TRUE(got.starts_with("400 Invalid base64: ")) << c.name << ": " << got;
        } else {
            EXPECT_EQ(got, c.want) << c.name;
        }
    }
    // None of the refusals may leave a paper behind.
    EXPECT_EQ(ok("/api/papers")["papers"].size(), 0u);
}

TEST_F(UploadRoutes, LinkToLoopbackIsNotPublic) {
    // The fixture server really listens at this address, so the refusal comes from the address
    // check and not from a failed connection.
    EXPECT_EQ(refused("/api/papers/import/pdf-url", "POST", link_body("/paper.pdf")),
              "422 URL host '127.0.0.1' resolves to a disallowed network range.");
    // The same rule for IPv6, where the host is quoted with its brackets.
    EXPECT_EQ(refused("/api/papers/import/pdf-url", "POST", Json{{"url", "http://[::1]:1/x.pdf"}}),
              "422 URL host '[::1]' resolves to a disallowed network range.");
    EXPECT_EQ(refused("/api/papers/import/pdf-url", "POST", Json{{"url", "ftp://example.test/x.pdf"}}),
              "422 Unsafe URL scheme 'ftp'. Only http/https are allowed.");
    // Trimming leaves nothing of the two spaces, so this counts as an empty link.
    EXPECT_EQ(refused("/api/papers/import/pdf-url", "POST", Json{{"url", "  "}}), "422 url must not be empty");
    EXPECT_EQ(ok("/api/papers")["papers"].size(), 0u);
}

TEST_F(UploadRoutes, LinkThroughTheSeamImports) {
    // Lets the downloader reach the fixture server; TearDown switches it off again.
    core::treat_loopback_as_public_for_tests(true);
    // Ten redirects are still followed; the first case below shows that the eleventh is refused.
    Json answer = ok("/api/papers/import/pdf-url", "POST", link_body("/hop/10"));
    // Equal ids mean that the bytes arrived unchanged through the redirects.
    EXPECT_EQ(answer, (Json{{"source_id", core::local_pdf_source_id(pdf_)}, {"title", "Link Fixture Paper"}}));
    EXPECT_EQ(ok("/api/papers")["papers"].size(), 1u);

    // These failures keep their own status: a redirect or HTTP error on the remote side is a 502,
    // a wrong content type a 422. No handler is registered for /missing.pdf, so the fixture server
    // answers 404.
    struct Case {
        const char* path;
        std::string want;
    } cases[] = {
        {"/hop/11", "502 too many redirects"},
        {"/page.html", "422 Unexpected Content-Type 'text/html'; expected PDF."},
        {"/missing.pdf", "502 download failed: HTTP 404"},
    };
    for (const Case& c : cases) EXPECT_EQ(refused("/api/papers/import/pdf-url", "POST", link_body(c.path)), c.want) << c.path;
}

TEST_F(UploadRoutes, LinkOverTheAllowanceStopsEarly) {
    core::treat_loopback_as_public_for_tests(true);
    // 1 MB is 1048576 bytes here, and with nothing stored yet the whole of it is the allowance
    // named in both messages.
    settings(R"({"pdf_import_verify_identity_enabled": false, "pdf_save_limit_mb": 1})");
    // 3 << 30 is 3221225472, the length the server announced.
    EXPECT_EQ(refused("/api/papers/import/pdf-url", "POST", link_body("/big.pdf")),
              "422 File too large (3221225472 bytes; 1048576 byte allowance left).");
    // No length was announced, so this message cannot name a file size as the one above does.
    EXPECT_EQ(refused("/api/papers/import/pdf-url", "POST", link_body("/endless.pdf")),
              "422 Download exceeded the 1048576 byte allowance left under the size limits.");
    // Neither the fetched file nor its part file stays behind.
    for (const auto& e : fs::directory_iterator(core::system_temp_dir())) {
        // Fails for a folder with the download prefix that still holds something; an empty one is
        // let through.
        EXPECT_FALSE(e.path().filename().string().starts_with("norvex-urlpdf-") &&
                     fs::is_directory(e.path()) && !fs::is_empty(e.path()))
            << e.path();
    }
}

// Goes through the rules in their order, with near misses beside the hits: a resolver address with
// no DOI, an arXiv link with no id and one of an unsupported kind. Where a scheme was added, the
// returned value shows it.
TEST_F(UploadRoutes, RecognizeInput) {
    struct Case {
        const char* input;
        Json want;
    } cases[] = {
        {"2401.00001v2", {{"kind", "arxiv_id"}, {"value", "2401.00001v2"}}},
        {"hep-th/9901001", {{"kind", "arxiv_id"}, {"value", "hep-th/9901001"}}},
        {"10.1000/xyz", {{"kind", "doi"}, {"value", "10.1000/xyz"}}},
        {"doi.test/10.1000/xyz", {{"kind", "doi"}, {"value", "10.1000/xyz"}}},
        {"http://dx.doi.test/10.1000/xyz", {{"kind", "doi"}, {"value", "10.1000/xyz"}}},
        {"https://doi.test/", {{"kind", "unrecognized"}}},
        {"https://arxiv.test/pdf/2401.00001.pdf", {{"kind", "arxiv_id"}, {"value", "2401.00001"}}},
        {"https://arxiv.test/abs/hep-th/9901001", {{"kind", "arxiv_id"}, {"value", "hep-th/9901001"}}},
        {"https://arxiv.test/html/2401.00001v1/", {{"kind", "arxiv_id"}, {"value", "2401.00001v1"}}},
        {"https://arxiv.test/abs", {{"kind", "unrecognized"}}},
        {"https://arxiv.test/list/2401.00001", {{"kind", "unrecognized"}}},
        {"https://example.test/files/Paper.PDF", {{"kind", "direct_pdf_url"}, {"value", "https://example.test/files/Paper.PDF"}}},
        {"example.test/a.pdf", {{"kind", "direct_pdf_url"}, {"value", "https://example.test/a.pdf"}}},
        {"hello", {{"kind", "unrecognized"}}},
        {"   ", {{"kind", "unrecognized"}}},
    };
    // The comparison covers the whole answer, so an unrecognized input must come back without a
    // value field.
    for (const Case& c : cases) {
        EXPECT_EQ(ok("/api/papers/import/recognize", "POST", Json{{"input", c.input}}), c.want) << c.input;
    }
}

TEST_F(UploadRoutes, PdfOfAPaperByABareArxivId) {
    // Stored as version 2, so the file name and the record below must carry that version.
    add("arxiv:2101.12345", "Stored", testing::day(2021, 1, 2), 2);
    // Addressed without its prefix, the paper is found and the file and record use its own id.
    EXPECT_EQ(ok("/api/papers/2101.12345/pdf", "PUT", Json{{"file_b64", b64("%PDF-first")}}), (Json{{"ok", true}}));
    // The name is built from the stored id with its colon replaced, followed by the version, and
    // not from the bare id in the request.
    fs::path file = state_.pdf_dir / "arxiv_2101.12345v2.pdf";
    EXPECT_EQ(base::read_file(file), "%PDF-first");
    auto row = core::query_paper_rows(db(), "arxiv:2101.12345", 2);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->has_pdf);
    EXPECT_EQ(row->pdf_path, file.string());
    // A second upload replaces the file whole.
    ok("/api/papers/arxiv:2101.12345/pdf", "PUT", Json{{"file_b64", b64("%PDF-second")}});
    EXPECT_EQ(base::read_file(file), "%PDF-second");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(state_.pdf_dir)) names.push_back(e.path().filename().string());
    // One name in the folder means that the second upload left neither a second copy nor a
    // temporary file.
    EXPECT_EQ(names, (std::vector<std::string>{"arxiv_2101.12345v2.pdf"}));

    // Both the paper and the bytes are wrong here; the 404 shows that the paper is looked up
    // before the bytes are judged.
    EXPECT_EQ(refused("/api/papers/arxiv:9999.00001/pdf", "PUT", Json{{"file_b64", b64("not a pdf")}}),
              "404 Paper arxiv:9999.00001 not found");
    EXPECT_EQ(refused("/api/papers/arxiv:2101.12345/pdf", "PUT", Json{{"file_b64", b64("%PD")}}), "400 Not a valid PDF");
}

// Papers whose ids differ only by "/" against "_" once shared one file: the second upload
// replaced the first paper's PDF and a delete of either removed both.
TEST_F(UploadRoutes, PapersWhoseIdsDifferOnlyBySlashOrUnderscoreKeepTheirOwnPdfs) {
    add("local:a/b", "Slash", testing::day(2021, 1, 2));
    add("local:a_b", "Underscore", testing::day(2021, 1, 3));
    // The id has to fit one path segment on this route, so its slash is sent as %2F.
    ok("/api/papers/local:a%2Fb/pdf", "PUT", Json{{"file_b64", b64("%PDF-slash")}});
    ok("/api/papers/local:a_b/pdf", "PUT", Json{{"file_b64", b64("%PDF-underscore")}});
    auto slash = core::query_paper_rows(db(), "local:a/b", 1);
    auto underscore = core::query_paper_rows(db(), "local:a_b", 1);
    // All four are checked because the lines below dereference the rows and their paths.
    ASSERT_TRUE(slash && slash->pdf_path && underscore && underscore->pdf_path);
    EXPECT_NE(*slash->pdf_path, *underscore->pdf_path);
    EXPECT_EQ(base::read_file(*slash->pdf_path), "%PDF-slash");
    EXPECT_EQ(base::read_file(*underscore->pdf_path), "%PDF-underscore");

    // Removes the file but keeps the paper: the last request fails because of the missing file,
    // not because of an unknown paper.
    ok("/api/pdfs/local:a%2Fb", "DELETE");
    // The row was read before the delete, so it still holds the old path to look at.
    EXPECT_FALSE(fs::exists(*slash->pdf_path));
    EXPECT_EQ(base::read_file(*underscore->pdf_path), "%PDF-underscore");
    // Without a file of its own, the first paper never borrows the other's.
    EXPECT_EQ(refused("/api/papers/local:a%2Fb/pdf-path"), "404 PDF file not found on disk");
}

TEST_F(UploadRoutes, AttachingAPdfKeepsToTheStorageLimit) {
    settings(R"({"pdf_import_verify_identity_enabled": false, "pdf_save_limit_mb": 1})");
    add("arxiv:2101.00007", "Limited", testing::day(2021, 1, 2));
    // 4 + 1,500,000 = 1500004 bytes, above the 1048576 allowed by the setting. This refusal is
    // about total storage and shares its status 413 with the check on the upload's own length.
    const std::string big = "%PDF" + std::string(1'500'000, 'x');
    const std::string refusal = refused("/api/papers/arxiv:2101.00007/pdf", "PUT", Json{{"file_b64", b64(big)}});
    // Finding the text at position 0 means that the message starts with it; the totals that follow
    // are left open.
    EXPECT_EQ(refusal.rfind("413 Saving this 1500004 byte PDF would put total PDF storage at ", 0), 0u) << refusal;
    // The folder may not exist at all, since nothing has been stored in it.
    EXPECT_TRUE(!fs::exists(state_.pdf_dir) || fs::is_empty(state_.pdf_dir));
    auto row = core::query_paper_rows(db(), "arxiv:2101.00007", 1);
    ASSERT_TRUE(row);
    // A refused upload must leave the record untouched as well as the disk.
    EXPECT_FALSE(row->has_pdf);
    // Within the limit the same route stores it.
    ok("/api/papers/arxiv:2101.00007/pdf", "PUT", Json{{"file_b64", b64("%PDF-small")}});
}

}  // namespace
}  // namespace norvex::server
