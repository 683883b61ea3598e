/*
 * Builds the settings panes for shortcuts, microphone, app rules, appearance and the application's
 * own details, with the notices dialog. The preference panes share one cycle: the constructor lays
 * out the controls, fills them through reload, then connects its check boxes and pickers; a
 * handler writes the preference and runs reload again where other parts of the pane depend on it.
 * Pickers listen to activated, which only a user's choice emits, and reload blocks check box
 * signals, so showing a stored value does not write it back. The app rules pane instead rebuilds
 * its rows through a queued reload when its actions report a change.
 */
#include "app/views/settings_panes.h"

#include <QButtonGroup>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextDocument>
#include <QStyle>
#include <QVBoxLayout>

#include "app/presenters/settings_pane_texts.h"
#include "app/views/application_icon.h"
#include "app/views/focus_wheel_combo_box.h"
#include "app/views/microphone_picker_view.h"
#include "app/views/settings_controls.h"
#include "app/views/shell_colors.h"
#include "app/views/shortcut_recorder_button.h"
#include "app/views/vant_card.h"
#include "app/views/qt_text.h"

namespace vantoril::app {

namespace {

// The font is worked out from the parent's font, so parent must not be null. Secondary text takes
// a palette role rather than a fixed colour, and so follows a change of colour scheme.
QLabel* paneLabel(const QString& text, const FontSpec& font, QWidget* parent, bool secondary = false) {
    auto* l = new QLabel(text, parent);
    l->setFont(toQFont(font, parent->font()));
    if (secondary) l->setForegroundRole(QPalette::PlaceholderText);
    l->setWordWrap(true);
    return l;
}

QLabel* caption(const QString& text, QWidget* parent) {
    return paneLabel(text, FontSpec{10, FontSpec::Weight::regular}, parent, true);
}

// A grouped form: titled sections of rows on a rounded panel.
class PaneForm {
public:
    // Only a helper for the constructor: the layout is installed on the pane and belongs to it, so
    // a PaneForm can go out of scope once the sections are built.
    explicit PaneForm(QWidget* pane) : pane_(pane), column_(new QVBoxLayout(pane)) {
        column_->setContentsMargins(24, 20, 24, 20);
        column_->setSpacing(8);
    }
    // Appends a heading and an empty card, and returns the card's row layout for the caller to
    // fill. Sections appear in the order of the calls.
    QVBoxLayout* section(const QString& title) {
        auto* heading = paneLabel(title, AppFont::sectionHeader, pane_);
        // The column is empty for the first heading, which gets no extra gap; each later one is
        // set 10 further from the card above it.
        column_->addSpacing(column_->count() ? 10 : 0);
        column_->addWidget(heading);
        auto* card = new VantCard(pane_);
        card->rows()->setSpacing(8);
        column_->addWidget(card);
        return card->rows();
    }
    // Call it after the last section: the stretch takes the spare height and keeps the cards at
    // the top, and a section added later would land below it.
    void finish() { column_->addStretch(1); }

private:
    QWidget* pane_;
    QVBoxLayout* column_;
};

// Adds one entry per case, in array order, to a picker that must still be empty. That makes an
// entry's index its position in the array, which the activated handlers rely on, while the enum's
// value stored as an int is what selectSettingsData searches for in reload.
template <class Enum, std::size_t N>
void fillPicker(FocusWheelComboBox* picker, const std::array<Enum, N>& cases, std::string_view (*title)(Enum)) {
    for (Enum value : cases) picker->addItem(toQString(title(value)), static_cast<int>(value));
}

// A theme's filled circle with a ring of its colour when selected, drawn
// faint while disabled. It paints its own dimming: an opacity effect on the
// row draws the row from an offscreen copy that can land away from where
// the buttons take clicks.
class SwatchButton : public QPushButton {
public:
    SwatchButton(AccentTheme theme, QWidget* parent) : QPushButton(parent), theme_(theme) {
        setFixedSize(30, 30);
        setFlat(true);
        setCheckable(true);
        // The button shows no text, so the theme's name reaches the user through the tooltip and
        // the accessible name.
        setToolTip(toQString(displayName(theme)));
        setAccessibleName(toQString(displayName(theme)));
        setCursor(Qt::PointingHandCursor);
    }

protected:
    // Replaces the push button's own drawing completely, so the checked and disabled states show
    // only through what is painted here.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor color = resolve(accentColor(theme_), palette());
        painter.setOpacity(isEnabled() ? 1.0 : 0.4);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(QRectF(3, 3, 24, 24));
        if (isChecked()) {
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(color, 2));
            // The 2 pixel pen is centred on a circle from 1 to 29, so the ring covers 0 to 2 at
            // the left edge and 28 to 30 at the right. The disc runs from 3 to 27, which leaves a
            // gap of 1 pixel and keeps the ring inside the 30 pixel button.
            painter.drawEllipse(QRectF(1, 1, 28, 28));
        }
    }

private:
    AccentTheme theme_;
};

// The live sample of the accent: a selected item, a link and a pill.
class AppearancePreviewView : public QWidget {
public:
    explicit AppearancePreviewView(QWidget* parent) : QWidget(parent) { setMinimumHeight(38); }
    // Takes plain values rather than the preferences, so the sample changes only when the pane's
    // reload passes new ones in.
    void set(const AccentStyle& accent, bool redRecording) {
        accent_ = accent;
        redRecording_ = redRecording;
        update();
    }
    // Used for painting and for the pane's previewPillColor, so the colour reported is the one
    // drawn. It has full strength; the paler fill is made from a copy.
    QColor pillColor() const {
        return redRecording_ ? resolve(Palette::recording, palette()) : app::accentColor(accent_, palette());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor color = app::accentColor(accent_, palette());
        const QColor fill = app::accentFill(accent_, palette());
        const QFont control = toQFont(AppFont::control, font());
        painter.setFont(control);
        const QFontMetrics metrics(control);
        // Selected item: tile, "Today", on the accent at 14 %.
        const int todayWidth = metrics.horizontalAdvance(QStringLiteral("Today"));
        // Margin 10, tile 20, gap 8, the text, margin 10. The text therefore starts at 38; if it
        // is 40 wide, the chip is 88 wide and the link after it starts at 88 + 16 = 104.
        const QRectF chip(0, 4, 10 + 20 + 8 + todayWidth + 10, 30);
        QColor chipFill = color;
        chipFill.setAlphaF(0.14);
        QPainterPath chipPath;
        chipPath.addRoundedRect(chip, 7, 7);
        painter.fillPath(chipPath, chipFill);
        QPainterPath tile;
        tile.addRoundedRect(QRectF(10, 9, 20, 20), 5.4, 5.4);
        painter.fillPath(tile, fill);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(QRectF(38, 4, todayWidth + 2, 30), Qt::AlignVCenter, QStringLiteral("Today"));
        painter.setPen(color);
        painter.drawText(QRectF(chip.right() + 16, 4, 120, 30), Qt::AlignVCenter, QStringLiteral("Open History"));
        // Pill at the trailing edge.
        const QFont pillFont = toQFont(AppFont::metaEmphasis, font());
        // The 18 leaves 9 on either side of the centred text. With text 50 wide in a widget 300
        // wide, the pill is 68 wide and starts at 300 - 68 - 1 = 231, one pixel short of the
        // trailing edge.
        const int pillWidth = QFontMetrics(pillFont).horizontalAdvance(QStringLiteral("Recording")) + 18;
        const QRectF pill(width() - pillWidth - 1, 9, pillWidth, 20);
        // A copy, because the alpha set next is for the fill alone; the text is drawn in the full
        // colour.
        QColor pillFill = pillColor();
        pillFill.setAlphaF(0.12);
        QPainterPath pillPath;
        pillPath.addRoundedRect(pill, 10, 10);
        painter.fillPath(pillPath, pillFill);
        painter.setFont(pillFont);
        painter.setPen(pillColor());
        painter.drawText(pill, Qt::AlignCenter, QStringLiteral("Recording"));
    }

private:
    // Both values hold only until the first set, which the pane's constructor triggers through
    // reload.
    AccentStyle accent_ = AccentStyle::standard();
    bool redRecording_ = true;
};

// The order of these arrays is the order on screen, and a handler turns the chosen index back into
// a value through the same array: index 1 of the activation picker is toggle. A behavior missing
// here has no entry to select, so the picker would show no selection while it is stored.
constexpr std::array<CaptureActivationBehavior, 2> kActivationCases = {CaptureActivationBehavior::hold,
                                                                       CaptureActivationBehavior::toggle};
constexpr std::array<PlaybackBehavior, 4> kPlaybackCases = {PlaybackBehavior::pause, PlaybackBehavior::lowerVolume,
                                                            PlaybackBehavior::mute, PlaybackBehavior::keepPlaying};
// Segment i of the appearance pane stands for entry i here; reload compares them by position.
constexpr std::array<AppearancePreference, 3> kAppearanceCases = {
    AppearancePreference::system, AppearancePreference::light, AppearancePreference::dark};

}  // namespace

// MARK: - Shortcuts

ShortcutSettingsPane::ShortcutSettingsPane(AppPreferences& preferences, ShortcutRecordingStore& recorderStore,
                                           QWidget* parent)
    : QWidget(parent), preferences_(preferences) {
    setObjectName(QStringLiteral("settings.shortcuts"));
    PaneForm form(this);
    QVBoxLayout* shortcut = form.section(QStringLiteral("Global shortcut"));
    recorder_ = new ShortcutRecorderButton(recorderStore, this);
    addLabelledRow(shortcut, paneLabel(QStringLiteral("Global shortcut"), AppFont::body, this), recorder_);
    activation_ = addSettingsPicker(shortcut, paneLabel(QStringLiteral("Activation behavior"), AppFont::body, this));
    fillPicker(activation_, kActivationCases, &activationTitle);
    // Left empty here: the text depends on the stored behavior and is set by reload.
    activationCaption_ = caption({}, this);
    shortcut->addWidget(activationCaption_);

    QVBoxLayout* feedback = form.section(QStringLiteral("Feedback"));
    indicator_ = addSettingsToggle(feedback, QStringLiteral("Show the activation capsule at the bottom of the screen"));
    feedback->addWidget(caption(
        QStringLiteral("The click-through capsule expands into a live waveform while Vantoril records."), this));
    cue_ = addSettingsToggle(feedback, QStringLiteral("Play sounds when recording starts and stops"));
    feedback->addWidget(
        caption(QStringLiteral(
                    "A rising chime confirms Vantoril is listening; a falling chime confirms the recording finished."),
                this));
    form.finish();
    reload();

    // The index comes from an entry the user picked, so it is a valid position in
    // kActivationCases. Choosing the current entry again also arrives here and merely stores the
    // same value. The reload brings the caption into line with the new behavior.
    QObject::connect(activation_, &QComboBox::activated, this, [this](int index) {
        preferences_.setActivationBehavior(kActivationCases[static_cast<std::size_t>(index)]);
        reload();
    });
    // Nothing else on this pane depends on the two check boxes, so their handlers write the
    // preference without a reload.
    QObject::connect(indicator_, &QCheckBox::toggled, this,
                     [this](bool on) { preferences_.setShowActivationIndicator(on); });
    QObject::connect(cue_, &QCheckBox::toggled, this, [this](bool on) { preferences_.setPlaysRecordingCue(on); });
}

// Brings every control into line with the preferences. It can be called again at any time after
// construction, for instance when a preference was changed elsewhere.
void ShortcutSettingsPane::reload() {
    // setChecked emits toggled when the state changes, and the handlers would write that back as
    // if the user had clicked. The picker needs no blocker here, as selectSettingsData has its
    // own.
    const QSignalBlocker b(indicator_), c(cue_);
    selectSettingsData(activation_, static_cast<int>(preferences_.activationBehavior()));
    activationCaption_->setText(toQString(app::activationCaption(preferences_.activationBehavior())));
    indicator_->setChecked(preferences_.showActivationIndicator());
    cue_->setChecked(preferences_.playsRecordingCue());
    recorder_->refresh();
}

// MARK: - Microphone

MicrophoneSettingsPane::MicrophoneSettingsPane(AppPreferences& preferences, MicrophoneSettings& microphones,
                                               QWidget* parent)
    : QWidget(parent), preferences_(preferences) {
    // The refresh button's handler keeps a reference to microphones and the pane keeps one to
    // preferences, so both have to outlive the pane.
    setObjectName(QStringLiteral("settings.microphone"));
    PaneForm form(this);
    QVBoxLayout* input = form.section(QStringLiteral("Input"));
    picker_ = new MicrophonePopoverPicker(microphones, this);
    picker_->setFixedWidth(260);
    addLabelledRow(input, paneLabel(QStringLiteral("Microphone input"), AppFont::body, this), picker_);
    // The caption gets the stretch, so it takes the spare width and wraps there while the button
    // keeps its natural size.
    auto* refreshRow = new QHBoxLayout;
    refreshRow->addWidget(
        caption(QStringLiteral("Favorites appear first. Excluded microphones stay recoverable but cannot be selected."),
                this),
        1);
    refresh_ = new QPushButton(QStringLiteral("Refresh inputs"), this);
    refreshRow->addWidget(refresh_);
    input->addLayout(refreshRow);
    input->addWidget(caption(QStringLiteral("Explicit selections fail instead of silently recording from a different "
                                            "microphone if the device disconnects."),
                             this));
    QVBoxLayout* recording = form.section(QStringLiteral("While recording"));
    playback_ =
        addSettingsPicker(recording, paneLabel(QStringLiteral("Playback while recording"), AppFont::body, this));
    fillPicker(playback_, kPlaybackCases, &playbackTitle);
    playbackCaption_ = caption({}, this);
    recording->addWidget(playbackCaption_);
    form.finish();
    reload();

    // The listing runs off the GUI thread; the picker redraws when the
    // store's device list changes.
    QObject::connect(refresh_, &QPushButton::clicked, this, [&microphones] { microphones.refreshInputDevices(); });
    // Stores the choice first and then reloads, since the caption is read back from the
    // preferences.
    QObject::connect(playback_, &QComboBox::activated, this, [this](int index) {
        preferences_.setPlaybackBehavior(kPlaybackCases[static_cast<std::size_t>(index)]);
        reload();
    });
}

// Only the playback choice and its caption come from the preferences here; the input picker is
// told to refresh itself.
void MicrophoneSettingsPane::reload() {
    selectSettingsData(playback_, static_cast<int>(preferences_.playbackBehavior()));
    playbackCaption_->setText(toQString(app::playbackCaption(preferences_.playbackBehavior())));
    picker_->reload();
}

// MARK: - Apps

AppRulesSettingsPane::AppRulesSettingsPane(AppRulesActions& actions, EditorOpener openEditor, QWidget* parent)
    : QWidget(parent), actions_(actions), openEditor_(std::move(openEditor)) {
    setObjectName(QStringLiteral("settings.apps"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);
    auto* header = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(paneLabel(QStringLiteral("Per-app modes"), FontSpec{18, FontSpec::Weight::semibold}, this));
    texts->addWidget(caption(QStringLiteral("Override language, timing, model, prompt, keywords, context, and "
                                            "insertion behavior for one application."),
                             this));
    texts->addWidget(caption(
        QStringLiteral("Phrase corrections here apply to one app; words for every app live in Vocabulary."), this));
    header->addLayout(texts, 1);
    add_ = new QPushButton(QStringLiteral("Add last active app"), this);
    header->addWidget(add_, 0, Qt::AlignTop);
    column->addLayout(header);
    body_ = new QWidget(this);
    column->addWidget(body_, 1);
    // Does nothing when there is no application to offer. Otherwise the rule goes to the editor
    // first, and this pane saves it only once the editor hands it back.
    QObject::connect(add_, &QPushButton::clicked, this, [this] {
        if (auto rule = actions_.currentAppRule()) edit(*rule);
    });
    // The handler captures this pane, which is why the destructor has to clear it.
    actions_.setChangeHandler([this] { scheduleReload(); });
    reload();
}

// A change reported after the pane is gone would otherwise call into a destroyed object. The
// actions are used here through a reference, so they must outlive the pane.
AppRulesSettingsPane::~AppRulesSettingsPane() { actions_.setChangeHandler({}); }

// The shared way into the editor for a new rule and for an existing one. Without an opener the
// call does nothing, and closing the editor without a finished rule leaves the stored rules as
// they were.
void AppRulesSettingsPane::edit(const AppRule& rule) {
    if (!openEditor_) return;
    // The editor may outlive the pane: its save then goes nowhere.
    QPointer<AppRulesSettingsPane> pane(this);
    openEditor_(this, rule, [pane](const AppRule& finished) {
        if (pane) pane->actions_.saveRule(finished);
    });
}

// Merges a burst of changes into one rebuild: of three changes reported in a row, the first sets
// the flag and queues the reload, and the other two return. Queuing also matters because a change
// may be reported from within a row's own Delete click, and the rows should not be replaced until
// that handler has returned. Qt drops the queued call if the pane is destroyed first.
void AppRulesSettingsPane::scheduleReload() {
    if (reloadScheduled_) return;
    reloadScheduled_ = true;
    QMetaObject::invokeMethod(
        this, [this] { reload(); }, Qt::QueuedConnection);
}

// Finds the rows by object name among the direct children of body_, in the order reload created
// them, which is the order of the rules. The list is empty while the placeholder is shown.
std::vector<QWidget*> AppRulesSettingsPane::rows() const {
    std::vector<QWidget*> rows;
    // Rows of earlier lists lose their name when they are let go.
    for (auto* child : body_->findChildren<QWidget*>(QStringLiteral("rule"), Qt::FindDirectChildrenOnly)) {
        rows.push_back(child);
    }
    return rows;
}

void AppRulesSettingsPane::reload() {
    // Cleared before the work starts, so a change reported during the rebuild queues another one
    // instead of being lost.
    reloadScheduled_ = false;
    // A widget that still has a layout does not accept a second one, so the old layout goes first.
    // Deleting it leaves the row widgets alive as children of body_; they are let go one by one
    // below. On the first call there is no layout, and deleting null does nothing.
    delete body_->layout();
    for (QObject* child : body_->children()) {
        if (auto* widget = qobject_cast<QWidget*>(child)) {
            // deleteLater takes effect only back in the event loop, so the old widgets are hidden
            // at once to keep them from showing among the new ones. Deleting them directly would
            // also change the child list while this loop walks it.
            widget->hide();
            widget->setObjectName({});
            widget->deleteLater();
        }
    }
    // The old placeholder is on its way out, so the pointer is reset and stays null whenever there
    // are rules.
    empty_ = nullptr;
    auto* list = new QVBoxLayout(body_);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(0);
    const auto rules = actions_.rules();
    // The placeholder fills the whole body, with a stretch above and below its texts to centre
    // them vertically. It returns early because the trailing stretch for rows would take part of
    // that height.
    if (rules.empty()) {
        empty_ = new QWidget(body_);
        empty_->setObjectName(QStringLiteral("empty"));
        auto* stack = new QVBoxLayout(empty_);
        stack->addStretch(1);
        auto* symbol = paneLabel(QStringLiteral("\u25A6"), FontSpec{30, FontSpec::Weight::regular}, empty_, true);
        symbol->setAlignment(Qt::AlignCenter);
        stack->addWidget(symbol);
        auto* title = paneLabel(QStringLiteral("No app rules"), AppFont::title, empty_);
        title->setAlignment(Qt::AlignCenter);
        title->setObjectName(QStringLiteral("title"));
        stack->addWidget(title);
        auto* description =
            paneLabel(QStringLiteral("Focus another app once, return here, then add it."), AppFont::body, empty_, true);
        description->setAlignment(Qt::AlignCenter);
        stack->addWidget(description);
        stack->addStretch(1);
        list->addWidget(empty_, 1);
        return;
    }
    for (const auto& rule : rules) {
        auto* row = new QWidget(body_);
        row->setObjectName(QStringLiteral("rule"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 4, 0, 4);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        auto* name = paneLabel(toQString(rule.applicationName), FontSpec{13, FontSpec::Weight::semibold}, row);
        name->setObjectName(QStringLiteral("name"));
        texts->addWidget(name);
        // The mode's name is looked up while the row is built, so a renamed mode appears only
        // after the next reload.
        auto* summary = caption(
            toQString(appRuleSummary(rule, [this](const std::string& id) { return actions_.modeName(id); })), row);
        summary->setObjectName(QStringLiteral("summary"));
        texts->addWidget(summary);
        line->addLayout(texts, 1);
        auto* editButton = new QPushButton(QStringLiteral("Edit"), row);
        editButton->setObjectName(QStringLiteral("edit"));
        // The desktop's trash icon alone; the style's when the theme has none
        // (a trash character is missing from common desktop fonts).
        auto* deleteButton =
            new QPushButton(QIcon::fromTheme(QStringLiteral("user-trash"), style()->standardIcon(QStyle::SP_TrashIcon)),
                            QString(), row);
        deleteButton->setObjectName(QStringLiteral("delete"));
        deleteButton->setAccessibleName(QStringLiteral("Delete"));
        deleteButton->setToolTip(QStringLiteral("Delete"));
        line->addWidget(editButton);
        line->addWidget(deleteButton);
        // Each handler holds its own copy, since the row outlives the list read above. Edit
        // therefore opens the rule as it was when the row was built.
        QObject::connect(editButton, &QPushButton::clicked, this, [this, rule] { edit(rule); });
        // Only asks for the deletion; the row itself goes when a reported change rebuilds the
        // list.
        QObject::connect(deleteButton, &QPushButton::clicked, this, [this, id = rule.id] { actions_.deleteRule(id); });
        list->addWidget(row);
    }
    // Keeps a short list at the top instead of spreading its rows over the height.
    list->addStretch(1);
}

// MARK: - Appearance

AppearanceSettingsPane::AppearanceSettingsPane(AppPreferences& preferences, QWidget* parent)
    : QWidget(parent), preferences_(preferences) {
    setObjectName(QStringLiteral("settings.appearance"));
    PaneForm form(this);
    QVBoxLayout* appearance = form.section(QStringLiteral("Appearance"));
    auto* segmentsRow = new QHBoxLayout;
    segmentsRow->setSpacing(0);
    // A button group is exclusive by default: checking one segment unchecks the others, and a
    // click on the checked segment leaves it checked.
    auto* group = new QButtonGroup(this);
    for (auto value : kAppearanceCases) {
        auto* segment = new QPushButton(toQString(appearanceTitle(value)), this);
        segment->setCheckable(true);
        group->addButton(segment);
        // Kept in the order of kAppearanceCases, on which the index comparison in reload depends.
        segments_.push_back(segment);
        segmentsRow->addWidget(segment);
        QObject::connect(segment, &QPushButton::clicked, this, [this, value] {
            preferences_.setAppearance(value);
            reload();
        });
    }
    segmentsRow->addStretch(1);
    appearance->addLayout(segmentsRow);

    QVBoxLayout* accent = form.section(QStringLiteral("Accent colour"));
    swatchRow_ = new QWidget(this);
    auto* swatches = new QHBoxLayout(swatchRow_);
    swatches->setContentsMargins(0, 0, 0, 0);
    swatches->setSpacing(8);
    for (auto theme : kAccentThemes) {
        auto* swatch = new SwatchButton(theme, swatchRow_);
        // Kept in the order of kAccentThemes for the same reason.
        swatches_.push_back(swatch);
        swatches->addWidget(swatch);
        // The swatches are in no exclusive group, so a click flips just the one clicked. The
        // reload then sets every ring from the stored theme: the former choice loses its ring, and
        // a second click on the chosen swatch gets its ring back.
        QObject::connect(swatch, &QPushButton::clicked, this, [this, theme] {
            preferences_.setAccentTheme(theme);
            reload();
        });
    }
    swatches->addStretch(1);
    accent->addWidget(swatchRow_);
    accentCaption_ = paneLabel({}, AppFont::meta, this, true);
    accent->addWidget(accentCaption_);
    systemAccent_ = addSettingsToggle(accent, QStringLiteral("Follow the desktop accent colour instead"));

    QVBoxLayout* recording = form.section(QStringLiteral("While recording"));
    redRecording_ = addSettingsToggle(recording, QStringLiteral("Use red for the recording indicator"));
    recording->addWidget(
        paneLabel(QStringLiteral("Matches the common convention for capture, the way screen and voice recorders do."),
                  AppFont::meta, this, true));

    QVBoxLayout* preview = form.section(QStringLiteral("Preview"));
    preview_ = new AppearancePreviewView(this);
    preview->addWidget(preview_);
    form.finish();
    reload();

    // Following the desktop's accent affects the swatch row, the caption and the preview, so the
    // whole pane is reloaded.
    QObject::connect(systemAccent_, &QCheckBox::toggled, this, [this](bool on) {
        preferences_.setUsesSystemAccent(on);
        reload();
    });
    QObject::connect(redRecording_, &QCheckBox::toggled, this, [this](bool on) {
        preferences_.setRedRecordingIndicator(on);
        reload();
    });
}

// Every handler on this pane ends here, so the controls, the caption and the preview are all
// derived from the stored preferences rather than from one another.
void AppearanceSettingsPane::reload() {
    // Only the check boxes need blocking: segments and swatches are connected to clicked, which
    // setChecked does not emit.
    const QSignalBlocker a(systemAccent_), b(redRecording_);
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        // An exclusive group refuses to uncheck its checked button, so the change happens when the
        // new one is checked. Going from system to dark, the false for segment 0 is ignored and
        // the true for segment 2 then unchecks it.
        segments_[i]->setChecked(kAppearanceCases[i] == preferences_.appearance());
    }
    for (std::size_t i = 0; i < swatches_.size(); ++i) {
        swatches_[i]->setChecked(kAccentThemes[i] == preferences_.accentTheme());
    }
    const bool system = preferences_.usesSystemAccent();
    // Dimmed and deaf while the desktop's accent is followed; the ring stays.
    swatchRow_->setEnabled(!system);
    accentCaption_->setText(toQString(app::accentCaption(system, preferences_.accentTheme())));
    systemAccent_->setChecked(system);
    redRecording_->setChecked(preferences_.redRecordingIndicator());
    // The cast holds because the constructor puts an AppearancePreviewView into preview_. The
    // preview gets the same two accent values as the caption, so sample and text agree.
    static_cast<AppearancePreviewView*>(preview_)->set(AccentStyle::forPreferences(system, preferences_.accentTheme()),
                                                       preferences_.redRecordingIndicator());
}

// The pill's text colour at full strength, without the 12 per cent alpha of its fill.
QColor AppearanceSettingsPane::previewPillColor() const {
    return static_cast<AppearancePreviewView*>(preview_)->pillColor();
}

// MARK: - About

NoticesDialog::NoticesDialog(const std::vector<std::string>& paragraphs, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("notices"));
    setFixedSize(680, 560);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    column->addWidget(paneLabel(QStringLiteral("Third-Party Notices"), FontSpec{18, FontSpec::Weight::semibold}, this));
    column->addWidget(caption(QStringLiteral("Crash reports are captured and scrubbed by Vantoril's own code; no "
                                             "third-party crash-reporting client is included."),
                              this));
    text_ = new QPlainTextEdit(this);
    // The style sheet below selects the text box by this name, so the two have to change together.
    text_->setObjectName(QStringLiteral("noticesText"));
    text_->setReadOnly(true);
    // Set after setReadOnly, which resets these flags; in the other order the keyboard selection
    // would be lost.
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setUndoRedoEnabled(false);
    text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Gives 8.25 points, which is 11 pixels at 96 dots per inch.
    mono.setPointSizeF(11 * 0.75);
    text_->setFont(mono);
    text_->document()->setDocumentMargin(12);
    // The primary colour at 3.5 per cent on a rounded panel.
    const QColor primary = palette().color(QPalette::WindowText);
    // The colour is written into the style sheet as numbers when the dialog is built: black text
    // gives rgba(0, 0, 0, 0.035). It does not follow a palette change while the dialog is open.
    text_->setStyleSheet(QStringLiteral("QPlainTextEdit#noticesText { background: rgba(%1, %2, %3, 0.035); "
                                        "border: none; border-radius: 10px; }")
                             .arg(primary.red())
                             .arg(primary.green())
                             .arg(primary.blue()));
    // Paragraphs never hold two line feeds in a row, so an empty line keeps
    // each one apart, equal ones as often as they occur.
    QString text;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        // The separator goes only between paragraphs, so the text neither starts nor ends with an
        // added blank line, and an empty list gives an empty text.
        if (i > 0) text += QStringLiteral("\n\n");
        text += toQString(paragraphs[i]);
    }
    text_->setPlainText(text);
    column->addWidget(text_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    done_ = new QPushButton(QStringLiteral("Done"), this);
    // Return closes the dialog as well as a click does.
    done_->setDefault(true);
    buttons->addWidget(done_);
    column->addLayout(buttons);
    QObject::connect(done_, &QPushButton::clicked, this, &QDialog::accept);
}

// The pane keeps its own copy of the information, because the button handlers read the update
// callback and the notices path from it long after construction.
AboutSettingsPane::AboutSettingsPane(AboutInformation information, QWidget* parent)
    : QWidget(parent), information_(std::move(information)) {
    setObjectName(QStringLiteral("settings.about"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(34, 34, 34, 34);
    column->setSpacing(14);
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("appIcon"));
    // The pixel ratio is passed along so that the icon can be drawn for the screen's density; it
    // is read once, when the pane is built.
    icon->setPixmap(applicationIconPixmap(96, devicePixelRatioF()));
    icon->setFixedSize(96, 96);
    icon->setAccessibleName(QStringLiteral("Vantoril app icon"));
    column->addWidget(icon, 0, Qt::AlignHCenter);
    // Returns the label it was given, so a caller can add it to the column and keep the pointer in
    // one expression.
    auto centred = [&](QLabel* l) {
        l->setAlignment(Qt::AlignHCenter);
        column->addWidget(l);
        return l;
    };
    centred(paneLabel(QStringLiteral("Vantoril"), FontSpec{24, FontSpec::Weight::semibold}, this));
    version_ = centred(caption(toQString(versionText(information_.shortVersion, information_.build)), this));
    centred(paneLabel(QStringLiteral("Local-first multilingual dictation, measured by design."), AppFont::body, this,
                      true));
    // Shows at most the first 8 characters of the revision: "0123456789ab" appears as "01234567".
    // A shorter or empty revision is used as it is.
    runtime_ = centred(caption(QStringLiteral("Ossavin ") + toQString(information_.speechPackageRevision.substr(0, 8)) +
                                   QStringLiteral(" \u00b7 Apache-2.0 runtime\nModel licenses and source records are "
                                                  "shown beside each download."),
                               this));
    // Whether an update callback was supplied decides between the button and the caption; just one
    // of update_ and updatesCaption_ is set, so code using either has to allow for the other case.
    if (information_.checkForUpdates) {
        update_ = new QPushButton(QStringLiteral("Check for Updates\u2026"), this);
        column->addWidget(update_, 0, Qt::AlignHCenter);
        QObject::connect(update_, &QPushButton::clicked, this, [this] { information_.checkForUpdates(); });
    } else {
        updatesCaption_ = centred(caption(QStringLiteral("Updates come from your package manager."), this));
    }
    notices_ = new QPushButton(QStringLiteral("Third-Party Notices\u2026"), this);
    column->addWidget(notices_, 0, Qt::AlignHCenter);
    column->addStretch(1);
    QObject::connect(notices_, &QPushButton::clicked, this, [this] {
        // One dialog at a time: further clicks are ignored until finished has cleared the pointer.
        if (dialog_) return;
        // Read afresh each time the sheet opens.
        dialog_ = new NoticesDialog(noticeParagraphsFromFile(information_.noticesFile), this);
        dialog_->setAttribute(Qt::WA_DeleteOnClose);
        // The dialog deletes itself on closing, so the pointer must be cleared then; left as it
        // was, it would dangle and block every later click.
        QObject::connect(dialog_, &QDialog::finished, this, [this] { dialog_ = nullptr; });
        // open returns at once instead of waiting for the dialog to close, which is why the
        // clean-up hangs on finished and does not simply follow this line.
        dialog_->open();
    });
}

}  // namespace vantoril::app
