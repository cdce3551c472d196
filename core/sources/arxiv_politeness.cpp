/*
 * Keeps requests to arXiv spaced out and holds the small rules around them: user agent, error
 * texts, host change and file names. Two mechanisms meet in wait_for_request_slot: a slot in
 * memory, guarded by a mutex, orders the threads of this process, and a marker file in the data
 * directory carries the time of the last request to other processes. Markers of the same format
 * record a rate limit and a user-agent block, and arxiv_marker_active reads back the time left.
 * Both mechanisms use politeness_clock, which set_politeness_clock can replace.
 */
#include "core/sources/arxiv_politeness.hpp"

#include <atomic>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config/data_layout.hpp"
#include "core/formats/identifiers.hpp"
#include "core/formats/url.hpp"
#include "core/sources/endpoints.hpp"

namespace norvex::core {
namespace {

// Null stands for the system clock. The pointer does not own its target, so a clock that is set
// must outlive its use here.
std::atomic<base::rt::Clock*> g_clock{nullptr};

struct Slot {
    std::mutex mutex;
    std::optional<SteadyTime> next;
};

Slot& slot() {
    static Slot s;
    return s;
}

void write_marker(const std::filesystem::path& data_dir, const char* name) {
    try {
        base::create_dirs(data_dir, 0700);
        base::Timestamp now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
            politeness_clock().system_now());
        base::write_file_atomic(data_dir / name, format_marker_time(now), 0600);
    } catch (const std::exception& e) {
        // A marker that cannot be written only weakens the pacing between processes, so the
        // request goes ahead; the failure is reported. std::exception covers the I/O errors and
        // an allocation failure, the only things the write can throw.
        base::logf("[norvex] arXiv pacing marker {} not written: {}", name, e.what());
    }
}

}  // namespace

base::rt::Clock& politeness_clock() {
    base::rt::Clock* c = g_clock.load();
    return c != nullptr ? *c : base::rt::system_clock();
}

void set_politeness_clock(base::rt::Clock& clock) {
    std::lock_guard lock(slot().mutex);
    g_clock.store(&clock);
    // A time booked on the old clock means nothing on the new one, so the clock and the slot
    // change under one lock.
    slot().next.reset();
}

// Books the next free start and moves the slot on by kArxivPacing, without waiting itself;
// wait_for_request_slot holds the lock around it. With a spacing of, say, 8 s and calls at 100,
// 101 and 102, the starts are 100, 108 and 116.
SteadyTime reserve_request_slot(std::optional<SteadyTime>& next_slot, SteadyTime now) {
    SteadyTime at = next_slot && *next_slot > now ? *next_slot : now;
    next_slot = at + kArxivPacing;
    return at;
}

void wait_for_request_slot(const std::filesystem::path& data_dir) {
    base::rt::Clock& clock = politeness_clock();
    SteadyTime now = clock.now();
    SteadyTime at;
    {
        // The lock covers the booking and not the sleep, so threads that arrive together get
        // different starts and wait side by side.
        std::lock_guard lock(slot().mutex);
        at = reserve_request_slot(slot().next, now);
    }
    if (at > now) base::rt::sleep_for(clock, {}, at - now);
    // Read after the first sleep, which has moved time on, and taken from the wall clock because
    // that is what a marker file holds.
    base::Timestamp wall =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.system_now());
    if (std::optional<Wait> rest = arxiv_last_request_remaining(data_dir, wall)) {
        base::rt::sleep_for(clock, {}, *rest);
    }
    write_arxiv_last_request_marker(data_dir);
}

// Gives the rest of the window that began at the marker's time. With a window of 60 s, a marker 20
// s old leaves 40 s, one exactly 60 s old leaves a wait of zero, and an older one gives none.
std::optional<Wait> arxiv_marker_active(const std::filesystem::path& file, uint64_t window_secs,
                                        base::Timestamp now) {
    std::string text;
    try {
        text = base::read_file(file);
    } catch (const std::system_error& e) {
        // No marker is the ordinary case: no pacing is in force. A marker that exists but
        // cannot be read counts as none too, and is reported.
        if (!base::is_not_found(e)) {
            base::logf("[norvex] arXiv pacing marker {} unreadable: {}", file.filename().string(), e.code().message());
        }
        return std::nullopt;
    }
    std::optional<base::Timestamp> at = base::parse_rfc3339(base::trim(text));
    // Text that is no time stamp counts as no marker. So does a time in the future, which a clock
    // set back can cause and which would otherwise give a wait longer than the window.
    if (!at || *at > now) return std::nullopt;
    Wait elapsed = now - *at;
    Wait window = std::chrono::seconds(window_secs);
    if (elapsed > window) return std::nullopt;
    return window - elapsed;
}

std::optional<Wait> arxiv_last_request_remaining(const std::filesystem::path& data_dir,
                                                 base::Timestamp now) {
    return arxiv_marker_active(data_dir / data_layout::kArxivLastRequestMarker, kLastRequestWindow, now);
}

std::optional<Wait> arxiv_ratelimit_active(const std::filesystem::path& data_dir,
                                           base::Timestamp now) {
    return arxiv_marker_active(data_dir / data_layout::kArxivRatelimitMarker, kRatelimitWindow, now);
}

std::optional<Wait> arxiv_ua_block_active(const std::filesystem::path& data_dir,
                                          base::Timestamp now) {
    return arxiv_marker_active(data_dir / data_layout::kArxivUaBlockMarker, kUaBlockWindow, now);
}

void write_arxiv_last_request_marker(const std::filesystem::path& data_dir) {
    write_marker(data_dir, data_layout::kArxivLastRequestMarker);
}
void write_arxiv_ratelimit_marker(const std::filesystem::path& data_dir) {
    write_marker(data_dir, data_layout::kArxivRatelimitMarker);
}
void write_arxiv_ua_block_marker(const std::filesystem::path& data_dir) {
    write_marker(data_dir, data_layout::kArxivUaBlockMarker);
}

std::string format_marker_time(base::Timestamp t) {
    std::string s = base::format_rfc3339(t);
    // Writes UTC as an offset: 2021-01-01T00:00:00Z becomes 2021-01-01T00:00:00+00:00.
    if (!s.empty() && s.back() == 'Z') {
        s.pop_back();
        s += "+00:00";
    }
    return s;
}

ServiceError arxiv_ua_blocked_error() {
    return ServiceError(
        ServiceError::ArxivUaBlocked,
        "arXiv is refusing this app's User-Agent (HTTP 403). Set your arXiv contact email in "
        "Settings; if this persists, contact arXiv support at " +
            source_endpoints().arxiv_help_page);
}

ServiceError arxiv_ratelimit_error(std::string_view body_start) {
    // The wording depends on the body but the kind does not, so arxiv_get rethrows both without a
    // retry.
    std::string text = body_start.find("Rate exceeded") != std::string_view::npos
                           ? "arXiv API is temporarily unavailable for all users, retry later. "
                           : "arXiv returned 429, rate limited; retry in 60s. ";
    text += "Setting your arXiv contact email in Settings helps arXiv tell botted traffic from "
            "real users; optional, but encouraged.";
    return ServiceError(ServiceError::ArxivRatelimit, std::move(text));
}

bool is_rate_limit_error(const ServiceError& e) { return e.kind() == ServiceError::ArxivRatelimit; }

std::string default_user_agent(std::string_view contact) {
    std::string printable;
    for (char c : contact) {
        // Drops line breaks and other bytes outside printable ASCII, which could break the header
        // line. Trimming comes afterwards, so blanks next to a dropped byte at either end go too.
        if (c >= 0x20 && c <= 0x7e) printable += c;
    }
    std::string_view kept = base::trim(printable);
    if (kept.empty()) return "norVex/1.0";
    return fmt::format("norVex/1.0 (mailto:{})", kept);
}

// None means that no User-Agent is supplied from here: the caller brought its own, in whatever
// letter case, or the contact is blank.
std::optional<std::string> user_agent_for_request(std::string_view contact,
                                                  const base::http::Headers& caller_headers) {
    for (const auto& h : caller_headers) {
        if (base::ascii_iequals(h.name, "user-agent")) return std::nullopt;
    }
    if (base::trim(contact).empty()) return std::nullopt;
    return default_user_agent(contact);
}

bool is_arxiv_url(std::string_view url) {
    try {
        check_url_allowed(url, {source_endpoints().arxiv_site_domain});
        return true;
    } catch (const ServiceError&) {
        return false;
    }
}

std::string with_arxiv_export_host(std::string_view url) {
    std::string host = source_endpoints().arxiv_export_host;
    std::string reason;
    std::optional<ParsedUrl> parsed = parse_url(url, &reason);
    if (!parsed) {
        throw ServiceError(ServiceError::BadRequest, fmt::format("invalid url {}: {}", url, reason));
    }
    if (!parsed->host) {
        throw ServiceError(ServiceError::BadRequest,
                           fmt::format("cannot set host {}: the URL cannot carry a host", host));
    }
    try {
        return base::http::replace_host(std::string(url), host);
    } catch (const base::http::HttpError& e) {
        std::string why = e.what();
        // Keeps what follows the last colon and space: "a: b: c" gives "c".
        if (auto p = why.rfind(": "); p != std::string::npos) why = why.substr(p + 2);
        throw ServiceError(ServiceError::BadRequest,
                           fmt::format("cannot set host {}: {}", host, why));
    }
}

std::string pdf_url_to_src_url(std::string_view url) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = url.find("/pdf/", start);
        if (at == std::string_view::npos) break;
        out.append(url.substr(start, at - start));
        out += "/src/";
        // Skips the five characters just replaced, so the slash that ends one match cannot begin
        // another: /pdf/pdf/ gives /src/pdf/.
        start = at + 5;
    }
    out.append(url.substr(start));
    return out;
}

// Makes a file name from what follows the last slash of the URL. a/b?c=1 with extension pdf gives
// b_c_1.pdf, and a URL that ends in a slash gives just .pdf.
std::string sanitize_path_component(std::string_view url, std::string_view extension) {
    std::size_t slash = url.rfind('/');
    std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
    std::string out;
    std::size_t pos = 0;
    while (pos < last.size()) {
        std::size_t begin = pos;
        char32_t c = base::next_code_point(last, pos);
        bool ascii_ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        // Letters and digits beyond ASCII are kept as their original bytes, while U+FFFD becomes
        // an underscore.
        bool other_ok = c >= 0x80 && c != 0xFFFD && base::is_alphanumeric(c);
        if (ascii_ok || other_ok) {
            out.append(last.substr(begin, pos - begin));
        } else {
            out += '_';
        }
    }
    out += '.';
    out.append(extension);
    return out;
}

}  // namespace norvex::core
