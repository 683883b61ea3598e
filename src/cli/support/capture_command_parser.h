#pragma once
// The record command's two option values: the capture source and the
// recording length.

#include <string>

#include "capture/devices/audio_capture_source.h"

namespace vantoril::cli::CaptureCommandParser {

// "microphone"/"mic", "system"/"system-audio"/"mac",
// "mixed"/"mic-and-system"/"microphone-and-system", in any case. Throws
// CLIError::invalidValue("--source", text as typed) for anything else.
capture::AudioCaptureSource source(const std::string& text);

// The whole text as a C-locale floating-point number within 0.1...28800
// seconds (both inclusive). Throws CLIError::invalidValue("--duration", text)
// for a leading blank, trailing characters, NaN or a value out of range.
double duration(const std::string& text);

}  // namespace vantoril::cli::CaptureCommandParser
