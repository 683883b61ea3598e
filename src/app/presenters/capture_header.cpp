/*
 * Turns one snapshot of the capture state into the header's title, hint, waveform mode and tint.
 * The phase picks the title, and only the recording phase needs listeningLine(), which also looks
 * at mode, source and language. Nothing is kept between calls, so equal inputs give equal texts.
 */
#include "app/presenters/capture_header.h"

#include "app/presenters/setup_bar.h"

namespace vantoril::app {

bool showsCaptureHeader(MenuCapturePhase phase) {
    return phase != MenuCapturePhase::idle && phase != MenuCapturePhase::failed;
}

namespace {

std::string listeningLine(const CaptureHeaderInput& input) {
    std::string line;
    // A source is named only when the mode is a meeting and the source is set; a meeting without a
    // source gets the plain line. With no language either, the result is "Listening in your
    // language".
    if (input.activeMode == core::TranscriptionMode::meeting && input.activeSource) {
        line = "Recording " + meetingAudioTitle(*input.activeSource) + " in ";
    } else {
        line = "Listening in ";
    }
    line += input.activeLanguage ? std::string(core::displayName(*input.activeLanguage)) : "your language";
    return line;
}

WaveformMode waveformFor(MenuCapturePhase phase) {
    switch (phase) {
        case MenuCapturePhase::recording:
        case MenuCapturePhase::preparing: return WaveformMode::live;
        case MenuCapturePhase::finalizing:
        case MenuCapturePhase::transcribingFile: return WaveformMode::processing;
        case MenuCapturePhase::idle:
        case MenuCapturePhase::failed: return WaveformMode::inactive;
    }
    return WaveformMode::inactive;
}

}  // namespace

CaptureHeaderTexts CaptureHeaderTexts::make(const CaptureHeaderInput& input) {
    CaptureHeaderTexts texts;
    switch (input.phase) {
        case MenuCapturePhase::preparing: texts.title = "Bringing the model online\u2026"; break;
        case MenuCapturePhase::recording: texts.title = listeningLine(input); break;
        case MenuCapturePhase::finalizing: texts.title = "Resolving the final words\u2026"; break;
        case MenuCapturePhase::transcribingFile: texts.title = "Transcribing the audio\u2026"; break;
        case MenuCapturePhase::idle: texts.title = "Ready."; break;
        case MenuCapturePhase::failed: texts.title = input.failureMessage; break;
    }
    if (!input.partialTranscript.empty()) texts.partialTranscript = input.partialTranscript;
    // Only the file phase leaves the hint out, so idle and failed inputs get one too;
    // showsCaptureHeader() tells whether the header is up at all.
    if (input.phase != MenuCapturePhase::transcribingFile) {
        texts.shortcutHint = input.activation == CaptureActivationBehavior::toggle
                                 ? "Press " + input.shortcutLabel + " to finish"
                                 : "Release " + input.shortcutLabel + " to insert";
    }
    texts.waveform = waveformFor(input.phase);
    // The user's setting alone is not enough: idle and failed keep the accent tint even when the
    // red indicator is on.
    texts.tintIsRecording = input.redRecordingIndicator && showsCaptureHeader(input.phase);
    return texts;
}

}  // namespace vantoril::app
