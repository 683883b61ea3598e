/*
 * Supplies the fixed English label and the one-line description of each transcription mode and
 * timing. The enum type selects the overload, and the returned views point at string literals, so
 * they stay valid for the whole run. These texts are separate from the raw strings that are
 * stored, so rewording a label does not affect saved data.
 */
#include "core/models/transcription_mode.h"

namespace vantoril::core {

std::string_view title(TranscriptionMode mode) {
    // There is no default case, so a compiler that warns about unhandled enumerators can point
    // here when a mode is added.
    switch (mode) {
        case TranscriptionMode::dictation: return "Dictation";
        case TranscriptionMode::meeting: return "Meeting";
        case TranscriptionMode::notes: return "Notes";
        case TranscriptionMode::code: return "Code";
        case TranscriptionMode::verbatim: return "Verbatim";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast; the view is
    // then empty.
    return {};
}

std::string_view detail(TranscriptionMode mode) {
    switch (mode) {
        case TranscriptionMode::dictation: return "Polished prose for the active app";
        case TranscriptionMode::meeting: return "Long-form transcript with speaker-aware options";
        case TranscriptionMode::notes: return "Compact paragraphs and clean punctuation";
        case TranscriptionMode::code: return "Preserve technical terms, symbols, and identifiers";
        case TranscriptionMode::verbatim: return "Keep fillers, repetitions, and spoken structure";
    }
    return {};
}

std::string_view title(TranscriptionTiming timing) {
    switch (timing) {
        case TranscriptionTiming::live: return "Live partials";
        case TranscriptionTiming::afterRecording: return "After recording";
    }
    return {};
}

std::string_view detail(TranscriptionTiming timing) {
    switch (timing) {
        case TranscriptionTiming::live: return "Transcribe while you speak for the lowest key-up latency";
        case TranscriptionTiming::afterRecording: return "Record first, then run the fastest available file path";
    }
    return {};
}

}  // namespace vantoril::core
