#pragma once
// A recording of two espeak-ng voices taking turns, made with sox at test
// time, and the check that a diarization follows its turns. The low voice is
// band-limited below 900 Hz and the high voice raised an octave and kept
// above 2.5 kHz, the bands the scripted models tell apart.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ossavin/diarizer/diarizer_types.h"

namespace ossavin::testing {

struct VoiceTurn {
    double start, end;  // seconds
    bool isLow;
};

struct TwoVoiceRecording {
    std::vector<float> samples;  // 16 kHz mono
    std::vector<VoiceTurn> turns;
};

// One utterance as 16 kHz mono floats; empty when the tools failed.
inline std::vector<float> speak(const std::filesystem::path& dir, const std::string& name, const std::string& voice,
                                const std::string& text, const std::string& effects) {
    const std::filesystem::path wav = dir / (name + ".wav"), raw = dir / (name + ".f32");
    const std::string command = "espeak-ng " + voice + " -s 150 -w '" + wav.string() + "' '" + text + "' && sox '" +
                                wav.string() + "' -r 16000 -c 1 -t raw -e floating-point -b 32 '" + raw.string() +
                                "' " + effects + " norm -6";
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// Four turns, low and high alternating, 0.75 s apart after 0.5 s of
// silence. Fails the test when the tools make no utterance.
inline TwoVoiceRecording makeTwoVoiceRecording(const std::filesystem::path& dir) {
    const std::string low = "-v en-us -p 20", high = "-v en-us+f4 -p 99";
    const std::string lowBand = "sinc -900", highBand = "pitch 1200 sinc 2500";
    struct Line {
        std::string voice, effects, text;
        bool isLow;
    };
    const std::vector<Line> lines = {
        {low, lowBand, "The quarterly report shows steady growth in every region we serve.", true},
        {high, highBand, "Thank you. I will share the figures with the whole team tomorrow morning.", false},
        {low, lowBand, "Please include the numbers from the northern offices as well.", true},
        {high, highBand, "Of course, and I will add a short summary of the risks we found.", false},
    };
    TwoVoiceRecording recording;
    recording.samples.assign(8000, 0.0f);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto samples = speak(dir, "turn" + std::to_string(i), lines[i].voice, lines[i].text, lines[i].effects);
        EXPECT_GT(samples.size(), 16000u) << "espeak-ng and sox made no utterance";
        const auto at = static_cast<double>(recording.samples.size());
        recording.turns.push_back({at / 16000.0, (at + static_cast<double>(samples.size())) / 16000.0, lines[i].isLow});
        recording.samples.insert(recording.samples.end(), samples.begin(), samples.end());
        recording.samples.insert(recording.samples.end(), 12000, 0.0f);  // 0.75 s between turns
    }
    return recording;
}

// Each turn is covered by one speaker, the low and the high voice by
// different ones, and the turn's speech starts and ends within `tolerance`
// seconds of the turn's bounds.
inline void expectSegmentsFollowTurns(const std::vector<TimedSpeakerSegment>& segments,
                                      const std::vector<VoiceTurn>& turns, double tolerance) {
    ASSERT_FALSE(segments.empty());
    std::string lowId, highId;
    for (const auto& turn : turns) {
        SCOPED_TRACE(turn.start);
        std::string id;
        double first = 1e9, last = -1, covered = 0;
        for (const auto& s : segments) {
            const double from = std::max<double>(s.startTimeSeconds, turn.start - tolerance);
            const double to = std::min<double>(s.endTimeSeconds, turn.end + tolerance);
            if (to <= from) continue;
            if (id.empty()) id = s.speakerId;
            EXPECT_EQ(s.speakerId, id) << "a second speaker inside one turn at " << s.startTimeSeconds;
            first = std::min<double>(first, s.startTimeSeconds);
            last = std::max<double>(last, s.endTimeSeconds);
            covered += to - from;
        }
        ASSERT_FALSE(id.empty());
        EXPECT_NEAR(first, turn.start, tolerance);
        EXPECT_NEAR(last, turn.end, tolerance);
        EXPECT_GT(covered, 0.6 * (turn.end - turn.start));
        std::string& expected = turn.isLow ? lowId : highId;
        if (expected.empty()) expected = id;
        EXPECT_EQ(id, expected);
    }
    EXPECT_NE(lowId, highId);
}

}  // namespace ossavin::testing
