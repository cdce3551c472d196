/*
 * Answers a request for an arXiv PDF by trying the dataset mirror first and the given URL second,
 * then turns the outcome into an HTTP status. One deadline covers both attempts until a response
 * head has arrived; after that the body is bounded by its size and by stalls. The mirror URL is
 * built purely from the text of the requested URL, and any failure on the mirror leads quietly to
 * the direct fetch.
 */
#include "core/sources/pdf_proxy.hpp"

#include <algorithm>

#include "core/error/service_error.hpp"
#include "core/formats/identifiers.hpp"
#include "core/sources/endpoints.hpp"
#include "core/sources/http_policy.hpp"

namespace norvex::core {
namespace {

using Clock = std::chrono::steady_clock;

// Empty text is refused too, so a URL ending in a bare "v" has no version.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The answer of the mirror, when it has the file and answers in time.
std::optional<base::http::Response> try_mirror(const std::string& url, Clock::time_point deadline) {
    std::optional<std::string> mirror = arxiv_mirror_url(url);
    if (!mirror) return std::nullopt;
    try {
        GetLimits limits{base::http::TimeBound::Stall, deadline};
        base::http::Response r = fetch_url(*mirror, {source_endpoints().pdf_mirror_host}, limits);
        // Any other status, such as 404 for a file the mirror lacks, falls through to the empty
        // result.
        if (r.status() >= 200 && r.status() <= 299) return r;
    } catch (const ServiceError&) {
        // The mirror is only a faster road; the direct fetch follows.
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> arxiv_mirror_url(std::string_view url) {
    std::size_t at = url.find("/pdf/");
    if (at == std::string_view::npos) return std::nullopt;
    // Skips the five characters of "/pdf/".
    std::string_view rest = url.substr(at + 5);
    rest = rest.substr(0, rest.find_first_of("?#"));
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);

    std::string_view archive;
    std::string_view number = rest;
    // An old-style path such as "hep-th/9901001v1" splits into archive "hep-th" and number
    // "9901001v1"; without a slash the archive stays empty.
    if (std::size_t slash = rest.rfind('/'); slash != std::string_view::npos) {
        archive = rest.substr(0, slash);
        number = rest.substr(slash + 1);
    }
    if (number.size() >= 4 && number.substr(number.size() - 4) == ".pdf") {
        number.remove_suffix(4);
    }
    // The last "v" parts id from version: "2401.00001v2" gives "2401.00001" and "2". Without
    // digits after it there is no explicit version, so no mirror URL.
    std::size_t v = number.rfind('v');
    if (v == std::string_view::npos) return std::nullopt;
    std::string_view id = number.substr(0, v);
    std::string_view version = number.substr(v + 1);
    if (id.empty() || !all_digits(version)) return std::nullopt;

    std::string_view yymm;
    std::string folder;
    // A dot marks the new style, whose files share the folder "arxiv"; the four digits before the
    // dot name the subfolder.
    if (std::size_t dot = id.find('.'); dot != std::string_view::npos) {
        yymm = id.substr(0, dot);
        if (yymm.size() != 4 || !all_digits(yymm)) return std::nullopt;
        folder = "arxiv";
    } else {
        // The archive becomes a folder in the mirror URL, so it must be one path segment without
        // "..".
        if (archive.empty() || archive.find('/') != std::string_view::npos ||
            archive.find("..") != std::string_view::npos) {
            return std::nullopt;
        }
        if (id.size() < 4 || !all_digits(id.substr(0, 4))) return std::nullopt;
        yymm = id.substr(0, 4);
        folder = std::string(archive);
    }
    // For "hep-th/9901001v1" this appends "hep-th/pdf/9901/9901001v1.pdf" to the base.
    return source_endpoints().pdf_mirror_base + folder + "/pdf/" + std::string(yymm) + "/" +
           std::string(id) + "v" + std::string(version) + ".pdf";
}

ProxyAnswer serve_pdf_proxy(const std::string& url, const ProxyLimits& limits) {
    const Clock::time_point deadline = Clock::now() + limits.total;
    auto timed_out = [&] { return Clock::now() >= deadline; };

    std::vector<std::string> hosts = arxiv_hosts();
    std::optional<base::http::Response> upstream;
    bool arxiv = true;
    try {
        check_url_allowed(url, hosts);
    } catch (const ServiceError&) {
        // Not answered here: the mirror is skipped, and the fetch below raises the error that is
        // mapped to a status.
        arxiv = false;
    }
    // The mirror's share is cut to the total. With the default limits, a mirror that uses up its 8
    // seconds leaves 22 for the direct fetch.
    if (arxiv) upstream = try_mirror(url, std::min(deadline, Clock::now() + limits.mirror));
    if (!upstream) {
        try {
            upstream = fetch_url(url, hosts, GetLimits{base::http::TimeBound::Stall, deadline});
        } catch (const ServiceError& e) {
            // Time is checked before the error kind, so a failure after the deadline is 504
            // whatever its cause.
            if (timed_out()) return {504, {}};
            return {e.kind() == ServiceError::BadRequest ? 400 : 502, {}};
        }
    }
    if (upstream->status() < 200 || upstream->status() > 299) return {502, {}};
    // A declared length over the limit is refused before the body is read. An answer without one,
    // such as a chunked body, is caught by the cap on read_all.
    if (std::optional<uint64_t> declared = upstream->content_length();
        declared && *declared > limits.max_bytes) {
        return {413, {}};
    }
    // Past the head, a large PDF on a slow line may take long; only a stalled one is given up.
    upstream->set_deadline(std::nullopt);
    try {
        return {200, upstream->read_all(static_cast<std::size_t>(limits.max_bytes))};
    } catch (const base::http::HttpError& e) {
        if (e.kind() == base::http::HttpErrorKind::TooLarge) return {413, {}};
        return {502, {}};
    }
}

}  // namespace norvex::core
