#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stop_token>
#include <vector>

#include "base/concurrency/cancellation.h"
#include "ossavin/diarizer/sortformer/offline/offline_sortformer.h"
#include "ossavin/download/repo.h"
#include "ossavin/shared/audio_wav.h"
#include "sortformer_model_writer.h"
#include "support/hub_server/hub_server.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

using testing::sound;
using testing::writeOfflineSortformerModel;

// A low tone from 1 s to 2 s, a high one from 3 s to 4 s, 0.5 s of silence after.
std::vector<float> twoTones(int rate = 16000) { return sound({{1, 0}, {1, 300}, {1, 0}, {1, 2500}, {0.5, 0}}, rate); }

std::vector<std::tuple<int, std::int64_t, std::int64_t>> turns(const DiarizerTimeline& timeline) {
    std::vector<std::tuple<int, std::int64_t, std::int64_t>> out;
    for (const auto& [slot, speaker] : timeline.speakers())
        for (const auto& s : speaker->finalizedSegments()) out.emplace_back(slot, s.startFrame, s.endFrame);
    return out;
}

// 16-frame windows (128 mel frames) overlapping by 4 frames: 4.5 s makes five windows.
OfflineSortformerConfig smallWindows(int overlap = 4) {
    OfflineSortformerConfig config(ModelNames::Sortformer::ModelPrecision::fp16, overlap);
    config.windowOutputFrames = 16;
    return config;
}

TEST(SortformerSpeakerStitcher, MatchesSlotsOnTheOverlap) {
    // Window slot 0 active where global slot 2 is, and the reverse.
    const std::vector<float> global = {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0};
    const std::vector<float> window = {1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0};
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, window, 3, 4), (std::vector<int>{2, 1, 0, 3}));
    // Silence, too few values or no frames: the identity.
    const std::vector<int> identity = {0, 1, 2, 3};
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(std::vector<float>(12, 0), window, 3, 4), identity);
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, std::vector<float>(11, 1), 3, 4), identity);
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, window, 0, 4), identity);
}

class OfflineSortformerTest : public ::testing::Test {
protected:
    mlrt::testing::TempDir dir;
};

// Mel frames made window by window from the samples equal the whole
// recording's centred front end: at the start, in the middle (where the
// pre-emphasis needs the sample before the window) and across the end
// (where the padding must be pre-emphasised to zero; the audio stops in the
// middle of a tone so the padding matters).
TEST_F(OfflineSortformerTest, WindowFeaturesEqualTheWholeRecordingsFrames) {
    auto audio = twoTones();
    audio.resize(63000);
    AudioMelSpectrogram whole;
    const auto reference = whole.computeFlatTransposed(audio);
    ASSERT_EQ(reference.melLength, 395);
    const ArrayAudioSampleSource source(audio);
    OfflineSortformerDiarizer diarizer(smallWindows());
    for (auto [first, count] : {std::pair<std::int64_t, std::int64_t>{0, 128}, {101, 128}, {347, 48}, {0, 395}}) {
        SCOPED_TRACE(first);
        const auto features = diarizer.windowFeatures(source, first, count);
        ASSERT_EQ(features.size(), static_cast<std::size_t>(count * 128));
        for (std::size_t i = 0; i < features.size(); ++i)
            ASSERT_NEAR(features[i], reference.mel[static_cast<std::size_t>(first * 128) + i], 1e-3f) << i;
    }
}

TEST_F(OfflineSortformerTest, DiarizesAcrossWindowsWithAnyOverlap) {
    const auto audio = twoTones();
    const std::vector<std::tuple<int, std::int64_t, std::int64_t>> expected = {{0, 12, 25}, {1, 37, 50}};
    for (int overlap : {4, 0, 100}) {
        SCOPED_TRACE(overlap);
        OfflineSortformerDiarizer diarizer(smallWindows(overlap));
        diarizer.initialize(writeOfflineSortformerModel(dir.path() / ("m" + std::to_string(overlap) + ".mlmodelc"),
                                                        smallWindows(overlap)));
        const auto found = turns(*diarizer.processComplete(audio));
        ASSERT_EQ(found.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(std::get<0>(found[i]), std::get<0>(expected[i]));
            EXPECT_NEAR(std::get<1>(found[i]), std::get<1>(expected[i]), 1);
            EXPECT_NEAR(std::get<2>(found[i]), std::get<2>(expected[i]), 1);
        }
    }
    // 48 kHz samples are resampled; a file is read through a temporary copy.
    OfflineSortformerDiarizer diarizer(smallWindows());
    EXPECT_THROW(diarizer.processComplete(std::vector<float>{}), SortformerError);
    diarizer.initialize(writeOfflineSortformerModel(dir.path() / "f.mlmodelc", smallWindows()));
    EXPECT_EQ(turns(*diarizer.processComplete(twoTones(48000), 48000.0)).size(), 2u);
    EXPECT_FALSE(diarizer.processComplete(std::vector<float>{})->hasSegments());
    const auto wav = AudioWAV::data(twoTones(48000), 48000, false);
    const auto path = dir.path() / "two.wav";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    EXPECT_EQ(turns(*diarizer.processComplete(path)).size(), 2u);
}

// A model that numbers the voices in the order they first speak within each
// window, as the real one does. Windows of 25 frames (2 s: 200 mel frames,
// a band row the aligned input layout pads to 208) every 15 frames
// (1.2 s) start at 0, 1.2, 2.4 and 3.6 s; the ones at 1.2 s and 3.6 s begin
// inside a high-tone turn, so they report the high tone in slot 0 and the
// low one in slot 1. Matched on the 10-frame overlaps, the stitched result
// keeps the low tone in slot 0 and the high one in slot 1 throughout;
// without an overlap nothing can be matched and the swapped windows' turns
// change slot.
TEST_F(OfflineSortformerTest, StitchingKeepsEachVoiceInItsSlotWhenAWindowSwapsThem) {
    const double low = 300, high = 2500;
    const auto audio = sound({{0.2, 0},
                              {0.7, low},
                              {0.2, 0},
                              {1.2, high},
                              {0.2, 0},
                              {0.6, low},
                              {0.2, 0},
                              {0.7, high},
                              {0.4, 0},
                              {0.6, low},
                              {0.5, 0}});
    // Tone of each turn by its start in seconds.
    const std::vector<std::pair<double, int>> spoken = {{0.2, 0}, {1.1, 1}, {2.5, 0}, {3.3, 1}, {4.4, 0}};
    const auto slotsByTurn = [&](int overlap) {
        OfflineSortformerConfig config(ModelNames::Sortformer::ModelPrecision::fp16, overlap);
        config.windowOutputFrames = 25;
        OfflineSortformerDiarizer diarizer(config);
        diarizer.initialize(writeOfflineSortformerModel(
            dir.path() / ("arrival" + std::to_string(overlap) + ".mlmodelc"), config, true));
        std::vector<std::pair<double, int>> found;
        for (const auto& [slot, start, end] : turns(*diarizer.processComplete(audio)))
            found.emplace_back(static_cast<double>(start) * 0.08, slot);
        std::sort(found.begin(), found.end());
        return found;
    };
    const auto stitched = slotsByTurn(10);
    ASSERT_EQ(stitched.size(), spoken.size());
    for (std::size_t i = 0; i < spoken.size(); ++i) {
        EXPECT_NEAR(stitched[i].first, spoken[i].first, 0.1) << i;
        EXPECT_EQ(stitched[i].second, spoken[i].second) << "turn " << i;
    }
    // The scenario does swap: abutting windows give turns in the other slot.
    const auto unmatched = slotsByTurn(0);
    EXPECT_TRUE(std::any_of(unmatched.begin(), unmatched.end(),
                            [](const auto& turn) { return turn.first > 2.4 && turn.first < 3.2 && turn.second == 1; }));
}

// Samples that ask the task to stop once a read goes past `stopAfter`, and
// remember how far reads went.
class StoppingSource final : public AudioSampleSource {
public:
    StoppingSource(std::vector<float> samples, std::int64_t stopAfter, std::stop_source stop)
        : inner_(std::move(samples)), stopAfter_(stopAfter), stop_(std::move(stop)) {}
    std::int64_t sampleCount() const override { return inner_.sampleCount(); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        furthest = std::max(furthest, offset + count);
        if (offset + count > stopAfter_) stop_.request_stop();
        inner_.copySamples(destination, offset, count);
    }
    mutable std::int64_t furthest = 0;

private:
    ArrayAudioSampleSource inner_;
    std::int64_t stopAfter_;
    std::stop_source stop_;
};

// The window loop checks for cancellation before every window: stopped while
// the second window reads its samples, the call throws before the third.
TEST_F(OfflineSortformerTest, CancellationStopsBeforeTheNextWindow) {
    OfflineSortformerDiarizer diarizer(smallWindows());
    diarizer.initialize(writeOfflineSortformerModel(dir.path() / "m.mlmodelc", smallWindows()));
    // Windows of 128 mel frames every 96; window k reads up to sample
    // (96k + 127) × 160 + 256.
    const auto windowEnd = [](std::int64_t k) { return (96 * k + 127) * 160 + 256; };
    std::stop_source stop;
    const StoppingSource source(twoTones(), windowEnd(0), stop);
    {
        const base::StopTokenScope scope(stop.get_token());
        EXPECT_THROW(diarizer.processComplete(source), base::CancellationError);
    }
    EXPECT_EQ(source.furthest, windowEnd(1));
    // Cancelled before the first window: nothing is read.
    const StoppingSource untouched(twoTones(), 0, stop);
    const base::StopTokenScope scope(stop.get_token());
    EXPECT_THROW(diarizer.processComplete(untouched), base::CancellationError);
    EXPECT_EQ(untouched.furthest, 0);
}

TEST_F(OfflineSortformerTest, LoadsCompiledFoldersOnlyAndFromTheHub) {
    const auto config = smallWindows();
    const auto folder = writeOfflineSortformerModel(dir.path() / "m.mlmodelc", config);
    std::filesystem::copy(folder, dir.path() / "m.MLMODELC", std::filesystem::copy_options::recursive);
    EXPECT_THROW(OfflineSortformerModels::load(config, dir.path() / "m.MLMODELC"), SortformerError);
    EXPECT_NO_THROW(OfflineSortformerModels::load(config, folder));

    test_support::HubServer hub;
    const std::string file = ModelNames::Sortformer::offlineBundle(config.precision);
    ASSERT_GT(hub.addLocalFolder(remotePath(Repo::sortformer), revision(Repo::sortformer), file, folder.string()), 0u);
    DownloadContext context;
    context.baseURL = hub.baseUrl();
    context.modelsRoot = dir.path() / "models";
    context.temporaryDirectory = dir.path() / "tmp";
    OfflineSortformerDiarizer diarizer(config);
    diarizer.initializeFromHub(context);
    EXPECT_TRUE(diarizer.isAvailable());
    EXPECT_TRUE(std::filesystem::exists(context.modelsRoot / folderName(Repo::sortformer) / file / "model.mil"));
}

}  // namespace
}  // namespace ossavin
