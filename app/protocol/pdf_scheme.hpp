#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/ipc/ipc.hpp"
#include "base/rt.hpp"

namespace norvex::core {
class AppDb;
}

namespace norvex::app {

// Finds the stored PDF of a paper version: the version's stored path when that file exists,
// else the store's default file for the version, else none (also for a missing paper or a
// failed lookup).
using PdfLookup = std::function<std::optional<std::filesystem::path>(const std::string& source_id,
                                                                      std::optional<std::int64_t> version)>;

// Answers "/pdf-proxy" for `url` within `budget` (what is left of the request's time limit).
using PdfProxy = std::function<shell::SchemeResponse(const std::string& url, std::chrono::milliseconds budget)>;

struct PdfSchemeServices {
    PdfLookup lookup;
    PdfProxy proxy;
};

// The lookup on the library: the version through the database handle, the file by the PDF
// store's rules (which never leave `pdf_dir`). The handle must outlive the lookup.
PdfLookup store_pdf_lookup(core::AppDb& db, std::filesystem::path pdf_dir);

// The first value of `name` in a query (the text after the first '?'): keys compared byte for
// byte, the value percent-decoded ('+' stays '+'); pieces without '=' are skipped.
std::optional<std::string> scheme_query_param(std::string_view uri_or_query, std::string_view name);

// "/pdf" version parameter: decimal, optional '+', at least 1, fits 64 bits.
std::optional<std::int64_t> parse_pdf_version(std::string_view text);

shell::SchemeResponse pdf_scheme_response(std::string bytes);
shell::SchemeResponse status_only_response(int status);

// The whole time a proxy request may take once its URL is read.
inline constexpr std::chrono::milliseconds kProxyTimeout{30'000};

// Computes the answer of one scheme request on the calling thread.
shell::SchemeResponse serve_pdf_scheme(const shell::SchemeRequest& request, const PdfSchemeServices& services);

// The registered handler of the scheme. It only hands the request to a worker and returns.
// Stored PDFs are answered on the shared worker pool; proxy requests, which wait on the
// network for up to their time limit, run on threads of their own with a bounded queue, so
// they can never occupy the workers that commands and the other schemes need. A proxy
// request that finds the queue full is answered 503 at once; time spent waiting in the queue
// counts against its limit.
struct ProxyBounds {
    std::size_t threads = 4;
    std::size_t waiting = 16;
    std::chrono::milliseconds total = kProxyTimeout;
};

class PdfSchemeHandler {
public:
    PdfSchemeHandler(base::rt::WorkerPool& pool, PdfSchemeServices services, ProxyBounds bounds = {});
    // Stops, then waits for the proxy fetches that are running.
    ~PdfSchemeHandler();
    PdfSchemeHandler(const PdfSchemeHandler&) = delete;
    PdfSchemeHandler& operator=(const PdfSchemeHandler&) = delete;

    void operator()(shell::SchemeRequest request, shell::SchemeResponder responder);

    // From now on proxy requests that have not started are answered 503 without a fetch.
    void stop();

private:
    void submit_proxy(std::string url, shell::SchemeResponder responder);

    base::rt::WorkerPool& pool_;
    PdfSchemeServices services_;
    ProxyBounds bounds_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> proxies_{0};  // running and waiting
    std::unique_ptr<base::rt::WorkerPool> proxy_pool_;
};

}  // namespace norvex::app
