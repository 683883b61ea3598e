// BPE and CTC tokenizers over a hand-made tokenizer.json and one shaped like
// the model hub's.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json/coding_error.h"
#include "ctc_fixture.h"
#include "ossavin/custom_vocabulary/bpe_tokenizer.h"
#include "ossavin/custom_vocabulary/ctc_tokenizer.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<int>;

// "▁cat" is built from "▁c" + "at"; the flag, "g̃" (no precomposed form) and
// "ｃ"-style full-width letters exercise characters and NFKC.
const char* const smallTokenizer = R"({
  "model": {
    "type": "BPE",
    "vocab": {"<unk>": 0, "▁": 1, "c": 2, "a": 3, "t": 4, "▁c": 5, "at": 6, "▁cat": 7, "s": 8,
              "🇫🇷": 9, "g̃": 10, "d": 11, "o": 12, "g": 13, "▁d": 14, "og": 15, "▁dog": 16},
    "merges": ["▁ c", "a t", "▁c at", "▁ d", "o g", "▁d og", "nospace", "x  y"]
  },
  "added_tokens": [{"content": "<unk>", "id": 0}, {"content": "[skipped]"}, {"content": 3, "id": 4}]
})";

class TokenizerTest : public ::testing::Test {
protected:
    fs::path folderWith(const std::string& json, const std::string& name = "model") {
        testing::writeText(dir.path() / name / "tokenizer.json", json);
        return dir.path() / name;
    }
    mlrt::testing::TempDir dir;
};

TEST_F(TokenizerTest, EncodesWithMergesCaseWidthAndCharacters) {
    auto tokenizer = BpeTokenizer::load(folderWith(smallTokenizer));
    const struct {
        std::string text;
        bool mark;
        Ids ids;
    } cases[] = {
        {"cat", true, {7}},
        {"Cat", true, {7}},
        {"ＣＡＴ", true, {7}},  // full-width forms fold to "cat" under NFKC
        {"CAT", false, {2, 6}},
        {"cats dog", true, {7, 8, 16}},
        {"cat  cat", true, {7, 1, 7}},  // two spaces: two marks, no rule joins them
        {"cab", true, {5, 3, 0}},       // "b" is unknown
        {"🇫🇷", false, {9}},             // two scalars, one character
        {"g\u0303", false, {10}},       // base letter and combining mark stay one symbol
        {"", true, {1}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + (c.mark ? " (marked)" : ""));
        EXPECT_EQ(tokenizer->encode(c.text, true, c.mark), c.ids);
    }
    EXPECT_EQ(tokenizer->decode({7, 8, 16}), "cats dog");
    EXPECT_EQ(tokenizer->decode({1, 7, 999, 1}), "cat");  // unknown ids skipped, spaces trimmed
}

TEST_F(TokenizerTest, ReadsMergesAndAddedTokensAsWritten) {
    auto tokenizer = BpeTokenizer::load(folderWith(smallTokenizer));
    const auto& merges = tokenizer->merges();
    ASSERT_EQ(merges.size(), 7u);  // the rule without a space is dropped
    EXPECT_EQ(merges.back(), (std::pair<std::string, std::string>{"x", " y"}));
    EXPECT_EQ(tokenizer->addedTokens().size(), 1u);

    // An added token wins over a vocabulary entry with the same piece; a
    // later added entry replaces an earlier one.
    nlohmann::json doc = nlohmann::json::parse(smallTokenizer);
    doc["added_tokens"] = {{{"content", "▁cat"}, {"id", 41}}, {{"content", "▁cat"}, {"id", 42}}};
    auto added = BpeTokenizer::load(folderWith(doc.dump(), "added"));
    EXPECT_EQ(added->encode("cat"), Ids{42});
    EXPECT_EQ(added->decode({42}), "cat");

    // Without any "<unk>" an unknown piece is 0.
    doc["added_tokens"] = nlohmann::json::array();
    doc["model"]["vocab"].erase("<unk>");
    doc["model"]["vocab"]["b"] = 30;
    doc["model"]["vocab"]["<unk>"] = 31;
    EXPECT_EQ(BpeTokenizer::load(folderWith(doc.dump(), "unk"))->encode("cax", false, false), (Ids{2, 3, 31}));
    doc["model"]["vocab"].erase("<unk>");
    EXPECT_EQ(BpeTokenizer::load(folderWith(doc.dump(), "zero"))->encode("cax", false, false), (Ids{2, 3, 0}));
}

TEST_F(TokenizerTest, MalformedFilesFailWithTheirField) {
    const struct {
        std::string json;
        std::string message;
    } cases[] = {
        {"[]", "Invalid JSON: Root is not a dictionary"},
        {"{}", "Missing required field: model"},
        {R"({"model": {"vocab": {}, "merges": []}})", "Missing required field: model.type"},
        {R"({"model": {"type": "Unigram", "vocab": {}, "merges": []}})",
         "Unsupported tokenizer type: Unigram. Only 'BPE' is supported."},
        {R"({"model": {"type": "bpe", "vocab": {}, "merges": []}})",
         "Unsupported tokenizer type: bpe. Only 'BPE' is supported."},
        {R"({"model": {"type": "BPE", "merges": []}})", "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": "one"}, "merges": []}})", "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1.5}, "merges": []}})", "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": [["a", "b"]]}})",
         "Missing required field: model.merges"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const fs::path folder = folderWith(c.json);
        try {
            BpeTokenizer::load(folder);
            ADD_FAILURE() << "loaded";
        } catch (const BpeTokenizerError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // The CTC tokenizer reports the same failure wrapped.
        try {
            CtcTokenizer::load(folder);
            ADD_FAILURE() << "loaded";
        } catch (const CtcTokenizerError& e) {
            EXPECT_EQ(e.kind(), CtcTokenizerError::Kind::initializationFailed);
            EXPECT_EQ(std::string(e.what()), "Failed to initialize HuggingFace tokenizer: " + c.message);
        }
    }
}

TEST_F(TokenizerTest, MissingAndUnparsableFilesAreReportedAsSuch) {
    const fs::path empty = dir.path() / "empty";
    fs::create_directories(empty);
    try {
        BpeTokenizer::load(empty);
        FAIL();
    } catch (const BpeTokenizerError& e) {
        EXPECT_EQ(e.kind(), BpeTokenizerError::Kind::fileNotFound);
        EXPECT_EQ(std::string(e.what()), "tokenizer.json not found at " + (empty / "tokenizer.json").string());
    }
    try {
        CtcTokenizer::load(empty);
        FAIL();
    } catch (const CtcTokenizerError& e) {
        EXPECT_EQ(e.kind(), CtcTokenizerError::Kind::tokenizerNotFound);
        EXPECT_EQ(std::string(e.what()), "tokenizer.json not found at " + (empty / "tokenizer.json").string());
    }

    const fs::path broken = folderWith("{\"model\": ", "broken");
    EXPECT_THROW(BpeTokenizer::load(broken), base::json::DecodingError);  // not wrapped
    try {
        CtcTokenizer::load(broken);
        FAIL();
    } catch (const CtcTokenizerError& e) {
        std::string parserText;
        try {
            BpeTokenizer::load(broken);
        } catch (const std::exception& inner) {
            parserText = inner.what();
        }
        EXPECT_EQ(std::string(e.what()), "Failed to initialize HuggingFace tokenizer: " + parserText);
    }
}

TEST_F(TokenizerTest, CtcTokenizerOffersBothEncodings) {
    auto tokenizer = CtcTokenizer::load(folderWith(smallTokenizer));
    EXPECT_EQ(tokenizer->encode("cat"), Ids{7});
    EXPECT_EQ(tokenizer->encodeWithoutBoundary("cat"), (Ids{2, 6}));
    EXPECT_EQ(tokenizer->encodeVariants("cat"), (std::vector<Ids>{{7}, {2, 6}}));
    // The mark alone is a piece, so a word without a merge for it gets both.
    EXPECT_EQ(tokenizer->encodeVariants("s"), (std::vector<Ids>{{1, 8}, {8}}));
    // One encoding when both coincide: here "▁c" and "c" share an id.
    nlohmann::json doc = nlohmann::json::parse(smallTokenizer);
    doc["model"]["vocab"]["▁c"] = 2;
    auto shared = CtcTokenizer::load(folderWith(doc.dump(), "shared"));
    EXPECT_EQ(shared->encodeVariants("c"), (std::vector<Ids>{{2}}));
}

TEST_F(TokenizerTest, HubShapedTokenizerRoundTripsAParagraph) {
    const std::string paragraph =
        "the quick brown fox jumps over the lazy dog, then the dog sleeps while the fox watches the river. "
        "kubernetes clusters scale across zones, and the operators watch dashboards late into the night.";
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz.,'-0123456789";
    const fs::path folder = folderWith(testing::hubShapedTokenizerJson(paragraph, alphabet), "hub");
    auto tokenizer = CtcTokenizer::load(folder);
    EXPECT_EQ(tokenizer->bpeTokenizer().vocab().size(), 1024u);
    EXPECT_FALSE(tokenizer->bpeTokenizer().merges().empty());

    const std::string spoken =
        "The Quick Brown Fox jumps over the lazy dog, then the dog sleeps while the fox watches the river. "
        "Kubernetes clusters scale across zones, and the operators watch dashboards late into the night.";
    const Ids ids = tokenizer->encode(spoken);
    EXPECT_EQ(tokenizer->decode(ids), paragraph);
    EXPECT_LT(ids.size(), paragraph.size() / 3);  // whole words, not letters
    for (int id : ids) EXPECT_NE(id, 0) << "no piece is unknown";

    // Text the tokenizer never saw still round-trips through single letters.
    const std::string unseen = "zebras quietly vex jumpy wolves 42 times";
    EXPECT_EQ(tokenizer->decode(tokenizer->encode(unseen)), unseen);
    // The file's pre-tokeniser pattern is never run: a text that would make
    // it backtrack for ages encodes at once.
    const std::string hostile(64, 'a');
    EXPECT_EQ(tokenizer->decode(tokenizer->encode(hostile + ".")), hostile + ".");
}

}  // namespace
}  // namespace ossavin
