/*
 * Runs the speech engine against a local fake cloud server and checks what is left behind, and
 * what is said, when a run fails. The fixture gives each test its own folder, a server and an
 * engine whose pieces are only a few seconds long, so a short generated tone already needs several
 * uploads. Tests install a responder first, then start a transcription or a streaming session,
 * then look at the thrown error, the temporary folder, the recorded requests or the checkpoint
 * files. Responders answer the credential check at /v1/models apart from the upload, because that
 * answer decides whether a run gets as far as sending audio.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "cloud/openai/speech_engine.h"
#include "cloud/openai/speech_error.h"
#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine_error.h"
#include "platform/audio/audio_file_reader.h"
#include "platform/audio/audio_file_writer.h"
#include "support/cloud_server/cloud_server.h"

namespace vantoril::cloud {
namespace {

using core::VantorilModels;
using test_support::CloudReply;
using test_support::CloudRequest;
using test_support::CloudServer;
using test_support::RealtimeAction;

const std::string kFailureKey = "sk-failure-0123456789abcdef";

// Points the temporary folder at a folder of this test, so leftovers of other
// processes never count, and puts the old value back afterwards.
class TemporaryFolderScope {
public:
    explicit TemporaryFolderScope(const std::filesystem::path& folder) {
        // The value is copied into a string before setenv runs, since the pointer from getenv may
        // no longer be valid once the variable changes.
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TemporaryFolderScope() {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    // Empty means the variable was not set at all, which the destructor restores with unsetenv; a
    // variable set to an empty string is kept as such.
    std::optional<std::string> old_;
};

class CloudEngineFailureTest : public ::testing::Test {
protected:
    CloudServer server;
    std::filesystem::path folder;

    void SetUp() override {
        // mkdtemp fills in the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/cloud-failure-XXXXXX";
        folder = ::mkdtemp(pattern);
        // Has to exist before a test lists it, because directory_iterator throws on a missing
        // folder.
        std::filesystem::create_directory(folder / "tmp");
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // Builds an engine on the fixture's server. The segment settings are in seconds and far below
    // normal recordings: with a maximum of 6, a 12 s tone cannot go up as one piece. The fixture's
    // folder also holds the checkpoints, so TearDown removes them with the rest.
    OpenAISpeechEngine engine(double fileLimit = 7200) const {
        OpenAIConfigurationInput input;
        input.apiBaseURL = server.baseUrl() + "/v1";
        input.realtimeURL = server.realtimeUrl();
        input.maximumFileAudioDuration = fileLimit;
        input.fileSegmentTargetDuration = 5;
        input.fileSegmentMaximumDuration = 6;
        input.fileSegmentBoundarySearchDuration = 0.5;
        input.fileSegmentOverlapDuration = 0.05;
        return OpenAISpeechEngine(
            OpenAIConfiguration(input), [] { return kFailureKey; }, folder / "checkpoints");
    }

    // Writes a mono sine at 16 kHz and returns its path; 12 s become 192000 samples. The encoding
    // follows the container: 16-bit PCM for WAV, float samples otherwise. Two calls with the same
    // name write to the same path, so a test that needs two files must name them.
    std::filesystem::path tone(double seconds, platform::AudioContainer container = platform::AudioContainer::wav,
                               const char* name = "talk.wav") const {
        const auto path = folder / name;
        platform::AudioFileWriter writer(path, container,
                                         container == platform::AudioContainer::wav ? platform::AudioEncoding::pcm16
                                                                                    : platform::AudioEncoding::float32,
                                         16000, 1);
        std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(0.3 * std::sin(0.17 * i));
        writer.writeInterleaved(samples.data(), samples.size());
        // Closed before the path is handed out, so callers open or cut a finished file.
        writer.close();
        return path;
    }

    // Lists what lies directly in the test's temporary folder. It sees the engine's pieces only
    // while a TemporaryFolderScope points TMPDIR there.
    std::vector<std::filesystem::path> uploadFolders() const {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder / "tmp")) found.push_back(entry.path());
        return found;
    }
};

// The pieces written for an upload are gone after the upload failed, on the
// piecewise path and on the single-upload (speaker) path alike.
TEST_F(CloudEngineFailureTest, TemporaryPiecesAreRemovedAfterAFailedUpload) {
    // Set before the engine is built and kept for the whole test, so each case writes its pieces
    // where uploadFolders looks.
    const TemporaryFolderScope scope(folder / "tmp");
    const auto audio = tone(12);
    // Over 25 MB, so the speaker path converts it into a piece of its own.
    const auto large = folder / "large.wav";
    {
        // 70 s of 48000 frames with 2 channels of 4 bytes make 26,880,000 bytes, which is above 25
        // MB whether a megabyte is counted as 10^6 or 2^20 bytes.
        platform::AudioFileWriter writer(large, platform::AudioContainer::wav, platform::AudioEncoding::float32, 48000,
                                         2);
        const std::vector<float> second(2 * 48000, 0.25f);
        // The count is in frames, not samples: 48000 frames read all 96000 floats of the stereo
        // buffer.
        for (int i = 0; i < 70; ++i) writer.writeInterleaved(second.data(), 48000);
        writer.close();
    }
    const struct {
        const char* name;
        core::SpeechModelID model;
        std::filesystem::path file;
        CloudReply failure;
    } cases[] = {
        {"pieces, service error", VantorilModels::openAITranscribe, audio,
         CloudReply::json(R"({"error":{"message":"overloaded"}})", 503)},
        {"pieces, connection dropped", VantorilModels::openAITranscribe, audio, CloudReply::drop()},
        {"speakers, service error", VantorilModels::openAIDiarize, large,
         CloudReply::json(R"({"error":{"message":"overloaded"}})", 500)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::vector<std::string> piecesDuringUpload;
        // The pieces can only be seen while the upload is in progress, so the responder notes them
        // before it answers with the failure. The lock keeps the list whole if requests are
        // answered on several threads.
        server.setResponder([&](const CloudRequest& request) {
            if (request.path == "/v1/models") return CloudReply::json(R"({"data":[]})");
            std::lock_guard lock(mutex);
            for (const auto& upload : uploadFolders()) {
                for (const auto& piece : std::filesystem::directory_iterator(upload)) {
                    piecesDuringUpload.push_back(piece.path().filename().string());
                }
            }
            return c.failure;
        });
        auto cloud = engine();
        EXPECT_THROW(cloud.transcribe(core::TranscriptionRequest(c.file, c.model, {},
                                                                 core::TranscriptionMode::dictation, std::nullopt)),
                     OpenAISpeechError);
        // Guards the next check: if the engine wrote its pieces elsewhere, the folder would be
        // empty for the wrong reason.
        EXPECT_FALSE(piecesDuringUpload.empty()) << "the pieces were never written where the test looks";
        EXPECT_TRUE(uploadFolders().empty());
    }
}

TEST_F(CloudEngineFailureTest, AnUnreadableDurationIsAnErrorNotZeroSeconds) {
    server.setResponder([](const CloudRequest& request) {
        if (request.path == "/v1/models") return CloudReply::json(R"({"data":[]})");
        return CloudReply::json(R"({"text":"should not be asked"})");
    });
    // An Ogg stream cut off before its end marker has no known length.
    const auto ogg = tone(4, platform::AudioContainer::oggVorbis, "cut.ogg");
    // Keeps the first three quarters of the bytes, so the start of the stream stays readable while
    // its end is missing.
    std::filesystem::resize_file(ogg, std::filesystem::file_size(ogg) * 3 / 4);
    ASSERT_FALSE(platform::AudioFileReader(ogg).lengthKnown()) << "the cut file still tells its length";
    const auto empty = folder / "empty.wav";
    // Creates a file of zero bytes, the second way to have no readable duration.
    std::ofstream(empty).close();
    for (const auto& file : {ogg, empty}) {
        SCOPED_TRACE(file.filename().string());
        // Asks for the duration directly first; the run below then shows that transcribe reports
        // the same problem and does not go on.
        EXPECT_THROW(OpenAISpeechEngine::audioDuration(file), core::SpeechEngineError);
        // A limit of 1 s would let a "0 s" file through; the run must stop on the duration instead.
        auto cloud = engine(1);
        try {
            cloud.transcribe(core::TranscriptionRequest(file, VantorilModels::openAITranscribe, {},
                                                        core::TranscriptionMode::dictation, std::nullopt));
            FAIL() << "transcribed a file of unknown length";
        } catch (const base::Error& error) {
            // The exact text matters: the cut tone was made 4 s long, so an engine that guessed
            // its length could also fail here, but with the message about the limit.
            EXPECT_STREQ(error.what(), "Invalid audio: Could not read the audio duration");
        }
    }
    // Covers the runs of both files. A credential check among the requests is fine, an upload is
    // not.
    for (const auto& request : server.requests()) EXPECT_NE(request.path, "/v1/audio/transcriptions");
}

// Whatever the service echoes back, no error text carries the key.
TEST_F(CloudEngineFailureTest, TheKeyIsRedactedOnEveryErrorPath) {
    const std::string echo = R"({"error":{"message":"Incorrect API key provided: )" + kFailureKey + R"("}})";
    const auto audio = tone(3);
    // Each row puts the key into one answer of the service. Rows with live set go through a
    // streaming session, the others through a file transcription; fields a row is not meant to
    // reach stay empty.
    const struct {
        const char* name;
        bool live;
        CloudReply credentialAnswer;
        CloudReply answer;  // to the upload or to the realtime upgrade
        // Events for the start of the realtime connection. When empty, the server's own opening
        // stays in place, which the streaming row needs to get as far as its first append.
        std::vector<RealtimeAction> opening;
        std::vector<RealtimeAction> onAppend;
    } cases[] = {
        {"credential check refused", false, CloudReply::json(echo, 401), {}, {}, {}},
        {"upload refused", false, CloudReply::json(R"({"data":[]})"), CloudReply::json(echo, 401), {}, {}},
        {"upload rate limited", false, CloudReply::json(R"({"data":[]})"), CloudReply::json(echo, 429), {}, {}},
        {"upload server error", false, CloudReply::json(R"({"data":[]})"), CloudReply::json(echo, 500), {}, {}},
        {"upgrade refused", true, CloudReply::json(R"({"data":[]})"), CloudReply::json(echo, 403), {}, {}},
        {"first event is an error",
         true,
         CloudReply::json(R"({"data":[]})"),
         CloudReply::upgrade(),
         {RealtimeAction::event(R"({"type":"error","error":{"message":"bad key )" + kFailureKey + R"("}})")},
         {}},
        {"unexpected first event",
         true,
         CloudReply::json(R"({"data":[]})"),
         CloudReply::upgrade(),
         {RealtimeAction::event(R"({"type":")" + kFailureKey + R"("})")},
         {}},
        {"error while streaming",
         true,
         CloudReply::json(R"({"data":[]})"),
         CloudReply::upgrade(),
         {},
         {RealtimeAction::event(R"({"type":"error","error":{"message":"key )" + kFailureKey + R"( revoked"}})")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so no opening or responder carries over from the row before.
        // It is declared before the engine and therefore outlives it.
        CloudServer fresh;
        fresh.setResponder(
            [&](const CloudRequest& request) { return request.path == "/v1/models" ? c.credentialAnswer : c.answer; });
        if (!c.opening.empty()) fresh.setRealtimeOpening(c.opening);
        // Only an append message triggers the row's events; other client messages get no reply
        // from here.
        fresh.setRealtimeResponder([&](const std::string& message) {
            return message.find("input_audio_buffer.append") != std::string::npos ? c.onAppend
                                                                                  : std::vector<RealtimeAction>{};
        });
        OpenAIConfigurationInput input;
        input.apiBaseURL = fresh.baseUrl() + "/v1";
        input.realtimeURL = fresh.realtimeUrl();
        input.realtimeCompletionTimeout = 30;
        OpenAISpeechEngine cloud(
            OpenAIConfiguration(input), [] { return kFailureKey; }, folder / "checkpoints");
        std::string text;
        try {
            // Session creation, append and finish share one try block, because the rows fail at
            // different moments: a refused upgrade can show at creation, an error sent after the
            // append only later.
            if (c.live) {
                auto session = cloud.makeStreamingSession(
                    core::StreamingSessionConfiguration(VantorilModels::openAILiveTranscribe, {},
                                                        core::TranscriptionMode::dictation),
                    nullptr);
                session->append(std::vector<float>(1600, 0.1f));
                session->finish();
            } else {
                cloud.transcribe(core::TranscriptionRequest(audio, VantorilModels::openAITranscribe, {},
                                                            core::TranscriptionMode::dictation, base::UUID::random()));
            }
            FAIL() << "no error";
        } catch (const std::exception& error) {
            text = error.what();
        }
        // Requires the placeholder as well as the missing key. An error that simply dropped the
        // service's message would otherwise pass without any redaction taking place.
        EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
        // Searches without the leading "sk-", for "failure-0123456789abcdef", so masking just the
        // prefix would not be enough.
        EXPECT_EQ(text.find(kFailureKey.substr(3)), std::string::npos) << text;
    }
    // Nothing the runs left behind holds the key either.
    if (std::filesystem::exists(folder / "checkpoints")) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder / "checkpoints")) {
            std::ifstream in(entry.path());
            const std::string content((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(content.find(kFailureKey), std::string::npos) << entry.path();
        }
    }
}

}  // namespace
}  // namespace vantoril::cloud
