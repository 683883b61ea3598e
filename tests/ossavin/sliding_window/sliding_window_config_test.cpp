// The sliding-window configuration, its checks and the error texts.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ossavin/sliding_window/sliding_window_asr_config.h"
#include "ossavin/sliding_window/sliding_window_asr_error.h"

namespace ossavin {
namespace {

// Returns the error text, or an empty string when validation passes, so valid and invalid cases
// share one comparison. The kind is checked here for every rejected configuration; an exception of
// another type is not caught and fails the test.
std::string validationError(const SlidingWindowAsrConfig& config) {
    try {
        config.validate();
    } catch (const SlidingWindowAsrError& e) {
        EXPECT_EQ(e.kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
        return e.what();
    }
    return "";
}

// Sets only the three durations that make up the window; the other fields keep their defaults.
SlidingWindowAsrConfig geometry(double left, double chunk, double right) {
    SlidingWindowAsrConfig c;
    c.leftContextSeconds = left, c.chunkSeconds = chunk, c.rightContextSeconds = right;
    return c;
}

TEST(SlidingWindowConfig, ValidationAcceptsUpToOneModelWindowAndNamesWhatIsWrong) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        SlidingWindowAsrConfig config;
        std::string error;  // empty: valid
    };
    // Sample counts are seconds times 16000: 2 + 11 + 2.0625 = 15.0625 s gives 241000, and 0.00001
    // s gives 0.16, less than one sample. The negative context adds up to just 12 s, so its sign
    // alone gets it rejected. NaN needs a check of its own, since comparisons such as "greater
    // than the limit" are false for it. The infinite context is also too long, yet it must be
    // reported as unusable, which fixes the order of the checks.
    const std::vector<Case> cases{
        {"default fills the window exactly", SlidingWindowAsrConfig::defaultConfig(), ""},
        {"streaming preset", SlidingWindowAsrConfig::streaming(), ""},
        {"no contexts", geometry(0, 15, 0), ""},
        {"16 s window", geometry(2, 12, 2),
         "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = 16.0s (256000 samples) "
         "exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)"},
        {"longer right context", geometry(2, 11, 2.0625),
         "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = 15.0625s (241000 "
         "samples) exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)"},
        {"chunk of no sample", geometry(2, 0.00001, 2),
         "Invalid configuration: chunkSeconds = 1e-05s holds no sample, so the window would never advance"},
        {"negative chunk", geometry(2, -1, 2),
         "Invalid configuration: chunkSeconds = -1.0s holds no sample, so the window would never advance"},
        {"negative context", geometry(-1, 11, 2),
         "Invalid configuration: leftContextSeconds = -1.0s and rightContextSeconds = 2.0s must not be negative"},
        {"not a number", geometry(2, nan, 2), "Invalid configuration: chunkSeconds = nans is not a usable duration"},
        {"infinite context", geometry(2, 11, std::numeric_limits<double>::infinity()),
         "Invalid configuration: rightContextSeconds = infs is not a usable duration"},
    };
    for (const Case& c : cases) {
        // Names the failing row, as all rows share one expectation.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validationError(c.config), c.error);
    }
    EXPECT_EQ(SlidingWindowAsrConfig::defaultConfig().windowSamples(), 240000);
    // windowSamples() only computes: it returns 256000 for a geometry that validate() rejects,
    // without clamping or throwing.
    EXPECT_EQ(geometry(2, 12, 2).windowSamples(), 256000);
}

TEST(SlidingWindowConfig, PresetsAndDerivedRecogniserSettings) {
    const auto d = SlidingWindowAsrConfig::defaultConfig();
    EXPECT_EQ(d.chunkSeconds, 11.0);
    EXPECT_EQ(d.hypothesisChunkSeconds, 2.0);
    EXPECT_EQ(d.minContextForConfirmation, 10.0);
    EXPECT_EQ(d.confirmationThreshold, 0.85);
    EXPECT_EQ(SlidingWindowAsrConfig::streaming().hypothesisChunkSeconds, 1.0);
    EXPECT_EQ(SlidingWindowAsrConfig::streaming().confirmationThreshold, 0.8);
    // The two custom chunks fit half the chunk length capped at one second: 4 s would give 2.0 and
    // is held at 1.0, while 1.5 s gives 0.75. The threshold is passed through as given.
    EXPECT_EQ(SlidingWindowAsrConfig::custom(4, 0.9).hypothesisChunkSeconds, 1.0);
    EXPECT_EQ(SlidingWindowAsrConfig::custom(1.5, 0.9).hypothesisChunkSeconds, 0.75);
    EXPECT_EQ(SlidingWindowAsrConfig::custom(1.5, 0.9).confirmationThreshold, 0.9);

    // Without a decoder override the derived settings carry these values. The blank id 8192 is
    // also the one the tiny model set of the fixture is written with.
    const ASRConfig plain = d.asrConfig();
    EXPECT_EQ(plain.tdtConfig.blankId, 8192);
    EXPECT_EQ(plain.tdtConfig.maxTokensPerChunk, 150);
    EXPECT_EQ(plain.streamingThreshold, 480000);
    EXPECT_EQ(plain.parallelChunkConcurrency, 4);
    EXPECT_FALSE(plain.melChunkContextOverride);
    // Both changed fields differ from the values just checked, so the comparison below would
    // notice an override that was dropped or only partly copied.
    TdtConfig custom = TdtConfig::defaultConfig();
    custom.blankId = 1024;
    custom.maxTokensPerChunk = 7;
    // The explicit std::optional types select the overload of applying(). The base configuration
    // is const, so each call yields a changed copy and the second does not see the first one's
    // override.
    EXPECT_EQ(d.applying(std::optional<TdtConfig>(custom)).asrConfig().tdtConfig, custom);
    EXPECT_EQ(d.applying(std::optional<Language>(Language::english)).language, Language::english);
}

TEST(SlidingWindowConfig, ErrorDescriptions) {
    // Errors are held by value and copied into the vector, so the texts are also checked to
    // survive copying.
    struct Case {
        SlidingWindowAsrError error;
        const char* text;
    };
    const std::vector<Case> cases{
        {SlidingWindowAsrError::modelsNotLoaded(), "ASR models have not been loaded"},
        {SlidingWindowAsrError::streamAlreadyExists(AudioSource::system), "A stream already exists for source: system"},
        {SlidingWindowAsrError::streamAlreadyExists(AudioSource::microphone),
         "A stream already exists for source: microphone"},
        {SlidingWindowAsrError::bufferOverflow(), "Audio buffer overflow occurred"},
        {SlidingWindowAsrError::modelProcessingFailed(std::make_exception_ptr(std::runtime_error("boom"))),
         "Model processing failed: boom"},
        {SlidingWindowAsrError::audioBufferProcessingFailed(std::make_exception_ptr(std::runtime_error("bad"))),
         "Audio buffer processing failed: bad"},
        {SlidingWindowAsrError::audioConversionFailed(std::make_exception_ptr(std::runtime_error("rate"))),
         "Audio conversion failed: rate"},
    };
    // For the three kinds that wrap an exception, the text is a fixed prefix followed by the inner
    // exception's what(), such as "boom".
    for (const Case& c : cases) EXPECT_STREQ(c.error.what(), c.text);
    // A default update has no token timings, and tokens() must answer that with an empty list.
    EXPECT_TRUE(SlidingWindowTranscriptionUpdate{}.tokens().empty());
}

}  // namespace
}  // namespace ossavin
