/*
 * Lists and binds audio inputs against a test sound server, with pipe sources standing for
 * microphones. The fixture's tests cover the order of the list and which names may be bound. The
 * last test uses no fixture: it points the client at a socket that does not exist and checks both
 * the error kind and the cause it carries.
 */
#include "capture/devices/audio_input_device_catalog.h"

#include <gtest/gtest.h>

#include "capture/errors/capture_error.h"
#include "platform/pulse/pulse_error.h"
#include "support/pulse/pulse_daemon.h"

namespace {

using namespace vantoril::capture;
using Kind = CaptureError::Kind;

// Runs the callable and returns the kind of the CaptureError it throws. Any other exception passes
// through and fails the test by itself. If nothing is thrown, the failure is recorded first and
// the returned kind only satisfies the signature.
template <class F>
Kind captureErrorOf(F&& f) {
    try {
        f();
    } catch (const CaptureError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no CaptureError";
    return Kind::alreadyCapturing;
}

class AudioInputDeviceCatalogTest : public ::testing::Test {
protected:
    test_support::PulseDaemon daemon;
};

TEST_F(AudioInputDeviceCatalogTest, ListsInputsDefaultFirstThenByNameNumbersByValue) {
    daemon.loadPipeSource("mic10", 48000, 1, "Mic 10");
    daemon.loadPipeSource("usb", 44100, 2, "USB Mic");
    daemon.loadPipeSource("mic2", 16000, 1, "Mic 2");
    daemon.loadPipeSource("builtin", 48000, 1, "built-in mic");
    daemon.setDefaultSource("usb");
    const auto devices = AudioInputDeviceCatalog::availableDevices();
    // Plain byte order would put "Mic 10" before "Mic 2" and "built-in mic" after both. The
    // default leads although "USB Mic" would come last by name.
    const std::vector<AudioInputDevice> expected = {
        {"usb", "USB Mic", true},
        {"builtin", "built-in mic", false},
        {"mic2", "Mic 2", false},
        {"mic10", "Mic 10", false},
    };
    EXPECT_EQ(devices, expected);  // the sink's monitor is not an input
}

TEST_F(AudioInputDeviceCatalogTest, BindsOnlyExistingInputs) {
    daemon.loadPipeSource("mic", 48000, 2, "Desk");
    auto connection = platform::PulseConnection::connect("test");
    // No requested device means nothing to bind, which is not an error.
    EXPECT_FALSE(AudioInputDeviceCatalog::configure(*connection, std::nullopt).has_value());
    const auto bound = AudioInputDeviceCatalog::configure(*connection, std::string("mic"));
    ASSERT_TRUE(bound.has_value());
    EXPECT_EQ(bound->channels, 2u);
    // A monitor is refused even when it is named outright.
    EXPECT_EQ(captureErrorOf([&] { AudioInputDeviceCatalog::configure(*connection, std::string("spk.monitor")); }),
              Kind::inputDeviceUnavailable);
    // Differs from the loaded source only in case, so names must match exactly.
    EXPECT_EQ(captureErrorOf([&] { AudioInputDeviceCatalog::configure(*connection, std::string("Mic")); }),
              Kind::inputDeviceUnavailable);
}

TEST(AudioInputDeviceCatalogWithoutServer, ListingFailsWithTheEnumerationErrorCausedByTheServerError) {
    setenv("PULSE_SERVER", "unix:/nonexistent/vantoril/native", 1);
    EXPECT_EQ(captureErrorOf([] { AudioInputDeviceCatalog::availableDevices(); }), Kind::couldNotEnumerateInputDevices);
    // Repeats the call because captureErrorOf gives back only the kind, and the cause is needed
    // here.
    try {
        AudioInputDeviceCatalog::availableDevices();
    } catch (const CaptureError& e) {
        ASSERT_TRUE(e.cause());
        EXPECT_THROW(std::rethrow_exception(e.cause()), platform::PulseError);
    }
    unsetenv("PULSE_SERVER");
}

}  // namespace
