#pragma once
// The audio side of a meeting review: the recording's frame energies, from
// which the review's policy cuts units of 45 to 75 s at quiet moments, and
// the private sample file each unit's window is decoded from again.

#include <vector>

#include "core/second_opinion/meeting_quality_pass_policy.h"
#include "core/second_opinion/meeting_quality_records.h"
#include "ossavin/shared/audio_sample_source.h"

namespace vantoril::local {

// The units and readings are the review's own records, planned by its policy.
using MeetingQualityUnit = core::MeetingQualityUnit;
using MeetingQualityCandidate = core::MeetingQualityCandidate;
namespace MeetingQualityPassPolicy = core::MeetingQualityPassPolicy;

// A recording converted to a private 16 kHz sample file, with its units.
struct MeetingQualityAudioResource {
    ossavin::DiskBackedAudioSampleSource source;
    std::vector<MeetingQualityUnit> units;
};

// Root-mean-square energy of consecutive frames of `frameSamples` samples
// (the last one shorter), read from the source a frame at a time.
std::vector<float> frameEnergies(const ossavin::AudioSampleSource& source, std::int64_t frameSamples);

}  // namespace vantoril::local
