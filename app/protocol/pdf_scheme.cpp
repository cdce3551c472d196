/*
 * Turns custom-scheme requests into responses that carry a PDF, read from a stored file or
 * obtained through a proxy callback. Each request is reduced to one path segment, which selects
 * the route, and a query, which supplies its parameters. The handler does this parsing on the pool
 * it is given, answers stored files there, and passes proxy fetches to a pool of its own, so slow
 * fetches do not hold the shared threads. A shared counter limits how many proxy requests are
 * admitted, and a stop flag turns away those that have not started fetching.
 */
#include "app/protocol/pdf_scheme.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/files.hpp"
#include "base/rt.hpp"
#include "core/service/app_db.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "core/storage/queries/versions.hpp"

namespace norvex::app {

namespace {

// The path of a URI: what follows the authority, up to the query or fragment; "/" when none.
std::string_view uri_path(std::string_view uri) {
    auto end = uri.find_first_of("?#");
    std::string_view head = uri.substr(0, end);
    auto scheme_end = head.find("://");
    if (scheme_end != std::string_view::npos) {
        head.remove_prefix(scheme_end + 3);
        auto slash = head.find('/');
        head = slash == std::string_view::npos ? std::string_view{} : head.substr(slash);
    }
    return head.empty() ? std::string_view("/") : head;
}

std::string_view uri_query(std::string_view uri) {
    auto q = uri.find('?');
    if (q == std::string_view::npos) return {};
    auto rest = uri.substr(q + 1);
    return rest.substr(0, rest.find('#'));
}

// Splitting comes before decoding, so an encoded slash stays inside its segment: "/a%2Fb" gives
// the single segment "a/b". Empty pieces are dropped, so "//pdf/" gives just "pdf".
std::vector<std::string> split_segments(std::string_view path) {
    std::vector<std::string> out;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto piece = path.substr(0, slash);
        if (!piece.empty()) out.push_back(base::percent_decode_lossy(piece));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

}  // namespace

// The first match wins and names are compared undecoded. "id=" yields an empty string, while a
// bare "id" counts as absent. Text without a '?' has no parameters.
std::optional<std::string> scheme_query_param(std::string_view text, std::string_view name) {
    auto q = text.find('?');
    std::string_view query = q == std::string_view::npos ? std::string_view{} : text.substr(q + 1);
    while (true) {
        auto amp = query.find('&');
        auto piece = query.substr(0, amp);
        auto eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == name)
            return base::percent_decode_lossy(piece.substr(eq + 1));
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

std::optional<std::int64_t> parse_pdf_version(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        // Tests for overflow before multiplying, since signed overflow is undefined. With v at
        // 922337203685477580, a final digit 7 just reaches the maximum and passes, while 8 lowers
        // the limit to 922337203685477579 and is refused.
        if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    if (v < 1) return std::nullopt;
    return v;
}

shell::SchemeResponse pdf_scheme_response(std::string bytes) {
    return {200,
            {{"Access-Control-Allow-Origin", "*"}, {"Content-Type", "application/pdf"}, {"Content-Disposition", "inline"}},
            std::move(bytes)};
}

// The allow-origin header is sent on failures too, because without it a cross-origin fetch sees a
// network error instead of the status.
shell::SchemeResponse status_only_response(int status) { return {status, {{"Access-Control-Allow-Origin", "*"}}, {}}; }

namespace {

// The form a request asks for: its one path segment and its query (with the leading '?').
struct SchemeForm {
    std::string segment;  // empty unless the path has exactly one segment
    std::string query;
};

SchemeForm scheme_form(const shell::SchemeRequest& request) {
    auto segments = split_segments(uri_path(request.uri));
    SchemeForm form;
    if (segments.size() == 1) form.segment = std::move(segments[0]);
    // The query is read from the URI text after its first '?', fragment excluded.
    form.query = fmt::format("?{}", uri_query(request.uri));
    return form;
}

shell::SchemeResponse serve_stored_pdf(const std::string& query, const PdfSchemeServices& services) {
    auto id = scheme_query_param(query, "id");
    if (!id) return status_only_response(400);
    std::optional<std::int64_t> version;
    // A malformed version is refused, not treated as absent, so the lookup never receives "no
    // version" for a request that named one.
    if (auto v = scheme_query_param(query, "version")) {
        version = parse_pdf_version(*v);
        if (!version) return status_only_response(400);
    }
    std::optional<std::filesystem::path> file;
    try {
        file = services.lookup ? services.lookup(*id, version) : std::nullopt;
    } catch (const std::exception&) {
        file.reset();
    }
    if (!file) return status_only_response(404);
    // The file can disappear between lookup and read, so a failed read is also answered with 404.
    try {
        return pdf_scheme_response(base::read_file(*file));
    } catch (const std::exception&) {
        return status_only_response(404);
    }
}

}  // namespace

// The returned callable keeps a reference to db, which must outlive it, but owns its copy of
// pdf_dir.
PdfLookup store_pdf_lookup(core::AppDb& db, std::filesystem::path pdf_dir) {
    return [&db, pdf_dir = std::move(pdf_dir)](const std::string& id,
                                               std::optional<std::int64_t> version) -> std::optional<std::filesystem::path> {
        auto loc = core::with_app_db(db, [&](base::sql::Connection& conn) {
            return core::get_pdf_for_version(conn, id, version);
        });
        if (!loc) return std::nullopt;
        // The store names its files after the paper's own source id, which the lookup has
        // resolved from whatever form the page used.
        return core::pdf_file_path(pdf_dir, loc->source_id, loc->version, loc->pdf_path);
    };
}

shell::SchemeResponse serve_pdf_scheme(const shell::SchemeRequest& request, const PdfSchemeServices& services) {
    const SchemeForm form = scheme_form(request);
    if (form.segment == "pdf") return serve_stored_pdf(form.query, services);
    // Calls the proxy on the calling thread with the full timeout. Requests from PdfSchemeHandler
    // don't reach this branch, as it diverts them to submit_proxy under the same condition.
    if (form.segment == "pdf-proxy" && services.proxy) {
        auto url = scheme_query_param(form.query, "url");
        if (!url) return status_only_response(400);
        return services.proxy(*url, kProxyTimeout);
    }
    return status_only_response(404);
}

PdfSchemeHandler::PdfSchemeHandler(base::rt::WorkerPool& pool, PdfSchemeServices services, ProxyBounds bounds)
    : pool_(pool),
      services_(std::move(services)),
      bounds_(bounds),
      proxy_pool_(std::make_unique<base::rt::WorkerPool>(bounds.threads)) {}

PdfSchemeHandler::~PdfSchemeHandler() {
    // The flag is set before the pool goes, so queued jobs answer 503 instead of starting a fetch.
    // Resetting the pool here keeps the members its jobs use alive meanwhile.
    stop();
    proxy_pool_.reset();
}

// Does not interrupt a fetch already running, and stored PDFs are still served.
void PdfSchemeHandler::stop() { stopping_ = true; }

void PdfSchemeHandler::operator()(shell::SchemeRequest request, shell::SchemeResponder responder) {
    pool_.post([this, request = std::move(request), responder = std::move(responder)] {
        SchemeForm form = scheme_form(request);
        if (form.segment == "pdf-proxy" && services_.proxy) {
            auto url = scheme_query_param(form.query, "url");
            if (!url) return responder.complete(status_only_response(400));
            return submit_proxy(std::move(*url), responder);
        }
        responder.complete(serve_pdf_scheme(request, services_));
    });
}

void PdfSchemeHandler::submit_proxy(std::string url, shell::SchemeResponder responder) {
    if (stopping_) return responder.complete(status_only_response(503));
    // Reserving the slot and reading the old count in one atomic step keeps two callers from both
    // taking the last place. With 2 threads and 3 waiting, old counts 0 to 4 are admitted; a sixth
    // request sees 5, gives its slot back and gets 503.
    if (proxies_.fetch_add(1) >= bounds_.threads + bounds_.waiting) {
        --proxies_;
        return responder.complete(status_only_response(503));
    }
    const auto queued = std::chrono::steady_clock::now();
    proxy_pool_->post([this, url = std::move(url), responder = std::move(responder), queued] {
        // Releases the slot on every way out of the job, after the responder has been completed.
        struct Leave {
            std::atomic<std::size_t>& n;
            ~Leave() { --n; }
        } leave{proxies_};
        if (stopping_) return responder.complete(status_only_response(503));
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - queued);
        // Time spent queued counts against the total: with a total of 30 s and 12 s waited, the
        // fetch gets 18 s.
        if (waited >= bounds_.total) return responder.complete(status_only_response(504));
        shell::SchemeResponse r;
        try {
            r = services_.proxy(url, bounds_.total - waited);
        } catch (const std::exception&) {
            r = status_only_response(502);
        }
        responder.complete(std::move(r));
    });
}

}  // namespace norvex::app
