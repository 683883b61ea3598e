// SSML reading: recognised elements replaced by their words, phonetic
// overrides pointing at words of the output text, markup left alone when
// malformed, and the limits on outside input.

#include <gtest/gtest.h>

#include "ossavin/tts/ssml_processor.h"
#include "ossavin/tts/tts_error.h"

namespace ossavin {
namespace {

// Each row feeds one input to the whole processor and compares both the text and the full list of
// overrides, so an empty list also asserts that no override came out. Rows under "Not recognised"
// expect their input back unchanged, except where an inner element is still replaced.
TEST(SSMLProcessorTest, ReplacesElementsAndPlacesOverrides) {
    const struct {
        const char* name;
        // The two long rows measure the attribute text from the character after the space that
        // ends the element name. alias="a" takes 9 characters, so 4096 - 9 spaces after it make
        // exactly 4096, which is accepted; one space more and the element stays as written.
        std::string input;
        std::string text;
        // The index is zero-based and counts words of the output. "World Wide Web is cool" puts
        // "cool" at 4, while counting the WWW of the input would give 2. Names in markup that
        // stays count too: in "<speak>Say it</speak>" the words are speak, Say, it, so "it" is 2.
        std::vector<std::pair<std::int64_t, std::string>> overrides;  // word index, word
    } cases[] = {
        {"plain text", "Hello, world.", "Hello, world.", {}},
        {"sub", "<sub alias=\"World Wide Web\">WWW</sub>", "World Wide Web", {}},
        {"say-as cardinal with a point", "<say-as interpret-as=\"cardinal\">3.5</say-as> m", "three point five m", {}},
        {"say-as date with format",
         "<say-as interpret-as='date' format='dmy'>1/2/2024</say-as>",
         "first February twenty twenty-four",
         {}},
        {"phoneme", "I say <phoneme alphabet=\"ipa\" ph=\"t ə m\">tomato</phoneme>.", "I say tomato.", {{2, "tomato"}}},
        {"upper-case names", "<PHONEME PH=\"x\">Hi</PHONEME>", "Hi", {{0, "Hi"}}},
        {"override after a sub counts the alias words, not its markup",
         "<sub alias=\"World Wide Web\">WWW</sub> is <phoneme ph=\"k u l\">cool</phoneme>",
         "World Wide Web is cool",
         {{4, "cool"}}},
        {"override after a say-as counts its words",
         "<say-as interpret-as=\"digits\">12</say-as> <phoneme ph=\"g\">go</phoneme>",
         "one two go",
         {{2, "go"}}},
        {"overrides in text order",
         "<phoneme ph=\"a\">one</phoneme> and <phoneme ph=\"b\">two</phoneme>",
         "one and two",
         {{0, "one"}, {2, "two"}}},
        {"glued to the word before", "a un<phoneme ph=\"d\">do</phoneme>", "a undo", {{1, "do"}}},
        {"apostrophe inside a word", "don't <phoneme ph=\"p\">go</phoneme>", "don't go", {{1, "go"}}},
        {"emoji is a word", "\xF0\x9F\x98\x80 <phoneme ph=\"p\">go</phoneme>", "\xF0\x9F\x98\x80 go", {{1, "go"}}},
        {"speak wrapper stays and its name is a word of the output",
         "<speak>Say <phoneme ph=\"t\">it</phoneme></speak>",
         "<speak>Say it</speak>",
         {{2, "it"}}},
        {"content trimmed for the override only", "<phoneme ph=\"x\"> hi </phoneme>", " hi ", {{0, "hi"}}},
        {"quotes may differ", "<sub alias='a\">b</sub>", "a", {}},
        // Not recognised: left exactly as written.
        {"phoneme without ph", "<phoneme alphabet=\"ipa\">x</phoneme>", "<phoneme alphabet=\"ipa\">x</phoneme>", {}},
        {"sub without alias", "<sub>x</sub>", "<sub>x</sub>", {}},
        {"say-as without interpret-as", "<say-as format=\"dmy\">1</say-as>", "<say-as format=\"dmy\">1</say-as>", {}},
        {"unclosed", "<phoneme ph=\"x\">word", "<phoneme ph=\"x\">word", {}},
        {"wrong end tag", "<sub alias=\"a\">b</phoneme>", "<sub alias=\"a\">b</phoneme>", {}},
        {"self-closing", "<sub alias=\"a\"/>", "<sub alias=\"a\"/>", {}},
        {"sub inside phoneme: only the inner one",
         "<phoneme ph=\"x\"><sub alias=\"b\">a</sub></phoneme>",
         "<phoneme ph=\"x\">b</phoneme>",
         {}},
        {"attribute text of 4096 characters", "<sub alias=\"a\"" + std::string(4096 - 9, ' ') + ">b</sub>", "a", {}},
        {"attribute text longer than 4096 characters",
         "<sub alias=\"a\"" + std::string(4096 - 8, ' ') + ">b</sub>",
         "<sub alias=\"a\"" + std::string(4096 - 8, ' ') + ">b</sub>",
         {}},
        {"attribute name must start a word", "<sub xalias=\"a\">b</sub>", "<sub xalias=\"a\">b</sub>", {}},
    };
    for (const auto& c : cases) {
        const auto result = SSMLProcessor::process(c.input);
        EXPECT_EQ(result.text, c.text) << c.name;
        // Copied into pairs so that one comparison covers the number, the order, the index and the
        // word of the overrides.
        std::vector<std::pair<std::int64_t, std::string>> overrides;
        for (const auto& o : result.phoneticOverrides) overrides.emplace_back(o.wordIndex, o.word);
        EXPECT_EQ(overrides, c.overrides) << c.name;
    }
}

// Two readings of the same attribute are checked: tokens splits at spaces and drops runs of them,
// while scalarTokens has one entry for each Unicode character and keeps the spaces. "təm" is one
// token but three scalars, although ə takes two bytes. An empty ph gives one empty token and no
// scalars, and still makes an override.
TEST(SSMLProcessorTest, OverrideCarriesTheTokensOfPh) {
    const struct {
        const char* ph;
        std::vector<std::string> tokens;
        std::vector<std::string> scalars;
    } cases[] = {
        {"t ə m", {"t", "ə", "m"}, {"t", " ", "ə", " ", "m"}},
        {" a  b ", {"a", "b"}, {" ", "a", " ", " ", "b", " "}},
        {"təm", {"təm"}, {"t", "ə", "m"}},
        {"", {""}, {}},
    };
    for (const auto& c : cases) {
        const std::string input = std::string("<phoneme ph=\"") + c.ph + "\">w</phoneme>";
        const auto result = SSMLProcessor::process(input);
        // Has to stop the test on failure, because the next line reads element 0.
        ASSERT_EQ(result.phoneticOverrides.size(), 1u) << c.ph;
        const auto& o = result.phoneticOverrides[0];
        EXPECT_EQ(o.tokens, c.tokens) << c.ph;
        EXPECT_EQ(o.scalarTokens, c.scalars) << c.ph;
        EXPECT_EQ(o.raw, c.ph);
    }
}

// The tags come out in reverse order of the input. Replacing them in that order changes text only
// behind the tags still to be handled, so their begin and end stay valid.
TEST(SSMLTagParserTest, ReadsAttributesAndOrdersLastFirst) {
    const auto tags = SSMLTagParser::parse(
        "<phoneme ph=\"p\">a</phoneme> <say-as interpret-as=\"date\" format=\"ymd\">b</say-as> "
        "<sub alias=\"s\">c</sub> <say-as interpret-as=\"digits\">d</say-as>");
    ASSERT_EQ(tags.size(), 4u);
    EXPECT_EQ(tags[0].type, SSMLParsedTag::Type::sayAs);
    // An absent attribute is nullopt, which keeps it apart from one written with an empty value.
    EXPECT_EQ(tags[0].format, std::nullopt);
    EXPECT_EQ(tags[1].type, SSMLParsedTag::Type::sub);
    EXPECT_EQ(tags[1].alias, "s");
    EXPECT_EQ(tags[2].format, "ymd");
    EXPECT_EQ(tags[2].interpretAs, "date");
    EXPECT_EQ(tags[3].type, SSMLParsedTag::Type::phoneme);
    // The input gives no alphabet, so this is the default.
    EXPECT_EQ(tags[3].alphabet, "ipa");
    EXPECT_EQ(tags[3].begin, 0u);
    // The end is one past the closing tag: 16 characters of start tag, 1 of content and 10 of end
    // tag make 27.
    EXPECT_EQ(tags[3].end, 27u);
}

TEST(SSMLProcessorTest, LimitsOnOutsideInput) {
    // Small enough for short inputs to reach each limit. The limits are inclusive: the row at the
    // depth limit has depth 2 and 3 elements, and both are accepted.
    const SsmlLimits small{.maxBytes = 64, .maxDepth = 2, .maxElements = 3};
    const struct {
        const char* name;
        std::string input;
        const char* error;  // null: accepted
    } cases[] = {
        {"size at the limit", std::string(64, 'a'), nullptr},
        {"size over the limit, no markup", std::string(65, 'a'),
         "Processing failed: the SSML text has 65 bytes; the limit is 64."},
        {"depth at the limit", "<a><b>x</b></a><c></c>", nullptr},
        {"depth over the limit", "<a><b><c>x</c></b></a>",
         "Processing failed: the SSML elements are nested more than 2 deep."},
        {"self-closing tags do not nest", "<a><b/><c/></a>", nullptr},
        {"elements over the limit", "<a/><b/><c/><d/>", "Processing failed: the SSML text has more than 3 elements."},
        {"tag starts without their end count too", "<a <b <c <d",
         "Processing failed: the SSML text has more than 3 elements."},
        {"less-than signs that start no tag", "1 < 2 << 3 <4 </> <", nullptr},
    };
    for (const auto& c : cases) {
        try {
            SSMLProcessor::process(c.input, small);
            // Reached only when nothing was thrown, so a row that names an error fails here.
            EXPECT_EQ(c.error, nullptr) << c.name << ": accepted";
        } catch (const TTSError& e) {
            // Stops before the comparison below, which would otherwise read a null pointer as a
            // string.
            ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
            EXPECT_EQ(std::string(e.what()), c.error) << c.name;
        }
    }
    // The parser applies the limits when called directly too. Three elements are still allowed, so
    // it is the depth of 3 that is refused, although none of them is closed.
    EXPECT_THROW(SSMLTagParser::parse("<a><b><c>", small), TTSError);
}

}  // namespace
}  // namespace ossavin
