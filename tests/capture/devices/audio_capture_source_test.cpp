/*
 * Checks the fixed mapping from each audio capture source to its raw value, its texts and the
 * lanes it records, then the JSON forms of a source and of an input device. The first test walks
 * one table against the list of all sources, so the order of the table is checked too. The later
 * tests feed near misses to show what parsing refuses.
 */
#include "capture/devices/audio_capture_source.h"

#include <gtest/gtest.h>

#include "capture/devices/audio_input_device.h"

namespace {

using namespace vantoril::capture;

TEST(AudioCaptureSource, CasesCarryTheirRawValuesTextsAndLanes) {
    struct Case {
        AudioCaptureSource source;
        const char *raw, *title, *detail;
        bool mic, system;
    };
    const Case cases[] = {
        {AudioCaptureSource::microphone, "microphone", "Microphone", "Capture only the selected microphone.", true,
         false},
        {AudioCaptureSource::systemAudio, "systemAudio", "System audio",
         "Capture app and call playback without the microphone.", false, true},
        {AudioCaptureSource::microphoneAndSystem, "microphoneAndSystem", "Mic + system audio",
         "Mix timestamp-aligned microphone and system playback for meetings.", true, true},
    };
    // Stops the test on a size mismatch, because the loop indexes the list up to 2.
    ASSERT_EQ(kAllAudioCaptureSources.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(kAllAudioCaptureSources[i], c.source);
        EXPECT_EQ(toString(c.source), c.raw);
        // The parse yields an optional, and an empty one never equals a plain value, so this also
        // proves that parsing succeeded.
        EXPECT_EQ(audioCaptureSourceFromString(c.raw), c.source);
        EXPECT_EQ(title(c.source), c.title);
        EXPECT_EQ(detail(c.source), c.detail);
        EXPECT_EQ(includesMicrophone(c.source), c.mic);
        EXPECT_EQ(includesSystemAudio(c.source), c.system);
    }
}

TEST(AudioCaptureSource, OnlyExactRawValuesAreAccepted) {
    // Covers wrong case, empty text, a leading space and a prefix; parsing neither trims nor folds
    // case.
    for (const char* raw : {"Microphone", "systemaudio", "MICROPHONEANDSYSTEM", "", " microphone", "mic"})
        EXPECT_FALSE(audioCaptureSourceFromString(raw).has_value()) << raw;
}

}  // namespace

namespace {

TEST(AudioCaptureSourceJson, IsItsRawValueAndRejectsOtherSpellings) {
    using vantoril::capture::AudioCaptureSource;
    EXPECT_EQ(base::json::encode(AudioCaptureSource::microphoneAndSystem), "\"microphoneAndSystem\"");
    EXPECT_EQ(base::json::decode<AudioCaptureSource>("\"systemAudio\""), AudioCaptureSource::systemAudio);
    // Differs from the accepted spelling only in its first letter, and decoding throws rather than
    // falling back to some source.
    EXPECT_THROW(base::json::decode<AudioCaptureSource>("\"SystemAudio\""), base::Error);
}

TEST(AudioInputDeviceJson, NeedsAllThreeKeys) {
    using vantoril::capture::AudioInputDevice;
    const AudioInputDevice device{"alsa_input.usb", "USB Mic", true};
    const auto text = base::json::encode(device);
    // Pins the exact text, including key order and the lack of spaces.
    EXPECT_EQ(text, R"({"uid":"alsa_input.usb","name":"USB Mic","isDefault":true})");
    EXPECT_EQ(base::json::decode<AudioInputDevice>(text), device);
    // An unknown key is ignored, while a missing one throws, as the last check shows.
    EXPECT_EQ(base::json::decode<AudioInputDevice>(R"({"uid":"a","name":"b","isDefault":false,"extra":1})"),
              (AudioInputDevice{"a", "b", false}));
    EXPECT_THROW(base::json::decode<AudioInputDevice>(R"({"uid":"a","name":"b"})"), base::Error);
}

}  // namespace
