/*
 * Runs the first setup as a sequence of pages in one frame with a progress bar, Back and a primary
 * button. The flow holds the current step and what is still required; the actions reach
 * preferences, permissions, the model and the practice dictation. State gets on screen through
 * refresh(), which builds a page when the step has changed and otherwise runs updatePage_, the
 * closure with which a page writes current state into widgets it built once. Page handlers store a
 * choice and refresh, or start work through the actions, whose result shows at the next refresh.
 * Flow and actions are held by reference and must outlive the view.
 */
#include "app/views/onboarding_view.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QRadioButton>
#include <QVBoxLayout>
#include <cmath>

#include "app/stores/app_preferences.h"
#include "app/views/live_level_waveform_view.h"
#include "app/views/settings_controls.h"
#include "app/views/shell_colors.h"
#include "app/views/shortcut_recorder_button.h"
#include "app/views/vant_card.h"
#include "app/views/qt_text.h"
#include "base/format/byte_count.h"
#include "core/models/transcription_mode.h"

namespace vantoril::app {

namespace {

// The label has no parent yet; the layout it is added to hands it to a widget, which then owns it.
// It wraps by default, so a text that must stay on one line has to switch that off.
QLabel* onboardingLabel(const QString& text, double pointSize, QFont::Weight weight = QFont::Normal) {
    auto* label = new QLabel(text);
    QFont font = label->font();
    font.setPointSizeF(pointSize);
    font.setWeight(weight);
    label->setFont(font);
    label->setWordWrap(true);
    return label;
}

// The title block every page starts with.
void addOnboardingTitle(QVBoxLayout* page, const QString& title, const QString& detail) {
    auto* block = new QVBoxLayout;
    block->setSpacing(7);
    block->addWidget(onboardingLabel(title, 22, QFont::DemiBold));
    auto* text = onboardingLabel(detail, 11);
    text->setForegroundRole(QPalette::PlaceholderText);
    // The name lets practicePage() find this label again, as its text there changes with the
    // state. That works only once the block is in the page's layout, which makes the label a child
    // of the page.
    text->setObjectName(QStringLiteral("onboarding.detail"));
    block->addWidget(text);
    page->addLayout(block);
}

// A column without margins inside `box`.
QVBoxLayout* onboardingColumn(QWidget* box, int spacing) {
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    return column;
}

// One page: the title block when it has one, then blocks added in order;
// finish() ends it with a stretch that keeps the blocks at the top.
class OnboardingPageBuilder {
public:
    // The page starts without a parent. It belongs to the caller of finish() until buildPage()
    // puts it into the slot, whose widget then owns it.
    explicit OnboardingPageBuilder(int spacing = 20) : page_(new QWidget), layout_(onboardingColumn(page_, spacing)) {}
    OnboardingPageBuilder(const QString& title, const QString& detail, int spacing = 20)
        : OnboardingPageBuilder(spacing) {
        addOnboardingTitle(layout_, title, detail);
    }

    QWidget* page() const { return page_; }
    QVBoxLayout* layout() const { return layout_; }
    void add(QWidget* widget) { layout_->addWidget(widget); }
    void add(QLayout* layout) { layout_->addLayout(layout); }
    void addCaption(const QString& text) { layout_->addWidget(makeCaption(text)); }
    QWidget* finish() {
        layout_->addStretch();
        return page_;
    }

private:
    // Must stay declared before layout_: members are initialised in order of declaration, and
    // layout_ is built on this widget.
    QWidget* page_;
    QVBoxLayout* layout_;
};

// A line of a caption (named `name`, for tests) and a button beside it.
QWidget* onboardingCaptionedButton(const QString& name, QLabel*& caption, QPushButton* button) {
    // The caption comes back through the reference so that the page can fill it later from
    // updatePage_. The returned line holds both parts, so hiding it hides the text and the button
    // together.
    auto* line = new QWidget;
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    caption = makeCaption({});
    caption->setObjectName(name);
    row->addWidget(caption, 1);
    row->addWidget(button);
    return line;
}

// A requirement's check line: its mark and title, tinted by whether it is met.
QString onboardingRequirementLine(OnboardingRequirement requirement, bool met) {
    return (met ? QStringLiteral("\u2714 ") : QStringLiteral("\u25CB ")) + toQString(title(requirement));
}

QColor onboardingRequirementTint(bool met, const QPalette& palette) {
    return met ? resolve(Palette::success, palette) : palette.color(QPalette::PlaceholderText);
}

// A choice or selection card: a checkable button whose look follows its state.
// A row that centres `widget` between two stretches, at its maximum width
// where there is room: centring by alignment would hold it at its size hint
// (a wrapped text as narrow, and as cut, as that makes it).
QHBoxLayout* centredRow(QWidget* widget) {
    // With stretches of 1, 1000 and 1 the widget takes nearly all the width until it reaches its
    // maximum; only then do the sides grow. For a maximum of 680 in a row of 1000 pixels, 320 are
    // left over, 160 on each side.
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(widget, 1000);
    row->addStretch(1);
    return row;
}

// The card does not keep a choice by itself. A click on a checkable button flips it, even from
// checked to unchecked, so the click handler has to store the choice and refresh; updatePage_ then
// sets the checked state of each card from what is stored. Exclusivity comes from there too, not
// from the button.
QPushButton* onboardingChoiceCard(const QString& title, const QString& detail, int minimumHeight) {
    auto* card = new QPushButton;
    card->setCheckable(true);
    card->setAutoExclusive(false);
    card->setMinimumHeight(minimumHeight);
    // As tall as its wrapped lines need (a button's own policy fixes its height).
    card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    // A button's own text never wraps: the title and the detail are labels
    // inside it that wrap at word boundaries; clicks go through them.
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(4);
    auto* heading = onboardingLabel(title, 12, QFont::DemiBold);
    auto* description = makeCaption(detail);
    for (QLabel* label : {heading, description}) {
        label->setWordWrap(true);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        column->addWidget(label);
    }
    column->addStretch(1);
    // The button has no text of its own, so the name is what assistive tools read out, and also
    // what pageButton() matches for these cards.
    card->setAccessibleName(title);
    card->setAccessibleDescription(detail);
    card->setStyleSheet(QStringLiteral(
        "QPushButton { border-radius: 16px; border: 1px solid palette(mid); }"
        "QPushButton:checked { border: 1px solid palette(highlight); background: palette(alternate-base); }"));
    return card;
}

// The shortcut step's microphone card. Linux shows no permission prompt:
// the microphone can be used when the sound server answers, so the card
// says whether it did and only names a button the card shows.
struct MicrophoneCardTexts {
    QString title;
    QString detail;
};

// The texts go with the control that onboardingPermissionCard() shows for the same state: "Open
// Settings" is named only for denied, "Allow microphone" only for notDetermined. A change to a
// button title there has to be repeated here.
MicrophoneCardTexts microphoneCardTexts(PermissionState state) {
    switch (state) {
        case PermissionState::granted:
            return {QStringLiteral("Your microphone is ready"),
                    QStringLiteral("Vantoril hears your first dictation through the sound server. Linux shows no "
                                   "permission prompt for it.")};
        case PermissionState::denied:
            return {QStringLiteral("Vantoril cannot reach the microphone"),
                    QStringLiteral("Vantoril needs the microphone to hear your first dictation, but the sound server "
                                   "(PulseAudio) did not answer. Start it, or click Open Settings to check your "
                                   "input.")};
        case PermissionState::notDetermined: break;
    }
    return {QStringLiteral("Vantoril needs your microphone"),
            QStringLiteral("Vantoril needs the microphone to hear your first dictation. Click Allow microphone to "
                           "check the sound server; Linux shows no permission prompt.")};
}

// A permission card: icon, title, detail and the control of its state.
QWidget* onboardingPermissionCard(const QString& title, const QString& detail, PermissionState state,
                                  const QString& allowTitle, std::function<void()> allow,
                                  std::function<void()> openSettings, const QPalette& palette) {
    // The card is drawn for one fixed state and cannot change afterwards; shortcutPage() builds a
    // new one when a permission changes.
    auto* card = new VantCard;
    auto* line = new QHBoxLayout;
    line->setSpacing(16);
    auto* text = new QVBoxLayout;
    text->setSpacing(3);
    text->addWidget(onboardingLabel(title, 12, QFont::DemiBold));
    auto* caption = makeCaption(detail);
    text->addWidget(caption);
    line->addLayout(text, 1);
    if (state == PermissionState::granted) {
        line->addWidget(new StatusPill(QStringLiteral("Allowed"), resolve(Palette::success, palette)));
    } else {
        auto* button = new QPushButton(state == PermissionState::denied ? QStringLiteral("Open Settings") : allowTitle);
        line->addWidget(button);
        // Uses the same test as the title above, so the button does what it says: denied opens the
        // settings, and otherwise the permission is requested. State and callbacks are captured by
        // value because the arguments are gone by the time of the click.
        QObject::connect(button, &QPushButton::clicked, button, [state, allow, openSettings] {
            if (state == PermissionState::denied)
                openSettings();
            else
                allow();
        });
    }
    card->rows()->addLayout(line);
    return card;
}

PracticePhase onboardingPhase(const OnboardingActions& actions) { return actions.practicePhase(); }

}  // namespace

// --- Progress -----------------------------------------------------------------

OnboardingProgressView::OnboardingProgressView(QWidget* parent) : QWidget(parent) { setFixedHeight(5); }

// Keeps the steps, the current step and the colour, so that painting does not need the flow. The
// number of steps may differ from the last call, hence updateGeometry() as well as update().
void OnboardingProgressView::setStep(const OnboardingFlow& flow, const QColor& accent) {
    steps_ = flow.steps();
    step_ = flow.step();
    accent_ = accent;
    setAccessibleName(toQString(flow.progressLabel()));
    updateGeometry();
    update();
}

// Draws one capsule for each step, 7 pixels apart: 34 wide for the current step, 12 for the
// others. With the second step current they start at 0, 19 and 60; seven steps take 6 × 12 + 34 +
// 6 × 7 = 148 pixels.
void OnboardingProgressView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor later = palette().color(QPalette::PlaceholderText);
    later.setAlphaF(0.22);
    double x = 0;
    for (auto step : steps_) {
        const double width = step == step_ ? 34 : 12;
        painter.setPen(Qt::NoPen);
        // Steps up to and including the current one get the accent. This compares enum values, so
        // the enum has to be in the order in which the steps are shown.
        painter.setBrush(static_cast<int>(step) <= static_cast<int>(step_) ? accent_ : later);
        painter.drawRoundedRect(QRectF(x, 0, width, 5), 2.5, 2.5);
        x += width + 7;
    }
}

// --- Frame --------------------------------------------------------------------

OnboardingView::OnboardingView(OnboardingFlow& flow, OnboardingActions& actions, QWidget* parent)
    : QWidget(parent), flow_(flow), actions_(actions), accent_(palette().color(QPalette::Highlight)) {
    setObjectName(QStringLiteral("onboarding"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(40, 40, 40, 40);
    outer->setSpacing(22);
    progress_ = new OnboardingProgressView;
    outer->addWidget(progress_, 0, Qt::AlignHCenter);
    auto* slot = new QWidget;
    slot->setMaximumWidth(680);
    // Gives short pages the same height as longer ones up to 390 pixels, so that the navigation
    // bar below them keeps its place.
    slot->setMinimumHeight(390);
    pageSlot_ = new QVBoxLayout(slot);
    pageSlot_->setContentsMargins(0, 0, 0, 0);
    outer->addLayout(centredRow(slot), 1);
    auto* navigation = new QWidget;
    navigation->setFixedWidth(680);
    auto* bar = new QHBoxLayout(navigation);
    bar->setContentsMargins(0, 0, 0, 0);
    back_ = new QPushButton(QStringLiteral("Back"));
    primary_ = new QPushButton;
    primary_->setDefault(true);
    bar->addWidget(back_);
    bar->addStretch();
    bar->addWidget(primary_);
    outer->addWidget(navigation, 0, Qt::AlignHCenter);
    QObject::connect(back_, &QPushButton::clicked, this, [this] {
        flow_.retreat();
        refresh();
    });
    QObject::connect(primary_, &QPushButton::clicked, this, [this] { primaryClicked(); });
    // Comes last because refresh() writes to the progress bar, both buttons and the page slot, all
    // of which must exist by then. The first page is built through it as well.
    refresh();
}

// Only the progress bar is redrawn at once. A page takes the new colour when it next reads
// accent_, which the practice page does at each update.
void OnboardingView::setAccent(const QColor& accent) {
    accent_ = accent;
    progress_->setStep(flow_, accent_);
}

// On the last step the button finishes the setup instead of advancing: onboardingFinished() is
// called only if complete() agrees, and the view is not touched after it. On the other steps the
// flow decides whether to move, and refresh() shows whichever step it is then on.
void OnboardingView::primaryClicked() {
    if (flow_.step() == OnboardingStep::ready) {
        if (flow_.complete()) actions_.onboardingFinished();
        return;
    }
    flow_.advance();
    refresh();
}

void OnboardingView::refresh() {
    const auto step = flow_.step();
    // The token is made from the step and the practice flag, so the model state is asked for again
    // only when one of them changes, not at each refresh.
    auto token = modelRefreshToken(step, actions_.preferences().onboardingPracticeComplete());
    if (token != modelRefreshToken_) {
        // Stored before the call: if refreshModelState() leads back into refresh(), the token
        // already matches and the request is not repeated without end.
        modelRefreshToken_ = std::move(token);
        actions_.refreshModelState();
    }
    progress_->setStep(flow_, accent_);
    back_->setVisible(flow_.previousStep().has_value());
    primary_->setText(toQString(flow_.primaryActionTitle()));
    primary_->setEnabled(step == OnboardingStep::ready ? flow_.canComplete() : flow_.canAdvance());
    // A page is rebuilt only when the step changes. Handlers inside a page call refresh() while
    // their own button is still in its click, and a rebuild at that point would delete it; an
    // update in place also keeps the focus.
    if (shownStep_ != step) {
        buildPage();
        shownStep_ = step;
    } else if (updatePage_) {
        updatePage_();
    }
}

// Deletes the old page immediately, with all its buttons. Page handlers therefore must not call
// advance() or retreat() and then refresh; the step is moved by Back and the primary button, which
// sit outside the page.
void OnboardingView::buildPage() {
    if (page_) {
        pageSlot_->removeWidget(page_);
        delete page_;
    }
    // The old closure holds plain pointers to widgets that were just deleted. Clearing it also
    // covers a page that sets none, such as the welcome page, which has nothing to update.
    updatePage_ = {};
    switch (flow_.step()) {
        case OnboardingStep::welcome: page_ = welcomePage(); break;
        case OnboardingStep::diagnostics: page_ = diagnosticsPage(); break;
        case OnboardingStep::model: page_ = modelPage(); break;
        case OnboardingStep::shortcut: page_ = shortcutPage(); break;
        case OnboardingStep::practice: page_ = practicePage(); break;
        case OnboardingStep::modes: page_ = modesPage(); break;
        case OnboardingStep::ready: page_ = readyPage(); break;
    }
    page_->setObjectName(QStringLiteral("onboarding.page.") + QString::number(static_cast<int>(flow_.step())));
    pageSlot_->addWidget(page_);
    // Fills in the state straight away, since the builders leave many labels empty and checks
    // unset.
    if (updatePage_) updatePage_();
}

// Choice cards have no text, and the requirement rows put a changing mark before theirs, so the
// accessible name counts as a match too. Hidden buttons are found as well.
QPushButton* OnboardingView::pageButton(const QString& text) const {
    if (!page_) return nullptr;
    for (auto* button : page_->findChildren<QPushButton*>())
        if (button->text() == text || button->accessibleName() == text) return button;
    return nullptr;
}

// Visibility is judged relative to the page, so a label in a hidden block is passed over while the
// search still works before the window is shown.
QLabel* OnboardingView::pageLabel(const QString& text) const {
    if (!page_) return nullptr;
    for (auto* label : page_->findChildren<QLabel*>())
        if (label->text() == text && label->isVisibleTo(page_)) return label;
    return nullptr;
}

// --- Pages --------------------------------------------------------------------

QWidget* OnboardingView::welcomePage() {
    OnboardingPageBuilder page;
    // Together with the stretch that finish() adds at the end, this centres the content
    // vertically; the other pages start at the top.
    page.layout()->addStretch();
    auto* tile = onboardingLabel(QStringLiteral("\u223F"), 48, QFont::Medium);
    tile->setAlignment(Qt::AlignCenter);
    tile->setFixedSize(116, 116);
    const QColor emphasis = resolve(Palette::emphasis, palette());
    tile->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: 28px;")
                            .arg(emphasis.name(), palette().color(QPalette::Base).name()));
    page.layout()->addWidget(tile, 0, Qt::AlignHCenter);
    auto* title = onboardingLabel(QStringLiteral("Your voice. Your computer. Your words."), 24, QFont::DemiBold);
    title->setAlignment(Qt::AlignCenter);
    page.add(title);
    auto* text = onboardingLabel(
        QStringLiteral("Set up fast local transcription, choose your shortcut, and dictate your first sentence. Audio "
                       "and transcripts stay on this computer unless you explicitly choose a cloud model."),
        12);
    text->setAlignment(Qt::AlignCenter);
    text->setMaximumWidth(560);
    text->setForegroundRole(QPalette::PlaceholderText);
    page.layout()->addLayout(centredRow(text));
    return page.finish();
}

// Two cards for one yes-or-no preference that also has an unanswered state. The choice is written
// as soon as a card is clicked, and the refresh that follows re-evaluates whether the primary
// button may be used.
QWidget* OnboardingView::diagnosticsPage() {
    OnboardingPageBuilder page(QStringLiteral("Share diagnostics?"),
                               QStringLiteral("Diagnostics help find and fix problems such as slow model loads, stuck "
                                              "recordings, and crashes. Nothing is sent until you choose."));
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* share = onboardingChoiceCard(
        QStringLiteral("Share diagnostics"),
        QStringLiteral("Sends crash reports, app hangs, and app-health events such as model load times and recording "
                       "state changes, linked by a random Support ID."),
        138);
    auto* keep = onboardingChoiceCard(QStringLiteral("Don't share"),
                                      QStringLiteral("Sends nothing. Health events stay in a local log on this "
                                                     "computer, which you can export for support."),
                                      138);
    row->addWidget(share, 1);
    row->addWidget(keep, 1);
    page.add(row);
    page.addCaption(
        QStringLiteral("Diagnostics never include audio, transcripts, selected text, window "
                       "titles, or file paths. You can change this at any time in Settings "
                       "\u203A Privacy."));
    auto choose = [this](bool value) {
        actions_.preferences().setShareDiagnostics(value);
        refresh();
    };
    QObject::connect(share, &QPushButton::clicked, this, [choose] { choose(true); });
    QObject::connect(keep, &QPushButton::clicked, this, [choose] { choose(false); });
    updatePage_ = [this, share, keep] {
        const auto& preferences = actions_.preferences();
        const bool made = preferences.diagnosticsChoiceMade();
        // Until a choice was made neither card is checked, whatever value the preference holds, so
        // a default does not look like the user's answer. Afterwards exactly one of the two is
        // checked.
        share->setChecked(made && preferences.shareDiagnostics());
        keep->setChecked(made && !preferences.shareDiagnostics());
    };
    return page.finish();
}

// Builds the model card once and lets updatePage_ follow the download. Only the control at the
// right is replaced, when the status calls for a different one; the texts and the bar are changed
// in place.
QWidget* OnboardingView::modelPage() {
    OnboardingPageBuilder page(QStringLiteral("First, make Vantoril local."),
                               QStringLiteral("Download the recommended model once. After that, dictation works "
                                              "without an internet connection."));
    auto* card = new VantCard;
    auto* line = new QHBoxLayout;
    line->setSpacing(16);
    auto* text = new QVBoxLayout;
    text->setSpacing(7);
    auto* name = new QHBoxLayout;
    name->addWidget(onboardingLabel(QStringLiteral("Parakeet"), 15, QFont::DemiBold));
    name->addWidget(new StatusPill(QStringLiteral("Recommended"), resolve(Palette::success, palette())));
    name->addStretch();
    text->addLayout(name);
    auto* summary = makeCaption({});
    text->addWidget(summary);
    auto* size = makeCaption({});
    text->addWidget(size);
    // Why a download failed, in the words the Models page shows.
    auto* failure = makeCaption({});
    failure->setObjectName(QStringLiteral("onboarding.modelFailure"));
    failure->setWordWrap(true);
    setTextTint(failure, resolve(SystemColors::red, palette()));
    text->addWidget(failure);
    line->addLayout(text, 1);
    auto* actionSlot = new QHBoxLayout;
    line->addLayout(actionSlot);
    card->rows()->addLayout(line);
    auto* progressBox = new QWidget;
    auto* progressRows = onboardingColumn(progressBox, 7);
    auto* bar = new QProgressBar;
    // A thousand steps instead of a hundred let the bar move between whole percents: a fraction of
    // 0.4567 sets the bar to 457 while the label reads 46%.
    bar->setRange(0, 1000);
    bar->setTextVisible(false);
    progressRows->addWidget(bar);
    auto* progressLine = new QHBoxLayout;
    auto* message = makeCaption({});
    // One line only, so that the card does not change height as the progress message changes.
    message->setWordWrap(false);
    auto* percent = makeCaption({});
    progressLine->addWidget(message, 1);
    progressLine->addWidget(percent);
    progressRows->addLayout(progressLine);
    card->rows()->addWidget(progressBox);
    page.add(card);
    page.addCaption(
        QStringLiteral("The model is downloaded directly from its pinned source and verified "
                       "before use. Vantoril never uploads your recordings to install it."));

    // Remembers which control is in the slot from one update to the next. It is shared because a
    // std::function may be copied, and all copies must see the same value. It starts empty, so the
    // first update builds a control.
    auto shownAction = std::make_shared<std::optional<OnboardingModelAction>>();
    updatePage_ = [this, summary, size, failure, actionSlot, progressBox, bar, message, percent, shownAction] {
        const auto model = actions_.modelCard();
        summary->setText(toQString(model.summary.value_or("Fast multilingual transcription on your computer.")));
        // The size line needs both a summary and a byte count; without a summary only the general
        // sentence above is shown.
        size->setVisible(model.summary && model.downloadBytes);
        if (model.downloadBytes)
            size->setText(QStringLiteral("Approximately ") + toQString(base::format::byteCount(*model.downloadBytes)) +
                          QStringLiteral(" \u00B7 25 languages \u00B7 removable from Settings"));
        // A failure without a message shows no red line, as there would be nothing after
        // "Failed:". The control still changes according to the status.
        const bool failed = model.status == OnboardingModelStatus::failed && !model.message.empty();
        failure->setVisible(failed);
        if (failed) failure->setText(QStringLiteral("Failed: ") + toQString(model.message));
        const auto action = modelAction(model.status);
        // Progress updates arrive with the same action again and again. Leaving the control alone
        // then keeps a button usable while it is being pressed and a spinner running without a
        // restart.
        if (*shownAction != action) {
            *shownAction = action;
            // takeAt() gives up the layout item but neither deletes it nor its widget, so both are
            // deleted here. The slot normally holds one control; the loop also handles the empty
            // slot of the first update.
            while (auto* item = actionSlot->takeAt(0)) {
                delete item->widget();
                delete item;
            }
            QWidget* control = nullptr;
            auto button = [this](const char* title, std::function<void()> run) {
                auto* made = new QPushButton(toQString(title));
                QObject::connect(made, &QPushButton::clicked, this, [run] { run(); });
                return made;
            };
            switch (action) {
                case OnboardingModelAction::pause:
                    control = button("Pause", [this] { actions_.pauseModelDownload(); });
                    break;
                case OnboardingModelAction::retry:
                    control = button("Retry", [this] { actions_.downloadModel(); });
                    break;
                case OnboardingModelAction::download:
                    control = button("Download", [this] { actions_.downloadModel(); });
                    break;
                case OnboardingModelAction::spinner: control = makeSmallSpinner(); break;
                case OnboardingModelAction::unavailable: control = makeCaption(QStringLiteral("Unavailable")); break;
                case OnboardingModelAction::ready:
                    control = new StatusPill(QStringLiteral("Ready"), resolve(Palette::success, palette()));
                    break;
            }
            actionSlot->addWidget(control);
        }
        const bool downloading = model.status == OnboardingModelStatus::downloading;
        // The box is hidden unless a download is running, which also hides the message line. The
        // same model.message is shown by the red label instead when the status is failed.
        progressBox->setVisible(downloading);
        // The clamp keeps a fraction outside 0 to 1 within the bar's range; 1.2 gives 1000 here
        // and 100% below.
        bar->setValue(static_cast<int>(std::lround(std::clamp(model.fraction, 0.0, 1.0) * 1000)));
        message->setText(toQString(model.message));
        percent->setText(QString::number(std::lround(std::clamp(model.fraction, 0.0, 1.0) * 100)) +
                         QStringLiteral("%"));
    };
    return page.finish();
}

QWidget* OnboardingView::shortcutPage() {
    OnboardingPageBuilder page(QStringLiteral("Your voice is one shortcut away."),
                               QStringLiteral("Use the default or record one that feels natural. You will press it "
                                              "for real on the next step."));
    auto* card = new VantCard;
    auto* trigger = new QHBoxLayout;
    auto* triggerText = new QVBoxLayout;
    triggerText->setSpacing(5);
    triggerText->addWidget(onboardingLabel(QStringLiteral("Quick trigger"), 11, QFont::DemiBold));
    triggerText->addWidget(makeCaption(QStringLiteral("Works from any application in an X11 session.")));
    trigger->addLayout(triggerText, 1);
    auto* recorder = new ShortcutRecorderButton(actions_.shortcutRecorder());
    recorder->setAccentColor(accent_);
    trigger->addWidget(recorder);
    card->rows()->addLayout(trigger);
    auto* how = new QHBoxLayout;
    how->addWidget(new QLabel(QStringLiteral("How it records")));
    auto* hold = new QRadioButton(QStringLiteral("Hold to record"));
    auto* toggle = new QRadioButton(QStringLiteral("Press to start or stop"));
    // Owned by the page, so the group goes away together with its buttons when the step changes.
    auto* group = new QButtonGroup(page.page());
    group->addButton(hold);
    group->addButton(toggle);
    how->addWidget(hold);
    how->addWidget(toggle);
    how->addStretch();
    card->rows()->addLayout(how);
    auto* behaviourCaption = makeCaption({});
    card->rows()->addWidget(behaviourCaption);
    page.add(card);
    auto* permissions = new QVBoxLayout;
    permissions->setSpacing(12);
    page.add(permissions);
    // Connected to clicked, which only a user's action emits. updatePage_ calls setChecked() on
    // both buttons, and with toggled that would come back here and refresh again.
    QObject::connect(hold, &QRadioButton::clicked, this, [this] {
        actions_.preferences().setActivationBehavior(CaptureActivationBehavior::hold);
        refresh();
    });
    QObject::connect(toggle, &QRadioButton::clicked, this, [this] {
        actions_.preferences().setActivationBehavior(CaptureActivationBehavior::toggle);
        refresh();
    });
    // The two permission states whose cards are on screen. Starting from -1 for both makes the
    // first update build the cards.
    auto shown = std::make_shared<std::pair<int, int>>(-1, -1);
    updatePage_ = [this, hold, toggle, behaviourCaption, permissions, shown] {
        const bool toggles = actions_.preferences().activationBehavior() == CaptureActivationBehavior::toggle;
        toggle->setChecked(toggles);
        hold->setChecked(!toggles);
        behaviourCaption->setText(
            toggles ? QStringLiteral("Press once to start, then press the same shortcut again to finish.")
                    : QStringLiteral("Recording stops when the shortcut is released."));
        const auto microphone = actions_.permission(PermissionKind::microphone);
        const auto accessibility = actions_.permission(PermissionKind::accessibility);
        const std::pair<int, int> states{static_cast<int>(microphone), static_cast<int>(accessibility)};
        // Everything above runs at each update, everything below only when a permission has
        // changed. A text that has to follow other state must be set before this return.
        if (*shown == states) return;
        *shown = states;
        // Both cards are replaced even if just one state changed, because neither can be updated
        // in place.
        while (auto* item = permissions->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        const MicrophoneCardTexts microphoneTexts = microphoneCardTexts(microphone);
        permissions->addWidget(onboardingPermissionCard(
            microphoneTexts.title, microphoneTexts.detail, microphone, QStringLiteral("Allow microphone"),
            [this] { actions_.requestPermission(PermissionKind::microphone); },
            [this] { actions_.openPermissionSettings(PermissionKind::microphone); }, palette()));
        std::string accessibilityDetail =
            "In an X11 session Vantoril hears the trigger and inserts finished text. It does not read your app "
            "history.";
        // When the flow says that the trigger cannot be had at all, its reason takes the place of
        // the general description.
        if (auto reason = flow_.unavailableReason(OnboardingRequirement::accessibility)) accessibilityDetail = *reason;
        permissions->addWidget(onboardingPermissionCard(
            QStringLiteral("Allow the shortcut everywhere"), toQString(accessibilityDetail), accessibility,
            QStringLiteral("Check Again"), [this] { actions_.requestPermission(PermissionKind::accessibility); },
            [this] { actions_.openPermissionSettings(PermissionKind::accessibility); }, palette()));
    };
    return page.finish();
}

QWidget* OnboardingView::practicePage() {
    OnboardingPageBuilder page(QStringLiteral("Now dictate something."), {}, 18);
    // The title block was created with an empty detail; updatePage_ fills it, since the
    // instruction depends on the shortcut, on how it is activated and on whether the practice is
    // done.
    auto* detail = page.page()->findChild<QLabel*>(QStringLiteral("onboarding.detail"));
    auto* card = new VantCard;
    auto* live = new QHBoxLayout;
    live->setSpacing(18);
    auto* badge = onboardingLabel({}, 18, QFont::DemiBold);
    badge->setFixedSize(54, 54);
    badge->setAlignment(Qt::AlignCenter);
    live->addWidget(badge);
    auto* liveText = new QVBoxLayout;
    liveText->setSpacing(5);
    auto* phaseTitle = onboardingLabel({}, 14, QFont::DemiBold);
    phaseTitle->setObjectName(QStringLiteral("onboarding.phase"));
    auto* triggerLine = makeCaption({});
    liveText->addWidget(phaseTitle);
    liveText->addWidget(triggerLine);
    live->addLayout(liveText, 1);
    auto* waveform = new LiveLevelWaveformView;
    waveform->setFixedSize(150, 34);
    waveform->setBarCount(24);
    waveform->setSpacing(3);
    waveform->setMaxBarWidth(4);
    // The waveform fetches the level itself through this callback, so the sound does not need a
    // refresh() for each new level. Capturing this works because the waveform is deleted with the
    // page, inside the view.
    waveform->setReadRMS([this] { return actions_.inputLevel(); });
    live->addWidget(waveform);
    card->rows()->addLayout(live);
    auto* success = new QWidget;
    auto* successRows = onboardingColumn(success, 7);
    auto* worked = onboardingLabel(QStringLiteral("\u2714 Your first dictation worked"), 11, QFont::DemiBold);
    setTextTint(worked, resolve(Palette::success, palette()));
    successRows->addWidget(worked);
    // The transcript stays here, in this window: during setup it is never
    // pasted into whatever application lies behind it.
    auto* transcript = onboardingLabel({}, 11);
    transcript->setObjectName(QStringLiteral("onboarding.transcript"));
    transcript->setTextInteractionFlags(Qt::TextSelectableByMouse);
    transcript->setMinimumHeight(54);
    transcript->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    transcript->setMargin(12);
    transcript->setAutoFillBackground(true);
    transcript->setBackgroundRole(QPalette::AlternateBase);
    successRows->addWidget(transcript);
    successRows->addWidget(makeCaption(QStringLiteral(
        "In another app, this appears at your cursor, and what you had copied comes back to your clipboard. "
        "Where it cannot be pasted, it stays on your clipboard instead.")));
    card->rows()->addWidget(success);
    page.add(card);

    auto* checks = new QGridLayout;
    checks->setHorizontalSpacing(8);
    checks->setVerticalSpacing(8);
    // Pairs each requirement with its button for updatePage_, which keeps a copy of the vector;
    // the buttons themselves belong to the page.
    std::vector<std::pair<OnboardingRequirement, QPushButton*>> rows;
    int column = 0;
    for (auto requirement : kOnboardingRequirements) {
        auto* row = new QPushButton;
        row->setFlat(true);
        row->setAccessibleName(toQString(title(requirement)));
        // Four to a row: the fifth requirement has index 4 and goes to row 1, column 0.
        checks->addWidget(row, column / 4, column % 4);
        ++column;
        rows.emplace_back(requirement, row);
        QObject::connect(row, &QPushButton::clicked, this, [this, requirement] {
            // Only these three can be put right by a click. updatePage_ enables the same three, so
            // a requirement that gets an action here has to be added to `actionable` there as
            // well.
            switch (requirement) {
                case OnboardingRequirement::localModel: actions_.refreshModelState(); break;
                case OnboardingRequirement::microphone: actions_.requestPermission(PermissionKind::microphone); break;
                case OnboardingRequirement::accessibility:
                    actions_.requestPermission(PermissionKind::accessibility);
                    break;
                default: break;
            }
        });
    }
    page.add(checks);

    QLabel* blockerText = nullptr;
    auto* recheck = new QPushButton(QStringLiteral("Recheck setup"));
    auto* blocker = onboardingCaptionedButton(QStringLiteral("onboarding.blocker"), blockerText, recheck);
    page.add(blocker);
    QObject::connect(recheck, &QPushButton::clicked, this, [this] { actions_.recheckSetup(); });

    // Without a global shortcut the dictation starts here, and its text goes
    // to the clipboard only.
    QLabel* copyOnlyText = nullptr;
    auto* dictate = new QPushButton(QStringLiteral("Dictate here"));
    auto* copyOnly = onboardingCaptionedButton(QStringLiteral("onboarding.unavailable"), copyOnlyText, dictate);
    page.add(copyOnly);
    // The same call starts and stops the dictation, so one button serves for both and only its
    // text changes with the phase.
    QObject::connect(dictate, &QPushButton::clicked, this, [this] { actions_.togglePracticeDictation(); });

    // Brings the page in line with the preferences, the practice phase and the flow. It runs often
    // while a dictation is under way, so it only changes existing widgets and creates none.
    updatePage_ = [this, detail, badge, phaseTitle, triggerLine, waveform, success, transcript, rows, blocker,
                   blockerText, copyOnly, copyOnlyText, dictate] {
        const auto& preferences = actions_.preferences();
        const auto shortcut = preferences.globalShortcut().displayText();
        const bool done = preferences.onboardingPracticeComplete();
        detail->setText(toQString(practiceInstruction(done, preferences.activationBehavior(), shortcut)));
        const auto phase = onboardingPhase(actions_);
        const auto look = practicePhaseLook(phase);
        const QColor color = look.usesRecordingColor ? resolve(Palette::recording, palette()) : accent_;
        phaseTitle->setText(toQString(look.title));
        badge->setText(look.symbol == "waveform" ? QStringLiteral("\u223F") : QStringLiteral("\u25CF"));
        QColor badgeFill = color;
        badgeFill.setAlphaF(0.14);
        // A radius of 27 is half the badge's fixed 54 pixels, which makes it a circle; the two
        // have to change together. HexArgb is needed to keep the fill's alpha.
        badge->setStyleSheet(QStringLiteral("border-radius: 27px; background: %1; color: %2;")
                                 .arg(badgeFill.name(QColor::HexArgb), color.name()));
        triggerLine->setText(QStringLiteral("Trigger: ") + toQString(shortcut));
        waveform->setTint(color);
        waveform->setMode(look.waveformLive         ? WaveformMode::live
                          : look.waveformProcessing ? WaveformMode::processing
                                                    : WaveformMode::inactive);
        success->setVisible(done);
        const auto text = actions_.lastTranscript();
        // The practice can count as done with no transcript at hand; a general sentence then keeps
        // the box from standing empty.
        transcript->setText(text.empty() ? QStringLiteral("Vantoril successfully transcribed your practice recording.")
                                         : toQString(text));
        const auto readiness = flow_.readiness();
        for (const auto& [requirement, row] : rows) {
            const bool met = readiness.met(requirement);
            const bool actionable = requirement == OnboardingRequirement::localModel ||
                                    requirement == OnboardingRequirement::microphone ||
                                    requirement == OnboardingRequirement::accessibility;
            row->setText(onboardingRequirementLine(requirement, met));
            // A row can be clicked only while its requirement is unmet and a click can do
            // something about it; met rows serve as plain check lines.
            row->setEnabled(!met && actionable);
            setTextTint(row, onboardingRequirementTint(met, palette()));
        }
        const auto blockers = flow_.advanceBlockers();
        // Only the first blocker is named. When that is settled, the next update shows the
        // following one, and the line disappears once none is left.
        blocker->setVisible(!blockers.empty());
        if (!blockers.empty())
            blockerText->setText(toQString(title(blockers.front())) +
                                 QStringLiteral(" is required before setup can continue."));
        const auto unavailable = flow_.unavailableRequirements();
        copyOnly->setVisible(!unavailable.empty());
        if (!unavailable.empty()) {
            // The reason is used without a check, so the flow has to supply one for each
            // requirement it lists as unavailable. With several, the first one's reason is shown.
            copyOnlyText->setText(toQString(*flow_.unavailableReason(unavailable.front())));
            // Preparing already counts as running, so the button offers to stop before the
            // recording has begun.
            dictate->setText(phase == PracticePhase::recording || phase == PracticePhase::preparing
                                 ? QStringLiteral("Stop dictating")
                                 : QStringLiteral("Dictate here"));
        }
    };
    return page.finish();
}

QWidget* OnboardingView::modesPage() {
    OnboardingPageBuilder page(QStringLiteral("Choose how Vantoril listens."),
                               QStringLiteral("Modes change the transcription style and audio source. Start "
                                              "simple\u2014you can create custom modes later."));
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(12);
    std::vector<std::pair<std::string, QPushButton*>> cards;
    int index = 0;
    // The profiles are read once, when the page is built; updatePage_ only moves the check mark
    // between the cards.
    for (const auto& profile : actions_.modeProfiles()) {
        if (!profile.isBuiltIn()) continue;
        auto* card = onboardingChoiceCard(toQString(profile.name),
                                          toQString(core::detail(profile.baseMode)) + QStringLiteral("\n") +
                                              toQString(capture::title(profile.captureSource)),
                                          126);
        // `index` counts the cards added, not the profiles, so skipped custom modes leave no gaps.
        // With three to a row, the fourth card has index 3 and goes to row 1, column 0.
        grid->addWidget(card, index / 3, index % 3, Qt::AlignTop);
        ++index;
        cards.emplace_back(profile.id, card);
        // A copy for the click handler, since `profile` is valid only during this loop.
        const std::string id = profile.id;
        QObject::connect(card, &QPushButton::clicked, this, [this, id] {
            actions_.selectModeProfile(id);
            refresh();
        });
    }
    page.add(grid);
    page.addCaption(QStringLiteral(
        "Switch modes from the quick-access capsule. Create and edit custom modes from the Modes screen."));
    updatePage_ = [this, cards] {
        const auto selected = actions_.selectedModeProfileID();
        // Sets each card, not just the selected one, which also undoes the flip that a click made
        // on its own card. If a custom mode is selected, no card is checked.
        for (const auto& [id, card] : cards) card->setChecked(id == selected);
    };
    return page.finish();
}

QWidget* OnboardingView::readyPage() {
    OnboardingPageBuilder page(QStringLiteral("Vantoril is ready."),
                               QStringLiteral("Close the window and use your shortcut anywhere. The quick-access "
                                              "capsule will stay waiting at the bottom of the screen."));
    auto* card = new VantCard;
    std::vector<std::pair<OnboardingRequirement, QLabel*>> rows;
    for (auto requirement : kOnboardingRequirements) {
        auto* row = onboardingLabel({}, 11, QFont::Medium);
        row->setAccessibleName(toQString(title(requirement)));
        card->rows()->addWidget(row);
        rows.emplace_back(requirement, row);
    }
    page.add(card);
    auto* login = new VantCard;
    auto* toggle = new QCheckBox(QStringLiteral("Keep Vantoril ready when I log in"));
    login->rows()->addWidget(toggle);
    login->rows()->addWidget(makeCaption(QStringLiteral(
        "Vantoril stays available after its window closes. You can change this and reopen onboarding from "
        "Settings.")));
    page.add(login);
    // Uses clicked rather than toggled, so that setChecked() in the update below does not store
    // the value again.
    QObject::connect(toggle, &QCheckBox::clicked, this, [this](bool on) {
        actions_.setLaunchAtLogin(on);
        refresh();
    });
    updatePage_ = [this, rows, toggle] {
        const auto readiness = flow_.readiness();
        for (const auto& [requirement, row] : rows) {
            const bool met = readiness.met(requirement);
            const auto reason = flow_.unavailableReason(requirement);
            QString text = onboardingRequirementLine(requirement, met);
            // The reason is added only while the requirement is unmet, so the line reads as the
            // open mark, the title, a dash, "not available:" and the reason. A requirement that is
            // merely open shows its mark and title alone.
            if (!met && reason) text += QStringLiteral(" \u2014 not available: ") + toQString(*reason);
            row->setText(text);
            setTextTint(row, onboardingRequirementTint(met, palette()));
        }
        // Read back from the preferences after each click, so the box shows what is stored there
        // rather than what was clicked.
        toggle->setChecked(actions_.preferences().launchAtLogin());
    };
    return page.finish();
}

}  // namespace vantoril::app
