#pragma once
// What makes a capture request acceptable before anything is touched: the
// duration limits and the output file's path. The path checked is the path
// that is then used, so nothing the check passes can name another file.

#include <filesystem>
#include <optional>
#include <string_view>

#include "capture/bridge/app_capture_bridge_files.h"

namespace vantoril::capture::AppCaptureRequestRules {

inline constexpr double kShortestDuration = 0.1;         // seconds, inclusive
inline constexpr double kLongestDuration = 28800;        // eight hours, inclusive
inline constexpr const char* kOutputExtension = ".wav";  // compared without regard to case

// True when the text holds a control character (U+0000...U+001F, U+007F):
// such a path cannot be what the user meant, and a NUL would cut the path
// short where the system reads it.
bool hasControlCharacter(std::string_view text) noexcept;

// The file to record into: the request's output path in normal form when it
// is absolute, free of control characters and ends in ".wav" (any case);
// otherwise nothing.
std::optional<std::filesystem::path> outputPath(const AppCaptureRequest& request);

// Duration within the limits (not a number is outside).
bool hasValidDuration(const AppCaptureRequest& request) noexcept;

}  // namespace vantoril::capture::AppCaptureRequestRules
