// The multilingual Nemotron streaming recogniser over tiny variant folders
// written as real ML programs (streaming_fixture.h): loading and its
// precedence rules, language prompts and tags, the forced prefix, chunking
// and finishing, failures that change nothing, and warm-up.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "base/text/case_folding.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"
#include "streaming_fixture.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

using testing::MultilingualFixtureOptions;
using Manager = StreamingNemotronMultilingualAsrManager;
using Path = NemotronMultilingualDecodePath;

using testing::kFixtureChunkSamples;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    // The old value is copied into a string before the variable is changed, because the pointer
    // that getenv returns may no longer be valid after setenv or unsetenv. A null value removes
    // the variable for the lifetime of the object, which is not the same as setting it to an empty
    // string.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Held as a bare pointer and used again in the destructor, so the name must outlive the
    // object; the callers here pass string literals.
    const char* name_;
    // Empty when the variable was not set at all, so the destructor removes it instead of leaving
    // an empty value behind.
    std::optional<std::string> old_;
};

// Every test gets its own temporary folder and log capture. The members are built before the test
// body runs, so the log sink and the cleared environment variable are in place before a test
// creates its first manager.
class Multilingual : public ::testing::Test {
protected:
    // Tests that write more than one variant pass their own name, which keeps the folders apart
    // inside the one temporary directory.
    std::filesystem::path write(const MultilingualFixtureOptions& options = {}, const std::string& name = "set") {
        auto folder = dir_.path() / name;
        testing::writeMultilingualModelSet(folder, options);
        return folder;
    }
    std::unique_ptr<Manager> loaded(const MultilingualFixtureOptions& options = {}) {
        auto manager = std::make_unique<Manager>();
        manager->loadModels(write(options));
        return manager;
    }
    // The default block does not divide the chunk length, so chunk ends fall inside blocks. With
    // 8960 samples to a chunk (0.56 s at 16 kHz), the third block brings 9000 samples, which
    // completes one chunk and leaves 40 over. The last block is shortened to what remains.
    static void feed(Manager& manager, const std::vector<float>& audio, std::size_t block = 3000) {
        for (std::size_t at = 0; at < audio.size(); at += block)
            manager.process(std::span(audio).subspan(at, std::min(block, audio.size() - at)));
    }
    // Returns an empty string when nothing is thrown, so comparing the result with a message also
    // proves that the call failed. An exception not derived from std::exception passes through to
    // the test framework.
    std::string errorOf(const std::function<void()>& body) {
        try {
            body();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    // Must stay declared before sinks_, whose initialiser reads it; members are initialised in
    // declaration order.
    std::shared_ptr<base::CaptureLogSink> sink_ = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks_{{sink_}};
    // Removes a value inherited from the shell, so the tests see the default behaviour. A test
    // that needs a value nests its own ScopedEnv, which puts back this unset state when it ends.
    ScopedEnv speculative_{"OSSAVIN_ENABLE_SMART_SPECULATIVE", nullptr};
    mlrt::testing::TempDir dir_;
};

// Follows one stream from partial results to the final one. The tag counts as a decoded token and
// sets the detected language, but gets neither text nor a timing.
TEST_F(Multilingual, StreamsTextWithTheLanguageTagReportedAndKeptOut) {
    auto manager = loaded();
    std::vector<std::string> partials;
    manager->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    // Two words; the first spans the chunk boundary at 0.56 s.
    feed(*manager, testing::toneBursts(0.3, {{0.6, 0.5}, {0.3, 0.7}}));
    ASSERT_FALSE(partials.empty());
    // The first word runs on past the end of the first chunk, so the first partial holds its
    // opening piece alone. The word-start mark in front of that token is not shown as a space.
    EXPECT_EQ(partials.front(), "w") << "the tag never reaches the text";
    EXPECT_EQ(manager->getPartialTranscript(), "word word");
    EXPECT_EQ(manager->detectedLanguage(), "es") << "the auto prompt decodes as es in this model";
    EXPECT_EQ(manager->lastDecodePath(), Path::bareDecoderJoint);

    auto result = manager->finishWithTokenTimings();
    EXPECT_EQ(result.text, "word word");
    ASSERT_EQ(result.timings.size(), 4u) << "one timing per non-tag token";
    EXPECT_EQ(result.timings[0].token, "\u2581w");
    // Frames are 0.08 s long: the loud frame at 0.32 s is frame 4, the token comes out on frame 5,
    // and 5 × 0.08 is 0.40.
    EXPECT_NEAR(result.timings[0].startTime, 0.40, 1e-9);  // first loud frame 0.32 s, one frame of delay
    // Five tokens are the four text tokens, two for each word, plus the language tag.
    EXPECT_EQ(manager->lastDecodeStats(),
              (Manager::DecodeStats{5, "es", static_cast<std::int64_t>(manager->processedChunks())}));

    // finish() keeps the language and the stream; a second finish is empty.
    EXPECT_EQ(manager->finish(), "");
    // The statistics describe the latest finish, so the earlier count of 5 has been replaced.
    EXPECT_EQ(manager->lastDecodeStats().tokenCount, 0);
    EXPECT_EQ(manager->detectedLanguage(), "es");
}

// One manager serves all the cases, so each also checks that nothing of the previous language or
// text is left. Unset and "fr" both end at prompt 0, and this model answers that prompt with the
// es tag.
TEST_F(Multilingual, TheLanguagePromptChoosesTheTagAndResetStartsAfresh) {
    auto manager = loaded();
    const auto audio = testing::toneBursts(0.2, {{0.3, 0.6}});
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"en-US", "en"}, {"es_MX", "es"}, {std::nullopt, "es"}, {"fr", "es"}};
    for (const auto& [language, tag] : cases) {
        // finish() keeps the stream and the detected language, so without this reset a case would
        // continue from the one before it.
        manager->reset();
        manager->setLanguage(language);
        EXPECT_EQ(manager->promptId(), language == "en-US" ? 2 : language == "es_MX" ? 1 : 0);
        feed(*manager, audio);
        EXPECT_EQ(manager->finish(), "word") << language.value_or("auto");
        EXPECT_EQ(manager->detectedLanguage(), tag) << language.value_or("auto");
    }
    EXPECT_TRUE(sink_->contains("Prompt id set to 2 for language en-US"));
    EXPECT_TRUE(sink_->contains("Prompt id set to 0 for language auto"));
}

TEST_F(Multilingual, ForcedPrefixSeedsTheDecoderWithTheTag) {
    auto manager = loaded();
    manager->setLanguage("en");
    manager->setForcedPrefix(true);
    // Read straight after the switch is turned on, with no reset and no audio in between: enabling
    // the prefix seeds the current stream at once.
    auto state = manager->streamState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->lastToken, testing::kMultiTagEn);
    // The fixture's decoder state counts its runs, so 1.0 means that the tag was fed through the
    // decoder once, not merely stored as the last token.
    EXPECT_EQ(state->hState.value(0), 1.0) << "one decoder run";
    EXPECT_EQ(manager->detectedLanguage(), "en");
    EXPECT_TRUE(sink_->contains("Forced prefix: seeded decoder with lang-tag token id 4 for en"));

    feed(*manager, testing::toneBursts(0.2, {{0.3, 0.6}}));
    EXPECT_EQ(manager->finishWithTokenTimings().text, "word");
    // The two tokens are the two pieces of "word". Had the model emitted its tag again, the count
    // would be 3.
    EXPECT_EQ(manager->lastDecodeStats().tokenCount, 2) << "the decoder does not emit a tag after the seed";

    // Every reset seeds again; a language without a tag is skipped.
    manager->setLanguage("fr");
    manager->reset();
    EXPECT_TRUE(sink_->contains("Forced prefix: no lang-tag token for fr; skipping seed"));
    // With no tag to seed, the stream starts from the blank token, and the "en" reported earlier
    // is cleared as well.
    EXPECT_EQ(manager->streamState()->lastToken, testing::kMultiBlank);
    EXPECT_EQ(manager->detectedLanguage(), std::nullopt);
}

// The fixture's fused models spell "xord" where the bare pair spells "word", so the text confirms
// independently which kind of model decoded. The rows show the load order: arg-max first, then the
// model without encoder projection, then the plain fused one.
TEST_F(Multilingual, DecodeModelsLoadByPrecedenceAndChunksTakeTheirPath) {
    struct Case {
        const char* name;
        MultilingualFixtureOptions options;
        // Which of the three fused models should be loaded. No row has more than one set, because
        // the loader stops at the first one it finds.
        bool argmax, noEncProj, fused;
        // The path taken by the last chunk. It can differ from the loaded model, as the
        // "unprojected" row shows.
        Path path;
        std::string text;
    };
    MultilingualFixtureOptions all;
    // Everything is on offer here, yet the arg-max model alone is loaded out of the three that are
    // checked.
    all.argmax = all.noEncProj = all.fused = all.batched = all.projection = true;
    MultilingualFixtureOptions projected;
    projected.bare = false;
    projected.noEncProj = projected.fused = projected.projection = true;
    // Starts from the projected set, drops the projection and adds the bare pair, so there is
    // still something that can decode.
    MultilingualFixtureOptions unprojected = projected;
    unprojected.projection = false;
    unprojected.bare = true;
    MultilingualFixtureOptions fusedOnly;
    fusedOnly.bare = false;
    fusedOnly.fused = true;
    const Case cases[] = {
        {"bare", {}, false, false, false, Path::bareDecoderJoint, "word"},
        {"all", all, true, false, false, Path::decoderJointArgmax, "xord"},
        {"projected", projected, false, true, false, Path::decoderJointNoEncProj, "xord"},
        // The projection-fed model needs a projection; without one the bare
        // pair decodes, and the plain fused model was never loaded.
        {"unprojected", unprojected, false, true, false, Path::bareDecoderJoint, "word"},
        {"fused", fusedOnly, false, false, true, Path::decoderJoint, "xord"},
    };
    // Each row has its own folder and manager, so no model file or loaded model carries over from
    // one row to the next.
    for (const auto& c : cases) {
        // Frame by frame here; the speculative route has its own tests.
        Manager manager(std::nullopt, std::nullopt, NemotronChunkSwitches{false, true});
        manager.loadModels(write(c.options, c.name));
        const auto models = manager.models();
        EXPECT_EQ(models->decoderJointArgmax != nullptr, c.argmax) << c.name;
        EXPECT_EQ(models->decoderJointNoEncProj != nullptr, c.noEncProj) << c.name;
        EXPECT_EQ(models->decoderJoint != nullptr, c.fused) << c.name;
        feed(manager, testing::toneBursts(0.2, {{0.3, 0.6}}));
        EXPECT_EQ(manager.finish(), c.text) << c.name;
        EXPECT_EQ(manager.lastDecodePath(), c.path) << c.name;
        EXPECT_EQ(manager.detectedLanguage(), "es") << c.name;
    }
}

// The manager starts out loaded, so the first failure can show that old models are dropped. The
// later failures reuse it, and each folder breaks one thing to reach a different error.
TEST_F(Multilingual, LoadFailuresAreClearAndLeaveNothingLoaded) {
    auto manager = loaded();
    MultilingualFixtureOptions noMetadata;
    noMetadata.writeMetadata = false;
    const auto folder = write(noMetadata, "nometa");
    EXPECT_EQ(errorOf([&] { manager->loadModels(folder); }),
              "ASR processing failed: metadata.json not found at " + (folder / "metadata.json").string() +
                  ". The multilingual variant requires it for prompt_dictionary and lang_tag_token_ids.");
    // The earlier load is gone too: no stale models beside a failed load.
    EXPECT_EQ(manager->models(), nullptr);
    // A full chunk is sent so that there is enough audio to decode; the call fails for lack of
    // models, not for lack of samples.
    EXPECT_EQ(errorOf([&] { manager->process(std::vector<float>(kFixtureChunkSamples)); }),
              ASRError::notInitialized().what());
    // The directory already names the folder that failed, so a known directory does not mean that
    // models are loaded.
    EXPECT_EQ(manager->modelDirectory(), folder);

    MultilingualFixtureOptions packages;
    packages.packagesOnly = true;
    const auto packageFolder = write(packages, "packages");
    EXPECT_EQ(errorOf([&] { manager->loadModels(packageFolder); }),
              "ASR processing failed: compiled model required; packages cannot be compiled on this system: " +
                  (packageFolder / "encoder.mlmodelc").string());

    MultilingualFixtureOptions corrupt;
    // A missing model lets the loader try the next in order, but one that is present and cannot be
    // loaded ends the load.
    corrupt.argmax = corrupt.corruptArgmax = corrupt.fused = true;
    EXPECT_FALSE(errorOf([&] { manager->loadModels(write(corrupt, "corrupt")); }).empty())
        << "a broken fused model fails the load even beside a usable one";

    MultilingualFixtureOptions noTokenizer;
    noTokenizer.writeTokenizer = false;
    EXPECT_FALSE(errorOf([&] { manager->loadModels(write(noTokenizer, "notok")); }).empty());

    const auto empty = dir_.path() / "empty";
    std::filesystem::create_directories(empty);
    // Even an empty object gets the load past the missing-metadata error and on to the search for
    // the encoder. The stream is a temporary, so the file is flushed and closed before loadModels
    // reads it.
    std::ofstream(empty / "metadata.json") << "{}";
    EXPECT_EQ(errorOf([&] { manager->loadModels(empty); }),
              "ASR processing failed: Could not find encoder.mlmodelc or encoder.mlpackage in " + empty.string());
}

// Loading does not demand a usable decode path; the refusal comes with the first audio, before any
// of it is stored.
TEST_F(Multilingual, AFolderWithoutDecodeModelsLoadsButRefusesAudio) {
    MultilingualFixtureOptions encoderOnly;
    encoderOnly.bare = false;
    encoderOnly.bareDecoderOnly = true;  // a decoder without a joint is no path
    auto manager = loaded(encoderOnly);
    EXPECT_EQ(errorOf([&] { manager->process(std::vector<float>(kFixtureChunkSamples)); }),
              ASRError::notInitialized().what());
    EXPECT_EQ(manager->pendingSampleCount(), 0u) << "refused samples are not buffered";
    const auto info = sink_->messages(base::LogLevel::info);
    // Looked up among the info messages because the speculative variable is unset here. When it is
    // set to 1, the same line is logged as a warning.
    EXPECT_NE(std::find(info.begin(), info.end(),
                        "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner "
                        "loop"),
              info.end());
    EXPECT_TRUE(sink_->contains("Nemotron multilingual models loaded successfully (560ms chunks)."));
    EXPECT_TRUE(sink_->contains("Loaded multilingual config: 560ms chunks, vocab=6, 3 prompts, default=0"));
}

// Covers two kinds of switch: the one for speculative decoding, checked through the log lines of a
// real load, and the compute-unit overrides, checked mostly by calling the function directly.
TEST_F(Multilingual, EnvironmentSwitchesAreReportedAtLoad) {
    MultilingualFixtureOptions batched;
    batched.batched = true;
    struct Case {
        const char* speculative;
        bool batched;
        // The full text expected at the given level. The disabled line repeats the value as it was
        // written, here FALSE in capitals.
        std::string line;
        base::LogLevel level;
    } cases[] = {
        {"FALSE", true, "Smart-spec: explicitly disabled via OSSAVIN_ENABLE_SMART_SPECULATIVE=FALSE",
         base::LogLevel::info},
        {"1", false,
         "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop",
         base::LogLevel::warning},
        {"1", true, "Smart-spec: enabled (default-on; assets present; K=16)", base::LogLevel::info},
        {"", true, "Smart-spec: enabled (default-on; assets present; K=16)", base::LogLevel::info},
    };
    // Numbers the folders, so the second case, which has no batched model, cannot meet the one
    // written for the first.
    int n = 0;
    for (const auto& c : cases) {
        ScopedEnv env("OSSAVIN_ENABLE_SMART_SPECULATIVE", c.speculative);
        // The last two cases expect the same line, so without this the fourth could pass on what
        // the third had logged.
        sink_->clear();
        Manager manager;
        manager.loadModels(write(c.batched ? batched : MultilingualFixtureOptions{}, "s" + std::to_string(n++)));
        const auto lines = sink_->messages(c.level);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.speculative << " " << c.batched;
        if (c.batched) {
            EXPECT_EQ(manager.models()->jointNoEncProjBatchedK, 16);
            EXPECT_TRUE(sink_->contains("Smart-spec K = 16 (from joint_noencproj_batched encoder_proj input shape)"));
        }
    }

    AppLogger logger("NemotronMultilingualStreaming");
    const auto base = Manager::defaultConfiguration();
    {
        // Set in lower case on purpose: the value is upper-cased before it is matched, and the log
        // shows the upper-cased form.
        ScopedEnv env("OSSAVIN_ENCODER_CU", "cpu_and_ne");
        const auto overridden = computeUnitOverride("OSSAVIN_ENCODER_CU", base, logger);
        EXPECT_EQ(overridden.computeUnits, mlrt::ComputeUnits::cpuAndNeuralEngine);
        // A recognised value yields a new configuration with just the units set; the other
        // settings of the base are not carried over. An unrecognised value returns the base
        // unchanged, as the loop below checks.
        EXPECT_FALSE(overridden.allowLowPrecisionAccumulationOnGPU) << "a fresh configuration";
        EXPECT_TRUE(sink_->contains("OSSAVIN_ENCODER_CU=CPU_AND_NE → MLComputeUnits.3"));
    }
    // Spaces are not trimmed, and a variable that is set but empty counts as an unknown value,
    // logged with nothing between the colon and the semicolon.
    for (const char* value : {" CPU", "CPU_AND_ANE", ""}) {
        ScopedEnv env("OSSAVIN_JOINT_CU", value);
        EXPECT_EQ(computeUnitOverride("OSSAVIN_JOINT_CU", base, logger), base);
        EXPECT_TRUE(sink_->contains(std::string("Unknown value for OSSAVIN_JOINT_CU: ") +
                                    base::text::uppercased(value) + "; ignoring"))
            << value;
    }
    {
        // The plain fused model never takes the arg-max model's override.
        ScopedEnv env("OSSAVIN_DECODERJOINT_CU", "CPU_ONLY");
        MultilingualFixtureOptions fusedOnly;
        fusedOnly.fused = true;
        // The check below is that a line is absent, so the log should hold output from this load
        // alone.
        sink_->clear();
        Manager manager;
        manager.loadModels(write(fusedOnly, "fusedcu"));
        EXPECT_FALSE(sink_->contains("OSSAVIN_DECODERJOINT_CU="));
        EXPECT_EQ(manager.models()->decoderJoint->configuration().computeUnits, mlrt::ComputeUnits::cpuAndNeuralEngine);
    }
}

// Traces the sample counts. 8959 samples make no chunk and one more completes the first; two
// chunks and 100 samples then give 3 processed and 100 pending. The 100 stay pending through 17
// further chunks, since each chunk takes the oldest samples first and leaves an equal number
// behind.
TEST_F(Multilingual, ChunksAreCutWhenCompleteAndFinishDecodesTheRest) {
    auto manager = loaded();
    manager->process(std::vector<float>(kFixtureChunkSamples - 1));
    EXPECT_EQ(manager->processedChunks(), 0);
    manager->process(std::vector<float>(1));
    EXPECT_EQ(manager->processedChunks(), 1);
    manager->process(std::vector<float>(2 * kFixtureChunkSamples + 100));
    EXPECT_EQ(manager->processedChunks(), 3);
    EXPECT_EQ(manager->pendingSampleCount(), 100u);
    // 17 more chunks pass the compaction point; the pending samples stay.
    manager->process(std::vector<float>(17 * kFixtureChunkSamples));
    EXPECT_EQ(manager->processedChunks(), 20);
    EXPECT_EQ(manager->pendingSampleCount(), 100u);
    manager->finish();
    EXPECT_EQ(manager->processedChunks(), 21) << "the 100 pending samples padded to one chunk";
    EXPECT_EQ(manager->pendingSampleCount(), 0u);
    manager->finish();
    EXPECT_EQ(manager->processedChunks(), 21) << "nothing pending, no chunk";
    // The padded chunk counts as seven whole frames although it held 100 real samples, so the
    // frame base is 21 × 7 = 147.
    EXPECT_EQ(manager->streamState()->absoluteFrameBase, 21 * 7);

    // Audio appended without decoding: finish decodes every chunk of it.
    manager->reset();
    const auto audio = testing::toneBursts(0.2, {{0.3, 0.4}, {0.3, 0.4}, {0.3, 0.5}});
    platform::PcmBuffer buffer(platform::AudioFormat{16000, 1, platform::SampleFormat::float32, false},
                               static_cast<std::uint32_t>(audio.size()));
    // The valid length is set separately from the size given to the constructor, so it has to be
    // set for the buffer to report its samples.
    buffer.setFrameLength(static_cast<std::uint32_t>(audio.size()));
    std::copy(audio.begin(), audio.end(), buffer.floatChannelData(0));
    manager->appendAudio(buffer);
    // appendAudio stores samples and decodes nothing, even when several complete chunks are
    // waiting.
    EXPECT_EQ(manager->processedChunks(), 0);
    EXPECT_EQ(manager->finish(), "word word word");
    // Rounds up, because the remainder is padded to a chunk of its own: 8960 samples give 1 chunk
    // and 8961 give 2.
    EXPECT_EQ(manager->processedChunks(),
              static_cast<std::int64_t>((audio.size() + kFixtureChunkSamples - 1) / kFixtureChunkSamples));

    Manager unloaded;
    EXPECT_EQ(errorOf([&] { unloaded.finish(); }), ASRError::notInitialized().what());
    // A finish that throws records no statistics, so they still have their default value.
    EXPECT_EQ(unloaded.lastDecodeStats(), Manager::DecodeStats{});
}

// The limit applies to samples still waiting for decoding. It is inclusive: exactly the maximum is
// accepted and one sample more is refused.
TEST_F(Multilingual, PendingAudioIsBoundedAndDecodedSamplesDoNotCount) {
    const auto bufferOf = [](std::size_t samples) {
        platform::PcmBuffer buffer(platform::AudioFormat{16000, 1, platform::SampleFormat::float32, false},
                                   static_cast<std::uint32_t>(samples));
        buffer.setFrameLength(static_cast<std::uint32_t>(samples));
        std::fill_n(buffer.floatChannelData(0), samples, 0.0f);
        return buffer;
    };
    auto manager = loaded();
    // A decoded chunk stays in the buffer until compaction, yet no longer waits.
    manager->process(std::vector<float>(kFixtureChunkSamples));
    ASSERT_EQ(manager->processedChunks(), 1);
    ASSERT_EQ(manager->pendingSampleCount(), 0u);
    // If the decoded chunk were still counted, this call would go over the limit by a whole chunk
    // and throw.
    manager->appendAudio(bufferOf(Manager::maximumPendingSamples));
    EXPECT_EQ(manager->pendingSampleCount(), Manager::maximumPendingSamples);
    // Both ways of adding audio are checked. Each refuses the new samples as a whole, and
    // process() does so before it decodes anything, hence the unchanged counts below.
    for (const auto& more : std::vector<std::function<void()>>{[&] { manager->appendAudio(bufferOf(1)); },
                                                               [&] { manager->process(std::vector<float>(1)); }})
        EXPECT_NE(errorOf(more).find("600 s of audio is waiting to be decoded"), std::string::npos);
    EXPECT_EQ(manager->pendingSampleCount(), Manager::maximumPendingSamples);
    EXPECT_EQ(manager->processedChunks(), 1);
}

// A chunk takes effect only if it succeeds: caches, decoder state, text and gate counters stay as
// they were, and its samples remain queued so that a later call can try again.
TEST_F(Multilingual, AFailedChunkChangesNothingAndStaysPending) {
    struct Case {
        const char* name;
        MultilingualFixtureOptions options;
        // With the gate on, a quiet chunk: its failed attempts must not count
        // towards the quiet run, or a retry would be skipped instead of decoded.
        std::optional<NemotronSilenceGateSettings> gate;
    };
    MultilingualFixtureOptions shortEncoded;
    shortEncoded.shortEncoded = true;
    MultilingualFixtureOptions emptyTokenId;
    // Without the bare pair, the arg-max model is the one that has to decode, so its empty output
    // reaches the error checked below.
    emptyTokenId.bare = false;
    emptyTokenId.argmax = emptyTokenId.emptyTokenId = true;
    const Case cases[] = {
        {"short encoded", shortEncoded, std::nullopt},
        {"empty token_id", emptyTokenId, std::nullopt},
        {"quiet chunk behind the gate", shortEncoded, NemotronSilenceGateSettings{0.01f, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Manager manager(std::nullopt, c.gate.value_or(NemotronSilenceGateSettings{}));
        manager.loadModels(write(c.options, c.name));
        const auto before = manager.streamState();
        const auto audio =
            c.gate ? std::vector<float>(kFixtureChunkSamples, 0.0f) : testing::toneBursts(0.1, {{0.3, 0.3}});
        // The first attempt and its retry fail alike.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                // The retry passes no samples. The audio is still pending from the first attempt,
                // and sending it again would queue it twice.
                manager.process(attempt == 0 ? std::span<const float>(audio) : std::span<const float>());
                // FAIL returns from the test, so the counters below are not examined after an
                // unexpected success.
                FAIL() << "attempt " << attempt;
            } catch (const ASRError& e) {
                EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
                if (std::string(c.name) == "empty token_id") {
                    EXPECT_STREQ(e.what(), "ASR processing failed: Triple-fused decoder_joint_argmax failed");
                }
            }
        }
        EXPECT_EQ(manager.processedChunks(), 0);
        // chunkCount() counts attempts, so the failure and its retry make 2, while
        // processedChunks() counts successes and stays at 0.
        EXPECT_EQ(manager.chunkCount(), 2);
        EXPECT_EQ(manager.pendingSampleCount(), audio.size());
        EXPECT_EQ(manager.vadSkipCount(), 0);
        // The hangover is 2 in the gated case. If the failures were counted, the second attempt
        // would reach 2 and be skipped without an error.
        EXPECT_EQ(manager.vadConsecutiveLowChunks(), 0);
        EXPECT_EQ(manager.streamState()->cacheLen.value(0), before->cacheLen.value(0));
        EXPECT_EQ(manager.streamState()->hState.value(0), before->hState.value(0));
        EXPECT_EQ(manager.getPartialTranscript(), "");
    }
}

// The callback calls back into the manager that invoked it. If the manager held a non-recursive
// lock during the callback, these reads would hang. The transcript must also be updated before the
// callback runs.
TEST_F(Multilingual, ThePartialCallbackMayReadTheRecogniser) {
    auto manager = loaded();
    std::vector<std::string> seen;
    manager->setPartialCallback([&](const std::string&) {
        seen.push_back(manager->getPartialTranscript());
        (void)manager->detectedLanguage();
    });
    feed(*manager, testing::toneBursts(0.2, {{0.3, 0.8}}));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "word");
}

// Warm-up runs the models once on load, and its effects must not show in the first real stream.
TEST_F(Multilingual, WarmUpRunsOnceAndLeavesTheStreamAsReset) {
    MultilingualFixtureOptions all;
    all.argmax = all.batched = true;
    auto manager = loaded(all);
    EXPECT_TRUE(sink_->contains("Model warm-up complete"));
    const auto state = manager->streamState();
    // 1 is the starting value, not a trace of warm-up: the fixture's encoder adds one on each run,
    // so a leftover run would show as 2.
    EXPECT_EQ(state->cacheLen.value(0), 1);
    EXPECT_EQ(state->cacheTime.value(0), 0);
    EXPECT_EQ(state->hState.value(0), 0);
    EXPECT_EQ(state->lastToken, testing::kMultiBlank);
}

// Cleanup can be undone: the same manager loads again and decodes. The final text is a single
// "word", so nothing from the stream before cleanup has survived.
TEST_F(Multilingual, CleanupReleasesEverything) {
    auto manager = loaded();
    feed(*manager, testing::toneBursts(0.2, {{0.3, 0.6}}));
    manager->cleanup();
    EXPECT_EQ(manager->models(), nullptr);
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_EQ(errorOf([&] { manager->finish(); }), ASRError::notInitialized().what());
    EXPECT_TRUE(sink_->contains("StreamingNemotronMultilingualAsrManager resources cleaned up"));
    manager->loadModels(write({}, "again"));
    feed(*manager, testing::toneBursts(0.2, {{0.3, 0.6}}));
    EXPECT_EQ(manager->finish(), "word");
}

// The rows fix the order of the rules: outer white space is trimmed, the first letter is
// upper-cased, and a full stop is added unless the text already ends in a terminal mark. Chinese
// and Japanese get the ideographic stop. Text that is all white space is returned untouched, and ß
// grows into two letters.
TEST(MultilingualTidy, TerminalPunctuation) {
    const std::tuple<std::string, std::optional<std::string>, std::string> cases[] = {
        {"hola mundo", "es", "Hola mundo."},
        {"\u4f60\u597d", "zh-CN", "\u4f60\u597d\u3002"},
        {"\u3053\u3093\u306b\u3061\u306f", "ja", "\u3053\u3093\u306b\u3061\u306f\u3002"},
        {"wow!", std::nullopt, "Wow!"},
        {"   ", std::nullopt, "   "},
        {"  hi there \n", std::nullopt, "Hi there."},
        {"done\u2026", "en", "Done\u2026"},
        // A decomposed first letter is upper-cased as one character.
        {"e\u0301cole", "fr", "E\u0301cole."},
        {"\u00e9t\u00e9", "fr", "\u00c9t\u00e9."},
        {"\u00dfe", std::nullopt, "SSe."},
    };
    for (const auto& [text, language, expected] : cases)
        EXPECT_EQ(Manager::tidyTerminalPunctuation(text, language), expected) << text;
}

}  // namespace
}  // namespace ossavin

namespace ossavin {
namespace {

TEST(MultilingualSilenceGate, SettingsParseStrictlyAndFallBackSilently) {
    using S = NemotronSilenceGateSettings;
    // The threshold must lie strictly between 0 and 1, with no spaces and at most one sign.
    // Anything else gives 0, which turns the gate off; this includes "nan" and "inf", which
    // ordinary float parsing would accept.
    const std::pair<std::optional<std::string>, float> thresholds[] = {
        {std::nullopt, 0.0f}, {"0", 0.0f},     {"1", 0.0f},      {"1.5", 0.0f},    {"-0.01", 0.0f},
        {"nan", 0.0f},        {"loud", 0.0f},  {" 0.01", 0.0f},  {"0.01 ", 0.0f},  {"", 0.0f},
        {"0.01", 0.01f},      {"1e-2", 0.01f}, {"+0.01", 0.01f}, {"+-0.01", 0.0f}, {"inf", 0.0f},
    };
    for (const auto& [text, expected] : thresholds)
        EXPECT_EQ(S::parseThreshold(text), expected) << text.value_or("(unset)");
    // The hangover must be a whole number of at least 1, and anything else gives 2. The
    // twenty-digit row does not fit in 64 bits and falls back too, instead of wrapping or being
    // clamped.
    const std::pair<std::optional<std::string>, std::int64_t> hangovers[] = {
        {std::nullopt, 2}, {"", 2},     {"0", 2},  {"-3", 2}, {"+", 2},
        {"2.5", 2},        {"many", 2}, {"+3", 3}, {"1", 1},  {"99999999999999999999", 2},
        {"-0", 2},         {"+-3", 2},
    };
    for (const auto& [text, expected] : hangovers)
        EXPECT_EQ(S::parseHangover(text), expected) << text.value_or("(unset)");
}

TEST(MultilingualSilenceGate, QuietRunsAreSkippedAfterTheHangover) {
    const std::vector<float> loud(kFixtureChunkSamples, 0.3f), quiet(kFixtureChunkSamples, 0.0f),
        atThreshold(kFixtureChunkSamples, 0.01f);
    // With a hangover of 2, the quiet chunk that brings the run to 2 is the first to be skipped. A
    // loud chunk sets the run back to 0 but leaves the skip count alone.
    NemotronSilenceGate gate({0.01f, 2});
    using D = NemotronSilenceGate::Decision;
    EXPECT_EQ(gate.decide(loud), D::process);
    EXPECT_EQ(gate.decide(quiet), D::process) << "the first quiet chunk still decodes";
    EXPECT_EQ(gate.decide(quiet), D::skip);
    EXPECT_EQ(gate.decide(std::span<const float>()), D::skip) << "an empty chunk is quiet";
    EXPECT_EQ(gate.decide(atThreshold), D::process) << "an RMS equal to the threshold is loud";
    EXPECT_EQ(gate.consecutiveLowChunks(), 0);
    EXPECT_EQ(gate.skipCount(), 2);

    // A hangover of 1 leaves no grace, so the very first quiet chunk is skipped. A threshold of 0
    // disables the gate whatever the hangover.
    NemotronSilenceGate eager({0.01f, 1});
    EXPECT_EQ(eager.decide(quiet), D::skip);
    NemotronSilenceGate off({0.0f, 1});
    EXPECT_EQ(off.decide(quiet), D::process);
}

TEST_F(Multilingual, SkippedChunksKeepTheStreamAndItsClock) {
    Manager manager(std::nullopt, NemotronSilenceGateSettings{0.01f, 2});
    manager.loadModels(write());
    // Chunks: loud (a word), quiet, quiet, quiet, loud (a word).
    std::vector<float> audio = testing::toneBursts(0.1, {{0.3, 0.16}});
    // The burst fills exactly one chunk (0.1 + 0.3 + 0.16 = 0.56 s), so this adds three quiet
    // chunks and the second burst starts on a chunk boundary.
    audio.resize(4 * kFixtureChunkSamples, 0.0f);
    const auto second = testing::toneBursts(0.1, {{0.3, 0.16}});
    audio.insert(audio.end(), second.begin(), second.end());
    audio.resize(6 * kFixtureChunkSamples, 0.0f);
    manager.process(std::span(audio).first(5 * kFixtureChunkSamples));
    // Of the three quiet chunks the first is decoded and the other two are skipped, which leaves
    // three decoded out of five.
    EXPECT_EQ(manager.vadSkipCount(), 2);
    EXPECT_EQ(manager.processedChunks(), 3);
    EXPECT_EQ(manager.chunkCount(), 5);
    EXPECT_EQ(manager.streamState()->absoluteFrameBase, 5 * 7) << "skipped chunks still advance the clock";
    EXPECT_EQ(manager.streamState()->cacheLen.value(0), 1 + 3) << "the encoder ran for decoded chunks only";
    // The sixth chunk is quiet but follows a loud one, so it is decoded and the skip count stays
    // at 2.
    manager.process(std::span(audio).subspan(5 * kFixtureChunkSamples));
    auto result = manager.finishWithTokenTimings();
    EXPECT_EQ(result.text, "word word");
    // Each word gives two tokens, so index 2 is the start of the second word. If the two skipped
    // chunks did not advance the clock, its time would be 14 frames, or 1.12 s, too early.
    ASSERT_EQ(result.timings.size(), 4u);
    // The second word starts 0.2 s into chunk 5 (4 × 0.56 s = 2.24 s).
    EXPECT_NEAR(result.timings[2].startTime, 2.24 + 0.16, 1e-9);
    manager.reset();
    EXPECT_EQ(manager.vadSkipCount(), 2) << "a reset keeps the counters";
}

}  // namespace
}  // namespace ossavin

namespace ossavin {
namespace {

// This model never yields the blank that normally ends a frame, so without a limit on tokens the
// decoder would stay on the first frame for ever.
TEST_F(Multilingual, AFrameEndsAfterTenTokens) {
    MultilingualFixtureOptions chatty;
    chatty.neverBlank = true;
    auto manager = loaded(chatty);
    manager->process(std::vector<float>(kFixtureChunkSamples));  // silence: no tag, "▁x" on every step
    const auto timings = manager->getTokenTimings();
    ASSERT_EQ(timings.size(), 7u * 10u) << "ten tokens on each of the chunk's seven frames";
    // Index 9 is the last token of frame 0 and index 10 the first of frame 1, so the limit moves
    // decoding on by exactly one frame.
    EXPECT_EQ(timings[9].startTime, 0.0);
    EXPECT_NEAR(timings[10].startTime, 0.08, 1e-12);
    EXPECT_EQ(manager->streamState()->lastToken, testing::kMultiOther);
    EXPECT_EQ(manager->streamState()->hState.value(0), 70.0) << "every emitted token advanced the decoder";
}

}  // namespace
}  // namespace ossavin
