/*
 * Checks the normal and refused paths of the speech engine against a local fake cloud server:
 * piecewise transcription with resume, the key check, limits, speaker diarization and the refusal
 * to stream with a file model. The fixture's default responder accepts the key and answers uploads
 * with a short text; tests that need other answers replace it. Many checks rest on the requests
 * the server recorded, so what was not sent counts as much as the result. The fixture owns the key
 * and the configuration values, which lets a test change the key under a living engine or repeat
 * the engine's segmentation.
 */
#include "cloud/openai/speech_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <fstream>

#include "cloud/openai/file_audio_segmenter.h"
#include "cloud/openai/speech_error.h"
#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine_error.h"
#include "platform/audio/audio_file_writer.h"
#include "support/cloud_server/cloud_server.h"

namespace vantoril::cloud {
namespace {

using core::VantorilModels;
using test_support::CloudReply;
using test_support::CloudRequest;
using test_support::CloudServer;

const std::string kEngineKey = "sk-engine-0123456789abcdef";

class CloudEngineTest : public ::testing::Test {
protected:
    CloudServer server;
    std::filesystem::path folder;
    // The engine reads this through a callback on each request for the key, so assigning it
    // changes the key of an engine that already exists. The callback holds the fixture's this
    // pointer, so an engine must not outlive the test.
    std::string key = kEngineKey;

    void SetUp() override {
        char pattern[] = "/tmp/cloud-engine-XXXXXX";
        folder = ::mkdtemp(pattern);
        server.setResponder([](const CloudRequest& request) {
            if (request.path == "/v1/models") return CloudReply::json(R"({"data":[]})");
            return CloudReply::json(R"({"text":"ok"})");
        });
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // Kept apart from engine() so that the resume test can hand the same segment settings to the
    // segmenter and get the same piece boundaries.
    OpenAIConfiguration configuration(double fileLimit = 7200, double diarizationLimit = 750) const {
        OpenAIConfigurationInput input;
        input.apiBaseURL = server.baseUrl() + "/v1";
        // File tests need no realtime connection; this points at a loopback port that the
        // fixture's server does not provide.
        input.realtimeURL = "ws://127.0.0.1:1/v1/realtime";
        input.maximumFileAudioDuration = fileLimit;
        input.maximumDiarizationAudioDuration = diarizationLimit;
        input.fileSegmentTargetDuration = 5;
        input.fileSegmentMaximumDuration = 6;
        input.fileSegmentBoundarySearchDuration = 0.5;
        input.fileSegmentOverlapDuration = 0.05;
        return OpenAIConfiguration(input);
    }

    // The checkpoint folder is only named here, not created. Tests rely on that when they check
    // that a run left no such folder.
    OpenAISpeechEngine engine(double fileLimit = 7200, double diarizationLimit = 750) {
        return OpenAISpeechEngine(
            configuration(fileLimit, diarizationLimit), [this] { return key; }, folder / "checkpoints");
    }

    // Uses one fixed file name, so a second call in the same test replaces the first recording.
    std::filesystem::path tone(double seconds) const {
        const auto path = folder / "talk.wav";
        platform::AudioFileWriter writer(path, platform::AudioContainer::wav, platform::AudioEncoding::pcm16, 16000, 1);
        std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(0.3 * std::sin(0.17 * i));
        writer.writeInterleaved(samples.data(), samples.size());
        writer.close();
        return path;
    }

    // Returns a copy of the upload requests in recorded order, leaving out the credential checks
    // that would otherwise upset the counts.
    std::vector<CloudRequest> uploads() const {
        std::vector<CloudRequest> out;
        for (const auto& r : server.requests())
            if (r.path == "/v1/audio/transcriptions") out.push_back(r);
        return out;
    }

    // Gives the value of the first multipart field with this name. A missing field and an empty
    // one both come back as an empty string.
    static std::string field(const CloudRequest& request, const std::string& name) {
        for (const auto& part : test_support::parseMultipart(request.body, request.header("content-type")))
            if (part.name == name) return part.value;
        return {};
    }
};

// With a 5 s target, the 30 s tone makes six pieces, numbered 0 to 5. The first run finishes 0, 1
// and 2 and fails on 3; the second run, with the same request and resume id, has to send just 3, 4
// and 5 and join them to the saved ones.
TEST_F(CloudEngineTest, FailedPieceResumesFromThatPiece) {
    const auto audio = tone(30);
    const auto resumeID = base::UUID::random();
    core::TranscriptionRequest request(audio, VantorilModels::openAITranscribe, {core::SpeechLanguage::english},
                                       core::TranscriptionMode::dictation, resumeID);
    // Piece n answers "p<n>a p<n>b"; the first run's fourth upload fails.
    std::atomic<int> uploaded{0};
    std::atomic<int> failAt{3};
    std::atomic<int> firstPiece{0};
    server.setResponder([&](const CloudRequest& r) {
        if (r.path == "/v1/models") return CloudReply::json(R"({"data":[]})");
        // Rebuilds the piece number from the upload count. The first run counts 0+0, 0+1 and so
        // on; the second starts again at 3+0, because the engine should skip the saved pieces.
        const int piece = firstPiece + uploaded++;
        if (piece == failAt) return CloudReply::json(R"({"error":{"message":"overloaded"}})", 503);
        // The segment times, 0.5 to 1.25, are relative to the piece, and each answer reports 10
        // tokens; the checks on times and usage below build on both.
        return CloudReply::json(R"({"text":"p)" + std::to_string(piece) + "a p" + std::to_string(piece) +
                                R"(b","segments":[{"text":"s","start":0.5,"end":1.25}],)" +
                                R"("usage":{"type":"tokens","total_tokens":10}})");
    });

    auto cloud = engine();
    try {
        cloud.transcribe(request);
        FAIL() << "the failed piece did not fail the run";
    } catch (const OpenAISpeechError& error) {
        EXPECT_STREQ(error.what(), "OpenAI transcription failed (HTTP 503): overloaded");
    }
    // Three successes and the failure. A retry of the 503 or a later piece sent after it would
    // raise the count.
    ASSERT_EQ(uploads().size(), 4u);
    // The second piece carries the first one's transcript as context.
    EXPECT_EQ(field(uploads()[1], "prompt"), "Previous transcript context; do not repeat it:\np0a p0b");

    const auto checkpointFolder = folder / "checkpoints";
    // A second store on the same folder, used only to learn which file belongs to the resume id.
    const OpenAIFileTranscriptionCheckpointStore store(checkpointFolder);
    struct stat info {};
    ASSERT_EQ(::stat(store.path(resumeID).c_str(), &info), 0);
    // The mask drops the file type bits from st_mode. The transcript may be read and written by
    // its owner alone, and the folder below is closed to others as well.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(checkpointFolder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::ifstream saved(store.path(resumeID));
    const std::string savedText((std::istreambuf_iterator<char>(saved)), {});
    // Piece 2 was the last to succeed, so its text must already be on disk when piece 3 fails.
    EXPECT_NE(savedText.find("p2a p2b"), std::string::npos);
    EXPECT_EQ(savedText.find(kEngineKey), std::string::npos);

    // Clears the record and resets the counters between the runs, so that uploads() shows only the
    // resumed run.
    server.clearRequests();
    uploaded = 0;
    firstPiece = 3;
    // Piece numbers start at 0, so -1 never matches and no upload fails.
    failAt = -1;
    const auto result = cloud.transcribe(request);
    const auto second = uploads();
    ASSERT_EQ(second.size(), 3u) << "pieces 3, 4 and 5 only";
    // The first three transcripts were not requested again in this run, so this context can only
    // be right if they were restored.
    EXPECT_EQ(field(second[0], "prompt"), "Previous transcript context; do not repeat it:\np0a p0b p1a p1b p2a p2b");
    EXPECT_EQ(result.text, "p0a p0b p1a p1b p2a p2b p3a p3b p4a p4b p5a p5b");
    // Counts the three saved pieces and the three new ones, without the failed upload or the
    // credential check. The token total follows the same rule: 6 times 10 is 60.
    EXPECT_EQ(result.metrics.providerRequestCount, 6);
    ASSERT_TRUE(result.metrics.providerUsage);
    EXPECT_EQ(result.metrics.providerUsage->totalTokens, 60);
    // The length of the whole recording, not of the part sent in this run.
    EXPECT_NEAR(result.metrics.audioDuration, 30, 1e-6);
    // A finished run removes its checkpoint, so the same id would start from the beginning next
    // time.
    EXPECT_FALSE(std::filesystem::exists(store.path(resumeID)));

    // Segment times are the source's: each piece's times moved by where that
    // piece starts, for the pieces resumed from the checkpoint and the new ones.
    const auto plan = file_audio_segmenter::prepare(audio, 30, configuration());
    // Preparing the plan can write piece files of its own. Only the start times are needed from
    // here on, so the files go at once.
    plan.removeTemporaryFiles();
    // Has to stop the test on a mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(result.segments.size(), plan.segments.size());
    for (std::size_t i = 0; i < plan.segments.size(); ++i) {
        SCOPED_TRACE(i);
        // Strictly rising starts make the time checks meaningful: if the plan gave 0 for each
        // piece, unmoved times would pass too.
        if (i > 0) EXPECT_GT(plan.segments[i].sourceStartTime, plan.segments[i - 1].sourceStartTime);
        // A piece that starts at 5 s must give 5.5 and 6.25. A missing time becomes -1, which
        // cannot match, so it fails the check without throwing.
        EXPECT_NEAR(result.segments[i].startTime.value_or(-1), plan.segments[i].sourceStartTime + 0.5, 1e-9);
        EXPECT_NEAR(result.segments[i].endTime.value_or(-1), plan.segments[i].sourceStartTime + 1.25, 1e-9);
    }
}

TEST_F(CloudEngineTest, KeyIsCheckedOncePerKeyAndNeverSentWhenEmpty) {
    auto cloud = engine();
    std::vector<std::string> reports;
    cloud.prepare(VantorilModels::openAITranscribe, [&](const auto& p) { reports.push_back(p.message); });
    cloud.prepare(VantorilModels::openAIDiarize, [&](const auto& p) { reports.push_back(p.message); });
    // Both models share one credential check: the second prepare sends nothing, yet it still
    // reports that the API is ready.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(reports, (std::vector<std::string>{"API ready", "API ready"}));

    key.clear();
    // The earlier success belongs to the old key, so it no longer counts once the callback returns
    // an empty one.
    EXPECT_FALSE(cloud.isPrepared(VantorilModels::openAITranscribe));
    try {
        cloud.prepare(VantorilModels::openAITranscribe, nullptr);
        FAIL();
    } catch (const core::SpeechEngineError& error) {
        EXPECT_STREQ(error.what(), "Add an OpenAI API key in Vantoril Settings");
    }
    EXPECT_THROW(cloud.prepare("local.model", nullptr), core::SpeechEngineError);
    // Still the single request from the start: neither the empty key nor the unknown model led to
    // a call.
    EXPECT_EQ(server.requests().size(), 1u);

    // A different key has to be checked again, although the same engine already accepted the first
    // one.
    key = "sk-refused-999999999";
    server.setResponder([](const CloudRequest&) {
        return CloudReply::json(R"({"error":{"message":"Incorrect API key provided: sk-refused-999999999"}})", 401);
    });
    try {
        cloud.prepare(VantorilModels::openAITranscribe, nullptr);
        FAIL();
    } catch (const OpenAISpeechError& error) {
        EXPECT_STREQ(error.what(), "OpenAI transcription failed (HTTP 401): Incorrect API key provided: [redacted]");
    }
}

TEST_F(CloudEngineTest, LimitsAndUnreadableAudioStopBeforeAnyUpload) {
    const auto audio = tone(3);
    const auto garbage = folder / "noise.wav";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // engine opens it.
    std::ofstream(garbage) << "this is not audio";
    // Each row breaks one rule and keeps the others. The 3 s tone is over the limits of 2 and 2.5
    // s, and the messages say 0 minutes because those limits are below one minute.
    const struct {
        const char* name;
        core::SpeechModelID model;
        std::filesystem::path file;
        double fileLimit, diarizationLimit;
        std::string text;
    } cases[] = {
        {"file limit", VantorilModels::openAITranscribe, audio, 2, 750,
         "OpenAI transcription is limited to 0 minutes per session"},
        {"diarization limit", VantorilModels::openAIDiarize, audio, 7200, 2.5,
         "OpenAI speaker diarization is limited to 0 minutes per recording"},
        {"unreadable duration", VantorilModels::openAITranscribe, garbage, 7200, 750,
         "Invalid audio: Could not read the audio duration"},
        {"live model is not a file model", VantorilModels::openAILiveTranscribe, audio, 7200, 750,
         "Unsupported model: cloud.openai.gpt-live-transcribe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cloud = engine(c.fileLimit, c.diarizationLimit);
        try {
            cloud.transcribe(core::TranscriptionRequest(c.file, c.model, {}, core::TranscriptionMode::dictation,
                                                        base::UUID::random()));
            FAIL();
        } catch (const base::Error& error) {
            EXPECT_EQ(error.what(), c.text);
        }
        EXPECT_TRUE(uploads().empty());
        // The requests carry a resume id, yet a run stopped this early must not create even the
        // folder.
        EXPECT_FALSE(std::filesystem::exists(folder / "checkpoints"));
    }
}

// The 8 s recording is longer than the 6 s piece maximum but still goes up as one file. The answer
// leaves out one end time and mixes language spellings to show how gaps and variants are handled.
TEST_F(CloudEngineTest, DiarizationSendsOneUploadAndOffsetsSegments) {
    server.setResponder([](const CloudRequest& r) {
        if (r.path == "/v1/models") return CloudReply::json(R"({"data":[]})");
        return CloudReply::json(
            R"({"text":"hello there","segments":[{"text":"hello","start":1.5,"speaker":"A"},{"text":"there","start":2,"end":3,"speaker":"B"}],"languages":[{"code":"en_US"},{"code":"zh-sg"},{"code":"en"}]})");
    });
    auto cloud = engine();
    const auto result = cloud.transcribe(core::TranscriptionRequest(
        tone(8), VantorilModels::openAIDiarize, {}, core::TranscriptionMode::meeting, base::UUID::random()));
    EXPECT_EQ(uploads().size(), 1u);
    EXPECT_EQ(result.text, "hello there");
    ASSERT_EQ(result.segments.size(), 2u);
    EXPECT_EQ(result.segments[0].startTime, 1.5);
    // The answer gave no end for the first segment, so the field stays empty and is not filled
    // from the next segment's start at 2.
    EXPECT_FALSE(result.segments[0].endTime);
    EXPECT_EQ(result.segments[1].speaker, "B");
    // en_US and en come out as a single English entry, and zh-sg adds none to the list.
    EXPECT_EQ(result.detectedLanguages, (std::vector<core::SpeechLanguage>{core::SpeechLanguage::english}));
    EXPECT_FALSE(std::filesystem::exists(folder / "checkpoints"));
}

// A file model must be turned down when the session is created, so the caller never gets a session
// to append audio to.
TEST_F(CloudEngineTest, StreamingIsRefusedForBatchModels) {
    auto cloud = engine();
    EXPECT_THROW(cloud.makeStreamingSession(core::StreamingSessionConfiguration(VantorilModels::openAITranscribe, {},
                                                                                core::TranscriptionMode::dictation),
                                            nullptr),
                 core::SpeechEngineError);
}

}  // namespace
}  // namespace vantoril::cloud
