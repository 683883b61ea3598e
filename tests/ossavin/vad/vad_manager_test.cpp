// The Silero detector over tiny compiled models of the published layout:
// chunk shaping, the recurrent state, output lookup and checks, callers on
// several threads, and segmentation and streaming events on generated speech.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/concurrency/cancellation.h"
#include "ossavin/shared/audio_converter.h"
#include "ossavin/vad/vad_manager.h"
#include "silero_fixture.h"
#include "support/mlrt/model_folder.h"

// The tests write small model folders, build VadManager objects over them and mostly compare two
// routes to the same answer: whole audio against chunks fed by hand, a file against its converted
// samples, shared use against use alone. Equality is exact, which works because both routes run
// the same weights on the same samples. Random weights serve where every input must matter,
// energy-following weights where the outcome must track loudness. Speech comes from external
// programs started through run(), and their output is turned into float samples by spoken().
extern char** environ;

namespace ossavin {
namespace {

using testing::SileroModelOptions;
using testing::SileroWeights;

// Seeded uniform noise in [-amplitude, amplitude].
constexpr auto noise = &mlrt::testing::randomWeights;

// Compares floats bit for bit and leaves out isVoiceActive, which depends on the configured
// threshold as well as on the model.
void expectSameResult(const VadResult& actual, const VadResult& expected) {
    EXPECT_EQ(actual.probability, expected.probability);
    EXPECT_EQ(actual.outputState, expected.outputState);
}

class VadManagerTest : public ::testing::Test {
protected:
    std::shared_ptr<mlrt::Model> model(const SileroWeights& weights, const SileroModelOptions& options = {}) {
        // The counter gives each model a folder of its own (m1.mlmodelc, m2.mlmodelc and so on),
        // so a test can hold several models without one overwriting another's files.
        return testing::loadSileroModel(dir.path() / ("m" + std::to_string(++models) + ".mlmodelc"), weights, options);
    }
    // Seeded weights of the published size: every input and the state matter.
    VadManager recurrent(VadConfig config = {}) { return VadManager(config, model(SileroWeights::random(7))); }

    mlrt::testing::TempDir dir;
    int models = 0;
};

TEST_F(VadManagerTest, ChunksAreCutOrExtendedToFourThousandNinetySixSamples) {
    const VadManager vad = recurrent();
    const auto audio = noise(5000, 1, 0.3f);
    const std::span<const float> whole(audio);
    const auto exact = vad.processChunk(whole.first(4096));
    // Of the 5000 samples the last 904 are ignored. The next check guards against a model that
    // would give the same answer for any samples.
    expectSameResult(vad.processChunk(whole), exact);
    EXPECT_NE(vad.processChunk(whole.last(4096)).probability, exact.probability);

    const auto shortChunk = whole.first(10);
    std::vector<float> extended(shortChunk.begin(), shortChunk.end());
    // A short chunk is extended by repeating its last sample, not with zeros: 10 samples are
    // followed by 4086 copies of audio[9]. The 64 context samples handed on are taken after the
    // extension, so all of them equal audio[9].
    extended.resize(4096, audio[9]);
    const auto fromShort = vad.processChunk(shortChunk);
    expectSameResult(fromShort, vad.processChunk(extended));
    EXPECT_EQ(fromShort.outputState.context, std::vector<float>(64, audio[9]));

    // An empty chunk has no last sample to repeat, so it counts as 4096 zeros.
    expectSameResult(vad.processChunk({}), vad.processChunk(std::vector<float>(4096, 0.0f)));
    // The context is the tail of the cut chunk, samples 4032 to 4095, not the tail of the 5000
    // samples passed in.
    EXPECT_EQ(exact.outputState.context, std::vector<float>(audio.begin() + 4032, audio.begin() + 4096));
}

TEST_F(VadManagerTest, TheStateOfEachChunkTravelsToTheNext) {
    const VadManager vad = recurrent();
    EXPECT_TRUE(vad.processAudioSamples({}).empty());
    // One sample more than two chunks makes a third chunk holding a single sample, so the loop
    // below also covers the extended tail.
    const auto audio = noise(4096 * 2 + 1, 2, 0.3f);
    const std::span<const float> all(audio);
    const auto results = vad.processAudioSamples(all);
    ASSERT_EQ(results.size(), 3u);
    VadState state = VadState::initial();
    for (std::size_t k = 0; k < results.size(); ++k) {
        const auto chunk = all.subspan(k * 4096, std::min<std::size_t>(4096, audio.size() - k * 4096));
        const auto alone = vad.processChunk(chunk, state);
        expectSameResult(results[k], alone);
        // The first chunk starts from the initial state anyway, so only later chunks can differ
        // from a run without the carried state.
        if (k > 0) {
            // The model sees the carried state and context, not a fresh one.
            EXPECT_NE(vad.processChunk(chunk).probability, alone.probability);
            EXPECT_NE(results[k].outputState.hiddenState, results[k - 1].outputState.hiddenState);
        }
        state = alone.outputState;
    }
}

TEST_F(VadManagerTest, ACancelledTaskStopsBetweenChunks) {
    const VadManager vad = recurrent();
    std::stop_source stop;
    // The stop is requested before the call, so the outcome does not depend on timing. The scope
    // has to stay alive during the call, as it is what makes the token visible to the detector.
    stop.request_stop();
    const base::StopTokenScope scope(stop.get_token());
    EXPECT_THROW(vad.processAudioSamples(noise(4096 * 3, 6, 0.3f)), base::CancellationError);
}

TEST_F(VadManagerTest, AProbabilityEqualToTheThresholdIsVoiceActive) {
    const auto audio = noise(4096, 3, 0.3f);
    // The threshold is taken from the model's own output. Each recurrent() call uses seed 7, so
    // the later detectors give exactly this p; the next float above p is then the smallest
    // threshold that must turn the decision off.
    const float p = recurrent().processChunk(audio).probability;
    EXPECT_TRUE(recurrent(VadConfig{p}).processChunk(audio).isVoiceActive);
    EXPECT_FALSE(recurrent(VadConfig{std::nextafter(p, 1.0f)}).processChunk(audio).isVoiceActive);
}

TEST_F(VadManagerTest, OutputsAreFoundByExactNameThenByContainedNameInAnyCase) {
    const auto audio = noise(4096, 4, 0.3f);
    const auto expected = recurrent().processChunk(audio);
    SileroModelOptions decorated;
    // None of these names equals the expected one, but each contains it once case is ignored, as
    // Final_VAD_OUTPUT contains vad_output.
    decorated.probabilityName = "Final_VAD_OUTPUT";
    decorated.hiddenName = "new_Hidden_State_out";
    decorated.cellName = "lstm_NEW_CELL_STATE";
    expectSameResult(VadManager({}, model(SileroWeights::random(7), decorated)).processChunk(audio), expected);
}

TEST_F(VadManagerTest, MissingOrShortOutputsAreProcessingFailures) {
    struct Case {
        std::string name;
        SileroModelOptions options;
        std::string message;
    };
    std::vector<Case> cases(3);
    cases[0] = {"no probability", {}, "Model processing failed: No VAD output"};
    cases[0].options.probabilityName = "speech";
    cases[1] = {"no cell state", {}, "Model processing failed: No new cell state output"};
    cases[1].options.cellName = "memory";
    cases[2] = {"a hidden state of 64 values", {}, "new_hidden_state holds 64 values; 128 are needed"};
    cases[2].options.hiddenValues = 64;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Building the detector stays outside the try block, because these output faults must show
        // up when a chunk is processed and not when the model is accepted.
        const VadManager vad({}, model(SileroWeights::random(7), c.options));
        try {
            vad.processChunk(noise(4096, 5, 0.3f));
            ADD_FAILURE() << "no error";
        } catch (const VadError& error) {
            EXPECT_EQ(error.kind(), VadError::Kind::modelProcessingFailed);
            EXPECT_NE(error.message().find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST_F(VadManagerTest, AModelWithoutTheDetectorsInputsIsRefused) {
    EXPECT_THROW(VadManager({}, nullptr), VadError);
    // The program has all three inputs and outputs by name, but audio_input is 512 samples wide
    // instead of 4160, so the shape alone must cause the refusal and the message has to name that
    // input.
    const auto folder = mlrt::testing::writeModelFolder(
        dir.path() / "small.mlmodelc",
        mlrt::testing::program("tensor<fp32, [1, 512]> audio_input, tensor<fp32, [1, 128]> hidden_state, "
                               "tensor<fp32, [1, 128]> cell_state",
                               "tensor<fp32, [1, 1]> vad_output = reduce_mean(axes = tensor<int32, [1]>([1]), "
                               "keep_dims = bool(true), x = audio_input);\n",
                               "vad_output, hidden_state, cell_state"));
    try {
        VadManager({}, mlrt::Model::load(folder));
        ADD_FAILURE() << "accepted";
    } catch (const VadError& error) {
        EXPECT_EQ(error.kind(), VadError::Kind::invalidModel);
        EXPECT_NE(error.message().find("audio_input"), std::string::npos);
    }
}

TEST_F(VadManagerTest, CallersOnTwoThreadsEachGetTheResultTheyWouldGetAlone) {
    const VadManager vad = recurrent();
    const auto first = noise(4096 * 24, 11, 0.4f);
    const auto second = noise(4096 * 24, 12, 0.05f);
    // The reference results are made one after the other before any thread starts. With 24 chunks
    // for each caller the two runs are likely to overlap, so state leaking between them would show
    // as a difference.
    const auto firstAlone = vad.processAudioSamples(first);
    const auto secondAlone = vad.processAudioSamples(second);
    std::vector<VadResult> firstShared, secondShared;
    std::thread other([&] { secondShared = vad.processAudioSamples(second); });
    firstShared = vad.processAudioSamples(first);
    // secondShared is written by the other thread, so it may be read only after the join.
    other.join();
    ASSERT_EQ(firstShared.size(), firstAlone.size());
    ASSERT_EQ(secondShared.size(), secondAlone.size());
    for (std::size_t k = 0; k < firstAlone.size(); ++k) {
        SCOPED_TRACE("chunk " + std::to_string(k));
        expectSameResult(firstShared[k], firstAlone[k]);
        expectSameResult(secondShared[k], secondAlone[k]);
    }
}

// --- Generated speech ------------------------------------------------------

bool run(const std::vector<std::string>& arguments) {
    // These pointers refer to the strings in arguments, which must outlive the spawn. posix_spawnp
    // needs a null pointer at the end of the array.
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // No shell is involved, so a sentence or path with spaces stays one argument. The program is
    // looked up in PATH, and a failure is reported through the return value.
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A sentence spoken by espeak-ng at 16 kHz with its leading and trailing
// silence trimmed by sox; empty when either program fails.
std::vector<float> spoken(const std::string& sentence, const std::filesystem::path& folder) {
    // The file names are fixed, so a second call with the same folder overwrites the first call's
    // files. The untrimmed spoken.wav stays behind, and the conversion test reads it.
    const auto wav = (folder / "spoken.wav").string();
    const auto raw = (folder / "spoken.raw").string();
    if (!run({"espeak-ng", "-v", "en", "-w", wav, sentence})) return {};
    // The silence effect trims only the start, so the sound is reversed, trimmed again and
    // reversed back to remove the trailing silence too.
    if (!run({"sox",  wav,    "-r",     "16000",   "-c", "1",    "-b",   "16",      "-e",      "signed-integer",
              "-t",   "raw",  raw,      "silence", "1",  "0.01", "0.1%", "reverse", "silence", "1",
              "0.01", "0.1%", "reverse"}))
        return {};
    std::ifstream in(raw, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t value = 0;
        // Copying the bytes avoids reading a char buffer through a 16-bit pointer. Dividing by
        // 32768 maps -32768 to -1.0 and keeps 32767 just below 1.0.
        std::memcpy(&value, bytes.data() + 2 * i, 2);
        samples[i] = value / 32768.0f;
    }
    return samples;
}

TEST_F(VadManagerTest, FilesAndBuffersAreConvertedToSixteenKilohertzMonoFirst) {
    const auto sentence = spoken("one two three", dir.path());
    ASSERT_GT(sentence.size(), 8000u) << "espeak-ng and sox made no speech";
    // The sentence at 48 kHz in stereo, as a file and as a buffer.
    const auto wav = (dir.path() / "spoken.wav").string();
    const auto stereo = dir.path() / "stereo.wav";
    ASSERT_TRUE(run({"sox", wav, "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32", stereo.string()}));
    const VadManager vad(VadConfig{0.5f}, model(SileroWeights::energyFollowing(0.01f)));
    const auto fromFile = vad.process(stereo);
    const auto converted = AudioConverter().resampleAudioFile(stereo);
    const auto expected = vad.processAudioSamples(converted);
    ASSERT_EQ(fromFile.size(), expected.size());
    // The division rounds up so that a partial last chunk counts: 8193 samples give 3 results.
    EXPECT_EQ(fromFile.size(), (converted.size() + 4095) / 4096);
    // The untrimmed file at 16 kHz: a little longer than the trimmed sentence.
    EXPECT_GE(converted.size(), sentence.size());
    // Audio left at 48 kHz would have at least three times the samples, so this bound catches a
    // skipped conversion.
    EXPECT_LT(converted.size(), 2 * sentence.size());
    for (std::size_t k = 0; k < expected.size(); ++k) expectSameResult(fromFile[k], expected[k]);
    EXPECT_TRUE(std::any_of(fromFile.begin(), fromFile.end(), [](const VadResult& r) { return r.isVoiceActive; }));

    platform::PcmBuffer buffer(platform::AudioFormat{48000.0, 2}, 48000);
    buffer.setFrameLength(48000);
    // The sign flips every 24 frames, a period of 48 frames, which is a 1 kHz square wave at 48
    // kHz on both channels.
    for (std::uint32_t channel = 0; channel < 2; ++channel)
        for (std::uint32_t i = 0; i < 48000; ++i)
            buffer.floatChannelData(channel)[i] = 0.4f * ((i / 24) % 2 ? 1.0f : -1.0f);
    const auto fromBuffer = vad.process(buffer);
    const auto bufferExpected = vad.processAudioSamples(AudioConverter().resampleBuffer(buffer));
    // One second becomes 16000 samples at 16 kHz, just under four chunks of 4096.
    ASSERT_EQ(fromBuffer.size(), 4u);
    for (std::size_t k = 0; k < fromBuffer.size(); ++k) expectSameResult(fromBuffer[k], bufferExpected[k]);
}

TEST_F(VadManagerTest, SpeechSegmentsAndStreamingEventsFallWithinOneChunkOfTheSpokenSentences) {
    const auto first = spoken("the quick brown fox jumps over the lazy dog", dir.path());
    const auto second = spoken("voice activity detection finds speech", dir.path());
    ASSERT_GT(first.size(), 16000u) << "espeak-ng and sox made no speech";
    ASSERT_GT(second.size(), 16000u);
    // Silences of 1.0 s, 1.5 s and 1.2 s around the two sentences.
    std::vector<float> audio(16000, 0.0f);
    std::vector<VadSampleRange> truth;
    for (const auto* sentence : {&first, &second}) {
        // The range is recorded before the sentence is appended, while audio.size() is still its
        // start.
        truth.push_back(
            {static_cast<std::int64_t>(audio.size()), static_cast<std::int64_t>(audio.size() + sentence->size())});
        audio.insert(audio.end(), sentence->begin(), sentence->end());
        audio.insert(audio.end(), sentence == &first ? 24000 : 19200, 0.0f);
    }

    const VadManager vad(VadConfig{0.5f}, model(SileroWeights::energyFollowing(0.01f)));
    VadSegmentationSettings settings;
    // Without padding the segment edges can be compared directly with the sentence edges. The 0.5
    // s minimum, 8000 samples, is shorter than the 24000 and 19200 zeros after the sentences, so
    // both silences can close a segment.
    settings.speechPadding = 0;
    settings.minSilenceDuration = 0.5;
    const VadSegmentationConfig config(settings);
    const auto segments = vad.segmentSpeech(audio, config);
    ASSERT_EQ(segments.size(), truth.size());
    for (std::size_t k = 0; k < truth.size(); ++k) {
        SCOPED_TRACE("sentence " + std::to_string(k));
        // Speech is judged once per chunk, so an edge can be off by up to 4096 samples.
        EXPECT_LE(std::abs(segments[k].startSample(16000) - truth[k].start), 4096);
        EXPECT_LE(std::abs(segments[k].endSample(16000) - truth[k].end), 4096);
    }
    const auto pieces = vad.segmentSpeechAudio(audio, config);
    ASSERT_EQ(pieces.size(), segments.size());
    EXPECT_EQ(static_cast<std::int64_t>(pieces[1].size()), segments[1].sampleCount(16000));

    std::vector<VadStreamEvent> events;
    VadStreamState state = VadManager::makeStreamState();
    for (std::size_t start = 0; start < audio.size(); start += 4096) {
        const auto chunk =
            std::span<const float>(audio).subspan(start, std::min<std::size_t>(4096, audio.size() - start));
        const auto result = vad.processStreamingChunk(chunk, state, config);
        if (result.event) events.push_back(*result.event);
        // The returned state holds the model state and the open speech region, so the next call
        // must receive it.
        state = result.state;
    }
    // Each sentence gives one start followed by one end. The last end arrives during streaming
    // only because the closing silence is longer than the minimum.
    ASSERT_EQ(events.size(), 2 * truth.size());
    for (std::size_t k = 0; k < truth.size(); ++k) {
        SCOPED_TRACE("sentence " + std::to_string(k));
        EXPECT_TRUE(events[2 * k].isStart());
        EXPECT_LE(std::abs(events[2 * k].sampleIndex - truth[k].start), 4096);
        EXPECT_TRUE(events[2 * k + 1].isEnd());
        EXPECT_LE(std::abs(events[2 * k + 1].sampleIndex - truth[k].end), 4096);
    }
}

}  // namespace
}  // namespace ossavin
