#pragma once
// The audio side of a meeting review: a recording is cut into review units
// of 45 to 75 s at quiet moments, and each unit is decoded again with a
// secondary model inside a window widened by up to 2 s on each side.

#include <vector>

#include "core/models/speech_language.h"
#include "core/models/speech_model_id.h"
#include "core/models/transcript_segment.h"
#include "ossavin/shared/audio_sample_source.h"

namespace vantoril::local {

struct MeetingQualityUnit {
    int index = 0;
    double startTime = 0;
    double endTime = 0;
    double decodeStartTime = 0;
    double decodeEndTime = 0;
    bool operator==(const MeetingQualityUnit&) const = default;
};

struct MeetingQualityCandidate {
    core::SpeechModelID modelID;
    std::vector<core::TranscriptWord> words;  // on the recording's timeline
    std::vector<core::SpeechLanguage> detectedLanguages;
};

struct MeetingQualityPassPolicy {
    MeetingQualityPassPolicy() = delete;
    static constexpr double kShortestUnitSeconds = 45;
    static constexpr double kTargetUnitSeconds = 60;
    static constexpr double kLongestUnitSeconds = 75;
    static constexpr double kDecodeContextSeconds = 2;

    // Units covering [0, duration): each cut falls on the start of the
    // quietest energy frame 45 to 75 s into the unit (the one nearest 60 s
    // among equals); the rest of the recording shorter than 75 s is the last
    // unit. No units for no audio.
    static std::vector<MeetingQualityUnit> plan(double audioDuration, const std::vector<float>& energy,
                                                double energyFrameDuration);
};

// A recording converted to a private 16 kHz sample file, with its units.
struct MeetingQualityAudioResource {
    ossavin::DiskBackedAudioSampleSource source;
    std::vector<MeetingQualityUnit> units;
};

// Root-mean-square energy of consecutive frames of `frameSamples` samples
// (the last one shorter), read from the source a frame at a time.
std::vector<float> frameEnergies(const ossavin::AudioSampleSource& source, std::int64_t frameSamples);

}  // namespace vantoril::local
