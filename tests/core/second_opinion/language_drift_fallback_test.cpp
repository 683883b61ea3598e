/*
 * Pins down the rules that decide whether a transcript is decoded a second time and which of the
 * two readings is kept. composition counts words and function words, and its majority and minority
 * feed the later decisions. shouldAttempt judges the primary alone, fallbackModel picks a model
 * from the requested languages, plan turns the installed and resident answers into a step, and
 * shouldSwap compares both texts. The tests are mostly tables whose rows sit on either side of a
 * limit, so moving a limit should fail a named row.
 */
#include "core/second_opinion/language_drift_fallback.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog/vantoril_models.h"

namespace vantoril::core {
namespace {

namespace LDF = LanguageDriftFallback;
using Lang = SpeechLanguage;

// A text of the given numbers of Spanish function words, English function
// words and other words.
std::string textOf(int spanish, int english, int other) {
    // The word total is the sum of the three counts, so textOf(0, 5, 95) has 100 words, five of
    // them English function words. "perro" is on neither list and only adds length. Three zeros
    // give an empty string.
    std::string text;
    auto add = [&](const char* word, int count) {
        for (int i = 0; i < count; ++i) text += std::string(text.empty() ? "" : " ") + word;
    };
    add("de", spanish);
    add("the", english);
    add("perro", other);
    return text;
}

TEST(LanguageDriftComposition, TokensAreRunsOfLettersMatchedCanonically) {
    struct Row {
        const char* label;
        std::string text;
        // The numbers are all words, Spanish function words and English function words, in that
        // order. The first row has eight words, of which el, y, la, de and los are the five
        // Spanish ones.
        LDF::Composition expected;
    };
    // Anything that is not a letter ends a token: "the2of-los" gives the, of and los, hence {3, 1,
    // 2}. Case is ignored but accents are not, so "mas" is not counted while "más" is, even when
    // its accent is a separate combining character.
    const Row rows[] = {
        {"spanish sentence", "El perro y la casa de los niños", {8, 5, 0}},
        {"empty", "", {0, 0, 0}},
        {"no letters", "1,5 -- 42 !? ...", {0, 0, 0}},
        {"apostrophe splits", "it's", {2, 0, 1}},
        {"digits and hyphens split", "the2of-los", {3, 1, 2}},
        {"upper case counts", "EL The", {2, 1, 1}},
        {"accent matters", "más mas", {2, 1, 0}},
        {"decomposed accent matches", "ma\u0301s esta\u0301", {2, 2, 0}},
        {"si and sí both listed", "sí si", {2, 2, 0}},
        {"non-latin letters are words", "привет the", {2, 0, 1}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(LDF::composition(row.text), row.expected) << row.label;
    }
}

// Three function words are enough even among ten words, and two are not. The minority is the
// smaller count and is defined without a majority too: a tie of three against three has no
// majority but a minority of three.
TEST(LanguageDriftComposition, MajorityNeedsThreeAndNoTie) {
    struct Row {
        LDF::Composition composition;
        std::optional<Lang> majority;
        std::int64_t minority;
    };
    const Row rows[] = {
        {{10, 3, 0}, Lang::spanish, 0}, {{10, 2, 0}, std::nullopt, 0}, {{10, 3, 3}, std::nullopt, 3},
        {{10, 2, 4}, Lang::english, 2}, {{10, 0, 0}, std::nullopt, 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.composition.majority(), row.majority);
        EXPECT_EQ(row.composition.minorityFunctionCount(), row.minority);
    }
}

TEST(LanguageDriftAttempt, DecisionTable) {
    const std::string drifted = "El perro y la casa de los niños";
    // NaN compares false with everything, so a limit written as a test for rejection would let it
    // through. Negative infinity is below the confidence ceiling and still has to be refused, so
    // comparing with the ceiling is not enough.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Row {
        const char* label;
        std::string text;
        std::optional<double> confidence;
        double duration;
        bool expected;
    };
    // Both duration limits are inclusive, while the confidence ceiling is exclusive: 0.9 is
    // refused and 0.8999 accepted. The requested languages play no part at this stage, so a
    // majority in either language qualifies.
    const Row rows[] = {
        {"drifted", drifted, 0.5, 10, true},
        {"no confidence", drifted, std::nullopt, 10, false},
        {"white space only", " \n\t ", 0.5, 10, false},
        {"empty", "", 0.5, 10, false},
        {"just too short", drifted, 0.5, 4.99, false},
        {"just too long", drifted, 0.5, 180.01, false},
        {"exactly five seconds", drifted, 0.5, 5, true},
        {"exactly the maximum", drifted, 0.5, LDF::maximumDuration, true},
        {"confidence at the ceiling", drifted, 0.9, 10, false},
        {"confidence just below", drifted, 0.8999, 10, true},
        {"tie of function words", textOf(3, 3, 4), 0.5, 10, false},
        {"below the majority floor", textOf(2, 0, 8), 0.5, 10, false},
        {"english majority", textOf(0, 3, 8), 0.5, 10, true},
        {"NaN duration", drifted, 0.5, nan, false},
        {"NaN confidence", drifted, nan, 10, false},
        {"infinite duration", drifted, 0.5, inf, false},
        {"negative infinite confidence", drifted, -inf, 10, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(LDF::shouldAttempt(row.text, row.confidence, row.duration), row.expected) << row.label;
    }
}

TEST(LanguageDriftModelChoice, DecisionTable) {
    const auto full = VantorilModels::nemotronFull1120;
    const auto latin = VantorilModels::nemotronLatin2240;
    struct Row {
        std::vector<Lang> languages;
        std::optional<SpeechModelID> expected;
    };
    // An empty list counts as automatic, and automatic wins over a language named beside it.
    // Repeats are folded before counting, so Spanish twice is still one language and gets the
    // Latin model, while English with Spanish needs the full one.
    const Row rows[] = {
        {{}, full},
        {{Lang::automatic}, full},
        {{Lang::automatic, Lang::english}, full},
        {{Lang::english, Lang::spanish}, full},
        {{Lang::spanish, Lang::spanish}, latin},
        {{Lang::spanish}, latin},
        {{Lang::french}, latin},
        {{Lang::german}, latin},
        {{Lang::italian}, latin},
        {{Lang::portuguese}, latin},
        {{Lang::english}, std::nullopt},
        {{Lang::japanese}, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(LDF::fallbackModel(row.languages), row.expected) << row.languages.size();
    }
    // The rows above compare constants with constants and would not notice a changed identifier;
    // these literals do.
    EXPECT_EQ(full.rawValue, "local.nemotron-multilingual-full-1120");
    EXPECT_EQ(latin.rawValue, "local.nemotron-multilingual-latin-2240");
}

// Being installed is decided first: a model that is resident but not installed is still skipped as
// not installed.
TEST(LanguageDriftPlan, InstalledThenResident) {
    EXPECT_EQ(LDF::plan(false, false), DriftFallbackPlan::skipNotInstalled);
    EXPECT_EQ(LDF::plan(false, true), DriftFallbackPlan::skipNotInstalled);
    EXPECT_EQ(LDF::plan(true, false), DriftFallbackPlan::skipNotResident);
    EXPECT_EQ(LDF::plan(true, true), DriftFallbackPlan::rerun);
}

// With different majorities the fallback's language needs confirming: by the request if it names
// one language, otherwise by detection. With the same majority the primary must hold at least
// three words of the other language and the fallback at most half as many, so three down to one
// swaps and three down to two does not.
TEST(LanguageDriftSwap, DecisionTable) {
    const std::vector<Lang> none;
    const std::vector<Lang> es{Lang::spanish};
    const std::vector<Lang> en{Lang::english};
    const std::vector<Lang> enEs{Lang::english, Lang::spanish};
    const std::vector<Lang> automatic{Lang::automatic};
    struct Row {
        const char* label;
        std::string primary;
        std::string fallback;
        std::vector<Lang> detected;
        std::vector<Lang> requested;
        bool expected;
    };
    // The second and third rows fix the length rule: of 100 primary words 79 are too few and 80
    // suffice. From the fourth row on both texts have the same word count, so only the language
    // rules can decide.
    const Row rows[] = {
        {"empty fallback", textOf(0, 5, 10), "", es, es, false},
        {"fallback lost over a fifth", textOf(0, 5, 95), textOf(5, 0, 74), es, es, false},
        {"fallback kept four fifths", textOf(0, 5, 95), textOf(5, 0, 75), none, es, true},
        {"single requested language confirms", textOf(0, 5, 5), textOf(5, 0, 5), none, es, true},
        {"single requested language is the primary's", textOf(5, 0, 5), textOf(0, 5, 5), none, es, false},
        {"two requested, nothing detected", textOf(0, 5, 5), textOf(5, 0, 5), none, enEs, false},
        {"two requested, detection confirms", textOf(0, 5, 5), textOf(5, 0, 5), es, enEs, true},
        {"automatic, detection confirms", textOf(0, 5, 5), textOf(5, 0, 5), es, automatic, true},
        {"automatic, detection disagrees", textOf(0, 5, 5), textOf(5, 0, 5), en, automatic, false},
        {"primary tie", textOf(3, 3, 5), textOf(5, 0, 6), es, es, false},
        {"primary below the floor", textOf(2, 0, 8), textOf(5, 0, 5), es, es, false},
        {"fallback without majority", textOf(0, 5, 5), textOf(2, 2, 6), es, es, false},
        {"same majority, clearly less intrusion", textOf(6, 3, 5), textOf(6, 1, 7), none, es, true},
        {"same majority, primary minority four against three", textOf(8, 4, 5), textOf(8, 3, 6), none, es, false},
        {"same majority, primary minority below three", textOf(6, 2, 5), textOf(6, 0, 7), none, es, false},
        {"same majority, three against two", textOf(6, 3, 5), textOf(6, 2, 6), none, es, false},
        // The fallback must at least halve the intrusion: five against
        // three clears the other two bars and still keeps the primary, four
        // against two is exactly half and swaps.
        {"same majority, five against three is not half", textOf(8, 5, 5), textOf(8, 3, 7), none, es, false},
        {"same majority, four against two is half", textOf(8, 4, 5), textOf(8, 2, 7), none, es, true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(LDF::shouldSwap(row.primary, row.fallback, row.detected, row.requested), row.expected) << row.label;
    }
}

}  // namespace
}  // namespace vantoril::core
