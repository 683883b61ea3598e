// How the multilingual recogniser gets each chunk's encoder frames and
// tokens, over tiny variant folders written as real ML programs
// (streaming_fixture.h): the next chunk encoded beside the current one, the
// stateful encoder, the speculative blank windows against the per-frame
// loop, the decode-bias hook and the time counters.

#include <gtest/gtest.h>

#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"
#include "streaming_fixture.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

using testing::MultilingualFixtureOptions;
using DecodePath = NemotronMultilingualDecodePath;
using Route = NemotronEncoderRoute;

using testing::kFixtureChunkSamples;  // 7 encoder frames
constexpr NemotronChunkSwitches kPerFrame{false, true};
constexpr NemotronChunkSwitches kAllOn{true, true};

// Two words; the first spans the chunk boundary at 0.56 s, so its second
// half decodes right only when the encoder's carry crosses chunks.
std::vector<float> twoWords() { return testing::toneBursts(0.3, {{0.6, 0.5}, {0.3, 0.7}}); }

struct Decoded {
    std::string text;
    std::vector<TokenTiming> timings;
    std::optional<std::string> language;
    std::optional<DecodePath> path;
    std::optional<Route> route;
    NemotronSpeculativeCounts counts;
};

class MultilingualRoutes : public ::testing::Test {
protected:
    std::filesystem::path write(const MultilingualFixtureOptions& options, const std::string& name) {
        auto folder = dir_.path() / name;
        if (!std::filesystem::exists(folder)) testing::writeMultilingualModelSet(folder, options);
        return folder;
    }
    std::unique_ptr<StreamingNemotronMultilingualAsrManager> make(const MultilingualFixtureOptions& options,
                                                                  const std::string& name,
                                                                  NemotronChunkSwitches switches) {
        auto manager = std::make_unique<StreamingNemotronMultilingualAsrManager>(
            std::nullopt, NemotronSilenceGateSettings{}, switches);
        manager->loadModels(write(options, name));
        return manager;
    }
    // `block` 0 feeds everything in one call, so every chunk but the last
    // finds its successor buffered.
    static void feed(StreamingNemotronMultilingualAsrManager& manager, const std::vector<float>& audio,
                     std::size_t block) {
        if (block == 0) block = audio.size();
        for (std::size_t at = 0; at < audio.size(); at += block)
            manager.process(std::span(audio).subspan(at, std::min(block, audio.size() - at)));
    }
    static Decoded finish(StreamingNemotronMultilingualAsrManager& manager) {
        Decoded run;
        run.path = manager.lastDecodePath();
        run.route = manager.lastEncoderRoute();
        auto result = manager.finishWithTokenTimings();
        run.text = result.text;
        run.timings = result.timings;
        run.language = manager.detectedLanguage();
        run.counts = manager.speculativeCounts();
        return run;
    }
    Decoded decode(const MultilingualFixtureOptions& options, const std::string& name, NemotronChunkSwitches switches,
                   const std::vector<float>& audio, std::size_t block) {
        auto manager = make(options, name, switches);
        feed(*manager, audio, block);
        return finish(*manager);
    }
    static void expectSameTimings(const std::vector<TokenTiming>& a, const std::vector<TokenTiming>& b,
                                  const std::string& what) {
        ASSERT_EQ(a.size(), b.size()) << what;
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].tokenId, b[i].tokenId) << what << " #" << i;
            EXPECT_DOUBLE_EQ(a[i].startTime, b[i].startTime) << what << " #" << i;
        }
    }
    mlrt::testing::TempDir dir_;
};

MultilingualFixtureOptions speculativeSet(std::int64_t K) {
    MultilingualFixtureOptions o;
    o.batched = o.projection = true;
    o.batchedK = K;
    return o;
}

TEST(MultilingualSwitches, SpeculationIsOffOnlyForZeroFalseOrNoInAnyCase) {
    const std::pair<const char*, bool> cases[] = {
        {nullptr, true}, {"", true},       {"1", true},      {"off", true}, {"0.0", true}, {" no", true},
        {"0", false},    {"false", false}, {"FALSE", false}, {"No", false}, {"nO", false},
    };
    for (const auto& [value, allowed] : cases)
        EXPECT_EQ(NemotronChunkSwitches::speculativeAllowed(value), allowed) << (value ? value : "(unset)");
}

TEST_F(MultilingualRoutes, SpeculativeWindowsDecodeWhatTheFrameLoopDecodes) {
    // The last word is short enough to start and end inside one window.
    const auto audio = testing::toneBursts(0.3, {{0.6, 0.5}, {0.3, 0.7}, {0.2, 0.6}});
    const Decoded reference = decode({}, "bare", kPerFrame, audio, 3000);
    ASSERT_EQ(reference.text, "word word word");
    ASSERT_EQ(reference.path, DecodePath::bareDecoderJoint);

    // K of one frame, a window that ends inside a chunk, exactly a chunk,
    // and more than a chunk (the last rows stay zero).
    for (const std::int64_t K : {1, 3, 7, 16}) {
        const std::string name = "K" + std::to_string(K);
        const Decoded spec = decode(speculativeSet(K), name, kAllOn, audio, 3000);
        EXPECT_EQ(spec.path, DecodePath::speculative) << name;
        EXPECT_EQ(spec.text, reference.text) << name;
        EXPECT_EQ(spec.language, "es") << name;
        expectSameTimings(spec.timings, reference.timings, name);
        // Hits: the tag (with the word start drained at its frame), "ord",
        // then "▁w" and "ord" of each later word.
        EXPECT_EQ(spec.counts.windowsHitNonBlank, 6) << name;
        EXPECT_GT(spec.counts.windowsAllBlank, 0) << name;
        EXPECT_EQ(spec.counts.windowsTotal, spec.counts.windowsAllBlank + spec.counts.windowsHitNonBlank) << name;
        // Each window is one decoder call, and each hit adds at most two
        // here (the drain's token and the blank that ends it); the frame
        // loop calls the decoder at least once per frame.
        const std::int64_t frames =
            static_cast<std::int64_t>((audio.size() + kFixtureChunkSamples - 1) / kFixtureChunkSamples) * 7;
        if (K >= 7) EXPECT_LT(spec.counts.windowsTotal + 2 * spec.counts.windowsHitNonBlank, frames) << name;
    }
}

TEST_F(MultilingualRoutes, ReusedTokenInputsDecodeWhatFreshOnesDecode) {
    MultilingualFixtureOptions fused;
    fused.bare = false;
    fused.fused = true;
    MultilingualFixtureOptions argmax;
    argmax.bare = false;
    argmax.argmax = true;
    MultilingualFixtureOptions projected;
    projected.noEncProj = projected.projection = true;
    struct Case {
        const char* name;
        MultilingualFixtureOptions options;
        DecodePath path;
        std::string text;
    } cases[] = {
        {"bare pair", {}, DecodePath::bareDecoderJoint, "word word word"},
        {"fused", fused, DecodePath::decoderJoint, "xord xord xord"},
        {"arg-max fused", argmax, DecodePath::decoderJointArgmax, "xord xord xord"},
        {"projection-fed fused", projected, DecodePath::decoderJointNoEncProj, "xord xord xord"},
    };
    const auto audio = testing::toneBursts(0.3, {{0.6, 0.5}, {0.3, 0.7}, {0.2, 0.6}});
    for (const auto& c : cases) {
        const Decoded reused = decode(c.options, c.name, NemotronChunkSwitches{false, true, true}, audio, 3000);
        const Decoded fresh = decode(c.options, c.name, NemotronChunkSwitches{false, true, false}, audio, 3000);
        EXPECT_EQ(reused.path, c.path) << c.name;
        EXPECT_EQ(reused.text, c.text) << c.name;
        EXPECT_EQ(fresh.text, c.text) << c.name;
        expectSameTimings(reused.timings, fresh.timings, c.name);
    }
    // Present at all, even empty, switches the reuse off.
    const std::pair<const char*, bool> values[] = {{nullptr, true}, {"", false}, {"0", false}, {"1", false}};
    for (const auto& [value, reuse] : values)
        EXPECT_EQ(NemotronChunkSwitches::tokenInputReuseAllowed(value), reuse) << (value ? value : "(unset)");
}

TEST_F(MultilingualRoutes, TheSpeculativeRouteNeedsItsSwitchModelsAndProjection) {
    MultilingualFixtureOptions noProjection = speculativeSet(8);
    noProjection.projection = false;
    MultilingualFixtureOptions noBareDecoder = speculativeSet(8);
    noBareDecoder.bare = false;
    noBareDecoder.fused = true;
    struct Case {
        const char* name;
        MultilingualFixtureOptions options;
        NemotronChunkSwitches switches;
        DecodePath path;
        std::string text;
    } cases[] = {
        {"on", speculativeSet(8), kAllOn, DecodePath::speculative, "word"},
        {"switched off", speculativeSet(8), kPerFrame, DecodePath::bareDecoderJoint, "word"},
        {"no projection", noProjection, kAllOn, DecodePath::bareDecoderJoint, "word"},
        // The plain fused model emits "▁x" where the bare pair emits "▁w".
        {"no bare decoder", noBareDecoder, kAllOn, DecodePath::decoderJoint, "xord"},
    };
    for (const auto& c : cases) {
        const Decoded r = decode(c.options, c.name, c.switches, testing::toneBursts(0.2, {{0.3, 0.6}}), 3000);
        EXPECT_EQ(r.path, c.path) << c.name;
        EXPECT_EQ(r.text, c.text) << c.name;
        if (c.path != DecodePath::speculative) {
            EXPECT_EQ(r.counts.windowsTotal, 0) << c.name;
        }
    }
}

TEST_F(MultilingualRoutes, ChunksEncodedAheadDecodeAsChunksEncodedInTurn) {
    std::vector<float> audio = testing::toneBursts(0.3, {{0.6, 0.5}, {0.3, 0.4}, {0.5, 0.9}});
    const MultilingualFixtureOptions options;
    struct Case {
        const char* name;
        NemotronChunkSwitches switches;
        std::size_t block;
        Route lastRoute;
    } cases[] = {
        {"in blocks", kPerFrame, 3000, Route::explicitCaches},  // the next chunk is never buffered whole
        {"whole, no prefetch", NemotronChunkSwitches{false, false}, 0, Route::explicitCaches},
        {"whole", kPerFrame, 0, Route::prefetched},
    };
    std::optional<Decoded> reference;
    std::optional<NemotronStreamState> referenceState;
    for (const auto& c : cases) {
        auto manager = make(options, "set", c.switches);
        feed(*manager, audio, c.block);
        const auto state = manager->streamState();
        EXPECT_FALSE(manager->hasPrefetchedChunk()) << c.name << ": the last chunk had no successor";
        const Decoded r = finish(*manager);
        EXPECT_EQ(r.route, c.lastRoute) << c.name;
        if (!reference) {
            reference = r;
            referenceState = state;
            EXPECT_EQ(r.text, "word word word");
            continue;
        }
        EXPECT_EQ(r.text, reference->text) << c.name;
        expectSameTimings(r.timings, reference->timings, c.name);
        // The caches after the last chunk are the same however they came.
        EXPECT_EQ(state->cacheLen.value(0), referenceState->cacheLen.value(0)) << c.name;
        EXPECT_EQ(state->cacheTime.value(0), referenceState->cacheTime.value(0)) << c.name;
        EXPECT_EQ(state->cacheChannel.value(0), referenceState->cacheChannel.value(0)) << c.name;
        EXPECT_EQ(state->absoluteFrameBase, referenceState->absoluteFrameBase) << c.name;
        ASSERT_TRUE(state->melCache && referenceState->melCache) << c.name;
        for (std::int64_t i = 0; i < state->melCache->count(); ++i)
            ASSERT_EQ(state->melCache->value(i), referenceState->melCache->value(i)) << c.name << " mel " << i;
    }
}

TEST_F(MultilingualRoutes, AChunkEncodedAheadWithAnotherPromptIsEncodedAgain) {
    // Speech in the first chunk, so its tokens call back before the second
    // chunk (encoded beside the first) is decoded.
    auto audio = testing::toneBursts(0.1, {{0.3, 0.1}});
    audio.resize(2 * kFixtureChunkSamples, 0.0f);
    struct Case {
        const char* name;
        std::optional<std::string> languageInCallback;
        Route secondRoute;
    } cases[] = {
        {"same prompt", std::nullopt, Route::prefetched},
        {"new prompt", "en", Route::explicitCaches},
    };
    for (const auto& c : cases) {
        auto manager = make({}, "set", kPerFrame);
        std::optional<std::uint64_t> encNanosAfterFirst;
        manager->setPartialCallback([&, raw = manager.get()](const std::string&) {
            if (encNanosAfterFirst) return;
            encNanosAfterFirst = raw->encNanos();
            raw->setLanguage(c.languageInCallback);
        });
        manager->process(audio);
        ASSERT_TRUE(encNanosAfterFirst) << c.name;
        EXPECT_EQ(manager->processedChunks(), 2) << c.name;
        EXPECT_EQ(manager->lastEncoderRoute(), c.secondRoute) << c.name;
        EXPECT_GT(*encNanosAfterFirst, 0u) << c.name;
        // A chunk encoded ahead runs no encoder of its own.
        if (c.secondRoute == Route::prefetched)
            EXPECT_EQ(manager->encNanos(), *encNanosAfterFirst) << c.name;
        else
            EXPECT_GT(manager->encNanos(), *encNanosAfterFirst) << c.name;
        EXPECT_GT(manager->prepNanos(), 0u) << c.name;
        EXPECT_GT(manager->decNanos(), 0u) << c.name;
    }
}

TEST_F(MultilingualRoutes, AStatefulEncoderCarriesItsCachesInItsStateAndNeverPrefetches) {
    MultilingualFixtureOptions stateful;
    stateful.statefulEncoder = true;
    auto manager = make(stateful, "stateful", kAllOn);
    ASSERT_TRUE(manager->encoderIsStateful());
    const auto audio = twoWords();
    for (int pass = 0; pass < 2; ++pass) {
        manager->reset();  // a fresh state each time: the same audio decodes the same
        manager->process(audio);
        EXPECT_FALSE(manager->hasPrefetchedChunk()) << pass;
        EXPECT_EQ(manager->lastEncoderRoute(), Route::stateful) << pass;
        // The word across the boundary stays one word only through the state.
        EXPECT_EQ(manager->finish(), "word word") << pass;
    }
    const auto stateless = make({}, "set", kAllOn);
    EXPECT_FALSE(stateless->encoderIsStateful());
    EXPECT_TRUE(stateless->encoderStateValues().empty());
}

TEST_F(MultilingualRoutes, AResetDropsTheChunkEncodedAheadAndTheEncoderState) {
    // Speech to the end of the first chunk: the stateful encoder carries a 1.
    std::vector<float> audio = testing::toneBursts(0.2, {{0.5, 0.0}});
    audio.resize(2 * kFixtureChunkSamples, 0.0f);
    MultilingualFixtureOptions stateful;
    stateful.statefulEncoder = true;
    {
        auto manager = make(stateful, "stateful", kAllOn);
        manager->process(std::span(audio).first(kFixtureChunkSamples));
        ASSERT_EQ(manager->encoderStateValues().at(0).value(0), 1.0);
        manager->reset();
        EXPECT_EQ(manager->encoderStateValues().at(0).value(0), 0.0);
    }
    {
        // The first chunk's partial text arrives after it stored the second
        // chunk's encoding; a reset from the callback drops both.
        auto manager = make({}, "set", kPerFrame);
        bool once = false;
        manager->setPartialCallback([&, raw = manager.get()](const std::string&) {
            if (once) return;
            once = true;
            EXPECT_TRUE(raw->hasPrefetchedChunk());
            raw->reset();
        });
        manager->process(audio);
        ASSERT_TRUE(once);
        EXPECT_FALSE(manager->hasPrefetchedChunk());
        EXPECT_EQ(manager->processedChunks(), 0);
        EXPECT_EQ(manager->pendingSampleCount(), 0u);
        EXPECT_EQ(manager->getPartialTranscript(), "");
    }
}

TEST_F(MultilingualRoutes, AFailedChunkPutsTheEncoderStateBack) {
    MultilingualFixtureOptions failing;
    failing.statefulEncoder = true;
    failing.bare = false;
    failing.argmax = failing.emptyTokenId = true;
    auto manager = make(failing, "failing", kAllOn);
    // Loud to the chunk's end, so the encoder would carry a 1 forward.
    std::vector<float> loud = testing::toneBursts(0.0, {{0.6, 0.0}});
    loud.resize(kFixtureChunkSamples);
    const auto before = manager->encoderStateValues();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_THROW(manager->process(loud), ASRError);
    const auto after = manager->encoderStateValues();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].value(0), before[0].value(0)) << "the encoder's write is undone";
    EXPECT_EQ(manager->processedChunks(), 0);
}

// Offers one boost for the "<en>" tag until it has seen any token: a bias
// whose candidates follow its match state.
class FirstTokenEnglish : public NemotronDecodeBias {
public:
    explicit FirstTokenEnglish(std::shared_ptr<std::vector<std::int64_t>> log) : log_(std::move(log)) {}
    std::vector<Candidate> candidates() const override {
        if (seen_) return {};
        return {{testing::kMultiTagEn, 71.0f}, {99, 1000.0f}};  // 99 is past the logits: ignored
    }
    void observe(std::int64_t token) override {
        seen_ = true;
        log_->push_back(token);
    }
    void resetMatchState() override {
        seen_ = false;
        log_->push_back(-1);
    }
    std::unique_ptr<NemotronDecodeBias> clone() const override { return std::make_unique<FirstTokenEnglish>(*this); }

private:
    std::shared_ptr<std::vector<std::int64_t>> log_;
    bool seen_ = false;
};

TEST(MultilingualBias, SelectTokenTakesStrictlyBetterBoostedCandidatesInOrder) {
    class Fixed : public NemotronDecodeBias {
    public:
        explicit Fixed(std::vector<Candidate> c) : c_(std::move(c)) {}
        std::vector<Candidate> candidates() const override { return c_; }
        void observe(std::int64_t) override {}
        void resetMatchState() override {}
        std::unique_ptr<NemotronDecodeBias> clone() const override { return std::make_unique<Fixed>(*this); }

    private:
        std::vector<Candidate> c_;
    };
    const std::vector<float> logits{1.0f, 3.0f, 3.0f, 0.5f};
    struct Case {
        const char* name;
        std::vector<NemotronDecodeBias::Candidate> candidates;
        std::int64_t expected;
    } cases[] = {
        {"ties go to the lowest index", {}, 1},
        {"equal boosted score does not win", {{3, 2.5f}}, 1},
        {"strictly higher wins", {{0, 2.5f}}, 0},
        {"the best so far rises", {{0, 2.5f}, {3, 3.0f}}, 0},
        {"a later better candidate wins", {{0, 2.5f}, {3, 3.1f}}, 3},
        {"ids past the logits are ignored", {{4, 100.0f}, {-1, 100.0f}}, 1},
    };
    for (const auto& c : cases) {
        Fixed bias(c.candidates);
        EXPECT_EQ(selectToken(logits, &bias), c.expected) << c.name;
    }
    EXPECT_EQ(selectToken(logits, nullptr), 1);
}

TEST_F(MultilingualRoutes, ABiasSteersBothRoutesAndFollowsTheStream) {
    const auto audio = testing::toneBursts(0.2, {{0.3, 0.6}});
    struct Case {
        const char* name;
        MultilingualFixtureOptions options;
        NemotronChunkSwitches switches;
        DecodePath path;
    } cases[] = {
        {"frame by frame", {}, kPerFrame, DecodePath::bareDecoderJoint},
        {"speculative", speculativeSet(8), kAllOn, DecodePath::speculative},
    };
    for (const auto& c : cases) {
        auto manager = make(c.options, c.name, c.switches);
        auto log = std::make_shared<std::vector<std::int64_t>>();
        manager->setVocabularyBias(std::make_unique<FirstTokenEnglish>(log));
        manager->process(audio);
        const Decoded r = finish(*manager);
        EXPECT_EQ(r.path, c.path) << c.name;
        EXPECT_EQ(r.text, "word") << c.name;
        EXPECT_EQ(r.language, "en") << c.name << ": the auto prompt alone gives es";
        // Every emitted token, the tag included; then the finish resets it.
        EXPECT_EQ(*log, (std::vector<std::int64_t>{testing::kMultiTagEn, testing::kMultiWordStart,
                                                   testing::kMultiWordEnd, -1}))
            << c.name;
        manager->reset();
        EXPECT_EQ(log->back(), -1) << c.name;
    }
}

TEST_F(MultilingualRoutes, ABiasNeedsLogitsSoTheArgmaxModelStepsAside) {
    MultilingualFixtureOptions all;
    all.argmax = all.fused = true;
    MultilingualFixtureOptions argmaxOnly;
    argmaxOnly.bare = false;
    argmaxOnly.argmax = true;
    struct Case {
        const char* name;
        MultilingualFixtureOptions options;
        bool biased;
        DecodePath path;
    } cases[] = {
        {"unbiased", all, false, DecodePath::decoderJointArgmax},
        // The loader keeps only the arg-max fused model, so the bare pair.
        {"biased", all, true, DecodePath::bareDecoderJoint},
        {"biased, nothing else", argmaxOnly, true, DecodePath::decoderJointArgmax},
    };
    for (const auto& c : cases) {
        auto manager = make(c.options, std::string(c.name) == "biased, nothing else" ? "argmax" : "all", kPerFrame);
        if (c.biased)
            manager->setVocabularyBias(
                std::make_unique<FirstTokenEnglish>(std::make_shared<std::vector<std::int64_t>>()));
        manager->process(testing::toneBursts(0.2, {{0.3, 0.6}}));
        EXPECT_EQ(manager->lastDecodePath(), c.path) << c.name;
    }
}

TEST_F(MultilingualRoutes, AChunkThatFailsAfterItsFirstTokensLeavesTranscriptAndBiasAsTheyWere) {
    // Speculative windows over the bare decoder; the frame after a hit is
    // drained by an arg-max model that returns no token id.
    MultilingualFixtureOptions failing = speculativeSet(8);
    failing.bare = false;
    failing.bareDecoderOnly = true;
    failing.argmax = failing.emptyTokenId = true;
    auto manager = make(failing, "failing", kAllOn);
    auto log = std::make_shared<std::vector<std::int64_t>>();
    manager->setVocabularyBias(std::make_unique<FirstTokenEnglish>(log));
    const auto audio = testing::toneBursts(0.1, {{0.4, 0.2}});
    try {
        manager->process(audio);
        FAIL() << "the drain must fail";
    } catch (const ASRError& e) {
        EXPECT_STREQ(e.what(), "ASR processing failed: Drain B2 failed");
    }
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_EQ(manager->detectedLanguage(), std::nullopt);
    EXPECT_EQ(manager->speculativeCounts().windowsTotal, 0);
    EXPECT_EQ(manager->pendingSampleCount(), audio.size());

    // The installed bias has seen nothing: on a working set it still turns
    // the stream's first token into the English tag.
    manager->loadModels(write({}, "set"));
    manager->process(audio);
    EXPECT_EQ(manager->finish(), "word");
    EXPECT_EQ(manager->detectedLanguage(), "en");
}

}  // namespace
}  // namespace ossavin
