/*
 * Checks the date and time parsers and formatters against instants built straight from calendar
 * numbers. Refused texts are checked too, and where a parser reports a reason, its exact wording
 * is compared. The cases cover the edges: leap days, the limits of a 64-bit nanosecond count,
 * offsets on both sides of UTC, and fractions of different lengths. The tests share no state and
 * can run in any order.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

namespace {

using namespace norvex::base;
using namespace std::chrono;

// Builds the expected instant without the parsers, so that a parsing mistake cannot appear on both
// sides of a comparison. It checks nothing, so the numbers must form a real date and time.
Timestamp at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int64_t ns = 0) {
    return Timestamp{sys_days{year{y} / month{m} / day{d}}} + hours{hh} + minutes{mm} + seconds{ss} +
           nanoseconds{ns};
}

TEST(Time, ParseDate) {
    EXPECT_EQ(parse_date("2024-02-29"), sys_days{year{2024} / 2 / 29});
    // A Date counts whole days and reaches year 1 with ease, whereas a Timestamp would refuse this
    // year.
    EXPECT_EQ(parse_date("0001-01-01"), sys_days{year{1} / 1 / 1});
    struct Case {
        const char* text;
        const char* reason;
    };
    // One case for each of the five reasons. "2024-02-30" passes the simple limits and fails the
    // calendar, "2024-01" ends where the second hyphen is due, and "yesterday" has no digit for
    // the year.
    for (const Case& c : {Case{"2024-02-30", "no possible date and time matching input"},
                          Case{"2024-13-01", "input is out of range"},
                          Case{"2024-01-05 10:00:00", "trailing input"},
                          Case{"2024-01", "premature end of input"},
                          Case{"yesterday", "input contains invalid characters"}}) {
        std::string reason;
        EXPECT_FALSE(parse_date(c.text, &reason)) << c.text;
        EXPECT_EQ(reason, c.reason) << c.text;
    }
}

TEST(Time, ParseTimestamps) {
    EXPECT_EQ(parse_naive_timestamp("2024-01-05 10:20:30"), at(2024, 1, 5, 10, 20, 30));
    // The fraction is read by place value: ".25" is 250,000,000 ns, not 25.
    EXPECT_EQ(parse_naive_timestamp("2024-01-05 10:20:30.25"), at(2024, 1, 5, 10, 20, 30, 250000000));
    std::string reason;
    EXPECT_FALSE(parse_naive_timestamp("2024-01-05T10:20:30", &reason));
    EXPECT_EQ(reason, "input contains invalid characters");
    EXPECT_FALSE(parse_naive_timestamp("2024-01-05 24:00:00", &reason));
    EXPECT_EQ(reason, "input is out of range");
    // Past what 64 bits of nanoseconds hold (years 1677 to 2262): refused, never wrapped round.
    for (const char* far : {"2999-01-01 00:00:00", "1500-06-01 00:00:00", "9999-12-31 23:59:59"}) {
        // The check just above leaves the same text in `reason`, so without this reset a parser
        // that failed to set it would still pass.
        reason.clear();
        EXPECT_FALSE(parse_naive_timestamp(far, &reason)) << far;
        EXPECT_EQ(reason, "input is out of range") << far;
        EXPECT_FALSE(parse_rfc3339(std::string(far) + "Z")) << far;
    }
    // Close to the upper limit but still accepted, since the last day allowed is 2262-04-10.
    EXPECT_EQ(parse_naive_timestamp("2262-01-01 00:00:00"), at(2262, 1, 1, 0, 0, 0));

    EXPECT_EQ(parse_rfc3339("2024-01-05T12:20:30+02:00"), at(2024, 1, 5, 10, 20, 30));
    // A lower-case "t", half a second and a negative offset: 00:10 plus 1:30 gives 01:40 UTC.
    EXPECT_EQ(parse_rfc3339("2024-01-05t00:10:00.5-01:30"), at(2024, 1, 5, 1, 40, 0, 500000000));
    EXPECT_EQ(parse_rfc3339("2024-01-05 10:20:30Z"), at(2024, 1, 5, 10, 20, 30));
    // The first text ends where the separator is due and the second where the zone is due. The
    // third has a character after a complete value, and the last has two year digits where four
    // are required.
    for (auto [text, why] : {std::pair{"2024-01-05", "premature end of input"},
                             std::pair{"2024-01-05T10:20:30", "premature end of input"},
                             std::pair{"2024-01-05T10:20:30Zx", "trailing input"},
                             std::pair{"24-01-05T10:20:30Z", "input contains invalid characters"}}) {
        EXPECT_FALSE(parse_rfc3339(text, &reason)) << text;
        EXPECT_EQ(reason, why) << text;
    }
}

TEST(Time, Formats) {
    EXPECT_EQ(format_utc_timestamp(at(2024, 1, 5, 10, 2, 3)), "2024-01-05T10:02:03");
    // The fraction is padded to 3, 6 or 9 digits, whichever is the shortest that keeps the value,
    // so 250 ms keeps its trailing zero.
    EXPECT_EQ(format_utc_timestamp(at(2024, 1, 5, 10, 2, 3, 250000000)), "2024-01-05T10:02:03.250");
    EXPECT_EQ(format_utc_timestamp(at(2024, 1, 5, 10, 2, 3, 1000)), "2024-01-05T10:02:03.000001");
    EXPECT_EQ(format_utc_timestamp(at(2024, 1, 5, 10, 2, 3, 7)), "2024-01-05T10:02:03.000000007");
    // The 999 ns are cut off; rounding up would have moved the result into the year 2000.
    EXPECT_EQ(format_sql_timestamp(at(1999, 12, 31, 23, 59, 59, 999)), "1999-12-31 23:59:59");
    EXPECT_EQ(format_file_stamp(at(2026, 3, 4, 5, 6, 7)), "20260304-050607");
    EXPECT_EQ(format_date(sys_days{year{1} / 1 / 1}), "0001-01-01");
    EXPECT_EQ(format_rfc3339(at(2024, 1, 5, 10, 2, 3)), "2024-01-05T10:02:03Z");
    // what the store writes, it reads back
    auto t = at(2024, 6, 1, 0, 0, 0, 123456000);
    std::string text = format_utc_timestamp(t);
    // Index 10 is the "T" after the ten characters of the date. parse_naive_timestamp takes white
    // space there, so the letter is replaced before the text is read back.
    text[10] = ' ';
    EXPECT_EQ(parse_naive_timestamp(text), t);
}

}  // namespace

namespace {

using namespace norvex::base;
using namespace std::chrono;

TEST(Time, ParseRfc2822) {
    // Hides the helper of the same name above and has no nanoseconds, since this format carries no
    // fraction.
    auto at = [](int y, unsigned m, unsigned d, int hh, int mm, int ss) {
        return Timestamp{sys_days{year{y} / month{m} / day{d}}} + hours{hh} + minutes{mm} + seconds{ss};
    };
    struct Case {
        const char* text;
        Timestamp want;
    };
    // "-0130" moves 12:20 to 13:50, and EST, five hours behind UTC, moves 12:20:30 to 17:20:30.
    // The years "24" and "98" fall in different centuries, a comment and a folded line stand
    // between parts, and second 60 reads as 59.
    const Case good[] = {
        {"Fri, 05 Jan 2024 12:20:30 +0200", at(2024, 1, 5, 10, 20, 30)},
        {"5 Jan 2024 12:20 -0130", at(2024, 1, 5, 13, 50, 0)},
        {"fri, 5 JAN 2024 12:20:30 GMT", at(2024, 1, 5, 12, 20, 30)},
        {"Fri, 05 Jan 2024 12:20:30 EST", at(2024, 1, 5, 17, 20, 30)},
        {"Fri, 05 Jan 24 12:20:30 Z", at(2024, 1, 5, 12, 20, 30)},
        {"  Fri (a comment) , 05 Jan 2024\r\n 12:20:30 +0000 (UTC)  ", at(2024, 1, 5, 12, 20, 30)},
        {"Thu, 31 Dec 98 23:59:60 +0000", at(1998, 12, 31, 23, 59, 59)},
    };
    for (const auto& c : good) EXPECT_EQ(parse_rfc2822(c.text), c.want) << c.text;
    // Among the refusals, 5 January 2024 was a Friday and not a Saturday, "+2400" and "+0060"
    // exceed the hour and minute limits, "+200" is one digit short, and a text without a zone is
    // incomplete.
    for (const char* bad : {"", "yesterday", "2024-01-05T10:20:30Z", "Sat, 05 Jan 2024 12:20:30 +0000",
                            "05 Jan 2024 12:20:30", "05 Jan 2024 12:20:30 +2400", "05 Jan 2024 12:20:30 +0060",
                            "05 Jan 2024 12:20:30 +200", "31 Feb 2024 12:20:30 +0000", "05 Jan 2024 25:00 +0000",
                            "05 Foo 2024 12:20 +0000", "05 Jan 2024 12:20 +0000 trailing", "05 Jan 2024 12:20 XYZ"}) {
        EXPECT_FALSE(parse_rfc2822(bad)) << bad;
    }
}

}  // namespace
