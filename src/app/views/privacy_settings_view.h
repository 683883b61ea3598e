#pragma once
// The Privacy settings pane: history retention, diagnostics sharing with
// the Support ID and the report export, what context a dictation may read,
// learning from edits, the permissions, and the cloud service with its key.
// A smaller history limit that would delete entries is applied only after
// the user confirms it in the pane.

#include <QPointer>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <functional>
#include <optional>

#include "app/presenters/locale_formatting.h"
#include "app/presenters/settings_actions.h"
#include "app/presenters/system_settings_rows.h"

namespace vantoril::app {

class FocusWheelComboBox;
class StatusPill;

// One permission: name, state pill, optional repair, the main button and
// the explanation under them.
class PermissionRowView : public QWidget {
public:
    PermissionRowView(const QString& title, QWidget* parent = nullptr);
    void present(const PermissionRowPresentation& row);

    std::function<void()> onMain;
    std::function<void()> onRepair;

    StatusPill* pill() const { return pill_; }
    QPushButton* mainButton() const { return main_; }
    QPushButton* repairButton() const { return repair_; }
    QLabel* detailLabel() const { return detail_; }

private:
    QHBoxLayout* line_;
    StatusPill* pill_ = nullptr;
    QPushButton* repair_;
    QPushButton* main_;
    QLabel* detail_;
};

class PrivacySettingsView : public QScrollArea {
public:
    PrivacySettingsView(SettingsActions& actions, LocaleFormatting formatting, QWidget* parent = nullptr);
    void refresh();

    FocusWheelComboBox* historyLimitPicker() const { return historyLimit_; }
    QCheckBox* unlimitedToggle() const { return unlimited_; }
    QLabel* historyDetail() const { return historyDetail_; }
    QWidget* historyConfirmation() const { return confirmation_; }
    QLabel* historyConfirmationText() const { return confirmationText_; }
    QPushButton* historyConfirmButton() const { return confirmDelete_; }
    QPushButton* historyCancelButton() const { return cancelDelete_; }
    QLabel* supportIDLabel() const { return supportID_; }
    QPushButton* copySupportIDButton() const { return copy_; }
    QPushButton* resetSupportIDButton() const { return reset_; }
    QPushButton* exportButton() const { return export_; }
    QWidget* exportSpinner() const { return exportSpinner_; }
    QFileDialog* exportDialog() const { return exportDialog_; }
    bool isExportingDiagnostics() const { return exporting_; }
    QCheckBox* selectedTextToggle() const { return selectedText_; }
    QCheckBox* learnToggle() const { return learn_; }
    QLabel* learnPermissionCaption() const { return learnPermission_; }
    PermissionRowView* permissionRow(PermissionKind kind) const;
    QLineEdit* keyField() const { return key_; }
    QLabel* keyFieldTitle() const { return keyTitle_; }
    QPushButton* saveKeyButton() const { return saveKey_; }
    QPushButton* testKeyButton() const { return testKey_; }
    QPushButton* removeKeyButton() const { return removeKey_; }
    QLabel* credentialStatus() const { return credential_; }
    QLabel* costSummary() const { return cost_; }
    FocusWheelComboBox* delayPicker() const { return delay_; }
    FocusWheelComboBox* sessionLimitPicker() const { return sessionLimit_; }

private:
    // Applies a retention change at once when it deletes nothing, else
    // shows the question and keeps the change until it is answered.
    void proposeRetention(std::optional<HistoryEntryLimit> limit, bool unlimited);
    void chooseExportFile();

    SettingsActions& actions_;
    LocaleFormatting formatting_;
    bool refreshing_ = false;
    bool exporting_ = false;
    struct PendingRetention {
        HistoryEntryLimit limit;
        bool unlimited;
    };
    std::optional<PendingRetention> pending_;

    FocusWheelComboBox* historyLimit_;
    QCheckBox* unlimited_;
    QLabel* historyDetail_;
    QWidget* confirmation_;
    QLabel* confirmationText_;
    QPushButton* confirmDelete_;
    QPushButton* cancelDelete_;
    QCheckBox* share_;
    QLabel* supportID_;
    QPushButton* copy_;
    QPushButton* reset_;
    QPushButton* export_;
    QWidget* exportSpinner_;
    QPointer<QFileDialog> exportDialog_;  // deleted on close
    QCheckBox* appContext_;
    QCheckBox* selectedText_;
    QCheckBox* learn_;
    QLabel* learnPermission_;
    PermissionRowView* microphone_;
    PermissionRowView* accessibility_;
    PermissionRowView* systemAudio_;
    QCheckBox* cloudAllowed_;
    FocusWheelComboBox* delay_;
    QLabel* delayCaption_;
    FocusWheelComboBox* sessionLimit_;
    QLabel* keyTitle_;
    QLineEdit* key_;
    QPushButton* saveKey_;
    QPushButton* testKey_;
    QPushButton* removeKey_;
    QLabel* credential_;
    QLabel* cost_;
};

}  // namespace vantoril::app
