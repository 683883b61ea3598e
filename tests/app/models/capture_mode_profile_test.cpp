/*
 * Checks the list of built-in capture profiles: five entries in a fixed order, with empty prompts,
 * where the requested capture source reaches only one of them.
 */
#include "app/models/capture_mode_profile.h"

#include <gtest/gtest.h>

namespace {

using vantoril::app::CaptureModeProfile;
using vantoril::capture::AudioCaptureSource;

TEST(CaptureModeProfile, OnlyTheMeetingBuiltInFollowsTheMeetingSource) {
    auto profiles = CaptureModeProfile::builtIns(AudioCaptureSource::systemAudio);
    // The loop below indexes two five-entry arrays by the size of this list, so a longer list has
    // to stop the test here.
    ASSERT_EQ(profiles.size(), 5u);
    const char* ids[] = {"builtin.dictation", "builtin.meeting", "builtin.notes", "builtin.code", "builtin.verbatim"};
    const char* names[] = {"Dictation", "Meeting", "Notes", "Code", "Verbatim"};
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(profiles[i].id, ids[i]);
        EXPECT_EQ(profiles[i].name, names[i]);
        EXPECT_TRUE(profiles[i].isBuiltIn());
        EXPECT_EQ(profiles[i].captureSource, i == 1 ? AudioCaptureSource::systemAudio : AudioCaptureSource::microphone);
        EXPECT_TRUE(profiles[i].prompt.empty());
    }
    // Ids are matched whole and case-sensitively.
    EXPECT_FALSE(CaptureModeProfile::isBuiltInID("Builtin.notes"));
    EXPECT_FALSE(CaptureModeProfile::isBuiltInID("builtin"));
}

}  // namespace
