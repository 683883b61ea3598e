// The cluster phase of the whole-recording diarizer on one hour of prepared
// input: 10 s windows every 2 s (1,800 windows) of 589 frames with three
// local speaker slots, four speakers in turns of 2 to 12 s with a little
// overlap, one embedding per window and talking slot.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "ossavin/diarizer/offline/offline_clustering.h"

namespace {

using ossavin::PreparedDiarization;

// Times are in seconds from the start of the recording; the last turn may end after the hour.
struct Turn {
    int speaker;
    double start;
    double end;
};

// The fixed seed gives the same turns and noise on each run, so timings compare like with like.
PreparedDiarization hourOfEmbeddings() {
    constexpr double hour = 3600, window = 10, step = 2;
    constexpr int frames = 589, slots = 3, speakers = 4;
    const double frame = window / frames;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> length(2, 12);
    std::uniform_int_distribution<int> who(0, speakers - 1);
    std::normal_distribution<float> noise(0, 0.05f);
    std::vector<Turn> turns;
    // A turn lasts at least 2 s and the next begins 0.3 s before its end, so starts and ends both
    // increase. The window loop relies on that order when it moves `first` forward and never back.
    for (double t = 0; t < hour;) {
        const double end = t + length(random);
        turns.push_back({who(random), t, end});
        t = end - 0.3;
    }
    PreparedDiarization p;
    auto& s = p.segmentation;
    s.numFrames = frames;
    s.numSpeakers = slots;
    s.frameDuration = frame;
    std::size_t first = 0;
    for (double offset = 0; offset + window <= hour; offset += step) {
        const auto chunk = static_cast<std::int64_t>(s.chunkOffsets.size());
        s.chunkOffsets.push_back(offset);
        while (first < turns.size() && turns[first].end <= offset) ++first;
        // Slots go to speakers in order of first appearance within the window, so one speaker can
        // hold different slots in different windows. A fourth speaker gets none.
        std::vector<int> present;
        for (std::size_t i = first; i < turns.size() && turns[i].start < offset + window; ++i)
            if (std::find(present.begin(), present.end(), turns[i].speaker) == present.end() && present.size() < slots)
                present.push_back(turns[i].speaker);
        std::vector<std::vector<float>> weights(frames, std::vector<float>(slots, 0.0f));
        for (std::size_t slot = 0; slot < present.size(); ++slot) {
            int active = 0;
            for (int d = 0; d < frames; ++d) {
                // Activity is sampled at the frame's centre. Where two turns overlap, both
                // speakers' slots get 1.
                const double t = offset + (d + 0.5) * frame;
                for (std::size_t i = first; i < turns.size() && turns[i].start <= t; ++i)
                    if (turns[i].speaker == present[slot] && t < turns[i].end) {
                        weights[d][slot] = 1.0f;
                        ++active;
                        break;
                    }
            }
            // A frame is about 0.017 s, so 58 active frames (0.985 s) give no embedding and 59
            // (1.002 s) do. The slot's weights stay in the segmentation either way.
            if (active * frame < 1.0) continue;
            ossavin::TimedEmbedding e;
            e.chunkIndex = chunk;
            e.speakerIndex = static_cast<std::int64_t>(slot);
            e.startTime = offset;
            e.endTime = offset + window;
            e.embedding256.resize(256);
            for (auto& v : e.embedding256) v = noise(random);
            // The peak follows the speaker, not the slot, which ties the windows together: speaker
            // 2 peaks at index 20 everywhere. The noise has a length of about 0.8 against the
            // peak's 1, so one speaker's embeddings have a cosine near 0.6 and those of different
            // speakers near 0.
            e.embedding256[static_cast<std::size_t>(10 * present[slot])] += 1.0f;
            e.rho128.resize(128);
            for (auto& v : e.rho128) v = noise(random) * 10;
            e.rho128[static_cast<std::size_t>(10 * present[slot])] += 30;
            p.timedEmbeddings.push_back(std::move(e));
        }
        s.speakerWeights.push_back(std::move(weights));
    }
    s.numChunks = static_cast<std::int64_t>(s.chunkOffsets.size());
    return p;
}

void BM_ClusterOneHour(benchmark::State& state) {
    const PreparedDiarization prepared = hourOfEmbeddings();
    // The embeddings are ready-made, so no network is loaded; psi has one value per rho dimension.
    ossavin::OfflineDiarizerModels models;
    models.pldaPsi.assign(128, 1.0);
    const ossavin::OfflineClustering clustering{ossavin::OfflineDiarizerConfig{}};
    std::size_t segments = 0;
    for (auto _ : state) segments = clustering.cluster(prepared, models).segments.size();
    state.counters["windows"] = static_cast<double>(prepared.segmentation.numChunks);
    state.counters["embeddings"] = static_cast<double>(prepared.timedEmbeddings.size());
    state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_ClusterOneHour)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
BENCHMARK_MAIN();
