// The record command's option parsing and the tool's side of the capture
// bridge on a manual clock, with the test playing the application: what it
// answers, when the wait ends, and which files are left in the bridge folder.

#include "cli/commands/app_capture_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "base/concurrency/task.h"
#include "base/fs/files.h"
#include "base/json/json.h"
#include "base/time/manual_clock.h"
#include "capture/bridge/app_capture_bridge_files.h"
#include "cli/support/capture_command_parser.h"
#include "cli/support/cli_error.h"
#include "platform/audio/audio_file_writer.h"
#include "support/common/temp_dir.h"

namespace vantoril::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using capture::AudioCaptureSource;
using capture::AppCaptureBridgeFiles::cancelURL;
using capture::AppCaptureBridgeFiles::responseURL;

// Aliases and letter case vary together in the table. The rejected word comes back as typed:
// "Speakers" keeps its capital, so any case folding done for the comparison must not reach the
// message.
TEST(CaptureCommandParserTest, SourceWordsInAnyCase) {
    const std::vector<std::pair<std::string, AudioCaptureSource>> cases = {
        {"microphone", AudioCaptureSource::microphone},
        {"MIC", AudioCaptureSource::microphone},
        {"system", AudioCaptureSource::systemAudio},
        {"System-Audio", AudioCaptureSource::systemAudio},
        {"Mac", AudioCaptureSource::systemAudio},
        {"mixed", AudioCaptureSource::microphoneAndSystem},
        {"mic-and-system", AudioCaptureSource::microphoneAndSystem},
        {"Microphone-And-System", AudioCaptureSource::microphoneAndSystem},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(CaptureCommandParser::source(text), expected) << text;
    try {
        CaptureCommandParser::source("Speakers");
        FAIL() << "accepted";
    } catch (const CLIError& error) {
        EXPECT_STREQ(error.what(), "Invalid value for --source: Speakers");
    }
}

// Fractions and exponents are accepted too, so 1e1 reads as 10. Both limits are inclusive: 0.1 and
// 28800 pass, while 0.09 and 28800.5 are refused.
TEST(CaptureCommandParserTest, DurationIsAWholeNumberWithinTheLimits) {
    EXPECT_DOUBLE_EQ(CaptureCommandParser::duration("0.1"), 0.1);
    EXPECT_DOUBLE_EQ(CaptureCommandParser::duration("28800"), 28800);
    EXPECT_DOUBLE_EQ(CaptureCommandParser::duration("1e1"), 10);
    // Several of these would get through a plain strtod call: it skips leading space, stops
    // quietly before a trailing "s", and reads "nan", "inf" and "0x10" as numbers. The parser has
    // to refuse them all and repeat the text unchanged, even when it is empty.
    for (const std::string text : {"0.09", "28800.5", " 5", "5s", "5 ", "", "nan", "inf", "-1", "0x10", "1,5"}) {
        try {
            CaptureCommandParser::duration(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const CLIError& error) {
            EXPECT_EQ(std::string(error.what()), "Invalid value for --duration: " + text);
        }
    }
}

// The application's part, played by the test: it sees the request the
// client wrote and answers (or not) as each case needs.
class AppCaptureClientTest : public ::testing::Test {
protected:
    // Declared first because the paths below are built from it during construction. The bridge
    // folder is only named here, not created.
    test_support::TempDir dir;
    fs::path folder = dir / "bridge";
    fs::path output = dir / "take.wav";
    base::ManualClock clock;

    // Finds a request only while it is unclaimed, since claiming renames it and the suffix no
    // longer matches. A folder that does not exist yet counts as no request.
    std::optional<fs::path> waitingRequest() const {
        if (!fs::exists(folder)) return std::nullopt;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().string().ends_with(".request.json")) return entry.path();
        return std::nullopt;
    }
    // Precondition: an unclaimed request is in the folder, because the optional is dereferenced
    // unchecked. The tests therefore call this from the application callback, before any rename.
    capture::AppCaptureRequest readRequest() const {
        return base::json::decode<capture::AppCaptureRequest>(base::fs::readTextFile(*waitingRequest()));
    }
    // The file name and the id inside the response are separate inputs, which lets a test make
    // them disagree. The atomic write keeps the polling client from reading half an answer.
    void answer(const base::UUID& fileID, const capture::AppCaptureResponse& response) const {
        base::fs::writeAtomically(responseURL(fileID, folder), base::json::encode(response));
    }
    // Directory iteration has no fixed order; sorting lets tests address entries by index. A
    // missing folder throws, so an empty result also shows that the folder itself is still there.
    std::vector<std::string> folderEntries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    void writeWav(double seconds) const {
        platform::AudioFileWriter writer(output, platform::AudioContainer::wav, platform::AudioEncoding::float32, 16000,
                                         1);
        // A constant 0.25 makes RMS and peak both 0.25, and the length follows from the rate: 1.5
        // s gives 24000 samples.
        std::vector<float> samples(static_cast<std::size_t>(seconds * 16000), 0.25f);
        writer.writeInterleaved(samples.data(), samples.size());
        writer.close();
    }

    // Runs record() on a thread of its own and moves the clock 100 ms at a
    // time while it sleeps between polls. Returns the summary or rethrows.
    LiveCaptureSummary record(std::function<void()> application, double duration = 2,
                              std::optional<std::string> device = std::nullopt, int* polls = nullptr) {
        AppCaptureClient client(folder, std::move(application), {}, clock);
        // The worker uses `client` and the arguments by reference. `result` is declared after
        // `client` and is destroyed first, and the destructor of a std::async future waits for its
        // thread, so the references stay valid even if this function is left early.
        auto result = std::async(std::launch::async, [&] {
            return client.record(output, AudioCaptureSource::microphone, duration, device);
        });
        int advanced = 0;
        while (result.wait_for(0ms) != std::future_status::ready) {
            // The real 20 ms limit sends the loop back to the future when no timer is pending.
            // record() may have ended without sleeping again, and an unlimited wait would then
            // never return.
            if (!clock.waitForPendingTimers(1, 20ms)) continue;
            // One interval per pending sleep, so `advanced` equals the number of times the client
            // slept between polls.
            clock.advance(AppCaptureClient::kPollInterval);
            ++advanced;
        }
        // Stored before get(), which may rethrow, so callers receive the count for failed
        // recordings too.
        if (polls) *polls = advanced;
        return result.get();
    }
    // Only CLIError becomes text; other exceptions go on to the test. "no failure" matches none of
    // the expected messages, so an unexpected success shows up in the comparison.
    std::string recordFailure(std::function<void()> application, double duration = 2, int* polls = nullptr) {
        try {
            record(std::move(application), duration, std::nullopt, polls);
        } catch (const CLIError& error) {
            return error.what();
        }
        return "no failure";
    }
};

TEST_F(AppCaptureClientTest, ASuccessAnswerGivesTheRecordingsSummaryAndLeavesNoBridgeFiles) {
    capture::AppCaptureRequest seen;
    const auto summary = record(
        [&] {
            seen = readRequest();
            // The recording must be complete before the answer appears, because the client
            // inspects the file once it has read a success.
            writeWav(1.5);
            answer(seen.id, {seen.id, true, std::nullopt});
        },
        2, "usb-mic");
    EXPECT_EQ(seen.outputPath, output.string());
    EXPECT_EQ(seen.source, AudioCaptureSource::microphone);
    EXPECT_EQ(seen.duration, 2);
    EXPECT_EQ(seen.inputDeviceUID, "usb-mic");
    // The numbers describe the file and not the request: 2 s were asked for, but the file holds
    // 1.5 s, which is 24000 frames at 16000 Hz.
    EXPECT_EQ(summary, (LiveCaptureSummary{"microphone", 1.5, 24000, 16000, 1, 0.25f, 0.25f}));
    EXPECT_TRUE(folderEntries().empty());
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(AppCaptureClientTest, ADeviceOfNoneLeavesTheKeyOut) {
    std::string text;
    EXPECT_EQ(recordFailure([&] {
                  // The raw text is kept because decoding could not tell a missing key from one
                  // set to null. The refusal carries no message, so the client's general sentence
                  // is expected.
                  text = base::fs::readTextFile(*waitingRequest());
                  const auto id = readRequest().id;
                  answer(id, {id, false, std::nullopt});
              }),
              "Vantoril could not complete the capture.");
    EXPECT_EQ(text.find("inputDeviceUID"), std::string::npos) << text;
}

TEST_F(AppCaptureClientTest, AFailureAnswerEndsTheWaitAtOnceWithItsMessage) {
    // Also the message an output appearing meanwhile brings: it is reported,
    // not waited out until the deadline.
    for (const char* message : {"Vantoril is already recording.", "The output file already exists."}) {
        // Starts at -1 so that the 0 expected below can only have been written by record().
        int polls = -1;
        EXPECT_EQ(recordFailure(
                      [&] {
                          const auto id = readRequest().id;
                          answer(id, {id, false, std::string(message)});
                      },
                      2, &polls),
                  message);
        // The callback answers before the client's first look, so the wait ends without a single
        // sleep.
        EXPECT_EQ(polls, 0);
        EXPECT_TRUE(folderEntries().empty());
    }
}

TEST_F(AppCaptureClientTest, SuccessWithoutAFileAndAFileThatIsNotAudioAreErrors) {
    EXPECT_EQ(recordFailure([&] {
                  const auto id = readRequest().id;
                  answer(id, {id, true, std::nullopt});
              }),
              "Vantoril completed without producing a recording.");
    // A file that is not audio at all cannot be opened: that error is
    // passed on as the reader gives it.
    try {
        // Calls record() directly, because recordFailure translates only CLIError and this error
        // may be of another type.
        record([&] {
            base::fs::writeAtomically(output, std::string("not audio"));
            const auto id = readRequest().id;
            answer(id, {id, true, std::nullopt});
        });
        ADD_FAILURE() << "accepted";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("could not be opened"), std::string::npos) << error.what();
    }
    // The recording stays even when checking it failed.
    EXPECT_TRUE(fs::exists(output));
}

TEST_F(AppCaptureClientTest, UnclaimedRequestTimesOutAtDurationPlusSlackAndIsWithdrawn) {
    // An answer under the request's name for another request, and one that
    // is not JSON, are both ignored until the deadline.
    int polls = -1;
    EXPECT_EQ(recordFailure(
                  [&] {
                      const auto id = readRequest().id;
                      answer(id, {base::UUID::random(), true, std::nullopt});
                      // This file is named after a random id, not the request's, so the client
                      // leaves it alone when cleaning up; it is the one entry counted below.
                      base::fs::writeAtomically(responseURL(base::UUID::random(), folder), std::string("{"));
                  },
                  0.5, &polls),
              "Timed out waiting for the Vantoril app to complete the recording.");
    // The duration of 0.5 s plus 15 s of slack gives 15.5 s.
    EXPECT_EQ(polls, 155);  // 15.5 s of 100 ms sleeps
    // The request and its answer are gone, no cancel file: the
    // application never took the request. The unrelated answer stays.
    EXPECT_EQ(folderEntries().size(), 1u);
    for (const auto& name : folderEntries()) EXPECT_TRUE(name.ends_with(".response.json")) << name;
}

TEST_F(AppCaptureClientTest, AClaimedRequestThatTimesOutIsCancelled) {
    base::UUID id;
    EXPECT_EQ(recordFailure(
                  [&] {
                      const auto request = *waitingRequest();
                      // The id has to be read before the rename, since readRequest() finds
                      // unclaimed requests only.
                      id = readRequest().id;
                      fs::rename(request, capture::AppCaptureBridgeFiles::claimedURL(request));
                  },
                  0.1),
              "Timed out waiting for the Vantoril app to complete the recording.");
    // A claimed request can no longer be withdrawn by deleting it, so the client leaves a cancel
    // file named after the same id.
    EXPECT_TRUE(fs::exists(cancelURL(id, folder)));
}

TEST_F(AppCaptureClientTest, ACancelledWaitCancelsTheClaimedRequest) {
    // Built by hand because the fixture's record() would keep advancing the clock. Here nobody
    // moves it, so only the cancellation can end the wait.
    AppCaptureClient client(
        folder,
        [&] {
            const auto request = *waitingRequest();
            fs::rename(request, capture::AppCaptureBridgeFiles::claimedURL(request));
        },
        {}, clock);
    base::Task<void> task([&] { client.record(output, AudioCaptureSource::microphone, 5, std::nullopt); });
    // A pending timer means the client has reached its polling sleep, and by then the callback has
    // already claimed the request.
    ASSERT_TRUE(clock.waitForPendingTimers(1));
    task.cancel();
    EXPECT_THROW(task.wait(), base::CancellationError);
    const auto entries = folderEntries();
    // Both names begin with the same id, so sorting puts ".cancel" ahead of ".request.claimed".
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].ends_with(".cancel")) << entries[0];
    EXPECT_TRUE(entries[1].ends_with(".request.claimed")) << entries[1];
}

TEST_F(AppCaptureClientTest, AFailedLaunchRemovesTheRequest) {
    // An error thrown by the launch callback leaves record() with its message unchanged. The
    // request must go as well, or an application started later could still find it.
    EXPECT_EQ(
        recordFailure([] { throw CLIError::usage("Install and launch vantoril before using the record command."); }),
        "Install and launch vantoril before using the record command.");
    EXPECT_TRUE(folderEntries().empty());
}

}  // namespace
}  // namespace vantoril::cli
