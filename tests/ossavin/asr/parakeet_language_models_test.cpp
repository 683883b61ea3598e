// Language-specific Parakeet model sets described by a configuration type,
// served by the loopback hub.

#include <gtest/gtest.h>

#include "ossavin/asr/parakeet/parakeet_language_models.h"
#include "ossavin/download/hub_fixture.h"
#include "support/mlrt/model_folder.h"
#include "tdt_fixture.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;

// The loader takes this type as a template argument and reads its static members, so no instance
// is made. The derived configurations below redeclare a few names, which hides the ones here, and
// share the repository and remaining file names.
struct PlainConfig {
    static constexpr int blankId = 1024;
    static constexpr Repo repo = Repo::parakeetJa;
    static inline const std::string displayName = "Plain";
    static inline const std::string loggerCategory = "PlainModels";
    static inline const std::string preprocessorFileName = "Preprocessor.mlmodelc";
    static inline const std::string encoderFileName = "Encoder.mlmodelc";
    static inline const std::string decoderFileName = "Decoderv2.mlmodelc";
    static inline const std::string vocabularyFileName = "tokens.json";
    static inline const std::optional<std::string> jointFileName = std::string("Jointerv2.mlmodelc");
    static constexpr bool hasFP32Encoder = false;
    static inline const std::optional<std::string> fp32EncoderFileName = std::nullopt;
};

struct TwoEncoderConfig : PlainConfig {
    static inline const std::string displayName = "Two";
    static constexpr bool hasFP32Encoder = true;
    static inline const std::optional<std::string> fp32EncoderFileName = std::string("EncoderFP32.mlmodelc");
};

// Claims a float encoder but inherits the empty file name, so the loader has to fall back to
// Encoder.mlmodelc.
struct NoFloatNameConfig : PlainConfig {
    static inline const std::string displayName = "NoFloatName";
    static constexpr bool hasFP32Encoder = true;
};

class LanguageModelsTest : public testing::ProcessHubTest {
protected:
    // Builds one tiny model set on disk and publishes it through the hub. The blank id and the
    // file names must agree with PlainConfig, or the loads below would look for files the hub does
    // not serve.
    void SetUp() override {
        ProcessHubTest::SetUp();
        testing::TdtFixtureOptions o;
        o.tokenIds = {10, 1024};
        o.blankId = 1024;
        o.encoderHidden = 1024;
        testing::ModelSetFiles files;
        files.decoder = "Decoderv2.mlmodelc";
        files.joint = "Jointerv2.mlmodelc";
        files.vocabulary = "tokens.json";
        const fs::path set = source.path() / "set";
        testing::writeModelSet(set, o, testing::ScriptedEncoder(o, 188), {{10, "\u2581a"}}, files);
        // The float encoder is a plain copy, so the tests can tell the two apart only by file name
        // and log line, not by output.
        fs::copy(set / "Encoder.mlmodelc", set / "EncoderFP32.mlmodelc", fs::copy_options::recursive);
        // Each model is a folder, so its files are published one by one under their path relative
        // to the set, with forward slashes.
        for (const auto& entry : fs::recursive_directory_iterator(set))
            if (entry.is_regular_file())
                hub.addFile(remotePath(Repo::parakeetJa), revision(Repo::parakeetJa),
                            fs::relative(entry.path(), set).generic_string(),
                            test_support::bytesFile(testing::readAll(entry.path())));
        folder = root / folderName(Repo::parakeetJa);
    }
    mlrt::testing::TempDir source;
    fs::path folder;
};

// The three loads share one folder and their order matters: the float encoder must be shown absent
// after the plain load, before the last load fetches it.
TEST_F(LanguageModelsTest, EncoderChoiceAndItsLogLine) {
    auto plain = ParakeetLanguageModels<PlainConfig>::load(folder, /*useInt8Encoder=*/false);
    EXPECT_TRUE(plain.joint);
    EXPECT_EQ(plain.blankId, 1024);
    EXPECT_EQ(plain.vocabulary.at(10), "\u2581a");
    EXPECT_TRUE(log->contains("Loaded preprocessor, encoder (default), decoder, and joint"));
    EXPECT_FALSE(fs::exists(folder / "EncoderFP32.mlmodelc"));

    ParakeetLanguageModels<NoFloatNameConfig>::load(folder, false);
    EXPECT_TRUE(log->contains("Loaded preprocessor, encoder (fp32), decoder, and joint"));

    ParakeetLanguageModels<TwoEncoderConfig>::load(folder, false);
    EXPECT_TRUE(fs::exists(folder / "EncoderFP32.mlmodelc"));
}

TEST_F(LanguageModelsTest, PresenceDownloadAndVocabularyErrors) {
    using Two = ParakeetLanguageModels<TwoEncoderConfig>;
    EXPECT_EQ(Two::download(folder, /*useInt8Encoder=*/false, /*downloadBothEncoders=*/true), folder);
    EXPECT_TRUE(fs::exists(folder / "EncoderFP32.mlmodelc"));
    EXPECT_TRUE(fs::exists(folder / "Encoder.mlmodelc"));

    // Everything is on disk after the first download, so a repeat must send no request at all.
    hub.clearRequests();
    Two::download(folder);
    EXPECT_EQ(hub.requestCount(), 0u);

    fs::remove_all(folder / "Encoder.mlmodelc");
    EXPECT_TRUE(Two::modelsExist(folder)) << "the float encoder alone is enough when one is offered";
    // With no float file name to look for, this configuration still needs Encoder.mlmodelc, which
    // has just been removed.
    EXPECT_FALSE(ParakeetLanguageModels<NoFloatNameConfig>::modelsExist(folder));
    // The remaining encoder still being written is not present.
    testing::writeAll(folder / "EncoderFP32.mlmodelc" / "weight.bin.partial", "half");
    // A leftover .partial file makes the float encoder count as incomplete, and no other encoder
    // remains to stand in for it.
    EXPECT_FALSE(Two::modelsExist(folder));
    // Clearing the partial file makes the set complete again, so the next check fails because of
    // the vocabulary alone.
    fs::remove(folder / "EncoderFP32.mlmodelc" / "weight.bin.partial");

    fs::remove(folder / "tokens.json");
    EXPECT_FALSE(Two::modelsExist(folder));
    // Removed from the hub as well, because load could otherwise download the file again and
    // succeed.
    hub.removeFile(remotePath(Repo::parakeetJa), revision(Repo::parakeetJa), "tokens.json");
    try {
        Two::load(folder, false);
        FAIL();
    } catch (const AsrModelsError& e) {
        // The message says vocab.json whatever the configuration calls the file; only the path
        // shows tokens.json.
        EXPECT_EQ(std::string(e.what()), "ASR model 'vocab.json' not found at: " + (folder / "tokens.json").string());
    }
    // Valid JSON, but neither an array nor a dictionary. The file now exists, so load gets past
    // the presence check and fails while parsing.
    testing::writeAll(folder / "tokens.json", "42");
    try {
        Two::load(folder, false);
        FAIL();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format");
    }
}

}  // namespace
}  // namespace ossavin
