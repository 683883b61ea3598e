// The summary's warnings: which appear, in what order, with what text; and
// the number form of the settings.

#include "cli/runners/summary_warnings.h"

#include <gtest/gtest.h>

#include <clocale>

namespace vantoril::cli {
namespace {

// Checks the list of warnings built from a plain struct of facts about a run, and the
// locale-independent text of numbers, with no process or files. The warnings are a pure function
// of their input: one note is in each tested list, the others join when their conditions hold, and
// the order is fixed, so the tests can index into the result.
TEST(SummaryWarningsTest, AlwaysTheStrictWerNoteAndNothingElseForAPlainRun) {
    EXPECT_EQ(summaryWarnings({}),
              (std::vector<std::string>{"Strict WER remains canonical; product WER only adds versioned "
                                        "English/Spanish numeric and millimeter formatting equivalence."}));
    // Aliases without any vocabulary case add nothing either.
    EXPECT_EQ(summaryWarnings({.applyMode = VocabularyApplyMode::both}).size(), 1u);
    // An evidence class by itself adds nothing; the synthetic one in the next test does.
    EXPECT_EQ(summaryWarnings({.evidenceClass = "human-microphone"}).size(), 1u);
    // The companion note needs bias terms that were actually delivered.
    EXPECT_EQ(summaryWarnings({.companionApplies = true}).size(), 1u);
}

// Each condition is switched on at once: two model warnings come first, then the strict WER note,
// then eight conditional texts, 11 in all. A new warning in the middle shifts the later indexes,
// so they have to move with it.
TEST(SummaryWarningsTest, EveryConditionAddsItsTextInTheFixedOrder) {
    const auto warnings = summaryWarnings({
        .modelWarnings = {"model one", "model two"},
        .applyMode = VocabularyApplyMode::both,
        .anyCaseHasVocabulary = true,
        .biasTermsDelivered = true,
        .companionWarning = "companion says",
        .companionApplies = true,
        .evidenceClass = "synthetic-tts",
        .hasUsagePricing = true,
        .failedRuns = 3,
    });
    // Stops the test before the indexing below can run past the end.
    ASSERT_EQ(warnings.size(), 11u);
    EXPECT_EQ(warnings[0], "model one");
    EXPECT_EQ(warnings[1], "model two");
    EXPECT_TRUE(warnings[2].starts_with("Strict WER remains canonical"));
    EXPECT_EQ(warnings[3],
              "Term recall, term precision, and false fires are derived over strict-normalized n-grams "
              "(vantoril-vocabulary-ngram-v1); strict WER is unchanged.");
    EXPECT_TRUE(warnings[4].starts_with("transcript, wer, product_wer, cer, and vocabularyScore are the raw"));
    EXPECT_TRUE(warnings[5].starts_with("Bias terms were delivered as request vocabulary"));
    EXPECT_EQ(warnings[6], "companion says");
    EXPECT_TRUE(warnings[7].starts_with("vocabularyRescoredRunCount counts runs"));
    EXPECT_EQ(warnings[8], "Manifest evidence class synthetic-tts: a synthetic harness check, never release evidence.");
    EXPECT_TRUE(warnings[9].starts_with("Estimated cost prefers API-reported"));
    EXPECT_EQ(warnings[10],
              "3 case runs failed; failed speech cases count as empty hypotheses for WER and term recall.");
}

TEST(SummaryWarningsTest, SettingsNumbersUseAFullStopWhateverTheLocale) {
    // A comma locale, when the machine has one, must not change the form.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    // Where this locale isn't installed, setlocale returns null and leaves the current one in
    // place, so the checks still run but prove less. Where it is, printf-style formatting would
    // write 1,250000.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    EXPECT_EQ(fixedDecimal(1.25, 6), "1.250000");
    EXPECT_EQ(fixedDecimal(600, 0), "600");
    // 2.5 is an exact tie and goes to the even digit, 2.
    EXPECT_EQ(fixedDecimal(2.5, 0), "2");
    // This is no tie: the double nearest to 0.0125 lies slightly above it, so three places give
    // 0.013.
    EXPECT_EQ(fixedDecimal(0.0125, 3), "0.013");
    // 1e300 has 301 digits before the point; the point and one decimal make 303. A small fixed
    // buffer would cut it short.
    EXPECT_EQ(fixedDecimal(1e300, 1).size(), 303u);
    // The locale belongs to the whole process, so it must go back before other tests run.
    std::setlocale(LC_NUMERIC, previous.c_str());
    EXPECT_EQ(evidenceClassSetting(std::nullopt), "unspecified");
    EXPECT_EQ(evidenceClassSetting("human-microphone"), "human-microphone");
}

}  // namespace
}  // namespace vantoril::cli
