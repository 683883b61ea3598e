// The manager end to end over scripted stages, a lexicon file and the test
// G2P model: text in, WAV out; the front-end routing per variant.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/log/capture_log_sink.h"
#include "../g2p_fixture.h"
#include "../japanese/japanese_fixture.h"
#include "../mandarin/mandarin_fixture.h"
#include "kokoro_fixture.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_manager.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"
#include "support/common/temp_dir.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using testing::KokoroScript;

// An offline models folder with the variant's repository, the shared G2P
// model and, when asked, the English lexicon.
struct KokoroSetup : testing::KokoroCache {
    // Everything is written before a manager exists, and the repository comes first because the
    // other voice packs are copies of its af_heart.bin. Since all packs have the same bytes, the
    // expected samples do not depend on the voice a variant picks.
    explicit KokoroSetup(RoveruZedVariant variant = RoveruZedVariant::english, const KokoroScript& script = {},
                         bool lexicon = true) {
        const fs::path repo = repoOf(variant);
        testing::writeKokoroRepository(repo, script);
        // Japanese and Mandarin look for their voices in a "voices" subfolder, not beside the
        // stage bundles.
        if (variant == RoveruZedVariant::japanese) {
            fs::create_directories(repo / "voices");
            fs::copy_file(repo / "af_heart.bin", repo / "voices" / "jf_alpha.bin");
        }
        if (variant == RoveruZedVariant::mandarin) {
            fs::create_directories(repo / "voices");
            fs::copy_file(repo / "af_heart.bin", repo / "voices" / "zf_001.bin");
            // This bundle holds nothing but its description file. The Mandarin test below still
            // expects the front end to report g2pw=off.
            fs::create_directories(repo / "g2pw" / "g2pw.mlmodelc");
            std::ofstream(repo / "g2pw" / "g2pw.mlmodelc" / "coremldata.bin") << "description";
        }
        // Copied for every variant, because Spanish and French share the English repository and
        // tests open it under those variants as well.
        for (const char* voice : {"ef_dora.bin", "ff_siwis.bin"}) fs::copy_file(repo / "af_heart.bin", repo / voice);
        testing::writeG2PFolder(models / "kokoro");
        // The streams do not create folders, so writeG2PFolder must already have made both
        // bundles. The file is added because a bundle without coremldata.bin counts as incomplete.
        for (const char* bundle : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"})
            std::ofstream(models / "kokoro" / bundle / "coremldata.bin") << "description";
        // The phonemes are chosen to be recognizable: "two" gives "hh", which spelling the letters
        // would not, and "Dee" is found only through the case-sensitive table.
        if (lexicon)
            std::ofstream(models / "kokoro" / "us_lexicon_cache.json")
                << R"({"lower": {"bad": ["b", "a", "d"], "cafe": ["c", "a", "f", "e"], "two": ["h", "h"]},
                      "caseSensitive": {"Dee": ["d", "e", "e"]}})";
    }

    // The variant is independent of the one the setup was built for, so an English setup can be
    // opened as Spanish or French. The offline context turns each missing asset into an error or a
    // fallback instead of a download.
    RoveruZedManagerOptions options(RoveruZedVariant variant = RoveruZedVariant::english) const {
        RoveruZedManagerOptions options;
        options.variant = variant;
        options.directory = models;
        options.context = testing::offlineContext(dir.path(), log);
        G2PModelOptions g2p;
        g2p.folder = models / "kokoro";
        // Created once per call and shared with the manager; a test may replace it before building
        // the manager.
        options.englishG2P = std::make_shared<G2PModel>(g2p);
        return options;
    }

    // Points at the same folder, context and log as options(), for tests that build a store
    // themselves. Messages of the store and of a manager therefore land in one log.
    RoveruZedModelStoreOptions storeOptions(RoveruZedVariant variant) const {
        RoveruZedModelStoreOptions store;
        store.variant = variant;
        store.directory = models;
        store.context = testing::offlineContext(dir.path(), log);
        return store;
    }
};

// Filled field by field and not laid over the bytes, so its own layout and padding do not matter;
// only the field widths must match the copies in headerOf.
struct WavHeader {
    std::uint16_t format, channels, bits;
    std::uint32_t rate, dataBytes;
};

// Reads the fixed offsets of the plain 44-byte PCM header: format at 20, channels at 22, rate at
// 24, bits at 34 and data size at 40. The caller must pass at least 44 bytes, and the copies
// assume a little-endian machine, as WAV numbers are stored that way.
WavHeader headerOf(const std::vector<std::uint8_t>& wav) {
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 12), "WAVE");
    WavHeader h{};
    std::memcpy(&h.format, wav.data() + 20, 2);
    std::memcpy(&h.channels, wav.data() + 22, 2);
    std::memcpy(&h.rate, wav.data() + 24, 4);
    std::memcpy(&h.bits, wav.data() + 34, 2);
    std::memcpy(&h.dataBytes, wav.data() + 40, 4);
    return h;
}

// Samples are 16-bit mono and start right after the 44-byte header, so sample 1 is at byte 46. The
// index is not checked; copying avoids an unaligned read.
std::int16_t sampleAt(const std::vector<std::uint8_t>& wav, std::size_t i) {
    std::int16_t v;
    std::memcpy(&v, wav.data() + 44 + 2 * i, 2);
    return v;
}

// Follows one sentence from normalization to the bytes of the file. In the last check the row is
// 16 because style rows count from zero: 17 phonemes use row 17 - 1.
TEST(RoveruZedManager, EnglishTextBecomesAWavOfTheExpectedLength) {
    KokoroScript script;
    script.samplesPerFrame = 6;  // 2 frames per token
    KokoroSetup setup(RoveruZedVariant::english, script);
    RoveruZedManager manager(setup.options());
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());

    const auto detailed = manager.synthesizeDetailed("Bad cafe, 2 Dee.");
    EXPECT_EQ(detailed.normalizedText, "Bad cafe, two Dee.");
    // "two" becomes "hh" and "Dee" becomes "dee" through the lexicon, while spaces and punctuation
    // pass through and count as symbols.
    EXPECT_EQ(detailed.phonemes, "bad cafe, hh dee.");
    // 17 symbols the vocabulary knows and the two boundary ids.
    EXPECT_EQ(detailed.inputIds.size(), 19u);

    const auto wav = manager.synthesize("Bad cafe, 2 Dee.");
    const auto header = headerOf(wav);
    EXPECT_EQ(header.format, 1);
    EXPECT_EQ(header.channels, 1);
    EXPECT_EQ(header.bits, 16);
    EXPECT_EQ(header.rate, 24000u);
    // 19 ids, 2 frames each, 6 samples per frame and 2 bytes per sample make 456 bytes, so the
    // whole file has 500.
    EXPECT_EQ(header.dataBytes, 19u * 2u * 6u * 2u);
    EXPECT_EQ(wav.size(), 44u + header.dataBytes);
    // The first frame is the boundary id 0 with the style row of 17 phonemes.
    EXPECT_EQ(sampleAt(wav, 0),
              static_cast<std::int16_t>(testing::expectedFrameValue(0, 16, script.audioScale) * 32767.0f));
}

// A scale of 1 or -1 pushes every frame far beyond full scale. The negative limit is -32767 and
// not -32768, because the value is clamped to -1 first and then multiplied by 32767.
TEST(RoveruZedManager, WavSamplesAreClampedToFullScale) {
    struct Case {
        float scale;
        std::int16_t sample;
    };
    for (const auto c : {Case{1.0f, 32767}, Case{-1.0f, -32767}}) {
        KokoroScript script;
        script.audioScale = c.scale;  // every frame is at least 2 in size
        KokoroSetup setup(RoveruZedVariant::english, script);
        RoveruZedManager manager(setup.options());
        // There is no initialize() before this call: the manager loads what it needs on first use.
        const auto wav = manager.synthesizeFromPhonemes("ab");
        // "ab" and the two boundary ids are 4 tokens; with 2 frames, 4 samples and 2 bytes each
        // that is 64 bytes, or the 32 samples the loop reads. The ASSERT keeps the loop inside the
        // buffer.
        ASSERT_EQ(headerOf(wav).dataBytes, 4u * 2u * 4u * 2u);
        for (std::size_t i = 0; i < 32; ++i) ASSERT_EQ(sampleAt(wav, i), c.sample) << i;
    }
}

TEST(RoveruZedManager, PhonemeInputLimitsAndVoices) {
    KokoroScript script;
    // One frame per token and one sample per frame make the number of samples equal the number of
    // ids, which keeps the longest input cheap and easy to check.
    script.durations = std::vector<float>(testing::kKokoroVocabularySize, 1.0f);
    script.samplesPerFrame = 1;
    KokoroSetup setup(RoveruZedVariant::english, script);
    RoveruZedManager manager(setup.options());
    try {
        manager.synthesizeFromPhonemes(std::string(511, 'a'));
        ADD_FAILURE() << "no error";
    } catch (const RoveruZedError& error) {
        EXPECT_EQ(error.kind(), RoveruZedError::Kind::phonemeSequenceTooLong);
        EXPECT_STREQ(error.what(), "RoveruZed phoneme sequence has 511 characters (max 510).");
    }
    // The limit is inclusive: 510 characters pass, and the two boundary ids bring the input to
    // 512.
    const auto full = manager.synthesizeFromPhonemesDetailed(std::string(510, 'a'));
    EXPECT_EQ(full.inputIds.size(), 512u);
    EXPECT_EQ(full.samples.size(), 512u);
    // A phoneme string skips the text front end, so there is no normalized text to report.
    EXPECT_FALSE(full.normalizedText);
    EXPECT_EQ(full.phonemes, std::string(510, 'a'));
    // Scalars the vocabulary lacks are dropped.
    EXPECT_EQ(manager.synthesizeFromPhonemesDetailed("a?z").inputIds, (std::vector<std::int32_t>{0, 1, 0}));

    // An unknown name is accepted here without an error. The failure comes with the first
    // synthesis that has to load the voice.
    manager.setDefaultVoice("af_nobody");
    try {
        manager.synthesizeFromPhonemes("ab");
        ADD_FAILURE() << "no error";
    } catch (const RoveruZedError& error) {
        EXPECT_EQ(error.kind(), RoveruZedError::Kind::voiceNotFound);
    }
    // A voice given with the call wins over the unusable default, so the manager still works after
    // the error above.
    EXPECT_NO_THROW(manager.synthesizeFromPhonemes("ab", std::string("af_heart")));
    EXPECT_THROW(manager.synthesizeFromPhonemes("ab", std::string("af_heart"), 0.0f), RoveruZedError);
}

TEST(RoveruZedManager, CleanupUnloadsAndTheNextCallLoadsAgain) {
    KokoroSetup setup;
    RoveruZedManager manager(setup.options());
    // Names a voice to be loaded together with the stages.
    manager.initialize({"af_heart"});
    ASSERT_TRUE(manager.isAvailable());
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    // No second initialize() is needed after cleanup(). Four tokens of 2 frames with 4 samples
    // each give 32 samples, and the manager counts as available again afterwards.
    EXPECT_EQ(manager.synthesizeFromPhonemesDetailed("ab").samples.size(), 4u * 2u * 4u);
    EXPECT_TRUE(manager.isAvailable());
}

// A missing lexicon is not fatal: it is logged, and words fall through to the neural model. Custom
// entries still take precedence over that model.
TEST(RoveruZedManager, EnglishOverridesAndAMissingLexicon) {
    KokoroSetup setup(RoveruZedVariant::english, {}, /*lexicon=*/false);
    RoveruZedManager manager(setup.options());
    // Without the lexicon file (offline, so it cannot be fetched) every word
    // goes to the neural model, which spells the test words letter by letter.
    EXPECT_EQ(manager.phonemes("bad cafe"), "bad cafe");
    EXPECT_TRUE(setup.log->contains("English lexicon cache unavailable"));
    // Set after the first conversion, so it must reach a front end already in use. "hag" could not
    // come from spelling "cafe", while "bad" has no entry and stays as it was.
    manager.setEnglishCustomLexicon({{"cafe", "hag"}});
    EXPECT_EQ(manager.phonemes("bad cafe"), "bad hag");
}

// The G2P model the caller passes is the one words outside the lexicon go
// to: here a scripted one in a folder of its own that spells every word "ba".
TEST(RoveruZedManager, EnglishWordsGoToTheG2PModelTheCallerShares) {
    KokoroSetup setup;
    auto options = setup.options();
    // Replaces the model that options() supplied. That one would spell "zap" by its letters, so
    // the "ba" below can only come from this one.
    options.englishG2P = testing::baSpellingG2PModel(setup.dir.path() / "shared-g2p");
    RoveruZedManager manager(options);
    manager.initialize();
    // "bad" is in the lexicon and never reaches the model; only "zap" does.
    EXPECT_EQ(manager.phonemes("bad zap"), "bad ba");
}

// A front end of another library, as the Spanish one plugs in.
class SpellingFrontEnd : public RoveruZedLanguageFrontEnd {
public:
    // Only "1" is changed, so a test can see that the normalized text is what reaches phonemize:
    // "1" becomes "uno" and then "ab".
    std::string normalize(const std::string& text) const override { return text == "1" ? "uno" : text; }
    // Any other text gives only a space and punctuation. The manager must treat that as having no
    // phonemes, although the string is not empty.
    std::string phonemize(const std::string& text) const override { return text == "uno" ? "ab" : " ,."; }
};

TEST(RoveruZedManager, LanguageFrontEndsPlugInByVariant) {
    KokoroSetup setup;
    auto options = setup.options(RoveruZedVariant::spanish);
    int built = 0;
    // The factory captures the counter and the setup by reference, so both must outlive the
    // manager that keeps it.
    options.frontEnds[RoveruZedVariant::spanish] = [&](const RoveruZedFrontEndRequest& request) {
        ++built;
        EXPECT_EQ(request.repoDirectory, setup.models / "kokoro-82m-coreml" / "ANE");
        return std::make_shared<SpellingFrontEnd>();
    };
    RoveruZedManager manager(options);
    manager.initialize();
    // The front end is built during initialize(), and the same count after two conversions shows
    // that it is kept and reused.
    EXPECT_EQ(built, 1);
    const auto result = manager.synthesizeDetailed("1");
    EXPECT_EQ(result.normalizedText, "uno");
    EXPECT_EQ(result.phonemes, "ab");
    try {
        manager.phonemes("2");
        ADD_FAILURE() << "no error";
    } catch (const RoveruZedError& error) {
        // The message quotes the caller's input, so the text that produced nothing can be
        // identified.
        EXPECT_STREQ(error.what(), "RoveruZed input processing failed: G2P produced no phonemes for '2'.");
    }
    EXPECT_EQ(built, 1);

    // Without a factory the variant still speaks phoneme strings.
    auto withoutFrontEnds = setup.options(RoveruZedVariant::french);
    // The default options already contain factories for the built-in front ends, so the map must
    // be emptied to get a variant without one.
    withoutFrontEnds.frontEnds.clear();
    RoveruZedManager french(withoutFrontEnds);
    EXPECT_NO_THROW(french.initialize());
    EXPECT_THROW(french.phonemes("bonjour"), RoveruZedError);
    EXPECT_EQ(french.synthesizeFromPhonemesDetailed("ab").phonemes, "ab");
}

// Text that already is phonemes must not be converted again. The Japanese check accepts IPA
// letters, apostrophes and guillemets, and refuses digits, kana and the empty string.
TEST(RoveruZedManager, JapaneseAndMandarinPhonemeStringsPassThrough) {
    struct Case {
        const char* text;
        bool phonemes;
    };
    for (const auto c : {Case{"ko\u0272\u0268t\u0255iwa", true}, Case{"don't \u00ABa\u00BB", true}, Case{"ko2", false},
                         Case{"", false}, Case{"\u3053\u3093", false}})
        EXPECT_EQ(RoveruZedManager::looksLikePrecomputedJapaneseIPA(c.text), c.phonemes) << c.text;

    KokoroSetup setup(RoveruZedVariant::mandarin);
    RoveruZedManager mandarin(setup.options(RoveruZedVariant::mandarin));
    // This setup has no Mandarin dictionaries. The arrows mark the string as phonemes, so it comes
    // back unchanged, and the unset normalized text shows that the front end was skipped.
    const auto front = mandarin.resolveFrontend("ni\u2193 hao\u2193");
    EXPECT_FALSE(front.normalizedText);
    EXPECT_EQ(front.phonemes, "ni\u2193 hao\u2193");
}

TEST(RoveruZedModelStore, FrontEndsOfAnotherLanguageAreRefusedWithTheirLanguagesName) {
    KokoroSetup setup(RoveruZedVariant::mandarin);
    // Both stores look at a folder prepared for Mandarin only. That does not matter, because the
    // expected errors are about the language and not about missing files.
    RoveruZedModelStore english(setup.storeOptions(RoveruZedVariant::english));
    RoveruZedModelStore mandarin(setup.storeOptions(RoveruZedVariant::mandarin));
    // Mandarin has an accessor of its own, while the other languages go through languageFrontEnd
    // with the variant as argument. Both ways must refuse in the same wording.
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[&] { english.mandarinG2PPipeline(); }, "Mandarin G2P requested on a non-mandarin store"},
        {[&] { mandarin.languageFrontEnd(RoveruZedVariant::japanese); },
         "Japanese G2P requested on a non-japanese store"},
        {[&] { english.languageFrontEnd(RoveruZedVariant::french); }, "French G2P requested on a non-french store"},
        {[&] { mandarin.languageFrontEnd(RoveruZedVariant::spanish); }, "Spanish G2P requested on a non-spanish store"},
    };
    for (const auto& [call, text] : cases) {
        try {
            call();
            // Reached only when a call returns normally; the text then tells which refusal did not
            // happen.
            ADD_FAILURE() << text;
        } catch (const RoveruZedError& error) {
            EXPECT_EQ(std::string(error.what()), std::string("RoveruZed input processing failed: ") + text);
        }
    }
}

// The Spanish exceptions come from any store, and the Spanish front end
// reads the same lexicon its store serves.
TEST(RoveruZedModelStore, SpanishLexiconFromAStoreOfAnyVariant) {
    KokoroSetup setup;
    auto options = setup.storeOptions(RoveruZedVariant::english);
    // An hour is far longer than the test runs, so the pause can end only through cleanup() and
    // never by the clock.
    options.spanishLexiconRetry = std::chrono::seconds(3600);
    RoveruZedModelStore store(options);

    // Missing: the empty lexicon, one warning, no second try during the pause.
    EXPECT_TRUE(store.spanishLexicon()->lower.empty());
    EXPECT_TRUE(store.spanishLexicon()->lower.empty());
    // Two lookups but one warning: the second was answered during the pause without another try.
    EXPECT_EQ(setup.log->messages(base::LogLevel::warning).size(), 1u);
    EXPECT_TRUE(setup.log->contains("Spanish lexicon unavailable ("));

    // Present: read after cleanup has ended the pause, and kept.
    std::ofstream(setup.models / "kokoro" / "es_lexicon_cache.json") << R"({"lower": {"hola": ["x", "a"]}})";
    // The file exists by now, yet the result is still empty, because the pause is not cut short
    // when the file appears.
    EXPECT_TRUE(store.spanishLexicon()->lower.empty());
    store.cleanup();
    // The phoneme list of an entry is joined into one string, so "x" and "a" become "xa".
    EXPECT_EQ(store.spanishLexicon()->lower.at("hola"), "xa");
    EXPECT_TRUE(setup.log->contains("Loaded Spanish lexicon (1 exceptions)"));

    // A second setup with its own folder and log, so the loads counted below are those of the
    // Spanish manager alone.
    KokoroSetup spanishSetup(RoveruZedVariant::spanish);
    std::ofstream(spanishSetup.models / "kokoro" / "es_lexicon_cache.json") << R"({"lower": {"hola": ["x", "a"]}})";
    RoveruZedManager spanish(spanishSetup.options(RoveruZedVariant::spanish));
    EXPECT_EQ(spanish.store()->spanishLexicon()->lower.size(), 1u);
    // The rules alone would give "ola" with a stress mark, as the Spanish part of the last test
    // shows, so "xa" proves that the lexicon was used.
    EXPECT_EQ(spanish.phonemes("hola"), "xa");
    const auto loads = spanishSetup.log->messages(base::LogLevel::info);
    // One load for two users: the direct lookup through the store and the front end's own lookup
    // share the result.
    EXPECT_EQ(std::count_if(loads.begin(), loads.end(),
                            [](const std::string& line) { return line.find("Loaded Spanish lexicon") != line.npos; }),
              1);
}

TEST(RoveruZedManager, MandarinTextGoesThroughTheStoresFrontEnd) {
    KokoroSetup setup(RoveruZedVariant::mandarin);
    const fs::path g2p = setup.repoOf(RoveruZedVariant::mandarin) / "g2p";
    fs::create_directories(g2p);
    // One record for each character the test uses, written back to back. These are the seven
    // singles, and the file below holds the one phrase, that the log line reports.
    std::ofstream(g2p / "pinyin_single.bin", std::ios::binary)
        << testing::singlesRecord(0x4F60, {"n\u01D0"}) + testing::singlesRecord(0x597D, {"h\u01CEo"}) +
               testing::singlesRecord(0x5341, {"sh\u00ED"}) + testing::singlesRecord(0x4E8C, {"\u00E8r"}) +
               testing::singlesRecord(0x4E00, {"y\u012B"}) + testing::singlesRecord(0x70B9, {"di\u01CEn"}) +
               testing::singlesRecord(0x4E94, {"w\u01D4"});
    std::ofstream(g2p / "pinyin_phrases.bin", std::ios::binary)
        << testing::phrasesRecord("\u4F60\u597D", {"n\u01D0", "h\u01CEo"});
    RoveruZedManager manager(setup.options(RoveruZedVariant::mandarin));

    // The first conversion builds the front end, so the dictionaries had to be on disk before it
    // and the log is checked after it.
    const auto hello = manager.resolveFrontend("\u4F60\u597D");
    EXPECT_EQ(hello.normalizedText, "\u4F60\u597D");
    EXPECT_FALSE(hello.phonemes.empty());
    // Ideographs must be converted, unlike the phoneme strings that pass through unchanged.
    EXPECT_NE(hello.phonemes, "\u4F60\u597D");
    // Optional assets the offline cache lacks leave a dictionary-only front end.
    EXPECT_TRUE(setup.log->contains("Loaded Mandarin G2P (phrases=1, singles=7, jieba=false, g2pw=off)"));
    // Digits in text without ideographs become Chinese numerals for the converter.
    const auto twelve = manager.resolveFrontend("12");
    EXPECT_EQ(twelve.normalizedText, "\u5341\u4E8C");
    // The phonemes must equal those of the numerals written out, so the digits take no separate
    // path after normalization.
    EXPECT_EQ(twelve.phonemes, manager.phonemes("\u5341\u4E8C"));
    // The 一 of "1.5" is a digit and keeps tone 1; the word 一点 changes it.
    const auto decimal = manager.resolveFrontend("1.5");
    EXPECT_EQ(decimal.normalizedText, "\u4E00\u70B9\u4E94");
    // The digit keeps tone 1. The syllable after it has tone 3 in the dictionary but is written
    // with 2, because another third tone follows it.
    EXPECT_EQ(decimal.phonemes,
              "\u3127"
              "1\u3109\u8A00"
              "2\u3128"
              "3");
    // As a word, the first syllable changes from tone 1 to tone 4 before a third tone. The second
    // keeps its 3, as nothing follows it here.
    EXPECT_EQ(manager.phonemes("\u4E00\u70B9"),
              "\u3127"
              "4\u3109\u8A00"
              "3");
    // Overrides reach the front end already built.
    manager.setMandarinCustomLexicon(MandarinCustomLexicon::parse("\u4F60\u597D shi2 er4"));
    // The override gives the phrase the readings "shi2 er4", the same as those of the two
    // numerals, so both texts must now sound alike.
    EXPECT_EQ(manager.phonemes("\u4F60\u597D"), manager.phonemes("\u5341\u4E8C"));
    EXPECT_GT(manager.synthesizeDetailed("\u4F60\u597D").samples.size(), 0u);
}

// The front ends of the other libraries, as the default options build them:
// those of a manager making its own store, and those of a store made with its
// own default options and handed to a manager.
TEST(RoveruZedManager, JapaneseFrenchAndSpanishFrontEndsByDefault) {
    // Runs all three languages twice, because the default factories have to be present both when
    // the manager creates its store and when a store comes from outside.
    for (const bool ownStore : {true, false}) {
        SCOPED_TRACE(ownStore ? "the manager's own store" : "a store of default options");
        // Each block declares its setup before the manager, so the temporary folder and the log
        // outlive the manager that uses them.
        const auto managerOf = [ownStore](const KokoroSetup& setup, RoveruZedVariant variant) {
            auto options = setup.options(variant);
            if (!ownStore) options.modelStore = std::make_shared<RoveruZedModelStore>(setup.storeOptions(variant));
            return std::make_unique<RoveruZedManager>(std::move(options));
        };
        {
            SCOPED_TRACE("japanese");
            KokoroSetup setup(RoveruZedVariant::japanese);
            fs::create_directories(setup.repoOf(RoveruZedVariant::japanese) / "g2p");
            // The dictionary has to be in the repository's "g2p" folder before the first
            // conversion, which is when it is loaded.
            testing::writeMecabFolder(setup.repoOf(RoveruZedVariant::japanese) / "g2p", testing::standardFixture());
            const auto manager = managerOf(setup, RoveruZedVariant::japanese);
            const auto result = manager->synthesizeDetailed("\u304F\u308B\u307E\u3067");
            EXPECT_EQ(result.normalizedText, "\u304F\u308B\u307E\u3067");
            EXPECT_EQ(result.phonemes, "k\u026F\u027E\u026F made");
            EXPECT_TRUE(setup.log->contains("Loaded Japanese G2P (MeCab + Cutlet)"));
        }
        {
            SCOPED_TRACE("french");
            // An English setup is enough, because French uses the same repository and the setup
            // has already put ff_siwis.bin into it.
            KokoroSetup setup;
            std::ofstream(setup.models / "kokoro" / "fr_lexicon_cache.json")
                << R"({"lower": {"bonjour": ["b", "\u0254\u0303", "\u0292", "u", "\u0281"]}})";
            const auto manager = managerOf(setup, RoveruZedVariant::french);
            // The multilingual model the French rules fall back on is part of
            // the preparation: offline and missing, it fails it.
            EXPECT_THROW(manager->initialize(), std::exception);
            // Adds the files whose absence made the first attempt fail. A single "x" in each is
            // enough for initialize() to succeed, and the word spoken below is in the lexicon and
            // does not need the model.
            for (const char* bundle : {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"})
                for (const char* file : {"coremldata.bin", "model.mil", "metadata.json", "weights/weight.bin",
                                         "analytics/coremldata.bin"}) {
                    // Some names contain a subfolder, such as weights/weight.bin, so the parent of
                    // each file is created and not just the bundle.
                    fs::create_directories((setup.models / "kokoro" / bundle / file).parent_path());
                    std::ofstream(setup.models / "kokoro" / bundle / file) << "x";
                }
            // The same manager is used again, so a failed preparation must not leave it in a state
            // that prevents a later one.
            manager->initialize();
            EXPECT_TRUE(setup.log->contains("Loaded French G2P (1 lexicon entries)"));
            const auto result = manager->synthesizeDetailed("Bonjour.");
            EXPECT_EQ(result.normalizedText, "Bonjour.");
            // The lexicon entry has no stress mark; the front end puts one before the vowel of the
            // last syllable and keeps the full stop.
            EXPECT_EQ(result.phonemes, "b\u0254\u0303\u0292\u02C8u\u0281.");
        }
        {
            SCOPED_TRACE("spanish");
            KokoroSetup setup;
            const auto manager = managerOf(setup, RoveruZedVariant::spanish);
            const auto result = manager->synthesizeDetailed("Hola 2");
            EXPECT_EQ(result.normalizedText, "Hola dos");
            // These are the rules at work without a lexicon: the "h" is silent, and the "d" of
            // "dos" softens after the vowel that ends "Hola".
            EXPECT_EQ(result.phonemes, "\u02C8ola \u00F0\u02C8os");
            // Offline, the lexicon cannot be had: the rules alone, and one try per pause.
            manager->phonemes("Hola");
            // The second conversion falls within the pause after the failed try, so it adds no
            // further warning.
            EXPECT_EQ(setup.log->messages(base::LogLevel::warning).size(), 1u);
            EXPECT_TRUE(setup.log->contains("Spanish lexicon unavailable ("));
        }
    }
}

}  // namespace
}  // namespace ossavin
