/*
 * Tests JSON text on its way in: into a parsed tree, into typed records, and into a stream of
 * events. Many record cases start from one valid document, which is decoded whole, sent through
 * the encoder and back, or changed in a single field so that it fails. Failures are compared by
 * kind, coding path and exact wording, so rewording a message in the library breaks tests here.
 * Text that is not JSON gives dataCorrupted under a common prefix, while sound JSON of the wrong
 * shape is reported at the field that did not fit.
 */
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/text/utf8.h"
#include "sample_record.h"

namespace {

using base::json::DateDecodingStrategy;
using base::json::DecodingError;
using json_test::Sample;
using Kind = base::json::DecodingError::Kind;

// Several tests depend on this text, and withField parses it again, so it has to stay valid JSON.
// The lower-case UUID, the escaped slashes, the null note, the second point without an end and the
// unknown members are each there for an expectation in the first test.
constexpr const char* kValid = R"({
  "id": "e621e1f8-c36c-495a-93fc-0c247a3e6e5f",
  "path": "\/tmp\/x.wav",
  "mode": "meeting",
  "count": 3,
  "note": null,
  "points": [{"start": 0.5, "end": 1}, {"start": 2, "unknown": [1, 2]}],
  "createdAt": "2025-03-01T10:30:05+01:00",
  "settings": {"a": "2"},
  "futureField": {"ignored": true}
})";

TEST(JSONReaderTest, DecodesRecordIgnoringUnknownKeysAndTreatingNullAsAbsent) {
    auto s = base::json::decode<Sample>(kValid, {.dateDecoding = DateDecodingStrategy::iso8601});
    EXPECT_EQ(s.id.uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(s.path, "/tmp/x.wav");
    EXPECT_EQ(s.mode, json_test::Mode::meeting);
    EXPECT_EQ(s.count, 3);
    // An explicit null and a missing key both end as nullopt for an optional field. For a required
    // field they differ: the failure table expects valueNotFound for null and keyNotFound for a
    // missing key.
    EXPECT_EQ(s.note, std::nullopt);
    ASSERT_EQ(s.points.size(), 2u);
    EXPECT_EQ(s.points[0].end, 1.0);
    // This point has no "end" but carries an unknown array, which the decoder has to skip whole
    // without disturbing the known fields.
    EXPECT_EQ(s.points[1].end, std::nullopt);
    // The offset is applied and then dropped: 10:30:05 at +01:00 is 09:30:05 in UTC.
    EXPECT_EQ(base::formatISO8601(s.createdAt), "2025-03-01T09:30:05Z");
    EXPECT_EQ(s.settings.at("a"), "2");
}

TEST(JSONReaderTest, RoundTripsThroughEveryWriterForm) {
    auto s = base::json::decode<Sample>(kValid, {.dateDecoding = DateDecodingStrategy::iso8601});
    // A quote, a slash and a line break have to be escaped on writing and restored on reading, so
    // a mistake on one side alone shows up as a changed note.
    s.note = "a \"quoted\" / note\n";
    // Two layouts, two key orders and two date forms give eight round trips.
    for (bool pretty : {false, true}) {
        for (bool sorted : {false, true}) {
            for (auto dates :
                 {base::json::DateEncodingStrategy::iso8601, base::json::DateEncodingStrategy::deferredToDate}) {
                std::string text =
                    base::json::encode(s, {.prettyPrinted = pretty, .sortedKeys = sorted, .dateEncoding = dates});
                // The text does not say which date form it uses, so the decoder must be told the
                // one the encoder used. The ISO form carries whole seconds; createdAt has no
                // fraction here, so equality holds for both forms.
                auto back =
                    base::json::decode<Sample>(text, {.dateDecoding = dates == base::json::DateEncodingStrategy::iso8601
                                                                          ? DateDecodingStrategy::iso8601
                                                                          : DateDecodingStrategy::deferredToDate});
                EXPECT_EQ(back, s) << text;
            }
        }
    }
}

struct FailureCase {
    const char* name;
    std::string json;
    Kind kind;
    // Empty when the error belongs to the top-level object. A missing key is reported at the
    // object that lacks it, so a point without "start" gives "points[1]" and not
    // "points[1].start".
    const char* path;
    const char* description;
};

// Returns kValid with one top-level member replaced or, for an empty value, removed. The value is
// JSON text and not a plain string: "3" puts in a number, while a string needs its own quotes
// inside.
std::string withField(const std::string& field, const std::string& value) {
    auto v = base::json::parse(kValid);
    // Empty text is not valid JSON, so it can mark removal without clashing with a real value.
    if (value.empty())
        v.asObject().erase(field);
    else
        v.asObject()[field] = base::json::parse(value);
    // The number cases rely on parse and encode keeping the value: 2147483648, one above the Int32
    // maximum, has to reach the decoder unchanged.
    return base::json::encode(v);
}

TEST(JSONReaderTest, FailuresNameTheKeyAndPath) {
    // A row alters one thing in an otherwise valid record, so the error caught can only come from
    // that change and not from a field read earlier.
    const FailureCase cases[] = {
        {"missing key", withField("path", ""), Kind::keyNotFound, "", "No value associated with key \"path\"."},
        {"null required", withField("path", "null"), Kind::valueNotFound, "path",
         "Expected String value but found null instead."},
        {"wrong type", withField("count", "\"3\""), Kind::typeMismatch, "count",
         "Expected to decode Int32 but found a string instead."},
        {"fraction for integer", withField("count", "1.5"), Kind::dataCorrupted, "count",
         "Parsed JSON number <1.5> does not fit in Int32."},
        {"integer out of range", withField("count", "2147483648"), Kind::dataCorrupted, "count",
         "Parsed JSON number <2147483648> does not fit in Int32."},
        {"nested missing key", withField("points", R"([{"start":1},{"end":2}])"), Kind::keyNotFound, "points[1]",
         "No value associated with key \"start\"."},
        {"nested wrong type", withField("points", R"([{"start":true}])"), Kind::typeMismatch, "points[0].start",
         "Expected to decode Double but found a boolean instead."},
        {"array expected", withField("points", "{}"), Kind::typeMismatch, "points",
         "Expected to decode Array but found a dictionary instead."},
        {"dictionary value", withField("settings", R"({"a":1})"), Kind::typeMismatch, "settings.a",
         "Expected to decode String but found a number instead."},
        {"unknown raw value", withField("mode", "\"notes\""), Kind::dataCorrupted, "mode",
         "Cannot initialize Mode from invalid String value notes"},
        {"bad uuid", withField("id", "\"E621E1F8\""), Kind::dataCorrupted, "id",
         "Attempted to decode UUID from invalid UUID string."},
        {"fractional date", withField("createdAt", "\"2025-03-01T09:30:05.5Z\""), Kind::dataCorrupted, "createdAt",
         "Expected date string to be ISO8601-formatted."},
        {"numeric date under iso8601", withField("createdAt", "762514205"), Kind::typeMismatch, "createdAt",
         "Expected to decode String but found a number instead."},
        {"top level array", "[]", Kind::typeMismatch, "", "Expected to decode Dictionary but found an array instead."},
    };
    for (const auto& c : cases) {
        try {
            base::json::decode<Sample>(c.json, {.dateDecoding = DateDecodingStrategy::iso8601});
            // Records the failure and lets the loop go on, so one wrongly accepted case does not
            // hide the rest.
            ADD_FAILURE() << c.name << ": decoded without error";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name;
            EXPECT_EQ(base::json::describeCodingPath(e.codingPath()), c.path) << c.name;
            EXPECT_EQ(e.debugDescription(), c.description) << c.name;
            EXPECT_EQ(e.domain(), "Base.JSONDecodingError");
            EXPECT_EQ(e.caseLabel(), base::json::toString(c.kind));
            // Searching for an empty string succeeds in whatever text is given, so the check would
            // say nothing for rows without a path.
            if (*c.path) {
                EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
            }
        }
    }
}

TEST(JSONReaderTest, IntegerRangesAreExact) {
    using base::json::decode;
    // The 8-bit checks sit on the edges: -128 and 255 are the last values that fit, 128 and -1 the
    // first that do not.
    EXPECT_EQ(decode<std::int8_t>("-128"), -128);
    EXPECT_THROW(decode<std::int8_t>("128"), DecodingError);
    EXPECT_EQ(decode<std::uint8_t>("255"), 255);
    EXPECT_THROW(decode<std::uint8_t>("-1"), DecodingError);
    // The 64-bit limits need exact integer handling. As doubles, 18446744073709551615 and
    // 18446744073709551616 are the same number, so a route through floating point could not accept
    // one and refuse the other.
    EXPECT_EQ(decode<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_THROW(decode<std::int64_t>("9223372036854775808"), DecodingError);
    EXPECT_EQ(decode<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_THROW(decode<std::uint64_t>("18446744073709551616"), DecodingError);
    // Fraction and exponent forms are accepted for an integer when the value is whole, as with 1.0
    // and 1e2; 1.5 is refused in the failure table.
    EXPECT_EQ(decode<int>("1.0"), 1);
    EXPECT_EQ(decode<int>("1e2"), 100);
    // Booleans and numbers do not stand in for each other: true is no integer here, and 1 is no
    // bool below.
    EXPECT_THROW(decode<int>("true"), DecodingError);
    EXPECT_EQ(decode<double>("5"), 5.0);
    // 1e300 is a fine double but far above the largest float, about 3.4e38, and has to be an error
    // instead of infinity.
    EXPECT_THROW(decode<float>("1e300"), DecodingError);
    EXPECT_THROW(decode<bool>("1"), DecodingError);
}

TEST(JSONReaderTest, MalformedInputIsATypedErrorNeverACrash) {
    // Strings holding a NUL are built with an explicit length, since construction from a plain
    // literal would stop at that byte and test something else. The 513 brackets are balanced, so
    // nesting alone makes them fail, one level above the accepted 512.
    const std::string cases[] = {
        "",
        "{",
        R"({"a":1,})",
        R"({"a":1} x)",
        "{'a':1}",
        "[1,2",
        R"("unterminated)",
        "nul",
        std::string("\"bad \xC3\x28 utf8\""),
        std::string("\"overlong \xC0\xAF\""),
        std::string("\"surrogate \xED\xA0\x80\""),
        R"("\ud800")",
        "[1e400]",
        std::string("\xFF\xFE{}"),
        std::string(100000, '['),
        std::string(513, '[') + std::string(513, ']'),
        // A NUL byte is not the end of the text: what follows it is trailing text.
        std::string("{}\0junk", 7),
        std::string("1\0", 2),
        std::string("[1]\0]", 5),
        std::string("\0{}", 3),
        std::string("\"a\0b\"", 5),
    };
    for (const auto& text : cases) {
        try {
            base::json::parse(text);
            // Cut to 40 bytes because one case is 100000 brackets long.
            ADD_FAILURE() << "parsed: " << text.substr(0, 40);
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), Kind::dataCorrupted);
            // With a start position of 0, rfind can match only at the beginning, which makes this
            // a prefix test.
            EXPECT_EQ(std::string(e.what()).rfind("The given data was not valid JSON.", 0), 0u) << e.what();
            EXPECT_TRUE(base::text::isValidUtf8(e.what())) << "the message repeats the bad bytes: " << e.what();
        }
    }
    // The bytes the parser stopped at are named in a form that can be shown.
    try {
        base::json::parse(std::string("{\"a\":\"x\xFF\"}"));
        ADD_FAILURE() << "parsed ill-formed UTF-8";
    } catch (const DecodingError& e) {
        // The text searched for is four characters, a backslash followed by xFF, and not the byte
        // itself.
        EXPECT_NE(std::string(e.what()).find("\\xFF"), std::string::npos) << e.what();
    }
    // 512 levels are still fine.
    EXPECT_NO_THROW(base::json::parse(std::string(512, '[') + std::string(512, ']')));
    // Brackets inside strings do not count as nesting.
    EXPECT_NO_THROW(base::json::parse("\"" + std::string(1000, '[') + "\""));
}

TEST(JSONReaderTest, HandWrittenReadingKeepsPathsAndCustomErrors) {
    auto value = base::json::parse(R"({"v":2,"items":[{"n":1},{"n":"x"}]})");
    base::json::DecodeOptions options;
    base::json::ObjectReader r(value, options);
    try {
        // The document holds version 2, so the branch is taken and dataCorrupted has to throw with
        // "v" as the path; returning would reach FAIL.
        if (r.required<int>("v") != 1) r.dataCorrupted("v", "Unsupported diagnostic schema version");
        FAIL();
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), Kind::dataCorrupted);
        EXPECT_EQ(base::json::describeCodingPath(e.codingPath()), "v");
        EXPECT_EQ(e.debugDescription(), "Unsupported diagnostic schema version");
    }
    try {
        // The path is put together from the inside out: the inner required call adds "n", prefixed
        // adds the index, and this outer call adds "items", giving items[1].n.
        r.required("items", [](const base::json::ValueReader& items) {
            std::vector<int> out;
            std::size_t i = 0;
            for (const auto& item : items.value().asArray()) {
                try {
                    out.push_back(base::json::ObjectReader(item, items.options()).required<int>("n"));
                } catch (const DecodingError& e) {
                    // The index is still that of the failing element, because i is raised only
                    // after the try block has finished.
                    throw e.prefixed(i);
                }
                ++i;
            }
            return out;
        });
        FAIL();
    } catch (const DecodingError& e) {
        EXPECT_EQ(base::json::describeCodingPath(e.codingPath()), "items[1].n");
        EXPECT_EQ(e.kind(), Kind::typeMismatch);
    }
    EXPECT_TRUE(r.contains("v"));
    EXPECT_FALSE(r.contains("missing"));
    // Keys come back sorted, although "v" stands first in the text.
    EXPECT_EQ(r.keys(), (std::vector<std::string>{"items", "v"}));
}

// The parsed tree keeps each number's form (strict integer decoding needs
// it), sorts keys, keeps the last of a repeated key, and its accessors fail
// with a typed error rather than reading the wrong kind.
TEST(JSONReaderTest, ParsedTreeKeepsNumberFormsAndTheLastRepeatedKey) {
    using Kind = base::json::Value::Kind;
    const auto value =
        base::json::parse(R"({"z":[],"a":1,"a":2,"n":-3,"u":18446744073709551615,"f":1.5,"e":1e2,"s":"x","b":false})");
    // The kind follows the way a number is written, not just its value: 2 is unsigned, -3 is
    // signed, and 1e2 is floating although it is whole.
    const struct {
        const char* key;
        Kind kind;
    } cases[] = {{"a", Kind::unsignedInteger}, {"n", Kind::integer},  {"u", Kind::unsignedInteger},
                 {"f", Kind::floating},        {"e", Kind::floating}, {"s", Kind::string},
                 {"b", Kind::boolean},         {"z", Kind::array}};
    for (const auto& c : cases) {
        // Stops the test on a missing key, because the next line dereferences the pointer.
        ASSERT_NE(value.find(c.key), nullptr) << c.key;
        EXPECT_EQ(value.find(c.key)->kind(), c.kind) << c.key;
    }
    EXPECT_EQ(value.find("a")->asUInt64(), 2u);
    EXPECT_EQ(value.find("n")->asInt64(), -3);
    EXPECT_EQ(value.find("u")->numberText(), "18446744073709551615");
    // The text is made from the value and does not repeat the source spelling, so 1e2 reads as
    // 100.
    EXPECT_EQ(value.find("e")->numberText(), "100");
    EXPECT_EQ(value.find("missing"), nullptr);
    // The text has nine members, but the two named "a" share one entry.
    EXPECT_EQ(value.size(), 8u);
    EXPECT_EQ(base::json::encode(value),
              R"({"a":2,"b":false,"e":100,"f":1.5,"n":-3,"s":"x","u":18446744073709551615,"z":[]})");
    EXPECT_THROW(value.find("s")->asInt64(), DecodingError);
    EXPECT_THROW(value.find("n")->asUInt64(), DecodingError);
    EXPECT_THROW(value.asArray(), DecodingError);
    // Looking up a key in something that is not an object gives null, unlike the typed accessors
    // above, which throw.
    EXPECT_EQ(value.find("s")->find("x"), nullptr);
}

TEST(JSONReaderTest, DeferredDatesAreSecondsSinceReferenceDate) {
    // Without options a date is a plain number of seconds counted from the start of 2001 in UTC.
    auto date = base::json::decode<base::Date>("0");
    EXPECT_EQ(base::formatISO8601(date), "2001-01-01T00:00:00Z");
    auto later = base::json::decode<base::Date>("86400.5");
    EXPECT_EQ(base::timeIntervalSinceReferenceDate(later), 86400.5);
    EXPECT_THROW(base::json::decode<base::Date>("\"2025-03-01T09:30:05Z\""), DecodingError);
    EXPECT_THROW(base::json::decode<base::Date>("1e300"), DecodingError);
    // 978307200 seconds lie between the start of 1970 and the start of 2001, so both strategies
    // name the same instant.
    auto unix = base::json::decode<base::Date>("978307200", {.dateDecoding = DateDecodingStrategy::secondsSince1970});
    EXPECT_EQ(unix, date);
}

}  // namespace

namespace {

// Writes each event as "<kind> <path>" (values as their JSON text).
class EventLog final : public base::json::EventHandler {
public:
    std::vector<std::string> lines;
    void scalar(const base::json::CodingPath& path, base::json::Value& value) override {
        // Encoding the value keeps kinds apart in the log: the string f appears with quotes, the
        // number 1 without.
        lines.push_back("value " + base::json::describeCodingPath(path) + " = " + base::json::encode(value));
    }
    void enter(const base::json::CodingPath& path, base::json::Value::Kind kind) override {
        // The path of the outermost value is empty, so its line is just the bracket and a space.
        lines.push_back(std::string(kind == base::json::Value::Kind::array ? "[ " : "{ ") +
                        base::json::describeCodingPath(path));
    }
    void leave(const base::json::CodingPath& path, base::json::Value::Kind kind) override {
        lines.push_back(std::string(kind == base::json::Value::Kind::array ? "] " : "} ") +
                        base::json::describeCodingPath(path));
    }
};

// Parsed text and an already parsed tree give the same events with the same
// paths (the tree's members in key order, so the text lists them sorted here).
TEST(JSONEventsTest, EveryValueArrivesWithItsPath) {
    const std::string text = R"({"a":[1,{"b":null},[true,"x"]],"c":{"d":2.5},"e":"f"})";
    const std::vector<std::string> expected = {
        "{ ",
        "[ a",
        "value a[0] = 1",
        "{ a[1]",
        "value a[1].b = null",
        "} a[1]",
        "[ a[2]",
        "value a[2][0] = true",
        "value a[2][1] = \"x\"",
        "] a[2]",
        "] a",
        "{ c",
        "value c.d = 2.5",
        "} c",
        "value e = \"f\"",
        "} ",
    };
    EventLog parsed;
    base::json::parseEvents(text, parsed);
    EXPECT_EQ(parsed.lines, expected);
    EventLog walked;
    base::json::emitEvents(base::json::parse(text), walked);
    EXPECT_EQ(walked.lines, expected);

    EventLog broken;
    // A cut-off document, nesting of 600 levels and text after a NUL have to fail here as they do
    // for parse. The last string is nine bytes: seven of JSON, the NUL and a brace.
    EXPECT_THROW(base::json::parseEvents(R"({"a":[1,)", broken), DecodingError);
    EXPECT_THROW(base::json::parseEvents(std::string(600, '[') + std::string(600, ']'), broken), DecodingError);
    EXPECT_THROW(base::json::parseEvents(std::string("{\"a\":1}\0{", 9), broken), DecodingError);
}

}  // namespace
