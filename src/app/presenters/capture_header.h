#pragma once
// What the top of the home page shows while something is captured or
// transcribed: one line that says what is happening and in which language,
// the live waveform's mode and tint, the words recognised so far and how to
// finish with the global shortcut. Built from plain values on every redraw.
#include <optional>
#include <string>

#include "app/models/global_shortcut.h"
#include "app/presenters/live_level_waveform.h"
#include "app/presenters/menu_bar_menu.h"
#include "capture/devices/audio_capture_source.h"
#include "core/models/speech_language.h"
#include "core/models/transcription_mode.h"

namespace vantoril::app {

struct CaptureHeaderInput {
    MenuCapturePhase phase = MenuCapturePhase::idle;
    // The failed capture's message.
    std::string failureMessage;
    std::optional<core::TranscriptionMode> activeMode;
    std::optional<capture::AudioCaptureSource> activeSource;
    std::optional<core::SpeechLanguage> activeLanguage;
    std::string partialTranscript;
    std::string shortcutLabel;
    CaptureActivationBehavior activation = CaptureActivationBehavior::hold;
    bool redRecordingIndicator = true;
};

struct CaptureHeaderTexts {
    std::string title;
    // Absent while nothing has been recognised yet.
    std::optional<std::string> partialTranscript;
    // Absent while a file is transcribed: the shortcut does not finish that.
    std::optional<std::string> shortcutHint;
    WaveformMode waveform = WaveformMode::inactive;
    // The recording colour; otherwise the accent's.
    bool tintIsRecording = false;

    static constexpr int kBarCount = 120;
    static constexpr double kBarSpacing = 3;
    static constexpr double kMaxBarWidth = 5;
    static constexpr int kWaveformHeight = 44;

    static CaptureHeaderTexts make(const CaptureHeaderInput& input);
    friend bool operator==(const CaptureHeaderTexts&, const CaptureHeaderTexts&) = default;
};

// The capture header replaces the day header in these phases.
bool showsCaptureHeader(MenuCapturePhase phase);

}  // namespace vantoril::app
