// The boosting session end to end: a companion model of our own whose output
// the test scripts through the audio, the tokenizer beside it, and a
// transcript with the recogniser's misspelling of a vocabulary term.

#include <gtest/gtest.h>

#include "ctc_fixture.h"
#include "ossavin/custom_vocabulary/vocabulary_boosting_session.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

const char* const letters = R"({
  "model": {"type": "BPE",
            "vocab": {"<unk>": 0, "▁": 1, "h": 2, "a": 3, "s": 4, "m": 5, "p": 6, "t": 7, "e": 8, "u": 9},
            "merges": []},
  "added_tokens": []
})";
constexpr int classes = 11;  // ten pieces and the blank
constexpr int blank = 10;

class VocabularyBoostingSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dir.path() / "parakeet-ctc-110m-coreml";
        testing::writeCompanionModels(folder, {.classes = classes});
        std::map<int, std::string> table;
        for (int id = 0; id < blank; ++id) table[id] = "t" + std::to_string(id);
        testing::writeTokenTable(folder, table);
        testing::writeText(folder / "tokenizer.json", letters);
        models = CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
    }

    // 15 s of audio, blank in every frame except the given tokens, one every
    // other frame from `firstFrame` on.
    static std::vector<float> audioSaying(const std::vector<int>& tokens, int firstFrame) {
        std::vector<float> audio(240000, 0.0f);
        std::vector<float> blankLogits(classes, 0.0f);
        blankLogits[blank] = 8.0f;
        for (int f = 0; f < testing::companionFrames; ++f) testing::scriptFrame(audio, 0, f, blankLogits);
        int frame = firstFrame;
        for (const int id : tokens) {
            std::vector<float> logits(classes, 0.0f);
            logits[static_cast<std::size_t>(id)] = 8.0f;
            testing::scriptFrame(audio, 0, frame, logits);
            frame += 2;
        }
        return audio;
    }

    static TokenTiming token(const std::string& text, double start, double end) {
        return TokenTiming{text, 0, start, end, 1};
    }

    static CustomVocabularyContext vocabularyOf(const std::vector<std::string>& texts) {
        CustomVocabularyContext vocabulary;
        for (const auto& t : texts)
            vocabulary.terms.emplace_back(t, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        return vocabulary;
    }

    mlrt::testing::TempDir dir;
    std::filesystem::path folder;
    CtcModels models;
    // "use a hash map": hash at frames 40 to 50, map at 50 to 60.
    const std::vector<TokenTiming> tokens{token("\u2581use", 0.0, 1.6), token("\u2581a", 1.6, 3.2),
                                          token("\u2581hash", 3.2, 4.0), token("\u2581map", 4.0, 4.8)};
};

TEST_F(VocabularyBoostingSessionTest, TermSpokenInTheAudioReplacesTheMisspelling) {
    // The term has no CTC ids: the session encodes it with the tokenizer of
    // the models' own folder (nothing exists in the default model folder).
    const VocabularyBoostingSession session(vocabularyOf({"Hashmap"}), models);
    ASSERT_EQ(session.vocabulary().terms.size(), 1u);
    ASSERT_TRUE(session.vocabulary().terms[0].ctcTokenIds);
    EXPECT_EQ(*session.vocabulary().terms[0].ctcTokenIds, (std::vector<int>{1, 2, 3, 4, 2, 5, 3, 6}));

    const auto said = audioSaying({1, 2, 3, 4, 2, 5, 3, 6}, 41);
    const auto output = session.rescore("use a hash map", tokens, said);
    ASSERT_TRUE(output);
    EXPECT_TRUE(output->wasModified);
    EXPECT_EQ(output->text, "use a Hashmap");
    EXPECT_EQ(output->detectedTerms, std::vector<std::string>{"Hashmap"});
}

TEST_F(VocabularyBoostingSessionTest, NothingToReport) {
    const VocabularyBoostingSession session(vocabularyOf({"Hashmap"}), models);
    const auto silence = audioSaying({}, 0);
    ASSERT_FALSE(silence.empty());
    EXPECT_FALSE(session.rescore("use a hash map", {}, silence));
    EXPECT_FALSE(session.rescore("use a hash map", tokens, {}));
}

TEST_F(VocabularyBoostingSessionTest, ThresholdFollowsTheVocabularySize) {
    const VocabularyBoostingSession small(vocabularyOf({"Hashmap"}), models);
    EXPECT_FLOAT_EQ(small.minSimilarity(), 0.52f);  // context 0.52 over the small preset's 0.50
    std::vector<std::string> many;
    for (int i = 0; i < 50; ++i) many.push_back("term" + std::string(1, static_cast<char>('a' + i % 26)) + "x");
    const VocabularyBoostingSession medium(vocabularyOf(many), models);
    EXPECT_FLOAT_EQ(medium.minSimilarity(), 0.55f);
}

TEST_F(VocabularyBoostingSessionTest, MissingTokenizerIsAnError) {
    std::filesystem::remove(folder / "tokenizer.json");
    EXPECT_THROW(VocabularyBoostingSession(vocabularyOf({"Hashmap"}), models), CtcTokenizerError);
}

}  // namespace
}  // namespace ossavin
