#pragma once
// The home page's setup bar: one pull-down chip per setting in a wrapping
// row, the clean-up summary, the rule link and "Adjust…". A thin widget
// over SetupBarTexts; every choice goes straight to SetupBarActions, and
// the page calls show() again when the store or the preferences change.
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>
#include <vector>

#include "app/presenters/setup_bar.h"

namespace vantoril::app {

class SetupBarActions {
public:
    virtual ~SetupBarActions() = default;
    virtual void selectModeProfile(const std::string& id) = 0;
    virtual void manageModes() = 0;
    virtual void setLanguage(core::SpeechLanguage language) = 0;
    // Nothing follows the system default input.
    virtual void setInputDeviceUID(const std::optional<std::string>& uid) = 0;
    // Re-lists the input devices away from the GUI thread.
    virtual void refreshMicrophones() = 0;
    virtual void manageMicrophones() = 0;
    virtual void setMeetingAudioSource(capture::AudioCaptureSource source) = 0;
    virtual void setTiming(core::TranscriptionTiming timing) = 0;
    virtual void useAutomaticRouting() = 0;
    virtual void useModel(const std::string& id) = 0;
    virtual void openModels() = 0;
    virtual void editRule() = 0;
    virtual void adjustSettings() = 0;
};

// What the chip menus list besides the bar's own state.
struct SetupBarMenus {
    std::vector<CaptureModeProfile> profiles;
    struct Model {
        std::string id;
        std::string name;
    };
    // Only models that may be chosen (research-only ones left out).
    std::vector<Model> models;
    std::string selectedModelID;
    bool usesAutomaticModel = true;
};

class SetupBarView : public QWidget {
public:
    explicit SetupBarView(SetupBarActions& actions, QWidget* parent = nullptr);

    void show(const SetupBarState& state, const SetupBarMenus& menus);

    const std::vector<QToolButton*>& chips() const { return chips_; }
    QLabel* summary() const { return summary_; }
    QPushButton* ruleLink() const { return rule_; }
    QPushButton* adjustLink() const { return adjust_; }

private:
    QMenu* menuFor(const SetupChip& chip, const SetupBarState& state, const SetupBarMenus& menus, QWidget* owner);

    SetupBarActions& actions_;
    QWidget* chipArea_;
    std::vector<QToolButton*> chips_;
    QLabel* summary_;
    QPushButton* rule_;
    QPushButton* adjust_;
};

}  // namespace vantoril::app
