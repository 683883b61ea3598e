// The Inflect manager end to end: the nano models, the G2P assets and the
// lexicon from a loopback hub into the caller's folder.

#include <gtest/gtest.h>

#include "base/concurrency/cancellation.h"
#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "../g2p_fixture.h"
#include "inflect_programs.h"
#include "ossavin/tts/inflect/inflect_manager.h"
#include "ossavin/tts/phoneme_chunker.h"
#include "styletts2/styletts2_hub_fixture.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;

// Serves freshly written nano models from the fixture's hub, next to what the hub fixture itself
// provides. The constructor registers them before a test body runs, because initialize() downloads
// from there.
class InflectManagerTest : public ::testing::Test {
protected:
    InflectManagerTest() {
        const fs::path nano = f.dir.path() / "served" / "inflect-nano";
        testing::writeInflectModels(nano, InflectVariant::nano);
        f.hub.addLocalFolder("Corvenel/inflect-v2-coreml", "main", "nano", nano.string());
    }
    // The location comes from the fixture, so downloads go from its hub into its own folders.
    // Tests change the returned copy when they need a shared G2P model or an offline context.
    InflectManagerOptions options() const {
        InflectManagerOptions o;
        o.location = f.location();
        o.maximumThreads = 1;
        return o;
    }
    // Compares kind and full text. An exception of another type is not caught here and fails the
    // test by itself. FAIL() returns from the function, which is why this helper has to return
    // void.
    template <class Call>
    static void expectError(InflectError::Kind kind, const std::string& text, Call&& call) {
        try {
            call();
            FAIL() << "expected " << text;
        } catch (const InflectError& e) {
            EXPECT_EQ(e.kind(), kind) << e.what();
            EXPECT_EQ(e.what(), text);
        }
    }

    testing::StyleTTS2HubFixture f;
    std::shared_ptr<base::CaptureLogSink> sink_ = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks_{{sink_}};
};

// A G2P model the caller passes is the one the engine speaks with: nothing
// of the hub's G2P assets is fetched, and the scripted model spells every
// unknown word "ba".
TEST_F(InflectManagerTest, SpeaksWithTheG2PModelTheCallerShares) {
    auto options = this->options();
    options.englishG2P = testing::baSpellingG2PModel(f.dir.path() / "shared-g2p");
    InflectManager manager(options);
    manager.initialize();
    // The encoder would be in this folder if the hub's G2P assets had been fetched during
    // initialize().
    EXPECT_FALSE(fs::exists(f.base() / "kokoro" / "G2PEncoder.mlmodelc"));
    // "hello" comes from the lexicon and "zap" from the shared model, so the text must sound
    // exactly like the two pronunciations joined by a space, given the same seed.
    EXPECT_EQ(manager.synthesize("hello zap", 3), manager.synthesizeIpa("həlˈoʊ ba", 3));
}

// A text whose task is cancelled while it is read ends the call as a
// cancellation, not as a text that could not be phonemized.
TEST_F(InflectManagerTest, ACancelWhileTheTextIsReadIsNoPhonemizationFailure) {
    auto options = this->options();
    options.englishG2P = testing::baSpellingG2PModel(f.dir.path() / "shared-g2p");
    InflectManager manager(options);
    manager.initialize();
    std::stop_source source;
    // Requested only after initialize() has finished, so the cancellation meets the reading of the
    // text and not the loading of the models.
    source.request_stop();
    // Needs a name: an unnamed scope would end with this statement, before synthesize() runs.
    const base::StopTokenScope scope(source.get_token());
    EXPECT_THROW(manager.synthesize("hello zap", 3), base::CancellationError);
}

TEST_F(InflectManagerTest, SpeaksTextAndPhonemesWithPausesAndSeedsPerChunk) {
    InflectManager manager(options());
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(fs::exists(f.base() / "inflect-v2-coreml" / "nano" / "encoder.mlmodelc"));
    EXPECT_TRUE(sink_->contains("Inflect nano ready — lexicon 5 entries, compute all"));
    // The G2P model of the caller's folder spells "zap"; the default root stays empty.
    EXPECT_EQ(manager.synthesize("hello zap", 3), manager.synthesizeIpa("həlˈoʊ zap", 3));
    EXPECT_FALSE(fs::exists(f.home() / ".cache" / "ossavin" / "Models" / "kokoro"));

    // Two chunks, the first ending in "?": its audio, 6720 zeros, the second's
    // audio spoken with the seed + 1 (wrapping).
    // Symbols of small ids, so each chunk stays within 2048 frames.
    std::string first, second;
    // The first part is 201 characters with its "?", and the whole text is 302. That is over the
    // limit of 240, so the chunker has to split, and the pause after a question mark can be
    // tested.
    for (int i = 0; i < 200; ++i) first += "\u00A1";
    for (int i = 0; i < 100; ++i) second += "\"";
    const std::string ipa = first + "? " + second;
    const auto chunks = PhonemeChunker::chunk(ipa, 240);
    ASSERT_EQ(chunks.size(), 2u);
    // A synthesizer with its own model store, used without the manager, so the expected samples
    // are put together independently of the code under test.
    const InflectSynthesizer direct(
        [&] {
            auto s = std::make_shared<InflectModelStore>(
                InflectStoreOptions{InflectVariant::nano, f.location(), mlrt::ComputeUnits::all, 1});
            s->loadIfNeeded();
            return s;
        }(),
        InflectVariant::nano);
    auto idsOf = [](const std::string& c) { return InflectSymbols::intersperse(InflectSymbols::sequence(c)); };
    // The largest seed, so that adding 1 for the second chunk wraps to 0, the seed passed for it
    // below.
    const std::uint64_t seed = std::numeric_limits<std::uint64_t>::max();
    // The two float arguments have to equal what the manager uses by default, or the samples would
    // differ.
    std::vector<float> expected = direct.synthesize(idsOf(chunks[0]), 0.667f, 1.0f, seed);
    // The pause stands only between the chunks: nothing is appended after the last one.
    expected.insert(expected.end(), 6720, 0.0f);
    const auto next = direct.synthesize(idsOf(chunks[1]), 0.667f, 1.0f, 0);
    expected.insert(expected.end(), next.begin(), next.end());
    EXPECT_EQ(manager.synthesizeIpa(ipa, seed), expected);

    // Three ways to end without speech: blank input is refused as having no phonemes, digits get
    // past that check but give no samples, and a text without any resolvable word fails in
    // phonemization, with the inner error's text kept inside the outer one.
    expectError(InflectError::Kind::inputProcessingFailed,
                "Inflect input processing failed: no speakable phonemes in input",
                [&] { manager.synthesizeIpa("   ", 1); });
    expectError(InflectError::Kind::inputProcessingFailed,
                "Inflect input processing failed: synthesis produced no audio",
                [&] { manager.synthesizeIpa("12345", 1); });
    expectError(InflectError::Kind::phonemizationFailed,
                "Inflect phonemization failed: Ossavin.StyleTTS2Error.phonemizationFailed: StyleTTS2 phonemization "
                "failed: no words resolved by lexicon or G2P (input='#%')",
                [&] { manager.synthesize("#%", 1); });
}

TEST_F(InflectManagerTest, PausesFollowTheLastCharacter) {
    struct Case {
        std::string chunk;
        std::size_t samples;
    };
    // Trailing blanks are ignored when the last character is looked up: "a. \t" gets the pause of
    // the full stop, not the 1920 samples of a chunk that ends in a letter.
    for (const auto& c : std::vector<Case>{{"a?", 6720},
                                           {"a!", 5760},
                                           {"a. \t", 5280},
                                           {"a;", 3840},
                                           {"a:", 3120},
                                           {"a,", 2160},
                                           {"a", 1920},
                                           {"", 1920}})
        EXPECT_EQ(InflectManager::pauseSamples(c.chunk), c.samples) << c.chunk;
}

TEST_F(InflectManagerTest, LifecycleAndAFrontEndThatCannotBeBuilt) {
    InflectManager manager(options());
    const std::string notReady = "Inflect backend is not initialized; call initialize() first.";
    expectError(InflectError::Kind::notInitialized, notReady, [&] { manager.synthesizeIpa("ab", 1); });
    expectError(InflectError::Kind::notInitialized, notReady, [&] { manager.synthesize("hello", 1); });

    // Taken off the hub before the first initialize(), so the lexicon cannot be downloaded and the
    // English front end cannot be built. The manager must still become available, because speaking
    // IPA needs only the Inflect models.
    f.hub.removeFile(testing::kKokoroRepo, "main", "us_lexicon_cache.json");
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(sink_->contains("English frontend load failed (Ossavin.StyleTTS2Error.downloadFailed: "));
    // Kept to compare with the audio after cleanup() and a second initialize(): the same phonemes
    // and seed must give the same samples.
    const auto spoken = manager.synthesizeIpa("ab", 1);
    EXPECT_FALSE(spoken.empty());

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    expectError(InflectError::Kind::notInitialized, notReady, [&] { manager.synthesizeIpa("ab", 1); });
    manager.initialize();
    EXPECT_EQ(manager.synthesizeIpa("ab", 1), spoken);
}

// A synthesizer bundle without coremldata.bin is an interrupted download:
// the variant is fetched again rather than taken as present.
TEST_F(InflectManagerTest, AnIncompleteVariantIsFetchedAgain) {
    const fs::path folder = InflectResourceDownloader::ensureModels(InflectVariant::nano, f.location());
    // The first call above downloaded the models; clearing the record makes the count below cover
    // only the repeated call, which must send no request.
    f.hub.clearRequests();
    InflectResourceDownloader::ensureModels(InflectVariant::nano, f.location());
    EXPECT_EQ(f.requestsUnder("Corvenel/inflect-v2-coreml"), 0u);
    // Removes one marker file and leaves the rest of the bundle, so a check that only looks for
    // the folder would still take the variant as present.
    fs::remove(folder / "synthesizer_f896.mlmodelc" / "coremldata.bin");
    InflectResourceDownloader::ensureModels(InflectVariant::nano, f.location());
    EXPECT_GT(f.requestsUnder("Corvenel/inflect-v2-coreml"), 0u);
    EXPECT_TRUE(fs::exists(folder / "synthesizer_f896.mlmodelc" / "coremldata.bin"));
}

TEST_F(InflectManagerTest, ModelErrorsFailInitialisation) {
    auto o = options();
    // Nothing has been downloaded into this test's folder yet, so with the network ruled out there
    // is no copy to fall back on.
    o.location.context.offline = true;
    InflectManager offline(o);
    try {
        offline.initialize();
        FAIL();
    } catch (const InflectError& e) {
        EXPECT_EQ(e.kind(), InflectError::Kind::downloadFailed);
    }
    EXPECT_FALSE(offline.isAvailable());
    // The fixture's constructor registers only the nano models, so asking for micro must throw
    // instead of returning a manager.
    EXPECT_THROW(InflectManager::downloadAndCreate(InflectVariant::micro, f.location(), mlrt::ComputeUnits::all),
                 InflectError);
}

}  // namespace
}  // namespace ossavin
