#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/ipc.hpp"
#include "base/rt.hpp"

namespace norvex::app {

// Finds the stored PDF of a paper version: the version's stored path when that file exists,
// else the store's default file for the version, else none (also for a missing paper or a
// failed lookup).
using PdfLookup = std::function<std::optional<std::filesystem::path>(const std::string& source_id,
                                                                      std::optional<std::int64_t> version)>;

// Answers "/pdf-proxy"; absent until the metadata sources provide the fetch.
using PdfProxy = std::function<shell::SchemeResponse(const std::string& url)>;

struct PdfSchemeServices {
    PdfLookup lookup;
    PdfProxy proxy;
};

// The first value of `name` in a query (the text after the first '?'): keys compared byte for
// byte, the value percent-decoded ('+' stays '+'); pieces without '=' are skipped.
std::optional<std::string> scheme_query_param(std::string_view uri_or_query, std::string_view name);

// "/pdf" version parameter: decimal, optional '+', at least 1, fits 64 bits.
std::optional<std::int64_t> parse_pdf_version(std::string_view text);

shell::SchemeResponse pdf_scheme_response(std::string bytes);
shell::SchemeResponse status_only_response(int status);

// Computes the answer of one scheme request.
shell::SchemeResponse serve_pdf_scheme(const shell::SchemeRequest& request, const PdfSchemeServices& services);

// Moves the request onto the worker pool and returns at once.
void spawn_scheme_request(base::rt::WorkerPool& pool, const PdfSchemeServices& services, shell::SchemeRequest request,
                          shell::SchemeResponder responder);

}  // namespace norvex::app
