// Reading ARPA bigram models and scoring words with them.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "ctc_fixture.h"
#include "ossavin/custom_vocabulary/arpa_language_model.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

// Feeds short ARPA texts through a real file and checks what the loader stores, skips, logs or
// refuses, and how the stored model scores a word after an optional previous one. The fixture's
// load() writes the text to a temporary file and reads it back under given limits, while a
// capturing log sink records the warnings. Files hold base-10 logarithms and the model keeps
// natural ones, so expected values are multiplied by this factor. Damage to single lines costs
// only those lines, but damage to the file as a whole throws an ARPAError with a kind and a
// message.
constexpr float ln10 = ARPALanguageModel::log10ToNat;

class ARPALanguageModelTest : public ::testing::Test {
protected:
    // Each call overwrites the same file, so a test that loads twice must not expect the earlier
    // text to still be on disk.
    ARPALanguageModel load(const std::string& text, const ARPALimits& limits = {}) {
        const auto file = dir.path() / "model.arpa";
        testing::writeText(file, text);
        return ARPALanguageModel::load(file, limits);
    }

    mlrt::testing::TempDir dir;
    std::shared_ptr<base::CaptureLogSink> log = std::make_shared<base::CaptureLogSink>();
    // Declared after log because members are initialised in declaration order and this one takes
    // the finished sink.
    base::ScopedLogSinks sinks{base::LogSinks{log}};
};

TEST_F(ARPALanguageModelTest, ReadsUnigramsAndBigramsInNaturalLogs) {
    // The declared counts are compared with the entry lines read, not with the entries stored. The
    // third 2-gram line is ignored, yet it counts towards the declared 3, or loading would throw
    // countMismatch.
    const auto model = load(
        "\\data\\\n"
        "ngram 1=3\n"
        "ngram 2=3\n"
        "ngram 3=1\n"
        "\n"
        "\\1-grams:\n"
        "-1.0\tthe\t-0.5\n"
        "   -2.0\tcat\n"           // leading spaces are trimmed away
        "-2.5\thash map\t-0.25\n"  // a space belongs to the word
        "\\2-grams:\n"
        "-0.3\tthe\tcat\t-0.1\n"
        "-0.7\tthe cat\t-0.2\n"  // no tab between the words: the pair is "the cat" -> "-0.2"
        "-0.9\tthe cat\n"        // too few fields: ignored
        "\\3-grams:\n"
        "-0.1\tthe\tcat\tsat\n"
        "\\end\\\n");

    ASSERT_EQ(model.unigrams().size(), 3u);
    EXPECT_FLOAT_EQ(model.unigrams().at("the").logProb, -1.0f * ln10);
    EXPECT_FLOAT_EQ(model.unigrams().at("the").backoff, -0.5f * ln10);
    EXPECT_FLOAT_EQ(model.unigrams().at("cat").backoff, 0.0f);
    EXPECT_FLOAT_EQ(model.unigrams().at("hash map").logProb, -2.5f * ln10);

    // The outer map is keyed by the first word, so its size of 2 stands for "the" and "the cat".
    ASSERT_EQ(model.bigrams().size(), 2u);
    EXPECT_FLOAT_EQ(model.bigrams().at("the").at("cat").logProb, -0.3f * ln10);
    EXPECT_FLOAT_EQ(model.bigrams().at("the").at("cat").backoff, -0.1f * ln10);
    EXPECT_FLOAT_EQ(model.bigrams().at("the cat").at("-0.2").logProb, -0.7f * ln10);
    EXPECT_FALSE(model.bigrams().at("the").contains("sat"));
}

TEST_F(ARPALanguageModelTest, ScoresWithBigramBackoffAndUnknownWords) {
    const auto model = load(
        "\\data\\\nngram 1=3\nngram 2=1\n"
        "\\1-grams:\n-1.0\tthe\t-0.5\n-2.0\tcat\t-0.4\n-1.5\tdog\n"
        "\\2-grams:\n-0.3\tthe\tcat\t-0.9\n"
        "\\end\\\n");
    // A stored bigram is used as it is. Otherwise the previous word's back-off is added to the
    // unigram value: "dog" after "the" gives -0.5 - 1.5 = -2.0 in base 10, about -4.605 in natural
    // logs.
    const struct {
        const char* word;
        std::optional<std::string> prev;
        float expected;
    } cases[] = {
        {"cat", "the", -0.3f * ln10},              // bigram, no back-off added
        {"dog", "the", (-0.5f - 1.5f) * ln10},     // prev's back-off + unigram
        {"dog", std::nullopt, -1.5f * ln10},       // no history
        {"dog", "zebra", -1.5f * ln10},            // unknown history backs off by 0
        {"zebra", std::nullopt, -23.026f},         // unknown word
        {"zebra", "cat", -0.4f * ln10 - 23.026f},  // unknown word after a known one
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(model.score(c.word, c.prev), c.expected) << c.word;
}

TEST_F(ARPALanguageModelTest, MalformedLinesAreLoggedAndSkipped) {
    const auto model = load(
        "\\data\\\nngram 1=3\nngram 3=1\n"
        "\\1-grams:\n"
        "-1.0\tthe\tnot-a-number\n"
        "-1.0 cat\n"  // spaces instead of a tab after the number
        "-2.0\tdog\n"
        "\\3-grams:\n"
        "oops\ta\tb\tc\n"
        "\\end\\\n"
        "-1.0\tafter\n");
    // Three lines were declared and two are stored, so the malformed one still counts. An
    // unreadable back-off does not make a line malformed: "the" is kept with a back-off of 0.
    EXPECT_EQ(model.unigrams().size(), 2u);
    EXPECT_FLOAT_EQ(model.unigrams().at("the").backoff, 0.0f);
    EXPECT_FALSE(model.unigrams().contains("after"));
    EXPECT_TRUE(log->contains("Skipping malformed ARPA line: -1.0 cat"));
    // Lines of the 3-gram section are checked and logged as well, although their entries do not
    // reach the bigrams.
    EXPECT_TRUE(log->contains("Skipping malformed ARPA line: oops\ta\tb\tc"));
}

TEST_F(ARPALanguageModelTest, EmptyFileIsAnEmptyModel) {
    // A file with no content is accepted even though it lacks the end marker, unlike the truncated
    // case further down.
    const auto model = load("");
    EXPECT_TRUE(model.unigrams().empty());
    EXPECT_FLOAT_EQ(model.score("anything", std::string("else")), ARPALanguageModel::unkLogProb);
}

TEST_F(ARPALanguageModelTest, LinesAfterEndAreNeverRead) {
    // Invalid bytes after "\end\" do not matter, a last line without a line
    // feed is still read.
    EXPECT_NO_THROW(load("\\data\\\nngram 1=1\n\\1-grams:\n-1\ta\n\\end\\\n\xff\xfe garbage"));
    EXPECT_TRUE(load("\\data\\\nngram 1=1\n\\1-grams:\n-1\ta\n\\end\\").unigrams().contains("a"));
}

TEST_F(ARPALanguageModelTest, RefusesDamagedOrOversizedFiles) {
    const std::string good =
        "\\data\\\nngram 1=2\nngram 2=1\n\\1-grams:\n-1\ta\n-1\tb\n\\2-grams:\n-1\ta\tb\n\\end\\\n";
    // Shows that the text loads under default limits, so the last three cases can fail only
    // through their limits.
    ASSERT_NO_THROW(load(good));
    ARPALimits tiny;
    // The good text holds two unigrams and one bigram. Neither section exceeds 2, so the limit
    // must apply to the total of 3.
    tiny.maxEntries = 2;
    ARPALimits shortLines;
    // "ngram 1=2" has 9 bytes and is the first line to exceed 8.
    shortLines.maxLineBytes = 8;
    ARPALimits smallFile;
    smallFile.maxFileBytes = 40;
    // In the UTF-8 case the byte C3 needs a continuation byte but is followed by 28, on the fifth
    // line counted from 1. The truncated case meets its declared counts, so only the missing end
    // marker can be the cause.
    const struct {
        const char* name;
        std::string text;
        ARPALimits limits;
        ARPAError::Kind kind;
        const char* message;
    } cases[] = {
        {"invalid utf-8",
         "\\data\\\nngram 1=2\n\\1-grams:\n-1\ta\n-1\t\xc3\x28\n\\end\\\n",
         {},
         ARPAError::Kind::invalidUtf8,
         "has invalid UTF-8 on line 5"},
        {"truncated",
         "\\data\\\nngram 1=2\nngram 2=1\n\\1-grams:\n-1\ta\n-1\tb\n\\2-grams:\n-1\ta\tb\n",
         {},
         ARPAError::Kind::truncated,
         "ends before \\end\\"},
        {"fewer entries than declared",
         "\\data\\\nngram 1=3\n\\1-grams:\n-1\ta\n-1\tb\n\\end\\\n",
         {},
         ARPAError::Kind::countMismatch,
         "declares 3 1-grams but holds 2"},
        {"section not declared",
         "\\data\\\nngram 1=1\n\\1-grams:\n-1\ta\n\\2-grams:\n-1\ta\ta\n\\end\\\n",
         {},
         ARPAError::Kind::countMismatch,
         "declares 0 2-grams but holds 1"},
        {"too many entries", good, tiny, ARPAError::Kind::tooLarge, "the number of entries exceeds the limit of 2"},
        {"line too long", good, shortLines, ARPAError::Kind::tooLarge, "a line exceeds the limit of 8"},
        {"file too large", good, smallFile, ARPAError::Kind::tooLarge, "the file size exceeds the limit of 40"},
    };
    for (const auto& c : cases) {
        try {
            load(c.text, c.limits);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const ARPAError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name;
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.name << ": " << error.what();
        }
    }
}

TEST_F(ARPALanguageModelTest, MissingFileCannotBeOpened) {
    const auto path = dir.path() / "absent.arpa";
    try {
        // Nothing was written at this path. A missing file is an error, whereas an empty one is a
        // valid model.
        ARPALanguageModel::load(path);
        ADD_FAILURE() << "loaded";
    } catch (const ARPAError& error) {
        EXPECT_EQ(error.kind(), ARPAError::Kind::cannotOpen);
        EXPECT_EQ(std::string(error.what()), "Cannot open ARPA file: " + path.string());
    }
}

}  // namespace
}  // namespace ossavin
