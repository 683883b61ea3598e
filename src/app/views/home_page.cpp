/*
 * Assembles the scrolling home page and keeps its sections in step with a HomePageSource. The
 * owner reports changes through the methods ending in Changed, and each reads the current state
 * from the source again instead of receiving it. File transcription runs from the picker through a
 * type check to the source. The rule editor is a window-modal dialog whose state lives in
 * ruleSheet_: opening, saving and closing go through that object first, and the dialog follows its
 * answer.
 */
#include "app/views/home_page.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QMimeDatabase>
#include <QVBoxLayout>

#include "app/views/app_rule_editor_view.h"
#include "app/views/capture_header_view.h"
#include "app/views/home_cards_view.h"
#include "app/views/page_labels.h"
#include "app/views/shell_colors.h"

namespace vantoril::app {

// The ancestors are passed along because a specific type may be recognised as audio or video only
// through a more general type it inherits from.
bool isAudioOrVideoFile(const std::filesystem::path& file) {
    const QMimeType type = QMimeDatabase().mimeTypeForFile(QString::fromStdString(file.string()));
    std::vector<std::string> ancestors;
    for (const QString& name : type.allAncestors()) ancestors.push_back(name.toStdString());
    return isAudioOrVideoType(type.name().toStdString(), ancestors);
}

std::optional<std::filesystem::path> pickAudioOrVideoFile(QWidget* parent) {
    // Every pattern the shared MIME database knows for audio and video.
    QStringList patterns;
    for (const QMimeType& type : QMimeDatabase().allMimeTypes()) {
        std::vector<std::string> ancestors;
        for (const QString& name : type.allAncestors()) ancestors.push_back(name.toStdString());
        if (isAudioOrVideoType(type.name().toStdString(), ancestors)) patterns += type.globPatterns();
    }
    // Several types can share a pattern, and each would otherwise be repeated in the filter. With
    // *.ogg and *.wav the result reads "Audio and video (*.ogg *.wav)".
    patterns.removeDuplicates();
    const QString filter = QStringLiteral("Audio and video (%1)").arg(patterns.join(QLatin1Char(' ')));
    const QString chosen = QFileDialog::getOpenFileName(parent, QStringLiteral("Transcribe file"), QString(), filter);
    if (chosen.isEmpty()) return std::nullopt;
    return std::filesystem::path(chosen.toStdString());
}

// The source is queried before the constructor returns, so it must be ready to answer by then. An
// empty pickFile selects the standard file dialog.
HomePage::HomePage(HomePageSource& source, HomeDashboardView::Sources dashboard, HomeCardActions& cardActions,
                   SetupBarActions& setupActions, FilePicker pickFile, QWidget* parent)
    : QScrollArea(parent),
      source_(source),
      recentActions_(dashboard.actions),
      pickFile_(pickFile ? std::move(pickFile) : FilePicker(pickAudioOrVideoFile)) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // A permanent scroll bar keeps the usable width constant, so texts do not wrap anew when the
    // content's height crosses the window's.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* content = new QWidget;
    auto* outer = new QHBoxLayout(content);
    outer->setContentsMargins(24, 14, 24, 24);
    auto* column = new QWidget(content);
    // In a viewport 900 wide the margins leave 852 for the column; at 1400 they leave 1352 and the
    // column stops at 1120.
    column->setMaximumWidth(1120);
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(20);
    // Top-aligned only: the column takes the page's width up to its maximum
    // (a horizontal alignment would hold it at its size hint, which is as
    // narrow as its texts allow).
    outer->addWidget(column, 1, Qt::AlignTop);
    setWidget(content);

    // The page's title with its one command (the window has no toolbar).
    auto* titleRow = new QHBoxLayout;
    QLabel* title = pageLabel(column, AppFont::title.pointSize, QFont::DemiBold);
    title->setText(QStringLiteral("Today"));
    transcribe_ = new QPushButton(QIcon::fromTheme(QStringLiteral("document-import")),
                                  pageText(TranscribeFileCommand::kTitle), column);
    transcribe_->setToolTip(pageText(TranscribeFileCommand::kHelp));
    connect(transcribe_, &QPushButton::clicked, this, [this] { transcribeFile(); });
    titleRow->addWidget(title);
    titleRow->addStretch(1);
    titleRow->addWidget(transcribe_);
    stack->addLayout(titleRow);

    dashboard_ = new HomeDashboardView(std::move(dashboard), column);
    dashboard_->sections()->setSpacing(20);
    stack->addWidget(dashboard_);
    captureHeader_ = new CaptureHeaderView(dashboard_);
    captureHeader_->setReadRMS([this] { return source_.rmsLevel(); });
    cards_ = new HomeCardsView(cardActions, dashboard_);
    setupBar_ = new SetupBarView(setupActions, dashboard_);
    // The capture header goes directly below the day header and the cards below it, so the order
    // of these two calls matters.
    dashboard_->insertAfterDayHeader(captureHeader_);
    dashboard_->insertAfterDayHeader(cards_, 1);
    dashboard_->insertBeforeRecent(setupBar_);

    phaseChanged();
    cardsChanged();
    setupBarChanged();
}

HomePage::~HomePage() {
    *alive_ = false;
    // As a child of the page the dialog would otherwise be deleted by the base class, after the
    // members its callbacks use are already destroyed.
    if (ruleDialog_) delete ruleDialog_.data();
}

void HomePage::phaseChanged() {
    const MenuCapturePhase phase = source_.phase();
    transcribe_->setEnabled(TranscribeFileCommand::isEnabled(phase));
    const bool capturing = showsCaptureHeader(phase);
    dashboard_->dayHeader()->setVisible(!capturing);
    // Must come before captureChanged(), which returns at once while the header is hidden.
    captureHeader_->setVisible(capturing);
    if (capturing) {
        captureChanged();
    } else {
        // The capture header stops its frame timer once hidden.
        captureHeader_->display(CaptureHeaderTexts::make(source_.captureHeader()), QColor());
    }
    // Any phase other than failed clears the message, so an old failure does not outlast the next
    // phase change.
    dashboard_->setFailure(phase == MenuCapturePhase::failed ? std::optional(source_.failureMessage()) : std::nullopt);
}

void HomePage::captureChanged() {
    // Asks whether the header is shown relative to the dashboard, so the answer does not depend on
    // the page itself being on screen.
    if (!captureHeader_->isVisibleTo(dashboard_)) return;
    const CaptureHeaderTexts texts = CaptureHeaderTexts::make(source_.captureHeader());
    const QColor tint =
        texts.tintIsRecording ? resolve(Palette::recording, palette()) : accentColor(source_.accent(), palette());
    captureHeader_->display(texts, tint);
}

void HomePage::cardsChanged() { cards_->show(source_.cards()); }

void HomePage::setupBarChanged() { setupBar_->show(source_.setupBar(), source_.setupBarMenus()); }

void HomePage::historyChanged() { dashboard_->historyChanged(); }

void HomePage::transcribeFile() {
    if (!TranscribeFileCommand::isEnabled(source_.phase())) return;
    const std::optional<std::filesystem::path> file = pickFile_(this);
    // A cancelled panel starts nothing and shows nothing.
    if (!file || !isAudioOrVideoFile(*file)) return;
    source_.transcribeFile(*file);
}

void HomePage::openRuleEditor(const AppRule& rule) {
    const int before = ruleSheet_.generation();
    ruleSheet_.open(rule);
    // An unchanged generation means the sheet did not start anew, so the existing dialog is
    // brought forward with its edits. If it goes from 3 to 4, the old dialog is deleted and a new
    // one is built.
    if (ruleSheet_.generation() == before && ruleDialog_) {
        ruleDialog_->raise();
        return;
    }
    if (ruleDialog_) delete ruleDialog_.data();
    ruleDialog_ = new QDialog(this);
    ruleDialog_->setWindowTitle(pageText(rule.applicationName));
    ruleDialog_->setWindowModality(Qt::WindowModal);
    ruleDialog_->setFixedSize(AppRuleEditorModel::kWidth, AppRuleEditorModel::kHeight);
    auto* layout = new QVBoxLayout(ruleDialog_);
    layout->setContentsMargins(0, 0, 0, 0);
    ruleEditor_ =
        new AppRuleEditorView(*ruleSheet_.rule(), source_.modeProfiles(), source_.modelCatalogue(), ruleDialog_);
    layout->addWidget(ruleEditor_);
    ruleEditor_->onSave = [this](const AppRule& edited) { saveRule(edited); };
    ruleEditor_->onCancel = [this] { closeRuleSheet(); };
    // Escape or the window's close button: nothing is saved.
    connect(ruleDialog_, &QDialog::rejected, this, [this] { closeRuleSheet(); });
    ruleDialog_->open();
}

// The editor is put into its saving state before the source is called. Should the source answer at
// once, the callback may already have closed the sheet and set ruleEditor_ to null, so nothing
// touches the editor afterwards.
void HomePage::saveRule(const AppRule& rule) {
    if (!ruleSheet_.save(rule)) return;
    ruleEditor_->setSaving(true);
    ruleEditor_->setSaveError(std::nullopt);
    // The callback can arrive after the page is destroyed. A weak reference detects that without
    // prolonging anything's life.
    std::weak_ptr<bool> alive = alive_;
    source_.saveRule(rule, [this, alive](std::optional<std::string> failure) {
        if (alive.expired()) return;
        ruleSaveFinished(failure);
    });
}

void HomePage::ruleSaveFinished(const std::optional<std::string>& failure) {
    if (ruleSheet_.stage() != HomeRuleSheet::Stage::saving) {
        // The sheet was closed while the save ran: the failure still shows.
        if (failure) recentActions_.showNotice(*failure);
        return;
    }
    ruleSheet_.saveFinished(failure);
    // The sheet decides from the result whether it is finished; a sheet still open means the error
    // has to be shown in the editor.
    if (!ruleSheet_.isOpen()) {
        closeRuleSheet();
        return;
    }
    // The editor keeps what was typed; only the error and Save change.
    ruleEditor_->setSaving(false);
    ruleEditor_->setSaveError(ruleSheet_.error());
}

// Runs for cancelling, for a rejected dialog and after a completed save. The sheet is closed even
// when no dialog exists.
void HomePage::closeRuleSheet() {
    ruleSheet_.close();
    if (!ruleDialog_) return;
    QDialog* dialog = ruleDialog_;
    // The pointers are cleared and the signals disconnected before hiding, so a nested call finds
    // no dialog and stops. Deletion is deferred because this often runs inside a callback of the
    // editor or the dialog itself.
    ruleDialog_ = nullptr;
    ruleEditor_ = nullptr;
    dialog->disconnect(this);
    dialog->hide();
    dialog->deleteLater();
}

}  // namespace vantoril::app
