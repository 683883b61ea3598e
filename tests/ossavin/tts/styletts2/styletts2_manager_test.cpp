// The StyleTTS2 manager end to end: models, G2P assets and lexicon from a
// loopback hub into the caller's folder, the scripted stage programs, a
// reference recording written as a WAV file.

#include <gtest/gtest.h>

#include <cmath>

#include "base/fs/files.h"
#include "base/text/graphemes.h"
#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "ossavin/shared/audio_wav.h"
#include "ossavin/tts/phoneme_chunker.h"
#include "ossavin/tts/styletts2/styletts2_error.h"
#include "ossavin/tts/styletts2/styletts2_manager.h"
#include "../g2p_fixture.h"
#include "styletts2_hub_fixture.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh private folder and hub from this fixture, so downloads in one test can't
// satisfy another. The log sinks are installed after the hub is up and are removed before it goes
// away, because members are destroyed in reverse order.
class StyleTTS2ManagerTest : public ::testing::Test {
protected:
    // Built anew on each call, so a test can change its own copy (another G2P model, an offline
    // context) without touching later managers.
    StyleTTS2ManagerOptions options() const { return {f.location(), mlrt::ComputeUnits::all, 1, nullptr}; }
    // A 220 Hz tone of `seconds` at `rate`.
    fs::path reference(double seconds, double rate = 24000, const std::string& name = "voice.wav") const {
        // The product is truncated to whole samples: 1.0 s at 24000 gives 24000 samples, which the
        // reference path turns into 24000 / 300 + 1 = 81 mel frames.
        std::vector<float> samples(static_cast<std::size_t>(seconds * rate));
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(2 * M_PI * 220.0 * i / rate);
        const fs::path file = f.dir.path() / name;
        // With the default name, a second call in one test replaces the first recording; pass
        // another name to keep both.
        base::fs::writeAtomically(file, AudioWAV::data(samples, rate, false));
        return file;
    }
    // Checks the error kind and that the message starts with `prefix`, so details after it, such
    // as a file name or a parser's reason, are free to vary. An exception of another type isn't
    // caught here and fails the test through the framework.
    template <class Call>
    static void expectError(StyleTTS2Error::Kind kind, const std::string& prefix, Call&& call) {
        try {
            call();
            FAIL() << "expected " << prefix;
        } catch (const StyleTTS2Error& e) {
            EXPECT_EQ(e.kind(), kind) << e.what();
            // rfind with position 0 can match only at the very start, which makes this a
            // starts-with test.
            EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
        }
    }

    testing::StyleTTS2HubFixture f;
    std::shared_ptr<base::CaptureLogSink> sink_ = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks_{{sink_}};
};

// The G2P model is read from the folder its assets were downloaded to: the
// caller's, while the default root under HOME stays empty.
TEST_F(StyleTTS2ManagerTest, SpeaksTextWithTheG2PModelOfTheCallersFolder) {
    auto manager = StyleTTS2Manager::downloadAndCreate(options());
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_FALSE(fs::exists(f.home() / ".cache" / "ossavin" / "Models" / "kokoro"));
    EXPECT_TRUE(sink_->contains("StyleTTS2 ready (compute units: all)"));
    const fs::path voice = reference(1.0);
    // "zap" is in no lexicon: the echo G2P model spells it back.
    const auto spoken = manager->synthesize("Hello zap", voice, 0.3f, 0.7f, 5);
    // The lexicon's "O" in "hello" is spoken as "oʊ", so text and hand-written IPA must reach the
    // stages as the same ids. Equal seeds and weights then make the samples comparable exactly.
    EXPECT_EQ(spoken, manager->synthesizeIpa("həlˈoʊ zap", voice, 0.3f, 0.7f, 5));
    EXPECT_FALSE(spoken.empty());
    // The three entry points form a chain: text becomes IPA, IPA becomes ids, ids go to the
    // stages. Feeding the ids by hand must give the samples of the longer routes.
    const auto ids = StyleTTS2TextCleaner::encode("həlˈoʊ zap", true);
    EXPECT_EQ(manager->synthesizeTokenIds(ids, voice, 0.3f, 0.7f, 5), spoken);
    const auto mel = manager->referenceMel(voice);
    EXPECT_EQ(mel.frames, 81);
    // A spectrogram computed once can stand in for the recording without changing a sample.
    EXPECT_EQ(manager->synthesizeTokenIds(ids, mel, 0.3f, 0.7f, 5), spoken);

    // Clearing first means any message seen afterwards comes from the second initialize(), which
    // must find everything ready and log nothing.
    sink_->clear();
    manager->initialize();
    EXPECT_TRUE(sink_->messages().empty());
}

// A G2P model the caller passes is the one the engine speaks with: nothing
// of the hub's G2P assets is fetched, and the scripted model spells every
// unknown word "ba".
TEST_F(StyleTTS2ManagerTest, SpeaksWithTheG2PModelTheCallerShares) {
    // `this->` is needed because the local variable hides the method of the same name inside its
    // own initializer.
    auto options = this->options();
    options.englishG2P = testing::baSpellingG2PModel(f.dir.path() / "shared-g2p");
    auto manager = StyleTTS2Manager::downloadAndCreate(options);
    // The shared model lives outside the base folder, so an encoder here could only have come from
    // the hub.
    EXPECT_FALSE(fs::exists(f.base() / "kokoro" / "G2PEncoder.mlmodelc"));
    const fs::path voice = reference(1.0);
    EXPECT_EQ(manager->synthesize("Hello zap", voice, 0.3f, 0.7f, 5),
              manager->synthesizeIpa("həlˈoʊ ba", voice, 0.3f, 0.7f, 5));
}

// Rebuilds by hand what the manager does with long text: chunk the phonemes, speak each chunk with
// the same voice and seed, and join the samples with nothing between them.
TEST_F(StyleTTS2ManagerTest, LongTextIsSpokenInChunksWithOneReferenceAndSeed) {
    auto manager = StyleTTS2Manager::downloadAndCreate(options());
    const fs::path voice = reference(0.5);
    std::string text, phonemes;
    for (int i = 0; i < 40; ++i) {
        text += "hello world, ";
        phonemes += std::string(i ? " " : "") + "həlˈoʊ wˈɜːld ,";
    }
    // Each round adds 15 graphemes plus a separating space, so 40 rounds give 40 x 16 - 1 = 639,
    // more than two chunks of 255 can hold. The limit is 255 and not 256 because encoding adds one
    // id, and 256 is the largest bucket.
    const auto chunks = PhonemeChunker::chunk(phonemes, 255);
    ASSERT_GE(chunks.size(), 3u);
    std::vector<float> expected;
    for (const auto& chunk : chunks) {
        EXPECT_LE(base::text::graphemeCount(chunk), 255u);
        const auto piece = manager->synthesizeIpa(chunk, voice, 0.3f, 0.7f, 77);
        expected.insert(expected.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(manager->synthesize(text, voice, 0.3f, 0.7f, 77), expected);
    // An IPA string is never chunked: 300 symbols make 301 ids.
    expectError(StyleTTS2Error::Kind::noBucketAvailable, "No StyleTTS2 token-axis bucket fits 301 tokens",
                [&] { manager->synthesizeIpa(std::string(300, 'a'), voice); });
}

TEST_F(StyleTTS2ManagerTest, NotReadyManagersRefuseAndCleanupIsReversible) {
    // Constructing a manager directly doesn't initialize it, unlike downloadAndCreate(). Calling
    // cleanup() at this point must be harmless.
    StyleTTS2Manager manager(options());
    manager.cleanup();
    // The file doesn't exist, so these calls also show that readiness is checked before the
    // recording is opened; otherwise an audio error would surface instead.
    const fs::path missing = f.dir.path() / "nowhere.wav";
    const std::vector<std::int32_t> ids{0, 1};
    const auto notReady = StyleTTS2Error::Kind::notInitialized;
    const std::string text = "StyleTTS2 manager has not been initialized.";
    expectError(notReady, text, [&] { manager.synthesize("hello", missing); });
    expectError(notReady, text, [&] { manager.synthesizeIpa("a", missing); });
    expectError(notReady, text, [&] { manager.synthesizeTokenIds(ids, missing); });
    expectError(notReady, text, [&] { manager.referenceMel(missing); });

    manager.initialize();
    const fs::path voice = reference(0.2);
    const auto before = manager.synthesizeIpa("kæt", voice);
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    expectError(notReady, text, [&] { manager.synthesizeIpa("kæt", voice); });
    manager.initialize();
    // Both calls use the default weights and seed, so equality holds only while those defaults are
    // fixed and reloading restores the same models.
    EXPECT_EQ(manager.synthesizeIpa("kæt", voice), before);
}

TEST_F(StyleTTS2ManagerTest, ReferenceRecordingsAreReadUpToTheirLimit) {
    auto manager = StyleTTS2Manager::downloadAndCreate(options());
    // 40 s at 48 kHz: only the first 30 s are read, giving the frames of 30 s at 24 kHz.
    const auto mel = manager->referenceMel(reference(40.0, 48000, "long.wav"));
    // 30 x 24000 / 300 + 1 = 2401 frames; without the limit, 40 s would give 3201.
    EXPECT_EQ(mel.frames, 30 * 24000 / 300 + 1);
    EXPECT_EQ(mel.mel.size(), 80u * static_cast<std::size_t>(mel.frames));
    EXPECT_EQ(manager->referenceMel(reference(12.0)).frames, 12 * 24000 / 300 + 1);

    const fs::path junk = f.dir.path() / "junk.wav";
    base::fs::writeAtomically(junk, std::string_view("not audio at all"));
    expectError(StyleTTS2Error::Kind::unsupportedReferenceAudio,
                "StyleTTS2 reference audio could not be loaded: ", [&] { manager->synthesizeIpa("kæt", junk); });
}

TEST_F(StyleTTS2ManagerTest, AnUnusableLexiconLeavesAReadyManagerWithAWarning) {
    // The swap must come before the manager is created, since that is when the lexicon is
    // downloaded. The replacement is valid JSON, but both of its maps are empty.
    f.hub.replaceFile(testing::kKokoroRepo, "main", "us_lexicon_cache.json",
                      test_support::bytesFile(R"({"lower": {}, "caseSensitive": {}})", "\"v2\""));
    auto manager = StyleTTS2Manager::downloadAndCreate(options());
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_TRUE(sink_->contains("Lexicon cache load failed ("));
    // Every word now goes to the G2P model.
    const fs::path voice = reference(0.3);
    // The echo model spells "cat" as the letters c, a, t, while the usual lexicon would give
    // "kæt"; a match therefore shows that the lexicon is out of play.
    EXPECT_EQ(manager->synthesize("cat", voice), manager->synthesizeIpa("cat", voice));
}

TEST_F(StyleTTS2ManagerTest, StoreAndDownloadErrorsPassThroughUnchanged) {
    f.hub.removeFile(testing::kKokoroRepo, "main", "us_lexicon_cache.json");
    // Constructed directly so that the object survives the failed initialize() and its state can
    // be checked.
    StyleTTS2Manager noLexicon(options());
    expectError(StyleTTS2Error::Kind::downloadFailed,
                "StyleTTS2 download failed: us_lexicon_cache.json: ", [&] { noLexicon.initialize(); });
    EXPECT_FALSE(noLexicon.isAvailable());

    auto opts = options();
    // The lexicon is still absent from the folder after the first failure, so an offline manager
    // has no way to complete its assets. The expected prefix stops before the file name.
    opts.location.context.offline = true;
    StyleTTS2Manager manager(opts);
    expectError(StyleTTS2Error::Kind::downloadFailed, "StyleTTS2 download failed: ", [&] { manager.initialize(); });
    EXPECT_FALSE(manager.isAvailable());
}

}  // namespace
}  // namespace ossavin
