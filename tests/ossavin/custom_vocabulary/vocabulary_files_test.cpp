// The vocabulary document, both file formats with their sanitiser, and the
// limits on what a vocabulary file may hold.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "base/json/json.h"
#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "ctc_fixture.h"
#include "ossavin/custom_vocabulary/custom_vocabulary_context.h"
#include "ossavin/custom_vocabulary/input_limits.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using Aliases = std::optional<std::vector<std::string>>;

// Feeds small inputs to the term initialiser, the JSON codec, the sanitiser and the loaders of
// CustomVocabularyContext, and compares the terms, thresholds, warnings and exceptions that come
// back. The fixture writes files into a temporary folder and keeps a capturing log sink installed
// during the test, so the loaders' warnings can be compared in order. The tests of the
// initialiser, the codec and the sanitiser touch neither files nor the log and stand outside the
// fixture. Rules found in the sanitiser table, such as line breaks being dropped, return in the
// file tests, where they decide which terms survive.
class VocabularyFilesTest : public ::testing::Test {
protected:
    fs::path write(const std::string& name, const std::string& content) {
        const fs::path file = dir.path() / name;
        testing::writeText(file, content);
        return file;
    }
    mlrt::testing::TempDir dir;
    // Must stay above sinks, whose initialiser copies this pointer. Members are destroyed in
    // reverse order, so the sinks are taken down before the log and the folder go.
    std::shared_ptr<base::CaptureLogSink> log = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks{base::LogSinks{log}};
};

TEST(VocabularyTermTest, ClampsSimilarityAndDerivesTheLowerCaseText) {
    // NaN is the case a plain comparison-based clamp would let through; it has to end up as 0. An
    // absent value stays absent and is not turned into a bound.
    const struct {
        std::optional<float> given;
        std::optional<float> stored;
    } cases[] = {{1.5f, 1.0f}, {-0.2f, 0.0f}, {0.4f, 0.4f}, {std::nanf(""), 0.0f}, {std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        CustomVocabularyTerm term("ÄRZTE Straße", std::nullopt, std::nullopt, std::nullopt, std::nullopt, c.given);
        // Comparing optionals tells an absent value from a stored 0, so nullopt and 0.0 cannot be
        // mixed up here.
        EXPECT_EQ(term.minSimilarity, c.stored);
        // Lower-casing reaches beyond ASCII: "Ä" becomes "ä", while "ß" is lower case already and
        // stays.
        EXPECT_EQ(term.textLowercased, "ärzte straße");
    }
    // Nothing else is checked by the initialiser.
    CustomVocabularyTerm empty("", -5.0f, std::vector<std::string>{}, std::vector<int>{}, std::nullopt, std::nullopt);
    // Unlike the similarity, a negative weight is stored as given. The empty alias list also stays
    // a present, empty list here; turning it into an absent one is left to the JSON loader.
    EXPECT_EQ(empty.weight, -5.0f);
    EXPECT_EQ(empty.aliases, std::vector<std::string>{});
}

TEST(VocabularyTermTest, DocumentWritesOnlyPresentKeysAndReadsThemBack) {
    CustomVocabularyConfig config;
    config.terms.emplace_back("Kubernetes", 2.0f, std::vector<std::string>{"k8s"}, std::vector<int>{5, 6}, std::nullopt,
                              0.5f);
    config.minTermLength = 2;
    // Sorted keys make the text comparable as a string. The absent ctcTokenIds and the unset
    // thresholds must leave no key behind, not even a null.
    const std::string json = base::json::encode(config, {.sortedKeys = true});
    EXPECT_EQ(json,
              "{\"minTermLength\":2,\"terms\":[{\"aliases\":[\"k8s\"],\"minSimilarity\":0.5,\"text\":\"Kubernetes\","
              "\"tokenIds\":[5,6],\"weight\":2}]}");
    // The way back has to restore absent fields as absent, or the comparison with the original
    // config fails.
    EXPECT_EQ(base::json::decode<CustomVocabularyConfig>(json), config);
    // A key of the wrong type fails the decode.
    EXPECT_THROW(base::json::decode<CustomVocabularyConfig>(R"({"terms":[{"text":"a","weight":"heavy"}]})"),
                 base::json::DecodingError);
}

TEST(VocabularySanitizerTest, WarnsInOrderAndCleansOnlyLineBreaksAndOddSpaces) {
    const struct {
        std::string text;
        std::string sanitized;
        std::vector<std::string> warnings;
    } cases[] = {
        {"Kubernetes", "Kubernetes", {}},
        {"rock'n-roll", "rock'n-roll", {}},
        {"New\tYork", "NewYork", {"contains control characters"}},
        {"line\r\nbreak", "linebreak", {"contains control characters"}},
        {"a\u200bb c\u00a0d", "a\u200bb cd", {"contains control characters", "contains unusual characters"}},
        {"bell\a", "bell\a", {"contains control characters", "contains unusual characters"}},
        {"no\u00a0break", "no\u00a0break", {}},
        {"Zoë 2",
         "Zoë 2",
         {"contains diacritics - consider adding ASCII alias", "contains numbers", "contains unusual characters"}},
        {"C++", "C++", {"contains unusual characters"}},
        {"  spaced  ", "  spaced  ", {}},
        {"\t\n", "", {"contains control characters"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const SanitizedTerm result = CustomVocabularyContext::sanitizeVocabularyTerm(c.text);
        EXPECT_EQ(result.sanitized, c.sanitized);
        // The vectors are compared in order: control characters come before unusual ones, and
        // diacritics before numbers. The loader joins the warnings in this order for its log line.
        EXPECT_EQ(result.warnings, c.warnings);
    }
}

TEST_F(VocabularyFilesTest, JsonDocumentKeepsItsTermsAndThresholds) {
    const fs::path file = write("vocab.json", R"({
        "alpha": 0.7, "minCtcScore": -9, "minTermLength": 2,
        "terms": [
            {"text": " Kubernetes ", "aliases": ["k8s", "\t", "kube\nctl"], "tokenIds": [1, 2], "ctcTokenIds": [3]},
            {"text": "Zoë 2", "weight": 3.5, "minSimilarity": 1.5},
            {"text": "\t\r\n"},
            {"text": "bell\u0007", "minSimilarity": -0.2},
            {"text": "Zoë 2", "aliases": []}
        ]})");
    const CustomVocabularyContext context = CustomVocabularyContext::load(file);

    // Five terms are in the file. The third consists of tab and line breaks, becomes empty and is
    // dropped; the repeated "Zoë 2" is kept as a term of its own.
    ASSERT_EQ(context.terms.size(), 4u);
    // The spaces around the text survive in the JSON format. Aliases are sanitised too: "\t"
    // becomes empty and is dropped, and "kube\nctl" closes up to "kubectl".
    EXPECT_EQ(context.terms[0],
              CustomVocabularyTerm(" Kubernetes ", std::nullopt, std::vector<std::string>{"k8s", "kubectl"},
                                   std::vector<int>{1, 2}, std::vector<int>{3}, std::nullopt));
    EXPECT_EQ(context.terms[0].textLowercased, " kubernetes ");
    EXPECT_EQ(context.terms[1].weight, 3.5f);
    // The file says 1.5; the clamping of the initialiser applies to loaded terms as well, as it
    // does to the -0.2 of the next one.
    EXPECT_EQ(context.terms[1].minSimilarity, 1.0f);
    EXPECT_EQ(context.terms[2].text, "bell\a");
    EXPECT_EQ(context.terms[2].minSimilarity, 0.0f);
    EXPECT_EQ(context.terms[3].aliases, Aliases{});  // an empty list becomes absent
    // No default weight is filled in here, whereas the simple format gives its terms 10.
    EXPECT_EQ(context.terms[3].weight, std::nullopt);

    // alpha, minCtcScore and minTermLength come from the file. The two values between them are not
    // in it and fall back to the defaults, 0.52 and 0.54.
    EXPECT_EQ(context.alpha, 0.7f);
    EXPECT_EQ(context.minCtcScore, -9.0f);
    EXPECT_EQ(context.minSimilarity, 0.52f);
    EXPECT_EQ(context.minCombinedConfidence, 0.54f);
    EXPECT_EQ(context.minTermLength, 2);

    // One line per term with its warnings joined, in file order, plus a second line for the term
    // that is skipped. The cleaned aliases of the first term leave no warning, and the duplicate
    // is reported again.
    const auto warnings = log->messages(base::LogLevel::warning);
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "Term 'Zoë 2': contains diacritics - consider adding ASCII alias, contains numbers, contains "
                  "unusual characters",
                  "Term '\t\r\n': contains control characters", "Term '\t\r\n' is empty after sanitization, skipping",
                  "Term 'bell\a': contains control characters, contains unusual characters",
                  "Term 'Zoë 2': contains diacritics - consider adding ASCII alias, contains numbers, contains "
                  "unusual characters"}));
}

TEST_F(VocabularyFilesTest, SimpleFormatReadsTermsAliasesAndComments) {
    // Each line ends in a different way: CR LF, LF, vertical tab, form feed, U+2028, U+2029 and
    // U+0085 all count as line ends. "#" starts a comment just at the beginning of a line, after
    // optional spaces, so "C# rocks" is a term.
    const fs::path file = write("vocab.txt",
                                "# team words\r\n"
                                "   # indented comment\n"
                                "Kubernetes\n"
                                "\n\n"
                                "C# rocks\v"
                                "New\tYork\f"
                                "PostgreSQL : postgres,  pg sql , ,\u2028"
                                ": orphan alias\u2029"
                                "Ends with colon:\u0085"
                                "time: 12:30, noon\n"
                                "Kubernetes\n");
    const CustomVocabularyContext context = CustomVocabularyContext::loadFromSimpleFormat(file);
    struct Expected {
        std::string text;
        Aliases aliases;
    };
    // The first colon separates term and aliases, so "time: 12:30, noon" keeps "12:30" whole.
    // Empty entries between commas are dropped, a colon with nothing after it gives absent
    // aliases, and ": orphan alias" has no term and yields nothing.
    const std::vector<Expected> expected{
        {"Kubernetes", std::nullopt},      {"C# rocks", std::nullopt},
        {"NewYork", std::nullopt},         {"PostgreSQL", std::vector<std::string>{"postgres", "pg sql"}},
        {"Ends with colon", std::nullopt}, {"time", std::vector<std::string>{"12:30", "noon"}},
        {"Kubernetes", std::nullopt},
    };
    ASSERT_EQ(context.terms.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(context.terms[i].text, expected[i].text);
        EXPECT_EQ(context.terms[i].aliases, expected[i].aliases);
        EXPECT_EQ(context.terms[i].weight, 10.0f);
        EXPECT_FALSE(context.terms[i].tokenIds || context.terms[i].ctcTokenIds || context.terms[i].minSimilarity);
    }
    // The context is rebuilt from the terms alone; equality therefore shows that the simple format
    // leaves the thresholds at their defaults.
    EXPECT_EQ(context, (CustomVocabularyContext{context.terms}));  // default thresholds
    // "New\tYork" was cleaned to "NewYork", yet without the warning that the JSON loader would
    // log.
    EXPECT_TRUE(log->messages(base::LogLevel::warning).empty());
}

TEST_F(VocabularyFilesTest, FormatIsChosenByTheFirstNonBlankByte) {
    // Spaces, tabs and line breaks are skipped before the decision, and a "{" later in the line
    // does not count. A byte order mark is not skipped: the third file is read as simple text, and
    // its term runs up to the first colon with the mark still in front. Files that are empty or
    // blank give an empty vocabulary, not an error.
    const struct {
        std::string content;
        std::vector<std::string> texts;
    } cases[] = {
        {" \t\r\n{\"terms\":[{\"text\":\"Kafka\"}]}", {"Kafka"}},
        {"Kafka: {not json}", {"Kafka"}},
        {"\xEF\xBB\xBF{\"terms\":[]}",
         {
             "\xEF\xBB\xBF{\"terms\"",
         }},
        {"", {}},
        {" \n\r\n\t ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const CustomVocabularyContext context = CustomVocabularyContext::loadVocabularyFile(write("v", c.content));
        std::vector<std::string> texts;
        for (const auto& term : context.terms) texts.push_back(term.text);
        EXPECT_EQ(texts, c.texts);
        // None of the inputs sets this threshold, so both formats must arrive at the same default.
        EXPECT_EQ(context.minTermLength, 3);
    }
}

TEST_F(VocabularyFilesTest, UnreadableFilesAreErrorsNeverAnEmptyVocabulary) {
    // A file that starts with "{" but is no document is never retried as the simple format.
    EXPECT_THROW(CustomVocabularyContext::loadVocabularyFile(write("a", "{ Kafka")), base::json::DecodingError);
    // Valid JSON is not enough: a document without "terms", or a term without "text", fails the
    // decode.
    EXPECT_THROW(CustomVocabularyContext::loadVocabularyFile(write("b", "{\"words\": []}")), base::json::DecodingError);
    EXPECT_THROW(CustomVocabularyContext::loadVocabularyFile(write("c", "{\"terms\": [{\"weight\": 1}]}")),
                 base::json::DecodingError);
    try {
        // 0xC3 opens a two-byte sequence and 0x28 cannot continue it. One bad line refuses the
        // whole file, although "Kafka" before it is readable.
        CustomVocabularyContext::loadVocabularyFile(write("d", "Kafka\n\xC3\x28\n"));
        FAIL() << "invalid UTF-8 was read";
    } catch (const CustomVocabularyError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Vocabulary file at " + (dir.path() / "d").string() + " is not valid UTF-8 text");
    }
    EXPECT_THROW(CustomVocabularyContext::loadVocabularyFile(dir.path() / "missing"), base::Error);
}

TEST_F(VocabularyFilesTest, OversizedFilesAndTooManyTermsAreRefused) {
    // A sparse file one byte over the limit.
    const fs::path big = dir.path() / "big.txt";
    { std::ofstream(big) << "Kafka\n"; }
    // The stream above was a temporary and is closed by now, so its text is on disk before the
    // file is extended.
    fs::resize_file(big, BoostingInputLimits::maxVocabularyFileBytes + 1);
    try {
        CustomVocabularyContext::loadVocabularyFile(big);
        FAIL() << "an oversized file was read";
    } catch (const BoostingInputError& e) {
        // The same exception type serves both limits; the kind tells a caller which one was hit.
        EXPECT_EQ(e.kind(), BoostingInputError::Kind::fileTooLarge);
        EXPECT_EQ(std::string(e.what()), "Vocabulary file at " + big.string() + " is larger than the limit of " +
                                             std::to_string(BoostingInputLimits::maxVocabularyFileBytes) + " bytes");
    }
    // A device that never ends is cut off at the limit too.
    EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat("/dev/zero"), BoostingInputError);

    std::string many;
    // The loop includes the limit itself and so writes one term too many. The lines are all alike,
    // which shows that repeated terms count towards the limit.
    for (std::size_t i = 0; i <= BoostingInputLimits::maxVocabularyTerms; ++i) many += "ab\n";
    try {
        CustomVocabularyContext::loadFromSimpleFormat(write("many.txt", many));
        FAIL() << "too many terms were read";
    } catch (const BoostingInputError& e) {
        // The text must stay below the byte limit, or the size check would answer first with
        // fileTooLarge.
        EXPECT_EQ(e.kind(), BoostingInputError::Kind::tooManyEntries);
    }
}

}  // namespace
}  // namespace ossavin
