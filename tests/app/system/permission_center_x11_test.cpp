// The accessibility column of the permission table on real X servers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "app/system/permission_center.h"
#include "base/concurrency/manual_executor.h"
#include "platform/x11/x11_access_probe.h"
#include "support/common/temp_dir.h"
#include "support/pulse/pulse_daemon.h"
#include "support/x11/xvfb_server.h"

namespace {

using namespace vantoril::app;

TEST(PermissionCenterOnX11, AccessibilityNeedsXInput2AndXTest) {
    vantoril::testing::XvfbServer full;
    // The -extension option makes the server run without XTEST, which leaves a display that
    // accepts connections but cannot take synthetic input through that extension.
    vantoril::testing::XvfbServer withoutXTest({"-extension", "XTEST"});
    ASSERT_FALSE(full.display().empty());
    ASSERT_FALSE(withoutXTest.display().empty());

    struct Row {
        const char* name;
        platform::x11::DisplayEnvironment environment;
        bool xtest;
        PermissionState accessibility;
    };
    // In the environment the first value is the X display and the second the Wayland one. The last
    // row names a display where no server is expected, so connecting fails though the variable is
    // set.
    const Row rows[] = {
        {"Xvfb", {full.display(), std::nullopt, "x11"}, true, PermissionState::granted},
        {"Xvfb without XTEST", {withoutXTest.display(), std::nullopt, "x11"}, false, PermissionState::denied},
        {"Wayland only", {std::nullopt, "wayland-0", "wayland"}, false, PermissionState::denied},
        {"display gone", {":4999", std::nullopt, "x11"}, false, PermissionState::denied},
    };
    for (const Row& row : rows) {
        const platform::x11::X11AccessReport report = platform::x11::probeX11Access(row.environment);
        EXPECT_EQ(report.hasXTest, row.xtest) << row.name;
        // Input monitoring is asserted just for a connected display. For the server without XTEST
        // this means that a denial comes from the missing XTEST and not from XInput2.
        if (report.displayConnected) {
            EXPECT_TRUE(report.inputMonitoringUsable()) << row.name << ": Xvfb offers XInput2 2.1 or later";
        } else {
            EXPECT_TRUE(report.unavailableReason.has_value()) << row.name;
        }

        // A new defaults file for each row keeps an earlier grant out of the history; with a
        // shared file the denied rows could read as lost instead of neverGranted.
        test_support::TempDir dir;
        platform::UserDefaults defaults(dir / "defaults.json");
        PermissionCenter center(
            defaults, PermissionCenter::accessibilityProbe(row.environment), [] { return MicrophoneAccess::available; },
            std::nullopt, std::nullopt, [](const std::string&) {});
        EXPECT_EQ(center.accessibility(), row.accessibility) << row.name;
        EXPECT_EQ(center.accessibilityDiagnosis(), row.accessibility == PermissionState::granted
                                                       ? AccessibilityGrantDiagnosis::granted
                                                       : AccessibilityGrantDiagnosis::neverGranted)
            << row.name;
    }
}

// The microphone is granted while the sound server answers; once it has
// gone, asking again says that no server can be reached, which is no
// refusal.
TEST(PermissionCenterOnPulse, TheMicrophoneIsGrantedWhileTheSoundServerAnswers) {
    test_support::PulseDaemon daemon;
    test_support::TempDir dir;
    platform::UserDefaults defaults(dir / "defaults.json");
    PermissionCenter center(
        defaults, [] { return false; }, PermissionCenter::pulseMicrophoneProbe(), std::nullopt, std::nullopt,
        [](const std::string&) {});
    EXPECT_EQ(center.microphone(), PermissionState::granted);

    // The centre was granted a moment ago, so the denied state below shows that the request asks
    // the server again and updates the centre's state.
    daemon.stop();
    base::ManualExecutor executor;
    auto request = center.requestMicrophone();
    request.start(executor);
    ASSERT_TRUE(executor.runUntil([&] { return request.isDone(); }, test_support::kMachineBound));
    EXPECT_EQ(request.result(), MicrophoneAccess::soundServerUnreachable);
    EXPECT_EQ(center.microphone(), PermissionState::denied);
}

// A server that takes the connection and never answers: the probe gives up
// and reports the microphone as not available instead of holding the caller.
TEST(PermissionCenterOnPulse, AServerThatNeverAnswersCountsAsDenied) {
    test_support::TempDir dir;
    const std::string path = (dir / "native").string();
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Nothing calls accept(): the kernel completes the client's connect from the backlog, and the
    // client then waits for a reply that never comes.
    ASSERT_EQ(::listen(listener, 4), 0);

    const char* previous = std::getenv("PULSE_SERVER");
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
    // The first call makes the probe and the second runs it on this thread, so the line returns
    // once the probe has given up.
    const MicrophoneAccess access = PermissionCenter::pulseMicrophoneProbe()();
    // Restored before the result is checked; a variable that was absent is removed again, since an
    // empty one is not the same as none.
    if (saved) {
        ::setenv("PULSE_SERVER", saved->c_str(), 1);
    } else {
        ::unsetenv("PULSE_SERVER");
    }
    EXPECT_EQ(access, MicrophoneAccess::soundServerUnreachable);
    ::close(listener);
}

}  // namespace
