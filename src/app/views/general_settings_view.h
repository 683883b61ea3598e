#pragma once
// The General settings pane: start-up, the terminal command, capture
// defaults, dictation clean-up and model routing. Every control writes its
// preference or calls the application at once; refresh() re-reads all of
// them after a change made anywhere.

#include <QPointer>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>

#include "app/presenters/settings_actions.h"
#include "app/presenters/system_settings_rows.h"

namespace vantoril::app {

class FocusWheelComboBox;

// The terminal command's state with the one action that fits it.
class CLICommandRowView : public QWidget {
public:
    CLICommandRowView(SettingsActions& actions, QWidget* parent = nullptr);
    void refresh();

    QLabel* statusLabel() const { return status_; }
    QLabel* detailLabel() const { return detail_; }
    QLabel* errorLabel() const { return error_; }
    QWidget* spinner() const { return spinner_; }
    std::vector<QPushButton*> buttons() const;
    // The open uninstall confirmation, if any.
    QMessageBox* confirmation() const { return confirmation_; }

private:
    void confirmUninstall();

    SettingsActions& actions_;
    QLabel* detail_;
    QLabel* status_;
    QWidget* spinner_;
    QWidget* buttonBox_;
    QLabel* error_;
    QPointer<QMessageBox> confirmation_;  // deleted on close
    std::vector<CLIRowButton> shownButtons_;
};

class GeneralSettingsView : public QScrollArea {
public:
    GeneralSettingsView(SettingsActions& actions, QWidget* parent = nullptr);
    void refresh();

    QCheckBox* launchAtLoginToggle() const { return launchAtLogin_; }
    QLabel* launchAtLoginDetailLabel() const { return launchDetail_; }
    QCheckBox* smartCleanupToggle() const { return smartCleanup_; }
    QCheckBox* cleanFillersToggle() const { return cleanFillers_; }
    QLabel* cleanupStatusLabel() const { return cleanupStatus_; }
    QLabel* timingCaption() const { return timingCaption_; }
    FocusWheelComboBox* modePicker() const { return mode_; }
    FocusWheelComboBox* timingPicker() const { return timing_; }
    FocusWheelComboBox* fixedModelPicker() const { return fixedModel_; }
    QCheckBox* automaticModelToggle() const { return automaticModel_; }
    CLICommandRowView* commandRow() const { return command_; }

private:
    SettingsActions& actions_;
    bool refreshing_ = false;
    QCheckBox* launchAtLogin_;
    QLabel* launchDetail_;
    QCheckBox* hideDock_;
    CLICommandRowView* command_;
    FocusWheelComboBox* mode_;
    FocusWheelComboBox* language_;
    FocusWheelComboBox* timing_;
    QLabel* timingCaption_;
    FocusWheelComboBox* meetingAudio_;
    QLabel* meetingAudioCaption_;
    QCheckBox* reviewMeetings_;
    QCheckBox* preserveLanes_;
    QCheckBox* insert_;
    QCheckBox* keepRecordings_;
    QCheckBox* cleanFillers_;
    QCheckBox* smartCleanup_;
    QLabel* cleanupStatus_;
    QCheckBox* automaticModel_;
    FocusWheelComboBox* fixedModel_;
};

}  // namespace vantoril::app
