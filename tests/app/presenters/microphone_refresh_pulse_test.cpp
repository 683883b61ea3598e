// The device refresh over the real catalogue against a private PulseAudio
// daemon: microphones that appear and disappear reach the list, listed on
// a thread of their own and handed to the GUI executor.
#include <gtest/gtest.h>

#include "app/presenters/microphone_device_refresher.h"
#include "base/concurrency/manual_executor.h"
#include "base/time/clock.h"
#include "capture/devices/audio_input_device_catalog.h"
#include "support/pulse/pulse_daemon.h"

namespace {

using namespace vantoril::app;
using vantoril::capture::AudioInputDevice;

TEST(MicrophoneRefreshOnPulse, DevicesThatComeAndGo) {
    test_support::PulseDaemon pulse;
    pulse.loadPipeSource("desk", 48000, 1, "Desk Mic");
    const unsigned headset = pulse.loadPipeSource("headset", 48000, 1, "Headset");
    pulse.setDefaultSource("headset");

    // Outlives the listing threads, as the application's GUI executor does.
    static base::ManualExecutor gui;
    std::vector<std::vector<AudioInputDevice>> delivered;
    MicrophoneDeviceRefresher refresher(
        gui, base::continuousClock(), [] { return vantoril::capture::AudioInputDeviceCatalog::availableDevices(); },
        [&](std::vector<AudioInputDevice> devices) { delivered.push_back(std::move(devices)); });

    refresher.refresh();
    ASSERT_TRUE(gui.runUntil([&] { return delivered.size() == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(delivered[0], (std::vector<AudioInputDevice>{{"headset", "Headset", true}, {"desk", "Desk Mic", false}}));

    pulse.unloadModule(headset);
    refresher.refresh();
    ASSERT_TRUE(gui.runUntil([&] { return delivered.size() == 2; }, std::chrono::seconds(20)));
    ASSERT_EQ(delivered[1].size(), 1u);
    EXPECT_EQ(delivered[1][0].uid, "desk");
}

}  // namespace
