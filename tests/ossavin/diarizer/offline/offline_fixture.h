#pragma once
// Prepared diarization inputs built from a script of speaker turns, standing
// in for the segmentation and embedding front end: 10 s windows every 5 s at
// 0.5 s frames with three local speaker slots, weight 1 where a speaker
// talks, and one embedding per window and local speaker who talks at least
// `minEmbedSeconds` in that window (shorter ones go unembedded, as the
// extractor leaves them). Speaker s has the 256-value voice with 1 at index
// 10·s and a little window-dependent colour; its PLDA features have norm
// about 30, which keeps VBx from folding the few embeddings of a short scene
// into one speaker.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "ossavin/diarizer/offline/offline_clustering.h"

namespace ossavin::testing {

struct Turn {
    int speaker;
    double start;
    double end;
};

inline constexpr double frameSeconds = 0.5;
inline constexpr int framesPerWindow = 20;
inline constexpr double windowStep = 5.0;
inline constexpr int localSlots = 3;

inline std::vector<float> voiceOf(int speaker, std::int64_t chunk) {
    std::vector<float> v(256, 0.0f);
    v[static_cast<std::size_t>(10 * speaker)] = 1.0f;
    v[static_cast<std::size_t>(200 + chunk % 50)] = 0.1f;
    return v;
}

inline std::vector<double> rhoOf(int speaker, std::int64_t chunk) {
    std::vector<double> r(128, 0.0);
    r[static_cast<std::size_t>(10 * speaker)] = 30.0;
    r[static_cast<std::size_t>(100 + chunk % 20)] = 1.0;
    return r;
}

inline bool talks(const std::vector<Turn>& turns, int speaker, double t) {
    return std::any_of(turns.begin(), turns.end(),
                       [&](const Turn& turn) { return turn.speaker == speaker && turn.start <= t && t < turn.end; });
}

inline PreparedDiarization prepareScene(const std::vector<Turn>& turns, double duration, double minEmbedSeconds = 1.0) {
    int speakers = 0;
    for (const auto& t : turns) speakers = std::max(speakers, t.speaker + 1);
    PreparedDiarization p;
    SegmentationOutput& s = p.segmentation;
    s.numFrames = framesPerWindow;
    s.numSpeakers = localSlots;
    s.frameDuration = frameSeconds;
    for (double offset = 0; offset == 0 || offset + 10.0 <= duration + windowStep - 1e-9; offset += windowStep) {
        const auto chunk = static_cast<std::int64_t>(s.chunkOffsets.size());
        s.chunkOffsets.push_back(offset);
        // Local slots in order of first speech within the window.
        std::vector<int> slotSpeaker;
        std::vector<int> firstFrame(static_cast<std::size_t>(speakers), framesPerWindow);
        for (int spk = 0; spk < speakers; ++spk)
            for (int d = 0; d < framesPerWindow; ++d)
                if (talks(turns, spk, offset + (d + 0.5) * frameSeconds)) {
                    firstFrame[spk] = d;
                    break;
                }
        for (int spk = 0; spk < speakers; ++spk)
            if (firstFrame[spk] < framesPerWindow) slotSpeaker.push_back(spk);
        std::stable_sort(slotSpeaker.begin(), slotSpeaker.end(),
                         [&](int a, int b) { return firstFrame[a] < firstFrame[b]; });
        slotSpeaker.resize(std::min<std::size_t>(slotSpeaker.size(), localSlots));
        std::vector<std::vector<float>> weights(framesPerWindow, std::vector<float>(localSlots, 0.0f));
        for (std::size_t slot = 0; slot < slotSpeaker.size(); ++slot) {
            int active = 0, first = -1, last = -1;
            for (int d = 0; d < framesPerWindow; ++d)
                if (talks(turns, slotSpeaker[slot], offset + (d + 0.5) * frameSeconds)) {
                    weights[d][slot] = 1.0f;
                    ++active;
                    if (first < 0) first = d;
                    last = d;
                }
            if (active * frameSeconds < minEmbedSeconds) continue;
            TimedEmbedding e;
            e.chunkIndex = chunk;
            e.speakerIndex = static_cast<std::int64_t>(slot);
            e.startFrame = first;
            e.endFrame = last;
            e.startTime = offset + first * frameSeconds;
            e.endTime = offset + (last + 1) * frameSeconds;
            e.embedding256 = voiceOf(slotSpeaker[slot], chunk);
            e.rho128 = rhoOf(slotSpeaker[slot], chunk);
            p.timedEmbeddings.push_back(std::move(e));
        }
        s.speakerWeights.push_back(std::move(weights));
        s.logProbs.push_back(std::vector<std::vector<float>>(framesPerWindow, std::vector<float>(7, 0.0f)));
    }
    s.numChunks = static_cast<std::int64_t>(s.chunkOffsets.size());
    return p;
}

// A model set whose psi is all ones: the clustering reads nothing else.
inline OfflineDiarizerModels psiOnlyModels() {
    OfflineDiarizerModels models;
    models.pldaPsi.assign(128, 1.0);
    models.compilationDuration = 0.25;
    return models;
}

// Compares segments with the expected turns under one consistent mapping of
// speaker ids to script speakers; bounds agree to the frame.
inline void expectTurns(const std::vector<TimedSpeakerSegment>& segments, std::vector<Turn> expected) {
    std::sort(expected.begin(), expected.end(), [](const Turn& a, const Turn& b) {
        return a.start < b.start || (a.start == b.start && a.speaker < b.speaker);
    });
    std::vector<TimedSpeakerSegment> sorted = segments;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return a.startTimeSeconds < b.startTimeSeconds ||
               (a.startTimeSeconds == b.startTimeSeconds && a.endTimeSeconds < b.endTimeSeconds);
    });
    ASSERT_EQ(sorted.size(), expected.size());
    std::map<std::string, int> idToSpeaker;
    std::map<int, std::string> speakerToId;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_NEAR(sorted[i].startTimeSeconds, expected[i].start, 1e-4);
        EXPECT_NEAR(sorted[i].endTimeSeconds, expected[i].end, 1e-4);
        const auto [a, newId] = idToSpeaker.emplace(sorted[i].speakerId, expected[i].speaker);
        const auto [b, newSpeaker] = speakerToId.emplace(expected[i].speaker, sorted[i].speakerId);
        EXPECT_EQ(a->second, expected[i].speaker) << sorted[i].speakerId << " stands for two speakers";
        EXPECT_EQ(b->second, sorted[i].speakerId) << "speaker " << expected[i].speaker << " got two ids";
    }
}

}  // namespace ossavin::testing
