// The Parakeet model set: file names per version, vocabulary files, local
// loading and its errors, and the presence check.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "ossavin/asr/parakeet/asr_models.h"
#include "support/mlrt/model_folder.h"
#include "tdt_fixture.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, since an output stream does not. An existing file is
// truncated, and the temporary stream closes at the end of the statement, so the next line can
// already read the full text.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// Turns the outcome of a call into a string, so a call that unexpectedly succeeds shows up as "no
// error" in a plain comparison with the expected message.
std::string failureOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// Names depend on version and precision together: int8V2 gives version 3 its own encoder file and
// variant, while int4 leaves version 2 with the plain name and no variant. The fused tdtCtc110m
// has no encoder file at all, so callers must handle the empty optional.
TEST(AsrModelVersionTest, ConstantsAndFiles) {
    EXPECT_EQ(blankIdOf(AsrModelVersion::v2), 1024);
    EXPECT_EQ(blankIdOf(AsrModelVersion::v3), 8192);
    EXPECT_EQ(blankIdOf(AsrModelVersion::tdtCtc110m), 1024);
    EXPECT_EQ(blankIdOf(AsrModelVersion::tdtJa), 3072);
    EXPECT_EQ(encoderHiddenSizeOf(AsrModelVersion::tdtCtc110m), 512);
    EXPECT_EQ(jointFileOf(AsrModelVersion::tdtJa), "Jointerv2.mlmodelc");
    EXPECT_EQ(jointFileOf(AsrModelVersion::v3), "JointDecisionv3.mlmodelc");
    EXPECT_EQ(vocabularyFileOf(AsrModelVersion::tdtJa), "vocab.json");
    EXPECT_EQ(encoderFileOf(AsrModelVersion::v3, ParakeetEncoderPrecision::int8V2), "Encoder_v2.mlmodelc");
    EXPECT_EQ(variantOf(AsrModelVersion::v3, ParakeetEncoderPrecision::int8V2), "int8-v2");
    EXPECT_EQ(encoderFileOf(AsrModelVersion::v2, ParakeetEncoderPrecision::int4), "Encoder.mlmodelc");
    EXPECT_FALSE(variantOf(AsrModelVersion::v2, ParakeetEncoderPrecision::int4));
    EXPECT_FALSE(encoderFileOf(AsrModelVersion::tdtCtc110m, ParakeetEncoderPrecision::int8));
    EXPECT_EQ(AsrModelsError::modelNotFound("Decoder.mlmodelc", "/m/Decoder.mlmodelc").what(),
              std::string("ASR model 'Decoder.mlmodelc' not found at: /m/Decoder.mlmodelc"));
    EXPECT_STREQ(mlrt::toString(mlrt::ComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
}

TEST(AsrModelVocabulary, FileForms) {
    mlrt::testing::TempDir dir;
    // A null error marks a file that must parse to the expected table; otherwise the expected
    // table is ignored and only the message is compared.
    struct Case {
        const char* json;
        Vocabulary expected;
        const char* error;
    };
    // Arrays number their pieces from 0, while objects use their keys as ids. A key is read as a
    // signed integer, so "+2" becomes 2 and "-1" stays negative, and a key such as "x" is skipped.
    // A value that is not a string rejects the whole file instead.
    const Case cases[] = {
        {R"(["a", "b"])", {{0, "a"}, {1, "b"}}, nullptr},
        {R"({"0": "z", "+2": "two", "-1": "neg", "x": "skip", "": "skip"})",
         {{0, "z"}, {2, "two"}, {-1, "neg"}},
         nullptr},
        {"[]", {}, nullptr},
        {"{}", {}, nullptr},
        {R"({"0": 1})", {}, "Failed to load ASR models: Vocabulary file has unexpected format"},
        {"[\"a\", 2]", {}, "Failed to load ASR models: Vocabulary file has unexpected format"},
        {"1", {}, "Failed to load ASR models: Vocabulary parsing failed"},
        {"{not json", {}, "Failed to load ASR models: Vocabulary parsing failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // The same file is overwritten for each case; truncation keeps a longer earlier text from
        // leaving a tail behind.
        write(dir.path() / "v.json", c.json);
        if (c.error) {
            EXPECT_EQ(failureOf([&] { AsrModels::parseVocabulary(dir.path() / "v.json"); }), c.error);
        } else {
            EXPECT_EQ(AsrModels::parseVocabulary(dir.path() / "v.json"), c.expected);
        }
    }
    EXPECT_EQ(failureOf([&] { AsrModels::parseVocabulary(dir.path() / "absent.json"); }),
              "ASR model 'absent.json' not found at: " + (dir.path() / "absent.json").string());
}

// Writes a fresh version 2 set for each test, so a test may damage its files freely. The folder
// carries the version 2 repository name because modelsExist can be called without a version and
// then guesses it from that name.
class LocalModelSet : public ::testing::Test {
protected:
    void SetUp() override {
        testing::TdtFixtureOptions o;
        o.tokenIds = {10, 11, 1024};
        o.blankId = 1024;
        o.encoderHidden = 1024;
        testing::ScriptedEncoder speech(o, 188);
        testing::ModelSetFiles files;
        // The joint file is named explicitly, because version 3 looks for JointDecisionv3.mlmodelc
        // and version 2 does not.
        files.joint = "JointDecision.mlmodelc";
        folder = dir.path() / "parakeet-tdt-0.6b-v2";
        testing::writeModelSet(folder, o, speech, {{10, "\u2581a"}}, files);
    }
    mlrt::testing::TempDir dir;
    fs::path folder;
};

// The checks damage the set step by step, and the vocabulary is put right before the decoder is
// removed. Each expected message therefore has a single cause.
TEST_F(LocalModelSet, LoadsAndReportsMissingPieces) {
    AsrModels set = AsrModels::loadLocal(folder, AsrModelVersion::v2);
    EXPECT_TRUE(set.encoder && set.preprocessor && set.decoder && set.joint);
    EXPECT_FALSE(set.ctcHead);
    // The compute units differ per model: the preprocessor stays on the CPU while the decoder may
    // also use the Neural Engine.
    EXPECT_EQ(set.preprocessor->configuration().computeUnits, mlrt::ComputeUnits::cpuOnly);
    EXPECT_EQ(set.decoder->configuration().computeUnits, mlrt::ComputeUnits::cpuAndNeuralEngine);
    // Only piece 10 was given a text, yet ids 0 to 1023 are all present, which is what the blank
    // id 1024 demands.
    EXPECT_EQ(set.vocabulary.size(), 1024u);

    EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v2, ParakeetEncoderPrecision::int8));
    EXPECT_TRUE(AsrModels::modelsExist(folder));  // the version is guessed from the folder name

    // With 1023 entries the ids end at 1022, so id 1023, the last one before the blank 1024, is
    // missing.
    testing::writeVocabulary(folder / "parakeet_vocab.json", 1023, {});
    EXPECT_EQ(failureOf([&] { AsrModels::loadLocal(folder, AsrModelVersion::v2); }),
              "Failed to load ASR models: Local vocabulary must contain every token before the blank ID");

    testing::writeVocabulary(folder / "parakeet_vocab.json", 1024, {});
    fs::remove_all(folder / "Decoder.mlmodelc");
    EXPECT_EQ(failureOf([&] { AsrModels::loadLocal(folder, AsrModelVersion::v2); }),
              "ASR model 'Decoder.mlmodelc' not found at: " + (folder / "Decoder.mlmodelc").string());
    EXPECT_FALSE(AsrModels::modelsExist(folder, AsrModelVersion::v2, ParakeetEncoderPrecision::int8));
}

TEST_F(LocalModelSet, PresenceNeedsTheVocabularyAndGuessesTheVersion) {
    fs::remove(folder / "parakeet_vocab.json");
    EXPECT_FALSE(AsrModels::modelsExist(folder, AsrModelVersion::v2, ParakeetEncoderPrecision::int8));

    // A folder name holding no version key is checked as v3 (int8 encoder).
    fs::path other = dir.path() / "plain";
    fs::create_directories(other);
    // The stubs hold no usable model and the vocabulary is an empty object, yet they satisfy the
    // presence check further down. It looks at which files exist and does not load them, unlike
    // isModelValid.
    for (const char* name :
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"})
        write(other / name / "coremldata.bin", "");
    write(other / "parakeet_vocab.json", "{}");
    // modelsExist reads the version's repository folder beside the argument.
    EXPECT_FALSE(AsrModels::modelsExist(other));
    fs::path v3 = dir.path() / "parakeet-tdt-0.6b-v3";
    // The contents stay the same and only the folder name changes. The next check still passes
    // "plain", which no longer exists, and succeeds through the v3 folder beside it.
    fs::rename(other, v3);
    EXPECT_TRUE(AsrModels::modelsExist(dir.path() / "plain"));
    // A model folder still being written is not present.
    write(v3 / "Encoder.mlmodelc" / "weight.bin.partial", "half");
    EXPECT_FALSE(AsrModels::modelsExist(dir.path() / "plain"));
}

// Points XDG_DATA_HOME at a temporary folder, so the default cache directory resolves there and
// the user's own models are neither read nor changed.
TEST(AsrModelCache, ValidationLoadsEveryModelOfTheDefaultFolder) {
    mlrt::testing::TempDir data;
    const char* previous = std::getenv("XDG_DATA_HOME");
    // The value is copied because the pointer from getenv may stop being valid once setenv changes
    // the variable.
    std::string saved = previous ? previous : "";
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);

    const fs::path folder = AsrModels::defaultCacheDirectory(AsrModelVersion::v2);
    EXPECT_EQ(folder, data.path() / "Ossavin" / "Models" / "parakeet-tdt-0.6b-v2");
    EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::v2));

    testing::TdtFixtureOptions o;
    o.tokenIds = {10, 1024};
    o.blankId = 1024;
    o.encoderHidden = 1024;
    testing::ModelSetFiles files;
    files.joint = "JointDecision.mlmodelc";
    testing::writeModelSet(folder, o, testing::ScriptedEncoder(o, 188), {}, files);
    EXPECT_TRUE(AsrModels::isModelValid(AsrModelVersion::v2));
    // The decoder folder and its files are still there, but the program text no longer parses. A
    // check for presence alone would still pass; this one has to load the model to notice.
    write(folder / "Decoder.mlmodelc" / "model.mil", "program(1.3) { broken");
    EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::v2));

    // A variable that was unset before is removed again, since an empty value is not the same as
    // none. The checks above use EXPECT, so a failed one still lets the test reach this point.
    if (previous)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace ossavin
