#pragma once
// What kind of text the user wants, and whether it is produced while the user
// speaks or after the recording ends. Both are stored as their raw strings.

#include <array>
#include <string_view>

#include "core/models/raw_enum.h"

namespace vantoril::core {

enum class TranscriptionMode { dictation, meeting, notes, code, verbatim };

template <>
struct RawEnum<TranscriptionMode> {
    static constexpr std::string_view typeName = "TranscriptionMode";
    static constexpr std::array<std::string_view, 5> rawValues = {"dictation", "meeting", "notes", "code", "verbatim"};
};

std::string_view title(TranscriptionMode mode);
std::string_view detail(TranscriptionMode mode);

enum class TranscriptionTiming { live, afterRecording };

template <>
struct RawEnum<TranscriptionTiming> {
    static constexpr std::string_view typeName = "TranscriptionTiming";
    static constexpr std::array<std::string_view, 2> rawValues = {"live", "afterRecording"};
};

std::string_view title(TranscriptionTiming timing);
std::string_view detail(TranscriptionTiming timing);

}  // namespace vantoril::core
