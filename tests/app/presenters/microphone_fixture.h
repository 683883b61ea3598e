#pragma once
// Microphone settings over real preferences in a private folder, with a
// device list the test sets.
#include <memory>
#include <vector>

#include "app/presenters/preferences_microphone_settings.h"
#include "support/common/temp_dir.h"

namespace vantoril::testing {

class TestMicrophoneSettings : public app::PreferencesMicrophoneSettings {
public:
    TestMicrophoneSettings(app::AppPreferences& preferences) : PreferencesMicrophoneSettings(preferences) {}
    const std::vector<capture::AudioInputDevice>& inputDevices() const override { return devices; }
    void refreshInputDevices() override { ++refreshes; }
    std::vector<capture::AudioInputDevice> devices;
    int refreshes = 0;
};

struct MicrophoneFixture {
    test_support::TempDir folder;
    platform::UserDefaults defaults{folder / "defaults.json"};
    app::AppPreferences preferences{defaults};
    TestMicrophoneSettings settings{preferences};
};

}  // namespace vantoril::testing
