/*
 * Tests JSON on its way out by comparing complete output text, so spacing, key order, escapes and
 * number forms are all fixed here. Typed records, parsed Value trees and hand-built Node trees are
 * encoded with differing options. A Node keeps the order in which its keys were set unless sorting
 * is requested, while a Value writes its members in key order. Numbers that JSON cannot express
 * raise an EncodingError, which for a nested field carries its path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json/json.h"
#include "sample_record.h"

namespace {

using namespace std::chrono;
using base::json::DateEncodingStrategy;
using base::json::EncodeOptions;
using base::json::Node;
using json_test::Sample;

Sample makeSample() {
    Sample s;
    s.id = *base::UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    s.path = "/tmp/a b/x.wav";
    s.mode = json_test::Mode::meeting;
    s.count = 3;
    s.points = {{.start = 0.5, .end = 1.0}, {.start = 2, .end = std::nullopt}};
    // The quarter second tells the date forms apart: reference dates keep it as .25, while ISO
    // output ends at whole seconds.
    s.createdAt = base::Date{sys_days{year{2025} / 3 / 1} + hours{9} + minutes{30} + seconds{5} + milliseconds{250}};
    // Given out of order, but std::map sorts its keys, so "a" is written first even without
    // sortedKeys.
    s.settings = {{"z", "1"}, {"a", "2"}};
    return s;
}

TEST(JSONWriterTest, CompactDeclarationOrderWithEscapedSlashesAndReferenceDates) {
    // The date is 8825 days of 86400 seconds after the start of 2001, plus 34205.25 seconds into
    // the day, which makes 762514205.25.
    EXPECT_EQ(base::json::encode(makeSample()),
              R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","path":"\/tmp\/a b\/x.wav","mode":"meeting",)"
              R"("count":3,"points":[{"start":0.5,"end":1},{"start":2}],"createdAt":762514205.25,)"
              R"("settings":{"a":"2","z":"1"}})");
}

TEST(JSONWriterTest, PrettySortedUnescapedSlashesISODates) {
    EncodeOptions options{.prettyPrinted = true,
                          .sortedKeys = true,
                          .withoutEscapingSlashes = true,
                          .dateEncoding = DateEncodingStrategy::iso8601};
    // Sorting reaches nested objects too, so "end" comes before "start" within a point.
    EXPECT_EQ(base::json::encode(makeSample(), options),
              "{\n"
              "  \"count\" : 3,\n"
              "  \"createdAt\" : \"2025-03-01T09:30:05Z\",\n"
              "  \"id\" : \"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\",\n"
              "  \"mode\" : \"meeting\",\n"
              "  \"path\" : \"/tmp/a b/x.wav\",\n"
              "  \"points\" : [\n"
              "    {\n"
              "      \"end\" : 1,\n"
              "      \"start\" : 0.5\n"
              "    },\n"
              "    {\n"
              "      \"start\" : 2\n"
              "    }\n"
              "  ],\n"
              "  \"settings\" : {\n"
              "    \"a\" : \"2\",\n"
              "    \"z\" : \"1\"\n"
              "  }\n"
              "}");
}

TEST(JSONWriterTest, CompactSortedAndPrettyDeclarationOrder) {
    Node node = Node::makeObject();
    node.set("b", Node::makeNumber("1"));
    node.set("a", Node::makeArray());
    node.set("c", Node::makeObject());
    EXPECT_EQ(base::json::serialize(node, {.sortedKeys = true}), R"({"a":[],"b":1,"c":{}})");
    // An empty container still takes a line break after the opening bracket and another before the
    // closing one, which leaves a blank line between them.
    EXPECT_EQ(base::json::serialize(node, {.prettyPrinted = true}),
              "{\n  \"b\" : 1,\n  \"a\" : [\n\n  ],\n  \"c\" : {\n\n  }\n}");
    EXPECT_EQ(base::json::serialize(Node::makeArray(), {.prettyPrinted = true}), "[\n\n]");
    EXPECT_EQ(base::json::serialize(Node::makeString("x"), {.prettyPrinted = true}), "\"x\"");
}

TEST(JSONWriterTest, KeyWrittenTwiceKeepsFirstPlaceAndLastValue) {
    Node node = Node::makeObject();
    // The writer fills the node directly, so it can be serialized straight after the last call.
    base::json::ObjectWriter w(node, {});
    w.encode("a", 1);
    w.encode("b", 2);
    w.encode("a", 3);
    EXPECT_EQ(base::json::serialize(node, {}), R"({"a":3,"b":2})");
}

TEST(JSONWriterTest, SortedKeysCompareDigitRunsByValueAndLettersWithoutCase) {
    Node node = Node::makeObject();
    for (const char* key : {"b", "a10", "a2", "B", "ab", "aC", "ac", "a02", "_x", "outputs", "outputURL"})
        node.set(key, Node::makeNull());
    // The digits in a02 and a2 count as 2 and so come before a10. Where keys are otherwise equal,
    // as with aC and ac, the capital goes first. Ignoring case puts outputs before outputURL, the
    // reverse of plain byte order.
    EXPECT_EQ(base::json::serialize(node, {.sortedKeys = true}),
              R"({"_x":null,"a02":null,"a2":null,"a10":null,"ab":null,"aC":null,"ac":null,)"
              R"("B":null,"b":null,"outputs":null,"outputURL":null})");
}

TEST(JSONWriterTest, NumbersAsThePlatformEncoderWritesThem) {
    // Digits are kept to what is needed to read the same double back. Plain notation holds for
    // 2^54 and gives way to an exponent at 2^55; at the small end 0.0001 is plain and 1e-5 is not.
    // Exponents have a sign and at least two digits, and negative zero keeps its sign.
    struct Case {
        double value;
        const char* json;
    } cases[] = {
        {1.0, "1"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {48000.0, "48000"},
        {1e20, "1e+20"},
        {1e-5, "1e-05"},
        {0.0001, "0.0001"},
        {123.456, "123.456"},
        {-0.0, "-0"},
        {0.0, "0"},
        {1e16, "10000000000000000"},
        {0x1.0p54, "18014398509481984"},
        {0x1.0p55, "3.602879701896397e+16"},
        {1.0 / 3.0, "0.3333333333333333"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::json::encode(c.value), c.json) << c.json;

    // Floats are written at their own precision. Widened to double first, 0.1f would come out as
    // 0.10000000149011612.
    EXPECT_EQ(base::json::encode(0.1f), "0.1");
    EXPECT_EQ(base::json::encode(1e8f), "1e+08");
    EXPECT_EQ(base::json::encode(16777216.0f), "16777216");
    EXPECT_EQ(base::json::encode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(base::json::encode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    // In an array an empty optional becomes null, since leaving it out would shift the elements
    // after it.
    EXPECT_EQ(base::json::encode(std::vector<std::optional<int>>{1, std::nullopt}), "[1,null]");
}

TEST(JSONWriterTest, NonFiniteNumbersAreRefusedWithTheirPath) {
    Sample s = makeSample();
    // This end was empty in the sample, so the only non-finite number in the record is at
    // points[1].end.
    s.points[1].end = std::numeric_limits<double>::infinity();
    try {
        base::json::encode(s);
        FAIL() << "expected EncodingError";
    } catch (const base::json::EncodingError& e) {
        EXPECT_EQ(base::json::describeCodingPath(e.codingPath()), "points[1].end");
        EXPECT_EQ(e.debugDescription(), "Unable to encode Double.inf directly in JSON.");
        EXPECT_EQ(e.domain(), "Base.JSONEncodingError");
    }
    EXPECT_THROW(base::json::encode(std::nan("")), base::json::EncodingError);
    EXPECT_THROW(base::json::encode(-std::numeric_limits<float>::infinity()), base::json::EncodingError);
    // A hand-built tree can hold a NaN that parsing would not produce, so encoding has to refuse
    // it here as well.
    base::json::Value raw = base::json::Value::Object{{"x", base::json::Value::floating(std::nan(""))}};
    EXPECT_THROW(base::json::encode(raw), base::json::EncodingError);
}

// Ill-formed input yields one U+FFFD per bad byte: one for the lone 80, two for E2 82, three for
// ED A0 80. Those literals are split because a following b or c would be read as part of the hex
// escape.
TEST(JSONWriterTest, StringEscapes) {
    std::string text = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f \xC3\xA9 \xF0\x9F\x8E\xA4";
    EXPECT_EQ(base::json::encode(text),
              "\"q\\\"b\\\\s\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xC3\xA9 \xF0\x9F\x8E\xA4\"");
    EXPECT_EQ(base::json::encode(std::string("a/b"), {.withoutEscapingSlashes = true}), "\"a/b\"");
    // On request DEL and the C1 controls are escaped too; U+00A0 and the
    // rest of Latin-1 stay as they are.
    EXPECT_EQ(base::json::encode(std::string("\x7f\xC2\x80\xC2\x9B[31m\xC2\x9F\xC2\xA0\xC3\xA9\x1b"),
                                 {.escapingAllControlCharacters = true}),
              "\"\\u007f\\u0080\\u009b[31m\\u009f\xC2\xA0\xC3\xA9\\u001b\"");
    // Invalid UTF-8 (a lone continuation byte, a truncated sequence, an
    // encoded surrogate) is replaced, never written raw.
    EXPECT_EQ(base::json::encode(std::string("a\x80"
                                             "b\xE2\x82"
                                             "c\xED\xA0\x80")),
              "\"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD"
              "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(JSONWriterTest, RawValuesAndOrderedValuesKeepTheirStructure) {
    auto parsed = base::json::parse(R"({"b":[1,2.5,"x/y",null,true],"a":{}})");
    EXPECT_EQ(base::json::encode(parsed), R"({"a":{},"b":[1,2.5,"x\/y",null,true]})");
    base::json::Node features = base::json::Node::makeArray();
    // Number nodes hold text, so 0.5 and 1 are written as given.
    features.items = {base::json::Node::makeNumber("0.5"), base::json::Node::makeNumber("1")};
    base::json::Node ordered = base::json::Node::makeObject();
    ordered.set("mel_features", features);
    ordered.set("count", base::json::Node::makeNumber("2"));
    EXPECT_EQ(base::json::encode(ordered, {.prettyPrinted = true}),
              "{\n  \"mel_features\" : [\n    0.5,\n    1\n  ],\n  \"count\" : 2\n}");
}

}  // namespace
