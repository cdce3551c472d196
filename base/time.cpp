/*
 * Turns date and time text into UTC time points and time points back into text. The parsers move a
 * Scanner over the input, collect raw numbers in Fields, and pass them to make_date or
 * make_timestamp, which check the ranges before building a value. Three parsers end in finish,
 * which refuses leftover text and hands out the first recorded reason; parse_rfc2822 checks the
 * end itself and gives no reason. The formatters that print a time of day first split the instant
 * into a calendar date and a time within that day.
 */
#include "base/time.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace norvex::base {

namespace {

using namespace std::chrono;

// Callers receive these texts through `reason` and the tests compare them word for word, so
// rewording one changes visible behaviour.
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooLong = "trailing input";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kImpossible = "no possible date and time matching input";

// A cursor over the input. It holds a view, so the text must outlive it. The readers return false
// on failure, which lets callers chain them with && and stop at the first one that fails.
struct Scanner {
    std::string_view s;
    size_t pos = 0;
    const char* error = nullptr;

    // The first reason wins, so a later failure cannot hide the original cause. Returning false
    // lets a reader record the reason and give up in one statement.
    bool fail(const char* why) {
        if (error == nullptr) error = why;
        return false;
    }
    bool at_end() const { return pos >= s.size(); }

    // Reads between min and max digits.
    bool number(size_t min, size_t max, int64_t& out) {
        size_t start = pos;
        out = 0;
        // Stopping at `max` digits also bounds the value: the largest `max` used here is 9, far
        // below what 64 bits hold.
        while (pos < s.size() && pos - start < max && s[pos] >= '0' && s[pos] <= '9') {
            out = out * 10 + (s[pos] - '0');
            ++pos;
        }
        // With min 4, "24" is too short because the text ends there, while "24-01" is invalid
        // because another character stands where a digit was due.
        if (pos - start < min) return fail(at_end() ? kTooShort : kInvalid);
        return true;
    }
    bool literal(char c) {
        if (at_end()) return fail(kTooShort);
        if (s[pos] != c) return fail(kInvalid);
        ++pos;
        return true;
    }
    void skip_space() {
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) ++pos;
    }
    // An optional ".digits" fraction; digits beyond nanoseconds are read and dropped.
    bool fraction(int64_t& nanos) {
        nanos = 0;
        if (at_end() || s[pos] != '.') return true;
        ++pos;
        size_t start = pos;
        // The first digit counts 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000. After
        // nine digits the integer division brings the scale to 0, and further digits add nothing.
        int64_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        // A dot must be followed by at least one digit.
        if (pos == start) return fail(at_end() ? kTooShort : kInvalid);
        return true;
    }
};

// Raw numbers as read, not yet checked against the calendar. The zero defaults matter: a part the
// text leaves out, such as the seconds in parse_rfc2822, counts as zero.
struct Fields {
    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
};

// `year_min` and `fixed` are the least digits accepted. parse_rfc3339 passes 4 and 2, the other
// callers 1 and 1, so "2024-1-5" reads as a date for them but not for RFC 3339.
bool read_date(Scanner& sc, Fields& f, size_t year_min, size_t fixed) {
    return sc.number(year_min, 4, f.year) && sc.literal('-') && sc.number(fixed, 2, f.month) &&
           sc.literal('-') && sc.number(fixed, 2, f.day);
}

bool read_time(Scanner& sc, Fields& f, size_t fixed) {
    return sc.number(fixed, 2, f.hour) && sc.literal(':') && sc.number(fixed, 2, f.minute) &&
           sc.literal(':') && sc.number(fixed, 2, f.second) && sc.fraction(f.nanos);
}

std::optional<Date> make_date(Scanner& sc, const Fields& f) {
    // Two checks give two reasons: month 13 is out of range here, whereas 30 February passes and
    // is caught by ok() below as an impossible date.
    if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31) {
        sc.fail(kOutOfRange);
        return std::nullopt;
    }
    year_month_day ymd{year{static_cast<int>(f.year)}, month{static_cast<unsigned>(f.month)},
                       day{static_cast<unsigned>(f.day)}};
    if (!ymd.ok()) {
        sc.fail(kImpossible);
        return std::nullopt;
    }
    return sys_days{ymd};
}

std::optional<Timestamp> make_timestamp(Scanner& sc, const Fields& f) {
    auto d = make_date(sc, f);
    if (!d) return std::nullopt;
    // A time stamp counts nanoseconds in 64 bits: about 292 years either side of 1970.
    constexpr int64_t kLastDay = std::numeric_limits<int64_t>::max() / (int64_t{86400} * 1'000'000'000) - 1;
    // kLastDay is 106751 - 1 = 106750 days, which makes 2262-04-10 the last day accepted. The
    // spare day leaves room for the time of day added below. The comparison is made in days,
    // before the conversion to nanoseconds that would overflow.
    if (d->time_since_epoch().count() > kLastDay || d->time_since_epoch().count() < -kLastDay) {
        sc.fail(kOutOfRange);
        return std::nullopt;
    }
    // Second 60 is refused here, which is why parse_rfc2822 changes it to 59 before it calls this
    // function.
    if (f.hour > 23 || f.minute > 59 || f.second > 59) {
        sc.fail(kOutOfRange);
        return std::nullopt;
    }
    return Timestamp{*d} + hours{f.hour} + minutes{f.minute} + seconds{f.second} + nanoseconds{f.nanos};
}

// The last step of the parsers that report a reason. `reason` may be null, and it is left
// untouched on success.
template <typename T>
std::optional<T> finish(Scanner& sc, std::optional<T> value, std::string* reason) {
    // A complete value with text behind it is refused: parse_date on "2024-01-05 10:00:00" reads a
    // good date, stops at the blank and ends up with "trailing input".
    if (value && !sc.at_end()) {
        sc.fail(kTooLong);
        value.reset();
    }
    if (!value && reason != nullptr) *reason = sc.error != nullptr ? sc.error : kInvalid;
    return value;
}

// Expects the part below one second. It picks the shortest of three widths that loses nothing:
// 250,000,000 gives ".250", 1000 gives ".000001" and 7 gives ".000000007".
std::string fraction_text(nanoseconds ns) {
    auto n = ns.count();
    if (n == 0) return "";
    if (n % 1000000 == 0) return fmt::format(".{:03}", n / 1000000);
    if (n % 1000 == 0) return fmt::format(".{:06}", n / 1000);
    return fmt::format(".{:09}", n);
}

struct Split {
    year_month_day ymd;
    hh_mm_ss<nanoseconds> tod;
};

Split split(Timestamp t) {
    // floor rather than a cast, because a cast rounds towards zero. One nanosecond before 1970
    // must fall on 1969-12-31 at 23:59:59.999999999, not on 1970-01-01 with a negative time of
    // day.
    auto days = floor<std::chrono::days>(t);
    return {year_month_day{days}, hh_mm_ss<nanoseconds>{t - days}};
}

std::string date_text(const year_month_day& ymd) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

// Folding white space and (possibly nested) comments.
void skip_cfws(Scanner& sc) {
    // Parentheses nest, so the depth is counted, and ordinary characters are skipped as long as it
    // is above zero.
    int depth = 0;
    while (!sc.at_end()) {
        char c = sc.s[sc.pos];
        if (c == '(') {
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if (c == '\\' && depth > 0 && sc.pos + 1 < sc.s.size()) {
            // Together with the step at the end of the loop this passes the backslash and the
            // character after it, so an escaped ")" does not close the comment.
            ++sc.pos;
        } else if (depth == 0 && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            return;
        }
        ++sc.pos;
    }
}

// The index of a three-letter name, compared without ASCII case.
int name_index(Scanner& sc, const char* const* names, int count) {
    // Keeps the indexing below inside the text when fewer than three characters are left.
    if (sc.s.size() - sc.pos < 3) return -1;
    for (int i = 0; i < count; ++i) {
        bool same = true;
        for (size_t k = 0; k < 3; ++k) {
            char a = sc.s[sc.pos + k];
            if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
            // Folding is applied to the input alone, so the names in the table must be lower-case.
            same = same && a == names[i][k];
        }
        if (same) {
            // The cursor moves on a match and stays put otherwise. Just three letters are taken,
            // so "Friday," leaves "day," behind and the caller's test for the comma fails.
            sc.pos += 3;
            return i;
        }
    }
    return -1;
}

// Zone offset in minutes east of UTC.
bool read_zone(Scanner& sc, int64_t& offset) {
    if (sc.at_end()) return false;
    char c = sc.s[sc.pos];
    if (c == '+' || c == '-') {
        ++sc.pos;
        int64_t hhmm = 0;
        size_t start = sc.pos;
        if (!sc.number(4, 4, hhmm) || sc.pos - start != 4) return false;
        // "+0130" is read as the number 130, which splits into 1 hour and 30 minutes, that is 90;
        // with a minus sign it becomes -90.
        int64_t h = hhmm / 100, m = hhmm % 100;
        if (h > 23 || m > 59) return false;
        offset = (h * 60 + m) * (c == '-' ? -1 : 1);
        return true;
    }
    size_t start = sc.pos;
    while (!sc.at_end() && ((sc.s[sc.pos] >= 'A' && sc.s[sc.pos] <= 'Z') || (sc.s[sc.pos] >= 'a' && sc.s[sc.pos] <= 'z'))) {
        ++sc.pos;
    }
    std::string name;
    // An upper-case copy, so that "gmt" matches the table too.
    for (size_t i = start; i < sc.pos; ++i) {
        char a = sc.s[i];
        name.push_back(a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a);
    }
    struct Named {
        const char* name;
        int64_t hours;
    };
    static constexpr Named kNamed[] = {{"UT", 0},   {"GMT", 0},  {"EST", -5}, {"EDT", -4}, {"CST", -6},
                                       {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
    for (const auto& n : kNamed) {
        if (name == n.name) {
            offset = n.hours * 60;
            return true;
        }
    }
    // The military letters were defined with the wrong sign; the standard says to read them as
    // an unknown zone, that is UTC.
    if (name.size() == 1 && name != "J") {
        // "Z" is accepted here as well and needs no row in the table. "J" stands for no zone and
        // is refused, as is an empty name.
        offset = 0;
        return true;
    }
    return false;
}

}  // namespace

std::optional<Timestamp> parse_rfc2822(std::string_view text) {
    // The order matters: the index is compared with c_encoding(), which counts from Sunday as 0.
    static constexpr const char* kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    static constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                              "jul", "aug", "sep", "oct", "nov", "dec"};
    Scanner sc{text};
    Fields f;
    skip_cfws(sc);
    int weekday = -1;
    // The day name is optional, and a digit at this point means that it was left out.
    if (!sc.at_end() && !(sc.s[sc.pos] >= '0' && sc.s[sc.pos] <= '9')) {
        weekday = name_index(sc, kDays, 7);
        if (weekday < 0) return std::nullopt;
        skip_cfws(sc);
        if (!sc.literal(',')) return std::nullopt;
        skip_cfws(sc);
    }
    if (!sc.number(1, 2, f.day)) return std::nullopt;
    skip_cfws(sc);
    const int month = name_index(sc, kMonths, 12);
    if (month < 0) return std::nullopt;
    f.month = month + 1;
    skip_cfws(sc);
    size_t year_start = sc.pos;
    if (!sc.number(2, 9, f.year)) return std::nullopt;
    // The century depends on how many digits were written, not on the value: "98" becomes 1998,
    // "24" becomes 2024 and "124" also becomes 2024, while four digits stand as they are.
    const size_t year_digits = sc.pos - year_start;
    // Obsolete two- and three-digit years, as the standard says to read them.
    if (year_digits == 2) f.year += f.year < 50 ? 2000 : 1900;
    if (year_digits == 3) f.year += 1900;
    skip_cfws(sc);
    if (!sc.number(1, 2, f.hour)) return std::nullopt;
    skip_cfws(sc);
    if (!sc.literal(':')) return std::nullopt;
    skip_cfws(sc);
    if (!sc.number(1, 2, f.minute)) return std::nullopt;
    skip_cfws(sc);
    // Without a second colon the seconds keep their default of zero.
    if (!sc.at_end() && sc.s[sc.pos] == ':') {
        ++sc.pos;
        skip_cfws(sc);
        if (!sc.number(1, 2, f.second)) return std::nullopt;
    }
    skip_cfws(sc);
    int64_t offset = 0;
    if (!read_zone(sc, offset)) return std::nullopt;
    skip_cfws(sc);
    if (!sc.at_end()) return std::nullopt;
    // A leap second reads as the last second of its minute.
    if (f.second == 60) f.second = 59;
    auto t = make_timestamp(sc, f);
    if (!t) return std::nullopt;
    // The day name belongs to the sender's local date, so it is checked before the offset is taken
    // off. "Sat, 06 Jan 2024 00:30 +0200" is right although the instant falls on Friday in UTC.
    if (weekday >= 0 && std::chrono::weekday{floor<days>(*t)}.c_encoding() != static_cast<unsigned>(weekday)) {
        return std::nullopt;
    }
    return *t - minutes{offset};
}

std::optional<Date> parse_date(std::string_view text, std::string* reason) {
    Scanner sc{text};
    Fields f;
    std::optional<Date> d;
    if (read_date(sc, f, 1, 1)) d = make_date(sc, f);
    return finish(sc, d, reason);
}

std::optional<Timestamp> parse_naive_timestamp(std::string_view text, std::string* reason) {
    Scanner sc{text};
    Fields f;
    std::optional<Timestamp> t;
    if (read_date(sc, f, 1, 1)) {
        // A "T" is not skipped here, so the hour then finds no digit and the text is refused as
        // invalid.
        sc.skip_space();
        if (read_time(sc, f, 1)) t = make_timestamp(sc, f);
    }
    return finish(sc, t, reason);
}

std::optional<Timestamp> parse_rfc3339(std::string_view text, std::string* reason) {
    Scanner sc{text};
    Fields f;
    std::optional<Timestamp> t;
    auto separator = [&] {
        if (sc.at_end()) return sc.fail(kTooShort);
        char c = sc.s[sc.pos];
        if (c != 'T' && c != 't' && c != ' ') return sc.fail(kInvalid);
        ++sc.pos;
        return true;
    };
    if (read_date(sc, f, 4, 2) && separator() && read_time(sc, f, 2)) {
        int64_t offset_minutes = 0;
        bool ok = false;
        // The zone is required, so a text that ends right after the time counts as too short.
        if (sc.at_end()) {
            sc.fail(kTooShort);
        } else if (char c = sc.s[sc.pos]; c == 'Z' || c == 'z') {
            ++sc.pos;
            ok = true;
        } else if (c == '+' || c == '-') {
            ++sc.pos;
            int64_t h = 0, m = 0;
            if (sc.number(2, 2, h) && sc.literal(':') && sc.number(2, 2, m)) {
                if (h > 23 || m > 59) {
                    sc.fail(kOutOfRange);
                } else {
                    offset_minutes = (h * 60 + m) * (c == '-' ? -1 : 1);
                    ok = true;
                }
            }
        } else {
            sc.fail(kInvalid);
        }
        if (ok) {
            t = make_timestamp(sc, f);
            // Offsets count east of UTC and are therefore subtracted: 12:20:30+02:00 becomes
            // 10:20:30, and 00:10:00-01:30 becomes 01:40:00.
            if (t) *t -= minutes{offset_minutes};
        }
    }
    return finish(sc, t, reason);
}

std::string format_date(Date d) {
    return date_text(year_month_day{d});
}

std::string format_sql_timestamp(Timestamp t) {
    // The fraction is dropped, not rounded, so 23:59:59 with 999 ns stays in the same second.
    auto [ymd, tod] = split(t);
    return fmt::format("{} {:02}:{:02}:{:02}", date_text(ymd), tod.hours().count(), tod.minutes().count(),
                       tod.seconds().count());
}

std::string format_utc_timestamp(Timestamp t) {
    auto [ymd, tod] = split(t);
    return fmt::format("{}T{:02}:{:02}:{:02}{}", date_text(ymd), tod.hours().count(), tod.minutes().count(),
                       tod.seconds().count(), fraction_text(tod.subseconds()));
}

std::string format_rfc3339(Timestamp t) {
    return format_utc_timestamp(t) + "Z";
}

std::string format_file_stamp(Timestamp t) {
    // Fixed widths from year to second make names with four-digit years sort in time order, and
    // there is no colon, which Windows does not allow in file names.
    auto [ymd, tod] = split(t);
    return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                       tod.minutes().count(), tod.seconds().count());
}

Timestamp utc_now() {
    // The tick of system_clock differs between platforms, so it is converted to the nanoseconds of
    // Timestamp.
    return time_point_cast<nanoseconds>(system_clock::now());
}

}  // namespace norvex::base
