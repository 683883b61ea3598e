// Length policies, frame alignment and empty-decode recovery of the inference
// pipeline, and the model versions' differences (fused front end, v2 blank).

#include <gtest/gtest.h>

#include <cmath>

#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/parakeet/asr_manager.h"
#include "support/mlrt/model_folder.h"
#include "tdt_fixture.h"

namespace ossavin {
namespace {

using Policy = AsrManager::InferenceLengthPolicy;
using testing::helloWorldPieces;
using testing::kTdtAgain;
using testing::kTdtDot;
using testing::kTdtHello;
using testing::kTdtWorld;
using testing::ScriptedEncoder;
using testing::TdtFixtureOptions;
using testing::toneThenSilence;

// The dot joins the token ids only when the blank id lies above it. In both lists the blank comes
// last.
TdtFixtureOptions pipelineOptions(int hidden, int blank) {
    TdtFixtureOptions o;
    o.tokenIds = blank > kTdtDot ? std::vector<int>{kTdtHello, kTdtWorld, kTdtAgain, kTdtDot, blank}
                                 : std::vector<int>{kTdtHello, kTdtWorld, kTdtAgain, blank};
    o.blankId = blank;
    o.encoderHidden = hidden;
    return o;
}

TEST(InferencePolicy, DescriptionsAndOrder) {
    EXPECT_EQ(Policy{}.description(), "actual");
    EXPECT_EQ((Policy{Policy::encoderFull | Policy::trimmedTail}.description()), "encoderFull+trimmedTail");
    // 7 sets all three flags. The names are joined in a fixed order, whatever way the flags were
    // combined.
    EXPECT_EQ((Policy{7}.description()), "encoderFull+preprocessorFull+trimmedTail");
    std::vector<std::string> order;
    for (const Policy& p : AsrManager::emptyDecodeRecoveryPolicies()) order.push_back(p.description());
    // The order is part of the contract: single policies come first, then the two that add the
    // trimmed tail to a full length.
    EXPECT_EQ(order, (std::vector<std::string>{"encoderFull", "preprocessorFull", "trimmedTail",
                                               "encoderFull+trimmedTail", "preprocessorFull+trimmedTail"}));
}

// Lengths round up to a multiple of 1280, as 238000 does to 186 * 1280 = 238080. For 239500 the
// next multiple is 240640, which is too long, so the audio keeps its own length; the same holds
// when alignment is not allowed.
TEST(InferencePolicy, FrameAlignment) {
    struct Case {
        std::size_t samples;
        bool allow;
        std::int64_t length;
    };
    for (Case c : {Case{1000, true, 1280}, Case{1280, true, 1280}, Case{1000, false, 1000}, Case{238000, true, 238080},
                   Case{239500, true, 239500}, Case{239999, true, 239999}}) {
        SCOPED_TRACE(c.samples);
        auto [samples, length] = AsrManager::frameAlignedAudio(std::vector<float>(c.samples, 1.0f), c.allow);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(static_cast<std::int64_t>(samples.size()), c.length);
        // The input is all ones, so a zero at the end can only be padding. Cases that keep their
        // length have no padding to check.
        if (length > static_cast<std::int64_t>(c.samples)) {
            EXPECT_EQ(samples.back(), 0.0f);
        }
    }
}

// Recovery needs at least 32000 samples and enough energy. Each rejected call fails just one of
// these conditions, so a broken gate shows up by itself.
TEST(InferencePolicy, RecoveryGates) {
    auto loud = toneThenSilence(40000, 40000);
    EXPECT_FALSE(AsrManager::shouldRecoverEmptyDecode(std::span(loud).first(31999), 31999));
    EXPECT_FALSE(AsrManager::shouldRecoverEmptyDecode(std::vector<float>(32000, 0.0f), 32000));
    EXPECT_TRUE(AsrManager::shouldRecoverEmptyDecode(std::span(loud).first(32000), 32000));
    // The buffer holds 40000 loud samples, but the length passed beside it is 20000, and that is
    // what the gate must judge.
    EXPECT_FALSE(AsrManager::shouldRecoverEmptyDecode(loud, 20000));
    // RMS just below and at 0.003 (a constant signal's RMS is its value).
    EXPECT_FALSE(AsrManager::shouldRecoverEmptyDecode(std::vector<float>(32000, 0.00299f), 32000));
    EXPECT_TRUE(AsrManager::shouldRecoverEmptyDecode(std::vector<float>(32000, 0.0031f), 32000));

    // The token count and the confidences are set separately, so a hypothesis can have tokens
    // without any confidences.
    auto hyp = [](std::vector<float> confidences, std::size_t tokens) {
        TdtHypothesis h;
        h.ySequence.assign(tokens, 1);
        h.tokenConfidences = std::move(confidences);
        return h;
    };
    // A single token is not enough, even at full confidence. Two tokens pass at an average of 0.7
    // but fail at 0.695, and two tokens with no confidences are refused as well.
    EXPECT_FALSE(AsrManager::recoveryIsCredible(hyp({1.0f}, 1)));
    EXPECT_TRUE(AsrManager::recoveryIsCredible(hyp({0.7f, 0.7f}, 2)));
    EXPECT_FALSE(AsrManager::recoveryIsCredible(hyp({0.69f, 0.70f}, 2)));
    EXPECT_FALSE(AsrManager::recoveryIsCredible(hyp({}, 2)));
}

class PipelineModels : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so two tests can both write a folder named "m"
    // without meeting.
    mlrt::testing::TempDir dir;
};

TEST_F(PipelineModels, EmptyDecodeOfSpeechIsRecoveredWithAFullEncoderLength) {
    // This encoder under-reports its length by half, so the words at frames
    // 25 to 30 of 3 s of speech fall outside the valid frames of the ordinary
    // attempt; declaring every mel frame valid recovers them.
    auto o = pipelineOptions(1024, 8192);
    ScriptedEncoder speech(o, 188);
    // The second entry carries hello where the first carries the blank, so world is scripted to
    // follow hello. At 1280 samples a frame, 48000 samples make 38 frames, and half of that is 19,
    // short of both entries.
    speech.set(25, 8192, kTdtHello, 1).set(28, kTdtHello, kTdtWorld, 1);
    testing::writeModelSet(dir.path() / "m", o, speech, helloWorldPieces(), {}, /*encoderLengthDivisor=*/2);
    auto m = AsrManager::create({}, AsrModels::loadLocal(dir.path() / "m", AsrModelVersion::v3));

    auto state = TdtDecoderState::make(2);
    ASRResult r = m->transcribe(toneThenSilence(48000, 48000), state);
    EXPECT_EQ(r.text, "hello world");
    // The caller's state must end as the successful attempt left it, not as the empty one did.
    EXPECT_EQ(state.lastToken, kTdtWorld);

    // Quiet audio is not retried: nothing to recover.
    auto quiet = TdtDecoderState::make(2);
    // 48000 samples pass the length gate, so it is the lack of energy that stops a retry here.
    EXPECT_EQ(m->transcribe(std::vector<float>(48000, 0.0f), quiet).text, "");
    EXPECT_FALSE(quiet.lastToken.has_value());

    // Policies are tried on copies: the trimmed tail zeroes samples and
    // shortens the valid frames, and leaves the shared window as it was for
    // the attempts after it.
    auto direct = TdtDecoderState::make(2);
    AsrManager::InferenceArguments args;
    // Only the first 100000 of the window's 240000 samples count as audio. Frame 28 starts at
    // sample 35840, far enough from the end for the words to survive the trimmed tail.
    args.originalLength = 100000;
    const auto padded = toneThenSilence(100000, 240000);
    // The window gets its own copy of the samples, leaving padded as the reference for the
    // comparison after the run.
    const auto window = std::make_shared<const std::vector<float>>(padded);
    auto trimmed = m->runInference(window, Policy{Policy::trimmedTail | Policy::encoderFull}, direct, args);
    EXPECT_EQ(trimmed.hypothesis.ySequence, (std::vector<int>{kTdtHello, kTdtWorld}));
    EXPECT_EQ(*window, padded);
}

TEST_F(PipelineModels, FusedFrontEndRunsWithoutAnEncoderAndV2IgnoresLanguageHints) {
    struct Case {
        AsrModelVersion version;
        int hidden;
        int blank;
        testing::ModelSetFiles files;
        int layers;
    };
    testing::ModelSetFiles fused;
    fused.encoder = "";
    fused.joint = "JointDecision.mlmodelc";
    testing::ModelSetFiles v2;
    v2.joint = "JointDecision.mlmodelc";
    testing::ModelSetFiles ja;
    ja.decoder = "Decoderv2.mlmodelc";
    ja.joint = "Jointerv2.mlmodelc";
    ja.vocabulary = "vocab.json";
    // The values in a row belong together: hidden size, blank id and layer count shape the models
    // written to disk, and the version decides how they are loaded and decoded.
    const Case cases[] = {
        {AsrModelVersion::tdtCtc110m, 512, 1024, fused, 1},
        {AsrModelVersion::v2, 1024, 1024, v2, 2},
        {AsrModelVersion::tdtJa, 1024, 3072, ja, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toString(c.version));
        auto o = pipelineOptions(c.hidden, c.blank);
        o.decoderLayers = c.layers;
        ScriptedEncoder speech(o, 188);
        // Both words lie within the 13 frames of 16000 samples. That audio is too short for the
        // empty-decode recovery, so the ordinary attempt has to find them.
        speech.set(2, c.blank, kTdtHello, 2).set(5, kTdtHello, kTdtWorld, 2);
        auto folder = dir.path() / toString(c.version);
        testing::writeModelSet(folder, o, speech, helloWorldPieces(), c.files);
        auto models = AsrModels::loadLocal(folder, c.version);
        // The fused version loads with a null encoder, so code that uses the encoder must check
        // for the split front end first.
        EXPECT_EQ(models.encoder == nullptr, c.version == AsrModelVersion::tdtCtc110m);
        EXPECT_EQ(models.usesSplitFrontend(), c.version != AsrModelVersion::tdtCtc110m);
        auto m = AsrManager::create({}, models);
        EXPECT_TRUE(m->isAvailable());
        EXPECT_EQ(m->decoderLayerCount(), c.layers);
        // The state is sized from the manager's own layer count, which is 1 for the fused version
        // and 2 for the others.
        auto state = TdtDecoderState::make(m->decoderLayerCount());
        // The hint is Russian while the scripted words are in Latin script, so a version that
        // filtered tokens by the hint would lose them.
        EXPECT_EQ(m->transcribe(toneThenSilence(16000, 16000), state, Language::russian).text, "hello world");
    }
}

TEST_F(PipelineModels, EncoderInputsFallBackToThePreprocessorInput) {
    // An encoder that also takes "audio_length", which only the preprocessor's
    // input carries.
    auto o = pipelineOptions(1024, 8192);
    ScriptedEncoder speech(o, 188);
    speech.set(2, 8192, kTdtHello, 2);
    testing::writeModelSet(dir.path() / "m", o, speech, helloWorldPieces());
    auto models = AsrModels::loadLocal(dir.path() / "m", AsrModelVersion::v3);
    // The encoder from the folder only serves to load the set and is replaced here. Of the four
    // inputs declared, mel and mel_length come from the preprocessor's output, audio_length from
    // its input, and missing_input from neither.
    models.encoder = mlrt::Model::load(mlrt::testing::writeModelFolder(
        dir.path() / "extra.mlmodelc",
        mlrt::testing::program("tensor<fp32, [1, 1, 188]> mel, tensor<int32, [1]> mel_length, tensor<int32, [1]> "
                               "audio_length, tensor<int32, [1]> missing_input",
                               "tensor<fp32, [1, 1024, 188]> encoder = tile(x = mel, reps = tensor<int32, [3]>([1, "
                               "1024, 1]));\ntensor<int32, [1]> encoder_length = identity(x = mel_length);\n",
                               "encoder, encoder_length")));
    auto m = AsrManager::create({}, models);
    auto state = TdtDecoderState::make(2);
    try {
        m->transcribe(toneThenSilence(16000, 16000), state);
        // FAIL records a failure and returns without throwing an ASRError, so the handler below
        // cannot hide a missing exception.
        FAIL();
    } catch (const ASRError& e) {
        // The error names missing_input and not audio_length, which shows that the fallback
        // supplied the latter. The message also lists both sources, so its wording changes if
        // their input names do.
        EXPECT_EQ(e.message(),
                  "Missing required encoder input: missing_input. Available inputs: mel, mel_length, fallback inputs: "
                  "audio_length, audio_signal");
    }
}

}  // namespace
}  // namespace ossavin
