// One multilingual variant preloaded once and taken over by several
// recognisers, on tiny variant folders written as real ML programs: which
// folders preload, and recognisers decoding side by side on one set, each
// with its own stream state, prompt and buffers.

#include <gtest/gtest.h>

#include <thread>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/streaming/nemotron/nemotron_shared_models.h"
#include "ossavin/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"
#include "streaming_fixture.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using testing::MultilingualFixtureOptions;

// Writes variant folders on demand, creates recognisers without models and captures the log,
// because some of the loader's decisions show up there.
class NemotronSharedModels : public ::testing::Test {
protected:
    // A folder is written once per name and then reused. A second call with the same name and
    // other options would return the old content, so different options need a different name.
    fs::path write(const MultilingualFixtureOptions& options, const std::string& name) {
        const auto folder = dir_.path() / name;
        if (!fs::exists(folder)) testing::writeMultilingualModelSet(folder, options);
        return folder;
    }
    // Starts without models: the tests hand it a preloaded set through loadFromShared.
    std::unique_ptr<StreamingNemotronMultilingualAsrManager> consumer() {
        return std::make_unique<StreamingNemotronMultilingualAsrManager>(
            std::nullopt, NemotronSilenceGateSettings{}, NemotronChunkSwitches{true, true},
            NemotronRescueSettings{false, NemotronRescueSettings::kDefaultRmsThreshold});
    }
    // Compares whole lines and counts from the start of the test, so a loop over cases has to
    // subtract what was there before.
    std::size_t infoCount(const std::string& line) const {
        const auto info = sink_->messages(base::LogLevel::info);
        return static_cast<std::size_t>(std::count(info.begin(), info.end(), line));
    }
    // Must stay above the scoped registration, which copies this pointer while the members are
    // initialised in their order of declaration.
    std::shared_ptr<base::CaptureLogSink> sink_ = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks_{{sink_}};
    mlrt::testing::TempDir dir_;
};

TEST_F(NemotronSharedModels, APreloadNeedsMetadataAnEncoderAndADecodePath) {
    // The options start with the bare pair switched on, so it is turned off here to leave the
    // fused model as the one decode path.
    MultilingualFixtureOptions fusedOnly;
    fusedOnly.bare = false;
    fusedOnly.fused = true;
    MultilingualFixtureOptions decoderOnly;
    decoderOnly.bare = false;
    decoderOnly.bareDecoderOnly = true;
    // Built on the fused variant, which loads by itself. The refusal is therefore caused by the
    // batched joint without its bare pair and not by a lack of a decode path.
    MultilingualFixtureOptions batchedWithoutBare = fusedOnly;
    batchedWithoutBare.batched = true;
    MultilingualFixtureOptions noMetadata;
    noMetadata.writeMetadata = false;
    MultilingualFixtureOptions packages;
    packages.packagesOnly = true;
    // One row per folder. The "{}" in a message stands for the folder path, known only once the
    // folder is written, and lean tells whether the log line about omitted bare models is
    // expected.
    struct Case {
        const char* name;
        MultilingualFixtureOptions options;
        std::string error;  // empty: loads
        bool lean = false;
    } cases[] = {
        {"fused only", fusedOnly, "", true},
        {"bare pair", {}, ""},
        {"decoder without joint", decoderOnly,
         "No decode path in {}: provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + joint.mlmodelc."},
        {"batched joint without the bare pair", batchedWithoutBare,
         "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing — K=4 needs both. Either "
         "add them or remove the smart-spec asset."},
        {"no metadata", noMetadata, "metadata.json not found at {}/metadata.json."},
        {"packages only", packages,
         "compiled model required; packages cannot be compiled on this system: {}/encoder.mlmodelc"},
    };
    const std::string lean = "Lean B1 ship: bare decoder/joint omitted; using fused decode path only.";
    for (const auto& c : cases) {
        const auto folder = write(c.options, c.name);
        // The sink keeps the lines of earlier cases, so the difference over this one preload is
        // what counts.
        const std::size_t leanBefore = infoCount(lean);
        std::string error = c.error;
        // Replaces the first marker, which is enough because no message holds two.
        if (const auto at = error.find("{}"); at != std::string::npos) error.replace(at, 2, folder.string());
        try {
            const auto shared = preloadSharedNemotronMultilingualModels(folder);
            // Catches the load that should have failed. The opposite slip, an error where none is
            // expected, fails in the handler, since the bare prefix does not match the message.
            EXPECT_TRUE(error.empty()) << c.name;
            EXPECT_TRUE(shared->encoder && shared->tokenizer) << c.name;
        } catch (const ASRError& e) {
            EXPECT_EQ(std::string(e.what()), "ASR processing failed: " + error) << c.name;
        }
        EXPECT_EQ(infoCount(lean) - leanBefore, c.lean ? 1u : 0u) << c.name;
    }

    const auto noEncoder = write({}, "no encoder");
    // Removed after writing, because a variant without any encoder is made by deletion here and
    // not through an option. The message then has to name both forms that were looked for.
    fs::remove_all(noEncoder / "encoder.mlmodelc");
    try {
        preloadSharedNemotronMultilingualModels(noEncoder);
        ADD_FAILURE();
    } catch (const ASRError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ASR processing failed: Neither encoder.mlmodelc nor encoder.mlpackage "
                  "found in " +
                      noEncoder.string());
    }
}

TEST_F(NemotronSharedModels, RecognisersOnOneSetShareItsModelsButNothingTheyWriteInto) {
    MultilingualFixtureOptions options;
    // The batched joint with four steps and the projection give the set its output buffers and
    // open the speculative path checked at the end.
    options.batched = options.projection = true;
    options.batchedK = 4;
    const auto shared = preloadSharedNemotronMultilingualModels(write(options, "set"));
    auto a = consumer();
    auto b = consumer();
    a->setLanguage("en");  // reset by the take-over
    a->loadFromShared(*shared);
    b->loadFromShared(*shared);
    // The take-over puts the prompt back to 0, so a language has to be chosen after
    // loadFromShared. That is why "en" is set again further down.
    EXPECT_EQ(a->promptId(), 0);
    const auto ma = a->models();
    const auto mb = b->models();
    // Equal pointers: the recognisers hold the very same loaded encoder, not a second copy of it.
    EXPECT_EQ(ma->encoder, shared->encoder);
    EXPECT_EQ(mb->encoder, shared->encoder);
    EXPECT_EQ(ma->tokenizer, mb->tokenizer);
    EXPECT_EQ(ma->jointNoEncProjBatchedK, 4);
    // Buffers that are written while decoding must differ, or two threads would overwrite each
    // other's features. The next line asks the same inside one recogniser, where the prefetch has
    // its own buffer.
    EXPECT_NE(ma->melExtractor.mel, mb->melExtractor.mel);
    EXPECT_NE(ma->prefetchMelExtractor.mel, ma->melExtractor.mel);
    ASSERT_TRUE(ma->jointNoEncProjBatchedPredictionOptions && mb->jointNoEncProjBatchedPredictionOptions);
    // Compares addresses, not contents: each recogniser needs its own memory for the logits that
    // the batched joint writes.
    EXPECT_NE(ma->jointNoEncProjBatchedPredictionOptions->outputBackings.at("logits").dataAs<float>(),
              mb->jointNoEncProjBatchedPredictionOptions->outputBackings.at("logits").dataAs<float>());
    EXPECT_EQ(infoCount("Nemotron multilingual manager initialized from shared models (560ms chunks)."), 2u);
    // Neither the preload nor the two take-overs report a warm-up.
    EXPECT_EQ(infoCount("Model warm-up complete"), 0u);

    // Side by side: one stream in English with two words, one automatic
    // with three, each fed in small blocks from its own thread.
    a->setLanguage("en");
    const auto two = testing::toneBursts(0.3, {{0.6, 0.5}, {0.3, 0.7}});
    const auto three = testing::toneBursts(0.2, {{0.3, 0.4}, {0.3, 0.4}, {0.3, 0.6}});
    // Feeds blocks of 1600 samples and lets the last one be shorter: 4000 samples go in as 1600,
    // 1600 and 800. Without the minimum the last span would reach past the end of the audio.
    auto run = [](StreamingNemotronMultilingualAsrManager& m, const std::vector<float>& audio, std::string& text) {
        for (std::size_t at = 0; at < audio.size(); at += 1600)
            m.process(std::span(audio).subspan(at, std::min<std::size_t>(1600, audio.size() - at)));
        text = m.finish();
    };
    std::string ta, tb;
    // Each thread has its own recogniser and its own result string, so the shared set is the one
    // thing both use at once. The results are read after both joins.
    std::thread first([&] { run(*a, two, ta); });
    std::thread second([&] { run(*b, three, tb); });
    first.join();
    second.join();
    EXPECT_EQ(ta, "word word");
    EXPECT_EQ(a->detectedLanguage(), "en");
    EXPECT_EQ(tb, "word word word");
    // No language was set for this one, so "es" comes from the decoded stream, while the other
    // keeps to its English prompt.
    EXPECT_EQ(b->detectedLanguage(), "es");
    EXPECT_EQ(a->lastDecodePath(), NemotronMultilingualDecodePath::speculative);

    // Dropping one recogniser leaves the set working for the other.
    a->cleanup();
    // The cleanup drops the recogniser's own hold on the models. The set and the other recogniser
    // keep theirs, and the next decode relies on it.
    EXPECT_FALSE(a->models());
    b->process(two);
    EXPECT_EQ(b->finish(), "word word");
}

TEST_F(NemotronSharedModels, TakingOverASetMatchesTheStoredVocabularyAgainstItsTokenizer) {
    const auto shared = preloadSharedNemotronMultilingualModels(write({}, "set"));
    auto manager = consumer();
    // Set before there is a tokenizer: the terms are stored and cannot be turned into pieces yet.
    manager->setCustomVocabulary({{"word xo", 6.0f, {}}});
    EXPECT_FALSE(manager->hasVocabularyBias());  // nothing loaded yet
    // The take-over brings the tokenizer, and the stored terms are matched against it here without
    // a second call to setCustomVocabulary.
    manager->loadFromShared(*shared);
    EXPECT_TRUE(manager->hasVocabularyBias());
    manager->process(testing::toneBursts(0.2, {{0.3, 0.6}}));
    // A flag alone would not show that the bias reaches the decoder. Weight 6 is high enough to
    // change the text of the tiny model.
    EXPECT_NE(manager->finish(), "word");
}

}  // namespace
}  // namespace ossavin
