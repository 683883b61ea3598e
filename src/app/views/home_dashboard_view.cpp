/*
 * Draws the statistics tiles and the recent dictations from one snapshot, which refresh() takes
 * from the presenter and hands to the labels, the tiles and rebuildRows(). The minute timer, a
 * history change and a changed failure all end in refresh(), so there is a single path to the
 * screen. Tiles are created once and refilled, while rows are replaced as a whole when their
 * content differs. Each row keeps its own copy of its texts and entry, and its buttons, menu and
 * clicks call the same few methods, which pass the work on to RecentDictationActions or the
 * revealer.
 */
#include "app/views/home_dashboard_view.h"

#include <QFontMetrics>
#include <QResizeEvent>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>

#include "app/views/history_detail_view.h"
#include "app/views/qt_text.h"
#include "app/views/theme_icon.h"

namespace vantoril::app {
namespace {

const QColor kSuccess(0x2e, 0x9e, 0x4f);
const QColor kWarning(0xd9, 0x7a, 0x00);

// Sizes are in points, not pixels. A secondary label borrows the palette's placeholder colour as
// its text colour, so it is dimmed in light and dark themes alike without a fixed grey.
QLabel* makeLabel(QWidget* parent, qreal points, QFont::Weight weight = QFont::Normal, bool secondary = false) {
    auto* item = new QLabel(parent);
    QFont font = item->font();
    font.setPointSizeF(points);
    font.setWeight(weight);
    item->setFont(font);
    if (secondary) {
        QPalette palette = item->palette();
        palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
        item->setPalette(palette);
    }
    return item;
}

void setColor(QLabel* item, const QColor& color) {
    QPalette palette = item->palette();
    palette.setColor(QPalette::WindowText, color);
    item->setPalette(palette);
}

// The button shows only an icon, so help serves both as the tooltip and as the name a screen
// reader announces. The parent must not be null, since its palette supplies the icon's colour.
QPushButton* rowAction(const char* icon, const QString& glyph, const char* help, QWidget* parent) {
    auto* button =
        new QPushButton(themeIcon(icon, glyph, parent->palette().color(QPalette::ButtonText)), QString(), parent);
    button->setFlat(true);
    button->setFixedSize(26, 26);
    button->setToolTip(help);
    button->setAccessibleName(help);
    return button;
}

}  // namespace

StatTileView::StatTileView(QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::StyledPanel);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(16, 14, 16, 14);
    stack->setSpacing(6);
    label_ = makeLabel(this, 11, QFont::Medium, true);
    value_ = makeLabel(this, 24, QFont::DemiBold);
    footnote_ = makeLabel(this, 11);
    // The tiles share the row's width; their texts wrap (the caption and the
    // footnote) or shrink (the value) instead of widening the page.
    label_->setWordWrap(true);
    footnote_->setWordWrap(true);
    for (QLabel* item : {label_, value_, footnote_}) {
        // Ignored drops the text's own width from the layout's calculation. Without it a long
        // value would set the tile's minimum width, and fitValue() would never find the tile too
        // narrow.
        item->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        stack->addWidget(item);
    }
    stack->addStretch(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// The room for the value depends on the tile's width, so the font is chosen again after each
// resize, in both directions.
void StatTileView::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    fitValue();
}

void StatTileView::fitValue() {
    // Inside the frame's own line too: the label gets no more than that.
    const QMargins margins = layout()->contentsMargins();
    // With side margins of 16 each, a contents width of 150 leaves 118 pixels for the value.
    const int room = contentsRect().width() - margins.left() - margins.right();
    QFont font = value_->font();
    // Tries 24, 23, 22 and so on, and stops at the first size whose text fits. Starting from 24
    // each time, not from the current size, lets the value grow back when the tile widens. If even
    // 13 is too wide, the font stays at 13.
    for (double points = 24; points >= 13; points -= 1) {
        font.setPointSizeF(points);
        if (QFontMetrics(font).horizontalAdvance(value_->text()) <= room) break;
    }
    value_->setFont(font);
}

void StatTileView::show(const StatTileTexts& texts) {
    label_->setText(toQString(texts.label).toUpper());
    value_->setText(toQString(texts.value));
    // Must follow setText(), because it measures the text now in the label; a new value can need
    // another size though the tile's width is the same.
    fitValue();
    footnote_->setText(toQString(texts.footnote));
    setColor(footnote_, texts.tint == FootnoteTint::success ? kSuccess : palette().color(QPalette::PlaceholderText));
    // The tile is announced as one phrase, label, value and footnote joined by commas, with the
    // label in its original case instead of the capitals drawn on screen.
    setAccessibleName(toQString(texts.label) + ", " + toQString(texts.value) + ", " + toQString(texts.footnote));
}

// The row copies the texts and the entry, so it does not depend on the snapshot it was built from,
// which the next refresh() replaces. The actions object is held by reference and must outlive the
// row.
RecentRowView::RecentRowView(const RecentRowTexts& row, RecentDictationActions& actions,
                             std::filesystem::path recordingsFolder, Revealer revealer, QWidget* parent)
    : QFrame(parent),
      row_(row),
      actions_(actions),
      recordingsFolder_(std::move(recordingsFolder)),
      revealer_(std::move(revealer)) {
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(16, 10, 16, 10);
    line->setSpacing(12);
    auto* icon = new QLabel(this);
    icon->setFixedSize(26, 26);
    const std::optional<std::string>& app = row.entry.bundleIdentifier;
    // Only an identifier that passes isDesktopFileID() is looked up as a theme icon. A missing or
    // rejected identifier, or one the theme does not know, gives a null icon, and the mode then
    // decides: "waveform" shows the microphone, any other symbol the users icon.
    QIcon appIcon = app && isDesktopFileID(*app) ? QIcon::fromTheme(toQString(*app)) : QIcon();
    icon->setPixmap((appIcon.isNull()
                         ? QIcon::fromTheme(row.modeSymbol == "waveform" ? "audio-input-microphone" : "system-users")
                         : appIcon)
                        .pixmap(26, 26));
    line->addWidget(icon);

    auto* column = new QVBoxLayout;
    column->setSpacing(3);
    transcript_ = makeLabel(this, 13);
    transcript_->setText(toQString(row.transcript));
    transcript_->setToolTip(toQString(row.transcript));
    transcript_->setTextFormat(Qt::PlainText);
    // The full text must not widen the row; the label takes the width the layout leaves it, and
    // resizeEvent() shortens the text to that.
    transcript_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    metadata_ = makeLabel(this, 11, QFont::Normal, true);
    metadata_->setText(toQString(row.metadata));
    metadata_->setTextFormat(Qt::PlainText);
    metadata_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(transcript_);
    column->addWidget(metadata_);
    line->addLayout(column, 1);

    quickActions_ = new QWidget(this);
    auto* buttons = new QHBoxLayout(quickActions_);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(2);
    copy_ = rowAction("edit-copy", QStringLiteral("\u2750"), "Copy transcript", quickActions_);
    copy_->setEnabled(row.canCopy);
    connect(copy_, &QPushButton::clicked, this, [this] { copy(); });
    open_ = rowAction("document-open-recent", QStringLiteral("\u2197"), "Open in History", quickActions_);
    connect(open_, &QPushButton::clicked, this, [this] { open(); });
    buttons->addWidget(copy_);
    buttons->addWidget(open_);
    // Without a recording the button is not created and reveal_ stays null, so callers of
    // revealButton() must check it.
    if (row.hasRecording) {
        reveal_ = rowAction("folder-open", QStringLiteral("\u2026"), kRevealRecordingTitle.data(), quickActions_);
        connect(reveal_, &QPushButton::clicked, this, [this] { reveal(); });
        buttons->addWidget(reveal_);
    }
    quickActions_->setVisible(false);
    line->addWidget(quickActions_);

    timestamp_ = makeLabel(this, 11, QFont::Normal, true);
    timestamp_->setText(toQString(row.timestamp));
    timestamp_->setMinimumWidth(64);
    timestamp_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    line->addWidget(timestamp_);
    setAttribute(Qt::WA_Hover);
}

// Copies the entry's complete text, not the transcript line shown in the row, which may be
// shortened. An entry with empty text leaves the clipboard untouched and shows no notice.
void RecentRowView::copy() {
    if (row_.entry.text.empty()) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(toQString(row_.entry.text));
    actions_.showNotice("Copied");
}

void RecentRowView::open() { actions_.openInHistory(row_.entry.id); }

// Depends on rawText, where copy() depends on text, so an entry can allow one and not the other.
void RecentRowView::fixWord() {
    if (row_.entry.rawText.empty()) return;
    actions_.fixWord(row_.entry);
}

void RecentRowView::reveal() {
    if (!row_.entry.recordingPath || !revealer_) return;
    // Only a regular file inside the recordings folder is shown; a path
    // edited in the history file to point elsewhere is ignored.
    if (auto file = revealableRecording(*row_.entry.recordingPath, recordingsFolder_)) revealer_(file->string());
}

// The actions belong to owner and are deleted with it. They are connected with the row as context,
// so a destroyed row is no longer called. The reveal item is left out without a recording, whereas
// copying and fixing a word stay listed but disabled when unavailable.
QList<QAction*> RecentRowView::menuActions(QObject* owner) {
    QList<QAction*> list;
    auto add = [&](const QString& title, bool enabled, auto action) {
        auto* item = new QAction(title, owner);
        item->setEnabled(enabled);
        connect(item, &QAction::triggered, this, action);
        list.append(item);
    };
    add("Copy", row_.canCopy, [this] { copy(); });
    add("Open in History", true, [this] { open(); });
    add(QString::fromUtf8("Fix a word\u2026"), row_.canFixWord, [this] { fixWord(); });
    if (row_.hasRecording) add(toQString(kRevealRecordingTitle), true, [this] { reveal(); });
    return list;
}

// The early return avoids a needless repaint. update() is required because paintEvent() draws the
// tint from hovered_.
void RecentRowView::setHovered(bool hovered) {
    if (hovered_ == hovered) return;
    hovered_ = hovered;
    quickActions_->setVisible(hovered);
    update();
}

void RecentRowView::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    // Shortens from the full texts in row_, not from what the label shows, so characters cut at a
    // narrow width return when the row widens.
    for (auto [label, text] : {std::pair{transcript_, &row_.transcript}, std::pair{metadata_, &row_.metadata}}) {
        label->setText(label->fontMetrics().elidedText(toQString(*text), Qt::ElideRight, label->width()));
    }
}

void RecentRowView::enterEvent(QEnterEvent* event) {
    setHovered(true);
    QFrame::enterEvent(event);
}

void RecentRowView::leaveEvent(QEvent* event) {
    setHovered(false);
    QFrame::leaveEvent(event);
}

void RecentRowView::mouseReleaseEvent(QMouseEvent* event) {
    // Acts on release, and only inside the row: pressing, dragging out and letting go there opens
    // nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) open();
    QFrame::mouseReleaseEvent(event);
}

void RecentRowView::contextMenuEvent(QContextMenuEvent* event) {
    // The menu is on the stack and owns the actions made for it, so both are gone once exec()
    // returns.
    QMenu menu(this);
    menu.addActions(menuActions(&menu));
    menu.exec(event->globalPos());
}

void RecentRowView::paintEvent(QPaintEvent* event) {
    if (hovered_) {
        QPainter painter(this);
        QColor tint = palette().color(QPalette::WindowText);
        // Five percent of the text colour darkens a light theme slightly and lightens a dark one.
        // It is filled before the frame is drawn, so the border stays on top.
        tint.setAlphaF(0.05);
        painter.fillRect(rect(), tint);
    }
    QFrame::paintEvent(event);
}

// dashboard_ is built from sources_.formatting, which relies on sources_ being declared before it
// in the class. The parameter itself has already been moved from by then.
HomeDashboardView::HomeDashboardView(Sources sources, QWidget* parent)
    : QWidget(parent), sources_(std::move(sources)), dashboard_(sources_.formatting) {
    // Has to be set before the first refresh(), since each row receives its own copy of the
    // revealer when it is created.
    if (!sources_.revealer) sources_.revealer = revealInFileManager;
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(16);
    sections_ = page;

    dayHeader_ = new QWidget(this);
    auto* header = new QVBoxLayout(dayHeader_);
    header->setSpacing(6);
    header->setContentsMargins(0, 6, 0, 0);
    date_ = makeLabel(dayHeader_, 11, QFont::Medium, true);
    headline_ = makeLabel(dayHeader_, 28, QFont::DemiBold);
    subtitle_ = makeLabel(dayHeader_, 13, QFont::Normal, true);
    subtitle_->setWordWrap(true);
    failure_ = makeLabel(dayHeader_, 12);
    failure_->setWordWrap(true);
    setColor(failure_, kWarning);
    for (QLabel* item : {date_, headline_, subtitle_, failure_}) header->addWidget(item);
    page->addWidget(dayHeader_);

    auto* tileRow = new QHBoxLayout;
    tileRow->setSpacing(12);
    for (int i = 0; i < 4; ++i) {
        tiles_.push_back(new StatTileView(this));
        tileRow->addWidget(tiles_.back());
    }
    page->addLayout(tileRow);

    recentHeader_ = new QWidget(this);
    auto* recentHeader = new QHBoxLayout(recentHeader_);
    recentHeader->setContentsMargins(4, 0, 4, 0);
    recentTitle_ = makeLabel(recentHeader_, 11, QFont::Medium, true);
    openHistory_ = new QPushButton("Open History", recentHeader_);
    openHistory_->setFlat(true);
    connect(openHistory_, &QPushButton::clicked, this, [this] { sources_.actions.openHistoryPage(); });
    recentHeader->addWidget(recentTitle_);
    recentHeader->addStretch(1);
    recentHeader->addWidget(openHistory_);
    page->addWidget(recentHeader_);

    list_ = new QFrame(this);
    list_->setFrameShape(QFrame::StyledPanel);
    listRows_ = new QVBoxLayout(list_);
    listRows_->setContentsMargins(0, 0, 0, 0);
    listRows_->setSpacing(0);
    emptyText_ = makeLabel(list_, 13, QFont::Normal, true);
    emptyText_->setContentsMargins(16, 18, 16, 18);
    emptyText_->setWordWrap(true);
    // The empty text stays at index 0 of listRows_ for good; rebuildRows() counts on this when it
    // clears from index 1 upwards.
    listRows_->addWidget(emptyText_);
    page->addWidget(list_);
    page->addStretch(1);

    minute_.setInterval(60'000);
    connect(&minute_, &QTimer::timeout, this, [this] { refresh(); });
    minute_.start();
    // Fills snapshot_ before the constructor returns, so snapshot() can dereference it at any
    // later time.
    refresh();
}

// The position is worked out from the header's current index. With the header at 0, offset 0
// inserts at 1 and offset 1 at 2, so sections with lower offsets should be inserted first.
void HomeDashboardView::insertAfterDayHeader(QWidget* section, int offset) {
    sections_->insertWidget(sections_->indexOf(dayHeader_) + 1 + offset, section);
}

void HomeDashboardView::insertBeforeRecent(QWidget* section) {
    sections_->insertWidget(sections_->indexOf(recentHeader_), section);
}

void HomeDashboardView::historyChanged() {
    // The presenter is told first, so that the snapshot taken by refresh() is made after it knows
    // of the change.
    dashboard_.historyChanged();
    refresh();
}

void HomeDashboardView::setFailure(std::optional<std::string> failure) {
    // Called on every change of the recording phase: the same failure again
    // leaves the page as it is instead of rebuilding it.
    if (failure == failure_text_) return;
    failure_text_ = std::move(failure);
    refresh();
}

// An empty clock function falls back to the system clock and an empty shortcut function to an
// empty label. snapshot_ is replaced before any widget is touched, because rebuildRows() reads it
// too.
void HomeDashboardView::refresh() {
    base::Date now = sources_.clock ? sources_.clock() : std::chrono::system_clock::now();
    std::string shortcut = sources_.shortcutLabel ? sources_.shortcutLabel() : std::string();
    snapshot_ = dashboard_.snapshot(sources_.history.entries(), now, shortcut, failure_text_);
    const HomeDashboardSnapshot& shot = *snapshot_;
    date_->setText(toQString(shot.header.date));
    headline_->setText(toQString(shot.header.headline));
    subtitle_->setText(toQString(shot.header.subtitle));
    failure_->setVisible(shot.header.failure.has_value());
    failure_->setText(shot.header.failure ? QString::fromUtf8("\u26a0 ") + toQString(*shot.header.failure) : QString());
    // Indexed by the number of tile widgets, so the snapshot has to supply at least the four
    // created in the constructor.
    for (std::size_t i = 0; i < tiles_.size(); ++i) tiles_[i]->show(shot.tiles[i]);
    recentTitle_->setText(toQString(shot.recent.title).toUpper());
    emptyText_->setText(toQString(shot.recent.emptyText));
    rebuildRows();
}

void HomeDashboardView::rebuildRows() {
    const std::vector<RecentRowTexts>& wanted = snapshot_->recent.rows;
    // Equal sizes are established first, which keeps both indexes in range, and the loop ends at
    // the first difference. The timestamp is compared besides the entry because its text is made
    // anew with the current time and can change while the entry does not.
    bool same = wanted.size() == rows_.size();
    for (std::size_t i = 0; same && i < wanted.size(); ++i) {
        same = rows_[i]->entry() == wanted[i].entry &&
               rows_[i]->timestamp()->text() == toQString(wanted[i].timestamp) &&
               rows_[i]->metadata()->text() == toQString(wanted[i].metadata);
    }
    // Unchanged rows are kept, so a hovered row stays hovered across a redraw.
    if (same) return;
    for (RecentRowView* row : rows_) {
        listRows_->removeWidget(row);
        // Deletion waits for the event loop, so a row whose own click led to this rebuild can
        // still finish its handler.
        row->deleteLater();
    }
    // Only dividers are left here. Three rows make six items: the empty text, three rows and two
    // dividers; after the loop above, the dividers are taken from index 1 until takeAt() returns
    // null.
    while (QLayoutItem* item = listRows_->takeAt(1)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    rows_.clear();
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (i > 0) {
            auto* divider = new QFrame(list_);
            divider->setFrameShape(QFrame::HLine);
            divider->setContentsMargins(54, 0, 0, 0);
            listRows_->addWidget(divider);
        }
        rows_.push_back(
            new RecentRowView(wanted[i], sources_.actions, sources_.recordingsFolder, sources_.revealer, list_));
        listRows_->addWidget(rows_.back());
    }
    // Not reached while the list goes from empty to empty, which is fine because the empty text
    // starts out visible.
    emptyText_->setVisible(wanted.empty());
}

}  // namespace vantoril::app
