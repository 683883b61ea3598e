// Composition of a finished meeting review: which repairs are spliced in,
// the guards that keep the primary, and the report's counts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/catalog/vantoril_models.h"
#include "core/second_opinion/meeting_quality_pass_policy.h"

namespace vantoril::core {
namespace {

namespace Policy = MeetingQualityPassPolicy;
using Action = MeetingQualityAction;
using State = MeetingQualityReviewState;
using Reason = MeetingQualitySkipReason;

const SpeechModelID& kPrimary = VantorilModels::parakeetTDTSpanishBatch;
const SpeechModelID& kSecondary = VantorilModels::nemotronLatin2240;

TranscriptWord word(std::string text, double start, double end, const SpeechModelID& model = kPrimary) {
    return {.text = std::move(text), .startTime = start, .endTime = end, .sourceModelID = model};
}

// `count` words "w0".."wN", one a second, each 0.5 s long.
TranscriptionResult primaryOf(int count) {
    // The word list and the text differ on purpose of comparison: primaryOf(2) has the words "w0"
    // and "w1" but the text "W0, W1,". A text rebuilt from the words would read "w0 w1", so a test
    // can see whether the primary's own text was kept.
    std::vector<TranscriptWord> words;
    std::string text;
    for (int i = 0; i < count; ++i) {
        words.push_back(word("w" + std::to_string(i), i, i + 0.5));
        text += (i ? " " : "") + std::string("W") + std::to_string(i) + ",";
    }
    TranscriptionMetrics metrics;
    metrics.audioDuration = count;
    TranscriptSegment segment;
    segment.text = text;
    return TranscriptionResult(text, "raw " + text, kPrimary, {SpeechLanguage::spanish}, {segment}, words, metrics);
}

// Replaces the primary words from `first` to `last` (inclusive) with
// `count` words spread over the same seconds.
MeetingQualitySpanDecision repair(Action action, int first, int last, int count, const std::string& prefix = "r") {
    // The span runs from the start of word `first` to the end of word `last`. That holds because
    // primaryOf starts word i at second i and ends it half a second later; change one helper and
    // the other has to follow.
    MeetingQualitySpanDecision d{.startTime = static_cast<double>(first),
                                 .endTime = last + 0.5,
                                 .action = action,
                                 .originalWordCount = last - first + 1,
                                 .replacementWords = {}};
    // Example: words 5 to 6 replaced by 5 words give (6.5 - 5) / 5 = 0.3, so they start at 5, 5.3,
    // 5.6, 5.9 and 6.2. Each lasts half a step, so the last ends at 6.35, still inside the span.
    const double step = (last + 0.5 - first) / count;
    for (int i = 0; i < count; ++i) {
        const double t = first + i * step;
        // The source model follows the action: a language repair brings words of the secondary,
        // while a recovery keeps the primary as their source. The segment checks further down
        // depend on this.
        d.replacementWords.push_back(word(prefix + std::to_string(i), t, t + step / 2,
                                          action == Action::languageRepair ? kSecondary : kPrimary));
    }
    return d;
}

MeetingQualitySpanDecision kept(int first, int last) {
    return {.startTime = static_cast<double>(first),
            .endTime = last + 0.5,
            .action = Action::keptPrimary,
            .originalWordCount = last - first + 1,
            .replacementWords = {}};
}

MeetingQualityUnitReview reviewOf(std::int64_t index, std::vector<MeetingQualitySpanDecision> decisions,
                                  bool unstable = false, double time = 1) {
    // The decode window stays 0 because these tests compose finished decisions and decode nothing.
    // With the default time of 1, the summed processing time equals the number of reviews.
    return {.unit = {.index = index,
                     .startTime = index * 60.0,
                     .endTime = index * 60.0 + 60,
                     .decodeStartTime = 0,
                     .decodeEndTime = 0},
            .decisions = std::move(decisions),
            .unstable = unstable,
            .processingTime = time};
}

std::vector<std::string> texts(const std::vector<TranscriptWord>& words) {
    std::vector<std::string> out;
    for (const auto& w : words) out.push_back(w.text);
    return out;
}

TEST(MeetingQualityComposition, NothingToApplyKeepsThePrimary) {
    const auto primary = primaryOf(10);
    struct Case {
        const char* name;
        std::vector<MeetingQualityUnitReview> reviews;
        Reason reason;
        // Counts decisions that were not applied, which includes repairs that were refused, not
        // just those marked keptPrimary.
        std::int64_t keptSpans;
    };
    const Case cases[] = {
        {"no reviews", {}, Reason::none, 0},
        {"only kept spans", {reviewOf(0, {kept(0, 4), kept(5, 9)})}, Reason::none, 2},
        // Replacement words outside their own span are dropped with the decision.
        {"replacement outside its span",
         {reviewOf(0, {[] {
                       // The replacement words begin inside 2 to 3.5 and are moved by 30 s, to 32
                       // and later, while the span itself stays. The decision then has no usable
                       // words and is counted as one kept span.
                       auto d = repair(Action::deletionRecovery, 2, 3, 4);
                       for (auto& w : d.replacementWords) {
                           w.startTime += 30;
                           w.endTime += 30;
                       }
                       return d;
                   }()})},
         Reason::none,
         1},
        {"more than half unstable",
         {reviewOf(0, {repair(Action::deletionRecovery, 1, 2, 6)}), reviewOf(1, {kept(0, 1)}, true),
          reviewOf(2, {kept(3, 4)}, true)},
         Reason::unstable,
         3},
    };
    for (const auto& c : cases) {
        // In the last case two of three reviews are unstable. The repair in the stable one is then
        // not applied either, and the three decisions count as 1 + 1 + 1 kept spans.
        const auto [result, report] = Policy::compose(primary, c.reviews);
        EXPECT_EQ(result, primary) << c.name;
        EXPECT_EQ(report.state, State::keptPrimary) << c.name;
        EXPECT_EQ(report.skipReason, c.reason) << c.name;
        EXPECT_EQ(report.unitCount, static_cast<std::int64_t>(c.reviews.size())) << c.name;
        EXPECT_EQ(report.reviewedUnitCount, report.unitCount) << c.name;
        EXPECT_EQ(report.languageRepairCount + report.deletionRecoveryCount, 0) << c.name;
        EXPECT_EQ(report.keptSpanCount, c.keptSpans) << c.name;
        EXPECT_DOUBLE_EQ(report.processingTime, static_cast<double>(c.reviews.size())) << c.name;
    }
}

// Two of four reviews are unstable, which is exactly half and therefore still allowed. The reviews
// are handed over in the order 3, 1, 0, 2, so the result also shows that the order of the list
// does not matter.
TEST(MeetingQualityComposition, HalfUnstableStillAppliesTheStableReviews) {
    const auto primary = primaryOf(20);
    const std::vector<MeetingQualityUnitReview> reviews = {
        reviewOf(3, {repair(Action::languageRepair, 15, 16, 2, "l")}),
        reviewOf(1, {repair(Action::deletionRecovery, 2, 3, 6)}, true),
        reviewOf(0, {kept(0, 1), repair(Action::deletionRecovery, 5, 6, 5)}),
        reviewOf(2, {kept(8, 9)}, true),
    };
    const auto [result, report] = Policy::compose(primary, reviews);
    // Words 5-6 become r0..r4 and 15-16 become l0, l1; the unstable review's 2-3 stay.
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        if (i == 5) {
            for (int r = 0; r < 5; ++r) expected.push_back("r" + std::to_string(r));
        } else if (i == 15) {
            expected.insert(expected.end(), {"l0", "l1"});
        }
        if (i != 5 && i != 6 && i != 15 && i != 16) expected.push_back("w" + std::to_string(i));
    }
    EXPECT_EQ(texts(result.words), expected);
    // A plain join replaces the primary's text, raw text and segments.
    std::string joined;
    for (const auto& t : expected) joined += (joined.empty() ? "" : " ") + t;
    EXPECT_EQ(result.text, joined);
    EXPECT_EQ(result.rawText, joined);
    // The primary's single segment is gone and each applied repair has one of its own.
    ASSERT_EQ(result.segments.size(), 2u);
    EXPECT_EQ(result.segments[0].text, "r0 r1 r2 r3 r4");
    EXPECT_EQ(result.segments[0].startTime, 5);
    // This is the end of the span. The last replacement word already ends at 6.35, so the segment
    // takes its times from the decision and not from its words.
    EXPECT_EQ(result.segments[0].endTime, 6.5);
    EXPECT_EQ(result.segments[0].sourceModelID, kPrimary);
    EXPECT_EQ(result.segments[1].sourceModelID, kSecondary);
    EXPECT_FALSE(result.segments[0].speaker);
    EXPECT_NE(result.segments[0].id, result.segments[1].id);
    // The result still carries the primary's model, although two of its words come from the
    // secondary. Where a part came from is told by its segment.
    EXPECT_EQ(result.modelID, primary.modelID);
    EXPECT_EQ(result.detectedLanguages, primary.detectedLanguages);
    EXPECT_EQ(result.metrics, primary.metrics);

    EXPECT_EQ(report.state, State::improved);
    EXPECT_EQ(report.skipReason, Reason::none);
    EXPECT_EQ(report.unitCount, 4);
    EXPECT_EQ(report.languageRepairCount, 1);
    EXPECT_EQ(report.deletionRecoveryCount, 1);
    // Five decisions in the four reviews, two of them applied. The unstable review's repair is
    // among the three that count as kept.
    EXPECT_EQ(report.keptSpanCount, 5 - 2);

    // The same reviews in index order compose the same words and report.
    auto sorted = reviews;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.unit.index < b.unit.index; });
    const auto [again, againReport] = Policy::compose(primary, sorted);
    EXPECT_EQ(again.words, result.words);
    EXPECT_EQ(againReport, report);
}

// The last case marks the border: 100 - 20 + 10 = 90 words is a loss of exactly a tenth and is
// still accepted, one word fewer is not.
TEST(MeetingQualityComposition, LossGuardRejectsSplicesThatDropATenthOfTheWords) {
    const auto primary = primaryOf(100);
    struct Case {
        int replaced;
        int by;
        bool accepted;
    };
    // 100 - 10 + 4 = 94 words: kept; 100 - 20 + 9 = 89: more than a tenth lost.
    for (const Case c : {Case{10, 4, true}, Case{20, 9, false}, Case{20, 10, true}}) {
        const auto [result, report] =
            Policy::compose(primary, {reviewOf(0, {repair(Action::languageRepair, 30, 30 + c.replaced - 1, c.by)})});
        EXPECT_EQ(report.state, c.accepted ? State::improved : State::keptPrimary) << c.replaced << "→" << c.by;
        // A splice refused for its losses gives the same reason as unstable reviews, so the reason
        // alone does not tell the two apart.
        EXPECT_EQ(report.skipReason, c.accepted ? Reason::none : Reason::unstable);
        EXPECT_EQ(result.words.size(), c.accepted ? 100u - c.replaced + c.by : 100u);
        EXPECT_EQ(report.languageRepairCount, c.accepted ? 1 : 0);
        EXPECT_EQ(report.keptSpanCount, c.accepted ? 0 : 1);
    }
}

TEST(MeetingQualityComposition, ReportCountsAppliedRepairsAgainstAllDecisions) {
    // 12 reviews holding 150 decisions: 2 language repairs and 3 recoveries applied.
    const auto primary = primaryOf(720);
    std::vector<MeetingQualityUnitReview> reviews;
    int changing = 0;
    for (int unit = 0; unit < 12; ++unit) {
        std::vector<MeetingQualitySpanDecision> decisions;
        const int count = unit < 6 ? 13 : 12;  // 6 × 13 + 6 × 12 = 150
        for (int i = 0; i < count; ++i) {
            // Decisions lie 4 s apart inside their own minute. The last of 13 starts at 12 * 4 =
            // 48 s and covers two words, so spans do not touch each other or the next unit.
            const int first = unit * 60 + i * 4;
            // The first decision of units 0 to 4 is a repair: units 0 and 1 get language repairs,
            // units 2 to 4 recoveries. Each turns two words into six, so the loss guard has
            // nothing to object to.
            if (i == 0 && changing < 5) {
                decisions.push_back(
                    repair(changing < 2 ? Action::languageRepair : Action::deletionRecovery, first, first + 1, 6));
                ++changing;
            } else {
                decisions.push_back(kept(first, first + 1));
            }
        }
        reviews.push_back(reviewOf(unit, decisions, false, 17.7));
    }
    const auto report = Policy::compose(primary, reviews).second;
    EXPECT_EQ(report.state, State::improved);
    EXPECT_EQ(report.unitCount, 12);
    EXPECT_EQ(report.languageRepairCount, 2);
    EXPECT_EQ(report.deletionRecoveryCount, 3);
    EXPECT_EQ(report.keptSpanCount, 145);
    // Adding 17.7 twelve times can round differently from one multiplication, hence the small
    // tolerance.
    EXPECT_NEAR(report.processingTime, 12 * 17.7, 1e-9);
}

TEST(MeetingQualityComposition, OverlappingRepairsDoNotRepeatTheOverlap) {
    // Two spans of one unit overlap on [10, 12.5]: the second span opened at
    // a word that started before the first span's running end. Both repairs
    // carry the word "x" whose midpoint lies in the overlap.
    const auto primary = primaryOf(30);
    // The spans are 5 to 12.5 and 10 to 16.5. Splicing both without regard to each other would
    // bring the seconds from 10 to 12.5 in twice.
    auto first = repair(Action::deletionRecovery, 5, 12, 12, "a");
    auto second = repair(Action::deletionRecovery, 10, 16, 11, "b");
    const auto shared = word("x", 11.5, 12);
    first.replacementWords.push_back(shared);
    second.replacementWords.insert(second.replacementWords.begin() + 4, shared);
    // The shared word was added at the end, after a11, which starts at 5 + 11 * 0.625 = 11.875.
    // Sorting moves it to its place at 11.5, between a10 and a11.
    std::stable_sort(first.replacementWords.begin(), first.replacementWords.end(),
                     [](const auto& a, const auto& b) { return a.startTime < b.startTime; });
    const auto [result, report] = Policy::compose(primary, {reviewOf(0, {first, second})});
    ASSERT_EQ(report.state, State::improved);
    const auto words = texts(result.words);
    EXPECT_EQ(std::count(words.begin(), words.end(), "x"), 1);
    // Words stay in time order: nothing of the second repair lands before the first's end.
    for (std::size_t i = 1; i < result.words.size(); ++i) {
        EXPECT_LE(result.words[i - 1].startTime, result.words[i].startTime) << words[i - 1] << " " << words[i];
    }
    // Primary words outside both spans stay; those inside are gone.
    EXPECT_EQ(std::count(words.begin(), words.end(), "w4"), 1);
    // Word 13 lies in the second span alone, so its absence shows that the second repair was
    // applied too and not dropped because of the overlap.
    EXPECT_EQ(std::count(words.begin(), words.end(), "w13"), 0);
    EXPECT_EQ(std::count(words.begin(), words.end(), "w17"), 1);
}

}  // namespace
}  // namespace vantoril::core
