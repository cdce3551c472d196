// The upload group: a PDF sent as base64, a PDF fetched from a link, typed input recognised as
// an identifier or a link, and a PDF attached to a paper already in the library. Every refusal
// (name, size, base64, magic, link, project) comes before anything reaches the library; the
// extraction and the download run outside the library lock.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "appconfig/security_policy.hpp"
#include "base/files.hpp"
#include "base/http/http.hpp"
#include "base/text.hpp"
#include "core/config/config.hpp"
#include "core/formats/identifiers.hpp"
#include "core/formats/url.hpp"
#include "core/pdf/pdf_worker.hpp"
#include "core/service/pdf_import/pdf_import.hpp"
#include "core/sources/endpoints.hpp"
#include "core/sources/pdf_link.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "server/handlers/frame.hpp"
#include "server/handlers/uploads.hpp"
#include "server/routes/groups.hpp"
#include "server/wire/answers.hpp"
#include "server/wire/bodies.hpp"

namespace fs = std::filesystem;

namespace norvex::server {
namespace {

using core::RouteError;
using core::ServiceError;

// Measures the base64 text before it is decoded, so an oversized body costs no decoding. Four
// characters carry three bytes, so the file itself is about a quarter smaller than the text. A
// length equal to the cap passes.
void check_upload_size(std::size_t length, const char* message) {
    if (length > appconfig::kMaxUploadBase64Chars) throw RouteError(413, message);
}

// Looks at the first four bytes and no further: "%PDF" alone passes, "%PD" does not. Whether the
// rest can be read shows later, in the extraction.
bool looks_like_pdf(std::string_view bytes) { return bytes.size() >= 4 && bytes.starts_with("%PDF"); }

// Asks for the settings on each call, so a changed limit applies to the next request.
uint64_t storage_limit() { return core::pdf_save_limit_bytes(core::load_settings()); }

// Resolves what paper the bytes are and stores it with its file.
Json import_resolved(AppState& state, std::string_view pdf, std::optional<int64_t> project, uint64_t limit) {
    core::ResolvedPdfImport resolved = core::resolve_pdf_import(state.pdf_dir, pdf, core::data_dir(), limit);
    // The lambda moves the resolved paper out, so it can run only once. It captures by reference,
    // which works because run_db hands back its result before this function goes on.
    core::ImportedPdf stored = run_db(state, [&](base::sql::Connection& conn) {
        return core::import_pdf(conn, state.pdf_dir, pdf, project, limit, {std::move(resolved.paper), std::nullopt});
    });
    return wire::ImportPdfAnswer{stored.source_id, stored.title}.to_json();
}

// Checks run from cheap to costly: file name, text length, base64, magic bytes, project, and then
// the extraction. A missing project is therefore refused before a worker has spent time on the
// PDF.
Json import_uploaded_pdf(const RouteCall& c) {
    auto body = wire::ImportPdfBody::read(c.body());
    std::optional<int64_t> project = query_param_i64(c.query(), "project_id");
    // A missing file name becomes an empty string and fails like a wrong extension. The comparison
    // ignores case, so "Paper.PDF" passes.
    if (!base::ascii_lower(body.filename.value_or("")).ends_with(".pdf")) throw RouteError(400, "File must be a PDF");
    check_upload_size(body.file_b64.size(), "Upload rejected: file size exceeds 100 MB limit");
    std::string pdf = wire::decode_upload_base64(body.file_b64);
    if (!looks_like_pdf(pdf)) throw RouteError(400, "File does not appear to be a valid PDF");
    uint64_t limit = storage_limit();
    db_check_import_project(c.state, project);
    return import_resolved(c.state, pdf, project, limit);
}

// A private folder per download: the fetched file and its part file never sit under a
// predictable name in the shared temporary folder.
class DownloadDir {
public:
    // If this throws, the destructor does not run, but then no private folder has been made that
    // would need removing.
    DownloadDir() {
        fs::path tmp = core::system_temp_dir();
        try {
            base::create_dirs(tmp, 0777);
        } catch (const std::system_error& e) {
            throw ServiceError(ServiceError::Internal, fmt::format("could not create pdf dir: {}", e.what()));
        }
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and it
        // creates the folder for the current user alone. Afterwards the string holds the real
        // name.
        std::string pattern = (tmp / "norvex-urlpdf-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw ServiceError(ServiceError::Internal, fmt::format("could not create pdf dir: {}", std::strerror(errno)));
        }
        path_ = pattern;
    }
    ~DownloadDir() {
        // The error code overload reports a failed removal without throwing, which matters because
        // this destructor also runs while a download error is unwinding.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would remove the same folder a second time, or while the other object still uses it.
    DownloadDir(const DownloadDir&) = delete;
    DownloadDir& operator=(const DownloadDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Works out how many bytes may still be stored, downloads at most that many into a private folder,
// reads the file into memory and then follows the same path as an upload. The project is checked
// first, so a bad project id causes no network traffic.
Json import_pdf_from_url(const RouteCall& c) {
    auto body = wire::ImportPdfUrlBody::read(c.body());
    std::string link(base::trim(body.url));
    if (link.empty()) throw RouteError(422, "url must not be empty");
    uint64_t limit = storage_limit();
    db_check_import_project(c.state, body.project_id);
    uint64_t stored = core::pdf_storage_total(c.state.pdf_dir);
    // The comparison keeps the unsigned subtraction from wrapping: with a limit of 100 and 120
    // stored the allowance is 0, not a huge number. With 30 stored it is 70, unless the cap for
    // links is lower.
    uint64_t allowance = std::min<uint64_t>(stored > limit ? 0 : limit - stored, core::kMaxLinkPdfBytes);

    std::string pdf;
    {
        // Lives in its own block so the folder is gone before the extraction starts, and also when
        // the download throws. The bytes outlive it in the string declared outside.
        DownloadDir dir;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        // A clock set before 1970 would give a negative count, so it is raised to 0.
        fs::path dest = dir.path() / fmt::format("norvex_urlpdf_{}_{}.pdf", getpid(), std::max<int64_t>(0, ns.count()));
        core::download_pdf_to_file(link, dest, allowance);
        try {
            pdf = base::read_file(dest);
        } catch (const std::system_error& e) {
            throw RouteError(500, e.what());
        }
    }
    // The downloader judges the declared content type; this judges the bytes that actually came.
    if (!looks_like_pdf(pdf)) throw RouteError(400, "URL did not return a PDF");
    return import_resolved(c.state, pdf, body.project_id, limit);
}

wire::RecognizeAnswer recognized(std::string kind, std::string value) { return {std::move(kind), std::move(value)}; }
// Without a value the answer carries the kind alone.
wire::RecognizeAnswer unrecognized() { return {"unrecognized", std::nullopt}; }

// The first matching rule wins, so their order matters: a bare arXiv id, a bare DOI, a DOI
// resolver address, an arXiv link, and last any link to a .pdf. "hep-th/9901001" has to be tested
// as an id first, because further down it would be read as a host and a path.
wire::RecognizeAnswer recognize_input(std::string_view raw) {
    std::string input(base::trim(raw));
    if (input.empty()) return unrecognized();
    if (core::is_arxiv_id(input)) return recognized("arxiv_id", input);
    if (input.size() >= 3 && input.starts_with("10.") && input.find('/') != std::string::npos) {
        return recognized("doi", input);
    }
    // Input without a scheme is treated as https, so "doi.test/10.1000/xyz" can match a resolver
    // prefix below.
    std::string link = input.find("://") == std::string::npos ? "https://" + input : input;

    // One leading DOI-resolver address, over https or http, on the resolver's host or its
    // "dx." alias; the comparison is exact.
    std::string resolver_host = core::source_endpoints().doi_resolver;
    if (auto p = resolver_host.find("://"); p != std::string::npos) resolver_host = resolver_host.substr(p + 3);
    while (resolver_host.ends_with("/")) resolver_host.pop_back();
    for (const std::string& prefix : {"https://" + resolver_host + "/", "http://" + resolver_host + "/",
                                      "https://dx." + resolver_host + "/", "http://dx." + resolver_host + "/"}) {
        if (link.starts_with(prefix)) {
            std::string rest = link.substr(prefix.size());
            return rest.empty() ? unrecognized() : recognized("doi", rest);
        }
    }

    std::optional<core::ParsedUrl> url = core::parse_url(link);
    // The host is dereferenced further down, so a link without one has to stop here.
    if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host) return unrecognized();
    std::string path;
    {
        // The path as written: after the authority, before any query or fragment.
        std::size_t start = link.find("://") + 3;
        // Searching from behind "://" skips the slashes of the scheme. A link with no slash after
        // the host leaves the path empty.
        std::size_t slash = link.find('/', start);
        if (slash != std::string::npos) {
            std::size_t end = link.find_first_of("?#", slash);
            path = link.substr(slash, end == std::string::npos ? std::string::npos : end - slash);
        }
    }
    // A matching host settles the answer: each branch below returns, so an arXiv link that holds
    // no valid id is never offered as a direct PDF link.
    for (const std::string& host : core::arxiv_hosts()) {
        if (!base::http::host_matches(*url->host, host)) continue;
        std::string_view rest = path;
        while (rest.starts_with("/")) rest.remove_prefix(1);
        // Splits at the first slash only, since old ids contain one: "abs/hep-th/9901001" gives
        // the kind "abs" and the id "hep-th/9901001".
        std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return unrecognized();
        std::string_view kind = rest.substr(0, slash);
        if (kind != "abs" && kind != "pdf" && kind != "html") return unrecognized();
        std::string_view id = rest.substr(slash + 1);
        while (id.ends_with("/")) id.remove_suffix(1);
        // Runs after the trailing slashes are removed, so "2401.00001.pdf/" also comes down to
        // "2401.00001".
        if (id.ends_with(".pdf")) id.remove_suffix(4);
        if (core::is_arxiv_id(id)) return recognized("arxiv_id", std::string(id));
        return unrecognized();
    }
    // Lower case is used for the test only; the link goes back as written, with any scheme added
    // above. The path excludes the query, so "a.pdf?x=1" still counts.
    if (base::ascii_lower(path).ends_with(".pdf")) return recognized("direct_pdf_url", link);
    return unrecognized();
}

Json handle_recognize_input(const RouteCall& c) {
    auto body = wire::RecognizeBody::read(c.body());
    return recognize_input(body.input).to_json();
}

// Leaves the magic check to db_upload_pdf, which looks up the paper first: an unknown paper is a
// 404 even when the bytes are no PDF.
Json handle_upload_pdf(const RouteCall& c) {
    auto body = wire::UploadPdfBody::read(c.body());
    check_upload_size(body.file_b64.size(), "PDF exceeds size limit");
    std::string pdf = wire::decode_upload_base64(body.file_b64);
    return db_upload_pdf(c.state, c.param(0), pdf, storage_limit());
}

}  // namespace

std::span<const Route> upload_routes() {
    static const Route kRoutes[] = {
        {"POST", "/api/papers/import/pdf", import_uploaded_pdf},
        {"POST", "/api/papers/import/pdf-url", import_pdf_from_url},
        {"POST", "/api/papers/import/recognize", handle_recognize_input},
        {"PUT", "/api/papers/{source_id}/pdf", handle_upload_pdf},
    };
    // The span points into the static table, so it stays valid after the return.
    return kRoutes;
}

}  // namespace norvex::server
