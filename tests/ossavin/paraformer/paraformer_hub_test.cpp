// The Paraformer and SenseVoice model sets fetched from a loopback model hub
// into the download context's models root, then used.

#include <gtest/gtest.h>

#include "../sensevoice/sensevoice_fixture.h"
#include "ossavin/asr/paraformer/paraformer_manager.h"
#include "ossavin/asr/sensevoice/sensevoice_manager.h"
#include "ossavin/download/hub_fixture.h"
#include "ossavin/download/repo.h"
#include "paraformer_fixture.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;

class OfflineSetsHubTest : public testing::HubTest {
protected:
    // The lengths are 2, 8 and 1 whole frames. The bursts fall into buckets 1 (0.09 × 16 = 1.44)
    // and 3 (0.25 × 16 = 4, limited to 3), so the voiced frames read 1, 1, 3.
    std::vector<float> bursts() const {
        std::vector<float> audio;
        testing::appendBurst(audio, 0.09f, 0.12);
        testing::appendSilence(audio, 0.48);
        testing::appendBurst(audio, 0.25f, 0.06);
        return audio;
    }
    // The folder the hub serves, separate from context.modelsRoot, so that a model found under the
    // root has come through a download.
    mlrt::testing::TempDir source;
};

TEST_F(OfflineSetsHubTest, ParaformerDownloadsOnceAndTranscribes) {
    // The two calls share a folder, which then offers the encoders and decoders of both
    // precisions.
    testing::writeParaformerModelSet(source.path(), {.precision = ParaformerPrecision::fp16});
    testing::writeParaformerModelSet(source.path(), {.precision = ParaformerPrecision::int8});
    serveFolder(Repo::paraformerLargeZh, source.path());

    const auto manager = ParaformerManager::load(context, ParaformerPrecision::int8);
    const fs::path folder = context.modelsRoot / "paraformer-large-zh";
    EXPECT_TRUE(ParaformerModels::modelsExist(folder, ParaformerPrecision::int8, context));
    EXPECT_EQ(manager->transcribe(bursts()), "文文音");

    // The count is taken after the int8 load and compared after a request for fp16. It stays equal
    // only if the first download left a folder that counts as complete for the other precision
    // too.
    const auto requests = hub.requestCount();
    EXPECT_EQ(ParaformerModels::download(context, ParaformerPrecision::fp16, false), folder);
    EXPECT_EQ(hub.requestCount(), requests);  // complete already: nothing fetched
}

TEST_F(OfflineSetsHubTest, SenseVoiceDownloadsItsPrecisionAndTranscribes) {
    testing::writeSenseVoiceModelSet(source.path(), {.precision = SenseVoiceEncoderPrecision::int8});
    serveFolder(Repo::senseVoiceSmall, source.path());

    const auto manager = SenseVoiceManager::load(context, SenseVoiceEncoderPrecision::int8);
    EXPECT_TRUE(SenseVoiceModels::modelsExist(context.modelsRoot / "sensevoice-small", SenseVoiceEncoderPrecision::int8,
                                              context));
    // The expected text has two words for three voiced frames, where the Paraformer test above
    // gets one piece for each voiced frame of the same audio.
    const auto result = manager->transcribeDetailed(bursts());
    EXPECT_EQ(result.text, "dog sea");
    EXPECT_EQ(result.language, "zh");
}

}  // namespace
}  // namespace ossavin
