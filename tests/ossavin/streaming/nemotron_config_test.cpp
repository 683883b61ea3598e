// Reading the Nemotron geometry from metadata.json: defaults, fallbacks and
// the range checks that keep a hostile file from hanging or exhausting us.

#include <gtest/gtest.h>

#include <fstream>

#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/streaming/nemotron_streaming_config.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

// Writes small JSON texts to a temporary folder, loads them through
// NemotronStreamingConfig::fromFile and checks the resulting fields or the exception text. read()
// does the write and the load; errorOf() takes the same path and turns a thrown std::exception
// into its message, so an empty string means the load succeeded. Values of the wrong type must
// fall back quietly, while numbers outside their range must raise an error. GoogleTest builds a
// new fixture for every test, so files left in dir_ do not reach the next one.
class NemotronConfig : public ::testing::Test {
protected:
    NemotronStreamingConfig read(const std::string& json) {
        // The temporary stream is destroyed at the semicolon, which flushes and closes the file
        // before fromFile opens it. Opening truncates, so a second read() in one test replaces the
        // earlier JSON.
        std::ofstream(dir_.path() / "metadata.json") << json;
        return NemotronStreamingConfig::fromFile(dir_.path() / "metadata.json");
    }
    std::string errorOf(const std::string& json) {
        try {
            read(json);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    mlrt::testing::TempDir dir_;
};

TEST_F(NemotronConfig, BuiltInValuesAndFallbacks) {
    NemotronStreamingConfig builtIn;
    EXPECT_EQ(builtIn.chunkSamples(), 35840);
    EXPECT_EQ(builtIn.totalMelFrames, builtIn.preEncodeCache + builtIn.chunkMelFrames);

    // Loading a file without keys is not the same as default construction: it gives 112 * 160 =
    // 17920 samples, half of the 35840 above.
    auto empty = read("{}");
    EXPECT_EQ(empty.chunkMelFrames, 112);
    EXPECT_EQ(empty.chunkMs, 1120);
    EXPECT_EQ(empty.totalMelFrames, 121);
    EXPECT_EQ(empty.chunkSamples(), 17920);
    EXPECT_EQ(empty.cacheChannelShape, (std::vector<std::int64_t>{1, 24, 70, 1024}));

    auto mixed = read(
        "{\"chunk_ms\": \"1120\", \"chunk_mel_frames\": 56, \"total_mel_frames\": 65.0, \"decoder_hidden\": 8.5, "
        "\"cache_time_shape\": [1, \"24\", 1024, 8], \"cache_channel_shape\": [1, 2, 3, 4], \"unknown\": [1]}");
    EXPECT_EQ(mixed.chunkMs, 1120) << "a string falls back";
    // 56 frames * 160 samples = 8960, so the length follows chunk_mel_frames even though chunk_ms
    // stayed at 1120.
    EXPECT_EQ(mixed.chunkSamples(), 8960);
    EXPECT_EQ(mixed.totalMelFrames, 65) << "an integral number counts";
    EXPECT_EQ(mixed.decoderHidden, 640) << "a fraction falls back";
    EXPECT_EQ(mixed.cacheTimeShape, (std::vector<std::int64_t>{1, 24, 1024, 8})) << "the whole array falls back";
    EXPECT_EQ(mixed.cacheChannelShape, (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(NemotronConfig, MalformedFilesAreErrors) {
    EXPECT_EQ(errorOf("[1, 2]"), "ASR processing failed: Invalid metadata.json format");
    EXPECT_FALSE(errorOf("{\"chunk_ms\": ").empty());
    EXPECT_ANY_THROW(NemotronStreamingConfig::fromFile(dir_.path() / "missing.json"));
    std::filesystem::create_directory(dir_.path() / "folder.json");
    EXPECT_ANY_THROW(NemotronStreamingConfig::fromFile(dir_.path() / "folder.json"));
    // Well-formed JSON just over 1 MiB (2^20 filler characters plus 11 bytes around them), so the
    // syntax gives no reason to refuse it.
    std::ofstream(dir_.path() / "metadata.json") << "{\"pad\": \"" << std::string(1 << 20, 'x') << "\"}";
    EXPECT_ANY_THROW(NemotronStreamingConfig::fromFile(dir_.path() / "metadata.json"));
}

TEST_F(NemotronConfig, OutOfRangeValuesNameTheirKey) {
    struct Case {
        std::string json;
        std::string key;
    };
    // 65536^4 is 2^64, which wraps to 0 in 64 bits, so a limit checked only after multiplying
    // would miss it. Nine ones multiply to 1, so only the number of dimensions can rule them out.
    const std::vector<Case> cases{
        {"{\"chunk_mel_frames\": 0}", "chunk_mel_frames"},
        {"{\"chunk_mel_frames\": -112}", "chunk_mel_frames"},
        {"{\"chunk_mel_frames\": 9223372036854775807}", "chunk_mel_frames"},
        {"{\"chunk_mel_frames\": 18446744073709551615}", "chunk_mel_frames"},
        {"{\"mel_features\": 0}", "mel_features"},
        {"{\"mel_features\": 100000}", "mel_features"},
        {"{\"pre_encode_cache\": -1}", "pre_encode_cache"},
        {"{\"total_mel_frames\": 9}", "total_mel_frames"},
        {"{\"blank_idx\": 4294967296}", "blank_idx"},
        {"{\"decoder_layers\": 0}", "decoder_layers"},
        {"{\"decoder_hidden\": 1e12}", "decoder_hidden"},
        {"{\"cache_channel_shape\": []}", "cache_channel_shape"},
        {"{\"cache_channel_shape\": [1, 0, 70, 1024]}", "cache_channel_shape"},
        {"{\"cache_channel_shape\": [1, -24, 70, 1024]}", "cache_channel_shape"},
        {"{\"cache_time_shape\": [65536, 65536, 65536, 65536]}", "cache_time_shape"},
        {"{\"cache_time_shape\": [1, 1, 1, 1, 1, 1, 1, 1, 1]}", "cache_time_shape"},
    };
    for (const Case& c : cases) {
        const std::string error = errorOf(c.json);
        // An accepted value gives an empty error, so it fails here too. The quotes keep a key from
        // matching as part of a longer one.
        EXPECT_NE(error.find("\"" + c.key + "\""), std::string::npos) << c.json << " gave: " << error;
    }
}

}  // namespace
}  // namespace ossavin
