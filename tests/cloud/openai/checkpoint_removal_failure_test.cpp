// Runs in a binary of its own: it replaces unlink() for the whole process so
// that deleting inside one chosen folder fails the way a read-only or damaged
// file system makes it fail, which file modes cannot do for a root user.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <string_view>

#include "cloud/openai/speech_engine.h"
#include "core/catalog/vantoril_models.h"
#include "platform/audio/audio_file_writer.h"
#include "support/cloud_server/cloud_server.h"

namespace {
std::atomic<const char*> refusedFolder{nullptr};
}  // namespace

extern "C" int unlink(const char* path) {
    const char* refused = refusedFolder.load();
    if (refused && std::string_view(path).starts_with(refused)) {
        errno = EROFS;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_unlink, path));
}

namespace vantoril::cloud {
namespace {

using core::VantorilModels;
using test_support::CloudReply;
using test_support::CloudRequest;

TEST(CheckpointRemovalFailureTest, ACompleteTranscriptSurvivesAnUndeletableCheckpoint) {
    char pattern[] = "/tmp/cloud-removal-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(pattern);
    const auto audio = folder / "talk.wav";
    {
        platform::AudioFileWriter writer(audio, platform::AudioContainer::wav, platform::AudioEncoding::pcm16, 16000,
                                         1);
        std::vector<float> samples(16 * 16000);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(0.3 * std::sin(0.17 * i));
        writer.writeInterleaved(samples.data(), samples.size());
        writer.close();
    }
    test_support::CloudServer server;
    std::atomic<int> uploads{0};
    server.setResponder([&](const CloudRequest& request) {
        if (request.path == "/v1/models") return CloudReply::json(R"({"data":[]})");
        return CloudReply::json(R"({"text":"piece)" + std::to_string(uploads++) + R"("})");
    });
    OpenAIConfigurationInput input;
    input.apiBaseURL = server.baseUrl() + "/v1";
    input.fileSegmentTargetDuration = 5;
    input.fileSegmentMaximumDuration = 6;
    input.fileSegmentBoundarySearchDuration = 0.5;
    input.fileSegmentOverlapDuration = 0.05;
    const auto checkpoints = folder / "checkpoints";
    OpenAISpeechEngine engine(
        OpenAIConfiguration(input), [] { return std::string("sk-removal-0123456789"); }, checkpoints);
    const auto resumeID = base::UUID::random();
    const core::TranscriptionRequest request(audio, VantorilModels::openAITranscribe, {},
                                             core::TranscriptionMode::dictation, resumeID);

    const std::string refused = checkpoints.string() + "/";
    refusedFolder = refused.c_str();
    const auto first = engine.transcribe(request);
    refusedFolder = nullptr;
    const int uploaded = uploads;
    ASSERT_GE(uploaded, 3);
    EXPECT_EQ(first.text.substr(0, 13), "piece0 piece1");
    const OpenAIFileTranscriptionCheckpointStore store(checkpoints);
    EXPECT_TRUE(std::filesystem::exists(store.path(resumeID))) << "the deletion was not refused";

    // The checkpoint left behind is complete: a rerun uploads nothing, gives
    // the same text and then removes it.
    const auto second = engine.transcribe(request);
    EXPECT_EQ(uploads, uploaded);
    EXPECT_EQ(second.text, first.text);
    EXPECT_FALSE(std::filesystem::exists(store.path(resumeID)));
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vantoril::cloud
