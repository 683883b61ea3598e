/*
 * Pins down two rules of the lane activity record. Its constructor raises negative values to zero,
 * while decoding from JSON keeps them and refuses a document in which one of the six keys is
 * absent.
 */
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "capture/mixer/audio_capture_lane.h"

namespace {

using vantoril::capture::AudioCaptureLaneActivity;

TEST(AudioCaptureLaneActivity, TheInitialiserTurnsNegativeValuesIntoZero) {
    EXPECT_EQ(AudioCaptureLaneActivity(-1, 2, -3, 4, -5, 6), AudioCaptureLaneActivity(0, 2, 0, 4, 0, 6));
}

TEST(AudioCaptureLaneActivity, JsonHasSixRequiredIntegerKeys) {
    const AudioCaptureLaneActivity activity(1200, 800, 900, 300, 2, 5);
    const std::string text = base::json::encode(activity);
    EXPECT_EQ(base::json::decode<AudioCaptureLaneActivity>(text), activity);
    const std::vector<std::string> keys = {"microphoneTotalMs", "microphoneActiveMs", "systemTotalMs",
                                           "systemActiveMs",    "deviceRebuildCount", "laneArchiveDroppedChunkCount"};
    // Each pass builds a document holding the other five keys with valid values, so a throw can
    // only come from the omitted one.
    for (const auto& omitted : keys) {
        SCOPED_TRACE(omitted);
        EXPECT_NE(text.find('"' + omitted + '"'), std::string::npos);
        std::string json = "{";
        for (const auto& key : keys) {
            if (key == omitted) continue;
            // Before the first key is written the string holds just the brace, so a size above 1
            // means a comma is due, even when the omitted key is the first.
            if (json.size() > 1) json += ",";
            json += '"' + key + "\":1";
        }
        json += "}";
        EXPECT_ANY_THROW(base::json::decode<AudioCaptureLaneActivity>(json)) << json;
    }
    // Decoding takes the values as they are.
    EXPECT_EQ(base::json::decode<AudioCaptureLaneActivity>(
                  R"({"microphoneTotalMs":-1,"microphoneActiveMs":0,"systemTotalMs":0,"systemActiveMs":0,)"
                  R"("deviceRebuildCount":0,"laneArchiveDroppedChunkCount":0})")
                  .microphoneTotalMs,
              -1);
}

}  // namespace
