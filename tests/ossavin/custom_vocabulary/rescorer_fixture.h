#pragma once
// A rescorer over a letters-only tokenizer (one piece per letter and "▁"),
// and recordings made of it: one token timing per transcript word, each word
// a fixed number of frames long, and log-probabilities that are blank except
// where a test plants the tokens of a text (one token every other frame).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ctc_fixture.h"
#include "ossavin/custom_vocabulary/vocabulary_rescorer.h"
#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

class RescorerFixture : public ::testing::Test {
public:
    static constexpr int blank = 28;  // "<unk>", "▁", a to z, then the blank
    static constexpr double frameSeconds = 0.08;

protected:
    void SetUp() override {
        std::string vocab = R"("<unk>": 0, "▁": 1)";
        for (char c = 'a'; c <= 'z'; ++c) vocab += ", \"" + std::string(1, c) + "\": " + std::to_string(c - 'a' + 2);
        writeText(dir.path() / "tokenizer.json",
                  R"({"model": {"type": "BPE", "vocab": {)" + vocab + R"(}, "merges": []}, "added_tokens": []})");
        tokenizer = CtcTokenizer::load(dir.path());
    }

    static TokenTiming token(const std::string& text, double start, double end) {
        return TokenTiming{text, 0, start, end, 1};
    }

    CustomVocabularyTerm term(const std::string& text, std::optional<std::vector<std::string>> aliases = {}) const {
        return CustomVocabularyTerm(text, std::nullopt, std::move(aliases), std::nullopt, tokenizer->encode(text),
                                    std::nullopt);
    }

    struct Recording {
        std::vector<TokenTiming> tokens;
        CtcKeywordSpotter::LogProbs logProbs;
    };
    // `spoken` maps a frame to the text whose tokens start there.
    Recording recordFrames(const std::vector<std::string>& words, int wordFrames,
                           const std::map<int, std::string>& spoken) const {
        Recording r;
        std::vector<int> best(words.size() * static_cast<std::size_t>(wordFrames), blank);
        for (std::size_t i = 0; i < words.size(); ++i)
            r.tokens.push_back(token("\u2581" + words[i], static_cast<double>(i * wordFrames) * frameSeconds,
                                     static_cast<double>((i + 1) * wordFrames) * frameSeconds));
        for (const auto& [first, text] : spoken) {
            int frame = first;
            for (const int id : tokenizer->encode(text)) {
                best.at(static_cast<std::size_t>(frame)) = id;
                frame += 2;
            }
        }
        r.logProbs = framesOf(best, blank + 1);
        return r;
    }
    // Twenty frames per word; `spoken` maps a word index to the text said
    // from that word's second frame on.
    Recording record(const std::vector<std::string>& words, const std::map<int, std::string>& spoken) const {
        std::map<int, std::string> frames;
        for (const auto& [word, text] : spoken) frames[word * 20 + 1] = text;
        return recordFrames(words, 20, frames);
    }

    VocabularyRescorer rescorer(std::vector<CustomVocabularyTerm> terms, RescorerConfig config = {}) const {
        CustomVocabularyContext vocabulary;
        vocabulary.terms = std::move(terms);
        return VocabularyRescorer(spotter, vocabulary, tokenizer, config);
    }

    mlrt::testing::TempDir dir;
    std::shared_ptr<const CtcTokenizer> tokenizer;
    std::shared_ptr<const CtcKeywordSpotter> spotter = std::make_shared<CtcKeywordSpotter>(CtcModels{}, blank);
};

}  // namespace ossavin::testing
