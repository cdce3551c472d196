#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace norvex::base {

using Date = std::chrono::sys_days;
// A UTC instant with nanosecond resolution (a zone-less time stamp is always meant as UTC).
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// The parsers below report why a text was refused with one of these reasons: "premature end
// of input", "input contains invalid characters", "trailing input", "input is out of range",
// "no possible date and time matching input".

// "%Y-%m-%d".
std::optional<Date> parse_date(std::string_view text, std::string* reason = nullptr);

// "%Y-%m-%d %H:%M:%S%.f": date, white space, time, an optional fraction after a dot.
std::optional<Timestamp> parse_naive_timestamp(std::string_view text, std::string* reason = nullptr);

// RFC 3339: date, "T" (or "t" or a blank), time, optional fraction, and "Z" or an offset
// "+HH:MM"/"-HH:MM" (required). The result is the instant in UTC.
std::optional<Timestamp> parse_rfc3339(std::string_view text, std::string* reason = nullptr);

// RFC 2822 (the date of mail headers and RSS): an optional day name and comma, day, month
// name, year, hours:minutes with optional seconds, and a numeric zone "+HHMM"/"-HHMM" of less
// than a day or one of the obsolete zone names; comments and folding white space are allowed
// where the standard allows them. A day name that does not match the date is refused. The
// result is the instant in UTC.
std::optional<Timestamp> parse_rfc2822(std::string_view text);

// "%Y-%m-%d".
std::string format_date(Date d);
// "%Y-%m-%d %H:%M:%S", SQLite's datetime('now') form.
std::string format_sql_timestamp(Timestamp t);
// "%Y-%m-%dT%H:%M:%S%.f": the fraction with 3, 6 or 9 digits as needed, none when zero.
std::string format_utc_timestamp(Timestamp t);
// RFC 3339 in UTC with "Z", fraction as in format_utc_timestamp.
std::string format_rfc3339(Timestamp t);
// "%Y%m%d-%H%M%S", for file names.
std::string format_file_stamp(Timestamp t);

Timestamp utc_now();

}  // namespace norvex::base
