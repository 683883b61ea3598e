#pragma once
// Five settings panes as standalone widgets, each taking what it needs by
// reference: Shortcuts, Microphone, Apps, Appearance and About. Each is a
// column of titled sections; a control that only stores a value writes the
// preference at once, and captions follow their controls as they change.
#include <QPointer>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/presenters/app_rules_actions.h"
#include "app/presenters/microphone_picker.h"
#include "app/presenters/shell_theme.h"
#include "app/presenters/shortcut_recording_store.h"
#include "app/stores/app_preferences.h"

class QVBoxLayout;
class QButtonGroup;
class QPlainTextEdit;

namespace vantoril::app {

class FocusWheelComboBox;
class MicrophonePopoverPicker;
class ShortcutRecorderButton;

class ShortcutSettingsPane : public QWidget {
public:
    ShortcutSettingsPane(AppPreferences& preferences, ShortcutRecordingStore& recorderStore, QWidget* parent = nullptr);
    // Re-reads the preferences.
    void reload();

    ShortcutRecorderButton* recorder() const { return recorder_; }
    FocusWheelComboBox* activationPicker() const { return activation_; }
    QLabel* activationCaption() const { return activationCaption_; }
    QCheckBox* indicatorToggle() const { return indicator_; }
    QCheckBox* cueToggle() const { return cue_; }

private:
    AppPreferences& preferences_;
    ShortcutRecorderButton* recorder_;
    FocusWheelComboBox* activation_;
    QLabel* activationCaption_;
    QCheckBox* indicator_;
    QCheckBox* cue_;
};

class MicrophoneSettingsPane : public QWidget {
public:
    MicrophoneSettingsPane(AppPreferences& preferences, MicrophoneSettings& microphones, QWidget* parent = nullptr);
    void reload();

    MicrophonePopoverPicker* picker() const { return picker_; }
    QPushButton* refreshButton() const { return refresh_; }
    FocusWheelComboBox* playbackPicker() const { return playback_; }
    QLabel* playbackCaption() const { return playbackCaption_; }

private:
    AppPreferences& preferences_;
    MicrophonePopoverPicker* picker_;
    QPushButton* refresh_;
    FocusWheelComboBox* playback_;
    QLabel* playbackCaption_;
};

class AppRulesSettingsPane : public QWidget {
public:
    // Opens the rule editor on a copy of rule over the pane (its parent);
    // the editor calls save with the finished rule. Absent: no editor is
    // offered.
    using EditorOpener =
        std::function<void(QWidget* parent, const AppRule& rule, std::function<void(const AppRule&)> save)>;
    AppRulesSettingsPane(AppRulesActions& actions, EditorOpener openEditor, QWidget* parent = nullptr);
    ~AppRulesSettingsPane() override;
    void reload();

    QPushButton* addButton() const { return add_; }
    // Row widgets in list order; each has the labels "name" and "summary"
    // and the buttons "edit" and "delete".
    std::vector<QWidget*> rows() const;
    QWidget* emptyState() const { return empty_; }

private:
    void edit(const AppRule& rule);
    void scheduleReload();

    AppRulesActions& actions_;
    EditorOpener openEditor_;
    QPushButton* add_;
    QWidget* body_;
    QWidget* empty_ = nullptr;
    bool reloadScheduled_ = false;
};

class AppearanceSettingsPane : public QWidget {
public:
    explicit AppearanceSettingsPane(AppPreferences& preferences, QWidget* parent = nullptr);
    void reload();

    // System, Light, Dark.
    const std::vector<QPushButton*>& appearanceSegments() const { return segments_; }
    // One per theme in order.
    const std::vector<QPushButton*>& swatches() const { return swatches_; }
    QWidget* swatchRow() const { return swatchRow_; }
    QLabel* accentCaption() const { return accentCaption_; }
    QCheckBox* systemAccentToggle() const { return systemAccent_; }
    QCheckBox* redRecordingToggle() const { return redRecording_; }
    // The preview's pill colour as drawn now.
    QColor previewPillColor() const;
    QWidget* preview() const { return preview_; }

private:
    AppPreferences& preferences_;
    std::vector<QPushButton*> segments_;
    std::vector<QPushButton*> swatches_;
    QWidget* swatchRow_;
    QLabel* accentCaption_;
    QCheckBox* systemAccent_;
    QCheckBox* redRecording_;
    QWidget* preview_;
};

struct AboutInformation {
    std::optional<std::string> shortVersion;
    std::optional<std::string> build;
    std::string speechPackageRevision;  // shown as its first 8 digits
    std::filesystem::path noticesFile;
    // Asks the update controller to check; absent when there is none, and
    // the pane then says that updates come from the package manager.
    std::function<void()> checkForUpdates;
};

// The licence notices in one read-only plain-text view, paragraphs apart by
// an empty line: one document lays out only what is visible and can be
// selected and searched as a whole.
class NoticesDialog : public QDialog {
public:
    NoticesDialog(const std::vector<std::string>& paragraphs, QWidget* parent = nullptr);
    QPlainTextEdit* textView() const { return text_; }
    QPushButton* doneButton() const { return done_; }

private:
    QPlainTextEdit* text_;
    QPushButton* done_;
};

class AboutSettingsPane : public QWidget {
public:
    explicit AboutSettingsPane(AboutInformation information, QWidget* parent = nullptr);
    QLabel* versionLabel() const { return version_; }
    QLabel* runtimeCaption() const { return runtime_; }
    // Absent without an update controller.
    QPushButton* updateButton() const { return update_; }
    QLabel* updatesCaption() const { return updatesCaption_; }
    QPushButton* noticesButton() const { return notices_; }
    // The open notices sheet, if any.
    NoticesDialog* noticesDialog() const { return dialog_; }

private:
    AboutInformation information_;
    QLabel* version_;
    QLabel* runtime_;
    QPushButton* update_ = nullptr;
    QLabel* updatesCaption_ = nullptr;
    QPushButton* notices_;
    QPointer<NoticesDialog> dialog_;  // deleted on close
};

}  // namespace vantoril::app
