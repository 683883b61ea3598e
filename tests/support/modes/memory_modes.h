#pragma once
// The store's mode behaviour in memory for the Modes page's tests: the
// built-ins, then the custom modes as given, the active mode, and the saves
// and deletions asked for, kept in order for a test to read.

#include <functional>
#include <string>
#include <vector>

#include "app/presenters/modes_page_actions.h"

namespace test_support {

class MemoryModes final : public vantoril::app::ModesPageActions {
public:
    std::vector<vantoril::app::CaptureModeProfile> modeProfiles() const override {
        auto all = vantoril::app::CaptureModeProfile::builtIns(vantoril::capture::AudioCaptureSource::microphone);
        all.insert(all.end(), custom.begin(), custom.end());
        return all;
    }
    std::vector<vantoril::app::CaptureModeProfile> customModes() const override { return custom; }
    std::string selectedModeProfileID() const override { return active; }
    void selectModeProfile(const std::string& id) override { active = id; }
    void saveMode(const vantoril::app::CaptureModeProfile& profile) override { saved.push_back(profile); }
    void deleteMode(const vantoril::app::CaptureModeProfile& profile) override { deleted.push_back(profile); }
    void setChangeHandler(std::function<void()>) override {}

    std::vector<vantoril::app::CaptureModeProfile> custom;
    std::string active = "builtin.dictation";
    std::vector<vantoril::app::CaptureModeProfile> saved;
    std::vector<vantoril::app::CaptureModeProfile> deleted;
};

}  // namespace test_support
