/*
 * Puts the rules for arXiv traffic around a shared HTTP client. get_with_policy hands the client
 * three hooks per hop: the allow-list check, the steps before sending and the steps after
 * receiving. Those steps share state through marker files in the data directory, where a 403 or
 * 429 seen by one call holds back later ones. Without a data directory only the contact User-Agent
 * remains of the arXiv steps. Callers that follow redirects themselves can call the two arXiv
 * steps directly, in that order around each request.
 */
#include "core/sources/http_policy.hpp"

#include "base/text.hpp"
#include "core/config/config.hpp"
#include "core/formats/identifiers.hpp"
#include "core/sources/arxiv_politeness.hpp"

namespace norvex::core {
namespace {

// Named in the User-Agent so that services can tell where the traffic comes from.
constexpr const char* kRepositoryUrl = "https://git.norvex.invalid/norvex";

}  // namespace

const base::http::Client& init_shared_http_client() {
    // Initialised once even when several threads arrive together, since C++ guards function-local
    // statics. The settings can't be changed after that.
    static const base::http::Client client([] {
        base::http::ClientSettings s;
        s.default_user_agent = std::string("norVex/0.6.0 (+") + kRepositoryUrl + ")";
        s.connect_timeout = std::chrono::seconds(10);
        s.total_timeout = std::chrono::seconds(30);
        s.stall_timeout = std::chrono::seconds(30);
        return s;
    }());
    return client;
}

ServiceError to_service_error(const base::http::HttpError& e) {
    switch (e.kind()) {
        case base::http::HttpErrorKind::BadUrl:
        case base::http::HttpErrorKind::HostNotAllowed:
            return ServiceError(ServiceError::BadRequest, e.what());
        default:
            return ServiceError(ServiceError::Upstream, e.what());
    }
}

base::http::Headers arxiv_before_send(const std::string& url,
                                      const std::optional<std::filesystem::path>& data_dir,
                                      const base::http::Headers& caller_headers) {
    // The empty result adds nothing, so other hosts never get the contact User-Agent from here.
    if (!is_arxiv_url(url)) return {};
    if (data_dir) {
        base::rt::Clock& clock = politeness_clock();
        auto now = [&] {
            return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.system_now());
        };
        // The block is tested before any waiting, so a blocked call fails at once instead of
        // sleeping first.
        if (arxiv_ua_block_active(*data_dir, now())) throw arxiv_ua_blocked_error();
        // The rest of a rate limit is slept off rather than reported; the request slot is taken
        // only afterwards, so the pacing counts from the real time of sending.
        if (std::optional<Wait> rest = arxiv_ratelimit_active(*data_dir, now())) {
            base::rt::sleep_for(clock, {}, *rest);
        }
        wait_for_request_slot(*data_dir);
    }
    // Read on every hop, so a contact saved in Settings meanwhile applies at once.
    if (std::optional<std::string> ua =
            user_agent_for_request(read_env_setting("ARXIV_MAILTO"), caller_headers)) {
        return {{"User-Agent", *ua}};
    }
    return {};
}

void arxiv_after_receive(const std::string& url,
                         const std::optional<std::filesystem::path>& data_dir,
                         base::http::Response& response) {
    if (!data_dir || !is_arxiv_url(url)) return;
    if (response.status() == 403) {
        // Written before the throw, so that the next call finds the block in arxiv_before_send and
        // sends nothing.
        write_arxiv_ua_block_marker(*data_dir);
        throw arxiv_ua_blocked_error();
    }
    if (response.status() == 429) read_ratelimit_response(response, *data_dir);
}

void read_ratelimit_response(base::http::Response& response,
                             const std::filesystem::path& data_dir) {
    // The marker comes first, so it is in place even if reading the body fails.
    write_arxiv_ratelimit_marker(data_dir);
    constexpr std::size_t kKeep = 1024;
    std::string start;
    try {
        // Each read asks only for what is still missing from the 1024 bytes: after 1000 bytes, at
        // most 24 more. A read of 0 means the body ended.
        while (start.size() < kKeep && response.read_some(start, kKeep - start.size()) > 0) {
        }
    } catch (const base::http::HttpError&) {
        // The message works from what arrived before the failure.
    }
    // The cut at 1024 bytes can fall inside a multi-byte character, so decoding must tolerate
    // broken UTF-8.
    throw arxiv_ratelimit_error(base::decode_utf8_lossy(start));
}

base::http::Response get_with_policy(const std::string& url,
                                     const std::vector<std::string>& allowed_hosts,
                                     const base::http::Headers& headers,
                                     const std::optional<std::filesystem::path>& data_dir,
                                     const GetLimits& limits) {
    base::http::RequestOptions options;
    options.headers = headers;
    options.allowed_hosts = allowed_hosts;
    options.time_bound = limits.time_bound;
    options.deadline = limits.deadline;
    base::http::HopHooks hooks;
    // The hooks hold references to the parameters and locals of this call, so they must not
    // outlive it.
    hooks.check = [&](const std::string& hop) { check_url_allowed(hop, allowed_hosts); };
    hooks.prepare = [&](const std::string& hop) { return arxiv_before_send(hop, data_dir, headers); };
    hooks.inspect = [&](const std::string& hop, base::http::Response& r) {
        arxiv_after_receive(hop, data_dir, r);
    };
    try {
        // Only HttpError is translated; a ServiceError thrown by an arXiv hook keeps its own kind,
        // such as ArxivUaBlocked.
        return init_shared_http_client().get_following_redirects(url, options, hooks);
    } catch (const base::http::HttpError& e) {
        throw to_service_error(e);
    }
}

base::http::Response paced_get(const std::string& url,
                               const std::vector<std::string>& allowed_hosts,
                               const base::http::Headers& headers) {
    return get_with_policy(url, allowed_hosts, headers, std::nullopt);
}

base::http::Response fetch_url(const std::string& url,
                               const std::vector<std::string>& allowed_hosts,
                               const GetLimits& limits) {
    return get_with_policy(url, allowed_hosts, {}, std::nullopt, limits);
}

}  // namespace norvex::core
