/*
 * Pins the exact wording of system-audio errors, so that a change to a user-visible text has to be
 * made here as well.
 */
#include "capture/system/system_audio_capture_error.h"

#include <gtest/gtest.h>

namespace {

using vantoril::capture::SystemAudioCaptureError;
using Kind = SystemAudioCaptureError::Kind;

TEST(SystemAudioCaptureError, TextsAreTheOnesTheUserSees) {
    // Checked apart from the table because its text is built from arguments: the operation follows
    // "Could not" and the status goes in the brackets.
    EXPECT_STREQ(SystemAudioCaptureError::operationFailed("create the private audio device", -10851).what(),
                 "Could not create the private audio device (sound server status -10851)");
    const std::pair<Kind, const char*> cases[] = {
        {Kind::invalidTapFormat, "The sound server returned an unsupported system-audio format"},
        {Kind::invalidAudioBuffer, "The sound server returned an invalid system-audio buffer"},
        {Kind::noSystemOutputDevice, "The sound server could not find the default system-output device"},
        {Kind::aggregateNotReady, "The sound server did not finish configuring the system-audio tap"},
        {Kind::deviceRecoveryFailed, "System audio capture could not reattach after an audio-device change"},
    };
    for (const auto& [kind, text] : cases) {
        // Names the kind in a failure message, since the checks below are shared by the whole
        // table.
        SCOPED_TRACE(SystemAudioCaptureError::toString(kind));
        EXPECT_STREQ(SystemAudioCaptureError::make(kind).what(), text);
        // The label must match the kind's own name, whatever the text says.
        EXPECT_EQ(SystemAudioCaptureError::make(kind).caseLabel(), SystemAudioCaptureError::toString(kind));
    }
}

}  // namespace
