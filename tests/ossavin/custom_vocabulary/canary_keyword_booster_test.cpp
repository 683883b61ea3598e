// The keyword booster: the text correction over given detections (choice of
// detections, replacement of the most similar run, insertion by time), and
// the whole pass over a companion model of our own whose output the test
// scripts through the audio.

#include <gtest/gtest.h>

#include "ctc_fixture.h"
#include "ossavin/custom_vocabulary/canary_keyword_booster.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

using Detection = CtcKeywordSpotter::KeywordDetection;

// Tests the keyword booster in two stages. apply() first corrects transcripts from hand-made
// detections, with no model behind it, which isolates the choice, replacement and insertion rules.
// boost() then runs the whole pass: terms are split into the pieces of this small tokenizer, a
// companion model reads logits that the test has scripted into the audio, and the resulting
// detections correct the text. Class count, blank id and tokenizer ids have to agree across both
// the written models and the scripted frames.
const char* const letters = R"({
  "model": {"type": "BPE",
            "vocab": {"<unk>": 0, "▁": 1, "h": 2, "a": 3, "s": 4, "m": 5, "p": 6, "t": 7, "e": 8, "u": 9},
            "merges": []},
  "added_tokens": []
})";
constexpr int classes = 11;  // ten pieces and the blank
// The blank takes the last class, right after piece ids 0 to 9.
constexpr int blank = 10;
constexpr std::size_t tenSeconds = 160000;

CustomVocabularyTerm term(const std::string& text) {
    return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

Detection detection(const std::string& text, float score, double startTime) {
    Detection d;
    d.term = term(text);
    d.score = score;
    d.startTime = startTime;
    return d;
}

// The empty models and null tokenizer suffice because these tests call only apply(). Detections
// scoring below -5 are dropped, and -2 is the floor for inserting a term that matches nothing in
// the text.
CanaryKeywordBooster booster(bool insertOnMiss = true) {
    return CanaryKeywordBooster{
        CtcKeywordSpotter(CtcModels{}, blank), nullptr, -5.0f, 0.6f, 0.97f, insertOnMiss, -2.0f};
}

TEST(CanaryKeywordBoosterTest, CorrectsTheTranscriptFromDetections) {
    // Expected results list the text, the detected terms and the applied terms. An insertion goes
    // after round(words * start / duration) words, kept within the text: 3 * 5 / 10 = 1.5 rounds
    // to 2. The insertion floor does not limit replacement, so "Kafka Streamz" at -3 still
    // replaces its match, and "Kafka" then finds itself in place and is not applied.
    const struct {
        const char* name;
        std::string transcript;
        std::vector<Detection> detections;
        bool insertOnMiss;
        CanaryKeywordBooster::Result expected;
    } cases[] = {
        {"no detection keeps the text as it is", "  use a  hash map ", {}, true, {"  use a  hash map ", {}, {}}},
        {"detections below the minimum score are ignored",
         " use a hash map",
         {detection("Hashmap", -6.0f, 1.0)},
         true,
         {" use a hash map", {}, {}}},
        {"the most similar run is replaced",
         "use a hashmab here",
         {detection("Hashmap", -1.0f, 1.0)},
         true,
         {"use a Hashmap here", {"Hashmap"}, {"Hashmap"}}},
        {"a kept detection rebuilds the spacing even when nothing applies",
         "  we use  Hashmap ",
         {detection("hashmap", -1.0f, 1.0)},
         true,
         {"we use Hashmap", {"hashmap"}, {}}},
        {"words differing only in punctuation are left alone and not inserted",
         "use a hash-map",
         {detection("Hashmap", -1.0f, 1.0)},
         true,
         {"use a hash-map", {"Hashmap"}, {}}},
        {"a two-word term and a one-word transcript: inserted by time",
         "hello",
         {detection("Kafka Streams", -1.0f, 9.0)},
         true,
         {"hello Kafka Streams", {"Kafka Streams"}, {"Kafka Streams"}}},
        {"no insertion when it is off",
         "hello",
         {detection("Kafka Streams", -1.0f, 9.0)},
         false,
         {"hello", {"Kafka Streams"}, {}}},
        {"no insertion below the score floor",
         "hello",
         {detection("Kafka Streams", -3.0f, 9.0)},
         true,
         {"hello", {"Kafka Streams"}, {}}},
        {"a detection at 0 s goes before the first word",
         "one two three four",
         {detection("Zookeeper", -1.0f, 0.0)},
         true,
         {"Zookeeper one two three four", {"Zookeeper"}, {"Zookeeper"}}},
        {"a detection after the end goes after the last word",
         "one two three four",
         {detection("Zookeeper", -1.0f, 30.0)},
         true,
         {"one two three four Zookeeper", {"Zookeeper"}, {"Zookeeper"}}},
        {"half way rounds away from zero",
         "one two three",
         {detection("Zookeeper", -1.0f, 5.0)},
         true,
         {"one two Zookeeper three", {"Zookeeper"}, {"Zookeeper"}}},
        {"an empty transcript stays empty", "", {detection("Zookeeper", -1.0f, 1.0)}, true, {"", {"Zookeeper"}, {}}},
        {"detected texts are sorted and one per lower-cased text",
         "alpha beta",
         {detection("omega", -4.0f, 0.0), detection("Beta", -1.0f, 0.0), detection("beta", -0.5f, 0.0)},
         false,
         {"alpha beta", {"beta", "omega"}, {}}},
        {"longer terms go first, so a shorter one finds them in place",
         "we run kafka streams daily",
         {detection("Kafka", -0.1f, 0.0), detection("Kafka Streamz", -3.0f, 0.0)},
         true,
         {"we run Kafka Streamz daily", {"Kafka", "Kafka Streamz"}, {"Kafka Streamz"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(booster(c.insertOnMiss).apply(c.transcript, c.detections, tenSeconds), c.expected);
    }
}

TEST(CanaryKeywordBoosterTest, KeepsTheBestDetectionOfATerm) {
    // The second, higher detection starts at 0 s, so insertion puts the term
    // in front; with equal scores the first (at the end) stays.
    const auto b = booster();
    EXPECT_EQ(
        b.apply("one two", {detection("Kubectl", -3.0f, 10.0), detection("kubectl", -1.0f, 0.0)}, tenSeconds).text,
        "kubectl one two");
    // The two spellings show which detection won, since the inserted text keeps the winner's
    // capitals. The term must also appear once, although it was detected twice.
    EXPECT_EQ(
        b.apply("one two", {detection("Kubectl", -1.0f, 10.0), detection("kubectl", -1.0f, 0.0)}, tenSeconds).text,
        "one two Kubectl");
}

TEST(CanaryKeywordBoosterTest, NormalizeDropsPunctuationOnly) {
    // Letters are lower-cased too. Symbols such as + and $ are not punctuation and survive, and
    // removing the hyphen joins its two sides into one word.
    EXPECT_EQ(CanaryKeywordBooster::normalize("Hash-Map, (C++) «x» $5 ¿ok?"), "hashmap c++ x $5 ok");
}

class CanaryKeywordBoosterModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dir.path() / "parakeet-ctc-110m-coreml";
        testing::writeCompanionModels(folder, {.classes = classes});
        std::map<int, std::string> table;
        // The table covers the ten pieces and leaves out the blank.
        for (int id = 0; id < blank; ++id) table[id] = "t" + std::to_string(id);
        testing::writeTokenTable(folder, table);
        testing::writeText(folder / "tokenizer.json", letters);
    }

    // 15 s of audio, blank in every frame except the tokens, one every other
    // frame from `firstFrame` on.
    static std::vector<float> audioSaying(const std::vector<int>& tokens, int firstFrame) {
        std::vector<float> audio(240000, 0.0f);
        std::vector<float> blankLogits(classes, 0.0f);
        blankLogits[blank] = 8.0f;
        // The blank is scripted into each frame first, and the loop below then overwrites the
        // frames that carry a token.
        for (int f = 0; f < testing::companionFrames; ++f) testing::scriptFrame(audio, 0, f, blankLogits);
        int frame = firstFrame;
        for (const int id : tokens) {
            std::vector<float> logits(classes, 0.0f);
            logits[static_cast<std::size_t>(id)] = 8.0f;
            testing::scriptFrame(audio, 0, frame, logits);
            // Skipping a frame leaves a blank between tokens, which CTC needs to keep two equal
            // neighbours apart. Eight tokens from frame 40 end at frame 54.
            frame += 2;
        }
        return audio;
    }

    // Loads from the folder at each call, so it sees whatever the test has written there by then.
    // Both score limits are -3, so a detection good enough to keep may also be inserted.
    CanaryKeywordBooster modelBooster() const {
        return CanaryKeywordBooster{CtcKeywordSpotter(CtcModels::loadDirect(folder, CtcModelVariant::ctc110m), blank),
                                    CtcTokenizer::load(folder),
                                    -3.0f,
                                    0.6f,
                                    0.97f,
                                    true,
                                    -3.0f};
    }

    mlrt::testing::TempDir dir;
    std::filesystem::path folder;
};

TEST_F(CanaryKeywordBoosterModelTest, TermHeardInTheAudioCorrectsTheText) {
    const auto b = modelBooster();
    CustomVocabularyContext vocabulary{{term("Hashmap"), term("tea")}};
    const auto tokenized = b.tokenized(vocabulary);
    ASSERT_TRUE(tokenized.terms[0].ctcTokenIds);
    // With no merges each letter stays a piece of its own: the word-start mark is 1, then h a s h
    // m a p. The tokenizer has no capital H, so the term must be lower-cased before it is split.
    EXPECT_EQ(*tokenized.terms[0].ctcTokenIds, (std::vector<int>{1, 2, 3, 4, 2, 5, 3, 6}));

    // "Hashmap" is spoken from frame 40 (3.2 s); "tea" never is.
    const auto said = audioSaying({1, 2, 3, 4, 2, 5, 3, 6}, 40);
    const auto result = b.boost("use a hashmep", said, vocabulary);
    EXPECT_EQ(result.text, "use a Hashmap");
    EXPECT_EQ(result.detected, std::vector<std::string>{"Hashmap"});
    EXPECT_EQ(result.applied, std::vector<std::string>{"Hashmap"});

    // Nothing resembles it: inserted where it was heard (3.2 s of 15 s).
    const auto inserted = b.boost("one two three four five six seven eight nine ten", said, vocabulary);
    // Ten words * 3.2 / 15 is about 2.1, which rounds to 2, so the term follows the second word.
    EXPECT_EQ(inserted.text, "one two Hashmap three four five six seven eight nine ten");

    const auto silence = b.boost("  use a hash map", audioSaying({}, 0), vocabulary);
    // The leading spaces survive because the text is rebuilt only when a detection is kept.
    EXPECT_EQ(silence.text, "  use a hash map");
    EXPECT_TRUE(silence.detected.empty());
}

TEST_F(CanaryKeywordBoosterModelTest, SpotterErrorsPassThrough) {
    std::filesystem::remove_all(folder / "AudioEncoder.mlmodelc");
    // The set is written again with a different head name. Building the booster still succeeds, so
    // the error has to come from boost() and must reach the caller instead of turning into an
    // unchanged transcript.
    testing::writeCompanionModels(folder, {.classes = classes, .headName = "something_else"});
    const auto b = modelBooster();
    EXPECT_THROW(b.boost("use a hash map", audioSaying({1, 2}, 40), {{term("Hashmap")}}), base::Error);
}

}  // namespace
}  // namespace ossavin
