// The neural G2P model over tiny compiled programs: the echo decoder shows
// what the encoder was given, scripted decoders show how each step's scores
// become tokens; loading, its failures and the CI tolerance.

#include "ossavin/tts/g2p/g2p_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "g2p_fixture.h"
#include "support/common/temp_dir.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

using testing::G2PScript;
using testing::scoresFor;
using Phonemes = std::optional<std::vector<std::string>>;

// Each test gets its own temporary folder and a log sink it can search for messages.
class G2PModelTest : public ::testing::Test {
protected:
    // The environment is passed explicitly and is empty by default, so a CI variable set on the
    // machine running the tests cannot turn a load failure into an empty result.
    G2PModel model(const G2PScript& script = {}, std::map<std::string, std::string> environment = {}) {
        testing::writeG2PFolder(folder(), script);
        return G2PModel(
            G2PModelOptions{.folder = folder(), .environment = base::fs::Environment::fromMap(std::move(environment))});
    }
    std::filesystem::path folder() const { return dir_.path() / "kokoro"; }

    test_support::TempDir dir_;
    std::shared_ptr<base::CaptureLogSink> sink_ = std::make_shared<base::CaptureLogSink>();
    // Must stay below sink_: members are initialised in declaration order and this one copies that
    // pointer.
    base::ScopedLogSinks sinks_{{sink_}};
};

TEST_F(G2PModelTest, TheEncoderReadsStartCharactersAndEnd) {
    auto g2p = model();
    struct Case {
        const char* word;
        Phonemes expected;
    };
    const Case cases[] = {
        {"cat", std::vector<std::string>{"c", "a", "t"}},
        // é is no grapheme of the vocabulary: the unknown id, never spoken.
        {"café", std::vector<std::string>{"c", "a", "f"}},
        // "ch" is a two-character key, never used: c and h one by one.
        {"ch", std::vector<std::string>{"c", "h"}},
        // [start, end]: the first step ends the word, which gives nothing.
        {"", std::nullopt},
        {"é", std::nullopt},
    };
    // One model reads all the words in turn, so nothing of one word's decoding may carry over into
    // the next.
    for (const auto& c : cases) EXPECT_EQ(g2p.phonemize(c.word), c.expected) << c.word;
    // The JSON holds 27 graphemes and 32 phonemes; the counts are one lower each because "ch" and
    // the non-numeric key "x1" are dropped.
    EXPECT_TRUE(sink_->contains("Loaded G2P vocab (26 graphemes, 31 phonemes)"));
    EXPECT_TRUE(sink_->contains("Loaded G2P models"));
}

TEST_F(G2PModelTest, EachStepTakesTheBestScoreOfTheLastPosition) {
    std::vector<float> nanRow(testing::kG2PVocabularySize, std::numeric_limits<float>::quiet_NaN());
    // The only number in the row is negative, so id 12 ("c") wins only if NaN is passed over and
    // the search for the maximum does not start from 0.
    std::vector<float> nanBesideScore = nanRow;
    nanBesideScore[12] = -5.0f;
    // Ids 14 and 20 share the top score of 3, and id 11 has a lower index but only scores 2. The
    // answer must be 14 ("e"), which rules out both taking the last maximum and taking the first
    // non-zero score.
    std::vector<float> tie = scoresFor(14, 3.0f);
    tie[20] = 3.0f;
    tie[11] = 2.0f;
    struct Case {
        const char* name;
        std::vector<std::vector<float>> rows;
        Phonemes expected;
    };
    // In the last case id 37 has no phoneme, 1 is the start and 3 the unknown id, and 7 is found
    // through the key "07". Only "x" is left, and none of the skipped ids ends the decoding.
    const std::vector<Case> cases = {
        {"end at the first step", {scoresFor(2)}, std::nullopt},
        {"two letters then end", {scoresFor(10), scoresFor(11), scoresFor(2)}, std::vector<std::string>{"a", "b"}},
        // Only NaN: token 0, which is never spoken, and decoding goes on.
        {"a row of NaN", {scoresFor(10), nanRow, scoresFor(11), scoresFor(2)}, std::vector<std::string>{"a", "b"}},
        {"NaN never wins", {nanBesideScore, scoresFor(2)}, std::vector<std::string>{"c"}},
        {"equal maxima: the lowest index", {tie, scoresFor(2)}, std::vector<std::string>{"e"}},
        {"ids without phoneme, start and unknown are skipped",
         {scoresFor(37), scoresFor(1), scoresFor(3), scoresFor(7), scoresFor(2)},
         std::vector<std::string>{"x"}},
    };
    for (const auto& c : cases) {
        // A fresh folder per case, so each model loads the decoder written for its own rows.
        test_support::TempDir dir;
        testing::writeG2PFolder(dir.path(), G2PScript{.rows = c.rows});
        G2PModel g2p(G2PModelOptions{.folder = dir.path()});
        EXPECT_EQ(g2p.phonemize("word"), c.expected) << c.name;
    }
}

TEST_F(G2PModelTest, ADecoderThatNeverEndsStopsAfterSixtyFourTokens) {
    // The table repeats its last row, so this single row answers "a" at every step. The table
    // covers kScriptedSteps (80) steps, more than the 64 expected, so the stop comes from the
    // model's own limit and not from running off the table.
    auto g2p = model(G2PScript{.rows = {scoresFor(10)}});
    const auto phonemes = g2p.phonemize("word");
    ASSERT_TRUE(phonemes);
    EXPECT_EQ(*phonemes, std::vector<std::string>(64, "a"));
}

// A word is read by the encoder as one sequence, which a long text given as
// one word would make millions of ids long: a word longer than the encoder
// takes is refused before it runs, counted in characters.
TEST_F(G2PModelTest, AWordLongerThanTheEncoderTakesIsRefused) {
    // `constraint` is one JSON key and value, placed after the shape of input_ids; the pieces
    // around it open and close the metadata array.
    const auto declaring = [](const std::string& constraint) {
        return R"([{"inputSchema": [{"name": "input_ids", "dataType": "Int32", "shape": "[1, 10]", )" + constraint +
               "}]}]";
    };
    // Eight pairs of a letter and a combining accent: 8 characters, but 16 scalars and 24 bytes.
    // Under a limit of 8 the word passes only when whole characters are counted. A plain "e" is in
    // the vocabulary, so any split of the pairs would also show up as spoken phonemes.
    std::string accented;
    for (int i = 0; i < 8; ++i) accented += "e\u0301";
    struct Case {
        const char* name;
        std::string encoderMetadata;
        std::size_t maximumWordCharacters;
        std::string word;
        std::optional<std::size_t> refusedOver;  // none: read, giving `spelled` phonemes
        std::size_t spelled = 0;
    };
    // A declared length of 10 includes the start and end ids, which leaves 8 characters:
    // "abcdefgh" fits and "abcdefghi" does not. Of several enumerated shapes the longest counts.
    // The lower of the declared bound and the option applies, so an option of 4 refuses "abcde"
    // although the shape has room for it.
    const std::vector<Case> cases = {
        {"within the option", "", 8, "abcdefgh", std::nullopt, 8},
        {"over the option", "", 8, "abcdefghi", 8},
        {"a long text as one word", "", 256, std::string(1u << 20, 'a'), 256},
        {"within a declared range", declaring(R"("shapeRange": "[[1, 1], [1, 10]]")"), 256, "abcdefgh", std::nullopt,
         8},
        {"over a declared range", declaring(R"("shapeRange": "[[1, 1], [1, 10]]")"), 256, "abcdefghi", 8},
        {"over the longest enumerated shape", declaring(R"("enumeratedShapes": "[[1, 4], [1, 10]]")"), 256, "abcdefghi",
         8},
        {"the option below a declared range", declaring(R"("shapeRange": "[[1, 1], [1, 10]]")"), 4, "abcde", 4},
        // e and a combining accent are one character each time, unknown to
        // the vocabulary.
        {"characters, not scalars", "", 8, accented, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        testing::writeG2PFolder(dir.path(), G2PScript{.encoderMetadata = c.encoderMetadata});
        G2PModel g2p(G2PModelOptions{.folder = dir.path(), .maximumWordCharacters = c.maximumWordCharacters});
        try {
            const auto phonemes = g2p.phonemize(c.word);
            // Reached only when nothing was thrown, so a case that expects a refusal fails here.
            EXPECT_FALSE(c.refusedOver) << "read a word of " << c.word.size() << " bytes";
            // A word without phonemes gives nullopt, counted here as zero.
            EXPECT_EQ(phonemes.value_or(std::vector<std::string>{}).size(), c.spelled);
        } catch (const G2PModelError& error) {
            // Has to be an ASSERT: it leaves the test before the lines below dereference an empty
            // refusedOver.
            ASSERT_TRUE(c.refusedOver) << error.what();
            EXPECT_EQ(error.kind(), G2PModelError::Kind::wordTooLong);
            EXPECT_EQ(std::string(error.what()),
                      "G2P cannot read a word of more than " + std::to_string(*c.refusedOver) + " characters.");
        }
    }
}

// One model object goes through all three attempts, so a failed load must leave it able to try
// again and must not be remembered as final.
TEST_F(G2PModelTest, MissingAssetsFailAndLoadOnceTheyArrive) {
    // Built without the model() helper, which would write the folder first. The empty environment
    // keeps the CI tolerance out, so the failures are thrown.
    G2PModel g2p(G2PModelOptions{.folder = folder(), .environment = base::fs::Environment::fromMap({})});
    try {
        g2p.phonemize("cat");
        ADD_FAILURE() << "loaded without a vocabulary";
    } catch (const G2PModelError& error) {
        EXPECT_EQ(error.kind(), G2PModelError::Kind::vocabLoadFailed);
        EXPECT_EQ(std::string(error.what()), "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " +
                                                 (folder() / "g2p_vocab.json").string());
    }

    // The vocabulary and the encoder now exist, so loading gets further and the error has to name
    // the decoder.
    testing::writeG2PFolder(folder(), G2PScript{.writeDecoder = false});
    try {
        g2p.phonemize("cat");
        ADD_FAILURE() << "loaded without a decoder";
    } catch (const G2PModelError& error) {
        EXPECT_EQ(error.kind(), G2PModelError::Kind::modelLoadFailed);
        EXPECT_EQ(std::string(error.what()), "Failed to load G2P model: G2PDecoder.mlmodelc not found at " +
                                                 (folder() / "G2PDecoder.mlmodelc").string());
    }

    // Completes the folder under the same object, whose next call then loads and spells the word.
    testing::writeG2PFolder(folder());
    EXPECT_EQ(g2p.phonemize("cat"), (std::vector<std::string>{"c", "a", "t"}));
}

TEST_F(G2PModelTest, WithCISetAFailedLoadGivesNoResultAndAWarning) {
    // The map contains CI, and the missing decoder makes the load fail: phonemize then logs the
    // word and returns no result instead of throwing.
    auto g2p = model(G2PScript{.writeDecoder = false}, {{"CI", ""}});
    EXPECT_EQ(g2p.phonemize("zebra"), std::nullopt);
    EXPECT_TRUE(sink_->contains("G2P unavailable in CI, returning nil for word: zebra"));
    // Without CI the same folder is an error.
    G2PModel strict(G2PModelOptions{.folder = folder(), .environment = base::fs::Environment::fromMap({})});
    // Reads the folder that model() wrote above, so the environment is the only difference between
    // the two models.
    EXPECT_THROW(strict.phonemize("zebra"), G2PModelError);
}

TEST_F(G2PModelTest, ABrokenDecoderIsADecoderPredictionFailure) {
    // A decoder whose only output is not named "logits".
    testing::writeG2PFolder(folder());
    // Replaces the echo decoder with one that takes the same four inputs, so that the output name
    // is what goes wrong. The failure must be reported as a prediction error, not as a load error.
    mlrt::testing::writeModelFolder(
        folder() / "G2PDecoder.mlmodelc",
        mlrt::testing::program("tensor<int32, [1, ?]> decoder_input_ids, tensor<fp32, [1, ?]> encoder_hidden_states, "
                               "tensor<int32, [1, ?]> position_ids, tensor<fp32, [1, ?, ?]> causal_mask",
                               "tensor<fp32, [1, ?]> scores = identity(x = encoder_hidden_states);\n", "scores"));
    G2PModel g2p(G2PModelOptions{.folder = folder()});
    try {
        g2p.phonemize("cat");
        ADD_FAILURE() << "decoded without logits";
    } catch (const G2PModelError& error) {
        EXPECT_EQ(error.kind(), G2PModelError::Kind::decoderPredictionFailed);
        EXPECT_STREQ(error.what(), "G2P decoder prediction failed.");
    }
}

// The whole message is compared, so any piece of the file quoted in it, such as the key in the
// malformed first case, would fail the test.
TEST_F(G2PModelTest, TheVocabularyIsReadWithinLimitsWithoutQuotingIt) {
    struct Case {
        const char* name;
        std::string json;
        G2PVocabularyLimits limits;
        const char* message;
    };
    // The fixture's tables have 27 and 32 entries, both above the limit of 20. The 600 nested
    // arrays are balanced and correct by the JSON grammar, so their refusal comes from the nesting
    // depth alone.
    const std::vector<Case> cases = {
        {"not JSON", "{\"grapheme_to_id\": {\"secret-key\" 1}}", {}, "not valid JSON"},
        {"top level array", "[]", {}, "invalid JSON structure"},
        {"graphemes not integers",
         R"({"grapheme_to_id": {"a": "1"}, "id_to_phoneme": {}})",
         {},
         "invalid JSON structure"},
        {"phonemes not strings", R"({"grapheme_to_id": {}, "id_to_phoneme": {"1": 1}})", {}, "invalid JSON structure"},
        {"phonemes missing", R"({"grapheme_to_id": {}})", {}, "invalid JSON structure"},
        {"too large", testing::g2pVocabularyJson(), {.maximumFileBytes = 100}, "larger than 100 bytes"},
        {"too many entries", testing::g2pVocabularyJson(), {.maximumEntries = 20}, "a table has more than 20 entries"},
        {"too deep", std::string(600, '[') + std::string(600, ']'), {}, "not valid JSON"},
    };
    for (const auto& c : cases) {
        test_support::TempDir dir;
        testing::writeG2PFolder(dir.path(), G2PScript{.writeVocabulary = false});
        // The temporary stream is flushed and closed at the end of this statement, before the
        // model opens the file.
        std::ofstream(dir.path() / "g2p_vocab.json") << c.json;
        G2PModel g2p(G2PModelOptions{.folder = dir.path(), .limits = c.limits});
        try {
            // Loads directly, without a word to phonemize, so the error can only come from
            // loading.
            g2p.loadIfNeeded();
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const G2PModelError& error) {
            EXPECT_EQ(error.kind(), G2PModelError::Kind::vocabLoadFailed) << c.name;
            EXPECT_EQ(std::string(error.what()), std::string("Failed to load G2P g2p_vocab.json: ") + c.message)
                << c.name;
        }
    }
}

}  // namespace
}  // namespace ossavin
