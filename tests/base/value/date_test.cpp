/*
 * Checks the ISO 8601 formatter and parser, and the conversions between dates and seconds counted
 * from 1970 or 2001. Formatting drops fractions of a second, and parsing accepts one strict layout
 * with either Z or a numeric offset. Unparsable text and seconds outside the clock's range come
 * back as nullopt, not as exceptions. The utc helper builds the expected dates from calendar
 * fields, without going through the parser.
 */
#include "base/value/date.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace std::chrono;

// Adds the time of day to the midnight of the given day. The fields are not validated, so callers
// must pass a real calendar date.
base::Date utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return base::Date{sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s}};
}

TEST(ISO8601Test, FormatsWholeSecondsInUTCTruncatingFractions) {
    EXPECT_EQ(base::formatISO8601(utc(2025, 3, 1, 9, 30, 5)), "2025-03-01T09:30:05Z");
    EXPECT_EQ(base::formatISO8601(utc(2025, 3, 1, 9, 30, 5) + milliseconds{999}), "2025-03-01T09:30:05Z");
    EXPECT_EQ(base::formatISO8601(utc(2024, 2, 29, 23, 59, 59)), "2024-02-29T23:59:59Z");
    // Before 1970 the fraction still truncates toward the earlier second.
    EXPECT_EQ(base::formatISO8601(utc(1969, 12, 31, 23, 59, 59) + milliseconds{500}), "1969-12-31T23:59:59Z");
    EXPECT_EQ(base::formatISO8601(base::Date{}), "1970-01-01T00:00:00Z");
}

TEST(ISO8601Test, ParsesZuluAndNumericOffsets) {
    // The offset is subtracted to reach UTC, which can change the day: 00:15 at +02:00 is 22:15 on
    // the day before. 23:30 at -05:30 on 31 December is 05:00 on 1 January.
    struct Case {
        const char* text;
        base::Date expected;
    } cases[] = {
        {"2025-03-01T09:30:05Z", utc(2025, 3, 1, 9, 30, 5)},
        {"2024-02-29T12:00:00Z", utc(2024, 2, 29, 12, 0, 0)},
        {"2000-02-29T00:00:00Z", utc(2000, 2, 29, 0, 0, 0)},
        {"2025-03-01T10:30:05+01:00", utc(2025, 3, 1, 9, 30, 5)},
        {"2025-03-01T00:15:00+02:00", utc(2025, 2, 28, 22, 15, 0)},
        {"2024-12-31T23:30:00-05:30", utc(2025, 1, 1, 5, 0, 0)},
        {"2025-03-01T09:30:05+00:00", utc(2025, 3, 1, 9, 30, 5)},
    };
    for (const auto& c : cases) {
        auto parsed = base::parseISO8601(c.text);
        // Stops the test here on a failed parse, since the next line dereferences the optional.
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

TEST(ISO8601Test, RejectsEverythingElse) {
    // Most rows differ from an accepted form in one respect, so each pins one rule. The century
    // row is the counterpart of 2000-02-29 above, which is accepted because 2000 is divisible by
    // 400.
    const char* cases[] = {
        "",
        "2025-03-01T09:30:05.123Z",  // fractional seconds
        "2025-03-01T09:30:05.0Z",
        "2025-03-01T09:30:05",   // no zone
        "2025-03-01 09:30:05Z",  // space separator
        "2025-03-01t09:30:05z",  // lower case
        "2023-02-29T00:00:00Z",  // not a leap year
        "1900-02-29T00:00:00Z",  // century, not a leap year
        "2025-13-01T00:00:00Z",
        "2025-00-10T00:00:00Z",
        "2025-04-31T00:00:00Z",
        "2025-03-01T24:00:00Z",
        "2025-03-01T23:60:00Z",
        "2025-03-01T23:59:60Z",
        "2025-03-01T09:30:05+0100",  // offset without colon
        "2025-03-01T09:30:05+01",
        "2025-03-01T09:30:05+24:00",
        "2025-03-01T09:30:05Z ",  // trailing text
        "25-03-01T09:30:05Z",
        "2025-3-01T09:30:05Z",
        "garbage",
        "2025-03-01",
    };
    for (const char* text : cases) EXPECT_EQ(base::parseISO8601(text), std::nullopt) << text;
}

TEST(ReferenceDateTest, SecondsSince2001AndBack) {
    EXPECT_EQ(base::timeIntervalSinceReferenceDate(utc(2001, 1, 1, 0, 0, 0)), 0.0);
    EXPECT_EQ(base::timeIntervalSinceReferenceDate(utc(2000, 12, 31, 23, 59, 0)), -60.0);
    // Quarters and halves have exact binary forms, so these doubles can be compared with plain
    // equality.
    EXPECT_EQ(base::timeIntervalSinceReferenceDate(utc(2025, 3, 1, 9, 30, 5) + milliseconds{250}), 762514205.25);
    // 978307200 is the number of seconds from the 1970 epoch to the 2001 one, and the tests below
    // use it to shift between them.
    EXPECT_EQ(base::timeIntervalSince1970(utc(2001, 1, 1, 0, 0, 0)), 978307200.0);

    auto back = base::dateFromTimeIntervalSinceReferenceDate(762514205.25);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, utc(2025, 3, 1, 9, 30, 5) + milliseconds{250});
    auto negative = base::dateFromTimeIntervalSinceReferenceDate(-0.5);
    ASSERT_TRUE(negative);
    // Half a second before the 2001 epoch lies in the last second of 2000.
    EXPECT_EQ(*negative, utc(2000, 12, 31, 23, 59, 59) + milliseconds{500});

    // Neither infinity nor NaN has a date, and 1e300 is finite but far outside the range.
    EXPECT_EQ(base::dateFromTimeIntervalSinceReferenceDate(std::numeric_limits<double>::infinity()), std::nullopt);
    EXPECT_EQ(base::dateFromTimeIntervalSinceReferenceDate(std::nan("")), std::nullopt);
    EXPECT_EQ(base::dateFromTimeIntervalSinceReferenceDate(1e300), std::nullopt);
}

TEST(ReferenceDateTest, BothEpochsShareTheClockRange) {
    // The clock reaches about 292 years either side of 1970, whichever epoch
    // the seconds count from.
    EXPECT_EQ(base::dateFromTimeIntervalSince1970(978307200.5), base::dateFromTimeIntervalSinceReferenceDate(0.5));
    EXPECT_EQ(base::dateFromTimeIntervalSince1970(-0.25), base::Date{} - milliseconds{250});
    // 292 years are about 9.2e9 seconds, so 9.0e9 fits on either side and 9.3e9 does not.
    EXPECT_TRUE(base::dateFromTimeIntervalSince1970(9.0e9));
    EXPECT_TRUE(base::dateFromTimeIntervalSince1970(-9.0e9));
    EXPECT_EQ(base::dateFromTimeIntervalSince1970(9.3e9), std::nullopt);
    EXPECT_TRUE(base::dateFromTimeIntervalSinceReferenceDate(9.0e9 - 978307200.0));
    // The argument is about -9.98e9, beyond the limit by itself, yet it denotes -9.0e9 from 1970
    // and must be accepted. The range therefore applies after the shift to 1970.
    EXPECT_TRUE(base::dateFromTimeIntervalSinceReferenceDate(-9.0e9 - 978307200.0));
    // The reverse case: about 8.32e9 looks small enough, but it denotes 9.3e9 from 1970 and must
    // be refused.
    EXPECT_EQ(base::dateFromTimeIntervalSinceReferenceDate(9.3e9 - 978307200.0), std::nullopt);
    const auto far = base::dateFromTimeIntervalSinceReferenceDate(-9.0e9 - 978307200.0);
    ASSERT_TRUE(far);
    EXPECT_EQ(base::timeIntervalSince1970(*far), -9.0e9);
}

}  // namespace
