#pragma once
// The preference half of MicrophoneSettings over AppPreferences: the choice
// and the favourite and excluded sets. Whoever holds the device list (the
// store) derives from it and adds the list and its refresh.
#include "app/presenters/microphone_picker.h"
#include "app/stores/app_preferences.h"

namespace vantoril::app {

class PreferencesMicrophoneSettings : public MicrophoneSettings {
public:
    explicit PreferencesMicrophoneSettings(AppPreferences& preferences) : preferences_(preferences) {}

    const std::optional<std::string>& inputDeviceUID() const override { return preferences_.inputDeviceUID(); }
    void setInputDeviceUID(std::optional<std::string> uid) override { preferences_.setInputDeviceUID(std::move(uid)); }
    const std::set<std::string>& favoriteInputDeviceUIDs() const override {
        return preferences_.favoriteInputDeviceUIDs();
    }
    const std::set<std::string>& excludedInputDeviceUIDs() const override {
        return preferences_.excludedInputDeviceUIDs();
    }
    void setInputDeviceFavorite(const std::string& uid, bool isFavorite) override {
        preferences_.setInputDeviceFavorite(uid, isFavorite);
    }
    void setInputDeviceExcluded(const std::string& uid, bool isExcluded) override {
        preferences_.setInputDeviceExcluded(uid, isExcluded);
    }
    void setExcludedInputDeviceUIDs(std::set<std::string> uids) override {
        preferences_.setExcludedInputDeviceUIDs(std::move(uids));
    }

private:
    AppPreferences& preferences_;
};

}  // namespace vantoril::app
