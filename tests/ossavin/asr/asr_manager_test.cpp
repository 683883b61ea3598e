// The recognition manager end to end over a tiny model set: samples -> front
// end -> encoder -> greedy TDT decode -> text, timings and confidence; length
// routing, progress sessions, recovery of empty decodes and window seams.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "base/concurrency/task.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/parakeet/asr_manager.h"
#include "platform/audio/audio_file_writer.h"
#include "support/mlrt/model_folder.h"
#include "tdt_fixture.h"

namespace ossavin {
namespace {

using testing::helloWorldPieces;
using testing::kTdtAgain;
using testing::kTdtBlank;
using testing::kTdtDot;
using testing::kTdtHello;
using testing::kTdtWorld;
using testing::ScriptedEncoder;
using testing::TdtFixtureOptions;
using testing::toneThenSilence;

// The order of tokenIds gives the tokens their slots in the scripted model: hello 0, world 1,
// again 2, "." 3 and the blank last. The LSTM test reads cell states by these slots.
TdtFixtureOptions setOptions(int hidden = 1024, int blank = kTdtBlank) {
    TdtFixtureOptions o;
    o.tokenIds = {kTdtHello, kTdtWorld, kTdtAgain, kTdtDot, blank};
    o.blankId = blank;
    o.encoderHidden = hidden;
    return o;
}

// "hello" at frame 2, "world" at 5, "." at 8 when the frames hold speech.
ScriptedEncoder helloWorld(const TdtFixtureOptions& o, int blank = kTdtBlank) {
    // The arguments of set are frame, previous token, token to emit and its duration in frames. An
    // answer depends on the previous token, so the script runs only from a state that starts with
    // the blank; after "." it has nothing more to say.
    ScriptedEncoder speech(o, 188);
    speech.set(2, blank, kTdtHello, 2).set(5, kTdtHello, kTdtWorld, 2).set(8, kTdtWorld, kTdtDot, 1);
    return speech;
}

// Shares one loaded model set among the tests, while each test makes its own managers and decoder
// states from it.
class AsrManagerTest : public ::testing::Test {
protected:
    // Runs once for the suite. The set has to be written to disk before loadLocal can read it.
    static void SetUpTestSuite() {
        dir_ = new mlrt::testing::TempDir();
        auto o = setOptions();
        testing::writeModelSet(dir_->path() / "v3", o, helloWorld(o), helloWorldPieces());
        models_ = new AsrModels(AsrModels::loadLocal(dir_->path() / "v3", AsrModelVersion::v3));
    }
    static void TearDownTestSuite() {
        // The models go before the directory they were loaded from.
        delete models_;
        delete dir_;
    }

    // Makes a new manager on the shared models, so a test can clean it up or give it a processor
    // without affecting the others.
    std::shared_ptr<AsrManager> manager(ASRConfig config = {}) { return AsrManager::create(config, *models_); }

    static mlrt::testing::TempDir* dir_;
    static AsrModels* models_;
};
mlrt::testing::TempDir* AsrManagerTest::dir_ = nullptr;
AsrModels* AsrManagerTest::models_ = nullptr;

TEST_F(AsrManagerTest, SpeechBecomesTextWithTokenTimings) {
    auto m = manager();
    auto state = TdtDecoderState::make(m->decoderLayerCount());
    // One second of tone, then silence up to two seconds at 16 kHz. A frame is 0.08 s, so the tone
    // covers 12.5 frames and the scripted frames 2, 5 and 8 lie inside it.
    ASRResult r = m->transcribe(toneThenSilence(16000, 32000), state);
    EXPECT_EQ(r.text, "hello world.");
    EXPECT_DOUBLE_EQ(r.duration, 2.0);
    // The scripted tokens share one probability, so the confidence of the whole result must equal
    // it.
    float p = ScriptedEncoder(setOptions(), 1).probabilityOf();
    EXPECT_FLOAT_EQ(r.confidence, p);
    ASSERT_TRUE(r.tokenTimings);
    ASSERT_EQ(r.tokenTimings->size(), 3u);
    const auto& t = *r.tokenTimings;
    EXPECT_EQ(t[0].token, " hello");
    EXPECT_EQ(t[0].tokenId, kTdtHello);
    EXPECT_NEAR(t[0].startTime, 0.08, 1e-9);  // frame 2 less the one-frame emission delay
    EXPECT_NEAR(t[0].endTime, 0.24, 1e-9);    // two frames of duration
    // Frame 5 less one frame of delay is 4 * 0.08 = 0.32. The "." below starts at 7 * 0.08 = 0.56
    // and lasts one frame, to 0.64.
    EXPECT_NEAR(t[1].startTime, 0.32, 1e-9);
    EXPECT_NEAR(t[2].startTime, 0.56, 1e-9);
    EXPECT_NEAR(t[2].endTime, 0.64, 1e-9);
    EXPECT_EQ(state.lastToken, kTdtDot);
    // A completed transcription leaves no time jump behind, unlike a window that is to be
    // continued, as tested further down.
    EXPECT_FALSE(state.timeJump.has_value());

    // Three tokens make two words: the "." joins the word before it.
    auto words = buildWordTimings(t);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[1].word, "world.");
}

TEST_F(AsrManagerTest, SilenceDecodesToAnEmptyResult) {
    auto m = manager();
    auto state = TdtDecoderState::make(2);
    ASRResult r = m->transcribe(std::vector<float>(32000, 0.0f), state);
    EXPECT_EQ(r.text, "");
    // An empty result has a fixed low confidence, since there are no token probabilities to take
    // it from. Its timings are present but empty, not absent.
    EXPECT_FLOAT_EQ(r.confidence, 0.1f);
    EXPECT_TRUE(r.tokenTimings && r.tokenTimings->empty());
}

TEST_F(AsrManagerTest, ManagerLifecycle) {
    // Without models the manager still answers queries: it reports two decoder layers, no version
    // and no clone. Only transcription throws.
    auto empty = AsrManager::create();
    EXPECT_FALSE(empty->isAvailable());
    EXPECT_EQ(empty->decoderLayerCount(), 2);
    EXPECT_FALSE(empty->modelVersion());
    EXPECT_EQ(empty->makeWorkerClone(), nullptr);
    auto state = TdtDecoderState::make(2);
    // Caught by hand and not with EXPECT_THROW, because the kind of the error matters as well as
    // its type.
    try {
        empty->transcribe(std::vector<float>(16000, 0.0f), state);
        FAIL();
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
    }

    auto m = manager();
    EXPECT_TRUE(m->isAvailable());
    EXPECT_EQ(m->modelVersion(), AsrModelVersion::v3);
    auto clone = m->makeWorkerClone();
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->models()->joint, models_->joint);  // shared, not copied
    EXPECT_EQ(m->convertTokensToText({kTdtHello, kTdtWorld, kTdtDot}), "hello world.");
    EXPECT_EQ(m->punctuationTokenIds(), (std::set<int>{kTdtDot}));

    // Cleanup makes the manager unavailable but does not end its life: loading models again brings
    // the same object back into use.
    m->cleanup();
    EXPECT_FALSE(m->isAvailable());
    EXPECT_EQ(m->convertTokensToText({kTdtHello}), "hello");  // the vocabulary stays
    m->loadModels(*models_);
    EXPECT_TRUE(m->isAvailable());

    // The encoder is dropped from a copy, so the shared set stays whole for the other tests. A set
    // without an encoder does not count as available.
    AsrModels noEncoder = *models_;
    noEncoder.encoder.reset();
    EXPECT_FALSE(AsrManager::create({}, noEncoder)->isAvailable());
}

// The shortest accepted input is 4800 samples, 0.3 s at 16 kHz; one sample less throws. The
// duration follows the real sample count and not a padded window: 5000 / 16000 = 0.3125.
TEST_F(AsrManagerTest, ShortInputLengthRules) {
    auto m = manager();
    struct Case {
        std::size_t samples;
        bool valid;
        double duration;
    };
    for (Case c : {Case{4799, false, 0}, Case{4800, true, 0.3}, Case{5000, true, 0.3125}}) {
        SCOPED_TRACE(c.samples);
        // A new state for each case: one carried over would start from the last token and the
        // script would not answer.
        auto state = TdtDecoderState::make(2);
        if (!c.valid) {
            EXPECT_THROW(m->transcribe(toneThenSilence(c.samples, c.samples), state), ASRError);
            continue;
        }
        ASRResult r = m->transcribe(toneThenSilence(c.samples, c.samples), state);
        EXPECT_DOUBLE_EQ(r.duration, c.duration);
        // Even 5000 samples end at 0.3125 s, after frame 2 (0.16 s) but before "world" at frame 5
        // (0.4 s).
        EXPECT_EQ(r.text, "hello");  // only the first word fits in 0.3 s
    }
}

TEST_F(AsrManagerTest, WindowLengthRoutesToTheChunkProcessor) {
    int calls = 0;
    std::int64_t seenSamples = 0;
    auto m = manager();
    // Stands in for the chunk processor and records what it is handed. It refers to locals of this
    // test, which outlive the transcriptions made here.
    m->setLongAudioProcessor([&](AsrManager& manager, const AsrManager::LongAudioJob& job) {
        ++calls;
        seenSamples = job.totalSamples;
        EXPECT_TRUE(manager.isAvailable());
        job.progressHandler(0.5);
        job.progressHandler(7.0);  // clamped
        return ASRResult{"long", 0.9f, 0, 0, {}, {}, {}, {}};
    });
    // Opened before both calls. The one-window call must not end it, or the 0.5 reported by the
    // later one could not arrive.
    auto stream = m->transcriptionProgressStream();

    auto state = TdtDecoderState::make(2);
    // 240000 samples, 15 s, is the longest input decoded in one window; one sample more goes to
    // the processor.
    ASRResult oneWindow = m->transcribe(toneThenSilence(16000, 240000), state);
    EXPECT_EQ(oneWindow.text, "hello world.");
    EXPECT_EQ(calls, 0);

    auto fresh = TdtDecoderState::make(2);
    ASRResult chunked = m->transcribe(toneThenSilence(16000, 240001), fresh);
    EXPECT_EQ(chunked.text, "long");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seenSamples, 240001);
    EXPECT_FALSE(fresh.lastToken.has_value());  // the caller's state is untouched
    EXPECT_EQ(fresh.hiddenState.value(0), 0.0);

    std::vector<double> values;
    while (auto v = stream.next()) values.push_back(*v);
    // The handler supplies 0.5 and the 7.0 clamped to 1.0. The 0.0 before them and the last 1.0
    // come from the manager, and the loop above ends because the stream is closed after success.
    EXPECT_EQ(values, (std::vector<double>{0.0, 0.5, 1.0, 1.0}));
}

TEST_F(AsrManagerTest, LongAudioProcessorBelongsToItsManagerAndItsLaterClones) {
    auto withProcessor = manager();
    withProcessor->setLongAudioProcessor(
        [](AsrManager&, const AsrManager::LongAudioJob&) { return ASRResult{"long", 0.9f, 0, 0, {}, {}, {}, {}}; });
    // Cloned after the processor was set, so it has it too.
    auto clone = withProcessor->makeWorkerClone();
    auto other = manager();
    const auto longInput = toneThenSilence(16000, 240001);

    auto state = TdtDecoderState::make(2);
    EXPECT_EQ(withProcessor->transcribe(longInput, state).text, "long");
    EXPECT_EQ(clone->transcribe(longInput, state).text, "long");
    // Both managers use the same models as the one with a processor, which shows that the
    // processor is kept neither with the models nor globally.
    for (const auto& without : {other, AsrManager::create({}, *models_)}) {
        try {
            without->transcribe(longInput, state);
            ADD_FAILURE() << "a manager without a processor transcribed long audio";
        } catch (const ASRError& e) {
            // what() puts a prefix before the text given to processingFailed; message(), used in
            // the next test, returns the text alone.
            EXPECT_STREQ(e.what(), "ASR processing failed: Long-audio chunk processing is not available");
        }
    }

    // An empty function takes the processor away, and long input is refused again.
    withProcessor->setLongAudioProcessor({});
    EXPECT_THROW(withProcessor->transcribe(longInput, state), ASRError);
}

TEST_F(AsrManagerTest, FailingLongTranscriptionEndsTheProgressStreamWithItsError) {
    auto m = manager();
    // Fails at once, so the content of the audio does not matter, only its length: 300000 samples
    // are past one window.
    m->setLongAudioProcessor([](AsrManager&, const AsrManager::LongAudioJob&) -> ASRResult {
        throw ASRError::processingFailed("chunk failed");
    });
    auto stream = m->transcriptionProgressStream();
    auto state = TdtDecoderState::make(2);
    // The error must reach both sides: the caller here and the reader of the stream below.
    EXPECT_THROW(m->transcribe(std::vector<float>(300000, 0.0f), state), ASRError);
    try {
        // Values sent before the failure may come first; next() then throws instead of reporting a
        // normal end.
        while (stream.next()) {}
        FAIL() << "the stream should end with the error";
    } catch (const ASRError& e) {
        EXPECT_EQ(e.message(), "chunk failed");
    }
}

TEST_F(AsrManagerTest, ConsecutiveCallsContinueTheDecoderState) {
    auto m = manager();
    auto state = TdtDecoderState::make(2);
    m->transcribe(toneThenSilence(16000, 32000), state);
    // Kept to tell a continued state from a new one, whose first hidden value is 0.0.
    double callsAfterFirst = state.hiddenState.value(0);
    ASSERT_EQ(state.lastToken, kTdtDot);
    // The second piece starts after "." (the carried token), not after a blank:
    // the script answers nothing after "." so the output is empty and no
    // priming resets the LSTM.
    ASRResult second = m->transcribe(toneThenSilence(16000, 32000), state);
    EXPECT_EQ(second.text, "");
    // A reset would have started again from 0.0; a larger value shows that the second call went on
    // from the first.
    EXPECT_GT(state.hiddenState.value(0), callsAfterFirst);
}

TEST_F(AsrManagerTest, WindowTranscriptionCarriesOrResetsTheStateAndReconcilesTheSeam) {
    auto m = manager();
    const auto audio = toneThenSilence(16000, 160000);

    // First window: nothing committed, the state is carried on.
    auto state = TdtDecoderState::make(2);
    // The last argument tells whether this is the final window. With false the decoder leaves a
    // time jump in the state for the next window.
    auto first = m->transcribeChunk(audio, state, {}, std::nullopt, 0, false);
    EXPECT_EQ(first.tokens, (std::vector<int>{kTdtHello, kTdtWorld, kTdtDot}));
    EXPECT_EQ(first.timestamps, (std::vector<int>{2, 5, 8}));
    EXPECT_EQ(first.droppedPreviousTokens, 0);
    EXPECT_EQ(state.lastToken, kTdtDot);
    EXPECT_TRUE(state.timeJump.has_value());

    // Committed tokens with frames: the decoder restarts, re-decodes the
    // trailing word "world", and the seam keeps only what is new.
    auto carried = state;
    auto second = m->transcribeChunk(audio, state, {kTdtHello, kTdtWorld}, std::vector<int>{2, 5}, 0, true);
    // The window decodes to "hello", "world" and "." again. The first two are already committed at
    // frames 2 and 5, so only "." at frame 8 is new.
    EXPECT_EQ(second.tokens, (std::vector<int>{kTdtDot}));
    EXPECT_EQ(second.timestamps, (std::vector<int>{8}));
    EXPECT_EQ(second.droppedPreviousTokens, 0);
    // carried was copied before the call, so storage in common would mean that the old arrays had
    // been kept for the restart.
    EXPECT_FALSE(state.hiddenState.sharesStorageWith(carried.hiddenState)) << "a fresh state was made";

    // Committed tokens without frames: no restart; the repeated run is removed
    // by the duplicate check.
    auto fresh = TdtDecoderState::make(2);
    // Needs a new state because no restart happens here: from a state ending in "." the script
    // would stay silent and there would be no repeated tokens to remove.
    auto third = m->transcribeChunk(audio, fresh, {kTdtHello, kTdtWorld}, std::nullopt, 0, true);
    EXPECT_EQ(third.tokens, (std::vector<int>{kTdtDot}));
}

// Does not use the fixture, whose shared set is written without the lstm option. The option has to
// be set before the set is written.
TEST(AsrManagerLstm, LstmPredictionNetworkEndToEnd) {
    mlrt::testing::TempDir dir;
    auto o = setOptions();
    o.lstm = true;
    testing::writeModelSet(dir.path() / "set", o, helloWorld(o), helloWorldPieces());
    auto m = AsrManager::create({}, AsrModels::loadLocal(dir.path() / "set", AsrModelVersion::v3));
    auto state = TdtDecoderState::make(2);
    ASRResult r = m->transcribe(toneThenSilence(16000, 32000), state);
    EXPECT_EQ(r.text, "hello world.");
    ASSERT_EQ(r.tokenTimings->size(), 3u);
    EXPECT_NEAR(r.tokenTimings->at(1).startTime, 0.32, 1e-9);
    // A bound instead of the exact probability used elsewhere, as the LSTM's outputs approach
    // their targets without quite reaching them.
    EXPECT_GT(r.confidence, 0.9f);
    // The carried cell state remembers the last token (".", slot 3).
    EXPECT_NEAR(state.cellState.value(3), 1.0, 0.05);
    // Slot 0 is "hello", the first token; it must have been forgotten when later tokens were fed
    // in.
    EXPECT_NEAR(state.cellState.value(0), 0.0, 0.05);
}

TEST_F(AsrManagerTest, BuffersAreConvertedFirst) {
    // Two seconds at 48 kHz, stereo: converted to 16 kHz mono, then decoded.
    platform::PcmBuffer buffer(platform::AudioFormat{48000, 2, platform::SampleFormat::float32, false}, 96000);
    // The constructor is given the capacity; the frame length says how many frames hold audio.
    buffer.setFrameLength(96000);
    // The same second of tone and second of silence as elsewhere, counted at 48 kHz.
    auto speech = toneThenSilence(48000, 96000);
    // Both channels get the same samples, so averaging them to mono leaves the signal as it was.
    for (std::uint32_t ch = 0; ch < 2; ++ch) std::copy(speech.begin(), speech.end(), buffer.floatChannelData(ch));
    auto state = TdtDecoderState::make(2);
    ASRResult r = manager()->transcribe(buffer, state);
    EXPECT_EQ(r.text, "hello world.");
    // Leaves room for resampling to change the length slightly: 0.01 s is 160 samples at 16 kHz.
    EXPECT_NEAR(r.duration, 2.0, 0.01);
}

TEST_F(AsrManagerTest, EmissionDelayShiftsTokenTimes) {
    // Made once, before the variable is changed, so the cases pass only if the delay is read after
    // the manager was created.
    auto m = manager();
    struct Case {
        const char* delay;
        double helloStart;
    };
    // "hello" is at frame 2, so its start is (2 - delay) * 0.08: 0.08 with the default of one
    // frame, 0.16 with none and 0.0 with two.
    for (Case c : {Case{nullptr, 0.08}, Case{"0", 0.16}, Case{"2", 0.0}}) {
        SCOPED_TRACE(c.delay ? c.delay : "unset");
        if (c.delay)
            ::setenv("TDT_EMISSION_DELAY_FRAMES", c.delay, 1);
        else
            ::unsetenv("TDT_EMISSION_DELAY_FRAMES");
        auto state = TdtDecoderState::make(2);
        ASRResult r = m->transcribe(toneThenSilence(16000, 32000), state);
        EXPECT_NEAR(r.tokenTimings->at(0).startTime, c.helloStart, 1e-9);
        // The delay moves both ends of a token; its length stays at two frames, 0.16 s.
        EXPECT_NEAR(r.tokenTimings->at(0).endTime, c.helloStart + 0.16, 1e-9);
        EXPECT_FLOAT_EQ(r.confidence, ScriptedEncoder(setOptions(), 1).probabilityOf());
    }
    ::unsetenv("TDT_EMISSION_DELAY_FRAMES");
}

TEST_F(AsrManagerTest, ConcurrentCallsWithTheirOwnStatesOnOneManager) {
    // Speech and silence at once on one manager: a window buffer shared by
    // two calls would hand one call the other's audio.
    auto m = manager();
    std::vector<base::Task<std::string>> tasks;
    // Two tasks send speech and two silence. They hold the manager by shared pointer, so it lives
    // as long as they do.
    for (int i = 0; i < 4; ++i)
        tasks.emplace_back([m, speech = i % 2 == 0] {
            std::string texts;
            for (int k = 0; k < 5; ++k) {
                // The manager is shared but the state is not: a state carries the last token from
                // call to call and belongs to one stream of audio.
                auto state = TdtDecoderState::make(2);
                const auto audio = speech ? toneThenSilence(16000, 32000) : std::vector<float>(32000, 0.0f);
                // The separator makes empty results countable: five silent calls give "|||||".
                texts += m->transcribe(audio, state).text + "|";
            }
            return texts;
        });
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(tasks[i].wait(),
                  i % 2 == 0 ? "hello world.|hello world.|hello world.|hello world.|hello world.|" : "|||||");
}

TEST_F(AsrManagerTest, FilesAreConvertedInMemoryOrStreamedByLength) {
    mlrt::testing::TempDir tmp;
    // Writes a 16 kHz mono file with at most one second of tone. The writer is destroyed on
    // return, before the caller opens the path.
    auto writeWav = [&](const std::string& name, std::size_t samples) {
        auto path = tmp.path() / name;
        platform::AudioFileWriter writer(path, platform::AudioContainer::wav, platform::AudioEncoding::float32, 16000,
                                         1);
        auto s = toneThenSilence(std::min<std::size_t>(samples, 16000), samples);
        writer.writeInterleaved(s.data(), s.size());
        return path;
    };
    int calls = 0;
    std::filesystem::path temporary;
    // Tells by the type of the sample source which way a file took. The count runs over the whole
    // test, and the third call, the second one for b.wav, is the one that fails.
    auto processor = [&](AsrManager&, const AsrManager::LongAudioJob& job) {
        ++calls;
        auto disk = dynamic_cast<const DiskBackedAudioSampleSource*>(&job.source);
        if (!disk) {
            // Reached with 480000 samples and, once streaming is turned off, with 480001, hence a
            // lower bound.
            EXPECT_GE(job.totalSamples, 480000);  // converted in memory
            return ASRResult{"in memory", 1, 30, 0, {}, {}, {}, {}};
        }
        EXPECT_EQ(job.totalSamples, 480001);
        // Remembered so that its removal can be checked after the call; while the processor runs
        // the file must exist.
        temporary = disk->fileURL();
        EXPECT_TRUE(std::filesystem::exists(temporary));
        if (calls == 3) throw ASRError::processingFailed("chunk failed");
        return ASRResult{"streamed", 1, 30, 0, {}, {}, {}, {}};
    };
    auto m = manager();
    m->setLongAudioProcessor(processor);
    auto state = TdtDecoderState::make(2);
    // 480000 samples, 30 s, is still converted in memory; the file with one sample more is
    // streamed from disk.
    EXPECT_EQ(m->transcribe(writeWav("a.wav", 480000), state).text, "in memory");
    auto longFile = writeWav("b.wav", 480001);
    EXPECT_EQ(m->transcribe(longFile, state).text, "streamed");
    EXPECT_FALSE(std::filesystem::exists(temporary)) << "the temporary sample file is removed after success";
    EXPECT_THROW(m->transcribe(longFile, state), ASRError);
    EXPECT_FALSE(std::filesystem::exists(temporary)) << "and after failure";
    // Checked before the part below, which calls the processor a fourth time.
    EXPECT_EQ(calls, 3);

    // Without streaming any file is converted in memory; a short one decodes in one window.
    ASRConfig inMemory;
    inMemory.streamingEnabled = false;
    auto inMemoryManager = manager(inMemory);
    inMemoryManager->setLongAudioProcessor(processor);
    EXPECT_EQ(inMemoryManager->transcribe(longFile, state).text, "in memory") << "480001 samples";
    // This manager has no processor, so the text can only come from one window. The state is still
    // as new, since long transcriptions leave the caller's state alone.
    EXPECT_EQ(manager(inMemory)->transcribe(writeWav("c.wav", 32000), state).text, "hello world.");
}

}  // namespace
}  // namespace ossavin
