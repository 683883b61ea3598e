// The byte-level multilingual G2P model over tiny compiled programs: the
// echo decoder shows what the encoder was given, scripted decoders show how
// each step's scores become bytes and symbols; languages, loading, its
// failures and the CI tolerance.

#include "ossavin/tts/g2p/multilingual_g2p_model.h"

#include <gtest/gtest.h>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "multilingual_g2p_fixture.h"
#include "support/common/temp_dir.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

using testing::byteScores;
using testing::MultilingualG2PScript;
using testing::spellingRows;
using Symbols = std::optional<std::vector<std::string>>;
using G2PLanguage = MultilingualG2PLanguage;

// Gives the tests a temporary folder and a log sink that captures what the model reports. The
// model folder does not exist until a test writes it, which the test for missing models depends
// on.
class MultilingualG2PModelTest : public ::testing::Test {
protected:
    // Writes the folder before building the model. The environment comes from the given map, empty
    // by default, so a CI variable set on the machine running the tests cannot switch on the
    // tolerance for missing models.
    MultilingualG2PModel model(const MultilingualG2PScript& script = {},
                               std::map<std::string, std::string> environment = {}) {
        testing::writeMultilingualG2PFolder(folder(), script);
        return MultilingualG2PModel({.folder = folder(), .environment = base::fs::Environment::fromMap(environment)});
    }
    std::filesystem::path folder() const { return dir_.path() / "kokoro"; }

    test_support::TempDir dir_;
    std::shared_ptr<base::CaptureLogSink> sink_ = std::make_shared<base::CaptureLogSink>();
    // Must be declared after sink_, because its initializer reads that member. Destruction runs in
    // reverse, so the scope ends while the sink is still held here.
    base::ScopedLogSinks sinks_{{sink_}};
};

TEST(MultilingualG2PLanguageTest, CodesPrefixesAndVoices) {
    EXPECT_EQ(languagePrefix(G2PLanguage::french), "<fra>: ");
    EXPECT_EQ(languagePrefix(G2PLanguage::americanEnglish), "<eng-us>: ");
    // Converting every language to its code and back must give the same language, so two languages
    // sharing one code would fail here.
    for (const auto language : kMultilingualG2PLanguages)
        EXPECT_EQ(multilingualG2PLanguageFromCode(languageCode(language)), language) << languageCode(language);
    EXPECT_EQ(multilingualG2PLanguageFromCode("por-bz"), G2PLanguage::brazilianPortuguese);
    // Codes match exactly: upper case is refused, and so is "por" without its region.
    EXPECT_EQ(multilingualG2PLanguageFromCode("POR-BZ"), std::nullopt);
    EXPECT_EQ(multilingualG2PLanguageFromCode("por"), std::nullopt);

    // The first letter tells the languages of these voices apart, as in "af_heart" and "bm_lewis",
    // but a lone "f" is not enough to name one. Upper case gives no language either.
    const std::pair<const char*, std::optional<G2PLanguage>> voices[] = {
        {"ff_siwis", G2PLanguage::french},
        {"af_heart", G2PLanguage::americanEnglish},
        {"bm_lewis", G2PLanguage::britishEnglish},
        {"em_alex", G2PLanguage::spanish},
        {"zf_xiaobei", G2PLanguage::mandarinChinese},
        {"pm_santa", G2PLanguage::brazilianPortuguese},
        {"f", std::nullopt},
        {"", std::nullopt},
        {"xx_nobody", std::nullopt},
        {"FF_SIWIS", std::nullopt},
    };
    for (const auto& [voice, language] : voices) EXPECT_EQ(multilingualG2PLanguageFromVoice(voice), language) << voice;
}

// The echo decoder skips seven bytes and returns the rest, so the expected symbols show exactly
// which bytes the encoder received after the prefix.
TEST_F(MultilingualG2PModelTest, TheEncoderReadsThePrefixAndTheWordsBytes) {
    auto g2p = model();
    struct Case {
        const char* word;
        G2PLanguage language;
        Symbols expected;
    };
    // "été" is five bytes in UTF-8 but three symbols, so the bytes have to be joined into
    // characters before they are split up again.
    const Case cases[] = {
        {"chat", G2PLanguage::french, std::vector<std::string>{"c", "h", "a", "t"}},
        // Multi-byte letters come back as whole characters, a letter with a
        // combining accent as one.
        {"été", G2PLanguage::french, std::vector<std::string>{"é", "t", "é"}},
        {"e\u0301a", G2PLanguage::spanish, std::vector<std::string>{"e\u0301", "a"}},
        // White space is dropped, line breaks stay.
        {"a b\tc", G2PLanguage::french, std::vector<std::string>{"a", "b", "c"}},
        {"a\nb", G2PLanguage::french, std::vector<std::string>{"a", "\n", "b"}},
        // The ten-byte English prefix: the echo starts at its eighth byte.
        {"cat", G2PLanguage::americanEnglish, std::vector<std::string>{">", ":", "c", "a", "t"}},
        // Only the prefix: the first answer is the end.
        {"", G2PLanguage::french, std::nullopt},
    };
    // One model object serves all the cases, so a change of language between calls must not carry
    // anything over from the call before.
    for (const auto& c : cases) EXPECT_EQ(g2p.phonemize(c.word, c.language), c.expected) << c.word;
    EXPECT_TRUE(sink_->contains("Loaded multilingual G2P models from " + folder().string()));
}

TEST_F(MultilingualG2PModelTest, EachStepsBestScoreIsTheNextByte) {
    // Ids 100 ('a') and 101 ('b') both score 2, so the result depends on the tie rule alone.
    auto tie = byteScores('b' + 3, 2.0f);
    tie['a' + 3] = 2.0f;
    auto outside = spellingRows("a");
    // Bytes take ids 3 to 258, so 0, 2 and 259 stand for none. Placed ahead of 'a', they also show
    // that such an id is skipped without ending the answer.
    outside.insert(outside.begin(), {byteScores(0), byteScores(2), byteScores(259)});
    struct Case {
        const char* name;
        std::vector<std::vector<float>> rows;
        Symbols expected;
    };
    // No value and an empty list are different results: an immediate end or invalid UTF-8 gives no
    // value, while a lone space is an answer whose symbols were all dropped. The "\xff" literal is
    // split because the following "a" would otherwise be read as another hex digit. The last case
    // has a single row, which repeats for every step, so just the 128-byte limit can stop it; the
    // 130 scripted steps leave room for that.
    const std::vector<Case> cases = {
        {"end at the first step", {byteScores(1)}, std::nullopt},
        {"an IPA answer", spellingRows("ʃa\u0303"), std::vector<std::string>{"ʃ", "a\u0303"}},
        {"only a space", spellingRows(" "), std::vector<std::string>{}},
        {"bytes that are no UTF-8",
         spellingRows("\xff"
                      "a"),
         std::nullopt},
        {"ids outside the bytes are dropped", outside, std::vector<std::string>{"a"}},
        {"equal maxima: the lower id", {tie, byteScores(1)}, std::vector<std::string>{"a"}},
        {"never ending: 128 bytes", {byteScores('a' + 3)}, std::vector<std::string>(128, "a")},
    };
    for (const auto& c : cases) {
        test_support::TempDir dir;
        testing::writeMultilingualG2PFolder(dir.path(), {.rows = c.rows});
        MultilingualG2PModel g2p({.folder = dir.path()});
        // The word does not matter here, since a scripted decoder looks at the step's position and
        // not at the encoder's output.
        EXPECT_EQ(g2p.phonemize("mot", G2PLanguage::french), c.expected) << c.name;
    }
}

TEST_F(MultilingualG2PModelTest, AWordOverTheLimitIsNotRun) {
    testing::writeMultilingualG2PFolder(folder());
    // The limit is inclusive and counts the word without its prefix: "chat" is exactly four bytes
    // and runs although "<fra>: " adds seven more, while "chats" is refused with no value and no
    // exception.
    MultilingualG2PModel g2p({.folder = folder(), .maximumWordBytes = 4});
    EXPECT_EQ(g2p.phonemize("chat", G2PLanguage::french), (std::vector<std::string>{"c", "h", "a", "t"}));
    EXPECT_EQ(g2p.phonemize("chats", G2PLanguage::french), std::nullopt);
}

TEST_F(MultilingualG2PModelTest, MissingModelsFailUnlessCIIsSet) {
    // Building the model on a missing folder succeeds; the error appears at the first use.
    MultilingualG2PModel strict({.folder = folder(), .environment = base::fs::Environment::fromMap({})});
    try {
        strict.phonemize("chat", G2PLanguage::french);
        ADD_FAILURE() << "ran without models";
    } catch (const MultilingualG2PError& error) {
        EXPECT_EQ(error.kind(), MultilingualG2PError::Kind::modelLoadFailed);
        // Both models are missing, yet the message names the encoder, so the encoder is reported
        // first.
        EXPECT_EQ(std::string(error.what()),
                  "Failed to load multilingual G2P model: MultilingualG2PEncoder.mlmodelc not found at " +
                      (folder() / "MultilingualG2PEncoder.mlmodelc").string());
    }

    // An empty value is enough: the presence of CI counts, not its content.
    MultilingualG2PModel tolerant({.folder = folder(), .environment = base::fs::Environment::fromMap({{"CI", ""}})});
    EXPECT_EQ(tolerant.phonemize("chat", G2PLanguage::french), std::nullopt);
    EXPECT_TRUE(sink_->contains("Multilingual G2P unavailable in CI, returning nil for word: chat"));
    // The tolerance covers phonemize alone. Asking outright whether the models are available still
    // throws under CI.
    EXPECT_THROW(tolerant.ensureModelsAvailable(), MultilingualG2PError);

    // With the encoder now in place, the same strict object gets past it and reports the decoder,
    // so the first failure was not remembered.
    testing::writeMultilingualG2PFolder(folder(), {.writeDecoder = false});
    try {
        strict.ensureModelsAvailable();
        ADD_FAILURE() << "loaded without a decoder";
    } catch (const MultilingualG2PError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Failed to load multilingual G2P model: MultilingualG2PDecoder.mlmodelc not found at " +
                      (folder() / "MultilingualG2PDecoder.mlmodelc").string());
    }

    // Once the models arrive, the same object loads them.
    testing::writeMultilingualG2PFolder(folder());
    EXPECT_EQ(strict.phonemize("ami", G2PLanguage::french), (std::vector<std::string>{"a", "m", "i"}));
}

// These programs have the expected inputs but name their output differently, "scores" for "logits"
// and "states" for "last_hidden_state". The fault therefore shows up at prediction and not at
// loading.
TEST_F(MultilingualG2PModelTest, ModelsWithoutTheirOutputsArePredictionFailures) {
    const auto decoderWithout = mlrt::testing::program(
        "tensor<int32, [1, ?]> decoder_input_ids, tensor<fp32, [1, ?]> encoder_hidden_states, "
        "tensor<int32, [1, ?]> encoder_attention_mask",
        "tensor<fp32, [1, ?]> scores = identity(x = encoder_hidden_states);\n", "scores");
    const auto encoderWithout = mlrt::testing::program(
        "tensor<int32, [1, ?]> input_ids, tensor<int32, [1, ?]> attention_mask",
        "tensor<fp32, [1, ?]> states = cast(x = input_ids, dtype = string(\"fp32\"));\n", "states");
    struct Case {
        const char* folderName;
        const std::string& program;
        MultilingualG2PError::Kind kind;
        const char* message;
    };
    const Case cases[] = {
        {"MultilingualG2PDecoder.mlmodelc", decoderWithout, MultilingualG2PError::Kind::decoderPredictionFailed,
         "Multilingual G2P decoder prediction failed."},
        {"MultilingualG2PEncoder.mlmodelc", encoderWithout, MultilingualG2PError::Kind::encoderPredictionFailed,
         "Multilingual G2P encoder prediction failed."},
    };
    for (const auto& c : cases) {
        test_support::TempDir dir;
        testing::writeMultilingualG2PFolder(dir.path());
        // Replaces one model of a complete folder, so the other still works and the error kind
        // points at the replaced one.
        mlrt::testing::writeModelFolder(dir.path() / c.folderName, c.program);
        // CI is set on purpose: it excuses missing models, but a failed prediction must still
        // throw.
        MultilingualG2PModel g2p({.folder = dir.path(), .environment = base::fs::Environment::fromMap({{"CI", "1"}})});
        try {
            g2p.phonemize("chat", G2PLanguage::french);
            ADD_FAILURE() << c.folderName;
        } catch (const MultilingualG2PError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace ossavin
