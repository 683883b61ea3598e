// A 40 s recording of spoken sentences (made by espeak-ng and sox at test
// time) through the file entry point of the recogniser and the tiny model
// set: the file is long enough to be decoded from disk in overlapping chunks,
// and the merged result must keep its tokens in time order and on the speech.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "../shared/test_support.h"
#include "ossavin/asr/parakeet/chunk_processor.h"
#include "platform/audio/audio_file_reader.h"
#include "tdt_fixture.h"

namespace ossavin {
namespace {

constexpr int kBlank = 8192, kFirstWord = 10, kWords = 10;

class SpokenFile : public ::testing::Test {
protected:
    void SetUp() override {
        const auto speech = dir_.path() / "speech.wav";
        const auto file = dir_.path() / "spoken.wav";
        const std::string sentences =
            "The quick brown fox jumps over the lazy dog. A long recording is cut into overlapping pieces. "
            "Every piece is decoded on its own worker. The pieces are merged where they overlap. "
            "Words at the seams are kept once. Timings stay in order from start to end.";
        // Half a second of silence between repetitions, 16 kHz mono, exactly 40 s.
        ok_ = testing::run("espeak-ng -s 150 -w " + testing::quote(speech) + " " + testing::quote(sentences)) &&
              testing::run("sox " + testing::quote(speech) + " -r 16000 -c 1 -b 16 " + testing::quote(file) +
                           " pad 0 0.5 repeat 3 trim 0 40");
        path_ = file;
    }

    // Each loud frame of a window decodes one word, chosen by its frame, and
    // skips the next frame; quiet frames decode nothing.
    AsrModels models() {
        testing::TdtFixtureOptions o;
        for (int w = 0; w < kWords; ++w) o.tokenIds.push_back(kFirstWord + w);
        o.tokenIds.push_back(kBlank);
        o.blankId = kBlank;
        o.encoderHidden = 1024;
        testing::ScriptedEncoder speech(o, 188);
        std::map<int, std::string> pieces;
        for (int w = 0; w < kWords; ++w) pieces[kFirstWord + w] = "\u2581w" + std::to_string(w);
        for (int t = 0; t < 188; ++t) speech.setAll(t, kFirstWord + t % kWords, 2);
        testing::writeModelSet(dir_.path() / "v3", o, speech, pieces);
        return AsrModels::loadLocal(dir_.path() / "v3", AsrModelVersion::v3);
    }

    bool ok_ = false;
    std::filesystem::path path_;
    testing::TempDir dir_;
};

TEST_F(SpokenFile, FortySecondsOfSentencesMergeIntoOneTimedTranscript) {
    ASSERT_TRUE(ok_) << "espeak-ng and sox are needed to make the recording";
    {
        platform::AudioFileReader reader(path_);
        ASSERT_EQ(reader.length(), 640000);
    }
    ASRConfig config;
    config.parallelChunkConcurrency = 2;
    auto m = AsrManager::create(config, models());
    installChunkProcessor(*m);
    auto state = TdtDecoderState::make(2);
    const ASRResult r = m->transcribe(path_, state);

    EXPECT_DOUBLE_EQ(r.duration, 40.0);
    ASSERT_TRUE(r.tokenTimings);
    const auto& timings = *r.tokenTimings;
    ASSERT_GT(timings.size(), 100u) << r.text;
    for (std::size_t i = 1; i < timings.size(); ++i)
        ASSERT_LE(timings[i - 1].startTime, timings[i].startTime) << "token " << i;
    // The speech runs from the start to the end of the file, so the merged
    // tokens must too: nothing lost at the seams.
    EXPECT_LT(timings.front().startTime, 2.0);
    EXPECT_GT(timings.back().startTime, 36.0);
    for (std::size_t i = 1; i < timings.size(); ++i)
        EXPECT_LT(timings[i].startTime - timings[i - 1].startTime, 3.0) << "a gap of missing words at " << i;
    std::size_t words = 0;
    for (std::size_t at = 0; (at = r.text.find('w', at)) != std::string::npos; ++at) ++words;
    EXPECT_EQ(words, timings.size()) << "one word per timed token";
}

}  // namespace
}  // namespace ossavin
