/*
 * Pins how a transcription result picks its raw text, how the derived timing metrics behave on
 * zero, negative and NaN durations, and what makes two segments equal. The tests build values
 * directly and share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "core/models/transcription_result.h"

namespace vantoril::core {
namespace {

TEST(TranscriptionResult, RawTextDefaultsToTextOnlyWhenAbsent) {
    // nullopt takes over the text, while a present but empty string stays empty.
    TranscriptionResult absent("hello", std::nullopt, "local.m", {}, {}, {}, {});
    EXPECT_EQ(absent.rawText, "hello");
    TranscriptionResult empty("hello", std::string(), "local.m", {}, {}, {}, {});
    EXPECT_EQ(empty.rawText, "");
    TranscriptionResult given("Hello.", std::string("hello"), "local.m", {SpeechLanguage::english}, {}, {}, {});
    EXPECT_EQ(given.text, "Hello.");
    EXPECT_EQ(given.rawText, "hello");
}

TEST(TranscriptionMetrics, DerivedValuesNeverDivideByZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        double audio, processing, rtf, speed;
    };
    // Only the divisor is guarded: realTimeFactor gives 0 unless audio is above zero, speedX gives
    // 0 unless processing is. Hence -3 over 2 still has a speed of -1.5.
    const Row rows[] = {
        {10, 2.5, 0.25, 4}, {0, 2.5, 0, 0}, {10, 0, 0, 0}, {-3, 2, 0, -1.5}, {10, -1, -0.1, 0}, {nan, 2, 0, 0},
    };
    for (const Row& row : rows) {
        TranscriptionMetrics m;
        m.audioDuration = row.audio;
        m.processingTime = row.processing;
        EXPECT_DOUBLE_EQ(m.realTimeFactor(), row.rtf) << row.audio << "/" << row.processing;
        // NaN compares unequal to itself, so EXPECT_DOUBLE_EQ could not accept it.
        if (std::isnan(row.audio)) {
            EXPECT_TRUE(std::isnan(m.speedX())) << "NaN audio over positive processing stays NaN";
        } else {
            EXPECT_DOUBLE_EQ(m.speedX(), row.speed) << row.audio << "/" << row.processing;
        }
    }
}

TEST(TranscriptSegment, IdentityTakesPartInEquality) {
    TranscriptSegment a{base::UUID::random(), "same", 0.0, 1.0, std::nullopt, std::nullopt};
    TranscriptSegment b = a;
    EXPECT_EQ(a, b);
    b.id = base::UUID::random();
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vantoril::core
