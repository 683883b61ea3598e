/*
 * Shows the vocabulary as a page and passes what the user does to a presenter or to the shared
 * actions. Toolbar, tabs, filter, failure banner and footer are built once and updated by
 * refreshControls; the words or suggestions between them are thrown away and built anew by
 * rebuildContent. Model changes arrive through observers and go through scheduleRefresh, which
 * gathers them into one queued rebuild. Rows pass on the time of a mouse click and report when
 * they are first drawn, so that the second click of a removal can be told apart and ignored.
 */
#include "app/views/vocabulary_page.h"

#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <chrono>
#include <utility>

#include "app/presenters/vocabulary_suggestions.h"
#include "app/views/fix_word_sheet.h"
#include "app/views/flow_layout.h"
#include "app/views/shell_colors.h"
#include "app/views/vant_card.h"
#include "app/views/vocabulary_entry_editor.h"
#include "app/views/vocabulary_style.h"
#include "app/views/qt_text.h"
#include "app/vocabulary/vocabulary_model.h"

namespace vantoril::app {

namespace {

// Used for the glyphs of message rows and of the footer. The style sheets below spell the same
// colour as #ff9500 or rgba(255,149,0,26), so a change here has to be made there too.
const QColor kOrange(255, 149, 0);

// Symbol characters of the page's own small controls.
namespace PageSymbol {
const QString warning = QStringLiteral("\u26A0");
const QString lock = QStringLiteral("\U0001F512");
const QString pencil = QStringLiteral("\u270E");
const QString trash = QStringLiteral("\u2715");
const QString book = QStringLiteral("\U0001F4D6");
}  // namespace PageSymbol

// The font is derived from the parent's, so the parent must exist and have its font before the
// label is made. Text wraps by default; a caller that needs one line turns that off. Secondary
// text takes the palette's placeholder colour and so follows the colour scheme.
QLabel* vocabularyLabel(const QString& text, const FontSpec& spec, QWidget* parent, bool secondary = false) {
    auto* label = new QLabel(text, parent);
    label->setFont(toQFont(spec, parent->font()));
    label->setWordWrap(true);
    if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// `inset` is a left margin in pixels that lets the line start under the text of a row instead of
// at the card's edge; 0 draws it across the full width.
QFrame* vocabularyDivider(QWidget* parent, int inset) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setContentsMargins(inset, 0, 0, 0);
    line->setStyleSheet(QStringLiteral("color: rgba(128,128,128,50);"));
    return line;
}

// The object name doubles as the style sheet's selector, which keeps the background off the frames
// inside the banner. Renaming the banner later would lose its look. The alpha of 26 out of 255 is
// about a tenth.
QFrame* vocabularyBannerFrame(QWidget* parent, const char* name) {
    auto* banner = new QFrame(parent);
    banner->setObjectName(QString::fromLatin1(name));
    banner->setStyleSheet(QStringLiteral("QFrame#%1 { background: rgba(255,149,0,26); border-radius: 10px; }")
                              .arg(QString::fromLatin1(name)));
    return banner;
}

// The line shown when the filter matches nothing.
QLabel* vocabularyNoResults(const std::string& filter, QWidget* parent) {
    auto* none = vocabularyLabel(QStringLiteral("No Results for \u201C%1\u201D").arg(toQString(filter)), AppFont::body,
                                 parent, true);
    none->setObjectName(QStringLiteral("noResults"));
    none->setAlignment(Qt::AlignCenter);
    none->setContentsMargins(0, 12, 0, 12);
    return none;
}

// A message line of the page: a glyph, a headline (named "<headlineName>"
// for tests) over a detail, then its buttons in the order added. Each button
// runs its action and then `after` (the page's refresh).
class VocabularyMessageRow {
public:
    // A helper that lives on the caller's stack while it fills `box`. The widgets belong to the
    // box and the connections hold copies of the callbacks, so the helper can go out of scope once
    // the row is built. The text column takes the spare width, which pushes the buttons to the
    // right.
    VocabularyMessageRow(QWidget* box, const char* glyph, const QMargins& margins, const QString& headline,
                         const char* headlineName, std::function<void()> after)
        : box_(box), row_(new QHBoxLayout(box)), texts_(new QVBoxLayout), after_(std::move(after)) {
        row_->setContentsMargins(margins);
        row_->setSpacing(12);
        row_->addWidget(new VocabularyGlyph(glyph, kOrange, box));
        texts_->setSpacing(3);
        auto* heading = vocabularyLabel(headline, AppFont::body, box);
        heading->setObjectName(QString::fromLatin1(headlineName));
        texts_->addWidget(heading);
        row_->addLayout(texts_, 1);
    }

    // Goes below the headline and any earlier detail. The label is returned so that the caller can
    // name it.
    QLabel* addDetail(const QString& text, const FontSpec& spec) {
        auto* detail = vocabularyLabel(text, spec, box_, true);
        texts_->addWidget(detail);
        return detail;
    }

    QPushButton* addButton(const QString& text, const QString& name, std::function<void()> run) {
        auto* button = new QPushButton(text, box_);
        button->setObjectName(name);
        // `after` is copied because the helper is gone by the time of a click. The action runs
        // first, so that the refresh reads the state it has just changed.
        QObject::connect(button, &QPushButton::clicked, box_, [run = std::move(run), after = after_] {
            run();
            after();
        });
        row_->addWidget(button);
        return button;
    }

private:
    QWidget* box_;
    QHBoxLayout* row_;
    QVBoxLayout* texts_;
    std::function<void()> after_;
};

// A tool button that tells, while its clicked signal runs, when the mouse
// click that pressed it began: the window system's time of the press (the
// second press of a double click too), not the time a handler got to it.
// Pressed by the keyboard or an assistive tool it tells no time.
class ClickTimedButton : public QToolButton {
public:
    using QToolButton::QToolButton;

    // Outside the handling of a mouse release this is empty, even if an earlier press left a time
    // behind. A click by keyboard therefore cannot pick up the time of an old mouse press.
    std::optional<quint64> clickTime() const { return clicking_ ? pressTime_ : std::nullopt; }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        // Stored before the base class handles the press, so the time is there for whatever the
        // press sets off.
        pressTime_ = event->timestamp();
        QToolButton::mousePressEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // The base class emits clicked from inside its release handler, so the flag has to be up
        // around that call.
        clicking_ = true;
        // A clicked handler may lead to this button being destroyed. The guarded pointer turns
        // null in that case, and the flag of a dead object is not written.
        QPointer<ClickTimedButton> alive(this);
        QToolButton::mouseReleaseEvent(event);
        if (alive) clicking_ = false;
    }

private:
    std::optional<quint64> pressTime_;
    bool clicking_ = false;
};

// One word of the table: term, heard-as chips, scope pill, uses, source and
// the edit and delete buttons that show while the pointer is over it.
class VocabularyRowWidget : public QFrame {
public:
    // onEdit and onDelete get the time of the mouse click that asked (see
    // ClickTimedButton), none for a menu; onDrawn runs when the row is first
    // drawn.
    VocabularyRowWidget(const core::VocabularyEntry& entry, const QString& scopeLabel, const QColor& accent,
                        std::function<void(std::optional<quint64>)> onEdit,
                        std::function<void(std::optional<quint64>)> onDelete, std::function<void()> onDrawn,
                        QWidget* parent)
        : QFrame(parent), onEdit_(std::move(onEdit)), onDelete_(std::move(onDelete)), onDrawn_(std::move(onDrawn)) {
        // The name is also the selector of the hover background in setHovered; the two have to
        // change together.
        setObjectName(QStringLiteral("row"));
        // Ties the widget to its entry, so a row can be found by the word's identifier and not by
        // its position.
        setProperty("entryID", toQString(entry.id.uuidString()));
        setAttribute(Qt::WA_Hover);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(16, 10, 16, 10);
        row->setSpacing(12);
        auto* term = vocabularyLabel(toQString(entry.term), AppFont::body, this);
        term->setObjectName(QStringLiteral("term"));
        QFont termFont = term->font();
        termFont.setWeight(QFont::Medium);
        term->setFont(termFont);
        // The fixed widths in this row (160, 120, 40, 76 and 58), its side margins of 16 and its
        // spacing of 12 repeat those of the header in buildWordsTable. Heading and cells line up
        // just as long as both places agree.
        term->setFixedWidth(160);
        row->addWidget(term);

        auto* heard = new QWidget(this);
        heard->setObjectName(QStringLiteral("heardAs"));
        // A word without heard-as forms has nothing to be matched against, so the column says that
        // it serves as a hint.
        if (entry.heardAs.empty()) {
            auto* hint = vocabularyLabel(QStringLiteral("Hint only"), AppFont::meta, heard, true);
            auto* layout = new QHBoxLayout(heard);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(hint);
        } else {
            auto* flow = new FlowLayout(heard, 6, 6);
            flow->setContentsMargins(0, 0, 0, 0);
            for (const auto& form : entry.heardAs) {
                auto* chip = vocabularyLabel(toQString(form), AppFont::control, heard);
                // A chip stays on one line; the flow layout moves it to the next line as a whole
                // when the row is narrow.
                chip->setWordWrap(false);
                chip->setObjectName(QStringLiteral("form"));
                chip->setContentsMargins(8, 3, 8, 3);
                chip->setStyleSheet(
                    QStringLiteral("QLabel#form { background: rgba(128,128,128,30); border-radius: 9px; }"));
                flow->addWidget(chip);
            }
        }
        heard->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // The one cell with a stretch factor: it takes the width that the fixed columns leave, as
        // its heading does.
        row->addWidget(heard, 1);

        const bool bundles = entry.scope.kind == core::VocabularyScope::Kind::bundles;
        // A scope limited to certain apps stands out in the accent colour; any other scope is
        // drawn in the muted placeholder colour.
        auto* pill = new StatusPill(scopeLabel, bundles ? accent : palette().color(QPalette::PlaceholderText), this);
        pill->setObjectName(QStringLiteral("scope"));
        // One line in its column, cut at the end; the whole scope is in the tooltip.
        pill->setLineLimit(1);
        pill->setToolTip(scopeLabel);
        auto* scopeCell = new QWidget(this);
        scopeCell->setFixedWidth(120);
        auto* scopeLayout = new QHBoxLayout(scopeCell);
        scopeLayout->setContentsMargins(0, 0, 0, 0);
        // Aligned left, the pill keeps the width of its own text; without an alignment the layout
        // could stretch it across the 120 px cell.
        scopeLayout->addWidget(pill, 0, Qt::AlignLeft);
        row->addWidget(scopeCell);

        auto* uses =
            vocabularyLabel(QLocale().toString(static_cast<qlonglong>(entry.useCount)), AppFont::body, this, true);
        uses->setObjectName(QStringLiteral("uses"));
        uses->setFixedWidth(40);
        uses->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(uses);

        auto* source = new QWidget(this);
        source->setFixedWidth(76);
        auto* sourceLayout = new QHBoxLayout(source);
        sourceLayout->setContentsMargins(0, 0, 0, 0);
        sourceLayout->setSpacing(5);
        auto* dot = new QLabel(source);
        dot->setFixedSize(6, 6);
        // Blue marks an imported word and green a learned one; any other source gets grey.
        const QColor dotColor = entry.source == core::VocabularySource::imported  ? QColor(0, 122, 255)
                                : entry.source == core::VocabularySource::learned ? QColor(52, 199, 89)
                                                                                  : QColor(142, 142, 147);
        dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 3px;").arg(dotColor.name()));
        auto* sourceLabel =
            vocabularyLabel(toQString(VocabularyPagePresenter::sourceLabel(entry.source)), AppFont::meta, source, true);
        sourceLabel->setObjectName(QStringLiteral("source"));
        sourceLayout->addWidget(dot);
        sourceLayout->addWidget(sourceLabel);
        row->addWidget(source);

        auto* actions = new QWidget(this);
        // Two buttons of 26 and a gap of 2 take 54 of these 58 pixels; the stretch in front moves
        // them to the right edge.
        actions->setFixedWidth(58);
        auto* actionsLayout = new QHBoxLayout(actions);
        actionsLayout->setContentsMargins(0, 0, 0, 0);
        actionsLayout->setSpacing(2);
        actionsLayout->addStretch(1);
        auto* edit = action(PageSymbol::pencil, QStringLiteral("Edit word"), QStringLiteral("edit"), actions);
        // The handler asks the button for its click time during the signal, the one moment at
        // which it is available. A click by keyboard passes on an empty time. The callback is
        // copied into the lambda and may be unset.
        QObject::connect(edit, &QToolButton::clicked, actions, [run = onEdit_, edit] {
            if (run) run(edit->clickTime());
        });
        edit_ = edit;
        auto* remove = action(PageSymbol::trash, QStringLiteral("Delete word"), QStringLiteral("delete"), actions);
        QObject::connect(remove, &QToolButton::clicked, actions, [run = onDelete_, remove] {
            if (run) run(remove->clickTime());
        });
        delete_ = remove;
        actionsLayout->addWidget(edit_);
        actionsLayout->addWidget(delete_);
        row->addWidget(actions);
        // Must come after edit_ and delete_ are assigned, since setHovered uses both. It gives the
        // row its resting state with the buttons hidden.
        setHovered(false);
    }

    QToolButton* editButton() const { return edit_; }
    QToolButton* deleteButton() const { return delete_; }

protected:
    void enterEvent(QEnterEvent*) override { setHovered(true); }
    void leaveEvent(QEvent*) override { setHovered(false); }
    void paintEvent(QPaintEvent* event) override {
        QFrame::paintEvent(event);
        // The exchange empties the callback before it is called, so it runs for the first paint
        // and for no later one, even if the call itself causes another paint.
        if (auto drawn = std::exchange(onDrawn_, nullptr)) drawn();
    }
    // A click on the row opens its word; its time is the press's, as the
    // buttons tell theirs.
    void mousePressEvent(QMouseEvent* event) override {
        // The press time is kept for the release, because the click counts from when it began.
        // Other mouse buttons leave it as it was.
        if (event->button() == Qt::LeftButton) pressTime_ = event->timestamp();
        QFrame::mousePressEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // Opening waits for the release and needs the pointer still inside the row, so a press can
        // be called off by dragging away. The edit and delete buttons handle their own mouse
        // events, so a click on them does not open the row as well.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onEdit_)
            onEdit_(pressTime_);
    }
    void contextMenuEvent(QContextMenuEvent* event) override {
        QMenu menu(this);
        QAction* edit = menu.addAction(QStringLiteral("Edit\u2026"));
        QAction* remove = menu.addAction(QStringLiteral("Delete"));
        // exec() blocks until the menu closes and gives null when nothing was chosen, in which
        // case neither test below holds.
        QAction* chosen = menu.exec(event->globalPos());
        // No time is passed for a menu choice, so secondClickOfRemoval does not hold it back.
        if (chosen == edit && onEdit_) onEdit_(std::nullopt);
        if (chosen == remove && onDelete_) onDelete_(std::nullopt);
    }

private:
    static ClickTimedButton* action(const QString& symbol, const QString& help, const QString& name, QWidget* parent) {
        auto* button = new ClickTimedButton(parent);
        button->setObjectName(name);
        button->setText(symbol);
        button->setToolTip(help);
        // The visible text is a bare symbol, so the help text serves as the name for a screen
        // reader.
        button->setAccessibleName(help);
        button->setFixedSize(26, 26);
        button->setAutoRaise(true);
        QSizePolicy policy = button->sizePolicy();
        // A hidden button keeps its place. Without this the layout would close the gap, and the
        // buttons would shift as they appear and disappear with the pointer.
        policy.setRetainSizeWhenHidden(true);
        button->setSizePolicy(policy);
        return button;
    }
    void setHovered(bool hovered) {
        edit_->setVisible(hovered);
        delete_->setVisible(hovered);
        // An empty style sheet takes the background away again when the pointer leaves.
        setStyleSheet(hovered ? QStringLiteral("QFrame#row { background: rgba(128,128,128,13); }") : QString());
    }

    std::function<void(std::optional<quint64>)> onEdit_;
    std::function<void(std::optional<quint64>)> onDelete_;
    std::function<void()> onDrawn_;
    std::optional<quint64> pressTime_;
    QToolButton* edit_;
    QToolButton* delete_;
};

}  // namespace

// The presenter is built from the members of sources_, not from the parameter, which has been
// moved from by then. Members are initialised in the order of their declaration, so sources_ has
// to be declared before presenter_.
VocabularyPage::VocabularyPage(Sources sources, QWidget* parent)
    : QWidget(parent),
      sources_(std::move(sources)),
      presenter_(sources_.model, sources_.actions, sources_.installed, sources_.locale) {
    setObjectName(QStringLiteral("vocabularyPage"));
    setWindowTitle(QStringLiteral("Vocabulary"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    // Toolbar: import, export and add.
    auto* toolbar = new QHBoxLayout;
    toolbar->setContentsMargins(24, 10, 24, 0);
    auto* subtitle =
        vocabularyLabel(QStringLiteral("Stored on this computer \u00B7 the raw transcript is never rewritten"),
                        AppFont::meta, this, true);
    toolbar->addWidget(subtitle, 1);
    subtitle_ = subtitle;
    // While a deleted word can be brought back, its line stands in for the
    // subtitle: up here it shifts no row under the pointer and stays in view
    // however far the list is scrolled.
    removed_ = new UndoBar(QStringLiteral("removed"), QStringLiteral("Put the word back as it was"), this);
    removed_->setObjectName(QStringLiteral("removedWord"));
    toolbar->addWidget(removed_, 1);
    // The restored word has to reappear in the table, so this asks for a full refresh.
    removed_->onUndo = [this] {
        presenter_.undoDelete();
        scheduleRefresh();
    };
    // Giving up the offer changes no row. Updating the controls is enough to hide the bar and
    // bring the subtitle back.
    removed_->onDismiss = [this] {
        presenter_.forgetRemovedWord();
        refreshControls();
    };
    auto* import = new QPushButton(QStringLiteral("Import\u2026"), this);
    import->setObjectName(QStringLiteral("import"));
    import->setToolTip(QStringLiteral("Import a Superwhisper CSV or a Vantoril vocabulary JSON file"));
    export_ = new QToolButton(this);
    export_->setObjectName(QStringLiteral("export"));
    export_->setText(QStringLiteral("Export\u2026"));
    export_->setToolTip(QStringLiteral("Export the vocabulary as CSV or JSON"));
    // The button has no action of its own: a click opens the menu, and the format chosen there
    // starts the export.
    export_->setPopupMode(QToolButton::InstantPopup);
    auto* exportMenu = new QMenu(export_);
    QObject::connect(exportMenu->addAction(QStringLiteral("CSV\u2026")), &QAction::triggered, this,
                     [this] { exportVocabulary(VocabularyFileFormat::csv); });
    QObject::connect(exportMenu->addAction(QStringLiteral("Vantoril JSON\u2026")), &QAction::triggered, this,
                     [this] { exportVocabulary(VocabularyFileFormat::json); });
    export_->setMenu(exportMenu);
    auto* add = new QPushButton(QStringLiteral("Add word"), this);
    add->setObjectName(QStringLiteral("addWord"));
    add->setToolTip(QStringLiteral("Add a word Vantoril should get right"));
    toolbar->addWidget(import);
    toolbar->addWidget(export_);
    toolbar->addWidget(add);
    outer->addLayout(toolbar);
    QObject::connect(import, &QPushButton::clicked, this, [this] { importVocabulary(); });
    // An empty argument opens the editor for a new word.
    QObject::connect(add, &QPushButton::clicked, this, [this] { openEditor(std::nullopt); });

    auto* scroll = new QScrollArea(this);
    // Lets the body follow the width of the view, up to the maximum set below; otherwise it would
    // keep its own size.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* body = new QWidget(scroll);
    body->setMaximumWidth(1120);
    auto* stack = new QVBoxLayout(body);
    stack->setContentsMargins(24, 14, 24, 24);
    stack->setSpacing(20);
    scroll->setWidget(body);

    auto* headline = new QVBoxLayout;
    headline->setSpacing(6);
    headline->addWidget(vocabularyLabel(toQString(VocabularyPagePresenter::kHeadline), AppFont::display, body));
    auto* intro = vocabularyLabel(toQString(VocabularyPagePresenter::kIntro), AppFont::body, body, true);
    intro->setMaximumWidth(720);
    headline->addWidget(intro);
    stack->addLayout(headline);

    auto* controls = new QHBoxLayout;
    controls->setSpacing(12);
    // The tabs get their text, with the counts, from refreshControls.
    wordsTab_ = new QPushButton(body);
    wordsTab_->setObjectName(QStringLiteral("tab.words"));
    suggestionsTab_ = new QPushButton(body);
    suggestionsTab_->setObjectName(QStringLiteral("tab.suggestions"));
    for (auto* tab : {wordsTab_, suggestionsTab_}) {
        // A click on a checkable button toggles it, so clicking the active tab would uncheck it.
        // The refresh that follows sets both tabs from the presenter again and undoes that.
        tab->setCheckable(true);
        tab->setFlat(true);
        controls->addWidget(tab);
    }
    controls->addStretch(1);
    filter_ = new QLineEdit(body);
    filter_->setObjectName(QStringLiteral("filter"));
    filter_->setPlaceholderText(QStringLiteral("Filter words"));
    filter_->setAccessibleName(QStringLiteral("Filter words"));
    filter_->setClearButtonEnabled(true);
    filter_->setFixedWidth(240);
    controls->addWidget(filter_);
    stack->addLayout(controls);
    // The rebuild can run at once here, because the tab buttons lie outside the content it
    // replaces.
    QObject::connect(wordsTab_, &QPushButton::clicked, this, [this] {
        presenter_.setTab(VocabularyTab::words);
        refreshNow();
    });
    QObject::connect(suggestionsTab_, &QPushButton::clicked, this, [this] {
        presenter_.setTab(VocabularyTab::suggestions);
        refreshNow();
    });
    // Several keystrokes handled before the queued call runs cost one rebuild. The field itself is
    // not part of the rebuilt content, so it keeps its focus and cursor while the list changes.
    // The clear button comes through here too.
    QObject::connect(filter_, &QLineEdit::textChanged, this, [this](const QString& text) {
        presenter_.setFilter(text.toStdString());
        scheduleRefresh();
    });

    failure_ = vocabularyBannerFrame(body, "failure");
    auto* failureRow = new QHBoxLayout(failure_);
    failureRow->setContentsMargins(12, 12, 12, 12);
    failureRow->setSpacing(8);
    auto* warning = new QLabel(PageSymbol::warning, failure_);
    warning->setStyleSheet(QStringLiteral("color: #ff9500;"));
    failureText_ = new QLabel(failure_);
    failureText_->setObjectName(QStringLiteral("failureText"));
    failureText_->setWordWrap(true);
    auto* dismiss = new QPushButton(QStringLiteral("Dismiss"), failure_);
    dismiss->setObjectName(QStringLiteral("failure.dismiss"));
    dismiss->setFlat(true);
    failureRow->addWidget(warning);
    failureRow->addWidget(failureText_, 1);
    failureRow->addWidget(dismiss);
    stack->addWidget(failure_);
    // The presenter holds the failure text; clearing it there and updating the controls hides the
    // banner without touching the list.
    QObject::connect(dismiss, &QPushButton::clicked, this, [this] {
        presenter_.setFailure(std::nullopt);
        refreshControls();
    });

    // Holds whichever content is current. It keeps that content's place between the failure banner
    // and the footer while rebuildContent swaps the widget.
    contentLayout_ = new QVBoxLayout;
    contentLayout_->setContentsMargins(0, 0, 0, 0);
    stack->addLayout(contentLayout_);
    stack->addWidget(buildFooter());
    stack->addStretch(1);

    // The observers capture this page, so the destructor has to take them back. They queue a
    // refresh instead of running it, because a model change can come from a click on a widget that
    // the rebuild would remove.
    sources_.model.setEntriesObserver([this] { scheduleRefresh(); });
    sources_.model.setSuggestionsObserver([this] { scheduleRefresh(); });
    sources_.model.setMovingObserver([this] { scheduleRefresh(); });
    // The first build is done directly, so the page is complete when the constructor returns and
    // does not wait for the event loop.
    rebuildContent();
    refreshControls();
}

VocabularyPage::~VocabularyPage() {
    // The model is held from outside and may live longer than the page; an observer left behind
    // would call into a destroyed object.
    sources_.model.setEntriesObserver({});
    sources_.model.setSuggestionsObserver({});
    sources_.model.setMovingObserver({});
    // A fix-a-word request does not outlive the page.
    if (sources_.actions.pendingFixWordEntry()) sources_.actions.clearPendingFixWordEntry();
}

void VocabularyPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The learning switch and the accessibility note depend on state outside the page, so they are
    // read again at each show.
    refreshFooter();
    // A request made while the page was hidden is still waiting; now that the page is visible its
    // sheet can open.
    showPendingFixWord();
}

// Asks for a rebuild once control is back in the event loop. Further calls before then do nothing,
// so three observer calls in a row lead to one rebuild.
void VocabularyPage::scheduleRefresh() {
    if (refreshScheduled_) return;
    refreshScheduled_ = true;
    // Never rebuild from inside a handler of a widget the rebuild removes.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // refreshNow may have run since this call was queued; it lowers the flag, and the
            // queued call then has nothing left to do.
            if (!refreshScheduled_) return;
            refreshNow();
        },
        Qt::QueuedConnection);
}

void VocabularyPage::refreshNow() {
    // Lowered before the work, so that a change reported during the rebuild can queue another one.
    // It also cancels a refresh that is still waiting.
    refreshScheduled_ = false;
    rebuildContent();
    refreshControls();
}

// Brings the widgets that outlive a rebuild in line with the model and the presenter. It leaves
// the list alone, so on its own it is enough for changes that affect no row, such as a dismissed
// message or a finished export.
void VocabularyPage::refreshControls() {
    const auto& model = sources_.model;
    const QLocale locale;
    // Both counts cover the whole model; the filter does not lower them.
    wordsTab_->setText(
        QStringLiteral("Words  %1").arg(locale.toString(static_cast<qlonglong>(model.entries().size()))));
    suggestionsTab_->setText(
        QStringLiteral("Suggestions  %1").arg(locale.toString(static_cast<qlonglong>(model.suggestions().size()))));
    wordsTab_->setChecked(presenter_.tab() == VocabularyTab::words);
    suggestionsTab_->setChecked(presenter_.tab() == VocabularyTab::suggestions);
    // The tab is orange as long as a suggestion is waiting and goes back to its normal colour with
    // the last one.
    suggestionsTab_->setStyleSheet(model.suggestions().empty() ? QString()
                                                               : QStringLiteral("QPushButton { color: #ff9500; }"));
    const auto& failure = presenter_.failure();
    failure_->setVisible(failure.has_value());
    failureText_->setText(failure ? toQString(*failure) : QString());
    export_->setEnabled(presenter_.canExport());
    const bool removed = presenter_.removedWord().has_value();
    // The undo bar and the subtitle share one place in the toolbar, so exactly one of them is made
    // visible.
    removed_->setOffer(removed, toQString(presenter_.removedText()));
    subtitle_->setVisible(!removed);
    refreshFooter();
}

void VocabularyPage::rebuildContent() {
    if (content_) {
        contentLayout_->removeWidget(content_);
        // Deletion waits for the event loop, so the old content is hidden now; otherwise it could
        // still show together with its successor.
        content_->hide();
        // Deferred, because the rebuild can be started from a button inside the old content: the
        // empty state's import button gets here through importVocabulary and refreshNow. Its
        // handler must be able to finish first.
        content_->deleteLater();
    }
    content_ = presenter_.tab() == VocabularyTab::suggestions ? buildSuggestionsList() : buildWordsTab();
    contentLayout_->addWidget(content_);
}

QWidget* VocabularyPage::buildWordsTab() {
    auto* tab = new QWidget(this);
    tab->setObjectName(QStringLiteral("wordsTab"));
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    // The banners stand above the words and come and go independently of each other; when neither
    // applies, the table or the empty state is the first thing in the tab.
    if (auto suggestion = presenter_.bannerSuggestion()) layout->addWidget(buildSuggestionBanner(*suggestion));
    if (presenter_.showsMigration()) layout->addWidget(buildMigrationBanner());
    // Decided by the whole model, not by the filter. A filter that matches nothing still shows the
    // table, with a line that says so.
    layout->addWidget(sources_.model.entries().empty() ? buildEmptyState() : buildWordsTable());
    return tab;
}

QWidget* VocabularyPage::buildEmptyState() {
    auto* card = new QWidget(this);
    card->setObjectName(QStringLiteral("emptyState"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(24, 12, 24, 12);
    layout->setAlignment(Qt::AlignHCenter);
    auto* symbol = new QLabel(PageSymbol::book, card);
    symbol->setAlignment(Qt::AlignCenter);
    layout->addWidget(symbol);
    auto* title = vocabularyLabel(toQString(VocabularyPagePresenter::kEmptyTitle), AppFont::title, card);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto* description =
        vocabularyLabel(toQString(VocabularyPagePresenter::kEmptyDescription), AppFont::body, card, true);
    description->setAlignment(Qt::AlignCenter);
    layout->addWidget(description);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* import = new QPushButton(QStringLiteral("Import Superwhisper CSV\u2026"), card);
    import->setObjectName(QStringLiteral("emptyState.import"));
    import->setDefault(true);
    auto* add = new QPushButton(QStringLiteral("Add word"), card);
    add->setObjectName(QStringLiteral("emptyState.addWord"));
    buttons->addWidget(import);
    buttons->addWidget(add);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    QObject::connect(import, &QPushButton::clicked, this, [this] { importVocabulary(); });
    QObject::connect(add, &QPushButton::clicked, this, [this] { openEditor(std::nullopt); });
    // The card frame is put around the finished content, and the frame is what goes into the
    // layout.
    return new VocabularyCard(card, this);
}

// Stacks a header, the filtered rows with dividers between them and, below the card, a summary
// line. Callbacks in the rows keep their own copies of what they need, because they run long after
// the local list of words is gone.
QWidget* VocabularyPage::buildWordsTable() {
    auto* holder = new QWidget(this);
    auto* outer = new QVBoxLayout(holder);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(8);
    auto* card = new QWidget(holder);
    card->setObjectName(QStringLiteral("wordsTable"));
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);

    auto* header = new QWidget(card);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(16, 8, 16, 8);
    headerRow->setSpacing(12);
    // A width of 0 marks the column that takes the remaining space; the others are fixed. The last
    // column has no heading and reserves the place of the row buttons.
    const struct {
        const char* text;
        int width;
        Qt::Alignment alignment;
    } columns[] = {{"Term", 160, Qt::AlignLeft}, {"Heard as", 0, Qt::AlignLeft}, {"Scope", 120, Qt::AlignLeft},
                   {"Used", 40, Qt::AlignRight}, {"Source", 76, Qt::AlignLeft},  {"", 58, Qt::AlignCenter}};
    for (const auto& column : columns) {
        auto* cell = vocabularyLabel(QString::fromLatin1(column.text).toUpper(), AppFont::metaEmphasis, header, true);
        cell->setAlignment(column.alignment | Qt::AlignVCenter);
        if (column.width > 0)
            cell->setFixedWidth(column.width);
        else
            cell->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // The stretch factor follows the same rule: 1 for the flexible column and 0 for the fixed
        // ones.
        headerRow->addWidget(cell, column.width > 0 ? 0 : 1);
    }
    rows->addWidget(header);
    rows->addWidget(vocabularyDivider(card, 0));

    const auto words = presenter_.filteredWords();
    if (words.empty()) rows->addWidget(vocabularyNoResults(presenter_.filter(), card));
    const QColor accent = accentColor(sources_.accent, palette());
    // Numbers this generation of rows. If a removal is recorded while rowsBuilt_ is 7, the next
    // table is build 8, and its rows report 8 when they are drawn, which lets the guard tell new
    // rows from the ones that were clicked.
    const std::uint64_t build = ++rowsBuilt_;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // A divider goes in front of every row but the first, so the table does not end with one.
        if (i > 0) rows->addWidget(vocabularyDivider(card, 16));
        // Copied out of the list, since the edit callback captures the whole entry. Deleting needs
        // the identifier alone.
        const core::VocabularyEntry word = words[i];
        // The row gets `build` by value; reading rowsBuilt_ when it is drawn could give the number
        // of a later table. The drawing time is taken at the first paint, not when the row is
        // made.
        rows->addWidget(new VocabularyRowWidget(
            word, toQString(presenter_.scopeLabel(word)), accent,
            [this, word](std::optional<quint64> clickTime) { openFromRow(word, clickTime); },
            [this, id = word.id](std::optional<quint64> clickTime) { deleteFromRow(id, clickTime); },
            [this, build] { removalClicks_.rowsDrawn(build, RemovalClickGuard::Clock::now()); }, card));
    }
    outer->addWidget(new VocabularyCard(card, holder));
    auto* summary = vocabularyLabel(toQString(presenter_.summary()), AppFont::meta, holder, true);
    summary->setObjectName(QStringLiteral("summary"));
    summary->setContentsMargins(4, 0, 4, 0);
    outer->addWidget(summary);
    return holder;
}

// The buttons capture the suggestion by value, because the caller's copy ends when the tab is
// built. Each of them changes the presenter and then queues a refresh through the row's `after`,
// which takes the banner away or replaces it as the presenter decides.
QWidget* VocabularyPage::buildSuggestionBanner(const core::VocabularySuggestion& suggestion) {
    auto* banner = vocabularyBannerFrame(this, "suggestionBanner");
    const auto name = presenter_.suggestionApplicationName(suggestion);
    VocabularyMessageRow row(banner, "sparkles", QMargins(12, 12, 12, 12),
                             toQString(VocabularySuggestionPresentation::headline(suggestion, name)), "headline",
                             [this] { scheduleRefresh(); });
    row.addDetail(toQString(VocabularySuggestionPresentation::prompt(name)), AppFont::control);
    const auto total = sources_.model.suggestions().size();
    // With a single suggestion the banner already shows everything, so the link appears from two
    // upwards.
    if (total >= 2) {
        auto* seeAll = row.addButton(QStringLiteral("See all %1").arg(total), QStringLiteral("banner.seeAll"),
                                     [this] { presenter_.setTab(VocabularyTab::suggestions); });
        seeAll->setFlat(true);
    }
    auto* notNow = row.addButton(QStringLiteral("Not now"), QStringLiteral("banner.notNow"),
                                 [this, suggestion] { presenter_.hideBanner(suggestion); });
    notNow->setToolTip(QStringLiteral("Hide this banner; the suggestion stays in the Suggestions tab"));
    // Adding for one app needs to know which app it was. Without an identifier the button is left
    // out, and adding everywhere remains.
    if (suggestion.bundleIdentifier)
        row.addButton(QStringLiteral("Add in %1").arg(toQString(name.value_or(""))), QStringLiteral("banner.addIn"),
                      [this, suggestion] { presenter_.acceptSuggestion(suggestion, true); });
    auto* everywhere = row.addButton(QStringLiteral("Add everywhere"), QStringLiteral("banner.addEverywhere"),
                                     [this, suggestion] { presenter_.acceptSuggestion(suggestion, false); });
    everywhere->setDefault(true);
    return banner;
}

// True when this click should be ignored as the tail of a removal. A request without a mouse time,
// from the keyboard or a menu, gives false at once. The span passed on is the user's own
// double-click interval from the system settings.
bool VocabularyPage::secondClickOfRemoval(std::optional<quint64> clickTime) const {
    return clickTime && removalClicks_.ignores(*clickTime, RemovalClickGuard::Clock::now(),
                                               std::chrono::milliseconds(QApplication::doubleClickInterval()));
}

// Removing a row moves the next one up under the pointer, and the second click of a double click
// would land on it. Such a click is dropped here before it can delete another word.
void VocabularyPage::deleteFromRow(const base::UUID& id, std::optional<quint64> clickTime) {
    if (secondClickOfRemoval(clickTime)) return;
    // Taken before the deletion, so that the time deleteWord needs is not counted as part of the
    // delay before the handler ran.
    const auto handled = RemovalClickGuard::Clock::now();
    // Recorded when a word was really removed and the mouse did it. rowsBuilt_ still numbers the
    // table that was clicked, because the refresh below is merely queued.
    if (presenter_.deleteWord(id) && clickTime) removalClicks_.removed(*clickTime, handled, rowsBuilt_);
    scheduleRefresh();
}

void VocabularyPage::openFromRow(const core::VocabularyEntry& word, std::optional<quint64> clickTime) {
    // The same test as for deleting: the second click may fall on the row itself or its edit
    // button, and would then open the editor of a word the user did not choose.
    if (secondClickOfRemoval(clickTime)) return;
    openEditor(word);
}

QWidget* VocabularyPage::buildMigrationBanner() {
    const QString title = toQString(presenter_.migrationTitle());
    const bool moving = presenter_.isMoving();
    // Both forms of the offer use this. The refresh right after the start can show the move as
    // running; the callback handed to startMove asks for another one later.
    auto move = [this] {
        presenter_.startMove([this] { scheduleRefresh(); });
        scheduleRefresh();
    };
    // The compact form is a plain link instead of a banner, with no detail text and no button to
    // put the offer off.
    if (presenter_.migrationIsCompact()) {
        auto* link = new QPushButton(title, this);
        link->setObjectName(QStringLiteral("migration.link"));
        link->setFlat(true);
        link->setFont(toQFont(AppFont::control, font()));
        // Disabled during a move, so that a second one cannot be started from here.
        link->setEnabled(!moving);
        QObject::connect(link, &QPushButton::clicked, this, move);
        return link;
    }
    auto* banner = vocabularyBannerFrame(this, "migrationBanner");
    // Both actions refresh the page themselves.
    VocabularyMessageRow row(banner, "square.grid.2x2", QMargins(12, 12, 12, 12), title, "migration.title", [] {});
    row.addDetail(toQString(VocabularyPagePresenter::kMigrationDetail), AppFont::control);
    row.addButton(QStringLiteral("Not now"), QStringLiteral("migration.notNow"), [this] {
        // The dismissal goes straight to the shared actions and not through the presenter; the
        // queued refresh then asks the presenter again whether to show the offer.
        sources_.actions.dismissRuleAliasMigration();
        scheduleRefresh();
    });
    auto* moveButton = row.addButton(QStringLiteral("Move"), QStringLiteral("migration.move"), move);
    moveButton->setDefault(true);
    moveButton->setEnabled(!moving);
    return banner;
}

// Ends in one of three ways: a text when there are no suggestions at all, a no-results line when
// the filter hides them all, or the rows. The first test uses the unfiltered list, so that an
// active filter is not mistaken for an empty list.
QWidget* VocabularyPage::buildSuggestionsList() {
    auto* card = new QWidget(this);
    card->setObjectName(QStringLiteral("suggestionsList"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    const auto& all = sources_.model.suggestions();
    if (all.empty()) {
        auto* empty = new QWidget(card);
        empty->setObjectName(QStringLiteral("noSuggestions"));
        auto* column = new QVBoxLayout(empty);
        column->setContentsMargins(24, 12, 24, 12);
        auto* title = vocabularyLabel(toQString(VocabularySuggestionPresentation::kEmptyTitle), AppFont::title, empty);
        title->setAlignment(Qt::AlignCenter);
        auto* description = vocabularyLabel(
            toQString(sources_.actions.learnFromEdits() ? VocabularySuggestionPresentation::kEmptyLearning
                                                        : VocabularySuggestionPresentation::kEmptyNotLearning),
            AppFont::body, empty, true);
        description->setObjectName(QStringLiteral("noSuggestions.description"));
        description->setAlignment(Qt::AlignCenter);
        column->addWidget(title);
        column->addWidget(description);
        layout->addWidget(empty);
        return new VocabularyCard(card, this);
    }
    // Filtering uses the page's locale, the one the presenter was given as well.
    const auto shown = VocabularySuggestionPresentation::filtered(all, presenter_.filter(), sources_.locale);
    if (shown.empty()) {
        layout->addWidget(vocabularyNoResults(presenter_.filter(), card));
        return new VocabularyCard(card, this);
    }
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (i > 0) layout->addWidget(vocabularyDivider(card, 54));
        layout->addWidget(buildSuggestionRow(shown[i]));
    }
    return new VocabularyCard(card, this);
}

// One suggestion with its actions both as buttons and as a context menu. The two ways have to
// offer the same choices under the same conditions, so a change to one belongs in the other too.
QWidget* VocabularyPage::buildSuggestionRow(const core::VocabularySuggestion& suggestion) {
    auto* rowWidget = new QWidget(this);
    rowWidget->setObjectName(QStringLiteral("suggestionRow"));
    const auto name = presenter_.suggestionApplicationName(suggestion);
    VocabularyMessageRow row(rowWidget, "sparkles", QMargins(16, 10, 16, 10),
                             toQString(VocabularySuggestionPresentation::headline(suggestion, name)), "headline",
                             [this] { scheduleRefresh(); });
    // The current time is read once, when the row is built; wording that depends on it changes
    // with the next rebuild and not by itself.
    auto* detail = row.addDetail(toQString(VocabularySuggestionPresentation::detail(
                                     suggestion, std::chrono::system_clock::now(), sources_.locale)),
                                 AppFont::meta);
    detail->setObjectName(QStringLiteral("detail"));
    // Captures the local row by reference, so it may be used within this function but not kept for
    // later.
    auto add = [&](const QString& text, const char* objectName, const QString& help, std::function<void()> run) {
        auto* button = row.addButton(text, QString::fromLatin1(objectName), std::move(run));
        button->setToolTip(help);
        return button;
    };
    auto* here =
        add(QStringLiteral("Add here"), "addHere", QStringLiteral("Use this word only in the app where you fixed it"),
            [this, suggestion] { presenter_.acceptSuggestion(suggestion, true); });
    // Unlike in the banner, the button stays in place and is disabled when the app is unknown, so
    // the buttons of all rows line up.
    here->setEnabled(suggestion.bundleIdentifier.has_value());
    add(QStringLiteral("Add everywhere"), "addEverywhere", QStringLiteral("Use this word in every app"),
        [this, suggestion] { presenter_.acceptSuggestion(suggestion, false); });
    add(QStringLiteral("Dismiss"), "dismiss", QStringLiteral("Stop suggesting this change"),
        [this, suggestion] { presenter_.dismissSuggestion(suggestion); });
    rowWidget->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(rowWidget, &QWidget::customContextMenuRequested, this, [this, rowWidget, suggestion](QPoint at) {
        QMenu menu(rowWidget);
        QAction* hereAction = menu.addAction(QStringLiteral("Add here"));
        hereAction->setEnabled(suggestion.bundleIdentifier.has_value());
        QAction* everywhereAction = menu.addAction(QStringLiteral("Add everywhere"));
        QAction* dismissAction = menu.addAction(QStringLiteral("Dismiss"));
        QAction* chosen = menu.exec(rowWidget->mapToGlobal(at));
        if (chosen == hereAction) presenter_.acceptSuggestion(suggestion, true);
        if (chosen == everywhereAction) presenter_.acceptSuggestion(suggestion, false);
        if (chosen == dismissAction) presenter_.dismissSuggestion(suggestion);
        // The menu does not go through the row helper, which would refresh after a button, so it
        // has to ask for the refresh itself. Closing the menu without a choice changes nothing and
        // skips it.
        if (chosen) scheduleRefresh();
    });
    return rowWidget;
}

// Called once from the constructor. The parts that change later are kept in learnSwitch_ and
// accessibilityNote_ for refreshFooter; the rest is fixed text.
QWidget* VocabularyPage::buildFooter() {
    auto* footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("usageFooter"));
    auto* layout = new QVBoxLayout(footer);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* header = vocabularyLabel(QStringLiteral("How a word is used").toUpper(), AppFont::metaEmphasis, footer, true);
    header->setContentsMargins(4, 0, 4, 0);
    layout->addWidget(header);

    // Builds one entry of the footer. With a number it starts with a circled digit, without one
    // with a glyph. `trailing` goes to the right end and `below` under the texts; both may be
    // null, and the layouts take them over into the new widget.
    auto item = [](QWidget* parent, std::optional<int> number, const QString& title, const QString& detail,
                   QWidget* trailing, QWidget* below) {
        auto* widget = new QWidget(parent);
        auto* row = new QHBoxLayout(widget);
        row->setContentsMargins(16, 12, 16, 12);
        row->setSpacing(12);
        row->setAlignment(Qt::AlignTop);
        if (number) {
            auto* circle = new QLabel(QLocale().toString(*number), widget);
            circle->setFixedSize(26, 26);
            circle->setAlignment(Qt::AlignCenter);
            // The radius of 13 is half of the 26 px side, which makes the square a circle.
            circle->setStyleSheet(QStringLiteral("background: rgba(128,128,128,20); border-radius: 13px;"));
            row->addWidget(circle, 0, Qt::AlignTop);
        } else {
            row->addWidget(new VocabularyGlyph("sparkles", kOrange, widget), 0, Qt::AlignTop);
        }
        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        auto* heading = vocabularyLabel(title, AppFont::body, widget);
        QFont headingFont = heading->font();
        headingFont.setWeight(QFont::Medium);
        heading->setFont(headingFont);
        texts->addWidget(heading);
        texts->addWidget(vocabularyLabel(detail, AppFont::control, widget, true));
        if (below) texts->addWidget(below);
        row->addLayout(texts, 1);
        if (trailing) row->addWidget(trailing, 0, Qt::AlignTop);
        return widget;
    };

    auto* first = new QWidget(footer);
    auto* firstLayout = new QVBoxLayout(first);
    firstLayout->setContentsMargins(0, 0, 0, 0);
    firstLayout->setSpacing(0);
    firstLayout->addWidget(
        item(first, 1, QStringLiteral("On this computer, after transcription"),
             QStringLiteral("Exact phrase matches are rewritten in the shown text. The raw transcript "
                            "stays raw. No latency, every model."),
             nullptr, nullptr));
    // 54 is where the texts begin: a margin of 16, the circle of 26 and a spacing of 12.
    firstLayout->addWidget(vocabularyDivider(first, 54));
    firstLayout->addWidget(
        item(first, 2, QStringLiteral("Hints for cloud models"),
             QStringLiteral("Sent as keywords only when you explicitly pick an OpenAI model. Never for "
                            "local routes, never as a fallback."),
             nullptr, nullptr));
    layout->addWidget(new VocabularyCard(first, footer));

    auto* second = new QWidget(footer);
    auto* secondLayout = new QVBoxLayout(second);
    secondLayout->setContentsMargins(0, 0, 0, 0);
    learnSwitch_ = new QCheckBox(second);
    learnSwitch_->setObjectName(QStringLiteral("learnFromEdits"));
    learnSwitch_->setAccessibleName(QStringLiteral("Suggest words from my edits"));
    QObject::connect(learnSwitch_, &QCheckBox::toggled, this, [this](bool on) {
        // toggled also fires when code changes the box. Comparing with the stored setting means
        // that a change which brings nothing new is not written back.
        if (on == sources_.actions.learnFromEdits()) return;
        sources_.actions.setLearnFromEdits(on);
        // Reads the setting back after writing it, so the box shows what was really stored, and
        // updates the note, which may depend on it.
        refreshFooter();
    });
    accessibilityNote_ = new QWidget(second);
    accessibilityNote_->setObjectName(QStringLiteral("accessibilityNote"));
    auto* note = new QHBoxLayout(accessibilityNote_);
    note->setContentsMargins(0, 0, 0, 0);
    note->setSpacing(8);
    auto* noteText =
        new QLabel(PageSymbol::lock + QStringLiteral(" Needs the accessibility bus (AT-SPI) to read the target field."),
                   accessibilityNote_);
    noteText->setForegroundRole(QPalette::PlaceholderText);
    auto* open = new QPushButton(QStringLiteral("Open Privacy settings"), accessibilityNote_);
    open->setObjectName(QStringLiteral("openPrivacy"));
    open->setFlat(true);
    QObject::connect(open, &QPushButton::clicked, this, [this] { sources_.actions.openPrivacySettings(); });
    note->addWidget(noteText);
    note->addWidget(open);
    note->addStretch(1);
    secondLayout->addWidget(item(
        second, std::nullopt, QStringLiteral("Suggest words from my edits"),
        QStringLiteral("When you fix a word in the target field within 60 s of inserting, Vantoril reads that field "
                       "once, on device, and compares the two texts. The field's text is discarded after the "
                       "comparison. Only the proposed word pair and the app it came from are kept on this computer; "
                       "dismissing a suggestion keeps a fingerprint of the pair so it is not proposed again. Nothing "
                       "is added to your vocabulary without you."),
        learnSwitch_, accessibilityNote_));
    layout->addWidget(new VocabularyCard(second, footer));
    return footer;
}

void VocabularyPage::refreshFooter() {
    // Without a footer there is nothing to update.
    if (!learnSwitch_) return;
    // Blocks the signals until the function returns, so setChecked below does not run the toggled
    // handler and pass for a decision of the user.
    const QSignalBlocker blocker(learnSwitch_);
    learnSwitch_->setChecked(sources_.actions.learnFromEdits());
    learnSwitch_->setEnabled(presenter_.learnFromEditsEnabled());
    accessibilityNote_->setVisible(presenter_.showsAccessibilityNote());
}

void VocabularyPage::openEditor(std::optional<core::VocabularyEntry> word) {
    // Closing the open editor finishes it, which clears editor_ through its
    // own connection; so it is taken first.
    if (VocabularyEntryEditor* previous = std::exchange(editor_, nullptr)) {
        // close() runs the finished handler of the old editor. editor_ is null by now, so the
        // handler's comparison fails and leaves it alone. The second request to delete is
        // harmless, since Qt deletes the object once.
        previous->close();
        previous->deleteLater();
    }
    // Kept for the save callback, which runs when `word` has long gone out of scope; it tells the
    // presenter whether to add an entry or change one.
    const bool isNew = !word.has_value();
    auto apps = presenter_.editorApps(word ? &*word : nullptr);
    // The editor gets the entries as they are now, and saving comes back through the callback into
    // this page's presenter, not directly to the model.
    auto presenter = std::make_unique<VocabularyEntryEditorPresenter>(
        word, sources_.model.entries(), std::move(apps),
        [this, isNew](const core::VocabularyEntry& entry) { presenter_.saveFromEditor(isNew, entry); });
    editor_ = new VocabularyEntryEditor(std::move(presenter), this);
    VocabularyEntryEditor* opened = editor_;
    QObject::connect(opened, &QDialog::finished, this, [this, opened] {
        // finished comes after saving as well as after cancelling. The comparison keeps a late
        // signal of an earlier editor from clearing the pointer to a newer one.
        if (editor_ == opened) editor_ = nullptr;
        opened->deleteLater();
        scheduleRefresh();
    });
    // open() shows the dialog modally for its window and returns at once; the outcome arrives
    // through the connections above.
    opened->open();
}

void VocabularyPage::showPendingFixWord() {
    const auto& pending = sources_.actions.pendingFixWordEntry();
    // The request stays pending until its sheet closes. If the page is hidden and shown again
    // meanwhile, the test of fixSheet_ is what stops a second sheet for the same request. A hidden
    // page leaves the request for its next show.
    if (!pending || fixSheet_ || !isVisible()) return;
    auto presenter =
        std::make_unique<FixWordPresenter>(*pending, sources_.model, sources_.actions.rules(), sources_.installed,
                                           [this](const std::string& text) { sources_.actions.showNotice(text); });
    fixSheet_ = new FixWordSheet(std::move(presenter), this);
    FixWordSheet* opened = fixSheet_;
    QObject::connect(opened, &QDialog::finished, this, [this, opened] {
        // The pointer is cleared first, so the page counts as having no sheet when the request is
        // ended and the refresh is queued.
        if (fixSheet_ == opened) fixSheet_ = nullptr;
        opened->deleteLater();
        // Closing the sheet ends the request.
        if (sources_.actions.pendingFixWordEntry()) sources_.actions.clearPendingFixWordEntry();
        scheduleRefresh();
    });
    opened->open();
}

void VocabularyPage::importVocabulary() {
    // The file chooser is passed in from outside. If none was given the command does nothing, and
    // a cancelled dialog likewise leaves the page as it is.
    if (!sources_.chooseImportFile) return;
    auto path = sources_.chooseImportFile();
    if (!path) return;
    presenter_.importFile(*path);
    // An import can change the words as well as the failure message, so both the list and the
    // controls are brought up to date.
    refreshNow();
}

void VocabularyPage::exportVocabulary(VocabularyFileFormat format) {
    if (!sources_.chooseExportFile) return;
    auto path = sources_.chooseExportFile(format);
    if (!path) return;
    presenter_.exportFile(*path, format);
    // The list need not be rebuilt after an export. The controls include the failure banner, which
    // is where a message from the presenter would show.
    refreshControls();
}

}  // namespace vantoril::app
