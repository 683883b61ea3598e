/*
 * Checks what a permission centre reports and remembers for accessibility, microphone and system
 * audio when a test supplies the answers. Each centre is built from a defaults file plus probe
 * functions, so building another over the same file acts as the next launch of the app: state that
 * must survive goes through that file. Settings requests end in a function that notes the address
 * instead of opening anything. Flows such as the microphone request are coroutines that advance
 * when the test drives a manual executor.
 */
#include "app/system/permission_center.h"

#include <gtest/gtest.h>
#include <pulse/def.h>

#include "base/concurrency/manual_executor.h"
#include "support/common/temp_dir.h"

namespace {

using namespace vantoril::app;
using Diagnosis = AccessibilityGrantDiagnosis;

// A centre over a real defaults file, with the trust and microphone answers
// and the build identity the test chooses.
class PermissionCenterTest : public ::testing::Test {
protected:
    // Every call builds a new centre over the same defaults_, so two calls in one test act as two
    // launches that share stored state. The probes capture their answers by value and therefore
    // stay valid after launch() returns; a test that must change an answer later builds its own
    // centre, as RequestsAndSettings does.
    std::unique_ptr<PermissionCenter> launch(bool trusted, std::optional<std::string> build, bool microphone = true) {
        return std::make_unique<PermissionCenter>(
            defaults_, [trusted] { return trusted; },
            [microphone] {
                return microphone ? MicrophoneAccess::available : MicrophoneAccess::soundServerUnreachable;
            },
            std::move(build), "org.vantoril.Vantoril",
            [this](const std::string& address) { opened_.push_back(address); });
    }

    test_support::TempDir dir_;
    // Declared after dir_ because its path is built from it, and so destroyed before the folder
    // goes.
    platform::UserDefaults defaults_{dir_ / "defaults.json"};
    std::vector<std::string> opened_;
};

// One user's launches in order, each with the trust the session gave and
// the build identity of that launch.
TEST_F(PermissionCenterTest, TheDiagnosisFollowsTheGrantHistory) {
    struct Launch {
        const char* name;
        bool trusted;
        std::optional<std::string> build;
        PermissionState accessibility;
        Diagnosis diagnosis;
        std::optional<std::string> storedBuild;
    };
    // The order of the rows matters, because each one starts from what the earlier ones stored.
    // With A stored, a denied launch of build B reads as lostAfterSigningChange and leaves A in
    // place; the later grant with B replaces it. A launch without an identity has nothing to
    // compare, so its loss is plain lost.
    const Launch launches[] = {
        {"fresh install", false, "A", PermissionState::denied, Diagnosis::neverGranted, std::nullopt},
        {"granted with build A", true, "A", PermissionState::granted, Diagnosis::granted, "A"},
        {"lost with the same build", false, "A", PermissionState::denied, Diagnosis::lost, "A"},
        {"lost after a change of build", false, "B", PermissionState::denied, Diagnosis::lostAfterSigningChange, "A"},
        {"lost, build without identity", false, std::nullopt, PermissionState::denied, Diagnosis::lost, "A"},
        {"granted with build B", true, "B", PermissionState::granted, Diagnosis::granted, "B"},
        {"granted without identity keeps B", true, std::nullopt, PermissionState::granted, Diagnosis::granted, "B"},
    };
    for (const Launch& launch : launches) {
        auto center = this->launch(launch.trusted, launch.build);
        EXPECT_EQ(center->accessibility(), launch.accessibility) << launch.name;
        EXPECT_EQ(center->accessibilityDiagnosis(), launch.diagnosis) << launch.name;
        EXPECT_EQ(defaults_.string(PermissionCenter::accessibilitySigningRequirementKey), launch.storedBuild)
            << launch.name;
    }
}

TEST_F(PermissionCenterTest, MicrophoneAndSystemAudioStates) {
    auto center = launch(false, std::nullopt, /*microphone=*/false);
    EXPECT_EQ(center->microphone(), PermissionState::denied);
    EXPECT_EQ(center->systemAudio(), PermissionState::notDetermined);
    int changes = 0;
    center->setObserver([&] { ++changes; });
    center->markSystemAudioCaptured();
    center->markSystemAudioCaptured();
    EXPECT_EQ(center->systemAudio(), PermissionState::granted);
    EXPECT_EQ(changes, 1) << "observers hear only real changes";
    // The probes still give the same answers, so refreshing must not notify the observer again.
    center->refresh();
    EXPECT_EQ(changes, 1);
    // Remembered across launches; never reported as denied.
    EXPECT_EQ(launch(false, std::nullopt)->systemAudio(), PermissionState::granted);
    EXPECT_EQ(toString(PermissionState::notDetermined), "notDetermined");
}

// Only a server that answers can refuse this client; every other failure
// to connect means no sound server could be reached.
TEST(PermissionCenterAnswers, AFailedConnectionIsARefusalOnlyWhenTheServerRefused) {
    const std::pair<int, MicrophoneAccess> cases[] = {
        {PA_ERR_ACCESS, MicrophoneAccess::refused},
        {PA_ERR_AUTHKEY, MicrophoneAccess::refused},
        {PA_ERR_CONNECTIONREFUSED, MicrophoneAccess::soundServerUnreachable},
        {PA_ERR_TIMEOUT, MicrophoneAccess::soundServerUnreachable},
        {PA_ERR_INVALIDSERVER, MicrophoneAccess::soundServerUnreachable},
        {PA_ERR_CONNECTIONTERMINATED, MicrophoneAccess::soundServerUnreachable},
        {PA_ERR_INTERNAL, MicrophoneAccess::soundServerUnreachable},
    };
    // The mapping is asked on the class itself, so no centre or defaults file is needed.
    for (const auto& [code, access] : cases)
        EXPECT_EQ(PermissionCenter::accessAfterFailedConnection(code), access) << code;
}

TEST_F(PermissionCenterTest, RequestsAndSettings) {
    // Captured by reference in the probe, so each round of the loop can change what the sound
    // server seems to answer.
    MicrophoneAccess answer = MicrophoneAccess::soundServerUnreachable;
    PermissionCenter center(
        defaults_, [] { return false; }, [&] { return answer; }, std::nullopt, "org.vantoril.Vantoril",
        [this](const std::string& address) { opened_.push_back(address); });
    EXPECT_EQ(center.microphone(), PermissionState::denied);
    base::ManualExecutor executor;
    // The request passes on what the server answered: it went away, refused
    // this client, came up.
    for (const MicrophoneAccess access :
         {MicrophoneAccess::soundServerUnreachable, MicrophoneAccess::refused, MicrophoneAccess::available}) {
        answer = access;
        auto request = center.requestMicrophone();
        request.start(executor);
        ASSERT_TRUE(executor.runUntil([&] { return request.isDone(); }));
        EXPECT_EQ(request.result(), access);
        // Refused and unreachable both show as denied; the difference is kept in the request's
        // result.
        EXPECT_EQ(center.microphone(),
                  access == MicrophoneAccess::available ? PermissionState::granted : PermissionState::denied);
    }

    EXPECT_FALSE(center.requestAccessibility(true));
    auto reset = center.resetAccessibilityGrant();
    reset.start(executor);
    ASSERT_TRUE(executor.runUntil([&] { return reset.isDone(); }));
    EXPECT_FALSE(reset.result());

    center.openMicrophoneSettings();
    center.openAccessibilitySettings();
    // Names that match no settings panel must not reach the opener: opened_ holds just the two
    // entries from the calls above.
    center.openSettings("not a panel; rm -rf");
    center.openSettings("");
    EXPECT_EQ(opened_, (std::vector<std::string>{"sound", "universal-access"}));
}

}  // namespace
