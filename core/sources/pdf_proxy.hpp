#pragma once

// "/pdf-proxy" of the norvex URI scheme: an arXiv PDF fetched for the viewer, tried first on
// the public mirror of the arXiv dataset when the URL names an explicit version.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvex::core {

struct ProxyLimits {
    // Until the upstream answer's head has arrived, mirror attempt included (then 504).
    std::chrono::milliseconds total{30'000};
    std::chrono::milliseconds mirror{8'000};
    uint64_t max_bytes = 104'857'600;
};

// Status 200 with the PDF bytes, or a status alone: 400 for a URL outside the arXiv hosts,
// 502 for a failed fetch or a failing answer, 413 for a body over the limit, 504 when the time
// ran out.
struct ProxyAnswer {
    int status = 200;
    std::string body;
};

ProxyAnswer serve_pdf_proxy(const std::string& url, const ProxyLimits& limits = {});

// The mirror's URL for an arXiv PDF URL with an explicit version ("…/pdf/2401.00001v2" or
// "…/pdf/hep-th/9901001v1.pdf"); none for any other URL.
std::optional<std::string> arxiv_mirror_url(std::string_view url);

}  // namespace norvex::core
