#pragma once

// How the application behaves towards arXiv: requests at least 7 seconds apart inside the
// process and, through marker files in the data directory, across processes; a 60-second
// back-off after HTTP 429 and a one-hour stop after HTTP 403; a User-Agent that names the
// application and the user's contact address.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/http.hpp"
#include "base/rt.hpp"
#include "base/time.hpp"
#include "core/error/service_error.hpp"

namespace norvex::core {

using SteadyTime = std::chrono::steady_clock::time_point;
using Wait = std::chrono::nanoseconds;

inline constexpr std::chrono::seconds kArxivPacing{7};
inline constexpr uint64_t kLastRequestWindow = 7;
inline constexpr uint64_t kRatelimitWindow = 60;
inline constexpr uint64_t kUaBlockWindow = 3600;

// The clock every politeness wait and marker time uses; the process clock unless a test set
// another. Setting one also empties the pacing slot, whose instants belong to the old clock.
base::rt::Clock& politeness_clock();
void set_politeness_clock(base::rt::Clock& clock);

// slot := the later of the stored instant and now (now when none is stored); stores slot + 7 s
// and returns slot.
SteadyTime reserve_request_slot(std::optional<SteadyTime>& next_slot, SteadyTime now);

// Waits until a paced arXiv request may start, then records it in `.arxiv_last_request`: takes
// the next 7-second slot of the process (the lock is never held while waiting), sleeps until
// it, then sleeps for what is left of another process's last request.
void wait_for_request_slot(const std::filesystem::path& data_dir);

// The rest of the window since the time stored in the marker file: present when that time is
// not in the future and at most `window_secs` old. Missing or unreadable files, and texts that
// are not RFC 3339 times, give none.
std::optional<Wait> arxiv_marker_active(const std::filesystem::path& file, uint64_t window_secs,
                                        base::Timestamp now);
std::optional<Wait> arxiv_last_request_remaining(const std::filesystem::path& data_dir,
                                                 base::Timestamp now);
std::optional<Wait> arxiv_ratelimit_active(const std::filesystem::path& data_dir,
                                           base::Timestamp now);
std::optional<Wait> arxiv_ua_block_active(const std::filesystem::path& data_dir,
                                          base::Timestamp now);

// Writes the current time of the politeness clock into the marker, creating the data directory
// first. Best effort: every failure is ignored.
void write_arxiv_last_request_marker(const std::filesystem::path& data_dir);
void write_arxiv_ratelimit_marker(const std::filesystem::path& data_dir);
void write_arxiv_ua_block_marker(const std::filesystem::path& data_dir);

// The RFC 3339 form the markers hold: zero offset written "+00:00", a fraction only when the
// time has one.
std::string format_marker_time(base::Timestamp t);

ServiceError arxiv_ua_blocked_error();
// From the start of a 429 answer's body.
ServiceError arxiv_ratelimit_error(std::string_view body_start);

// Whether the failure is arXiv's rate limit. Decided by the kind of error, not by its text,
// which may hold "429" inside an identifier.
bool is_rate_limit_error(const ServiceError& e);

// "norVex/1.0 (mailto:<contact>)" with the contact cut to printable ASCII and trimmed, or
// "norVex/1.0" when nothing is left.
std::string default_user_agent(std::string_view contact);

// The User-Agent an arXiv request sets: none when the caller sends its own or no contact is
// configured (the client's default then applies).
std::optional<std::string> user_agent_for_request(std::string_view contact,
                                                  const base::http::Headers& caller_headers);

// True when the URL's host is the arXiv site domain or one of its subdomains.
bool is_arxiv_url(std::string_view url);

// The URL moved onto the arXiv export API host. BadRequest "invalid url {}: {}" or "cannot set
// host {}: {}".
std::string with_arxiv_export_host(std::string_view url);

// Every "/pdf/" replaced by "/src/".
std::string pdf_url_to_src_url(std::string_view url);

// The archive file name for a source download: the URL's last path piece with every character
// other than letters, digits, "-", "." and "_" replaced by "_", then "." and the extension.
std::string sanitize_path_component(std::string_view url, std::string_view extension);

}  // namespace norvex::core
