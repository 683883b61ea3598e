/*
 * Draws the two-column mode screen and its two dialogs from presenter state. User actions go to
 * presenter_, which holds the selection, the mode being edited and the deletion waiting for an
 * answer; the page then opens a dialog or asks for a reload. A reload replaces the widgets of both
 * columns with new ones built from fresh rows and detail, so no pointer to such a widget may be
 * kept across one. Reloads asked for by handlers are queued and merged through reloadScheduled_,
 * because the clicked button is itself among the widgets replaced. The editor works on its own
 * presenter and reports back through onSave.
 */
#include "app/views/modes_page.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/views/capsule_symbols.h"
#include "app/views/focus_wheel_combo_box.h"
#include "app/views/shell_colors.h"
#include "core/models/transcription_mode.h"
#include "app/views/qt_text.h"

namespace vantoril::app {

namespace {

QLabel* textLabel(const QString& text, const FontSpec& font, QWidget* parent, bool secondary = false) {
    auto* l = new QLabel(text, parent);
    l->setFont(toQFont(font, parent->font()));
    if (secondary) l->setForegroundRole(QPalette::PlaceholderText);
    return l;
}

// A symbol drawn in a box, with its first letter where no drawing exists.
class SymbolView : public QWidget {
public:
    // An invalid `tile`, the default, draws the symbol alone, as the list rows use it. The detail
    // header passes a colour and gets a rounded square behind the symbol.
    SymbolView(std::string symbol, double pointSize, QColor color, QWidget* parent, QColor tile = {})
        : QWidget(parent), symbol_(std::move(symbol)), pointSize_(pointSize), color_(color), tile_(tile) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (tile_.isValid()) {
            QPainterPath path;
            path.addRoundedRect(QRectF(rect()), 14, 14);
            painter.fillPath(path, tile_);
        }
        const QRectF box(rect());
        drawCapsuleSymbol(painter, symbol_, box, pointSize_, color_);
    }

private:
    std::string symbol_;
    double pointSize_;
    QColor color_;
    QColor tile_;
};

class FilledBox : public QWidget {
public:
    // `opacity` replaces the alpha of whichever colour is used: 0.045, as the cards of the detail
    // pass it, is about 11 of 255, a faint wash over the window.
    FilledBox(double opacity, double radius, QWidget* parent) : QWidget(parent), opacity_(opacity), radius_(radius) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Without a fillColor_ the fill is taken from the palette's text colour at paint time, so
        // the box contrasts with light and dark windows alike and follows a palette change without
        // a rebuild.
        QColor fill = fillColor_.isValid() ? fillColor_ : palette().color(QPalette::WindowText);
        fill.setAlphaF(opacity_);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), radius_, radius_);
        painter.fillPath(path, fill);
    }

public:
    QColor fillColor_;

private:
    double opacity_;
    double radius_;
};

// Empties a column so that it can be filled again at once. The layout is deleted straight away
// because a widget that still has one does not accept another; on the first build it is null,
// which delete ignores. The child widgets are hidden now but deleted by the event loop, as one of
// them may still be in the middle of an event. Until then findChildren() on the column keeps
// returning them.
void clear(QWidget* widget) {
    delete widget->layout();
    for (QObject* child : widget->children()) {
        if (auto* w = qobject_cast<QWidget*>(child)) {
            w->hide();
            w->deleteLater();
        }
    }
}

}  // namespace

// MARK: - Editor

ModeEditorDialog::ModeEditorDialog(CaptureModeProfile mode, QWidget* parent)
    : QDialog(parent), presenter_(std::move(mode)) {
    setObjectName(QStringLiteral("modeEditor"));
    setFixedSize(620, 590);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(18);
    auto* header = new QVBoxLayout;
    header->setSpacing(3);
    title_ = textLabel({}, FontSpec{23, FontSpec::Weight::semibold}, this);
    header->addWidget(title_);
    header->addWidget(
        textLabel(toQString(ModeEditorPresenter::kSubtitle), FontSpec{10, FontSpec::Weight::regular}, this, true));
    column->addLayout(header);

    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    // `copy` refers to the presenter's own mode, not to a snapshot, so a handler that ran while
    // the form is being filled would change values still to be read from it.
    const CaptureModeProfile& copy = presenter_.mode();
    name_ = new QLineEdit(toQString(copy.name), this);
    form->addRow(QStringLiteral("Name"), name_);
    style_ = new FocusWheelComboBox(this);
    // The items must follow the numeric order of the enum, starting at 0: the current index is set
    // from the enum's value, and the change handler casts the index back. A style put in another
    // place here would show and save the wrong one. The item data plays no part in this.
    for (auto mode :
         {core::TranscriptionMode::dictation, core::TranscriptionMode::meeting, core::TranscriptionMode::notes,
          core::TranscriptionMode::code, core::TranscriptionMode::verbatim}) {
        style_->addItem(toQString(core::title(mode)), static_cast<int>(mode));
    }
    style_->setCurrentIndex(static_cast<int>(copy.baseMode));
    form->addRow(QStringLiteral("Transcription style"), style_);
    styleCaption_ = textLabel({}, FontSpec{10, FontSpec::Weight::regular}, this, true);
    form->addRow(styleCaption_);
    source_ = new FocusWheelComboBox(this);
    // kAllAudioCaptureSources has to list the sources in numeric order for the same reason: the
    // third item, index 2, is read back as the source whose value is 2.
    for (auto source : capture::kAllAudioCaptureSources) {
        source_->addItem(QString::fromStdString(capture::title(source)), static_cast<int>(source));
    }
    source_->setCurrentIndex(static_cast<int>(copy.captureSource));
    form->addRow(QStringLiteral("Record audio from"), source_);
    sourceCaption_ = textLabel({}, FontSpec{10, FontSpec::Weight::regular}, this, true);
    form->addRow(sourceCaption_);
    note_ = textLabel(toQString(ModeEditorPresenter::kSystemAudioNote), FontSpec{10, FontSpec::Weight::regular}, this,
                      true);
    note_->setWordWrap(true);
    form->addRow(note_);
    instruction_ = new QPlainTextEdit(toQString(copy.prompt), this);
    instruction_->setPlaceholderText(toQString(ModeEditorPresenter::kInstructionPlaceholder));
    // The field may be between four and eight lines of its own font high, plus 12 pixels: a line
    // spacing of 16 gives 76 to 140 pixels.
    const int line = QFontMetrics(instruction_->font()).lineSpacing();
    instruction_->setMinimumHeight(line * 4 + 12);
    instruction_->setMaximumHeight(line * 8 + 12);
    form->addRow(QStringLiteral("Additional model instruction"), instruction_);
    column->addLayout(form);
    column->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    save_ = new QPushButton(QStringLiteral("Save mode"), this);
    // Push buttons in a dialog are auto-default unless told otherwise, and Enter in the name field
    // would press one of them. With this off for both, Enter there neither saves nor cancels.
    cancel_->setAutoDefault(false);
    save_->setAutoDefault(false);
    buttons->addWidget(cancel_);
    buttons->addWidget(save_);
    column->addLayout(buttons);

    // The handlers are connected only after the fields are filled. The first addItem() on an empty
    // combo box moves its index to 0, and a connected handler would then overwrite the stored
    // style or source with the first item.
    QObject::connect(name_, &QLineEdit::textChanged, this, [this](const QString& text) {
        presenter_.mode().name = text.toStdString();
        refresh();
    });
    QObject::connect(style_, &QComboBox::currentIndexChanged, this, [this](int index) {
        presenter_.mode().baseMode = static_cast<core::TranscriptionMode>(index);
        refresh();
    });
    QObject::connect(source_, &QComboBox::currentIndexChanged, this, [this](int index) {
        presenter_.mode().captureSource = static_cast<capture::AudioCaptureSource>(index);
        refresh();
    });
    // The instruction is written back without a refresh(), so the captions, the note and the Save
    // button do not follow it while it is typed. Should one of them come to depend on the text,
    // this handler has to refresh too.
    QObject::connect(instruction_, &QPlainTextEdit::textChanged, this,
                     [this] { presenter_.mode().prompt = instruction_->toPlainText().toStdString(); });
    QObject::connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    // Saving does not close the dialog: whoever sets onSave has to call accept(). With no onSave
    // the click does nothing and the dialog stays open.
    QObject::connect(save_, &QPushButton::clicked, this, [this] {
        if (onSave) onSave(presenter_.mode());
    });
    refresh();
}

// Copies what the presenter derives from the edited mode into the labels, the note and the Save
// button. It does not write to the input fields, so calling it from their change signals can
// neither loop nor move the cursor.
void ModeEditorDialog::refresh() {
    title_->setText(toQString(presenter_.title()));
    styleCaption_->setText(toQString(presenter_.styleCaption()));
    sourceCaption_->setText(toQString(presenter_.sourceCaption()));
    note_->setVisible(presenter_.showsSystemAudioNote());
    save_->setEnabled(presenter_.canSave());
}

// MARK: - Page

ModesPage::ModesPage(ModesPageActions& actions, QWidget* parent)
    : QWidget(parent), actions_(actions), presenter_(actions) {
    setObjectName(QStringLiteral("modes"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* toolbar = new QHBoxLayout;
    toolbar->setContentsMargins(16, 10, 16, 6);
    toolbar->addWidget(textLabel(QStringLiteral("Modes"), AppFont::title, this));
    toolbar->addStretch(1);
    newMode_ = new QPushButton(QStringLiteral("+ New mode"), this);
    newMode_->setToolTip(QStringLiteral("Create a capture mode"));
    toolbar->addWidget(newMode_);
    outer->addLayout(toolbar);

    auto* columns = new QHBoxLayout;
    columns->setSpacing(0);
    auto* listScroll = new QScrollArea(this);
    listScroll->setFixedWidth(272);
    listScroll->setFrameShape(QFrame::NoFrame);
    listScroll->setWidgetResizable(true);
    list_ = new QWidget(listScroll);
    listScroll->setWidget(list_);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::VLine);
    divider->setFrameShadow(QFrame::Plain);
    detail_ = new QWidget(this);
    columns->addWidget(listScroll);
    columns->addWidget(divider);
    columns->addWidget(detail_, 1);
    outer->addLayout(columns, 1);

    // newMode() has to run first: openEditor() takes the mode to edit from the presenter and does
    // nothing when there is none.
    QObject::connect(newMode_, &QPushButton::clicked, this, [this] {
        presenter_.newMode();
        openEditor();
    });
    // The handler captures this page, so `actions` must outlive the page, and the destructor takes
    // the handler out again. It is set before appear() so that a change reported during that call
    // is not missed; the reload it queues simply runs after the direct one below.
    actions_.setChangeHandler([this] { scheduleReload(); });
    presenter_.appear();
    reload();
}

ModesPage::~ModesPage() { actions_.setChangeHandler({}); }

// A full rebuild is needed because the accent is written into style sheets and symbol colours
// while the columns are built; a repaint alone would keep the old one.
void ModesPage::setAccent(const AccentStyle& accent) {
    accent_ = accent;
    reload();
}

// Each showing calls appear() again but does not rebuild the columns itself; they change only when
// a reload is asked for.
void ModesPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    presenter_.appear();
}

// Merges the requests made before the event loop turns into one rebuild: three changes in one
// handler set the flag once and queue one call. The page is the call's context object, so the call
// is dropped if the page is destroyed in the meantime.
void ModesPage::scheduleReload() {
    if (reloadScheduled_) return;
    reloadScheduled_ = true;
    QMetaObject::invokeMethod(
        this, [this] { reload(); }, Qt::QueuedConnection);
}

void ModesPage::reload() {
    // Cleared before the rebuild, so a change reported while the columns are being built queues
    // another reload instead of being lost.
    reloadScheduled_ = false;
    rebuildList();
    rebuildDetail();
}

// Matches the "title" property, since a list row has no button text of its own, only labels.
// Hidden buttons are passed over because replaced ones stay in the tree until the event loop
// deletes them; as a result nothing is found while the page is not on screen. The list is searched
// first, so a mode named "Edit" is found before the Edit button.
QPushButton* ModesPage::button(const QString& text) const {
    for (QWidget* root : {list_, detail_}) {
        for (auto* button : root->findChildren<QPushButton*>()) {
            if (button->isVisible() && button->property("title").toString() == text) return button;
        }
    }
    return nullptr;
}

void ModesPage::rebuildList() {
    clear(list_);
    const QColor accent = accentColor(accent_, palette());
    auto* stack = new QVBoxLayout(list_);
    stack->setContentsMargins(16, 18, 16, 18);
    stack->setSpacing(18);
    auto section = [&](const QString& title, const std::vector<ModeRow>& rows) {
        auto* group = new QVBoxLayout;
        group->setSpacing(7);
        group->addWidget(textLabel(title, AppFont::sectionHeader, list_));
        for (const auto& row : rows) {
            auto* button = new QPushButton(list_);
            button->setFlat(true);
            button->setProperty("title", toQString(row.name));
            button->setObjectName(QString::fromStdString("row." + row.id));
            // A push button takes its size hint from its text, which is empty here, so the height
            // that holds two lines of labels is set by hand.
            button->setMinimumHeight(44);
            // Background and check mark are separate states: the first follows isHighlighted, the
            // second isActive, and a row is drawn correctly with either, both or neither.
            if (row.isHighlighted) {
                QColor fill = accent;
                // The alpha travels in the style sheet as the leading pair of an #aarrggbb colour,
                // hence HexArgb below; a plain name() would drop it and fill the row with the full
                // accent.
                fill.setAlphaF(0.14);
                button->setStyleSheet(QStringLiteral("QPushButton{background:%1;border-radius:8px;text-align:left;}")
                                          .arg(fill.name(QColor::HexArgb)));
            } else {
                button->setStyleSheet(QStringLiteral("QPushButton{border:none;text-align:left;}"));
            }
            auto* content = new QHBoxLayout(button);
            content->setContentsMargins(10, 8, 10, 8);
            content->setSpacing(10);
            auto* symbol = new SymbolView(row.symbol, 13, palette().color(QPalette::WindowText), button);
            symbol->setFixedSize(18, 18);
            content->addWidget(symbol);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(2);
            texts->addWidget(textLabel(toQString(row.name), FontSpec{13, FontSpec::Weight::medium}, button));
            texts->addWidget(
                textLabel(toQString(row.sourceTitle), FontSpec{10, FontSpec::Weight::regular}, button, true));
            content->addLayout(texts);
            content->addStretch(1);
            if (row.isActive) {
                auto* check = textLabel(QStringLiteral("\u2714"), AppFont::body, button);
                check->setObjectName(QStringLiteral("active"));
                // The row's style sheet reaches its children: the colour goes the same way.
                check->setStyleSheet(QStringLiteral("color:%1;").arg(accent.name()));
                content->addWidget(check);
            }
            // Has to come after the symbol and the labels are added, because findChildren() sees
            // only what exists. With the children transparent to the mouse, press and hover land
            // on the button itself.
            for (auto* child : button->findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
            // The click handler outlives `row`, which belongs to a vector that is gone after the
            // build, so it holds its own copy of the id.
            const std::string id = row.id;
            QObject::connect(button, &QPushButton::clicked, this, [this, id] {
                presenter_.selectRow(id);
                scheduleReload();
            });
            group->addWidget(button);
        }
        stack->addLayout(group);
    };
    section(QStringLiteral("Built in"), presenter_.builtInRows());
    const auto custom = presenter_.customRows();
    if (!custom.empty()) {
        section(QStringLiteral("Custom"), custom);
    } else {
        auto* group = new QVBoxLayout;
        group->setSpacing(5);
        group->addWidget(textLabel(QStringLiteral("Custom"), AppFont::sectionHeader, list_));
        auto* hint = textLabel(QString::fromUtf8(kCustomModesHint), AppFont::meta, list_, true);
        hint->setObjectName(QStringLiteral("customHint"));
        hint->setWordWrap(true);
        group->addWidget(hint);
        stack->addLayout(group);
    }
    stack->addStretch(1);
}

void ModesPage::rebuildDetail() {
    clear(detail_);
    auto* outer = new QVBoxLayout(detail_);
    const auto detail = presenter_.detail();
    // Without a detail only the centred hint is built. The layout is already on the column, since
    // both outcomes need it, and everything below can rely on `detail` being set.
    if (!detail) {
        auto* empty = textLabel(QStringLiteral("Select a mode"), AppFont::title, detail_, true);
        empty->setObjectName(QStringLiteral("emptyDetail"));
        outer->addWidget(empty, 0, Qt::AlignCenter);
        return;
    }
    const QColor accent = accentColor(accent_, palette());
    auto* stack = new QVBoxLayout;
    outer->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(22);
    auto* header = new QHBoxLayout;
    header->setAlignment(Qt::AlignTop);
    auto* tile = new SymbolView(detail->symbol, 24, resolve(Palette::onEmphasis, palette()), detail_,
                                resolve(Palette::emphasis, palette()));
    tile->setFixedSize(56, 56);
    header->addWidget(tile, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(5);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(8);
    auto* name = textLabel(toQString(detail->name), FontSpec{24, FontSpec::Weight::semibold}, detail_);
    name->setObjectName(QStringLiteral("detailName"));
    nameRow->addWidget(name);
    if (detail->isProtected) {
        auto* lock = new SymbolView("lock.fill", 9, palette().color(QPalette::PlaceholderText), detail_);
        lock->setFixedSize(11, 11);
        nameRow->addWidget(lock);
        auto* badge = textLabel(QStringLiteral("Protected"), FontSpec{9, FontSpec::Weight::medium}, detail_, true);
        badge->setObjectName(QStringLiteral("protected"));
        nameRow->addWidget(badge);
    }
    nameRow->addStretch(1);
    titles->addLayout(nameRow);
    titles->addWidget(textLabel(toQString(detail->modeDetail), FontSpec{12, FontSpec::Weight::regular}, detail_, true));
    header->addLayout(titles, 1);
    stack->addLayout(header);
    auto* line = new QFrame(detail_);
    line->setFrameShape(QFrame::HLine);
    stack->addWidget(line);

    auto* facts = new QHBoxLayout;
    facts->setSpacing(14);
    // Builds one card of the facts row; the equal stretch of 1 shares the width evenly between the
    // cards. The symbol's name becomes part of the object name, so the mark of the source card is
    // named after the source shown.
    auto fact = [&](const QString& title, const QString& value, const std::string& symbol, const char* objectName) {
        auto* card = new FilledBox(0.045, 10, detail_);
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(10);
        auto* mark = new SymbolView(symbol, 14, accent, card);
        mark->setFixedSize(20, 20);
        mark->setObjectName(QString::fromStdString("symbol." + symbol));
        row->addWidget(mark);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(textLabel(title, AppFont::meta, card, true));
        auto* v = textLabel(value, FontSpec{12, FontSpec::Weight::medium}, card);
        v->setObjectName(QString::fromUtf8(objectName));
        texts->addWidget(v);
        row->addLayout(texts);
        row->addStretch(1);
        facts->addWidget(card, 1);
    };
    fact(QStringLiteral("Transcription style"), toQString(detail->styleTitle), "text.alignleft", "style");
    fact(QStringLiteral("Audio source"), toQString(detail->sourceTitle), detail->sourceSymbol, "source");
    stack->addLayout(facts);

    auto* instructionBlock = new QVBoxLayout;
    instructionBlock->setSpacing(7);
    instructionBlock->addWidget(textLabel(QStringLiteral("Model instruction"), AppFont::sectionHeader, detail_));
    auto* box = new FilledBox(0.045, 10, detail_);
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(12, 12, 12, 12);
    auto* instruction = textLabel(toQString(detail->instruction), FontSpec{12, FontSpec::Weight::regular}, box,
                                  detail->instructionIsPlaceholder);
    instruction->setObjectName(QStringLiteral("instruction"));
    instruction->setWordWrap(true);
    instruction->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    // The whole box is at least 62 pixels high; its margins take 12 above and 12 below, which
    // leaves 38 for the text.
    instruction->setMinimumHeight(62 - 24);
    boxLayout->addWidget(instruction);
    instructionBlock->addWidget(box);
    stack->addLayout(instructionBlock);
    stack->addStretch(1);

    auto* actionsRow = new QHBoxLayout;
    auto makeButton = [&](const QString& title) {
        auto* button = new QPushButton(title, detail_);
        // Repeats the text as a property because button() finds these buttons and the list rows by
        // that one property.
        button->setProperty("title", title);
        button->setAutoDefault(false);
        return button;
    };
    auto* primary = makeButton(toQString(detail->primaryTitle));
    primary->setEnabled(detail->primaryEnabled);
    primary->setDefault(true);
    QObject::connect(primary, &QPushButton::clicked, this, [this] {
        presenter_.useSelectedMode();
        scheduleReload();
    });
    actionsRow->addWidget(primary);
    actionsRow->addStretch(1);
    // The buttons are told apart by their titles, and whatever is neither Duplicate nor Edit
    // becomes the red delete button. A further title in secondaryButtons needs its own branch
    // before the last one, or its click would ask to delete the mode.
    for (const auto& title : detail->secondaryButtons) {
        auto* button = makeButton(toQString(title));
        if (title == "Duplicate") {
            QObject::connect(button, &QPushButton::clicked, this, [this] {
                presenter_.duplicateSelected();
                openEditor();
            });
        } else if (title == "Edit") {
            QObject::connect(button, &QPushButton::clicked, this, [this] {
                presenter_.editSelected();
                openEditor();
            });
        } else {
            QPalette p = button->palette();
            p.setColor(QPalette::ButtonText, resolve(SystemColors::red, palette()));
            button->setPalette(p);
            QObject::connect(button, &QPushButton::clicked, this, [this] {
                presenter_.requestDeleteSelected();
                openDeleteConfirmation();
            });
        }
        actionsRow->addWidget(button);
    }
    stack->addLayout(actionsRow);
    outer->addLayout(stack);
}

// Opens at most one editor: it returns when the presenter has no mode to edit or a dialog is
// already open. The dialog receives a copy of the mode, so edits stay inside it until onSave runs.
void ModesPage::openEditor() {
    if (!presenter_.editingMode() || editor_) return;
    editor_ = new ModeEditorDialog(*presenter_.editingMode(), this);
    editor_->setAttribute(Qt::WA_DeleteOnClose);
    // The profile is saved before accept(), because accept() emits finished at once, and the
    // handler below then ends the edit in the presenter and clears editor_. Nothing here may use
    // editor_ after that call.
    editor_->onSave = [this](const CaptureModeProfile& profile) {
        presenter_.saveFromEditor(profile);
        editor_->accept();
    };
    // Runs for Save, Cancel and Escape alike. editor_ is cleared by hand since the dialog is
    // deleted only later; until then the pointer would stay set and openEditor() would refuse to
    // open a new one.
    QObject::connect(editor_, &QDialog::finished, this, [this] {
        presenter_.cancelEditor();
        editor_ = nullptr;
        scheduleReload();
    });
    // open() returns at once and leaves the dialog window-modal, so whatever follows an edit has
    // to hang on the handlers above.
    editor_->open();
}

// Follows the pattern of openEditor(): the request must already be pending in the presenter, and
// an open confirmation is not doubled.
void ModesPage::openDeleteConfirmation() {
    if (!presenter_.pendingDeletion() || confirmation_) return;
    confirmation_ = new QDialog(this);
    confirmation_->setObjectName(QStringLiteral("deleteConfirmation"));
    confirmation_->setAttribute(Qt::WA_DeleteOnClose);
    confirmation_->setWindowTitle(toQString(deleteModeTitle(presenter_.pendingDeletion())));
    auto* column = new QVBoxLayout(confirmation_);
    column->setContentsMargins(20, 20, 20, 16);
    auto* title =
        textLabel(toQString(deleteModeTitle(presenter_.pendingDeletion())), AppFont::sectionHeader, confirmation_);
    title->setObjectName(QStringLiteral("title"));
    column->addWidget(title);
    auto* message = textLabel(QString::fromUtf8(kDeleteModeMessage), AppFont::control, confirmation_);
    message->setWordWrap(true);
    column->addWidget(message);
    // Only the destructive choice; closing the dialog (Escape) keeps the mode.
    auto* remove = new QPushButton(QStringLiteral("Delete mode"), confirmation_);
    remove->setAutoDefault(false);
    QPalette p = remove->palette();
    p.setColor(QPalette::ButtonText, resolve(SystemColors::red, palette()));
    remove->setPalette(p);
    column->addWidget(remove, 0, Qt::AlignRight);
    // confirmDelete() has to come before accept(), which runs the finished handler at once; its
    // dismissDelete() must not reach the presenter ahead of the confirmation.
    QObject::connect(remove, &QPushButton::clicked, confirmation_, [this] {
        presenter_.confirmDelete();
        confirmation_->accept();
    });
    // Reached on every way out, with or without a deletion, so that the presenter's request is
    // ended and another confirmation can be opened.
    QObject::connect(confirmation_, &QDialog::finished, this, [this] {
        presenter_.dismissDelete();
        confirmation_ = nullptr;
        scheduleReload();
    });
    confirmation_->open();
}

}  // namespace vantoril::app
