// Generation on scripted programs: a conditioner that advances its position
// counters by the rows it takes, a flow LM whose end-of-speech logit is
// position - threshold and whose output repeats the position, a flow decoder
// that adds the noise to that output (so the noise reaches the audio), and a
// Mimi decoder whose audio is the latent plus a counter state that it hands
// back increased by one (so the state feedback shows in every frame).

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "base/concurrency/cancellation.h"
#include "base/fs/files.h"
#include "base/text/ascii.h"
#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/utf8.h"
#include "cancel_during_work.h"
#include "model_folder_links.h"
#include "ossavin/download/repo.h"
#include "ossavin/tts/pocket/pocket_tts_layer_keys.h"
#include "ossavin/tts/pocket/pocket_tts_manager.h"
#include "ossavin/tts/pocket/pocket_tts_model_store.h"
#include "ossavin/tts/pocket/pocket_tts_session.h"
#include "ossavin/tts/pocket/pocket_tts_state_engine.h"
#include "mlrt/array/half.h"
#include "ossavin/tts/pocket/pocket_tts_synthesizer.h"
#include "ossavin/tts/shared/split_mix64.h"
#include "pocket_fixture.h"
#include "support/common/temp_dir.h"
#include "support/hub_server/hub_server.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
namespace S = PocketTtsSynthesizer;

// The counter the Mimi decoder starts from when its initial state file is there.
constexpr float kMimiStart = 100.0f;

// A hub serving the english pack with the scripted programs for the gpu
// placement, and a store reading it.
struct ScriptedPack {
    // Declared first because the hub's folder and the paths below are built from it in declaration
    // order. It is also destroyed last, after the hub that serves files out of it.
    test_support::TempDir dir;
    test_support::HubServer hub;
    DownloadContext context;
    fs::path cache = dir.path() / "cache";
    fs::path source = dir.path() / "source";
    fs::path pack = source / "v2.1" / "english";

    // With the default of 1e9 the end-of-speech logit, position - threshold, stays far below zero
    // at each of the 512 cache positions, so by default no speech end is ever signalled. A null
    // mimiInitBytes leaves the Mimi state file out, and a string of the wrong length plants a
    // malformed one.
    explicit ScriptedPack(double eosPosition = 1e9, std::optional<std::string> mimiInitBytes = floatBytesOf(kMimiStart),
                          bool echo = false) {
        testing::writeRepository(source);
        testing::writeScriptedPipeline(pack, eosPosition, false, echo);
        testing::writeScriptedStatePipeline(pack, eosPosition);
        if (mimiInitBytes)
            testing::writeFile(pack / "constants_bin" / "mimi_init_state" / "attn0_offset.bin", *mimiInitBytes);
        hub.addLocalFolder(remotePath(Repo::pocketTts), "main", "", source.string());
        context.baseURL = hub.baseUrl();
        // Models and temporary files go below the test's own folder, so packs made by different
        // tests, or two packs in one test, share nothing on disk.
        context.modelsRoot = dir.path() / "models";
        context.temporaryDirectory = dir.path() / "tmp";
    }
    static std::string floatBytesOf(float value) { return testing::floatBytes({value}); }

    // Each call makes a separate store over the same cache folder, so a test can hold stores of
    // two placements side by side. The files are loaded before it returns, which lets a test
    // install a cancelled stop token afterwards without stopping the load.
    std::unique_ptr<PocketTtsModelStore> loadedStore(PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu) {
        auto store = std::make_unique<PocketTtsModelStore>(PocketTtsLanguage::english, cache, PocketTtsPrecision::fp16,
                                                           placement, PocketTtsComputeUnits::defaultUnits(), context);
        store->loadIfNeeded();
        return store;
    }
};

// A voice that takes no cache positions, and a cloned one of two frames.
PocketTtsVoiceData emptyVoice() { return {}; }
// 2048 values are two frames of 1024. The begin-of-voice row goes in front of them, so this voice
// takes 3 cache positions.
PocketTtsVoiceData clonedVoice() { return {std::vector<float>(2048, 0.5f), 2, std::nullopt}; }

std::vector<AudioFrame> drain(PocketTtsFrameStream& stream) {
    // If generation fails, the error leaves through next() and the frames gathered so far are
    // lost. A test that needs to know how many came before the error has to loop by itself.
    std::vector<AudioFrame> frames;
    while (auto frame = stream.next()) frames.push_back(std::move(*frame));
    return frames;
}

std::vector<float> concatenated(const std::vector<AudioFrame>& frames) {
    std::vector<float> samples;
    for (const auto& frame : frames) samples.insert(samples.end(), frame.samples.begin(), frame.samples.end());
    return samples;
}

// Returns a fixed text when nothing is thrown, so a test can compare with the exact message or
// merely ask for something other than "no error". Other exception types pass through and fail the
// test, and the error's kind is not looked at.
std::string processingMessage(const std::function<void()>& run) {
    try {
        run();
    } catch (const PocketTTSError& error) {
        return error.payload();
    }
    return "no error";
}

// ---- Noise -----------------------------------------------------------------

TEST(PocketTtsSeededRNG, FollowsXoshiroSeededBySplitMix) {
    PocketTtsSeededRNG rng(0);
    // With seed 0 the SplitMix counter after k steps is k * g, so the four state words are the
    // mixes of g, 2g, 3g and 4g. The first and the last are checked.
    const std::uint64_t g = SplitMix64::kIncrement;
    EXPECT_EQ(rng.state()[0], SplitMix64::mix(g));
    EXPECT_EQ(rng.state()[3], SplitMix64::mix(4 * g));
    // Read before the draw, because next() computes its output from the old second word and then
    // changes the state.
    const std::uint64_t s1 = rng.state()[1];
    EXPECT_EQ(rng.next(), std::rotl(s1 * 5, 7) * 9);
    // Reference output of xoshiro256** for this state: the second value.
    PocketTtsSeededRNG again(0);
    // Steps past the first output, so that both generators stand before their second one.
    again.next();
    EXPECT_EQ(rng.next(), again.next());
}

TEST(PocketTtsSeededRNG, NoiseAdvancesTheSameForEveryTemperature) {
    // Equal seeds start both generators in the same state, so a later difference can only come
    // from how many draws each call used.
    PocketTtsSeededRNG cold(7), warm(7);
    const auto zero = cold.gaussianNoise(0.0f);
    const auto noise = warm.gaussianNoise(0.7f);
    for (float value : zero) EXPECT_EQ(value, 0.0f);
    // A temperature of zero must still use up its draws. If it returned early, the next raw
    // outputs would differ here, and so would the noise of later frames between runs that differ
    // only in temperature.
    EXPECT_EQ(cold.next(), warm.next());
    float largest = 0;
    for (float value : noise) largest = std::max(largest, std::abs(value));
    EXPECT_GT(largest, 0.0f);
    // The spread grows with the square root of the temperature, not with the temperature itself:
    // sqrt(0.7) is about 0.837, which puts the limit near 12.1.
    EXPECT_LT(largest, 14.5f * std::sqrt(0.7f));
}

TEST(PocketTtsSeededRNG, BoundedDrawRejectsTheBiasedLowRange) {
    // Bound 3: 2^32 mod 3 = 1, so a low word of the product below 1 is
    // redrawn. Whatever the seed, draws stay below the bound.
    PocketTtsSeededRNG rng(42);
    // A thousand draws make it likely that each residue comes up. Only the upper limit is checked,
    // as the value is unsigned.
    for (int i = 0; i < 1000; ++i) EXPECT_LT(rng.nextBelow(3), 3u);
}

// ---- Text ------------------------------------------------------------------

TEST(PocketTtsText, TokenBudgetFollowsTheVoice) {
    // One position is kept back for generation: 512 - 0 - 1 = 511, 512 - 200 - 1 = 311 and 512 -
    // 510 - 1 = 1. At 511 nothing is left, which is an error instead of a budget of zero.
    EXPECT_EQ(S::effectiveMaxTokensPerChunk(512, 0), 511);
    EXPECT_EQ(S::effectiveMaxTokensPerChunk(512, 200), 311);
    EXPECT_EQ(S::effectiveMaxTokensPerChunk(512, 510), 1);
    EXPECT_EQ(processingMessage([] { S::effectiveMaxTokensPerChunk(512, 511); }),
              "PocketTTS voice conditioning uses 511 of 512 cache positions, leaving too little room for generation");
    // Both arguments are wrong here, and the message shows that the token limit is checked before
    // the voice position.
    EXPECT_EQ(processingMessage([] { S::effectiveMaxTokensPerChunk(0, -1); }),
              "PocketTTS maxTokensPerChunk must be greater than zero");
    EXPECT_EQ(processingMessage([] { S::effectiveMaxTokensPerChunk(5, -1); }),
              "PocketTTS voice cache position cannot be negative");
    // A prompt of 125 frames takes 126 positions because of its begin-of-voice row. Without a
    // voice that row is not counted either, so the position is 0.
    EXPECT_EQ(S::voiceCachePosition({std::vector<float>(125 * 1024), 125, std::nullopt}), 126);
    EXPECT_EQ(S::voiceCachePosition(emptyVoice()), 0);
}

TEST(PocketTtsText, NormalizationAndEstimates) {
    // The flag marks text that continues a sentence: it gets no capital, no padding and no added
    // period, and its tail is 1 even for two words. Otherwise fewer than five words, the empty
    // text included, bring eight leading spaces and a tail of 3, while six words bring neither.
    // The last case folds curly quotes and joins runs of white space.
    const struct {
        const char* text;
        bool mid;
        const char* expected;
        int framesAfterEos;
    } cases[] = {
        {"hello, world", false, "        Hello, world.", 3},
        {"hello, world", true, "hello, world", 1},
        {"the quick brown fox jumps over;", false, "The quick brown fox jumps over.", 1},
        {"", false, "        ", 3},
        {"  \u201Cquoted\u201D\n\n text  ", true, "\"quoted\" text", 1},
    };
    for (const auto& c : cases) {
        const auto result = S::normalizeText(c.text, c.mid, PocketTtsLanguage::english);
        EXPECT_EQ(result.text, c.expected) << c.text;
        EXPECT_EQ(result.framesAfterEos, c.framesAfterEos) << c.text;
    }
    // The figures fit 25 + 6.25 frames per word, rounded up: four words give 50, and ten give
    // 87.5, so 88.
    EXPECT_EQ(S::estimateRequiredCacheFrames(""), 25);
    EXPECT_EQ(S::estimateRequiredCacheFrames("a b c d"), 50);
    EXPECT_EQ(S::estimateRequiredCacheFrames("a b c d e f g h i j"), 88);
    // The figures fit 12.5 frames for each of the words plus two, cut to a whole number: no words
    // give 25, one gives 37.5, so 37, and four give 75.
    EXPECT_EQ(S::estimateMaxFrames(""), 25);
    EXPECT_EQ(S::estimateMaxFrames("one"), 37);
    EXPECT_EQ(S::estimateMaxFrames("a b c d"), 75);
}

TEST(PocketTtsText, SentencesAndClauses) {
    using V = std::vector<std::string>;
    // Two periods here end no sentence: the one after a known abbreviation and the one with a
    // digit behind it.
    EXPECT_EQ(S::splitSentences("Dr. Smith paid 3.5 dollars. He left!", PocketTtsLanguage::english),
              (V{"Dr. Smith paid 3.5 dollars.", "He left!"}));
    EXPECT_EQ(S::splitSentences("J. Doe wrote it.", PocketTtsLanguage::english), (V{"J. Doe wrote it."}));
    // Abbreviations belong to a language. "Mme." is held together in French, while the English
    // rule below treats the same period as a sentence end.
    EXPECT_EQ(S::splitSentences("Mme. Dupont est là. Il part.", PocketTtsLanguage::french24L),
              (V{"Mme. Dupont est là.", "Il part."}));
    EXPECT_EQ(S::splitSentences("Mme. Dupont est là.", PocketTtsLanguage::english), (V{"Mme.", "Dupont est là."}));
    // The comma inside 1,000 is no place to cut, whereas the one followed by a space is, and it
    // stays with the clause it closes.
    EXPECT_EQ(S::splitAtClauseBoundaries("It costs 1,000 dollars, roughly"), (V{"It costs 1,000 dollars,", "roughly"}));
    // In French the guillemets become straight quotes and the no-break space a plain one. English
    // text keeps its guillemets.
    EXPECT_EQ(S::cleanText("\u00ABoui\u00BB\u00A0non", PocketTtsLanguage::french24L), "\"oui\" non");
    EXPECT_EQ(S::cleanText("\u00ABoui\u00BB", PocketTtsLanguage::english), "\u00ABoui\u00BB");
}

// Sentence splitting as its rule reads, looking again at the whole sentence
// so far at every period.
std::vector<std::string> splitRescanning(std::string_view value, const std::set<std::string>& known) {
    // Works on graphemes, not bytes or scalars, so that "e" with a combining accent counts as one
    // character when a lone letter is looked for below.
    const auto characters = base::text::graphemes(value);
    const auto trim = [](std::string_view s) {
        return base::text::trimmed(s, base::text::CharacterSet::whitespaces());
    };
    std::vector<std::string> sentences;
    std::string buffer;
    const auto flush = [&] {
        // A buffer of white space alone gives no sentence, so spaces after the last terminator
        // leave nothing behind.
        if (auto sentence = trim(buffer); !sentence.empty()) sentences.push_back(std::move(sentence));
        buffer.clear();
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        buffer += characters[i];
        // Each terminator is looked at by itself. In "Hi.." the first period closes "Hi." and the
        // second becomes a sentence of its own, and "?" and "!" end a sentence whatever stands
        // around them.
        if (characters[i] != "." && characters[i] != "!" && characters[i] != "?") continue;
        if (characters[i] == ".") {
            // The period was appended just now and is not white space, so the trimmed text is
            // never empty and its last byte is that period, which makes pop_back valid.
            std::string head = trim(buffer);
            head.pop_back();
            std::vector<std::string> words;
            // Only the space separates words, so in "x\tDr." the last word is "x\tDr", which is no
            // known abbreviation. Dropping empty pieces makes "Dr ." still end in the word "Dr".
            for (const auto piece : base::text::splitDroppingEmpty(head, ' ')) words.emplace_back(piece);
            // There are no words when the period is the first visible character. The head is then
            // empty, matches none of the exceptions for abbreviations or initials, and the period
            // stands as a sentence unless a digit follows.
            const std::string last = words.empty() ? head : words.back();
            const auto lastCharacters = base::text::graphemes(last);
            // One grapheme is not enough, its first scalar must be an uppercase letter: "J." and
            // "É." are initials, while "x." ends a sentence. The length test comes first, so an
            // empty word is never an initial.
            const bool initial =
                lastCharacters.size() == 1 && base::text::generalCategory(base::text::firstScalar(last).value_or(0)) ==
                                                  base::text::GeneralCategory::uppercaseLetter;
            // Only the character after the period counts, so "x.3" is held together just like
            // "2.3". A period at the very end of the text has no such character and cannot be a
            // decimal point.
            const bool decimal = i + 1 < characters.size() &&
                                 base::text::isNumber(base::text::firstScalar(characters[i + 1]).value_or(0));
            // Leaves the buffer as it is, so the sentence goes on growing and is split into words
            // again at its next period. That repetition makes this version plain to read but
            // quadratic on long texts.
            if (known.contains(base::text::lowercased(last)) || initial || decimal) continue;
        }
        flush();
    }
    // Hands over the rest of a text that ends without a terminator or on a period that was passed
    // over.
    flush();
    return sentences;
}

TEST(PocketTtsText, SplitsSentencesAsTheRescanningRuleDoes) {
    // Texts drawn from pieces that exercise every branch: abbreviations,
    // initials, decimals, spaces before a period, a sentence-initial period.
    const std::vector<std::string> pieces{"Dr", "mr", "J", "x",  "word", "3", ".",      ".",
                                          ".",  " ",  " ", "\t", "!",    "?", "\u00C9", "e\u0301"};
    // The standard fixes the numbers mt19937 gives for a seed, and the plain modulo below avoids
    // the distributions, whose results differ between libraries. A failing trial therefore comes
    // back the same everywhere.
    std::mt19937 random(11);
    for (int trial = 0; trial < 500; ++trial) {
        std::string text;
        // The length is drawn once, from 0 to 29 pieces, so empty texts are tried as well. Periods
        // and spaces are listed more than once to make them frequent.
        for (std::size_t i = 0, n = random() % 30; i < n; ++i) text += pieces[random() % pieces.size()];
        // The set below is a second copy of the English abbreviations. A change to the splitter's
        // own list that touches the pieces used here has to be made in both places.
        EXPECT_EQ(S::splitSentences(text, PocketTtsLanguage::english),
                  splitRescanning(
                      text, {"dr",  "mr",   "mrs",  "ms",   "prof", "sr",     "jr",   "st",  "vs",  "etc", "inc", "ltd",
                             "co",  "corp", "dept", "univ", "govt", "approx", "avg",  "est", "gen", "gov", "hon", "sgt",
                             "cpl", "pvt",  "capt", "lt",   "col",  "maj",    "cmdr", "adm", "rev", "sen", "rep"}))
            << text;
    }
}

TEST(PocketTtsText, SplitsLongTextsInOnePass) {
    // Every period here ends no sentence (decimals, initials): rescanning the
    // sentence at each one took minutes at this length.
    const std::size_t length = 256 * 1024;
    std::string decimals;
    while (decimals.size() < length) decimals += "1.";
    // The loop leaves "1." at the end, whose period would close the sentence. A last digit turns
    // that one into a decimal point too.
    decimals += "1";
    EXPECT_EQ(S::splitSentences(decimals, PocketTtsLanguage::english), std::vector<std::string>{decimals});
    std::string initials;
    while (initials.size() < length) initials += "A. ";
    // Only this last period ends a sentence. The text then neither begins nor ends with a space,
    // so trimming changes nothing and the result must equal the input.
    initials += "end.";
    EXPECT_EQ(S::splitSentences(initials, PocketTtsLanguage::english), std::vector<std::string>{initials});
}

TEST(PocketTtsText, SentenceSplittingStopsWhenItsTaskIsCancelled) {
    // The stop is requested before the call, so even two short sentences must notice it. The
    // splitter gets no token as an argument and finds it through the scope.
    std::stop_source stop;
    stop.request_stop();
    const base::StopTokenScope scope(stop.get_token());
    EXPECT_THROW(S::splitSentences("One. Two.", PocketTtsLanguage::english), base::CancellationError);
}

struct ChunkingTest : ::testing::Test {
    // Must come before the constants, which are read straight from this pack's folder without a
    // store or a download.
    ScriptedPack pack;
    PocketTtsConstantsBundle constants = PocketTtsConstantsLoader::load(pack.pack);
};

// The fixture's tokenizer drops "A" and "."; a text of under five words
// gets eight padding spaces, so it costs 8 + words tokens, a longer one
// one token per word.
TEST_F(ChunkingTest, LongSentencesSplitAndContinuationsNeverMergeWithSentenceStarts) {
    // The fields are the tokenizer, the token limit, the voice's cache position if there is one,
    // and the language.
    const S::ChunkBudget tight{constants.tokenizer, 6, std::nullopt, PocketTtsLanguage::english};
    // The first word costs 8 + 1 = 9 tokens, over the limit of 6, but a single word cannot be cut,
    // so it stands alone. Continuations get no padding, so six words fit in the next chunk and
    // "a." is left. It would fit with the following sentence, 1 + 5 = 6, yet the two stay apart
    // because one is a continuation and the other a sentence start.
    const auto chunks = S::chunkTextWithMetadata("a a a a a a a a. a a a a a.", tight, 50);
    const std::vector<S::TextChunk> expected{{"a", false}, {"a a a a a a", true}, {"a.", true}, {"a a a a a.", false}};
    EXPECT_EQ(chunks, expected);
    // A blank text still gives one chunk, an empty one, instead of an empty list.
    EXPECT_EQ(S::chunkTextWithMetadata("   ", tight, 50), (std::vector<S::TextChunk>{{"", false}}));
}

// Text with no sentence or clause end to cut at, in which every word
// tokenizes its run again (128 KiB of it is read for over half a second), a
// mebibyte of quotes to fold, and short sentences, each tokenized as the
// chunks are merged: chunking stops soon after a cancel that comes while it
// runs.
TEST_F(ChunkingTest, StopsSoonAfterACancelOnALongText) {
    const S::ChunkBudget budget{constants.tokenizer, 50, std::nullopt, PocketTtsLanguage::english};
    for (const auto& [piece, bytes] :
         {std::pair<std::string_view, std::size_t>{"a ", 1u << 17}, {"\u2018\u2019", 1u << 20}, {"a. ", 1u << 16}}) {
        // Built outside the timed call, so that only the chunking itself has to react to the
        // cancel.
        std::string text;
        while (text.size() < bytes) text += piece;
        SCOPED_TRACE(piece);
        testing::expectStopsSoonAfterACancel([&] { (void)S::chunkTextWithMetadata(text, budget, 50); });
    }
}

TEST_F(ChunkingTest, WordSplitMovesALoneLastWordWhenBothFit) {
    // The moved pair costs 8 + 2 = 10 tokens with its padding, within the limit of 12, which is
    // what allows the repair.
    const S::ChunkBudget budget{constants.tokenizer, 12, std::nullopt, PocketTtsLanguage::english};
    // Greedy packing gives twelve words and one; the repair moves one over.
    EXPECT_EQ(S::splitAtWordBoundaries("a a a a a a a a a a a a a", budget),
              (std::vector<std::string>{"a a a a a a a a a a a", "a a"}));
    // No word fits a limit of one token, since even a single word costs 9. Each still gets its own
    // piece, so the split always moves on, and no word is moved away from a piece that has only
    // one.
    const S::ChunkBudget one{constants.tokenizer, 1, std::nullopt, PocketTtsLanguage::english};
    EXPECT_EQ(S::splitAtWordBoundaries("a a", one), (std::vector<std::string>{"a", "a"}));
}

TEST_F(ChunkingTest, TheVoiceCachePositionTightensTheFitTest) {
    // Ten tokens fit the budget; with a voice at 420 the cache needs
    // 10 + 420 + 88 frames > 512, while each five-word sentence needs 482.
    const S::ChunkBudget roomy{constants.tokenizer, 50, std::nullopt, PocketTtsLanguage::english};
    // The estimate for ten words is 87.5, rounded up to 88, which makes 518. For five words it is
    // 56.25, rounded up to 57, so 5 + 420 + 57 = 482. Only the voice position differs from the
    // budget above.
    const S::ChunkBudget crowded{constants.tokenizer, 50, 420, PocketTtsLanguage::english};
    EXPECT_EQ(S::chunkTextWithMetadata("a a a a a. a a a a a.", roomy, 50).size(), 1u);
    EXPECT_EQ(S::chunkTextWithMetadata("a a a a a. a a a a a.", crowded, 50).size(), 2u);
}

// ---- KV cache ----------------------------------------------------------------

TEST(PocketTtsKVCache, CapacityAndPositions) {
    // Position and request together may reach 512 but not pass it, so a full cache still accepts a
    // request for nothing. The refused pairs below are one too many from either side and a
    // negative value in each argument.
    EXPECT_NO_THROW(S::validateKVCacheCapacity(511, 1));
    EXPECT_NO_THROW(S::validateKVCacheCapacity(512, 0));
    for (auto [position, extra] : {std::pair{512, 1}, {0, 513}, {0, -1}, {-1, 0}})
        EXPECT_EQ(processingMessage([&] { S::validateKVCacheCapacity(position, extra); }),
                  "PocketTTS KV cache capacity exceeded: position " + std::to_string(position) + ", requested " +
                      std::to_string(extra) + " additional position(s), capacity 512");

    // Without the split, keys and values share one array per layer. The leading 2 of the shape
    // tells them apart, and 16 * 64 gives the 1024 values of one position.
    auto state = S::emptyKVCacheState(2, false);
    EXPECT_FALSE(state.vCaches);
    EXPECT_EQ(state.caches[0].shape(), (mlrt::Shape{2, 1, 512, 16, 64}));
    state.positions[0].setValue(0, 7.0);
    // Counters are compared after the fraction is dropped, so 7.0 and 7.9 agree on 7, while the
    // 8.0 set further down does not.
    state.positions[1].setValue(0, 7.9);
    EXPECT_EQ(S::kvCachePosition(state), 7);
    state.positions[1].setValue(0, 8.0);
    EXPECT_EQ(processingMessage([&] { S::kvCachePosition(state); }),
              "PocketTTS KV cache layer positions are inconsistent");
    // A counter that is not a number is refused, not converted.
    for (auto& counter : state.positions) counter.setValue(0, std::nan(""));
    // Converting NaN to an integer is undefined in C++, so the counter has to be checked before
    // the cast.
    EXPECT_NE(processingMessage([&] { S::kvCachePosition(state); }), "no error");
}

TEST(PocketTtsKVCache, SnapshotFillsTheStartOfBothBlocksAndIsChecked) {
    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = 2;
    for (int layer = 0; layer < 2; ++layer) {
        // A layer holds its keys and then its values, each of 2 positions by 1024, which makes
        // 4096 numbers.
        std::vector<float> values(2 * 2 * 1024);
        // Counting from 1 keeps each copied number different from the zeros that fill the rest of
        // the cache.
        for (std::size_t j = 0; j < values.size(); ++j) values[j] = float(j + 1);
        // The offset of 200 differs from the 2 stored positions on purpose: the counter must come
        // from the offset, not from the length.
        snapshot.layers.push_back({values, 200});
    }
    for (bool split : {false, true}) {
        const auto state = S::kvCacheStateFromSnapshot(snapshot, 2, split);
        EXPECT_EQ(S::kvCachePosition(state), 200);
        const auto& keys = state.caches[1];
        const auto& values = split ? (*state.vCaches)[1] : state.caches[1];
        // In the shared array the values begin after the keys of all 512 positions, at 524288. In
        // the split form they have an array of their own and begin at 0.
        const std::int64_t valueStart = split ? 0 : 512 * 1024;
        EXPECT_EQ(keys.value(2047), 2048.0);
        // The first number after the copied keys. The snapshot's values follow its keys directly,
        // so copying the layer in one piece would leave 2049 here instead of zero.
        EXPECT_EQ(keys.value(2048), 0.0);
        EXPECT_EQ(values.value(valueStart), 2049.0);
        EXPECT_EQ(values.value(valueStart + 2048), 0.0);
        const auto copy = S::cloneKVCacheState(state);
        // With shared storage a write into one state would show in the other, and a state kept to
        // start from again would be spoilt by the first use of its copy.
        EXPECT_FALSE(copy.caches[1].sharesStorageWith(state.caches[1]));
        EXPECT_EQ(copy.caches[1].value(5), 6.0);
    }
    auto bad = snapshot;
    bad.cacheSeqLen = 513;
    EXPECT_EQ(processingMessage([&] { S::kvCacheStateFromSnapshot(bad, 2, false); }),
              "voice snapshot seqLen 513 exceeds model capacity 512");
    bad = snapshot;
    // The bad offset sits in the second layer, so a check of the first layer alone would miss it.
    bad.layers[1].offset = 600;
    EXPECT_NE(processingMessage([&] { S::kvCacheStateFromSnapshot(bad, 2, false); }), "no error");
    EXPECT_EQ(processingMessage([&] { S::kvCacheStateFromSnapshot(snapshot, 3, false); }),
              "voice snapshot layer count 2 != model layer count 3");
}

TEST(PocketTtsRanges, OutsideSizesAreRefusedBeforeTheyAreRead) {
    S::Conditioner conditioner;
    // The conditioner has names for one layer but no model loaded, so each refusal has to come
    // before a model would be run.
    conditioner.stepKeys.cacheKeys = {"c0"};
    conditioner.stepKeys.positionKeys = {"p0"};
    const std::optional<std::vector<float>> bos(std::vector<float>(1024, 0.25f));
    // A vocabulary of one piece is enough to build a tokenizer. The embedding table beside it
    // stays empty, so even token 0 has no row to read.
    const std::string model = testing::sentencePieceModel({{"a", -1}});
    PocketTtsConstantsBundle constants{
        {},
        {},
        SentencePieceTokenizer(std::span(reinterpret_cast<const std::uint8_t*>(model.data()), model.size())),
        std::nullopt};
    const std::pair<std::function<void()>, std::string> cases[] = {
        // A prompt shorter than its length says.
        {[&] {
             // Two frames need 2048 values and only 1024 are given.
             S::prefillVoice({std::vector<float>(1024), 2, std::nullopt}, bos, conditioner);
         },
         "PocketTTS voice prompt holds fewer values than its length says"},
        // A begin-of-voice vector of the wrong width.
        {[&] {
             // The prompt has the right size this time, so only the begin-of-voice vector can be
             // at fault.
             S::prefillVoice({std::vector<float>(1024), 1, std::nullopt}, std::vector<float>(1023), conditioner);
         },
         "bos_before_voice has 1023 floats, expected 1024"},
        {[&] { S::createConditioningToken(std::vector<float>(1024), 1, 1024); },
         "PocketTTS conditioning token lies outside its values"},
        {[&] { S::createSequenceFromLatent(std::vector<float>(31)); }, "PocketTTS latent holds fewer than 32 values"},
        {[&] { S::createBosEmbedding(std::vector<float>(3)); }, "PocketTTS bos embedding holds fewer than 32 values"},
        {[&] { S::embedTokens(std::vector<int>{0}, constants); }, "PocketTTS text embedding table is empty"},
        // Layer keys naming more layers than the state has.
        {[&] {
             mlrt::DictionaryFeatureProvider inputs;
             // The state is made for one layer while keys for two are asked for.
             S::addCacheInputs(inputs, S::emptyKVCacheState(1, false), 2);
         },
         "PocketTTS KV cache state has fewer layers than the model"},
    };
    for (const auto& [run, message] : cases) EXPECT_EQ(processingMessage(run), message);
}

// ---- Generation on the scripted pack -------------------------------------

TEST(PocketTtsGeneration, EndOfSpeechStopsAfterItsTailAndTheNoiseReachesTheAudio) {
    // Text "a" becomes eight spaces and "A." (framesAfterEos 3). With the
    // empty voice the prefill ends at its token count; the end-of-speech logit
    // is exactly the threshold three steps later, which does not end speech,
    // and above it at step 4.
    ScriptedPack probe;
    // This first pack only serves to count the tokens. The threshold is written into the scripted
    // models when a pack is built, so the count must be known before the real one is made.
    const auto constants = PocketTtsConstantsLoader::load(probe.pack);
    const auto normalized = S::normalizeText("a", false, PocketTtsLanguage::english);
    const auto tokens = std::int64_t(constants.tokenizer.encode(normalized.text).size());
    // The first frame is made at position tokens, so the logit of step n is n - 3: exactly 0 at
    // step 3 and 1 at step 4.
    ScriptedPack pack(double(tokens + 3));
    auto store = pack.loadedStore();
    S::StreamOptions options;
    options.seed = 11;
    auto stream = S::synthesizeStreaming("a", emptyVoice(), *store, options);
    const auto frames = drain(stream);
    // EOS at step 4, tail 3 + 2: frames 0 to 8.
    ASSERT_EQ(frames.size(), 9u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].frameIndex, std::int64_t(i));
        EXPECT_EQ(frames[i].chunkIndex, 0);
        EXPECT_EQ(frames[i].chunkCount, 1);
        // A single stream over the cache models leaves the utterance index unset. Sessions number
        // their texts.
        EXPECT_FALSE(frames[i].utteranceIndex);
    }
    // Sample k of frame f = noise[k % 32] + position / 64 + 100 + f.
    PocketTtsSeededRNG rng(11);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        // One draw of 32 values per frame, in frame order and also for the frames of the tail. A
        // draw too many or too few would shift all later frames.
        const auto noise = rng.gaussianNoise(options.temperature);
        const float position = float(tokens + std::int64_t(f));
        // Sample 33 shows that the 32 latent values repeat along the frame, and 1919 is the last
        // of its 1920 samples.
        for (std::size_t k : {std::size_t(0), std::size_t(33), std::size_t(1919)})
            EXPECT_FLOAT_EQ(frames[f].samples[k], noise[k % 32] + position / 64 + kMimiStart + float(f)) << f;
    }
}

TEST(PocketTtsGeneration, TheProgramsReceiveTheVoiceTheTextAndEachFramesLatent) {
    // The conditioner sees the begin-of-voice row, the voice's frames and the
    // text's embedding rows (each call's rows numbered from 1); the flow LM
    // sees bos_emb first, then the latent of the frame before.
    ScriptedPack probe;
    const auto constants = PocketTtsConstantsLoader::load(probe.pack);
    const auto normalized = S::normalizeText("a a", false, PocketTtsLanguage::english);
    const auto ids = constants.tokenizer.encode(normalized.text);
    ASSERT_NE(std::count(ids.begin(), ids.end(), 2), 0);  // rows other than the first are read
    const auto voice = clonedVoice();
    double conditioned = 0;
    // The conditioner's sum weighs each row by its number. These three rows give 1024 * (1 * 0.25
    // + 2 * 0.5 + 3 * 0.5) = 2816, and a different order would give another sum.
    for (std::size_t row = 0; row < 3; ++row) conditioned += double(row + 1) * 1024 * (row == 0 ? 0.25 : 0.5);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ASSERT_LT(ids[i], 3);
        // The fixture's embedding row for token id holds 0.5 + 0.25 * id throughout. The weight
        // starts again from 1 because the text goes in by a call of its own.
        conditioned += double(i + 1) * 1024 * (0.5 + 0.25 * ids[i]);
    }
    // The begin-of-voice row and the voice's two frames take the first 3 positions, and the text
    // follows.
    const auto start = std::int64_t(3 + ids.size());
    // The last argument makes the scripted programs add what they were given to their output. The
    // threshold is again 3 past the start, hence nine frames as in the test before.
    ScriptedPack pack(double(start + 3), ScriptedPack::floatBytesOf(kMimiStart), true);
    auto store = pack.loadedStore();
    S::StreamOptions options;
    options.seed = 4;
    auto stream = S::synthesizeStreaming("a a", voice, *store, options);
    const auto frames = drain(stream);
    ASSERT_EQ(frames.size(), 9u);
    PocketTtsSeededRNG rng(4);
    double seen = 15.5 / 1024;  // the mean of bos_emb, 0 .. 31
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const auto noise = rng.gaussianNoise(options.temperature);
        // Position, everything conditioned and the latent fed in for this frame. A wrong input to
        // any of the programs changes this sum and so the audio.
        const double hidden = double(start + std::int64_t(f)) / 64 + conditioned + seen;
        double latentSum = 0;
        for (std::size_t k = 0; k < 32; ++k) {
            // The conditioned part alone is above 2816, where single precision carries visible
            // rounding, so the comparison allows a small difference.
            EXPECT_NEAR(frames[f].samples[k], noise[k] + hidden + kMimiStart + double(f), 0.02) << f << " " << k;
            latentSum += noise[k] + hidden;
        }
        // The next frame receives this frame's latent with its noise included, scaled as bos_emb
        // was: the mean over 32 values, divided by 1024. It must change only after this frame has
        // been checked.
        seen = latentSum / 32 / 1024;
    }
}

TEST(PocketTtsGeneration, AConditionerWithoutBatchesTakesEveryRowInTurn) {
    // A loaded store always conditions in batches; a conditioner of one row
    // per call gets the begin-of-voice row, the voice's frames and the text's
    // rows one by one, each at the next position.
    test_support::TempDir dir;
    testing::writeTokenConditioner(dir.path() / "cond_step.mlmodelc");
    // Only the step model and its keys are filled in, which is what leads the prefill down the
    // path of one row per call.
    S::Conditioner conditioner;
    conditioner.stepModel = mlrt::Model::load(dir.path() / "cond_step.mlmodelc");
    conditioner.stepKeys = PocketTtsLayerKeys::discover(conditioner.stepModel->description(),
                                                        PocketTtsLayerKeys::ModelKind::conditioner, 6, "cond_step");
    const std::vector<std::vector<float>> text{std::vector<float>(1024, 1.0f), std::vector<float>(1024, 2.0f)};
    const auto state = S::prefillKVCache(clonedVoice(), text, std::vector<float>(1024, 0.25f), conditioner);
    // One begin-of-voice row, two voice frames and two text rows.
    EXPECT_EQ(S::kvCachePosition(state), 5);
    const double rows[] = {0.25, 0.5, 0.5, 1.0, 2.0};
    double expected = 0;
    // Each row is weighted by its position plus one: 1024 * (0.25 + 1 + 1.5 + 4 + 10) = 17152. A
    // row that is left out, repeated or out of turn changes the sum.
    for (int p = 0; p < 5; ++p) expected += 1024 * rows[p] * (p + 1);
    EXPECT_EQ(state.caches[0].value(std::int64_t{0}), expected);
}

TEST(PocketTtsGeneration, BatchAndStreamGiveTheSameSamplesForOneSeed) {
    ScriptedPack pack;
    auto store = pack.loadedStore();
    S::StreamOptions options;
    options.seed = 5;
    options.maxTokensPerChunk = 3;  // several chunks
    const std::string text = "a a. a.";
    auto stream = S::synthesizeStreaming(text, clonedVoice(), *store, options);
    const auto frames = drain(stream);
    ASSERT_FALSE(frames.empty());
    // Makes sure that the text really was cut, so that the comparison below also covers the
    // passage from one chunk to the next.
    EXPECT_GT(frames.back().chunkIndex, 0);
    // The same seed starts the noise afresh, and the store has just served a stream. Equal samples
    // therefore also show that the stream left nothing behind in it.
    const auto batch = S::synthesize(text, clonedVoice(), *store, options, false);
    EXPECT_EQ(batch.frameCount, std::int64_t(frames.size()));
    EXPECT_EQ(batch.samples, concatenated(frames));
    // The pack's threshold of 1e9 is never reached, so there is no step to report.
    EXPECT_FALSE(batch.eosStep);
    // A WAV header of 44 bytes, then two bytes for each sample.
    EXPECT_EQ(batch.audio.size(), 44 + 2 * batch.samples.size());
    options.seed = 6;
    EXPECT_NE(S::synthesize(text, clonedVoice(), *store, options, false).samples, batch.samples);
}

TEST(PocketTtsGeneration, ExhaustingTheCacheEndsTheStreamWithAnError) {
    // A cloned voice of 500 frames leaves 11 positions: effective budget 10
    // tokens, and no end of speech is ever scripted.
    ScriptedPack pack;
    auto store = pack.loadedStore();
    // With the begin-of-voice row the voice takes 501 positions, so the token budget is 512 - 501
    // - 1 = 10. The text "a" costs 9 with its padding and passes the check at the start, so the
    // cache runs out only during generation.
    const PocketTtsVoiceData voice{std::vector<float>(500 * 1024, 0.1f), 500, std::nullopt};
    S::StreamOptions options;
    options.seed = 1;
    auto stream = S::synthesizeStreaming("a", voice, *store, options);
    std::size_t count = 0;
    try {
        while (stream.next()) ++count;
        ADD_FAILURE() << "no error";
    } catch (const PocketTTSError& error) {
        // The rest of the message gives positions, so only its fixed beginning is compared.
        EXPECT_TRUE(error.payload().starts_with(
            "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended at position"))
            << error.payload();
    }
    // Frames made before the cache ran out must reach the consumer first. The error ends the
    // stream and does not replace it.
    EXPECT_GT(count, 0u);
}

TEST(PocketTtsGeneration, TemperatureMustBeFiniteAndNotNegative) {
    ScriptedPack pack;
    auto store = pack.loadedStore();
    PocketTtsManager manager("alba", PocketTtsLanguage::english, pack.cache, PocketTtsPrecision::fp16,
                             PocketTtsModelPlacement::gpu, PocketTtsComputeUnits::defaultUnits(), pack.context);
    // Without this the manager's entries would fail for not being initialised, and the temperature
    // would never be looked at.
    manager.initialize();
    // NaN compares false with everything, so a plain test for values below zero would let it
    // through. Infinity passes such a test as well.
    for (float temperature : {-0.1f, std::nanf(""), INFINITY}) {
        S::StreamOptions options;
        options.temperature = temperature;
        PocketTtsManager::Request request;
        request.temperature = temperature;
        // Each public way into generation is tried. The streams and sessions are dropped without a
        // frame being read, so the refusal has to come from the call itself and not from the first
        // frame.
        const std::function<void()> entries[] = {
            [&] { (void)S::synthesizeStreaming("a", emptyVoice(), *store, options); },
            [&] { (void)S::synthesize("a", emptyVoice(), *store, options, false); },
            [&] { (void)S::synthesize("a", std::string("alba"), *store, options, false); },
            [&] {
                (void)PocketTtsSession::make(emptyVoice(), *store, {temperature, 1});
            },
            [&] { (void)manager.synthesize("a", emptyVoice(), request); },
            [&] { (void)manager.synthesizeStreaming("a", std::optional<std::string>(), request); },
            [&] { (void)manager.makeSession(emptyVoice(), temperature, 1); },
            [&] { manager.synthesizeToFile("a", pack.dir.path() / "out.wav", std::nullopt, request); },
        };
        for (const auto& entry : entries)
            EXPECT_EQ(processingMessage(entry), "PocketTTS temperature must be a finite number of at least zero");
    }
    // The refusal comes before the output file is created.
    EXPECT_FALSE(fs::exists(pack.dir.path() / "out.wav"));
}

TEST(PocketTtsGeneration, CancelledBatchThrowsInsteadOfReturningPartAudio) {
    ScriptedPack pack;
    auto store = pack.loadedStore();
    std::stop_source source;
    source.request_stop();
    // Set up only after the store has loaded, so that the cancel meets the synthesis and not the
    // loading.
    base::StopTokenScope scope(source.get_token());
    S::StreamOptions options;
    options.seed = 3;
    EXPECT_THROW(S::synthesize("a a a", emptyVoice(), *store, options, false), base::CancellationError);
}

TEST(PocketTtsFrameQueue, AFullQueueMakesTheProducerWaitUntilTheConsumerTakesOrLeaves) {
    PocketTtsFrameQueue queue(2);
    std::atomic<int> pushed = 0;
    std::thread producer([&] {
        for (int i = 0; i < 3; ++i)
            if (queue.push(AudioFrame{{}, i, 0, 0, std::nullopt})) ++pushed;
    });
    // Gives the producer time to fill both places and to run into the third push. Without the wait
    // the count below could be read too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(pushed.load(), 2);
    // Taking the oldest frame frees one place. The third push can then finish, which the join
    // below depends on.
    EXPECT_EQ(queue.next()->frameIndex, 0);
    producer.join();
    EXPECT_EQ(pushed.load(), 3);

    // A consumer that leaves wakes a waiting producer, whose frame is dropped.
    std::atomic<bool> accepted = true;
    // Frames 1 and 2 still fill the queue, so this push has to wait. The flag starts as true, so a
    // false at the end can only come from push.
    std::thread blocked([&] { accepted = queue.push(AudioFrame{}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    queue.cancel();
    blocked.join();
    EXPECT_FALSE(accepted.load());
    EXPECT_TRUE(queue.consumerGone());
}

TEST(PocketTtsFrameQueue, TheFinishingErrorIsThrownOnceAndOutlivesTheProducersHandler) {
    // The producer hands the error over from inside its catch handler and
    // leaves the handler only once the consumer has read the error and let
    // go of its own copy. The relaxed flag between them orders nothing for
    // ThreadSanitizer, so if the error ended with the handler, on the
    // producer's thread, it would report the consumer's read as a race.
    struct Failure : std::exception {
        // A hundred characters do not fit the small buffer inside the usual string types, so the
        // text lies in memory of its own that is freed with the exception.
        std::string detail = std::string(100, 'x');
    };
    PocketTtsFrameQueue queue(1);
    std::atomic<bool> read = false;
    std::thread producer([&] {
        try {
            throw Failure{};
        } catch (...) {
            // The exception_ptr shares ownership of the exception, so the object can outlast this
            // handler.
            queue.finish(std::current_exception());
            while (!read.load(std::memory_order_relaxed)) std::this_thread::yield();
        }
    });
    try {
        (void)queue.next();
        ADD_FAILURE() << "no error";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.detail, std::string(100, 'x'));
    }
    // The error has been delivered, so a further call reports a plain end of the stream and does
    // not throw again.
    EXPECT_FALSE(queue.next().has_value());
    // Set only after the catch block has ended and the consumer's hold on the error is gone. It
    // must come before the join, since the producer spins until it sees the flag.
    read.store(true, std::memory_order_relaxed);
    producer.join();
}

TEST(PocketTtsGeneration, DroppingAStreamStopsItsGenerator) {
    ScriptedPack pack;
    auto store = pack.loadedStore();
    S::StreamOptions options;
    options.seed = 3;
    // With a single place the generator has to wait as soon as one frame is left unread.
    options.frameQueueCapacity = 1;
    auto stream = std::make_unique<PocketTtsFrameStream>(
        S::synthesizeStreaming("a a a a a a a a a a a a", emptyVoice(), *store, options));
    // Reading one frame shows that the generator is running before the stream is dropped.
    ASSERT_TRUE(stream->next());
    stream.reset();  // joins the generator, which waits on the full queue
    // Getting here is the result: a generator that was not woken would leave the test hanging in
    // the line above.
    SUCCEED();
}

TEST(PocketTtsMimi, InitialStateFileMustHaveTheTensorsSize) {
    // Three bytes cannot hold the tensor's one float of four. The length is passed explicitly, and
    // loading the store does not yet read this file.
    ScriptedPack pack(1e9, std::string("\x01\x02\x03", 3));
    auto store = pack.loadedStore();
    const std::string message =
        processingMessage([&] { (void)S::loadMimiInitialState(store->repoDir(), store->mimiDecoderKeys()); });
    // The message has to name the file, so that a user can tell which part of the pack is damaged.
    EXPECT_NE(message.find("attn0_offset.bin"), std::string::npos) << message;
    ScriptedPack missing(1e9, std::nullopt);
    auto other = missing.loadedStore();
    const auto state = S::loadMimiInitialState(other->repoDir(), other->mimiDecoderKeys());
    // A missing state file is no error: the tensor then starts at zero, not at the 100 the fixture
    // would have written.
    EXPECT_EQ(state.tensors.at("attn0_offset").value(0), 0.0);
}

TEST(PocketTtsMimi, InitialStateIsReadThroughLinksOnlyInsideThePack) {
    ScriptedPack pack;
    // Loaded first, so that the pack's folder exists locally before links are put into it.
    auto store = pack.loadedStore();
    tts_testing::expectLinksOnlyInside(
        store->repoDir(), "constants_bin/mimi_init_state", pack.dir.path() / "elsewhere",
        [&] { (void)S::loadMimiInitialState(store->repoDir(), store->mimiDecoderKeys()); });
}

// ---- Sessions -----------------------------------------------------------------

TEST(PocketTtsSession, TextsInPiecesBecomeUtterancesInOrder) {
    ScriptedPack pack;
    auto store = pack.loadedStore();
    auto session = PocketTtsSession::make(clonedVoice(), *store, {0.7f, 9});
    EXPECT_EQ(session->voiceCachePosition(), 3);
    // 512 - 3 - 1: the voice's positions and the one kept for generation are taken off.
    EXPECT_EQ(session->maxTokensPerChunk(), 508);
    session->enqueue("a a");
    // A text of white space alone makes no utterance and uses up no number, so the next text gets
    // index 1.
    session->enqueue(" \n ");
    session->enqueue("a a a.");
    session->finish();
    // Text that comes after finish() is ignored without an error. The loop below ends because the
    // session knows that nothing more will follow.
    session->enqueue("dropped");
    std::vector<AudioFrame> frames;
    while (auto frame = session->nextFrame()) frames.push_back(std::move(*frame));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().utteranceIndex, 0);
    EXPECT_EQ(frames.back().utteranceIndex, 1);
    // The Mimi counter runs on across texts: frame n carries 100 + n.
    for (std::size_t n = 0; n < frames.size(); ++n) {
        // Noise and position / 64, at most 8, lie on top of the counter, so the limits are wide.
        // They still catch a counter that goes back to 100 when the second text begins.
        EXPECT_GE(frames[n].samples[0], kMimiStart + float(n) - 20.0f);
        EXPECT_LE(frames[n].samples[0], kMimiStart + float(n) + 30.0f);
    }
    // The same texts through one stream each give the same first utterance
    // for the same seed.
    S::StreamOptions options;
    // The same seed as the session's. The temperature stays at its default, which has to equal the
    // session's 0.7 for the samples to agree.
    options.seed = 9;
    auto stream = S::synthesizeStreaming("a a", clonedVoice(), *store, options);
    const auto alone = drain(stream);
    ASSERT_LE(alone.size(), frames.size());
    for (std::size_t n = 0; n < alone.size(); ++n) EXPECT_EQ(alone[n].samples, frames[n].samples) << n;
}

TEST(PocketTtsSession, DroppingTheSessionWhileItWaitsForTextEndsIt) {
    ScriptedPack pack;
    auto store = pack.loadedStore();
    auto session = PocketTtsSession::make(emptyVoice(), *store, {0.7f, 1});
    session.reset();  // must not wait forever for text
    auto other = PocketTtsSession::make(emptyVoice(), *store, {0.7f, 1});
    // After a cancel, new text is not spoken and nextFrame() returns at once with nothing instead
    // of waiting.
    other->cancel();
    other->enqueue("a");
    EXPECT_FALSE(other->nextFrame());
}

// ---- Stateful models ---------------------------------------------------------

TEST(PocketTtsStateful, SpeaksTheSameFramesAsTheCacheModelsAndRestoresTheVoiceEveryChunk) {
    // Without end of speech both roads draw the same noise; the scripted
    // state adds (k_cache0 - 2) to every latent, which is 0 only when every
    // chunk starts from the voice's captured state.
    ScriptedPack pack;
    auto cacheStore = pack.loadedStore();
    auto stateStore = pack.loadedStore(PocketTtsModelPlacement::aneState);
    S::StreamOptions options;
    options.seed = 21;
    // Small enough to cut the text, as the later check on the chunk index confirms. With one chunk
    // nothing would show whether the voice is restored for the next.
    options.maxTokensPerChunk = 6;
    const std::string text = "a a. a.";
    auto cacheStream = S::synthesizeStreaming(text, clonedVoice(), *cacheStore, options);
    auto stateStream = S::synthesizeStreaming(text, clonedVoice(), *stateStore, options);
    const auto expected = drain(cacheStream);
    const auto frames = drain(stateStream);
    ASSERT_EQ(frames.size(), expected.size());
    EXPECT_GT(frames.back().chunkIndex, 0);
    for (std::size_t n = 0; n < frames.size(); ++n) {
        // Exact equality, since a state left over from the chunk before would shift all the
        // samples.
        EXPECT_EQ(frames[n].samples, expected[n].samples) << n;
        // The stateful road numbers its only text 0, unlike a stream over the cache models, which
        // leaves the index unset.
        EXPECT_EQ(frames[n].utteranceIndex, 0);
    }
}

TEST(PocketTtsStateful, BothModelKindsRefuseAVoiceThatDoesNotFitInTheSameWords) {
    ScriptedPack pack;
    // The one layer has the right size for 4 positions, so only the number of layers is wrong.
    PocketTtsVoiceCacheSnapshot oneLayer{{{std::vector<float>(2 * 4 * 1024), 0}}, 4};
    // The six layers are empty, so the length must be refused before their values are looked at.
    PocketTtsVoiceCacheSnapshot tooLong{std::vector<PocketTtsVoiceCacheSnapshot::LayerCache>(6), 513};
    PocketTtsVoiceCacheSnapshot offsetOutside{
        std::vector<PocketTtsVoiceCacheSnapshot::LayerCache>(6, {std::vector<float>(2 * 1024), 0}), 1};
    // Everything else in this snapshot fits, and the message must name exactly this layer.
    offsetOutside.layers[2].offset = -1;
    const std::pair<PocketTtsVoiceData, std::string> cases[] = {
        {{std::vector<float>(1024), 2, std::nullopt}, "PocketTTS voice prompt holds fewer values than its length says"},
        {{{}, 0, oneLayer}, "voice snapshot layer count 1 != model layer count 6"},
        {{{}, 0, tooLong}, "voice snapshot seqLen 513 exceeds model capacity 512"},
        {{{}, 0, offsetOutside}, "voice snapshot layer 2 offset -1 lies outside the cache"},
    };
    for (const auto placement : {PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::aneState}) {
        auto store = pack.loadedStore(placement);
        for (const auto& [voice, message] : cases) {
            SCOPED_TRACE(message);
            EXPECT_EQ(processingMessage([&] {
                          // The check may come when the stream is made or only when its first
                          // frame is read, so both are inside the call under test.
                          auto stream = S::synthesizeStreaming("a", voice, *store, {});
                          drain(stream);
                      }),
                      message);
        }
    }
    // Without the begin-of-voice embedding no cloned voice is conditioned.
    EXPECT_EQ(processingMessage([&] { S::clonedVoiceConditioning(clonedVoice(), std::nullopt); }),
              "PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the language pack to get "
              "constants_bin/bos_before_voice.bin.");
}

TEST(PocketTtsStateful, SnapshotsRoundTripAndVoiceSnapshotsAreChecked) {
    ScriptedPack pack;
    auto store = pack.loadedStore(PocketTtsModelPlacement::aneState);
    PocketTtsStateEngine engine(store->stateModels(), 6);
    // Gives a defined start, with the counter at 0 and empty buffers, before the first prefill.
    engine.resetToZero();
    engine.prefill(std::vector<float>(3 * 1024, 0.5f), 3);
    EXPECT_EQ(engine.position(), 3);
    const auto captured = engine.captureSnapshot();
    // The scripted buffer counts prefill calls, not tokens: three tokens in one call make it 1.
    EXPECT_EQ(captured.kBuffers[0][7], mlrt::floatToHalf(1.0f));
    // Moves the counter and the buffers on, so that the reset has something to undo.
    engine.prefill(std::vector<float>(1024), 1);
    engine.reset(captured);
    EXPECT_EQ(engine.position(), 3);
    EXPECT_EQ(engine.captureSnapshot().kBuffers, captured.kBuffers);
    // 300 tokens take two calls: the counter follows new_position.
    engine.prefill(std::vector<float>(300 * 1024), 300);
    EXPECT_EQ(engine.position(), 303);
    // One call is in the restored snapshot and the 300 tokens add two more.
    EXPECT_EQ(engine.captureSnapshot().kBuffers[0][0], mlrt::floatToHalf(3.0f));

    // One layer with 100 stored positions but an offset of 90, so that the two cannot be mistaken
    // for each other.
    PocketTtsVoiceCacheSnapshot snapshot{{{std::vector<float>(2 * 100 * 1024, 1.5f), 90}}, 100};
    const auto converted = PocketTtsStateEngine::fp16Snapshot(snapshot, 1);
    EXPECT_EQ(converted.position, 90.0f);
    // The keys of 100 positions fill 100 * 1024 = 102400 places. This is the last of them, and the
    // one after it must be zero.
    EXPECT_EQ(converted.kBuffers[0][102399], mlrt::floatToHalf(1.5f));
    EXPECT_EQ(converted.kBuffers[0][102400], 0);
    EXPECT_EQ(processingMessage([&] { PocketTtsStateEngine::fp16Snapshot(snapshot, 2); }),
              "voice snapshot layer count 1 != model layer count 2");
    snapshot.cacheSeqLen = 513;
    EXPECT_EQ(processingMessage([&] { PocketTtsStateEngine::fp16Snapshot(snapshot, 1); }),
              "voice snapshot seqLen 513 exceeds model capacity 512");
    engine.reset(captured);
    // From position 3, another 509 single tokens fill the cache to exactly 512. The frame asked
    // for next would need one position more.
    for (int i = 0; i < 509; ++i) engine.prefill(std::vector<float>(1024), 1);
    EXPECT_NE(processingMessage([&] { engine.generateFrame(std::vector<float>(32), std::vector<float>(32)); }),
              "no error");
}

// ---- Manager ------------------------------------------------------------------

struct ManagerTest : ::testing::Test {
    // Comes before the manager and the output path, which are both built from it, and is destroyed
    // after them.
    ScriptedPack pack;
    PocketTtsManager manager{"alba",
                             PocketTtsLanguage::english,
                             pack.cache,
                             PocketTtsPrecision::fp16,
                             PocketTtsModelPlacement::gpu,
                             PocketTtsComputeUnits::defaultUnits(),
                             pack.context};
    fs::path output = pack.dir.path() / "speech.wav";
};

TEST_F(ManagerTest, NothingWorksBeforeInitialisationAndTheFileIsKept) {
    testing::writeFile(output, "precious");
    PocketTtsManager::Request request;
    EXPECT_FALSE(manager.isAvailable());
    // Written out instead of using processingMessage because the kind of the error matters here as
    // well as its text.
    try {
        manager.synthesizeToFile("a", output, std::nullopt, request);
        ADD_FAILURE() << "no error";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.kind(), TTSError::Kind::modelNotFound);
        EXPECT_EQ(error.payload(), "PocketTTS model not initialized");
    }
    // The target must not be opened or emptied before there is audio to write.
    EXPECT_EQ(base::fs::readTextFile(output), "precious");
}

TEST_F(ManagerTest, AFailedSynthesisLeavesTheExistingFileAndASuccessReplacesIt) {
    testing::writeFile(output, "precious");
    manager.initialize();
    PocketTtsManager::Request request;
    // The stock voice "alba" of the fixture has two layers; the models six.
    EXPECT_THROW(manager.synthesizeToFile("a", output, std::nullopt, request), PocketTTSError);
    EXPECT_EQ(base::fs::readTextFile(output), "precious");
    EXPECT_THROW(manager.synthesizeToFile("a", pack.dir.path() / "missing" / "x.wav", std::nullopt, request),
                 PocketTTSError);

    manager.setDefaultVoice("cloned");
    const fs::path voiceFile = pack.dir.path() / "voice.bin";
    // The voice goes through a file and back, so the synthesis below also shows that the saved
    // form can be used.
    PocketTtsManager::saveClonedVoice(clonedVoice(), voiceFile);
    const auto voice = PocketTtsManager::loadClonedVoice(voiceFile);
    const auto bytes = manager.synthesize("a", voice, request);
    EXPECT_GT(bytes.size(), 44u);
    // Puts the manager back to its state before initialize(): it refuses work again, and a second
    // initialize() brings it back.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_THROW((void)manager.synthesize("a", voice, request), PocketTTSError);
    manager.initialize();
    // No seed is set in the request, so the two results are compared by size only. Without a
    // scripted end of speech the length does not depend on the noise.
    EXPECT_EQ(manager.synthesize("a", voice, request).size(), bytes.size());
}

}  // namespace
}  // namespace ossavin
