/*
 * Recognises arXiv ids, strips schemes and DOI addresses, and checks a URL's host against a list
 * of allowed names. The id tests work on views of the text, cutting off the version first and then
 * checking what is left. check_url_allowed leaves the splitting and normalising to parse_url and
 * reports each refusal as a BadRequest.
 */
#include "core/formats/identifiers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/error/service_error.hpp"
#include "core/formats/url.hpp"

namespace norvex::core {

namespace {

// True for an empty text, so callers check the length themselves.
bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A "v" followed by at least one character, all digits.
bool is_version_suffix(std::string_view after_v) {
    return !after_v.empty() && all_digits(after_v);
}

bool is_new_style(std::string_view text) {
    std::string_view base = text;
    if (auto v = text.find('v'); v != std::string_view::npos) {
        if (!is_version_suffix(text.substr(v + 1))) return false;
        base = text.substr(0, v);
    }
    auto dot = base.find('.');
    // Also rejects a text without a dot, since npos is not 4. Past this line the base has at least
    // five characters, which the substr(5) below needs.
    if (dot != 4 || !all_digits(base.substr(0, 4))) return false;
    auto number = base.substr(5);
    return (number.size() == 4 || number.size() == 5) && all_digits(number);
}

bool is_old_style(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view archive = text.substr(0, slash);
    std::string_view number = text.substr(slash + 1);
    if (auto dot = archive.rfind('.'); dot != std::string_view::npos) {
        std::string_view sub = archive.substr(dot + 1);
        // Removes a subject class of two capitals, so "math.GT" becomes "math". For "math.gt" the
        // dot stays in the archive and the letter check below rejects it.
        if (sub.size() == 2 && std::all_of(sub.begin(), sub.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
            archive = archive.substr(0, dot);
        }
    }
    if (archive.empty() ||
        !std::all_of(archive.begin(), archive.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; })) {
        return false;
    }
    if (auto v = number.find('v'); v != std::string_view::npos) {
        if (!is_version_suffix(number.substr(v + 1))) return false;
        number = number.substr(0, v);
    }
    return number.size() == 7 && all_digits(number);
}

constexpr std::string_view kDoiPrefixes[] = {
    "https://doi.org/",
    "http://doi.org/",
    "https://dx.doi.org/",
    "http://dx.doi.org/",
};

}  // namespace

bool is_arxiv_id(std::string_view text) {
    return is_new_style(text) || is_old_style(text);
}

std::string strip_id_scheme(std::string_view id) {
    // Cuts at the first colon: "doi:10.1/a:b" gives "10.1/a:b", and "local:" gives an empty
    // string.
    auto colon = id.find(':');
    return std::string(colon == std::string_view::npos ? id : id.substr(colon + 1));
}

std::string strip_doi_url(std::string_view doi) {
    std::string_view t = base::trim(doi);
    for (auto prefix : kDoiPrefixes) {
        if (t.substr(0, prefix.size()) == prefix) return std::string(t.substr(prefix.size()));
    }
    return std::string(t);
}

void check_url_allowed(std::string_view url, const std::vector<std::string>& allowed) {
    std::string reason;
    auto parsed = parse_url(url, &reason);
    if (!parsed) throw ServiceError(ServiceError::BadRequest, fmt::format("invalid url {}: {}", url, reason));
    if (!parsed->host) throw ServiceError(ServiceError::BadRequest, fmt::format("url has no host: {}", url));
    const std::string& host = *parsed->host;
    for (const auto& entry : allowed) {
        if (host == entry) return;
        if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
            host[host.size() - entry.size() - 1] == '.') {
            return;
        }
    }
    throw ServiceError(ServiceError::BadRequest,
                       fmt::format("host {} is not in the allowlist {}", host, base::debug_list(allowed)));
}

}  // namespace norvex::core
