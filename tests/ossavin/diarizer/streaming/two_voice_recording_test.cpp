// End to end: a recording of two espeak-ng voices taking turns, made with
// sox at test time, diarized by the streaming pipeline over the scripted
// models. The low voice is band-limited below 900 Hz and the high voice
// raised an octave and kept above 2.5 kHz, the bands the scripted models
// tell apart.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ossavin/diarizer/streaming/diarizer_manager.h"
#include "support/diarizer_models/scripted_diarizer_models.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using namespace ossavin::testing;

// One utterance as 16 kHz mono floats; empty when the tools failed.
std::vector<float> speak(const fs::path& dir, const std::string& name, const std::string& voice,
                         const std::string& text, const std::string& effects) {
    const fs::path wav = dir / (name + ".wav"), raw = dir / (name + ".f32");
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

TEST(TwoVoiceRecording, TheStreamingDiarizerFindsBothSpeakersAndTheirTurns) {
    mlrt::testing::TempDir dir;
    const std::string low = "-v en-us -p 20", high = "-v en-us+f4 -p 99";
    const std::string lowBand = "sinc -900", highBand = "pitch 1200 sinc 2500";
    struct Turn {
        std::string voice, effects, text;
        bool isLow;
    };
    const std::vector<Turn> turns = {
        {low, lowBand, "The quarterly report shows steady growth in every region we serve.", true},
        {high, highBand, "Thank you. I will share the figures with the whole team tomorrow morning.", false},
        {low, lowBand, "Please include the numbers from the northern offices as well.", true},
        {high, highBand, "Of course, and I will add a short summary of the risks we found.", false},
    };
    std::vector<float> recording(8000, 0.0f);
    struct Span {
        double start, end;
        bool isLow;
    };
    std::vector<Span> spans;
    for (std::size_t i = 0; i < turns.size(); ++i) {
        const auto samples =
            speak(dir.path(), "turn" + std::to_string(i), turns[i].voice, turns[i].text, turns[i].effects);
        ASSERT_GT(samples.size(), 16000u) << "espeak-ng and sox made no utterance";
        spans.push_back({recording.size() / 16000.0, (recording.size() + samples.size()) / 16000.0, turns[i].isLow});
        recording.insert(recording.end(), samples.begin(), samples.end());
        recording.insert(recording.end(), 12000, 0.0f);  // 0.75 s between turns
    }

    DiarizerManager manager;
    manager.initialize(
        DiarizerModels::load(writeScriptedSegmentationModel(dir.path() / "s.mlmodelc", {.smoothFrames = 25}),
                             writeScriptedEmbeddingModel(dir.path() / "e.mlmodelc")));
    const DiarizationResult result = manager.performCompleteDiarization(recording);
    ASSERT_EQ(manager.speakerManager.speakerCount(), 2u);
    ASSERT_FALSE(result.segments.empty());

    // Each turn is covered by one speaker, the low and the high voice by
    // different ones, and the turn's speech starts and ends within half a
    // second of the turn's bounds.
    std::string lowId, highId;
    for (const auto& span : spans) {
        SCOPED_TRACE(span.start);
        std::string id;
        double first = 1e9, last = -1;
        double covered = 0;
        for (const auto& s : result.segments) {
            const double from = std::max<double>(s.startTimeSeconds, span.start - 0.5);
            const double to = std::min<double>(s.endTimeSeconds, span.end + 0.5);
            if (to <= from) continue;
            if (id.empty()) id = s.speakerId;
            EXPECT_EQ(s.speakerId, id) << "a second speaker inside one turn at " << s.startTimeSeconds;
            first = std::min<double>(first, s.startTimeSeconds);
            last = std::max<double>(last, s.endTimeSeconds);
            covered += to - from;
        }
        ASSERT_FALSE(id.empty());
        EXPECT_NEAR(first, span.start, 0.5);
        EXPECT_NEAR(last, span.end, 0.5);
        EXPECT_GT(covered, 0.6 * (span.end - span.start));
        std::string& expected = span.isLow ? lowId : highId;
        if (expected.empty()) expected = id;
        EXPECT_EQ(id, expected);
    }
    EXPECT_NE(lowId, highId);
}

}  // namespace
}  // namespace ossavin
