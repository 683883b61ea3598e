// Say-as reading: one table of content, interpret-as and format against the
// words, grouped by rule.

#include <gtest/gtest.h>

#include "ossavin/tts/say_as_interpreter.h"

namespace ossavin {
namespace {

// Runs tables of content, interpret-as and optional format through SayAsInterpreter::interpret and
// compares the spoken words. Each test groups the rows of one kind of reading and hands them to
// expectAll, which calls the interpreter once per row. Many rows fix the fallback: content that
// does not fit the requested reading comes back exactly as written, blanks included. Rows are
// independent of each other, so new ones can go in any position.
struct Case {
    const char* content;
    const char* interpretAs;
    std::optional<std::string> format;
    const char* expected;
};

// A mismatch does not stop the loop, so one run reports every wrong row, each labelled with its
// content, interpret-as and format.
void expectAll(std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.interpretAs, c.format), c.expected)
            << "\"" << c.content << "\" as " << c.interpretAs << " " << c.format.value_or("");
    }
}

// Case and outer blanks of interpret-as do not matter: "Cardinal " and "NUMBER" read alike. An
// unknown value returns " 7 " with its blanks, while "digits" speaks only the digit.
TEST(SayAsInterpreterTest, DispatchByInterpretAs) {
    expectAll({
        {"42", "Cardinal ", {}, "forty-two"},
        {"42", "NUMBER", {}, "forty-two"},
        {"AB", "spell-out", {}, "A B"},
        {" 7 ", "digits", {}, "seven"},
        {" 7 ", "unknown", {}, " 7 "},
    });
}

// The whole part is read as one number and the digits after the point one by one, so 1,234.05 ends
// in "point zero five". A minus counts only in front, which leaves "1-2" alone. Twenty nines do
// not fit in 64 bits and stay as written.
TEST(SayAsInterpreterTest, Cardinals) {
    expectAll({
        {"1,234", "cardinal", {}, "one thousand two hundred thirty-four"},
        {"-5", "cardinal", {}, "minus five"},
        {"1-2", "cardinal", {}, "1-2"},
        {"abc", "cardinal", {}, "abc"},
        {"99999999999999999999", "cardinal", {}, "99999999999999999999"},
        // A decimal point reads as "point" and the digits after it.
        {"3.5", "cardinal", {}, "three point five"},
        {"1,234.05", "cardinal", {}, "one thousand two hundred thirty-four point zero five"},
        {"-0.25", "cardinal", {}, "minus zero point two five"},
        {"-.5", "cardinal", {}, "minus zero point five"},
        {".5", "cardinal", {}, "zero point five"},
        {"7.", "cardinal", {}, "seven"},
        {"1.2.3", "cardinal", {}, "1.2.3"},
        // Only a group separator before three digits may stand inside a number.
        {"1e5", "cardinal", {}, "1e5"},
        {"1,5", "cardinal", {}, "1,5"},
        {"1,2345", "cardinal", {}, "1,2345"},
        {"12,345,678", "cardinal", {}, "twelve million three hundred forty-five thousand six hundred seventy-eight"},
        {"1 000", "cardinal", {}, "one thousand"},
        {"$5", "cardinal", {}, "five"},
    });
}

// Only the last word takes the ordinal form: 101 ends in "first", but 111 ends in "eleventh". A
// suffix already written, as in "21st", is dropped before reading.
TEST(SayAsInterpreterTest, Ordinals) {
    expectAll({
        {"12", "ordinal", {}, "twelfth"},
        {"21st", "ordinal", {}, "twenty-first"},
        {"22", "ordinal", {}, "twenty-second"},
        {"23", "ordinal", {}, "twenty-third"},
        {"25", "ordinal", {}, "twenty-fifth"},
        {"28", "ordinal", {}, "twenty-eighth"},
        {"29", "ordinal", {}, "twenty-ninth"},
        {"24", "ordinal", {}, "twenty-fourth"},
        {"40", "ordinal", {}, "fortieth"},
        {"100", "ordinal", {}, "one hundredth"},
        {"101", "ordinal", {}, "one hundred first"},
        {"111", "ordinal", {}, "one hundred eleventh"},
        {"112", "ordinal", {}, "one hundred twelfth"},
        {"113", "ordinal", {}, "one hundred thirteenth"},
        {"0", "ordinal", {}, "zeroth"},
        {"first", "ordinal", {}, "first"},
    });
}

// Four-digit years are split into pairs, 1984 into 19 and 84, with "oh" before a single digit and
// "hundred" for 00. 2000 and 2001 are read as plain numbers, as are 999 and 10000. For
// "characters" the blank in "a b" is itself a character between two separators, hence three
// blanks.
TEST(SayAsInterpreterTest, YearsDigitsTelephoneCharacters) {
    expectAll({
        {"2000", "year", {}, "two thousand"},
        {"2001", "year", {}, "two thousand one"},
        {"2010", "year", {}, "twenty ten"},
        {"1984", "year", {}, "nineteen eighty-four"},
        {"1905", "year", {}, "nineteen oh five"},
        {"1900", "year", {}, "nineteen hundred"},
        {"1000", "year", {}, "ten hundred"},
        {"999", "year", {}, "nine hundred ninety-nine"},
        {"10000", "year", {}, "ten thousand"},
        {" abc ", "year", {}, " abc "},
        {"1a2b3", "digits", {}, "one two three"},
        {"none", "digits", {}, ""},
        {"+1 (555) 010-9999", "telephone", {}, "one five five five zero one zero nine nine nine nine"},
        {"A.B", "characters", {}, "A . B"},
        {"a b", "characters", {}, "a   b"},
    });
}

// Without a format the fields are taken as month, day, year, so 2024-03-15 fails on its month and
// stays as written. The format also sets the spoken order, and its letters must match the number
// of fields: "3/15" is not read as "mdy".
TEST(SayAsInterpreterTest, Dates) {
    expectAll({
        {"12/25/2023", "date", {}, "December twenty-fifth twenty twenty-three"},
        {"2024-03-15", "date", {}, "2024-03-15"},
        {"2024-03-15", "date", "ymd", "twenty twenty-four March fifteenth"},
        {"15.03.2024", "date", "DMY", "fifteenth March twenty twenty-four"},
        {"3/15", "date", "md", "March fifteenth"},
        {"13", "date", "m", "13"},
        {"7", "date", "m", "July"},
        {"3/15", "date", "mdy", "3/15"},
        {"3/15", "date", "nonsense", "3/15"},
        {"no digits", "date", {}, "no digits"},
        // A run of digits of any script is one field; this one is not a number.
        {"1\uFF13/25/2023", "date", {}, "1\uFF13/25/2023"},
    });
}

// Seconds in a clock time are not spoken: 10:30:15 gives "ten thirty". With quote marks, the
// digits directly before ' are minutes and those before " are seconds, so "1:5'" reads only the 5.
TEST(SayAsInterpreterTest, TimesAndDurations) {
    expectAll({
        {"12:00", "time", {}, "twelve o'clock"},
        {"9:05", "time", {}, "nine oh five"},
        {"10:30:15", "time", {}, "ten thirty"},
        {"14:30", "time", {}, "fourteen thirty"},
        {"5'30\"", "time", {}, "five minutes thirty seconds"},
        {"1'1\"", "time", {}, "one minute one second"},
        {"1:5'", "time", {}, "five minutes"},
        {"0'", "time", {}, "0'"},
        {"noon", "time", {}, "noon"},
        {"12:", "time", {}, "12:"},
    });
}

TEST(SayAsInterpreterTest, DigitRunsOfAnyLengthAreLeftAsWritten) {
    const std::string digits(std::size_t{1} << 20, '7');
    EXPECT_EQ(SayAsInterpreter::interpret(digits, "date"), digits);
    EXPECT_EQ(SayAsInterpreter::interpret(digits + "'", "time"), digits + "'");
    // The minutes can be read but the run of sevens is too large for a number, so the seconds are
    // left out and the minute is still spoken.
    EXPECT_EQ(SayAsInterpreter::interpret("1'" + digits + "\"", "time"), "one minute");
}

// Denominators 2 and 4 have their own words and the others use the ordinal, made plural when the
// numerator is not one: 3/8 gives "three eighths". A whole part may be joined by a blank or a plus
// sign. A zero denominator or a second slash leaves the content as written.
TEST(SayAsInterpreterTest, Fractions) {
    expectAll({
        {"1/2", "fraction", {}, "one half"},
        {"3/2", "fraction", {}, "three halves"},
        {"3/4", "fraction", {}, "three quarters"},
        {"1 1/2", "fraction", {}, "one and one half"},
        {"2+3/8", "fraction", {}, "two and three eighths"},
        {"2/3", "fraction", {}, "two thirds"},
        {"1/8", "fraction", {}, "one eighth"},
        {"3/1", "fraction", {}, "three firsts"},
        {"5/0", "fraction", {}, "5/0"},
        {"1/2/3", "fraction", {}, "1/2/3"},
    });
}

}  // namespace
}  // namespace ossavin
