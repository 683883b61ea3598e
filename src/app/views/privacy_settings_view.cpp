/*
 * Shows the privacy settings and writes the user's changes back through the actions and
 * preferences objects, which hold the real state. The constructor builds the controls, connects
 * them and ends with refresh(), which copies the stored state into the widgets. The pane itself
 * keeps only a retention change awaiting an answer and whether an export is running. Retention
 * changes pass through proposeRetention(), which either stores them or parks them for the confirm
 * and cancel buttons. Permission rows only draw what they are given and report clicks through
 * callbacks.
 */
#include "app/views/privacy_settings_view.h"

#include <QClipboard>
#include <QPointer>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QUrl>
#include <QVBoxLayout>
#include <chrono>

#include "app/diagnostics/diagnostic_export_service.h"
#include "app/diagnostics/diagnostics_runtime.h"
#include "app/presenters/settings_texts.h"
#include "app/stores/app_preferences.h"
#include "app/views/qt_text.h"
#include "app/views/settings_controls.h"
#include "app/views/vant_card.h"
#include "base/value/date.h"

namespace vantoril::app {

namespace {

// The entries appear in the picker in this order, each with its enum value as an int in the item
// data. Handlers cast that int back, so the order can change without altering what is stored.
constexpr std::array<HistoryEntryLimit, 7> kPrivacyHistoryLimits = {
    HistoryEntryLimit::oneHundred,  HistoryEntryLimit::twoHundredFifty,        HistoryEntryLimit::fiveHundred,
    HistoryEntryLimit::oneThousand, HistoryEntryLimit::twoThousandFiveHundred, HistoryEntryLimit::fiveThousand,
    HistoryEntryLimit::tenThousand};
constexpr std::array<RealtimeDelay, 5> kPrivacyDelays = {
    RealtimeDelay::minimal, RealtimeDelay::low, RealtimeDelay::medium, RealtimeDelay::high, RealtimeDelay::xhigh};
constexpr std::array<CloudSessionLimit, 4> kPrivacySessionLimits = {
    CloudSessionLimit::fifteenMinutes, CloudSessionLimit::thirtyMinutes, CloudSessionLimit::oneHour,
    CloudSessionLimit::twoHours};

}  // namespace

// --- Permission row -----------------------------------------------------------

PermissionRowView::PermissionRowView(const QString& title, QWidget* parent) : QWidget(parent) {
    // The line holds the title at index 0, the stretch at 1, Repair at 2 and the main button at 3.
    // present() relies on this order when it inserts the pill.
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);
    line_ = new QHBoxLayout;
    line_->addWidget(new QLabel(title));
    line_->addStretch();
    repair_ = new QPushButton(QStringLiteral("Repair"));
    main_ = new QPushButton;
    line_->addWidget(repair_);
    line_->addWidget(main_);
    stack->addLayout(line_);
    detail_ = makeCaption({});
    stack->addWidget(detail_);
    // Both callbacks are optional, and calling an empty std::function would throw, so each is
    // tested at the click. The owner can therefore set them after construction, as the pane does.
    QObject::connect(main_, &QPushButton::clicked, this, [this] {
        if (onMain) onMain();
    });
    QObject::connect(repair_, &QPushButton::clicked, this, [this] {
        if (onRepair) onRepair();
    });
}

// Can be called as often as the state is read again. Parts that the row leaves out are hidden
// rather than removed, so a later call can bring them back.
void PermissionRowView::present(const PermissionRowPresentation& row) {
    const QString text = QString::fromStdString(row.pillText);
    const QColor color = tintColor(row.pillTint, palette());
    // The pill is replaced only when its text or colour differs, so a refresh without a change
    // leaves the widget alone. On the first call pill_ is null, and deleting null does nothing.
    if (!pill_ || pill_->text() != text || pill_->color() != color) {
        delete pill_;
        pill_ = new StatusPill(text, color);
        // Index 2 puts the pill after the stretch and before Repair. Deleting the old pill also
        // took it out of the layout, so the index is right for a replacement too.
        line_->insertWidget(2, pill_);
    }
    repair_->setVisible(row.showsRepair);
    main_->setText(QString::fromStdString(row.mainButtonTitle));
    // An empty title means that the row has no main action, so the button disappears instead of
    // standing there blank.
    main_->setVisible(!row.mainButtonTitle.empty());
    detail_->setVisible(row.detail.has_value());
    if (row.detail) detail_->setText(QString::fromStdString(*row.detail));
}

// --- Pane ---------------------------------------------------------------------

PrivacySettingsView::PrivacySettingsView(SettingsActions& actions, LocaleFormatting formatting, QWidget* parent)
    : QScrollArea(parent), actions_(actions), formatting_(std::move(formatting)) {
    // The preferences reference taken here is captured by several handlers below, so the object
    // must stay in place for as long as the view lives.
    auto* form = makeSettingsForm(this);
    AppPreferences& preferences = actions_.preferences();

    // History.
    auto history = addSettingsSection(form, QStringLiteral("History"));
    historyLimit_ = addSettingsPicker(history.rows, QStringLiteral("Entries to keep"));
    for (auto limit : kPrivacyHistoryLimits)
        historyLimit_->addItem(QString::fromStdString(historyLimitTitle(limit, formatting_)), static_cast<int>(limit));
    unlimited_ = addSettingsToggle(history.rows, QStringLiteral("No limit"));
    historyDetail_ = makeCaption({});
    history.rows->addWidget(historyDetail_);
    // The question and its two buttons share one container, so that refresh() can show or hide
    // them together. It stays hidden until a retention change is pending.
    confirmation_ = new QWidget;
    auto* confirmLine = new QHBoxLayout(confirmation_);
    confirmLine->setContentsMargins(0, 0, 0, 0);
    confirmationText_ = new QLabel;
    confirmationText_->setWordWrap(true);
    // The stretch factor of 1 gives the text the width that the buttons leave, and word wrap folds
    // a long question inside it.
    confirmLine->addWidget(confirmationText_, 1);
    cancelDelete_ = new QPushButton(QStringLiteral("Keep Entries"));
    confirmDelete_ = new QPushButton(QStringLiteral("Delete Older Entries"));
    confirmLine->addWidget(cancelDelete_);
    confirmLine->addWidget(confirmDelete_);
    confirmation_->hide();
    history.rows->addWidget(confirmation_);
    auto* openHistory = new QPushButton(QStringLiteral("Open History"));
    history.rows->addWidget(openHistory, 0, Qt::AlignLeft);

    // Diagnostics.
    auto diagnostics = addSettingsSection(form, QStringLiteral("Diagnostics"));
    // A build without anywhere to send them never offers to share them.
    share_ = addSettingsToggle(diagnostics.rows, QStringLiteral("Share diagnostics"));
    auto* shareDetail = makeCaption(QString::fromStdString(DiagnosticsConsentCopy::settingsDetail()));
    diagnostics.rows->addWidget(shareDetail);
    // The toggle and its caption depend on the same condition, read once here; refresh() does not
    // look at it again.
    share_->setVisible(actions_.diagnosticsCanSend());
    shareDetail->setVisible(actions_.diagnosticsCanSend());
    auto* idLine = new QHBoxLayout;
    idLine->addWidget(new QLabel(QStringLiteral("Support ID")));
    idLine->addStretch();
    supportID_ = new QLabel;
    supportID_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    supportID_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    idLine->addWidget(supportID_);
    copy_ = new QPushButton(QStringLiteral("Copy"));
    reset_ = new QPushButton(QStringLiteral("Reset"));
    idLine->addWidget(copy_);
    idLine->addSpacing(8);
    idLine->addWidget(reset_);
    diagnostics.rows->addLayout(idLine);
    auto* exportLine = new QHBoxLayout;
    export_ = new QPushButton(QStringLiteral("Export Diagnostics\u2026"));
    exportLine->addWidget(export_);
    exportSpinner_ = makeSmallSpinner();
    exportSpinner_->hide();
    exportLine->addWidget(exportSpinner_);
    exportLine->addStretch();
    diagnostics.rows->addLayout(exportLine);
    diagnostics.rows->addWidget(makeCaption(QStringLiteral(
        "Saves a JSON report to send to support: the same anonymous events for the last 7 days, current settings and "
        "permissions, and the newest crash reports with home-folder paths removed. Export works even when sharing is "
        "off.")));

    // On-device context.
    auto context = addSettingsSection(form, QStringLiteral("On-device context"));
    appContext_ = addSettingsToggle(context.rows, QStringLiteral("Read the active app name for routing"));
    selectedText_ = addSettingsToggle(context.rows, QStringLiteral("Allow selected text in the active app"));
    context.rows->addWidget(makeCaption(QStringLiteral(
        "Selected text is capped at 4,000 characters, sent only to the chosen transcription request, and never "
        "written to history.")));

    // Vocabulary.
    auto vocabulary = addSettingsSection(form, QStringLiteral("Vocabulary"));
    learn_ = addSettingsToggle(vocabulary.rows, QStringLiteral("Suggest words from my edits"));
    vocabulary.rows->addWidget(makeCaption(QStringLiteral(
        "When you fix a word in the target field within 60 s of inserting, Vantoril reads that field once, on "
        "device, and compares the two texts. The field's text is discarded after the comparison. Only the proposed "
        "word pair and the app it came from are kept on this computer; dismissing a suggestion keeps a fingerprint "
        "of the pair so it is not proposed again. Nothing is added to your vocabulary without you.")));
    // Kept as a member, unlike the captions around it, because refresh() shows it only while the
    // accessibility permission is not granted.
    learnPermission_ = makeCaption(QStringLiteral("Needs the accessibility bus (AT-SPI) to read the target field."));
    vocabulary.rows->addWidget(learnPermission_);
    auto* openVocabulary = new QPushButton(QStringLiteral("Open Vocabulary"));
    vocabulary.rows->addWidget(openVocabulary, 0, Qt::AlignLeft);

    // Permissions.
    auto permissions = addSettingsSection(form, QStringLiteral("Permissions"));
    microphone_ = new PermissionRowView(QStringLiteral("Microphone"));
    accessibility_ = new PermissionRowView(QStringLiteral("Desktop access"));
    systemAudio_ =
        new PermissionRowView(QString::fromStdString(capture::title(capture::AudioCaptureSource::systemAudio)));
    permissions.rows->addWidget(microphone_);
    permissions.rows->addWidget(accessibility_);
    permissions.rows->addWidget(systemAudio_);
    permissions.rows->addWidget(makeCaption(QStringLiteral(
        "Desktop access means an X11 session with the accessibility bus: it enables global key monitoring, "
        "selected-text context, and pasting into the target app.")));
    permissions.rows->addWidget(
        makeCaption(QStringLiteral("Vantoril does not request, receive, or store screen pixels.")));

    // Cloud.
    auto cloud = addSettingsSection(form, QStringLiteral("OpenAI cloud"));
    cloudAllowed_ = addSettingsToggle(cloud.rows, QStringLiteral("Allow explicit cloud transcription"));
    delay_ = addSettingsPicker(cloud.rows, QStringLiteral("Live transcript delay"));
    for (auto delay : kPrivacyDelays) delay_->addItem(toQString(title(delay)), static_cast<int>(delay));
    delayCaption_ = makeCaption({});
    cloud.rows->addWidget(delayCaption_);
    sessionLimit_ = addSettingsPicker(cloud.rows, QStringLiteral("Per-session safety limit"));
    for (auto limit : kPrivacySessionLimits) sessionLimit_->addItem(toQString(title(limit)), static_cast<int>(limit));
    keyTitle_ = new QLabel;
    cloud.rows->addWidget(keyTitle_);
    // The field shows only what is being typed. The draft itself lives in the actions object, and
    // refresh() writes it back into the field from there.
    key_ = new QLineEdit;
    key_->setEchoMode(QLineEdit::Password);
    cloud.rows->addWidget(key_);
    auto* keyLine = new QHBoxLayout;
    saveKey_ = new QPushButton(QStringLiteral("Save in Keyring"));
    testKey_ = new QPushButton(QStringLiteral("Test connection"));
    removeKey_ = new QPushButton(QStringLiteral("Remove key"));
    credential_ = new QLabel;
    keyLine->addWidget(saveKey_);
    keyLine->addWidget(testKey_);
    keyLine->addWidget(removeKey_);
    keyLine->addWidget(credential_);
    keyLine->addStretch();
    cloud.rows->addLayout(keyLine);
    cloud.rows->addWidget(makeCaption(QStringLiteral(
        "Audio leaves this computer only when a cloud model is explicitly selected. Local failures never trigger a "
        "cloud fallback.")));
    cloud.rows->addWidget(makeCaption(QStringLiteral(
        "OpenAI Meeting Diarization accepts up to 12 minutes 30 seconds per file. Use OpenAI Transcribe for longer "
        "files; it resumes completed segments after a retry.")));
    cost_ = makeCaption({});
    cloud.rows->addWidget(cost_);
    auto* pricing = makeCaption(
        QStringLiteral("<a href=\"https://openai.com/api/pricing/\">Current OpenAI transcription pricing</a>"));
    // The label needs both settings: the interaction flags make the link clickable, and
    // openExternalLinks makes Qt hand it to the desktop's browser.
    pricing->setTextInteractionFlags(Qt::TextBrowserInteraction);
    pricing->setOpenExternalLinks(true);
    cloud.rows->addWidget(pricing);
    // The stretch takes up spare height, which keeps the sections together at the top in a tall
    // window.
    form->addStretch();

    // QCheckBox::toggled also fires when refresh() calls setChecked, so the toggle handlers are
    // tied to refreshing_. Without this, showing a pending retention change would propose it again
    // and call refresh() from inside refresh().
    auto guard = [this](auto apply) { return unlessRefreshing(refreshing_, apply); };
    // QComboBox::activated comes only from a choice by the user, not from a selection made in
    // code, so the picker handlers need no guard.
    QObject::connect(historyLimit_, &QComboBox::activated, this, [this](int index) {
        proposeRetention(static_cast<HistoryEntryLimit>(historyLimit_->itemData(index).toInt()),
                         actions_.preferences().unlimitedHistory());
    });
    // Passing no limit keeps the stored one. Switching No limit off can therefore still raise the
    // question, because that stored limit begins to count again.
    QObject::connect(unlimited_, &QCheckBox::toggled, this,
                     guard([this](bool on) { proposeRetention(std::nullopt, on); }));
    QObject::connect(confirmDelete_, &QPushButton::clicked, this, [this] {
        if (!pending_) return;
        // The change is copied out before pending_ is cleared, since the reset destroys the
        // original. Clearing it before refresh() makes the controls show the stored values and
        // hides the question.
        const auto change = *pending_;
        pending_.reset();
        actions_.preferences().setHistoryEntryLimit(change.limit);
        actions_.preferences().setUnlimitedHistory(change.unlimited);
        refresh();
    });
    // Nothing was stored while the question was open, so dropping the pending change is enough:
    // refresh() puts the picker and the toggle back to the preferences.
    QObject::connect(cancelDelete_, &QPushButton::clicked, this, [this] {
        pending_.reset();
        refresh();
    });
    QObject::connect(openHistory, &QPushButton::clicked, this, [this] { actions_.openPage({PageKind::history}); });
    QObject::connect(share_, &QCheckBox::toggled, this,
                     guard([&preferences](bool on) { preferences.setShareDiagnostics(on); }));
    QObject::connect(copy_, &QPushButton::clicked, this, [this] {
        QGuiApplication::clipboard()->setText(QString::fromStdString(actions_.preferences().supportID()));
        actions_.setNotice("Support ID copied");
    });
    QObject::connect(reset_, &QPushButton::clicked, this, [this] { actions_.resetSupportID(); });
    QObject::connect(export_, &QPushButton::clicked, this, [this] { chooseExportFile(); });
    QObject::connect(appContext_, &QCheckBox::toggled, this,
                     guard([&preferences](bool on) { preferences.setCaptureAppContext(on); }));
    QObject::connect(selectedText_, &QCheckBox::toggled, this,
                     guard([&preferences](bool on) { preferences.setCaptureSelectedText(on); }));
    QObject::connect(learn_, &QCheckBox::toggled, this,
                     guard([&preferences](bool on) { preferences.setLearnFromEdits(on); }));
    QObject::connect(openVocabulary, &QPushButton::clicked, this,
                     [this] { actions_.openPage({PageKind::vocabulary}); });
    // Gives a row its main action. The kind is captured by value because the parameters of wire
    // are gone by the time of the click. For example, a state of notDetermined asks for the
    // permission, while granted opens the permission settings.
    auto wire = [this](PermissionRowView* row, PermissionKind kind) {
        row->onMain = [this, kind] {
            // The state when clicked decides, not the state when drawn.
            if (actions_.permission(kind) == PermissionState::notDetermined)
                actions_.requestPermission(kind);
            else
                actions_.openPermissionSettings(kind);
        };
    };
    wire(microphone_, PermissionKind::microphone);
    wire(accessibility_, PermissionKind::accessibility);
    // Of the three rows only this one gets a repair handler. The system audio row is not wired at
    // all, so its callbacks stay empty.
    accessibility_->onRepair = [this] { actions_.repairAccessibility(); };
    QObject::connect(cloudAllowed_, &QCheckBox::toggled, this,
                     guard([&preferences](bool on) { preferences.setCloudAllowed(on); }));
    // The refresh() after storing brings the caption under the picker in line with the new delay.
    QObject::connect(delay_, &QComboBox::activated, this, [this, &preferences](int index) {
        preferences.setOpenAIRealtimeDelay(static_cast<RealtimeDelay>(delay_->itemData(index).toInt()));
        refresh();
    });
    // The cost summary is worked out from this limit, so the pane is refreshed after the change.
    QObject::connect(sessionLimit_, &QComboBox::activated, this, [this, &preferences](int index) {
        preferences.setCloudSessionLimit(static_cast<CloudSessionLimit>(sessionLimit_->itemData(index).toInt()));
        refresh();
    });
    // textEdited reports typing but not setText, so refresh() can fill the field without writing
    // the draft again. The Save button is updated here directly, without refreshing the whole pane
    // for each keystroke.
    QObject::connect(key_, &QLineEdit::textEdited, this, [this](const QString& text) {
        actions_.setKeyDraft(text.toStdString());
        saveKey_->setEnabled(canSaveKeyDraft(text.toStdString()));
    });
    // Return in the field saves nothing.
    QObject::connect(saveKey_, &QPushButton::clicked, this, [this] {
        // The draft is checked again at the click, as it lives outside the view and may differ
        // from what last set the button's state.
        if (canSaveKeyDraft(actions_.keyDraft())) actions_.saveKeyDraft();
    });
    QObject::connect(testKey_, &QPushButton::clicked, this, [this] { actions_.checkStoredKey(); });
    QObject::connect(removeKey_, &QPushButton::clicked, this, [this] { actions_.removeStoredKey(); });
    // This comes last because refresh() touches nearly every control made above, and each of them
    // must exist by then.
    refresh();
}

PermissionRowView* PrivacySettingsView::permissionRow(PermissionKind kind) const {
    switch (kind) {
        case PermissionKind::microphone: return microphone_;
        case PermissionKind::accessibility: return accessibility_;
        case PermissionKind::systemAudio: return systemAudio_;
    }
    // Reached only by a value outside the three cases; callers that pass a named kind get a row.
    return nullptr;
}

// Takes the whole retention setting, with an absent limit standing for the stored one. For
// example, no limit with unlimited true raises no question and is stored at once. If fiveHundred
// with unlimited false raises one, the preferences stay as they are and the pair waits in
// pending_, replacing any earlier pair.
void PrivacySettingsView::proposeRetention(std::optional<HistoryEntryLimit> limit, bool unlimited) {
    AppPreferences& preferences = actions_.preferences();
    const HistoryEntryLimit newLimit = limit.value_or(preferences.historyEntryLimit());
    std::optional<std::string> question;
    // Unlimited history removes nothing, so the question is considered only for a finite limit,
    // using the current entry count.
    if (!unlimited) question = historyLimitConfirmation(actions_.historyEntryCount(), newLimit, formatting_);
    if (!question) {
        // An earlier question may still be open. Without this reset, refresh() would go on showing
        // its values over the ones stored here.
        pending_.reset();
        preferences.setHistoryEntryLimit(newLimit);
        preferences.setUnlimitedHistory(unlimited);
        refresh();
        return;
    }
    pending_ = PendingRetention{newLimit, unlimited};
    confirmationText_->setText(QString::fromStdString(*question));
    refresh();
}

// Opens the save dialog and returns at once; the export starts later, from the dialog's signal.
// Closing the dialog without a choice leaves exporting_ false, and nothing is written.
void PrivacySettingsView::chooseExportFile() {
    // Allows one dialog and one export at a time. The dialog deletes itself on close, which clears
    // the QPointer and lets the next click through.
    if (exporting_ || exportDialog_) return;
    const auto name = DiagnosticExportService::suggestedFileName(actions_.preferences().supportID(),
                                                                 base::Date(std::chrono::system_clock::now()));
    exportDialog_ = new QFileDialog(this, QStringLiteral("Export Diagnostics"));
    exportDialog_->setAcceptMode(QFileDialog::AcceptSave);
    exportDialog_->setOption(QFileDialog::DontUseNativeDialog);
    exportDialog_->selectFile(QString::fromStdString(name));
    exportDialog_->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(exportDialog_, &QFileDialog::fileSelected, this, [this](const QString& file) {
        if (file.isEmpty()) return;
        // Set before the export starts, so that a completion callback that runs straight away
        // still finds the flag to clear. The refresh disables the button and shows the spinner.
        exporting_ = true;
        refresh();
        // The export may finish after the pane is gone. The callback holds a QPointer rather than
        // this, and does nothing once the view has been destroyed.
        QPointer<PrivacySettingsView> self(this);
        actions_.exportDiagnostics(std::filesystem::path(file.toStdString()), [self] {
            if (!self) return;
            self->exporting_ = false;
            self->refresh();
        });
    });
    exportDialog_->open();
}

// Writes the stored state into the controls and can be called at any time. The flag must be
// cleared on every way out: an early return added in between would leave the guarded toggles
// ignoring the user.
void PrivacySettingsView::refresh() {
    refreshing_ = true;
    const AppPreferences& preferences = actions_.preferences();
    // The picker and toggle show a pending change as if it were made, while the detail text below
    // them still describes the stored setting. With 1,000 stored and 500 waiting for an answer,
    // the picker reads 500 and the detail speaks of 1,000.
    const auto shownLimit = pending_ ? pending_->limit : preferences.historyEntryLimit();
    const bool shownUnlimited = pending_ ? pending_->unlimited : preferences.unlimitedHistory();
    selectSettingsData(historyLimit_, static_cast<int>(shownLimit));
    historyLimit_->setEnabled(!shownUnlimited);
    unlimited_->setChecked(shownUnlimited);
    historyDetail_->setText(QString::fromStdString(
        historyRetentionDetail(preferences.unlimitedHistory(), preferences.historyEntryLimit(), formatting_)));
    confirmation_->setVisible(pending_.has_value());

    share_->setChecked(preferences.shareDiagnostics());
    supportID_->setText(QString::fromStdString(preferences.supportID()));
    export_->setEnabled(!exporting_);
    exportSpinner_->setVisible(exporting_);

    appContext_->setChecked(preferences.captureAppContext());
    selectedText_->setChecked(preferences.captureSelectedText());
    // Selected text depends on reading the active app. With that off, the toggle is disabled but
    // still shows its own stored value, which returns to use when app context is on again.
    selectedText_->setEnabled(preferences.captureAppContext());
    const bool accessibilityGranted = actions_.permission(PermissionKind::accessibility) == PermissionState::granted;
    learn_->setChecked(preferences.learnFromEdits());
    // Learning can be switched on only with the permission. When it is already on, the toggle
    // stays enabled without it, so that the user can still switch it off.
    learn_->setEnabled(accessibilityGranted || preferences.learnFromEdits());
    learnPermission_->setVisible(!accessibilityGranted);

    microphone_->present(PermissionRowPresentation::make(actions_.permission(PermissionKind::microphone), "Request",
                                                         std::nullopt, false));
    const auto detail =
        accessibilityDetail(actions_.globalShortcutStatus(), preferences.globalShortcut().displayText());
    accessibility_->present(
        PermissionRowPresentation::make(actions_.permission(PermissionKind::accessibility), "Request", detail,
                                        accessibilityRepairOffered(actions_.accessibilityDiagnosis())));
    systemAudio_->present(systemAudioRow());

    cloudAllowed_->setChecked(preferences.cloudAllowed());
    selectSettingsData(delay_, static_cast<int>(preferences.openAIRealtimeDelay()));
    delayCaption_->setText(toQString(description(preferences.openAIRealtimeDelay())));
    selectSettingsData(sessionLimit_, static_cast<int>(preferences.cloudSessionLimit()));
    cost_->setText(QString::fromStdString(cloudCostSummary(preferences.cloudSessionLimit())));
    const bool hasKey = actions_.hasStoredKey();
    // The app:: prefix is needed because the view has a method named keyFieldTitle that hides the
    // free function of that name.
    keyTitle_->setText(toQString(app::keyFieldTitle(hasKey)));
    const QString draft = QString::fromStdString(actions_.keyDraft());
    // Setting the text moves the cursor to the end, so it is skipped when the field already
    // matches. A refresh in the middle of typing then leaves the cursor where it was.
    if (key_->text() != draft) key_->setText(draft);
    saveKey_->setEnabled(canSaveKeyDraft(actions_.keyDraft()));
    // Testing and removing make sense only for a stored key, whereas a new key can be typed and
    // saved either way.
    testKey_->setVisible(hasKey);
    removeKey_->setVisible(hasKey);
    const auto check = actions_.credentialCheck();
    // The button is disabled while a check is running, so a second one cannot be started from
    // here.
    testKey_->setEnabled(check != CredentialCheck::checking);
    switch (check) {
        case CredentialCheck::unchecked: credential_->clear(); break;
        case CredentialCheck::checking: credential_->setText(QStringLiteral("Checking\u2026")); break;
        case CredentialCheck::valid:
            credential_->setText(QStringLiteral("Verified"));
            setTextTint(credential_, tintColor(RowTint::success, palette()));
            break;
        case CredentialCheck::invalid:
            credential_->setText(QStringLiteral("Rejected"));
            setTextTint(credential_, tintColor(RowTint::warning, palette()));
            break;
    }
    refreshing_ = false;
}

}  // namespace vantoril::app
