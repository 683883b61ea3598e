// The custom-vocabulary bias of the multilingual decoder: which surfaces
// count, their piece forms, the candidates with and without history, the
// choice it makes among logits, and the recogniser building it for the
// loaded tokenizer on tiny variant folders written as real ML programs.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "ossavin/asr/streaming/nemotron/nemotron_vocabulary_bias.h"
#include "ossavin/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"
#include "streaming_fixture.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

using Bias = NemotronVocabularyBias;
using Candidates = std::vector<NemotronDecodeBias::Candidate>;

// Drops the order and would merge repeated ids, so a test about either has to look at the list
// itself.
std::map<std::int64_t, float> asMap(const Candidates& list) {
    std::map<std::int64_t, float> map;
    for (const auto& c : list) map[c.tokenId] = c.boost;
    return map;
}

TEST(NemotronVocabularyBiasTerms, BoostAndUsableSurfacesFollowWeightAndLength) {
    // The weight alone sets the boost: above 0 and up to 6 it is taken as it is, above 6 or not a
    // number it becomes 4.5, and at zero or below the term is dropped. The surfaces are judged
    // apart from that by length, three characters or two in CJK, without counting spaces. "AB C"
    // has three and stays, "A I" has two and goes.
    struct Case {
        const char* name;
        NemotronBiasTerm term;
        std::optional<float> boost;
        std::vector<std::string> surfaces;
    } cases[] = {
        {"no weight", {"Kotlin", std::nullopt, {}}, 4.5f, {"Kotlin"}},
        {"a rescoring weight falls back", {"Kotlin", 10.0f, {}}, 4.5f, {"Kotlin"}},
        {"a small weight is the boost", {"Kotlin", 3.0f, {}}, 3.0f, {"Kotlin"}},
        {"weight six is still a boost", {"Kotlin", 6.0f, {}}, 6.0f, {"Kotlin"}},
        {"not a number falls back", {"Kotlin", std::nanf(""), {}}, 4.5f, {"Kotlin"}},
        {"zero weight", {"Kotlin", 0.0f, {}}, std::nullopt, {}},
        {"negative weight", {"Kotlin", -1.0f, {}}, std::nullopt, {}},
        {"two letters", {"AI", std::nullopt, {}}, 4.5f, {}},
        {"two CJK characters", {"東京", std::nullopt, {}}, 4.5f, {"東京"}},
        {"spaces do not count", {"A I", std::nullopt, {}}, 4.5f, {}},
        {"three letters across a space", {"AB C", std::nullopt, {}}, 4.5f, {"AB C"}},
        {"a long alias rescues a short text", {"AI", std::nullopt, {"Aiden", "Al"}}, 4.5f, {"Aiden"}},
        {"combining marks are one character", {"e\u0301e\u0301", std::nullopt, {}}, 4.5f, {}},
        {"a surface past the length bound", {std::string(200, 'a'), std::nullopt, {}}, 4.5f, {}},
    };
    for (const auto& c : cases) {
        // Both are asked for each term because they can disagree: "AI" has a boost of 4.5 and
        // still no surface to apply it to.
        EXPECT_EQ(Bias::boostFor(c.term, Bias::kDefaultBoost), c.boost) << c.name;
        EXPECT_EQ(Bias::usableSurfaces(c.term, Bias::kDefaultBoost), c.surfaces) << c.name;
    }
}

TEST(NemotronVocabularyBiasTerms, PieceFormsMarkWordsUnlessTheTermStartsWithCjk) {
    // Surrounding blanks go, a tab between words turns into the word mark, and letters are
    // lower-cased. The decomposed "U" with its diaeresis must end as the single character, or it
    // would miss a vocabulary that spells it composed. A term that starts with CJK gets no mark,
    // not even before a later Latin word.
    const std::pair<const char*, std::u32string> cases[] = {
        {"New York", U"\u2581new\u2581york"},
        {"  NEW\tyork ", U"\u2581new\u2581york"},
        {"Über", U"\u2581\u00fcber"},
        {"U\u0308ber", U"\u2581\u00fcber"},  // composed after lower-casing
        {"東京", U"東京"},
        {"東京 Tower", U"東京tower"},
    };
    for (const auto& [surface, form] : cases) EXPECT_EQ(Bias::pieceForm(surface), form) << surface;
}

// A vocabulary around "New York": ids 0-10.
std::map<std::int64_t, std::string> newYorkPieces() {
    // Holds each step towards "▁new" and "▁york" as a piece of its own, so a test can see where a
    // match begins. Ids 0 and 9 are special entries that must stay out of the matching, and 10
    // fits only after lower-casing.
    return {{0, "<blank>"},  {1, "\u2581n"},   {2, "\u2581ne"},   {3, "\u2581new"}, {4, "\u2581"},    {5, "\u2581y"},
            {6, "\u2581yo"}, {7, "\u2581yor"}, {8, "\u2581york"}, {9, "<en>"},      {10, "\u2581NEW"}};
}

TEST(NemotronVocabularyBiasMatching, FreshStartsNeedTwoLettersAndContinuationsFollowTheEmittedText) {
    // The result is null when no term is usable, so it is checked before use.
    auto bias = Bias::make({{"New York", std::nullopt, {}}}, newYorkPieces());
    ASSERT_TRUE(bias);
    // Equals the length of "▁new▁york": 1 + 3 + 1 + 4 = 9 characters, with each mark counted as
    // one.
    EXPECT_EQ(bias->tailCap(), 9u);
    // Pieces that start the term with at least two letters; "▁NEW" matches
    // after lower-casing. "▁n" and "▁" alone do not.
    EXPECT_EQ(asMap(bias->candidates()), (std::map<std::int64_t, float>{{2, 4.5f}, {3, 4.5f}, {10, 4.5f}}));

    bias->observe(3);  // "▁new"
    // "▁york" is what remains of the term, so its beginnings 5 to 8 join the list. The fresh
    // starts stay, since the term may also begin anew. The lone mark, id 4, gets no boost even
    // here.
    EXPECT_EQ(
        asMap(bias->candidates()),
        (std::map<std::int64_t, float>{{2, 4.5f}, {3, 4.5f}, {5, 4.5f}, {6, 4.5f}, {7, 4.5f}, {8, 4.5f}, {10, 4.5f}}));

    // A language tag and the blank have no piece in the matcher.
    const Candidates before = bias->candidates();
    // Both may be emitted in the middle of a term, and the match must outlast them, or a tag
    // between "▁new" and "▁york" would break it.
    bias->observe(9);
    bias->observe(0);
    EXPECT_EQ(asMap(bias->candidates()), asMap(before));

    // The copy carries the match state; resetting the original leaves it.
    auto copy = bias->clone();
    bias->resetMatchState();
    // Back to the fresh starts alone, as at the beginning of a stream. The copy still offers
    // "▁york", so the two share no match state.
    EXPECT_EQ(asMap(bias->candidates()), (std::map<std::int64_t, float>{{2, 4.5f}, {3, 4.5f}, {10, 4.5f}}));
    EXPECT_EQ(asMap(copy->candidates()).count(8), 1u);

    // Something else emitted ends the continuation.
    bias->observe(3);
    // After "▁new" the term needs "▁y", and "▁n" does not fit, so "▁york" is no longer offered.
    bias->observe(1);
    EXPECT_EQ(asMap(bias->candidates()).count(8), 0u);
}

TEST(NemotronVocabularyBiasMatching, OverlappingTermsKeepTheHighestBoostAndTheListIsOrderedById) {
    // "▁ne" and "▁new" begin both "New York" at 2 and "Newark" at 5, and the higher boost wins;
    // the two are not added to 7. "AI" is too short to count, so its 6 shows up nowhere.
    auto bias = Bias::make({{"New York", 2.0f, {}}, {"Newark", 5.0f, {}}, {"AI", 6.0f, {}}}, newYorkPieces());
    ASSERT_TRUE(bias);
    const Candidates list = bias->candidates();
    EXPECT_EQ(asMap(list), (std::map<std::int64_t, float>{{2, 5.0f}, {3, 5.0f}, {10, 5.0f}}));
    // Strictly rising ids also rule out one token being listed twice for two terms.
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].tokenId, list[i].tokenId);

    // Null and not an empty matcher, so that a caller can tell from the pointer whether there is
    // any bias.
    EXPECT_FALSE(Bias::make({{"AI", std::nullopt, {}}, {"Go", 3.0f, {}}}, newYorkPieces()));
    EXPECT_FALSE(Bias::make({}, newYorkPieces()));
}

TEST(NemotronVocabularyBiasMatching, SelectTokenWithTheMatcherBoostsAndLogsFlips) {
    // Blank is id 0; "▁ne" (2) and "▁NEW" (10) are fresh-start candidates.
    struct Case {
        // A candidate must beat the best plain score, not just reach it: 1.0 + 4.5 = 5.5 passes
        // the blank's 5, while 0.5 + 4.5 = 5.0 leaves the blank. In the argmax case 8.9 + 4.5 =
        // 13.4 loses to 9.0 + 4.5 = 13.5. The log line gives the plain scores without the boost
        // and is expected only when the choice changes.
        const char* name;
        std::vector<float> logits;
        std::int64_t choice;
        std::string line;
    } cases[] = {
        {"a boosted candidate beats the blank",
         {5.0f, 0, 1.0f, 0, 0, 0, 0, 0, 0, 0, 0},
         2,
         "bias-flip: '<blank>'(5) -> '\u2581ne'(1)\n"},
        {"an equal score does not", {5.0f, 0, 0.5f, 0, 0, 0, 0, 0, 0, 0, 0}, 0, ""},
        // Equal boosted scores: the lower id, whatever order the map held.
        {"a tie goes to the lower id",
         {5.0f, 0, 1.0f, 0, 0, 0, 0, 0, 0, 0, 1.0f},
         2,
         "bias-flip: '<blank>'(5) -> '\u2581ne'(1)\n"},
        // "▁ne" at 8.9 + 4.5 beats the plain 9 of "▁new", whose own boost
        // then takes it back.
        {"the argmax's own boost counts", {0, 0, 8.9f, 9.0f, 0, 0, 0, 0, 0, 0, 0}, 3, ""},
        {"a candidate past the logits is ignored", {5.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, ""},
    };
    // The last argument switches the log on. Nothing is observed in the loop, so each case sees
    // the fresh-start candidates.
    auto bias = Bias::make({{"New York", std::nullopt, {}}}, newYorkPieces(), Bias::kDefaultBoost, 0, true);
    ASSERT_TRUE(bias);
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(selectToken(c.logits, bias.get()), c.choice) << c.name;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.name;
    }
    auto quiet = Bias::make({{"New York", std::nullopt, {}}}, newYorkPieces(), Bias::kDefaultBoost, 0, false);
    ::testing::internal::CaptureStderr();
    // The same logits still flip to id 2: the switch affects the output on stderr and not the
    // choice.
    EXPECT_EQ(selectToken(cases[0].logits, quiet.get()), 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(NemotronVocabularyBiasMatching, TheLogSwitchIsOffOnlyForAbsentEmptyZeroOrFalse) {
    // "FALSE" shows that case is ignored. Other values turn the log on, even a word such as "yes".
    const std::pair<const char*, bool> cases[] = {{nullptr, false}, {"", false}, {"0", false},  {"false", false},
                                                  {"FALSE", false}, {"1", true}, {"yes", true}, {"true", true}};
    for (const auto& [value, on] : cases)
        EXPECT_EQ(StreamingNemotronMultilingualAsrManager::biasLogEnabled(value), on) << (value ? value : "(unset)");
}

// Runs the recogniser itself on tiny variants. The log is captured because a refused or adjusted
// vocabulary is reported there and not by an exception.
class NemotronVocabularyOnModels : public ::testing::Test {
protected:
    // Each call gives a new recogniser with the models loaded, while the folder is shared by name.
    // Other options under a known name would be ignored.
    std::unique_ptr<StreamingNemotronMultilingualAsrManager> make(const testing::MultilingualFixtureOptions& options,
                                                                  const std::string& name) {
        const auto folder = dir_.path() / name;
        if (!std::filesystem::exists(folder)) testing::writeMultilingualModelSet(folder, options);
        auto manager = std::make_unique<StreamingNemotronMultilingualAsrManager>(
            std::nullopt, NemotronSilenceGateSettings{}, NemotronChunkSwitches{false, true});
        manager->loadModels(folder);
        return manager;
    }
    // Two bursts, which decode as "word word" without a bias. The finish closes the stream, so the
    // same recogniser can be used for another decode.
    static std::string decode(StreamingNemotronMultilingualAsrManager& manager) {
        manager.process(testing::toneBursts(0.2, {{0.3, 0.6}, {0.3, 0.6}}));
        return manager.finish();
    }
    std::shared_ptr<base::CaptureLogSink> sink_ = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks_{{sink_}};
    mlrt::testing::TempDir dir_;
};

// The words a text holds, counted by spelling.
std::map<std::string, int> wordCounts(const std::string& text) {
    std::map<std::string, int> counts;
    std::istringstream in(text);
    // Extraction splits at white space, so repeated blanks do not produce empty words.
    for (std::string word; in >> word;) ++counts[word];
    return counts;
}

TEST_F(NemotronVocabularyOnModels, ATermChangesTheTextOnlyWhenItsBoostBeatsTheBlank) {
    // The term "word xo" boosts "ord" after "▁w" and "▁x" after "▁w ord".
    // The blank scores 5 and both pieces 0 where they are not the model's
    // choice, so only a boost above 5 changes anything: then "ord" follows
    // "▁w" on every speech frame and "▁x" ends each spoken stretch.
    struct Case {
        const char* name;
        std::optional<float> weight;
        bool changed;
    } cases[] = {
        {"weight 6", 6.0f, true},
        {"weight 5 only ties the blank", 5.0f, false},
        {"default boost", std::nullopt, false},
        {"a rescoring weight uses the default", 10.0f, false},
    };
    for (const auto& c : cases) {
        // A new recogniser for each case, so that no terms or match state carry over from the one
        // before.
        auto manager = make({}, "bare");
        manager->setCustomVocabulary({{"word xo", c.weight, {}}});
        // The bias exists in all four cases, including those that leave the text alone. What
        // differs is whether the boost gets past the blank's 5: 6 does, 5 ties and 4.5 falls
        // short.
        ASSERT_TRUE(manager->hasVocabularyBias()) << c.name;
        EXPECT_TRUE(manager->vocabularyBiasPrefersLogits()) << c.name;
        const std::string first = decode(*manager);
        if (c.changed) {
            const auto counts = wordCounts(first);
            // Only "word" and "x" occur. The number of "word" depends on the speech frames, so it
            // is given as a lower bound, while "x" comes exactly once for each of the two bursts.
            EXPECT_EQ(counts.size(), 2u) << first;
            EXPECT_GT(counts.at("word"), 2) << first;
            EXPECT_EQ(counts.at("x"), 2) << first;
            EXPECT_TRUE(first.ends_with(" x")) << first;
        } else {
            EXPECT_EQ(first, "word word") << c.name;
        }
        // The finish clears the match state: the next stream decodes alike.
        EXPECT_EQ(decode(*manager), first) << c.name;
    }
    // Read after all the cases, so it shows that just the weight of 10 is reported: a missing
    // weight also uses the default but gives no warning.
    EXPECT_EQ(sink_->messages(base::LogLevel::warning),
              std::vector<std::string>{"Custom vocabulary: 1 term(s) with weight > 6.0 use the 4.5 default instead "
                                       "(a weight that large is a CTC rescoring value, not a per-token logit bonus)"});

    auto manager = make({}, "bare");
    manager->setCustomVocabulary({{"word xo", 6.0f, {}}});
    // An empty list takes the earlier terms back, and the text returns to the plain one without a
    // reload.
    manager->setCustomVocabulary({});
    EXPECT_FALSE(manager->hasVocabularyBias());
    EXPECT_EQ(decode(*manager), "word word");
}

TEST_F(NemotronVocabularyOnModels, OnlyTheArgmaxModelLoadsDecoderJointForTheVocabularyOrRefusesIt) {
    testing::MultilingualFixtureOptions withFused;
    withFused.bare = false;
    // Both joint forms are in the folder, so the loader has a choice, and the fused one is there
    // to be fetched later.
    withFused.argmax = withFused.fused = true;
    auto manager = make(withFused, "argmax-and-fused");
    // Without this the later check for the joint would prove nothing, as it might have been loaded
    // from the start.
    ASSERT_FALSE(manager->models()->decoderJoint);  // the loader keeps only the arg-max model
    manager->setCustomVocabulary({{"xord yo", 6.0f, {}}});
    EXPECT_TRUE(manager->hasVocabularyBias());
    // Setting the terms loads the missing model from the variant folder, because the arg-max model
    // hands out a finished choice and leaves no logits to boost.
    EXPECT_TRUE(manager->models()->decoderJoint);
    EXPECT_TRUE(manager->vocabularyBiasPrefersLogits());
    manager->process(testing::toneBursts(0.2, {{0.3, 0.6}}));
    // Shows that decoding really moves to the model with logits and that loading it is not the end
    // of it.
    EXPECT_EQ(manager->lastDecodePath(), NemotronMultilingualDecodePath::decoderJoint);
    const auto info = sink_->messages(base::LogLevel::info);
    EXPECT_NE(std::find(info.begin(), info.end(),
                        "Loaded decoder_joint for custom vocabulary — the fused-argmax (B2) path exposes no logits, "
                        "so biased decoding uses B1"),
              info.end());

    testing::MultilingualFixtureOptions argmaxOnly;
    argmaxOnly.bare = false;
    argmaxOnly.argmax = true;
    // Here there is nothing to fall back on. The recogniser stays usable but drops the bias, so
    // the caller has to ask hasVocabularyBias to learn of it.
    auto refused = make(argmaxOnly, "argmax-only");
    refused->setCustomVocabulary({{"xord yo", 6.0f, {}}});
    EXPECT_FALSE(refused->hasVocabularyBias());
    // The sink spans the whole test, so the single entry also shows that the first recogniser
    // switched over without an error.
    EXPECT_EQ(sink_->messages(base::LogLevel::error),
              std::vector<std::string>{
                  "Custom vocabulary requires a logits-producing step decoder, but only the fused-argmax "
                  "(decoder_joint_argmax) asset is loaded. Vocabulary biasing is DISABLED. Ship the "
                  "decoder_joint_noencproj or decoder_joint asset to enable it."});
}

TEST_F(NemotronVocabularyOnModels, TermsWithoutUsableSurfacesLeaveNoBiasAndAReloadRebuildsIt) {
    auto manager = make({}, "bare");
    // The weight is fine and the length is not, so the one term leaves nothing to match, which is
    // reported as a warning.
    manager->setCustomVocabulary({{"AI", std::nullopt, {}}});
    EXPECT_FALSE(manager->hasVocabularyBias());
    EXPECT_EQ(sink_->messages(base::LogLevel::warning),
              std::vector<std::string>{"Custom vocabulary: no usable terms after length/weight guards"});

    manager->setCustomVocabulary({{"word xo", 6.0f, {}}});
    // Loading again replaces the tokenizer that the pieces were matched against. The terms outlive
    // it and are matched anew, so the caller does not have to set them again.
    manager->loadModels(dir_.path() / "bare");
    EXPECT_TRUE(manager->hasVocabularyBias());
    // The changed text shows that the rebuilt bias is in use, with the weight of 6 once more above
    // the blank's 5.
    EXPECT_NE(decode(*manager), "word word");
}

}  // namespace
}  // namespace ossavin
