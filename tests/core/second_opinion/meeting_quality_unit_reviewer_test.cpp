// The unit reviewer's order of calls, its timing and its failures, over
// decoding and preparation steps lent by the test.

#include "core/second_opinion/meeting_quality_unit_reviewer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/time/manual_clock.h"
#include "core/catalog/vantoril_models.h"
#include "core/second_opinion/meeting_quality_pass_policy.h"

namespace vantoril::core {
namespace {

using namespace std::chrono_literals;
using Lang = SpeechLanguage;

// Both names are references to catalogue entries; the fixture tells the two readings apart by
// comparing the requested ID with them.
const SpeechModelID& kPrimary = VantorilModels::parakeetTDTSpanishBatch;
const SpeechModelID& kSecondary = VantorilModels::nemotronLatin2240;

// Splits the text at white space and lays the words 0.4 s apart, each 0.3 s long. Ten words from
// 130 end at about 133.9, inside kUnit; six words from 10 end at about 12.3, long before it.
std::vector<TranscriptWord> said(const std::string& text, double start, const SpeechModelID& model) {
    std::vector<TranscriptWord> words;
    std::istringstream in(text);
    std::string token;
    for (double t = start; in >> token; t += 0.4) {
        words.push_back({.text = token, .startTime = t, .endTime = t + 0.3, .sourceModelID = model});
    }
    return words;
}

// The decode window reaches 2 s past the unit on each side: 118 to 182 round 120 to 180.
const MeetingQualityUnit kUnit{
    .index = 2, .startTime = 120, .endTime = 180, .decodeStartTime = 118, .decodeEndTime = 182};

// Readings by model; records every call in order.
struct Steps {
    // Moves only when a step advances it, so the expected processing times are exact and no test
    // has to sleep.
    base::ManualClock clock;
    // Grows over the life of the fixture, across reviews. The first-decode failure is matched
    // against its size, so each failing run needs a fresh Steps.
    std::vector<std::string> calls;
    // Both readings hold the same Spanish words at the same times, so they agree with each other
    // and contrast with kEnglishHeard.
    MeetingQualityCandidate shifted{kPrimary, said("el gato y el perro que de la casa los", 130, kPrimary), {}};
    MeetingQualityCandidate language{
        kSecondary, said("el gato y el perro que de la casa los", 130, kSecondary), {Lang::spanish}};
    int failOnDecode = 0;  // 1: the first decode fails, 2: the second

    // The closure captures this, so the Steps object must outlive it and stay where it is.
    MeetingQualityUnitReviewer::Decode decode() {
        return [this](const SpeechModelID& model) {
            calls.push_back("decode " + model.rawValue);
            // Time passes before the failure check, so a failing decode costs 2 s as well.
            clock.advance(2s);
            // The call is recorded before this check, so the first decode sees a size of 1 and the
            // default 0 matches nothing. The second decode follows "prepare" and sees 3, which is
            // why the value 2 is matched by the secondary model instead of by the size.
            if (static_cast<int>(calls.size()) == failOnDecode || (failOnDecode == 2 && model == kSecondary)) {
                throw std::runtime_error("decoder failed");
            }
            return model == kPrimary ? shifted : language;
        };
    }
    MeetingQualityUnitReviewer::PrepareSecondary prepare() {
        return [this] {
            calls.push_back("prepare");
            // Differs from the 2 s of a decode, so the total tells which steps ran: 2 for one
            // decode, 9 for decode, prepare and decode.
            clock.advance(5s);
        };
    }
    MeetingQualityUnitReview review(const std::vector<TranscriptWord>& primary, const std::vector<Lang>& languages) {
        return MeetingQualityUnitReviewer::review(kUnit, primary, languages, kPrimary, kSecondary, decode(), prepare(),
                                                  clock);
    }
};

// English function words heard where the re-readings say Spanish.
const auto kEnglishHeard = said("the gato and the perro that was of la casa", 130, kPrimary);

TEST(MeetingQualityUnitReviewer, AsksForALanguageReadingOnlyWhenTheUnitNeedsOne) {
    struct Case {
        const char* name;
        std::vector<TranscriptWord> primary;
        std::vector<Lang> languages;
        std::vector<std::string> calls;
        double seconds;
    };
    const Case cases[] = {
        {"wrong language heard",
         kEnglishHeard,
         {Lang::spanish},
         {"decode " + kPrimary.rawValue, "prepare", "decode " + kSecondary.rawValue},
         9},
        {"no fallback model for the languages", kEnglishHeard, {Lang::japanese}, {"decode " + kPrimary.rawValue}, 2},
        {"Spanish heard",
         said("el gato y el perro que de la casa los", 130, kPrimary),
         {Lang::spanish},
         {"decode " + kPrimary.rawValue},
         2},
        // Words outside the unit: still one shifted decode, and nothing to judge.
        {"no word in the unit",
         said("the gato and the perro that", 10, kPrimary),
         {Lang::spanish},
         {"decode " + kPrimary.rawValue},
         2},
    };
    for (const auto& c : cases) {
        Steps steps;
        const auto review = steps.review(c.primary, c.languages);
        EXPECT_EQ(steps.calls, c.calls) << c.name;
        // The time covers both decodes and the preparation.
        EXPECT_DOUBLE_EQ(review.processingTime, c.seconds) << c.name;
        // Three calls mean decode, prepare, decode, the one list in the table with a language
        // reading.
        const bool withLanguage = c.calls.size() == 3;
        // The expected review comes from the policy itself, given the same readings and time, so
        // this checks what the reviewer hands over and not how the policy judges.
        const auto expected = MeetingQualityPassPolicy::review(
            kUnit, c.primary, steps.shifted, withLanguage ? std::optional(steps.language) : std::nullopt, c.languages,
            c.seconds);
        EXPECT_EQ(review, expected) << c.name;
    }
    // One fixture can serve both reviews here: no decode is set to fail, and the checks below read
    // neither the call list nor the time.
    Steps steps;
    const auto repaired = steps.review(kEnglishHeard, {Lang::spanish});
    ASSERT_EQ(repaired.decisions.size(), 1u);
    EXPECT_EQ(repaired.decisions[0].action, MeetingQualityAction::languageRepair);
    const auto empty = steps.review(said("the gato and the perro that", 10, kPrimary), {Lang::spanish});
    EXPECT_TRUE(empty.decisions.empty());
    EXPECT_FALSE(empty.unstable);
}

TEST(MeetingQualityUnitReviewer, AFailingStepEndsTheReviewWithItsError) {
    for (const int failing : {1, 2}) {
        Steps steps;
        steps.failOnDecode = failing;
        EXPECT_THROW(steps.review(kEnglishHeard, {Lang::spanish}), std::runtime_error) << failing;
        // A failed shifted decode never prepares the secondary model.
        EXPECT_EQ(steps.calls.size(), failing == 1 ? 1u : 3u) << failing;
    }
    Steps steps;
    // Only the preparation is replaced. It throws without recording itself, so the list must end
    // at the primary decode.
    auto decode = steps.decode();
    EXPECT_THROW(MeetingQualityUnitReviewer::review(
                     kUnit, kEnglishHeard, {Lang::spanish}, kPrimary, kSecondary, decode,
                     [] { throw std::runtime_error("Model is not installed: local.nemotron-multilingual-latin-2240"); },
                     steps.clock),
                 std::runtime_error);
    EXPECT_EQ(steps.calls, std::vector<std::string>{"decode " + kPrimary.rawValue});
}

}  // namespace
}  // namespace vantoril::core
