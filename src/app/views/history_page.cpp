/*
 * Joins a searchable list of history entries to a detail pane. Search text, row choices and menu
 * commands go to the presenter; the model's two observers call refreshRows() and
 * refreshSelection(), which bring the list, the undo bar and the panes back into line with it. The
 * row model holds pointers to entries, not copies, so it has to be reloaded after the entries
 * change. While the page itself moves the list's current row, syncing_ is set so that the move is
 * not taken for the user's choice.
 */
#include "app/views/history_page.h"
#include "app/views/qt_text.h"
#include "app/views/theme_icon.h"

#include <QAbstractListModel>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QMenu>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <chrono>

namespace vantoril::app {
namespace {

// At most two lines of the transcript in a row.
QString firstLines(const std::string& value) {
    // The limit of 240 covers both lines and the break between them: a single line of 300
    // characters is shown as its first 240 plus an ellipsis, 241 in all.
    QString all = QString::fromStdString(value);
    QStringList lines = all.split('\n');
    QString shown = lines.mid(0, 2).join('\n');
    if (shown.size() > 240) shown = shown.left(240) + QChar(0x2026);
    return shown;
}

// A row's badge: the theme's icon, or its glyph where the theme has none.
QIcon badgeIcon(const HistoryBadge& badge) {
    QString glyph;
    // There is no default case: a kind not listed here would leave the glyph empty and depend on
    // the theme's icon.
    switch (badge.kind) {
        case HistoryBadge::Kind::reviewInProgress: glyph = QStringLiteral("\u21BB"); break;
        case HistoryBadge::Kind::reviewImproved: glyph = QStringLiteral("\u2713"); break;
        case HistoryBadge::Kind::lowConfidence: glyph = QStringLiteral("\u26A0"); break;
    }
    return themeIcon(toQString(badge.iconName), glyph, QGuiApplication::palette().color(QPalette::Text));
}

}  // namespace

// The rows the search leaves, as a list model for the list view. Rows are
// made on demand, so a long history costs nothing until it is scrolled.
// Rows as wide as the list, never wider: a long transcript line is cut with
// an ellipsis instead of making the list scroll sideways.
class ListWideRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The width of 1 keeps the text's length out of the list's content width; the height still
    // comes from the base class, which measures the text.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return {1, QStyledItemDelegate::sizeHint(option, index).height()};
    }
};

// The pointers in rows_ are good only until the entries change, so reload() must run before the
// view next asks for data.
class HistoryRowsModel : public QAbstractListModel {
public:
    explicit HistoryRowsModel(const HistoryPagePresenter& presenter) : presenter_(presenter) {}

    void reload() {
        // The reset makes the view drop its current row and selection, which is why refreshRows()
        // ends by restoring them. The time is taken once here, so that all rows are described
        // relative to the same moment until the next reload.
        beginResetModel();
        rows_ = presenter_.filtered();
        now_ = std::chrono::system_clock::now();
        endResetModel();
    }
    const HistoryEntry* entryAt(int row) const {
        // An invalid index has row -1 and gives null here, so callers can pass a row on without
        // checking it first.
        return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[static_cast<std::size_t>(row)] : nullptr;
    }
    // Returns -1 for an entry the search has filtered out, even if that entry still exists.
    int rowOf(const base::UUID& id) const {
        for (std::size_t i = 0; i < rows_.size(); ++i)
            if (rows_[i]->id == id) return static_cast<int>(i);
        return -1;
    }

    int rowCount(const QModelIndex& parent = {}) const override {
        // A valid parent is a row, and rows in a flat list have no children.
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        const HistoryEntry* entry = entryAt(index.row());
        if (!entry) return {};
        // The view asks for many roles, such as font and alignment, for each row it paints.
        // Turning those away first avoids building a presentation that would not be used.
        if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::DecorationRole &&
            role != Qt::AccessibleDescriptionRole)
            return {};
        HistoryRowPresentation row = presenter_.row(*entry, now_);
        // Only the first badge fits as the row's icon; the tooltip and the accessible description
        // list every badge, one to a line.
        if (role == Qt::DecorationRole)
            return row.badges.empty() ? QVariant() : QVariant(badgeIcon(row.badges.front()));
        if (role == Qt::ToolTipRole || role == Qt::AccessibleDescriptionRole) {
            QStringList tips;
            for (const HistoryBadge& badge : row.badges) tips << toQString(badge.tooltip);
            return tips.isEmpty() ? QVariant() : QVariant(tips.join('\n'));
        }
        // The row's last line has three parts when the application is known, and two, languages
        // and duration, when it is not.
        QStringList meta;
        if (row.applicationName) meta << QString::fromStdString(*row.applicationName);
        meta << QString::fromStdString(row.languages) << QString::fromStdString(row.duration);
        return QString::fromStdString(row.modeLabel) + "  \u00B7  " + QString::fromStdString(row.timestamp) + "\n" +
               firstLines(row.text) + "\n" + meta.join("   ");
    }

private:
    const HistoryPagePresenter& presenter_;
    std::vector<const HistoryEntry*> rows_;
    base::Date now_;
};

// rows_ keeps a reference to presenter_, which therefore has to be constructed first. The order of
// declaration in the class decides that, not the order of this list.
HistoryPage::HistoryPage(HistoryModel& model, HistoryActions& actions, const LocaleFormatting& formatting,
                         QWidget* parent)
    : QWidget(parent),
      model_(model),
      presenter_(model, actions, formatting),
      rows_(std::make_unique<HistoryRowsModel>(presenter_)),
      search_(new QLineEdit(this)),
      list_(new QListView(this)),
      clearAll_(new QPushButton(toQString(HistoryPagePresenter::kClearAll), this)),
      subtitle_(new QLabel(this)),
      panes_(new QStackedWidget(this)),
      detail_(new HistoryDetailView(actions, formatting, this)) {
    search_->setPlaceholderText(toQString(HistoryPagePresenter::kSearchPlaceholder));
    search_->setClearButtonEnabled(true);
    list_->setModel(rows_.get());
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    // Every row has the same three lines: measuring one row is enough, so a
    // long history opens without laying out each of its rows.
    list_->setUniformItemSizes(true);
    list_->setItemDelegate(new ListWideRowDelegate(list_));
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setTextElideMode(Qt::ElideRight);
    clearAll_->setToolTip(toQString(HistoryPagePresenter::kClearAllTooltip));

    auto* listPane = new QWidget(this);
    auto* listColumn = new QVBoxLayout(listPane);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->addWidget(search_);
    listColumn->addWidget(list_, 1);
    listPane->setMinimumWidth(260);

    auto* empty = new QWidget(this);
    auto* emptyColumn = new QVBoxLayout(empty);
    auto* emptyIcon = new QLabel(empty);
    emptyIcon->setPixmap(QIcon::fromTheme("format-text-blockquote").pixmap(32, 32));
    emptyTitle_ = new QLabel(empty);
    emptyText_ = new QLabel(empty);
    emptyColumn->addStretch();
    for (QLabel* label : {emptyIcon, emptyTitle_, emptyText_}) emptyColumn->addWidget(label, 0, Qt::AlignHCenter);
    emptyColumn->addStretch();
    // The order matters: refreshSelection() shows the empty state as index 0 and the detail pane
    // as index 1.
    panes_->addWidget(empty);
    panes_->addWidget(detail_);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->addWidget(listPane);
    splitter->addWidget(panes_);
    // Index 1 is the right-hand side, so extra window width goes to the detail and the list keeps
    // its size.
    splitter->setStretchFactor(1, 1);

    auto* top = new QHBoxLayout;
    auto* title = new QLabel(toQString(HistoryPagePresenter::kTitle), this);
    QFont titleFont = title->font();
    titleFont.setBold(true);
    title->setFont(titleFont);
    top->addWidget(title);
    top->addWidget(subtitle_, 1);
    top->addWidget(clearAll_);
    // While a cleared history can be put back, the offer stands under the
    // title, where the Clear all click was.
    cleared_ = new UndoBar(QStringLiteral("cleared"), QStringLiteral("Put every cleared transcript back"), this);
    // Both handlers change the presenter first and then refresh, because refreshRows() reads
    // clearedText() again to decide whether the bar stays.
    cleared_->onUndo = [this] {
        presenter_.undoClear();
        refreshRows();
    };
    cleared_->onDismiss = [this] {
        presenter_.forgetClear();
        refreshRows();
    };
    auto* page = new QVBoxLayout(this);
    page->addLayout(top);
    page->addWidget(cleared_);
    page->addWidget(splitter, 1);

    connect(search_, &QLineEdit::textChanged, this, [this](const QString& query) {
        presenter_.setQuery(query.toStdString());
        refreshRows();
    });
    // setModel() gives the view a new selection model, so this connection has to come after it. An
    // invalid current index finds no entry and leaves the presenter's selection alone.
    connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
        if (syncing_) return;
        if (const HistoryEntry* entry = rows_->entryAt(current.row())) presenter_.select(entry->id);
    });
    connect(list_, &QListView::customContextMenuRequested, this, &HistoryPage::showMenu);
    connect(clearAll_, &QPushButton::clicked, this, [this] { presenter_.clearAll(); });
    model_.setEntriesObserver([this] { refreshRows(); });
    model_.setSelectionObserver([this] { refreshSelection(); });
    // Comes last because it uses the list, the labels and the panes built above.
    refresh();
}

// The observers capture this page, so they are removed before it goes; a later change in the model
// would otherwise call into a destroyed object.
HistoryPage::~HistoryPage() {
    model_.setEntriesObserver({});
    model_.setSelectionObserver({});
}

void HistoryPage::refresh() {
    subtitle_->setText(QString::fromStdString(presenter_.subtitle()));
    refreshRows();
    detail_->refreshRetry();
}

void HistoryPage::refreshRows() {
    // A change of current row during the reset must not reach presenter_.select().
    syncing_ = true;
    rows_->reload();
    syncing_ = false;
    clearAll_->setEnabled(presenter_.canClearAll());
    const std::string cleared = presenter_.clearedText();
    // An empty text means there is nothing to put back, and withdraws the offer.
    cleared_->setOffer(!cleared.empty(), toQString(cleared));
    const HistoryPagePresenter::EmptyState empty = presenter_.emptyState();
    emptyTitle_->setText(toQString(empty.title));
    emptyText_->setText(toQString(empty.description));
    refreshSelection();
}

void HistoryPage::refreshSelection() {
    const HistoryEntry* selected = presenter_.selected();
    syncing_ = true;
    // The selected entry may be hidden by the search. If B is selected and the rows are A and C,
    // the result is -1: the list shows no selection, but the detail pane still shows B.
    int row = selected ? rows_->rowOf(selected->id) : -1;
    if (row >= 0) {
        list_->setCurrentIndex(rows_->index(row));
    } else {
        // Unlike clearSelection(), clear() also drops the current index, so clicking the same row
        // again counts as a change and selects it.
        list_->selectionModel()->clear();
    }
    syncing_ = false;
    if (selected) {
        detail_->setEntry(*selected);
        panes_->setCurrentIndex(1);
    } else {
        panes_->setCurrentIndex(0);
    }
}

void HistoryPage::copyRow(int row) {
    const HistoryEntry* entry = rows_->entryAt(row);
    // An entry without text leaves the clipboard's contents untouched.
    if (!entry || entry->text.empty()) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(entry->text));
}

void HistoryPage::fixWordInRow(int row) {
    if (const HistoryEntry* entry = rows_->entryAt(row)) presenter_.fixWord(*entry);
}

void HistoryPage::deleteRow(int row) {
    if (const HistoryEntry* entry = rows_->entryAt(row)) {
        HistoryEntry doomed = *entry;  // the list changes under the call
        presenter_.deleteEntry(doomed);
    }
}

void HistoryPage::showMenu(const QPoint& position) {
    // A click below the last row gives row -1, hence no entry and no menu.
    int row = list_->indexAt(position).row();
    const HistoryEntry* entry = rows_->entryAt(row);
    if (!entry) return;
    HistoryRowPresentation presentation = presenter_.row(*entry, std::chrono::system_clock::now());
    QMenu menu(this);
    // The actions hold the row number, not the entry pointer: exec() runs an event loop in which
    // the rows may be reloaded, so each action looks its entry up when chosen.
    menu.addAction("Copy", this, [this, row] { copyRow(row); })->setEnabled(presentation.canCopy);
    menu.addAction(QString::fromUtf8("Fix a word\u2026"), this, [this, row] { fixWordInRow(row); })
        ->setEnabled(presentation.canFixWord);
    menu.addAction("Delete", this, [this, row] { deleteRow(row); });
    // The position is relative to the viewport, not to the list's frame. exec() returns only once
    // the menu has closed, so the menu can live on the stack.
    menu.exec(list_->viewport()->mapToGlobal(position));
}

}  // namespace vantoril::app
