// The Canary recogniser on a tiny model set written as real ML programs:
// windowing and merging on spoken audio, output checks, model loading.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "../shared/test_support.h"
#include "canary_fixture.h"
#include "support/mlrt/model_folder.h"
#include "ossavin/asr/canary/canary_config.h"
#include "ossavin/asr/canary/canary_manager.h"
#include "ossavin/asr/canary/canary_models.h"
#include "ossavin/asr/encoder_decoder/output_reading.h"
#include "ossavin/asr/encoder_decoder/token_stream_merge.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/streaming/tokenizer.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Tokens = std::vector<std::int32_t>;

// Copies the constant prompt into a vector because the recogniser takes its prompt as one. The
// fixture's decoder counts on ten prompt tokens, so another length would shift the frame that its
// first answer stands for.
std::vector<std::int32_t> englishPrompt() {
    return {CanaryConfig::promptEnTranscribePnc.begin(), CanaryConfig::promptEnTranscribePnc.end()};
}

// --- Merging ---------------------------------------------------------------

struct MergeCase {
    const char* name;
    Tokens prefix;
    Tokens suffix;
    // Share of the suffix, counted in tokens, that is taken to repeat the end of the prefix when
    // no common run joins the two.
    double overlapFraction;
    Tokens expected;
};

// The expected lists follow two rules. A common run that is long enough and near the suffix start
// is the seam: the whole prefix stays and the suffix continues after the run. Otherwise the suffix
// loses its share by count: ten tokens at 0.2 lose two, so 10 and 11 go, and twenty at 0.1 lose 1
// and 2 although 40, 41 occurs later. A fraction of 7.0 acts as 1 and drops the whole suffix. In
// the tie case the run found first in the prefix, 1 to 4, wins, which leaves just 50 to append.
TEST(CanaryTokenMerge, JoinsOverlappingStreamsWithoutRepeatingTheOverlap) {
    const MergeCase cases[] = {
        {"empty prefix", {}, {1, 2}, 0.2, {1, 2}},
        {"empty suffix", {1, 2}, {}, 0.2, {1, 2}},
        {"run of four cuts after the run", {1, 2, 5, 6, 7, 8}, {5, 6, 7, 8, 9}, 0.2, {1, 2, 5, 6, 7, 8, 9}},
        {"prefix tokens after the run stay", {5, 6, 7, 8, 20}, {5, 6, 7, 8, 9}, 0.2, {5, 6, 7, 8, 20, 9}},
        {"run of three inside the overlap is taken",
         {1, 5, 6, 7, 8},
         {6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         0.2,
         {1, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"no common run drops the overlap's share by time",
         {1, 2, 3},
         {10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
         0.2,
         {1, 2, 3, 12, 13, 14, 15, 16, 17, 18, 19}},
        {"a short run far past the overlap is not a seam",
         {40, 41},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 40, 41, 11, 12, 13, 14, 15, 16, 17, 18},
         0.1,
         {40, 41, 3, 4, 5, 6, 7, 8, 9, 10, 40, 41, 11, 12, 13, 14, 15, 16, 17, 18}},
        {"a single common token is not a seam", {1, 9}, {9, 2, 3, 4, 5}, 0.0, {1, 9, 9, 2, 3, 4, 5}},
        {"the first of equally long runs wins",
         {1, 2, 3, 4, 7, 8, 9, 10},
         {7, 8, 9, 10, 1, 2, 3, 4, 50},
         0.0,
         {1, 2, 3, 4, 7, 8, 9, 10, 50}},
        {"a fraction out of range is clamped", {1}, {10, 11}, 7.0, {1}},
        {"a NaN fraction drops nothing", {1}, {10, 11}, std::nan(""), {1, 10, 11}},
    };
    for (const auto& c : cases) {
        TokenStreamMergeOptions options;
        options.suffixOverlapFraction = c.overlapFraction;
        EXPECT_EQ(mergeTokenStreams(c.prefix, c.suffix, options), c.expected) << c.name;
    }
}

// The run 5, 6, 7, 8 opens the prefix and 32 other tokens follow it, so it lies just outside the
// compared tail. The result must therefore be plain concatenation, 36 + 5 = 41 tokens; a search
// over the whole prefix would find the run and give 37.
TEST(CanaryTokenMerge, OnlyTheLast32PrefixTokensAreCompared) {
    Tokens prefix{5, 6, 7, 8};
    for (int i = 0; i < 32; ++i) prefix.push_back(100 + i);
    const Tokens suffix{5, 6, 7, 8, 9};
    TokenStreamMergeOptions options;  // no time share: only a run could drop tokens
    Tokens expected = prefix;
    expected.insert(expected.end(), suffix.begin(), suffix.end());
    EXPECT_EQ(mergeTokenStreams(prefix, suffix, options), expected);
}

// --- Scores ----------------------------------------------------------------

TEST(CanaryScores, ArgmaxTakesTheLowestBestIndexAndRefusesAllNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        // Held as double so that one table can fill arrays of both element types below.
        std::vector<double> scores;
        std::optional<std::int64_t> expected;
    };
    // The minus infinity row matters because a search that starts at minus infinity and takes
    // strictly greater scores would find nothing, yet index 0 is a valid choice there. A row of
    // NaN alone has no valid choice and must give an empty optional.
    const Case cases[] = {
        {"tie goes to the lower index", {0.1, 0.9, 0.9, 0.2}, 1},
        {"NaN never wins", {nan, 0.5, nan, 0.7}, 3},
        {"all minus infinity gives 0", {-inf, -inf}, 0},
        {"all NaN gives no choice", {nan, nan, nan}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto n = static_cast<std::int64_t>(c.scores.size());
        for (auto type : {mlrt::MultiArrayDataType::Float32, mlrt::MultiArrayDataType::Float16})
            EXPECT_EQ(argmaxScores(mlrt::testing::makeArray({1, n}, c.scores, type)), c.expected) << c.name;
    }
}

// --- Recogniser on the tiny model set ---------------------------------------

class CanaryRecogniserTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the speech is synthesised a single time and
    // shared. 45 s at 16 kHz is 720000 samples, which covers the longest fixed length used below,
    // 432001. When the tools are missing the vector is empty, so the tests check it before they
    // take spans of it.
    static void SetUpTestSuite() {
        speech_ = new std::vector<float>(testing::spokenAudio(
            "The quick brown fox jumps over the lazy dog while the river keeps running to the sea", 45.0));
    }
    static void TearDownTestSuite() {
        delete speech_;
        speech_ = nullptr;
    }

    // Writes a new model set and loads it with the precision it was written for. Each call takes
    // the next folder name, set1, set2 and so on, so a test can build several recognisers without
    // one set overwriting another.
    CanaryManager manager(const testing::CanaryFixtureOptions& options = {},
                          std::vector<std::int32_t> prompt = englishPrompt()) {
        const fs::path folder = dir.path() / ("set" + std::to_string(++sets_));
        testing::writeCanaryModelSet(folder, options);
        return CanaryManager(CanaryModels::load(folder, options.precision), std::move(prompt));
    }

    static std::vector<float>* speech_;
    TempDir dir;
    // GoogleTest makes a new fixture object for each test, so the numbering starts again together
    // with the directory.
    int sets_ = 0;
};

std::vector<float>* CanaryRecogniserTest::speech_ = nullptr;

TEST_F(CanaryRecogniserTest, LongSpeechDecodesInOverlappingWindowsJoinedWithoutGapsOrRepeats) {
    // Must stop the test here when the speech is too short, since the spans below are built from
    // the bare pointer and would reach past the end of the data.
    ASSERT_GE(speech_->size(), 432001u) << "espeak-ng and sox are needed";
    const auto recogniser = manager();
    // The prompt and the generated tokens share these positions. A full window needs 10 prompt
    // tokens, 75 frame tokens and the end token, 86 in all, so 128 leaves room and no window is
    // cut short.
    EXPECT_EQ(recogniser.decoderLength(), 128);
    // One window, the boundary cases of two and three windows, and the
    // whole 45 s (four windows). Windows start every 192000 samples; a
    // misplaced window shifts the frame numbers its tokens carry.
    for (std::size_t length :
         {std::size_t{240000}, std::size_t{240001}, std::size_t{432000}, std::size_t{432001}, speech_->size()}) {
        const std::span<const float> audio(speech_->data(), length);
        const auto reference = testing::canaryReferenceTokens(audio);
        // Without this check, two empty token lists would compare equal and the test would prove
        // nothing.
        ASSERT_GT(reference.size(), 0u);
        EXPECT_EQ(recogniser.transcribeTokens(audio), reference) << length << " samples";
    }
    // Read window by window from a sample source, as long recordings are.
    EXPECT_EQ(recogniser.transcribeTokens(ArrayAudioSampleSource(*speech_)), testing::canaryReferenceTokens(*speech_));
}

TEST_F(CanaryRecogniserTest, TranscriptIsTheDetokenisedMergedStream) {
    ASSERT_FALSE(speech_->empty()) << "espeak-ng and sox are needed";
    const auto recogniser = manager();
    // 300000 samples are more than one window of 240000 and less than the 432000 that two windows
    // cover, so the text passes through a merge. Checking for non-empty speech is enough, because
    // the fixture returns either nothing or at least the 45 s asked for.
    const std::span<const float> audio(speech_->data(), 300000);
    const std::string text = recogniser.transcribe(audio);
    EXPECT_EQ(text, recogniser.detokenize(testing::canaryReferenceTokens(audio)));
    EXPECT_EQ(text.rfind("t", 0), 0u) << text;  // no leading space
}

TEST_F(CanaryRecogniserTest, EmptyAudioAndAFullPromptGiveNoText) {
    EXPECT_EQ(manager().transcribe(std::span<const float>{}), "");
    ASSERT_FALSE(speech_->empty());
    const std::span<const float> audio(speech_->data(), 100000);
    // A prompt of 128 tokens fills all the decoder positions, so there is no place left to
    // generate into. An empty prompt on the next line leaves the decoder nothing to start from,
    // and both give an empty text instead of an error.
    EXPECT_EQ(manager({}, std::vector<std::int32_t>(128, 7)).transcribe(audio), "");
    EXPECT_EQ(manager({}, {}).transcribe(audio), "");
}

TEST_F(CanaryRecogniserTest, OutputsThatCannotBeReadFailTheTranscription) {
    struct Case {
        const char* name;
        testing::CanaryFixtureOptions options;
        std::string message;
    };
    // Each case is first assigned with default options, and then the one option that spoils its
    // output is changed, so the expected message can come from that output alone.
    std::vector<Case> cases(4);
    cases[0] = {"encoder with too few frames", {}, "encoder output has shape [1, 1024, 100]"};
    cases[0].options.encoderFrames = 100;
    cases[1] = {"decoder narrower than the hidden state", {}, "decoder output has shape [1, 128, 16]"};
    cases[1].options.decoderHidden = 16;
    cases[2] = {"all-NaN scores", {}, "all NaN"};
    cases[2].options.nanLogits = true;
    cases[3] = {"scores under another name", {}, "Canary projection produced no `logits`"};
    cases[3].options.logitsName = "scores";
    // Two seconds at a constant level give ten frames with audio, enough for the encoder, decoder
    // and projection all to run.
    const std::vector<float> tone(32000, 0.1f);
    for (const auto& c : cases) {
        // Built outside the try block: these sets must load without complaint, and the error has
        // to come from the transcription itself. An exception of another type than ASRError is not
        // caught either and fails the test.
        const auto recogniser = manager(c.options);
        try {
            recogniser.transcribe(tone);
            ADD_FAILURE() << c.name;
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed) << c.name;
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.name << ": " << error.what();
        }
    }
}

TEST_F(CanaryRecogniserTest, DetokenisingJoinsPiecesAndDropsSpecialTokens) {
    const fs::path vocab = dir.path() / "pieces.json";
    // In a raw string the backslash sequences stay as written, so it is the JSON parser that turns
    // them into the word mark and the tab.
    std::ofstream(vocab) << R"({"20":"\u2581Hello","21":",","22":"\u2581world","23":"<|en|>","24":"<|pnc|>",)"
                         << R"("25":"\u2581\u2581","26":"\t"})";
    const fs::path folder = dir.path() / "pieces";
    testing::writeCanaryModelSet(folder);
    auto models = CanaryModels::load(folder, CanaryPrecision::int4);
    // Replaces the vocabulary after loading, so the generated models can be used with hand-made
    // pieces. It has to happen before the recogniser is built from these models.
    models.tokenizer = std::make_shared<const Tokenizer>(vocab);
    const CanaryManager recogniser(models, englishPrompt());
    struct Case {
        Tokens tokens;
        std::string text;
    };
    // A word mark becomes a space, and white space at the start of the text is trimmed. Piece 25
    // holds two marks, so with the mark of the next word there are three spaces between the words.
    // Token 99 is not in the vocabulary and adds nothing, as do the pieces in angle brackets.
    const Case cases[] = {
        {{23, 20, 21}, "Hello,"},
        {{24, 20, 22, 23}, "Hello world"},
        {{20, 25, 22}, "Hello   world"},
        {{26, 23, 20, 99}, "Hello"},
        {{23, 24}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(recogniser.detokenize(c.tokens), c.text);
}

// --- Model set ----------------------------------------------------------------

std::string errorText(const std::function<void()>& action) {
    // Turns a thrown message into a value, so the tests can search it for several parts.
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    // Returned when nothing was thrown; it contains none of the texts searched for, so a missing
    // error fails the caller's check.
    return "no error";
}

TEST(CanaryModelSet, LoadsThePrecisionsOwnModelsAndNamesWhatIsMissing) {
    TempDir dir;
    testing::CanaryFixtureOptions fp16;
    fp16.precision = CanaryPrecision::fp16;
    testing::writeCanaryModelSet(dir.path(), fp16);
    EXPECT_NO_THROW(CanaryModels::load(dir.path(), CanaryPrecision::fp16));
    EXPECT_TRUE(CanaryModels::modelsExist(dir.path(), CanaryPrecision::fp16));
    EXPECT_FALSE(CanaryModels::modelsExist(dir.path(), CanaryPrecision::int4));
    // A model folder without its compiled description is not present.
    fs::rename(dir.path() / "Decoder.mlmodelc" / "coremldata.bin", dir.path() / "description");
    EXPECT_FALSE(CanaryModels::modelsExist(dir.path(), CanaryPrecision::fp16));
    // The description goes back so that the fp16 set is whole again and the next errors concern
    // the int4 names alone.
    fs::rename(dir.path() / "description", dir.path() / "Decoder.mlmodelc" / "coremldata.bin");
    EXPECT_NE(errorText([&] {
                  CanaryModels::load(dir.path(), CanaryPrecision::int4);
              }).find("Canary model not found: EncoderInt4"),
              std::string::npos);
    // Both int4 models are missing at first and the encoder is named. Once a copy stands under the
    // encoder's name, the same load gets further and names the decoder, which shows that the
    // message follows the model actually missing.
    fs::copy(dir.path() / "Encoder.mlmodelc", dir.path() / "EncoderInt4.mlmodelc", fs::copy_options::recursive);
    EXPECT_NE(errorText([&] {
                  CanaryModels::load(dir.path(), CanaryPrecision::int4);
              }).find("Canary model not found: DecoderInt4"),
              std::string::npos);
}

TEST(CanaryModelSet, PackagesAreRefusedAndDoNotCountAsPresent) {
    TempDir dir;
    testing::writeCanaryModelSet(dir.path());
    // The folder keeps its contents and changes just its ending, so the name alone makes it a
    // package.
    fs::rename(dir.path() / "DecoderInt4.mlmodelc", dir.path() / "DecoderInt4.mlpackage");
    EXPECT_FALSE(CanaryModels::modelsExist(dir.path(), CanaryPrecision::int4));
    const std::string text = errorText([&] { CanaryModels::load(dir.path(), CanaryPrecision::int4); });
    EXPECT_NE(text.find("compiled model required; packages cannot be compiled on this system"), std::string::npos);
    EXPECT_NE(text.find((dir.path() / "DecoderInt4.mlpackage").string()), std::string::npos) << text;
}

TEST(CanaryModelSet, AVocabularyThatIsNotAnObjectOfStringsFailsTheLoad) {
    TempDir dir;
    testing::CanaryFixtureOptions options;
    options.writeVocabulary = false;
    testing::writeCanaryModelSet(dir.path(), options);
    // The fixture's own vocabulary is left out, so this is the one that gets loaded. It is valid
    // JSON, but its value is a list where a string is required.
    std::ofstream(dir.path() / "vocab.json") << R"({"1": ["a"]})";
    EXPECT_THROW(CanaryModels::load(dir.path(), CanaryPrecision::int4), TokenizerError);
}

TEST(CanaryModelSet, ACompleteFolderIsUsedWithoutTheHubAndForcingGoesToTheHub) {
    TempDir dir;
    DownloadContext context;
    context.modelsRoot = dir.path();
    context.offline = true;  // any hub request fails
    const fs::path folder = CanaryModels::folder(context);
    EXPECT_EQ(folder, dir.path() / "canary-1b-v2");
    testing::writeCanaryModelSet(folder);
    // With the context offline, a returned folder proves that the complete set was accepted
    // without a request.
    EXPECT_EQ(CanaryModels::download(context, CanaryPrecision::int4, false), folder);
    EXPECT_NO_THROW(CanaryModels::downloadAndLoad(context, CanaryPrecision::int4));
    // The forced download fails; the models there were stay in place.
    EXPECT_THROW(CanaryModels::download(context, CanaryPrecision::int4, true), base::Error);
    EXPECT_TRUE(CanaryModels::modelsExist(folder, CanaryPrecision::int4));
}

}  // namespace
}  // namespace ossavin
