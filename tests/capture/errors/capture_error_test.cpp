/*
 * Pins what callers and logs can observe of a capture error: its text, label, code and domain, its
 * equality and hash, and the lower error it may carry as a cause. It also checks the two helpers
 * that sort arbitrary exceptions, one by kind and one by whether the input was lost. The last test
 * follows a chain of causes into a single log text.
 */
#include "capture/errors/capture_error.h"

#include "capture/errors/capture_log.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace {

using Kind = vantoril::capture::CaptureError::Kind;
using vantoril::capture::CaptureError;

TEST(CaptureError, EveryCaseHasItsTextCodeAndLabel) {
    struct Case {
        Kind kind;
        const char* label;
        const char* text;
    };
    // The row order matters: a row's position is the numeric code expected for it, from 0 for
    // alreadyCapturing to 13 for inputDeviceLost. Inserting a kind in the middle shifts every code
    // after it.
    const Case cases[] = {
        {Kind::alreadyCapturing, "alreadyCapturing", "Audio capture is already active"},
        {Kind::noInputDevice, "noInputDevice", "No microphone input is available"},
        {Kind::inputDeviceUnavailable, "inputDeviceUnavailable", "The selected microphone is no longer connected"},
        {Kind::couldNotSelectInputDevice, "couldNotSelectInputDevice",
         "The sound server could not select the requested microphone"},
        {Kind::couldNotEnumerateInputDevices, "couldNotEnumerateInputDevices",
         "The sound server could not list microphone input devices"},
        {Kind::couldNotCreateStream, "couldNotCreateStream", "Could not create the audio stream"},
        {Kind::couldNotCreateConverter, "couldNotCreateConverter", "Could not create the 16 kHz audio converter"},
        {Kind::conversionFailed, "conversionFailed", "Audio conversion failed"},
        {Kind::bufferOverflow, "bufferOverflow", "Audio processing could not keep up with capture"},
        {Kind::retainedAudioLimit, "retainedAudioLimit", "Local dictation exceeded the in-memory audio safety limit"},
        {Kind::microphoneRecoveryFailed, "microphoneRecoveryFailed",
         "The microphone disconnected and no input device could take over"},
        {Kind::soundServerUnreachable, "soundServerUnreachable",
         "The sound server (PulseAudio) cannot be reached, so no microphone can be recorded. Start the sound server, "
         "or log out and back in, then try again."},
        {Kind::soundServerLost, "soundServerLost",
         "The recording ended when the sound server (PulseAudio) went away; only what was said before that was heard. "
         "Start the sound server, or log out and back in, then try again."},
        {Kind::inputDeviceLost, "inputDeviceLost",
         "The recording ended when its microphone was disconnected; only what was said before that was heard. "
         "Connect a microphone, or choose another Microphone input in Settings, then try again."},
    };
    int code = 0;
    for (const auto& c : cases) {
        CaptureError e(c.kind);
        EXPECT_STREQ(e.what(), c.text);
        EXPECT_EQ(e.caseLabel(), c.label);
        // The counter advances once per row, since the macro evaluates its argument once. The
        // label is printed because the numbers alone would not show which row failed.
        EXPECT_EQ(e.code(), code++) << c.label;
        EXPECT_EQ(e.domain(), "VantorilCapture.CaptureError");
    }
}

TEST(CaptureError, EqualCasesAreEqualAndHashAlike) {
    // Three errors go in and two stay: the second bufferOverflow is dropped only if it both hashes
    // like the first and compares equal to it.
    std::unordered_set<CaptureError> set{CaptureError(Kind::bufferOverflow), CaptureError(Kind::bufferOverflow),
                                         CaptureError(Kind::conversionFailed)};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(CaptureError(Kind::bufferOverflow), CaptureError(Kind::bufferOverflow));
    EXPECT_FALSE(CaptureError(Kind::bufferOverflow) == CaptureError(Kind::retainedAudioLimit));
    EXPECT_TRUE(vantoril::capture::isCaptureError(std::make_exception_ptr(CaptureError(Kind::bufferOverflow)),
                                                  Kind::bufferOverflow));
    // An exception of a foreign type gives false instead of escaping from the helper.
    EXPECT_FALSE(
        vantoril::capture::isCaptureError(std::make_exception_ptr(std::runtime_error("x")), Kind::bufferOverflow));
}

// Only an input that went away during the capture ends it as a stop: every
// other error, of the capture or not, fails it.
TEST(CaptureError, OnlyALostInputEndsACaptureAsAStop) {
    // Walks the kinds by number, which relies on them running from 0 without gaps and on
    // inputDeviceLost being the last. A kind added after it would not be visited until this bound
    // is moved.
    for (int code = 0; code <= static_cast<int>(Kind::inputDeviceLost); ++code) {
        const auto kind = static_cast<Kind>(code);
        // soundServerLost counts as a lost input, but soundServerUnreachable does not, since there
        // the recording could not begin. The kind's name is printed on failure because the loop
        // has only a number.
        EXPECT_EQ(vantoril::capture::isLostInput(std::make_exception_ptr(CaptureError(kind))),
                  kind == Kind::soundServerLost || kind == Kind::inputDeviceLost)
            << CaptureError::toString(kind);
    }
    EXPECT_FALSE(vantoril::capture::isLostInput(std::make_exception_ptr(std::runtime_error("x"))));
    // A null pointer must be handled before any rethrow, as rethrowing null is undefined.
    EXPECT_FALSE(vantoril::capture::isLostInput(nullptr));
}

TEST(CaptureError, KeepsTheLowerErrorAsItsCauseWithoutChangingTextOrEquality) {
    const auto lower = std::make_exception_ptr(base::Error("Pulse", "connectionRefused", 6, "Connection refused"));
    const CaptureError e(Kind::couldNotEnumerateInputDevices, lower);
    // Exception pointers are equal only when they refer to the same exception object, so this
    // shows that the cause is kept itself and not wrapped in another error.
    EXPECT_EQ(e.cause(), lower);
    EXPECT_STREQ(e.what(), "The sound server could not list microphone input devices");
    // One side has a cause and the other has none, yet they are equal: the kind decides, not how
    // the error came about.
    EXPECT_EQ(e, CaptureError(Kind::couldNotEnumerateInputDevices));
    EXPECT_EQ(CaptureError(Kind::bufferOverflow).cause(), nullptr);
}

TEST(CaptureLog, DescribesTheCauseChainWithControlCharactersEscaped) {
    using vantoril::capture::describeForLog;
    // Holds a real newline and a real escape byte. The hex escape ends at the bracket, which is
    // not a hex digit.
    const auto root = std::make_exception_ptr(std::runtime_error("no such file: /tmp/a\nb\x1b[31m"));
    const auto middle = std::make_exception_ptr(CaptureError(Kind::noInputDevice, root));
    const auto top = std::make_exception_ptr(CaptureError(Kind::microphoneRecoveryFailed, middle));
    // Each cause nests inside the parentheses of the error above it, so three levels end in two
    // closing ones. The newline comes out as a backslash and an n, and the escape byte as the four
    // characters \x1b, which keeps the description on one line.
    EXPECT_EQ(describeForLog(top),
              "The microphone disconnected and no input device could take over (cause: No microphone input is "
              "available (cause: no such file: /tmp/a\\nb\\x1b[31m))");
    EXPECT_EQ(describeForLog(nullptr), "no error");
}

}  // namespace
