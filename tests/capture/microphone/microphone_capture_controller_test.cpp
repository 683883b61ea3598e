/*
 * Drives a microphone controller against a test sound server while sources come and go, and checks
 * which device it ends up on, how often it rebuilt and what it reported. The fixture's make sends
 * audio and failures into one collector, which the tests wait on. Sources are loaded before start
 * and fed after it. Where a test must act inside the recovery debounce, it passes a manual clock
 * and moves the time itself.
 */
#include "capture/microphone/microphone_capture_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/log/capture_log_sink.h"
#include "base/time/manual_clock.h"
#include "capture/errors/capture_error.h"
#include "chunk_collector.h"
#include "support/common/poll.h"
#include "support/pulse/pulse_daemon.h"

namespace {

using namespace vantoril::capture;
using namespace std::chrono_literals;

class MicrophoneCaptureControllerTest : public ::testing::Test {
protected:
    // Both callbacks reach the collector through the fixture, so the controller must not outlive
    // it. The tests keep the controller in a local variable, which is released before the
    // fixture's members.
    std::shared_ptr<MicrophoneCaptureController> make(std::optional<std::string> uid,
                                                      base::Clock& clock = base::uptimeClock()) {
        return MicrophoneCaptureController::create(
            std::move(uid), [this](std::vector<float> c, double) { out.add(std::move(c)); },
            [this](std::exception_ptr e) { out.fail(e); }, clock);
    }
    test_support::PulseDaemon daemon;
    ChunkCollector out;
};

TEST_F(MicrophoneCaptureControllerTest, UnpluggingTheBoundDeviceFallsBackToTheDefaultAndKeepsDelivering) {
    daemon.loadPipeSource("mic", 48000, 1, "Built-in");
    daemon.setDefaultSource("mic");
    const unsigned usb = daemon.loadPipeSource("usb", 48000, 1, "USB");
    auto controller = make(std::string("usb"));
    // A search from the back limited to position 0 is a prefix test; the rest of the label is left
    // open.
    EXPECT_EQ(controller->controlQueueLabel().rfind("app.vantoril.capture.microphone-control.", 0), 0u);
    controller->start();
    EXPECT_EQ(controller->boundDeviceUID(), std::optional<std::string>("usb"));
    daemon.feed("usb", test_support::sineS16(440, 0.2, 48000));
    // At 16 kHz, 0.2 s of audio is 3200 samples. Asking for 2700 leaves room for 500 that have not
    // come out of the pipeline yet.
    ASSERT_TRUE(out.waitForSamples(2700));

    daemon.unloadModule(usb);
    // Recovery runs on its own after the unload, so its effect is polled for. The checks below
    // mean nothing until it has happened.
    ASSERT_TRUE(test_support::pollUntil([&] { return controller->rebuildCount() == 1; }));
    // An empty UID means the lane follows the default input; it does not take on the name "mic".
    EXPECT_FALSE(controller->boundDeviceUID().has_value());
    EXPECT_TRUE(controller->isActive());

    // The collector still holds the audio from the first device, so only growth beyond this count
    // proves that the new one delivers.
    const auto before = out.sampleCount();
    daemon.feed("mic", test_support::sineS16(440, 0.2, 48000));
    EXPECT_TRUE(out.waitForSamples(before + 2700));

    // Bringing the requested device back does not move the lane to it.
    daemon.loadPipeSource("usb", 48000, 1, "USB");
    // That nothing happens cannot be polled for, so a wrongly started recovery gets time to show
    // itself.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(controller->boundDeviceUID().has_value());
    EXPECT_EQ(controller->rebuildCount(), 1u);
    controller->stop();
    std::lock_guard lock(out.mutex);
    EXPECT_TRUE(out.failures.empty());
}

TEST_F(MicrophoneCaptureControllerTest, DeviceListChangesThatKeepTheBoundDeviceCauseNoRecovery) {
    daemon.loadPipeSource("mic", 48000, 1);
    auto controller = make(std::string("mic"));
    controller->start();
    const unsigned other = daemon.loadPipeSource("other", 48000, 1);
    daemon.unloadModule(other);
    // Two list changes have occurred, one source added and one removed, and neither touched the
    // bound one.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(controller->rebuildCount(), 0u);
    EXPECT_EQ(controller->boundDeviceUID(), std::optional<std::string>("mic"));
    controller->stop();
}

TEST_F(MicrophoneCaptureControllerTest, ABurstOfChangesCausesOneRecovery) {
    daemon.loadPipeSource("mic", 48000, 1);
    daemon.setDefaultSource("mic");
    const unsigned usb = daemon.loadPipeSource("usb", 48000, 1);
    auto controller = make(std::string("usb"));
    controller->start();
    daemon.unloadModule(usb);
    // Together with the unload above, this makes three list changes in quick succession, of which
    // only the first concerns the bound device.
    const unsigned a = daemon.loadPipeSource("a", 48000, 1);
    daemon.unloadModule(a);
    // Polls for at least one rebuild, so that a surplus one cannot slip past the poll; the exact
    // count is checked after the pause.
    ASSERT_TRUE(test_support::pollUntil([&] { return controller->rebuildCount() >= 1; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(controller->rebuildCount(), 1u);
    controller->stop();
}

TEST_F(MicrophoneCaptureControllerTest, WhenNothingCanTakeOverItFailsOnceAndStaysInactive) {
    const unsigned mic = daemon.loadPipeSource("mic", 48000, 1);
    // No other source may remain: drop the null sink (and its monitor).
    const auto modules = daemon.pactl("list short modules");
    auto controller = make(std::string("mic"));
    controller->start();
    // Takes the listing line by line. If the last line has no newline, end is npos, substr takes
    // the rest, and pos moves to the size, which ends the loop.
    for (std::size_t pos = 0; pos < modules.size();) {
        const auto end = modules.find('\n', pos);
        const auto line = modules.substr(pos, end - pos);
        // Each line begins with the module's index, and stoul stops at the first character that is
        // not a digit, so the whole line can be passed.
        if (line.find("module-null-sink") != std::string::npos) daemon.unloadModule(std::stoul(line));
        pos = end == std::string::npos ? modules.size() : end + 1;
    }
    // The bound source goes last, when no other is left to take over. Unloading it earlier could
    // let the recovery settle on the null sink's monitor.
    daemon.unloadModule(mic);
    ASSERT_TRUE(out.waitForFailure(5s));
    // Leaves time for a second report, which the count below would catch.
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(out.mutex);
    ASSERT_EQ(out.failures.size(), 1u);
    try {
        std::rethrow_exception(out.failures[0]);
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind(), CaptureError::Kind::microphoneRecoveryFailed);
        EXPECT_STREQ(e.what(), "The microphone disconnected and no input device could take over");
    }
    EXPECT_FALSE(controller->isActive());
    controller->stop();
}

TEST_F(MicrophoneCaptureControllerTest, StopDuringTheDebounceCancelsTheRecovery) {
    daemon.loadPipeSource("mic", 48000, 1);
    daemon.setDefaultSource("mic");
    const unsigned usb = daemon.loadPipeSource("usb", 48000, 1);
    // The debounce runs on a manual clock, so the stop lands inside it
    // however slowly the machine runs.
    base::ManualClock clock;
    auto controller = make(std::string("usb"), clock);
    controller->start();
    daemon.unloadModule(usb);
    // Waits until the unload has been noticed and the debounce has begun; a stop before that would
    // test nothing about the pending recovery.
    ASSERT_TRUE(test_support::pollUntil([&] { return controller->isRecoveryPending(); }));
    controller->stop();
    clock.advance(MicrophoneCaptureController::kRecoveryDebounce);  // the recovery runs now and finds it stopped
    EXPECT_FALSE(controller->isRecoveryPending());
    EXPECT_EQ(controller->rebuildCount(), 0u);
    EXPECT_FALSE(controller->isActive());
    std::lock_guard lock(out.mutex);
    EXPECT_TRUE(out.failures.empty());
}

TEST_F(MicrophoneCaptureControllerTest, ADeviceListThatCannotBeReadDuringRecoveryIsLogged) {
    auto sink = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks logs({sink});
    daemon.loadPipeSource("mic", 48000, 1);
    daemon.setDefaultSource("mic");
    const unsigned usb = daemon.loadPipeSource("usb", 48000, 1);
    base::ManualClock clock;
    auto controller = make(std::string("usb"), clock);
    controller->start();
    daemon.unloadModule(usb);
    ASSERT_TRUE(test_support::pollUntil([&] { return controller->isRecoveryPending(); }));
    // The server goes out of reach before the recovery lists the devices.
    const std::string server = std::getenv("PULSE_SERVER");
    // Changes only where later connections go; the test server itself keeps running.
    setenv("PULSE_SERVER", "unix:/nonexistent/vantoril/native", 1);
    clock.advance(MicrophoneCaptureController::kRecoveryDebounce);
    // The result is kept and asserted only after the address is restored, because a failed ASSERT
    // returns at once and would leave the broken address to later tests.
    const bool failed = out.waitForFailure(10s);
    setenv("PULSE_SERVER", server.c_str(), 1);
    ASSERT_TRUE(failed);
    const auto warnings = sink->messages(base::LogLevel::warning);
    auto logged = [&](const std::string& text) {
        return std::any_of(warnings.begin(), warnings.end(),
                           [&](const std::string& m) { return m.find(text) != std::string::npos; });
    };
    // Matches up to the start of the cause, leaving the server's own wording open.
    EXPECT_TRUE(
        logged("the input devices could not be listed, recording from the default input: The sound server could "
               "not list microphone input devices (cause: "));
    // Each failed attempt says why, down to the server's own error.
    EXPECT_TRUE(logged("recovery attempt 1 of 3 failed: The sound server (PulseAudio) cannot be reached"));
    controller->stop();
}

TEST_F(MicrophoneCaptureControllerTest, StartingOnAMissingDeviceFailsWithoutFallback) {
    daemon.loadPipeSource("mic", 48000, 1);
    auto controller = make(std::string("gone"));
    // A working source is loaded, so a fallback would have succeeded here. Unlike a recovery, a
    // start insists on the device that was asked for.
    EXPECT_THROW(controller->start(), CaptureError);
    EXPECT_FALSE(controller->isActive());
}

}  // namespace
