// Both Unified recognisers fetch their files from the loopback hub through
// a download context and transcribe with what they fetched.

#include <gtest/gtest.h>

#include "../shared/test_support.h"
#include "ossavin/download/hub_fixture.h"
#include "ossavin/download/model_names.h"
#include "ossavin/download/repo.h"
#include "ossavin/unified/streaming_unified_asr_manager.h"
#include "ossavin/unified/unified_asr_manager.h"
#include "unified_fixture.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
namespace U = ModelNames::ParakeetUnified;

// Publishes one model set on the loopback hub before a test, so whatever a recogniser loads has
// travelled through the download context.
class UnifiedHubTest : public testing::HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        // The streaming test has to ask for this same 70, 7, 7 geometry, because the encoder's
        // file name carries the three numbers.
        testing::writeUnifiedModelSet(source_.path() / "set", {{UnifiedConfig::standard(70, 7, 7)}, true});
        const std::string repo = remotePath(Repo::parakeetUnified);
        const std::string rev = revision(Repo::parakeetUnified);
        // Compiled models are folders, so the walk is recursive. Each file is published under its
        // path relative to the set, with forward slashes on any platform.
        for (const auto& entry : fs::recursive_directory_iterator(source_.path() / "set")) {
            if (!entry.is_regular_file()) continue;
            const std::string relative = fs::relative(entry.path(), source_.path() / "set").generic_string();
            hub.addFile(repo, rev, relative, test_support::bytesFile(testing::readAll(entry.path())));
        }
        speech_ = testing::spokenWords({"one", "two", "three"});
        // A skip in SetUp keeps the test body from running, so no test sees empty speech.
        if (speech_.empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
    }
    testing::TempDir source_;
    std::vector<float> speech_;
};

TEST_F(UnifiedHubTest, StreamingRecogniserFetchesItsGeometryAndDecodes) {
    StreamingUnifiedAsrManager manager(std::nullopt, UnifiedConfig::standard(70, 7, 7));
    manager.loadModels(context, std::nullopt);
    const fs::path folder = context.modelsRoot / "parakeet-unified-en-0.6b";
    // Looks for model.mil inside the folder, since an empty folder of the right name would prove
    // nothing about the download.
    EXPECT_TRUE(fs::exists(folder / "parakeet_unified_encoder_streaming_70_7_7_int8.mlmodelc" / "model.mil"));
    EXPECT_TRUE(fs::exists(folder / U::decoderFile / "model.mil"));
    EXPECT_TRUE(fs::exists(folder / U::vocab));
    manager.appendSamples(speech_);
    // Three different words were spoken and the fixture's vocabulary answers each with the same
    // text, so this checks the number of words.
    EXPECT_EQ(manager.finish(), "word word word");
}

TEST_F(UnifiedHubTest, OfflineRecogniserFetchesItsEncoderAndDecodes) {
    UnifiedAsrManager manager(std::nullopt, UnifiedConfig::standard(70, 13, 13));
    manager.loadModels(context, std::nullopt);
    EXPECT_TRUE(fs::exists(context.modelsRoot / "parakeet-unified-en-0.6b" / U::offlineEncoderInt8File / "model.mil"));
    EXPECT_EQ(manager.transcribe(speech_), "word word word");
}

}  // namespace
}  // namespace ossavin
