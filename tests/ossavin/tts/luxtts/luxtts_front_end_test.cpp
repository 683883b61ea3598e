// The LuxTTS tokenizer, the mel front end against an independent numpy
// computation, the solver's lengths, schedule and alignment, and the seeded
// noise against a separate SplitMix64 run, and the error texts.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "ossavin/tts/luxtts/luxtts_mel_extractor.h"
#include "ossavin/tts/luxtts/luxtts_solver.h"
#include "ossavin/tts/luxtts/luxtts_tokenizer.h"
#include "ossavin/tts/luxtts/luxtts_types.h"
#include "support/common/temp_dir.h"

namespace {

using namespace ossavin;

// Hands back the parser's message so that a test can compare it whole, and checks the error kind
// on the way. Text that parses gives "no error"; an exception of another type isn't caught here
// and fails the calling test.
std::string tokenizerError(const std::string& text) {
    try {
        LuxTtsTokenizer::fromText(text);
    } catch (const LuxTtsError& error) {
        EXPECT_EQ(error.kind(), LuxTtsError::Kind::tokenizerFailed);
        return error.what();
    }
    return "no error";
}

// The table shows what the parser accepts: the blank third line is skipped, "+7" and "-2" are ids
// with a sign, and "b c" is one symbol with a space in it. That leaves four symbols for
// vocabSize().
TEST(LuxTtsTokenizer, MapsScalarsAndDropsUnknownOnes) {
    const auto sink = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks{{sink}};
    const auto tokenizer = LuxTtsTokenizer::fromText("_\t0\na\t1\n\n\u0279\t+7\nb c\t-2\n");
    EXPECT_EQ(tokenizer.padId(), 0);
    EXPECT_EQ(tokenizer.vocabSize(), 4u);
    // The string overload looks up one scalar at a time. "b" alone is not in the table, though "b
    // c" is, so it is dropped and the ids close up without a gap.
    EXPECT_EQ(tokenizer.tokenIds("aba\u0279"), (std::vector<int>{1, 1, 7}));
    // The vector overload matches whole strings, which is how "b c" is reached. Its unknown "zz"
    // leaves no warning: the sink below holds just the two from the string calls.
    EXPECT_EQ(tokenizer.tokenIds(std::vector<std::string>{"b c", "zz", "a"}), (std::vector<int>{-2, 1}));
    EXPECT_TRUE(tokenizer.tokenIds("zyxz").empty());
    // A call gives one warning for its unknown scalars together, sorted and without repeats:
    // "zyxz" is reported as "x y z".
    EXPECT_EQ(sink->messages(base::LogLevel::warning),
              (std::vector<std::string>{"Skipped OOV phoneme tokens: b", "Skipped OOV phoneme tokens: x y z"}));
}

// Messages give the line number in place of the line's text. A numeric id must fill the rest of
// its line, so an empty id, "1x" and the carriage return left by a CRLF line end are all
// malformed. A repeated symbol is an error too, instead of the later id winning.
TEST(LuxTtsTokenizer, RefusesMalformedFilesWithoutQuotingThem) {
    EXPECT_EQ(tokenizerError("a\t1\n"), "LuxTTS tokenizer failure: tokens.txt has no pad token '_'");
    EXPECT_EQ(tokenizerError("_\t0\nsecret-line\n"), "LuxTTS tokenizer failure: malformed tokens.txt line 2");
    EXPECT_EQ(tokenizerError("_\t0\na\t\n"), "LuxTTS tokenizer failure: malformed tokens.txt line 2");
    EXPECT_EQ(tokenizerError("_\t0\r\n"), "LuxTTS tokenizer failure: malformed tokens.txt line 1");
    EXPECT_EQ(tokenizerError("_\t0\na\t1x\n"), "LuxTTS tokenizer failure: malformed tokens.txt line 2");
    EXPECT_EQ(tokenizerError("_\t0\na\t1\na\t2\n"), "LuxTTS tokenizer failure: duplicate token on tokens.txt line 3");
    test_support::TempDir dir;
    EXPECT_THROW(LuxTtsTokenizer(dir.path() / "tokens.txt"), LuxTtsError);
}

TEST(LuxTtsTokenizer, TakesFilesUpToItsLimitsAndNoFurther) {
    // The file size: a valid file of exactly the limit (blank lines pad it)
    // loads, one byte more is refused before it is parsed.
    test_support::TempDir dir;
    const std::string pad = "_\t0\n";
    // The pad line takes 4 bytes and newlines fill the rest, so the size is exact while the table
    // still has one symbol. The size is part of the name, which keeps the two files apart.
    const auto sizedFile = [&](std::uintmax_t bytes) {
        const auto path = dir.path() / ("tokens-" + std::to_string(bytes) + ".txt");
        std::ofstream(path, std::ios::binary) << pad << std::string(bytes - pad.size(), '\n');
        return path;
    };
    EXPECT_EQ(LuxTtsTokenizer(sizedFile(LuxTtsTokenizer::kMaximumFileBytes)).vocabSize(), 1u);
    try {
        LuxTtsTokenizer(sizedFile(LuxTtsTokenizer::kMaximumFileBytes + 1));
        ADD_FAILURE() << "an oversize tokens file was read";
    } catch (const LuxTtsError& error) {
        EXPECT_EQ(error.kind(), LuxTtsError::Kind::tokenizerFailed);
        // "cannot read" tells the refusal by size from a parse error, which has the same kind.
        EXPECT_NE(std::string(error.what()).find("cannot read"), std::string::npos) << error.what();
    }
    // The symbol count: the pad and 65,535 others load, one more is refused.
    const auto symbols = [](std::size_t count) {
        std::string text = "_\t0\n";
        // Counting starts at 1 because the pad line is already a symbol: symbols(3) holds "_",
        // "s1" and "s2".
        for (std::size_t i = 1; i < count; ++i) text += "s" + std::to_string(i) + "\t" + std::to_string(i) + "\n";
        return text;
    };
    EXPECT_EQ(LuxTtsTokenizer::fromText(symbols(LuxTtsTokenizer::kMaximumSymbols)).vocabSize(),
              LuxTtsTokenizer::kMaximumSymbols);
    EXPECT_EQ(tokenizerError(symbols(LuxTtsTokenizer::kMaximumSymbols + 1)),
              "LuxTTS tokenizer failure: tokens.txt holds more than 65536 symbols");
}

// The counts fit a hop of 256 samples rounded to the nearest frame, (n + 128) / 256 in whole
// numbers: 127 gives 0, 128 gives 1, and 24000 gives 24128 / 256 = 94.
TEST(LuxTtsMelExtractor, CountsFramesAndFloorsSilence) {
    EXPECT_EQ(LuxTtsMelExtractor::frameCount(127), 0);
    EXPECT_EQ(LuxTtsMelExtractor::frameCount(128), 1);
    EXPECT_EQ(LuxTtsMelExtractor::frameCount(24000), 94);
    EXPECT_EQ(LuxTtsMelExtractor::frameCount(120000), 469);
    LuxTtsMelExtractor extractor;
    EXPECT_TRUE(extractor.extract(std::vector<float>(127, 0.5f)).empty());
    // 128 samples are fewer than the 512 that the reference padding reflects on each side, so this
    // also covers reflection of a very short input.
    EXPECT_EQ(extractor.extract(std::vector<float>(128, 0.5f)).size(), 1u);
    const auto silent = extractor.extract(std::vector<float>(1024, 0.0f));
    ASSERT_EQ(silent.size(), 4u);
    for (const auto& frame : silent) {
        ASSERT_EQ(frame.size(), 100u);
        // Silence has no energy in any band, so each value is the floor, log(1e-7) = -16.118095.
        for (float v : frame) EXPECT_NEAR(v, -16.118095f, 1e-5f);
    }
}

// The reference numbers come from a float64 numpy computation made once:
// np.pad(x, 512, mode="reflect"), the periodic Hann window, np.fft.rfft
// magnitudes, HTK triangles from 102 mel-spaced edges without area
// normalisation, log(max(e, 1e-7)); x = 0.5 sin(2 pi 440 n / 24000) +
// 0.25 sin(2 pi 3000 n / 24000) for n < 2400, rounded to float32.
TEST(LuxTtsMelExtractor, MatchesAnIndependentComputation) {
    const auto& filterbank = LuxTtsMelExtractor::melFilterbank();
    // The matrix is stored band after band, with 513 bins for each of 100 bands; band b, bin k is
    // at b * 513 + k. Bins are 24000 / 1024 = 23.4375 Hz apart. Band 0 peaks near 20.4 Hz and ends
    // near 41.3 Hz, so bin 1 lies on its falling side at 0.854 and bin 2, at 46.9 Hz, is exactly
    // zero.
    ASSERT_EQ(filterbank.size(), 100u * 513u);
    EXPECT_NEAR(filterbank[0 * 513 + 1], 0.85411253f, 1e-6f);
    EXPECT_EQ(filterbank[0 * 513 + 2], 0.0f);
    EXPECT_NEAR(filterbank[50 * 513 + 100], 0.78363773f, 1e-6f);
    EXPECT_NEAR(filterbank[99 * 513 + 505], 0.45667098f, 1e-6f);
    EXPECT_EQ(filterbank[99 * 513 + 481], 0.0f);
    const auto& window = LuxTtsMelExtractor::hannWindow();
    EXPECT_EQ(window[0], 0.0f);
    // The peak at 512 marks the periodic window. A symmetric one of 1024 points would be about
    // 2e-6 below 1 here, outside the tolerance.
    EXPECT_NEAR(window[512], 1.0f, 1e-7f);

    std::vector<float> x(2400);
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double t = static_cast<double>(n) / 24000.0;
        // Computed in double and rounded once, so the extractor gets the same float32 samples as
        // the reference.
        x[n] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * t) +
                                  0.25 * std::sin(2 * std::numbers::pi * 3000 * t));
    }
    const auto frames = LuxTtsMelExtractor().extract(x);
    ASSERT_EQ(frames.size(), 9u);
    struct Expected {
        int frame, band;
        float value;
    };
    // Frames 0 and 8 reach into the reflected padding at either end, while frame 4 lies wholly
    // inside the signal.
    for (const auto& e :
         {Expected{0, 0, 2.074679f}, Expected{0, 10, 2.851624f}, Expected{0, 50, 1.518134f}, Expected{0, 99, 0.695702f},
          Expected{4, 5, -4.281560f}, Expected{4, 20, -1.559699f}, Expected{8, 30, -0.301191f}}) {
        EXPECT_NEAR(frames[e.frame][e.band], e.value, 1e-3f) << e.frame << "," << e.band;
    }
}

TEST(LuxTtsSolver, LengthsScheduleAndAlignment) {
    // The prompt's frames per token are applied to the text and divided by the speed: 94 / 10 * 20
    // = 188, and twice that at half speed. featuresLength adds the prompt itself: 94 + 752 = 846
    // at speed 0.25.
    EXPECT_EQ(LuxTtsSolver::generatedFrames(94, 10, 20, 1.0), 188.0);
    EXPECT_EQ(LuxTtsSolver::generatedFrames(94, 10, 20, 0.5), 376.0);
    EXPECT_EQ(LuxTtsSolver::featuresLength(94, 10, 20, 0.25), 846.0);
    EXPECT_EQ(LuxTtsSolver::featuresLength(1, 1, 1, 1.0), 2.0);
    // Far beyond any integer: kept as a real number.
    EXPECT_GT(LuxTtsSolver::generatedFrames(94, 10, 20, 1e-30), 1e30);

    const auto steps = LuxTtsSolver::timeSteps(4, 0.5);
    // Four steps need five time points. With shift s, an even time t becomes s t / (1 + (s - 1)
    // t): for s = 0.5 and t = 0.25 that is 0.125 / 0.875 = 1/7. The ends stay at 0 and 1.
    const std::vector<double> expected{0.0, 1.0 / 7, 1.0 / 3, 3.0 / 5, 1.0};
    ASSERT_EQ(steps.size(), expected.size());
    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_NEAR(steps[i], expected[i], 1e-15);

    // Each token gets 11 / 3 = 3 whole frames. The two left over take index 3, one past the last
    // token, which is the pad slot.
    EXPECT_EQ(LuxTtsSolver::tokensIndex(3, 11), (std::vector<int>{0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3}));
    EXPECT_EQ(LuxTtsSolver::tokensIndex(2, 2), (std::vector<int>{0, 1}));
    try {
        // 200 / 201 is 0 whole frames per token, which would leave just the pad slot, so the call
        // throws instead of returning an alignment.
        LuxTtsSolver::tokensIndex(201, 200);
        FAIL() << "no error";
    } catch (const LuxTtsError& error) {
        EXPECT_EQ(error.kind(), LuxTtsError::Kind::degenerateDuration);
        EXPECT_STREQ(error.what(),
                     "LuxTTS duration estimate is degenerate: features length 200 < token count 201 yields < 1 frame "
                     "per token, which would collapse every frame onto the pad slot (prompt too short or too many "
                     "tokens)");
    }

    // The times are the current and the next one. Both weights are 0.5 here, and the first value
    // becomes 0.5 * 0.875 + 0.5 * 1.375 = 1.125, the same as a plain Euler step, 1 + 0.25 * 0.5.
    const auto mid = LuxTtsSolver::anchorEulerUpdate({1.0, -2.0}, {0.5, 4.0}, 0.25, 0.5, false);
    // x1 = x + 0.75 v; x0 = x - 0.25 v; 0.5 x0 + 0.5 x1
    EXPECT_DOUBLE_EQ(mid[0], 0.5 * (1.0 - 0.125) + 0.5 * (1.0 + 0.375));
    EXPECT_DOUBLE_EQ(mid[1], 0.5 * (-2.0 - 1.0) + 0.5 * (-2.0 + 3.0));
    // The final step returns the x1 estimate itself, x + (1 - t) v, with 1 - 0.6 = 0.4.
    const auto last = LuxTtsSolver::anchorEulerUpdate({1.0, -2.0}, {0.5, 4.0}, 0.6, 1.0, true);
    EXPECT_DOUBLE_EQ(last[0], 1.0 + 0.4 * 0.5);
    EXPECT_DOUBLE_EQ(last[1], -2.0 + 0.4 * 4.0);
}

// Reference values from a separate SplitMix64 and Box-Muller run in Python.
TEST(LuxTtsNoise, MatchesTheReferenceDrawsAndReplacesSeedZero) {
    LuxTtsNoise uniforms(42);
    EXPECT_DOUBLE_EQ(uniforms.uniform(), 0.74156487877182331);
    EXPECT_DOUBLE_EQ(uniforms.uniform(), 0.1599103928769201);
    EXPECT_DOUBLE_EQ(uniforms.uniform(), 0.27860113025513866);
    // A fresh generator, because each draw moves the state on. The first value is the cosine half
    // of Box-Muller on the two uniforms 0.7416 and 0.1599; the second is not the sine half of that
    // pair.
    LuxTtsNoise gaussians(42);
    EXPECT_FLOAT_EQ(gaussians.gaussian(), 0.41471976f);
    EXPECT_FLOAT_EQ(gaussians.gaussian(), -0.891886234f);
    EXPECT_FLOAT_EQ(gaussians.gaussian(), 1.72959304f);
    // Seed 0 stands for this fixed seed, so both streams must agree exactly, draw by draw.
    LuxTtsNoise zero(0), replacement(0xDEADBEEFCAFEBABEull);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(zero.gaussian(), replacement.gaussian());
}

TEST(LuxTtsError, DescribesEveryCase) {
    // One error from each factory with its full text. The text of degenerateDuration is compared
    // in the alignment test above.
    const std::pair<LuxTtsError, const char*> cases[] = {
        {LuxTtsError::downloadFailed("offline"), "LuxTTS model download failed: offline"},
        {LuxTtsError::modelFileNotFound("ane/FmDecoder.mlmodelc"),
         "LuxTTS model file not found: ane/FmDecoder.mlmodelc"},
        {LuxTtsError::corruptedModel("x.mlmodelc", "bad"), "LuxTTS model x.mlmodelc failed to load: bad"},
        {LuxTtsError::tokenizerFailed("t"), "LuxTTS tokenizer failure: t"},
        {LuxTtsError::invalidPromptAudio("p"), "LuxTTS prompt audio invalid: p"},
        {LuxTtsError::inputTooLong("i"), "LuxTTS input exceeds the fixed model shape bucket: i"},
        {LuxTtsError::inferenceFailed("TextEncoder", "u"), "LuxTTS inference failed at TextEncoder: u"},
        {LuxTtsError::notInitialized(), "LuxTTS is not initialized. Call initialize() first."},
    };
    for (const auto& [error, text] : cases) EXPECT_STREQ(error.what(), text);
}

}  // namespace
