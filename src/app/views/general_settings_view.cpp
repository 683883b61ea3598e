/*
 * Builds the general settings pane and its command-line row over SettingsActions and the
 * preferences it holds. Data runs two ways: widget signals call a setter or an action, and refresh
 * rereads the current state into the widgets. The second way must not set off the first, which is
 * what the refreshing_ flag and the choice of signals are for. The handlers do not call refresh
 * themselves, so captions and enabled states that depend on a setting follow at the next refresh
 * call.
 */
#include "app/views/general_settings_view.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/presenters/settings_texts.h"
#include "app/stores/app_preferences.h"
#include "app/views/qt_text.h"
#include "app/views/settings_controls.h"
#include "app/views/shell_colors.h"
#include "core/models/speech_language.h"
#include "core/models/transcription_mode.h"

namespace vantoril::app {

// --- Command row --------------------------------------------------------------

CLICommandRowView::CLICommandRowView(SettingsActions& actions, QWidget* parent) : QWidget(parent), actions_(actions) {
    // The outer column holds the row and, below it, the error caption, so a long error has the
    // full width. Captions start empty because refresh at the end fills them.
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    auto* row = new QHBoxLayout;
    auto* label = new QVBoxLayout;
    label->setSpacing(3);
    auto* name = new QLabel(QStringLiteral("vantoril"));
    name->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    label->addWidget(name);
    detail_ = makeCaption({});
    label->addWidget(detail_);
    // The stretch of 1 lets the name and detail take the spare width, which pushes the status and
    // the buttons to the far side.
    row->addLayout(label, 1);
    spinner_ = makeSmallSpinner();
    spinner_->setAccessibleName(QStringLiteral("Updating command-line installation"));
    row->addWidget(spinner_);
    status_ = new QLabel;
    row->addWidget(status_);
    // The buttons get a box of their own, so that refresh can find, replace or hide them without
    // touching the rest of the row.
    buttonBox_ = new QWidget;
    auto* buttons = new QHBoxLayout(buttonBox_);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    row->addWidget(buttonBox_);
    stack->addLayout(row);
    error_ = makeCaption({});
    stack->addWidget(error_);
    // Comes last, because refresh uses every widget created above.
    refresh();
}

// Reads the buttons back from the box itself, so there is no second list to keep in step when
// refresh deletes and creates them.
std::vector<QPushButton*> CLICommandRowView::buttons() const {
    std::vector<QPushButton*> result;
    for (auto* button : buttonBox_->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) result.push_back(button);
    return result;
}

// Turns the status, the progress flag and the last error into one presentation and copies it to
// the widgets. It may be called as often as needed: only a changed list of buttons creates new
// widgets.
void CLICommandRowView::refresh() {
    const auto row = CLICommandRowPresentation::make(
        actions_.cliCommandStatus(), actions_.isCLICommandChangeInProgress(), actions_.cliCommandError());
    detail_->setText(QString::fromStdString(row.detail));
    status_->setText(QString::fromStdString(row.label));
    // The symbol is not drawn; it reaches assistive tools as the label's description.
    status_->setAccessibleDescription(QString::fromStdString(row.symbol));
    setTextTint(status_, tintColor(row.tint, palette()));
    // The status and the spinner take turns: exactly one of them is set visible, depending on
    // showsProgress.
    status_->setVisible(!row.showsProgress);
    spinner_->setVisible(row.showsProgress);
    // Comparing with the list shown last leaves the existing buttons alone on an ordinary refresh,
    // so they keep the keyboard focus. shownButtons_ must be updated together with the widgets, or
    // a later change could go unnoticed.
    if (row.buttons != shownButtons_) {
        // buttons() returns a separate vector, so deleting the children does not disturb this
        // loop. Each deleted button also leaves the box and its layout at once, so the new ones do
        // not end up beside the old.
        for (auto* button : buttons()) delete button;
        shownButtons_ = row.buttons;
        for (const auto& shown : row.buttons) {
            auto* button = new QPushButton(QString::fromStdString(shown.title), buttonBox_);
            buttonBox_->layout()->addWidget(button);
            // Copied by value, because shown refers into row, which is gone by the time the button
            // is clicked.
            const auto action = shown.action;
            QObject::connect(button, &QPushButton::clicked, this, [this, action] {
                switch (action) {
                    case CLIRowAction::install: actions_.installCLICommand(); break;
                    case CLIRowAction::refresh: actions_.refreshCLICommand(); break;
                    // Uninstalling is the one action that asks first; the other two call actions_
                    // directly.
                    case CLIRowAction::confirmUninstall: confirmUninstall(); break;
                }
            });
        }
    }
    buttonBox_->setVisible(!row.buttons.empty());
    // Applied on every refresh and not just after a rebuild, so the same buttons can be disabled
    // and enabled again without being replaced.
    for (auto* button : buttons()) button->setEnabled(row.buttonsEnabled);
    // Without an error the caption is only hidden and keeps its old text, which is replaced before
    // it is shown again. Whenever the presentation carries an error, it is expected to carry the
    // accessibility label as well.
    error_->setVisible(row.error.has_value());
    if (row.error) {
        error_->setText(QString::fromStdString(*row.error));
        setTextTint(error_, resolve(Palette::recording, palette()));
        error_->setAccessibleName(QString::fromStdString(*row.errorAccessibilityLabel));
    }
}

void CLICommandRowView::confirmUninstall() {
    // A second request while the question is open does nothing. As the box deletes itself on
    // close, confirmation_ has to read as null again afterwards, or this check would turn away
    // later requests.
    if (confirmation_) return;
    confirmation_ = new QMessageBox(QMessageBox::Warning, toQString(kUninstallCommandTitle),
                                    toQString(kUninstallCommandTitle), QMessageBox::NoButton, this);
    confirmation_->setInformativeText(toQString(kUninstallCommandMessage));
    QPushButton* remove = confirmation_->addButton(QStringLiteral("Uninstall Command"), QMessageBox::DestructiveRole);
    confirmation_->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    confirmation_->setAttribute(Qt::WA_DeleteOnClose);
    // Only the uninstall button acts; any other answer just closes the box. The comparison is by
    // pointer, so the button texts can change freely.
    QObject::connect(confirmation_, &QMessageBox::buttonClicked, this, [this, remove](QAbstractButton* clicked) {
        if (clicked == remove) actions_.removeCLICommand();
    });
    // open returns at once instead of waiting for the answer, so the outcome arrives through the
    // connection made above.
    confirmation_->open();
}

// --- Pane ---------------------------------------------------------------------

GeneralSettingsView::GeneralSettingsView(SettingsActions& actions, QWidget* parent)
    : QScrollArea(parent), actions_(actions) {
    auto* form = makeSettingsForm(this);
    // The handlers below capture this reference, so the preferences have to outlive the pane.
    AppPreferences& preferences = actions_.preferences();

    auto startup = addSettingsSection(form, QStringLiteral("Startup"));
    launchAtLogin_ = addSettingsToggle(startup.rows, QStringLiteral("Keep Vantoril ready when I log in"));
    launchDetail_ = makeCaption({});
    startup.rows->addWidget(launchDetail_);
    hideDock_ = addSettingsToggle(startup.rows, QStringLiteral("Hide from the taskbar"));
    startup.rows->addWidget(makeCaption(QStringLiteral(
        "Vantoril keeps running in the system tray without a taskbar entry, and the main window opens only when "
        "you ask for it from the tray icon.")));
    auto* again = new QPushButton(QStringLiteral("Run onboarding again"));
    startup.rows->addWidget(again, 0, Qt::AlignLeft);

    auto commandLine = addSettingsSection(form, QStringLiteral("Command line"));
    command_ = new CLICommandRowView(actions_);
    commandLine.rows->addWidget(command_);
    commandLine.rows->addWidget(makeCaption(QStringLiteral(
        "Installs /usr/local/bin/vantoril as a link to the CLI installed with this app. Your desktop may ask for an "
        "administrator password. App updates keep the command current.")));

    auto defaults = addSettingsSection(form, QStringLiteral("Defaults"));
    // Left empty here, because refresh fills this picker with the current mode profiles each time.
    mode_ = addSettingsPicker(defaults.rows, QStringLiteral("Default mode"));
    language_ = addSettingsPicker(defaults.rows, QStringLiteral("Default language"));
    // Counts raw values from 0 up to the size of the table and casts each one, so the enumerators
    // have to be numbered from 0 without gaps. The raw number is kept as the item's data, which
    // refresh uses to find the row and the handler casts back to a language.
    for (int raw = 0; raw < static_cast<int>(core::RawEnum<core::SpeechLanguage>::rawValues.size()); ++raw)
        language_->addItem(toQString(core::displayName(static_cast<core::SpeechLanguage>(raw))), raw);
    timing_ = addSettingsPicker(defaults.rows, QStringLiteral("Transcription timing"));
    // The item's data is the enum's number, so the rows could be reordered without changing what
    // gets stored.
    for (auto timing : {core::TranscriptionTiming::live, core::TranscriptionTiming::afterRecording})
        timing_->addItem(toQString(core::title(timing)), static_cast<int>(timing));
    timingCaption_ = makeCaption({});
    defaults.rows->addWidget(timingCaption_);
    meetingAudio_ = addSettingsPicker(defaults.rows, QStringLiteral("Meeting audio"));
    for (auto source : capture::kAllAudioCaptureSources)
        meetingAudio_->addItem(QString::fromStdString(capture::title(source)), static_cast<int>(source));
    meetingAudioCaption_ = makeCaption({});
    defaults.rows->addWidget(meetingAudioCaption_);
    reviewMeetings_ = addSettingsToggle(defaults.rows, QStringLiteral("Review long local meetings (experimental)"));
    defaults.rows->addWidget(makeCaption(QStringLiteral(
        "After the first transcript is saved, Vantoril can compare time-aligned local decodes and replace only spans "
        "where they agree. It does not delay delivery, download a model, send audio to the cloud, or replace "
        "uncertain text.")));
    preserveLanes_ =
        addSettingsToggle(defaults.rows, QStringLiteral("Preserve separate meeting channels (experimental)"));
    defaults.rows->addWidget(makeCaption(QStringLiteral(
        "For Mic + system audio meetings, keep an additional local stereo file with microphone on the left and "
        "system audio on the right. This uses about twice the recording storage and supports lane-specific quality "
        "tests.")));
    insert_ = addSettingsToggle(defaults.rows, QStringLiteral("Insert transcript automatically"));
    keepRecordings_ = addSettingsToggle(defaults.rows, QStringLiteral("Keep audio recordings"));
    defaults.rows->addWidget(
        makeCaption(QStringLiteral("Meeting recordings are retained even when the global recording option is off.")));

    auto cleanup = addSettingsSection(form, QStringLiteral("Dictation cleanup"));
    cleanFillers_ = addSettingsToggle(cleanup.rows, QStringLiteral("Clean fillers instantly"));
    cleanup.rows->addWidget(makeCaption(QStringLiteral(
        "Removes only unambiguous filler sounds in Dictation mode using a deterministic on-device pass. It works "
        "without a language model and leaves raw transcripts unchanged.")));
    smartCleanup_ = addSettingsToggle(cleanup.rows, QStringLiteral("Smart cleanup for repetitions and false starts"));
    cleanup.rows->addWidget(makeCaption(QString::fromStdString(smartCleanupCaption())));
    // The text, mark and colour depend on whether the cleaner is available, so they are all left
    // to refresh.
    cleanupStatus_ = new QLabel;
    cleanupStatus_->setWordWrap(true);
    cleanup.rows->addWidget(cleanupStatus_);

    auto routing = addSettingsSection(form, QStringLiteral("Model routing"));
    automaticModel_ =
        addSettingsToggle(routing.rows, QStringLiteral("Choose the fastest recommended model automatically"));
    fixedModel_ = addSettingsPicker(routing.rows, QStringLiteral("Fixed model"));
    // These items carry the model's id as a string, and both the handler and refresh go by that
    // id, not by the row or the displayed name.
    for (const auto& option : fixedModelOptions())
        fixedModel_->addItem(QString::fromStdString(option.name), QString::fromStdString(option.id.rawValue));
    auto* manager = new QPushButton(QStringLiteral("Open model manager"));
    routing.rows->addWidget(manager, 0, Qt::AlignLeft);
    // Takes the spare height at the end, so the sections stay together at the top of a tall
    // window.
    form->addStretch();

    // A check box emits toggled also when refresh changes it with setChecked, which would write
    // the value straight back. Handlers for toggled therefore go through this wrapper, which is
    // given refreshing_. The pickers use activated, which Qt emits only for a choice by the user,
    // and need no wrapper. A new toggle has to be connected the same way.
    auto guard = [this](auto apply) { return unlessRefreshing(refreshing_, apply); };
    QObject::connect(launchAtLogin_, &QCheckBox::toggled, this,
                     guard([this](bool on) { actions_.setLaunchAtLogin(on); }));
    QObject::connect(hideDock_, &QCheckBox::toggled, this, guard([this](bool on) { actions_.setHideDockIcon(on); }));
    QObject::connect(again, &QPushButton::clicked, this, [this] { actions_.runOnboardingAgain(); });
    // The index is looked up in the items as they stand now, and its data is the profile id that
    // refresh put there.
    QObject::connect(mode_, &QComboBox::activated, this, [this](int index) {
        actions_.selectModeProfile(mode_->itemData(index).toString().toStdString());
    });
    // Goes through the item's data, the number stored when the picker was filled, and not through
    // the row index.
    QObject::connect(language_, &QComboBox::activated, this, [this, &preferences](int index) {
        preferences.setLanguage(static_cast<core::SpeechLanguage>(language_->itemData(index).toInt()));
    });
    QObject::connect(timing_, &QComboBox::activated, this, [this, &preferences](int index) {
        preferences.setTiming(static_cast<core::TranscriptionTiming>(timing_->itemData(index).toInt()));
    });
    QObject::connect(meetingAudio_, &QComboBox::activated, this, [this, &preferences](int index) {
        preferences.setMeetingAudioSource(
            static_cast<capture::AudioCaptureSource>(meetingAudio_->itemData(index).toInt()));
    });
    QObject::connect(reviewMeetings_, &QCheckBox::toggled, this,
                     guard([&preferences](bool on) { preferences.setReviewLongMeetings(on); }));
    QObject::connect(preserveLanes_, &QCheckBox::toggled, this,
                     guard([&preferences](bool on) { preferences.setPreserveMeetingLanes(on); }));
    QObject::connect(insert_, &QCheckBox::toggled, this,
                     guard([&preferences](bool on) { preferences.setAutomaticallyInsert(on); }));
    QObject::connect(keepRecordings_, &QCheckBox::toggled, this,
                     guard([&preferences](bool on) { preferences.setKeepRecordings(on); }));
    QObject::connect(cleanFillers_, &QCheckBox::toggled, this,
                     guard([&preferences](bool on) { preferences.setCleanDictation(on); }));
    QObject::connect(smartCleanup_, &QCheckBox::toggled, this,
                     guard([&preferences](bool on) { preferences.setSmartDictationCleanup(on); }));
    QObject::connect(automaticModel_, &QCheckBox::toggled, this,
                     guard([&preferences](bool on) { preferences.setUsesAutomaticModel(on); }));
    // Wraps the stored string in a SpeechModelID again, the reverse of what filling the picker
    // did.
    QObject::connect(fixedModel_, &QComboBox::activated, this, [this, &preferences](int index) {
        preferences.setSelectedModelID(core::SpeechModelID(fixedModel_->itemData(index).toString().toStdString()));
    });
    QObject::connect(manager, &QPushButton::clicked, this, [this] { actions_.openPage({PageKind::models}); });
    refresh();
    // The row has just been filled from the status actions_ already had; this is the same call
    // that the row's own refresh button makes.
    actions_.refreshCLICommand();
}

// Rereads all settings and statuses into the widgets. It is the only place that sets the checks,
// the picker rows and the dependent captions, so a new setting needs a line here as well as a
// handler in the constructor.
void GeneralSettingsView::refresh() {
    // Stays set until the last line of the method. An early return in between would leave it set,
    // and the wrapped toggles would then take the user's clicks for part of a refresh.
    refreshing_ = true;
    const AppPreferences& preferences = actions_.preferences();
    launchAtLogin_->setChecked(preferences.launchAtLogin());
    // The detail takes both the status reported by actions_ and the stored preference, not the
    // check box alone.
    launchDetail_->setText(toQString(launchAtLoginDetail(actions_.launchAtLoginStatus(), preferences.launchAtLogin())));
    hideDock_->setChecked(preferences.hideDockIcon());
    command_->refresh();
    {
        // Emptying and refilling the picker moves its current row several times; the blocker keeps
        // those steps silent and ends with this inner scope.
        const QSignalBlocker block(mode_);
        mode_->clear();
        for (const auto& profile : actions_.modeProfiles())
            mode_->addItem(QString::fromStdString(profile.name), QString::fromStdString(profile.id));
        // An id that is not among the profiles gives -1 from findData, which leaves the picker
        // with no row chosen.
        mode_->setCurrentIndex(mode_->findData(QString::fromStdString(actions_.selectedModeProfileID())));
    }
    selectSettingsData(language_, static_cast<int>(preferences.language()));
    selectSettingsData(timing_, static_cast<int>(preferences.timing()));
    // Describes the timing now chosen, so it has to be set along with the picker; the meeting
    // audio caption below works the same way.
    timingCaption_->setText(toQString(core::detail(preferences.timing())));
    selectSettingsData(meetingAudio_, static_cast<int>(preferences.meetingAudioSource()));
    meetingAudioCaption_->setText(QString::fromStdString(capture::detail(preferences.meetingAudioSource())));
    reviewMeetings_->setChecked(preferences.reviewLongMeetings());
    preserveLanes_->setChecked(preferences.preserveMeetingLanes());
    insert_->setChecked(preferences.automaticallyInsert());
    keepRecordings_->setChecked(preferences.keepRecordings());
    cleanFillers_->setChecked(preferences.cleanDictation());
    smartCleanup_->setChecked(preferences.smartDictationCleanup());
    // Holds a message only when the cleaner cannot be used, so its absence stands for available in
    // the next line. The same value also feeds the status line, which keeps the two in agreement.
    const auto unavailable = actions_.cleanerUnavailableMessage();
    // Only the enabled state depends on the other settings; the check mark set above still shows
    // the stored preference.
    smartCleanup_->setEnabled(smartCleanupEnabled(preferences.cleanDictation(), !unavailable));
    const auto status = cleanupStatusLine(unavailable);
    // The mark and the tint below both come from status.ready, so they cannot contradict each
    // other.
    cleanupStatus_->setText((status.ready ? QStringLiteral("\u2714 ") : QStringLiteral("\u26A0 ")) +
                            QString::fromStdString(status.text));
    setTextTint(cleanupStatus_, tintColor(status.ready ? RowTint::success : RowTint::warning, palette()));
    automaticModel_->setChecked(preferences.usesAutomaticModel());
    selectSettingsData(fixedModel_, QString::fromStdString(preferences.selectedModelID().rawValue));
    // While the model is chosen automatically the picker still shows the stored fixed model but
    // cannot be changed.
    fixedModel_->setEnabled(!preferences.usesAutomaticModel());
    refreshing_ = false;
}

}  // namespace vantoril::app
