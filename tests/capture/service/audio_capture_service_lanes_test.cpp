// Captures that include system audio, through the service, on the private
// daemon: the lane archive's life and the lane activity it reports.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/concurrency/manual_executor.h"
#include "base/concurrency/task.h"
#include "base/log/capture_log_sink.h"
#include "capture/errors/capture_error.h"
#include "capture/service/audio_capture_service.h"
#include "platform/audio/audio_file_error.h"
#include "platform/audio/audio_file_reader.h"
#include "capture/support/capture_test_helpers.h"
#include "support/common/file_size_limit.h"
#include "support/pulse/pulse_daemon.h"

namespace {

using test_support::FileSizeLimit;

using namespace vantoril::capture;
using capture_test::Consumer;
using capture_test::run;
using namespace std::chrono_literals;

// Runs the real service against a private sound daemon with a pipe as microphone. The service's
// tasks go to a ManualExecutor, so the tests drive start and stop through run(). The service is
// declared last and so destroyed first, while the executor and the daemon still exist.
class AudioCaptureServiceLanesTest : public ::testing::Test {
protected:
    AudioCaptureServiceLanesTest() {
        dir = std::filesystem::temp_directory_path() / ("vantoril-lanes-svc-" + std::to_string(::getpid()) + "-" +
                                                        testing::UnitTest::GetInstance()->current_test_info()->name());
        // Only leftovers are removed; the folder is not created here, so preparing an archive has
        // to make its parent folders.
        std::filesystem::remove_all(dir);
        daemon.loadPipeSource("mic", 48000, 1);
    }
    ~AudioCaptureServiceLanesTest() override { std::filesystem::remove_all(dir); }

    // Feeds the microphone and plays into the output at once, for `seconds`.
    void speakAndPlay(double seconds) {
        daemon.feedInRealTime("mic", test_support::sineS16(300, seconds, 48000, 0.5));
        daemon.play("spk", test_support::sineS16(1200, seconds, 48000, 0.5));
        daemon.waitForFeeds();
        // Leaves time for audio still on its way through the daemon to reach the service before
        // the caller stops the capture.
        std::this_thread::sleep_for(300ms);
    }

    std::filesystem::path dir;
    test_support::PulseDaemon daemon;
    base::ManualExecutor executor;
    std::shared_ptr<AudioCaptureService> service = AudioCaptureService::create(executor);
};

TEST_F(AudioCaptureServiceLanesTest, AMeetingCaptureWritesTheArchiveBesideTheRecordingAndReportsLaneActivity) {
    const auto archivePath = dir / "Recordings" / "A.lanes.caf";
    // The archive is prepared before the start; the capture that starts next either takes it over
    // or deletes it.
    service->prepareLaneArchive(archivePath);
    auto stream = run(executor, service->start(AudioCaptureSource::microphoneAndSystem, std::string("mic"), true));
    Consumer consumer(stream);
    speakAndPlay(0.8);
    run(executor, service->stop());
    // The samples and the error are filled in by the consumer's task, so they are read only after
    // it has ended.
    consumer.task.wait();
    EXPECT_FALSE(consumer.error);
    EXPECT_FALSE(service->takeRetainedSamples().has_value());  // only the microphone source retains

    ASSERT_TRUE(service->lastLaneActivity().has_value());
    const auto activity = *service->lastLaneActivity();
    // 0.8 s was fed, which is 800 ms; the tolerance is narrow because the test feeds the
    // microphone itself, while the system lane below gets 80 ms.
    EXPECT_NEAR(double(activity.microphoneTotalMs), 800.0, 5.0);
    EXPECT_NEAR(double(activity.microphoneActiveMs), 797.0, 10.0);
    EXPECT_NEAR(double(activity.systemActiveMs), 800.0, 80.0);  // a monitor may miss its first buffers
    EXPECT_GE(activity.systemTotalMs, activity.systemActiveMs);
    EXPECT_EQ(activity.laneArchiveDroppedChunkCount, 0);
    EXPECT_FALSE(service->lastLaneArchiveFailure());

    platform::AudioFileReader archive(archivePath);
    EXPECT_EQ(archive.channelCount(), 2u);
    // length() counts frames, not values: the two-channel archive has one frame for each mono
    // sample of the stream, so both cover the same stretch of time.
    EXPECT_EQ(archive.length(), std::int64_t(consumer.samples.size()));

    // The next capture clears the activity; a microphone capture sets none.
    auto second = run(executor, service->start(AudioCaptureSource::microphone, std::string("mic"), false));
    EXPECT_FALSE(service->lastLaneActivity().has_value());
    run(executor, service->stop());
    EXPECT_FALSE(service->lastLaneActivity().has_value());
}

TEST_F(AudioCaptureServiceLanesTest, APreparedArchiveIsDeletedWhenTheCaptureWillNotWriteIt) {
    struct Case {
        const char* name;
        AudioCaptureSource source;
        std::optional<std::string> device;
    };
    // Two sources that never write lanes, and one that would but names a device the daemon does
    // not have. In all three the prepared file must go.
    for (const Case& tc : {Case{"microphone alone", AudioCaptureSource::microphone, "mic"},
                           Case{"system audio alone", AudioCaptureSource::systemAudio, std::nullopt},
                           Case{"a meeting whose start fails", AudioCaptureSource::microphoneAndSystem, "unplugged"}}) {
        SCOPED_TRACE(tc.name);
        const auto path = dir / (std::string(tc.name) + ".lanes.caf");
        service->prepareLaneArchive(path);
        // The file exists as soon as it is prepared, which is why a capture that does not use it
        // has to delete it.
        ASSERT_TRUE(std::filesystem::exists(path));
        auto start = service->start(tc.source, tc.device, false);
        try {
            // A failed start surfaces here, when the task is run, and must leave the service not
            // capturing.
            run(executor, std::move(start));
        } catch (const CaptureError& e) {
            EXPECT_EQ(e.kind(), CaptureError::Kind::inputDeviceUnavailable);
            EXPECT_FALSE(service->isCapturing());
        }
        EXPECT_FALSE(std::filesystem::exists(path));
        // Also run after the failed start, where there is nothing to stop; it must still complete
        // so that the next case can begin.
        run(executor, service->stop());
    }
    // Preparing again replaces (and deletes) the earlier file.
    service->prepareLaneArchive(dir / "first.lanes.caf");
    // No capture comes between the two calls, so the replacement alone has to delete the first
    // file.
    service->prepareLaneArchive(dir / "second.lanes.caf");
    EXPECT_FALSE(std::filesystem::exists(dir / "first.lanes.caf"));
    EXPECT_TRUE(std::filesystem::exists(dir / "second.lanes.caf"));
}

TEST_F(AudioCaptureServiceLanesTest, AnArchiveThatCannotBeFinishedIsReportedAndTheCaptureItselfIsKept) {
    const auto archivePath = dir / "B.lanes.caf";
    auto logs = std::make_shared<base::CaptureLogSink>();
    // The sink collects messages for the rest of the test, since the failure is logged while the
    // capture stops.
    base::ScopedLogSinks capturing({logs});
    service->prepareLaneArchive(archivePath);
    auto stream = run(executor, service->start(AudioCaptureSource::microphoneAndSystem, std::string("mic"), false));
    Consumer consumer(stream);
    {
        // The 0.8 s played below needs about twice this, so the archive runs out of room midway
        // through the capture.
        FileSizeLimit limit(48 * 1024);  // about 0.4 s of archive
        speakAndPlay(0.8);
        // Stopping stays inside the scope so that the archive is also finished under the limit,
        // which is lifted at the closing brace.
        run(executor, service->stop());
    }
    consumer.task.wait();
    EXPECT_FALSE(consumer.error);                // the capture ended normally
    // 0.8 s at 16000 samples a second is 12800; the extra wait in speakAndPlay() takes the stream
    // beyond that.
    EXPECT_GT(consumer.samples.size(), 12800u);  // all of it, past the archive's limit
    ASSERT_TRUE(service->lastLaneArchiveFailure());
    try {
        // The failure is kept as an exception_ptr, so it is thrown again here to look at its type
        // and kind.
        std::rethrow_exception(service->lastLaneArchiveFailure());
    } catch (const platform::AudioFileError& e) {
        EXPECT_EQ(e.kind(), platform::AudioFileError::Kind::writeFailed);
    }
    EXPECT_FALSE(std::filesystem::exists(archivePath));
    // The deletion is not silent: the log says why, as an error.
    const auto errors = logs->messages(base::LogLevel::error);
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& m) {
        return m.find("The meeting's lane archive could not be finished and was deleted: ") != std::string::npos;
    })) << ::testing::PrintToString(errors);
    ASSERT_TRUE(service->lastLaneActivity().has_value());
    // A failed archive is reported through lastLaneArchiveFailure() alone; the dropped-chunk count
    // stays at zero.
    EXPECT_EQ(service->lastLaneActivity()->laneArchiveDroppedChunkCount, 0);
    // Lane activity is measured apart from the file: it covers the full 800 ms although the
    // archive stopped growing earlier.
    EXPECT_NEAR(double(service->lastLaneActivity()->microphoneTotalMs), 800.0, 5.0);

    // The next capture starts without the old failure.
    auto next = run(executor, service->start(AudioCaptureSource::systemAudio, std::nullopt, false));
    EXPECT_FALSE(service->lastLaneArchiveFailure());
    run(executor, service->stop());
}

}  // namespace
