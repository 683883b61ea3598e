/*
 * Builds the window's two columns and keeps three things in step: the selected row, the page shown
 * and the place of the floating notice. A user's pick travels from the list through onSelect to
 * the owner, which answers with setPage(); changes made by code run under selecting_, so they are
 * not reported as picks. The notice belongs to no layout, so whatever resizes the window, the text
 * or the warnings has to end in placeNotice(). Colours are worked out when the rows are built,
 * which is why a new accent rebuilds them.
 */
#include "app/views/main_window_view.h"

#include <QEvent>
#include <QFontMetrics>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QSplitter>
#include <QVBoxLayout>

#include "app/views/destination_icon.h"
#include "app/views/shell_colors.h"
#include "app/views/qt_text.h"

namespace vantoril::app {

namespace {

constexpr int kDestinationRole = Qt::UserRole + 1;
constexpr int kSidebarMinimumWidth = 200;
constexpr int kSidebarWidth = 232;
constexpr int kSidebarMaximumWidth = 272;
constexpr int kTileSide = 22;

// Rows carry their destination as page index * 16 + pane index.
int encode(const Destination& destination) {
    return static_cast<int>(destination.page) * 16 + static_cast<int>(destination.pane);
}

// Undoes encode(): page 1 with pane 3 is stored as 19, and 19 / 16 gives 1 while 19 % 16 gives 3.
// This holds only while pane values stay below 16; a larger one would spill into the page.
Destination decode(int value) { return {static_cast<PageKind>(value / 16), static_cast<SettingsPane>(value % 16)}; }

}  // namespace

NoticeBanner::NoticeBanner(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 9, 14, 9);
    row->setSpacing(8);
    mark_ = new QLabel(QStringLiteral("\u2714"), this);
    text_ = new QLabel(this);
    text_->setWordWrap(true);
    const QFont font = toQFont(AppFont::control, this->font());
    mark_->setFont(font);
    text_->setFont(font);
    row->addWidget(mark_, 0, Qt::AlignVCenter);
    row->addWidget(text_, 1, Qt::AlignVCenter);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(20);
    shadow->setOffset(0, 5);
    shadow->setColor(QColor(0, 0, 0, 84));
    setGraphicsEffect(shadow);
    // The banner floats over the page, so clicks on it go through to the widgets underneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

void NoticeBanner::setText(const QString& text) {
    text_->setText(text);
    // Until placeNotice() has set a maximum width this is Qt's very large default, so the text is
    // measured as a single line; the owner's placeNotice() then fits it to the window.
    fitWithin(maximumWidth());
}

void NoticeBanner::fitWithin(int width) {
    // A wrapped label's own size hint picks a narrow width of its choosing;
    // the banner takes the text's one-line width when it fits, else the
    // widest it may be, and the height its lines need there (two at most).
    const QMargins margins = layout()->contentsMargins();
    // All the width that is not text: 14 + 14 of margins, 8 of spacing and the mark. With a mark
    // 12 wide that is 48, so a limit of 400 leaves 352 for the text, and a text 100 wide gets a
    // label of 102. The room never drops below 40, even if the banner then exceeds the limit.
    const int chrome = margins.left() + margins.right() + layout()->spacing() + mark_->sizeHint().width();
    const int room = std::max(40, width - chrome);
    const int textWidth = std::min(text_->fontMetrics().horizontalAdvance(text_->text()) + 2, room);
    text_->setFixedWidth(textWidth);
    text_->setFixedHeight(std::min(text_->heightForWidth(textWidth), text_->fontMetrics().lineSpacing() * 2));
    // The label's fixed size feeds the layout's size hint, so the banner can take its own size
    // only after both have been set.
    adjustSize();
}

void NoticeBanner::setAccent(const QColor& accent) {
    accent_ = accent;
    QPalette palette = mark_->palette();
    palette.setColor(QPalette::WindowText, accent);
    mark_->setPalette(palette);
}

void NoticeBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in on each side puts the one-pixel outline on pixel centres. The radius is half
    // the remaining height, which makes the ends semicircles: a banner 40 high has a box of 39 and
    // a radius of 19.5.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = box.height() / 2;
    painter.setBrush(palette().color(QPalette::Window));
    QColor hairline = palette().color(QPalette::WindowText);
    hairline.setAlphaF(Palette::hairlineOpacity);
    painter.setPen(QPen(hairline, 1));
    painter.drawRoundedRect(box, radius, radius);
}

SidebarStatusView::SidebarStatusView(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    column->setContentsMargins(0, 0, 0, 0);
    status_ = new QLabel(this);
    model_ = new QLabel(this);
    status_->setFont(toQFont(AppFont::metaEmphasis, font()));
    model_->setFont(toQFont(AppFont::meta, font()));
    model_->setForegroundRole(QPalette::PlaceholderText);
    // The column sets the width, never the other way round; a line too long
    // for it wraps rather than losing its middle.
    model_->setMinimumWidth(1);
    model_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    model_->setWordWrap(true);
    column->addWidget(status_);
    column->addWidget(model_);
    auto* row = new QHBoxLayout(this);
    // The left margin leaves space for the dot that paintEvent() draws: 16 to its edge, 7 for its
    // diameter and 8 of gap. Change these numbers together with the ellipse there, which also
    // counts on the top margin of 10.
    row->setContentsMargins(16 + 7 + 8, 10, 16, 10);
    row->addLayout(column, 1);
}

void SidebarStatusView::setStatus(const QString& status, const QString& modelLine, const QColor& dot) {
    status_->setText(status);
    model_->setText(modelLine);
    dot_ = dot;
    update();
}

void SidebarStatusView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor line = palette().color(QPalette::WindowText);
    line.setAlphaF(0.12);
    painter.setPen(QPen(line, 1));
    painter.drawLine(QPointF(0, 0.5), QPointF(width(), 0.5));
    painter.setPen(Qt::NoPen);
    painter.setBrush(dot_);
    // On the first text line.
    painter.drawEllipse(QRectF(16, 10 + 4, 7, 7));
}

MainWindowView::MainWindowView(QWidget* parent) : QWidget(parent) {
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The sidebar column can be dragged between its minimum and maximum.
    auto* columns = new QSplitter(Qt::Horizontal, this);
    // Without this a drag past the minimum width would fold a column away completely.
    columns->setChildrenCollapsible(false);
    outer->addWidget(columns);

    auto* sidebarColumn = new QWidget(columns);
    sidebarColumn_ = sidebarColumn;
    sidebarColumn->setMinimumWidth(kSidebarMinimumWidth);
    sidebarColumn->setMaximumWidth(kSidebarMaximumWidth);
    auto* sidebarLayout = new QVBoxLayout(sidebarColumn);
    sidebarLayout->setContentsMargins(0, 0, 0, 0);
    sidebarLayout->setSpacing(0);
    sidebar_ = new QListWidget(sidebarColumn);
    sidebar_->setFrameShape(QFrame::NoFrame);
    sidebar_->setIconSize(QSize(kTileSide, kTileSide));
    sidebar_->setFont(toQFont(AppFont::body, font()));
    sidebar_->setSpacing(1);
    status_ = new SidebarStatusView(sidebarColumn);
    sidebarLayout->addWidget(sidebar_, 1);
    sidebarLayout->addWidget(status_);
    columns->addWidget(sidebarColumn);

    detail_ = new QWidget(columns);
    auto* detailLayout = new QVBoxLayout(detail_);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    detailLayout->setSpacing(0);
    warnings_ = new WarningStack(detail_);
    // The rows settle their height only when laid out (wrapped text, the
    // window shown or narrowed, a page put in): each change moves the notice.
    warnings_->installEventFilter(this);
    detailLayout->addWidget(warnings_);
    columns->addWidget(detail_);
    // Only the detail column has a stretch factor, so it takes up the width gained when the window
    // grows.
    columns->setStretchFactor(1, 1);
    columns->setSizes({kSidebarWidth, 848});

    notice_ = new NoticeBanner(this);
    // The first rows are built before the signal is connected, and no row is selected until
    // setDestination() is called or the user picks one.
    rebuildRows();
    QObject::connect(sidebar_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        // A null item means that the list has lost its current row, which is not a pick. The
        // "Settings" heading carries no destination, so the test of its data below keeps it from
        // being reported.
        if (selecting_ || !item) return;
        const QVariant data = item->data(kDestinationRole);
        if (!data.isValid()) return;
        if (onSelect) onSelect(decode(data.toInt()));
    });
}

void MainWindowView::rebuildRows() {
    selecting_ = true;
    // Read before clear(), which destroys the items holding the selection. The flag is already set
    // by then, because clearing and reselecting both change the current item and would otherwise
    // call onSelect.
    const auto selected = selectedDestination();
    sidebar_->clear();
    const QPalette palette = this->palette();
    const qreal ratio = devicePixelRatioF();
    auto addRow = [&](const Destination& destination) {
        const QColor tile =
            destination.tileColor() ? resolve(*destination.tileColor(), palette) : accentFill(accent_, palette);
        // Giving the list as parent appends the item and makes the list its owner. The icon is
        // drawn at the screen's pixel ratio, so it stays sharp on dense displays.
        auto* item = new QListWidgetItem(QIcon(renderDestinationIcon(destination, tile, kTileSide, ratio)),
                                         toQString(destination.title()), sidebar_);
        item->setData(kDestinationRole, encode(destination));
        item->setSizeHint(QSize(0, 30));
    };
    for (const auto& destination : Destination::primary()) addRow(destination);
    auto* header = new QListWidgetItem(QStringLiteral("Settings"), sidebar_);
    // With no flags the heading can be neither selected nor reached with the keyboard.
    header->setFlags(Qt::NoItemFlags);
    header->setFont(toQFont(AppFont::meta, font()));
    header->setSizeHint(QSize(0, 28));
    for (const auto& destination : Destination::settingsPanes()) addRow(destination);
    if (selected) setDestination(*selected);
    selecting_ = false;
}

void MainWindowView::setDestination(const Destination& destination) {
    // The earlier value is put back rather than false, because rebuildRows() calls this with the
    // flag already set and still needs it afterwards. A destination without a row leaves the
    // selection as it was.
    const bool wasSelecting = selecting_;
    selecting_ = true;
    for (int row = 0; row < sidebar_->count(); ++row) {
        const QVariant data = sidebar_->item(row)->data(kDestinationRole);
        if (data.isValid() && decode(data.toInt()) == destination) {
            sidebar_->setCurrentRow(row);
            break;
        }
    }
    selecting_ = wasSelecting;
}

std::optional<Destination> MainWindowView::selectedDestination() const {
    const auto* item = sidebar_->currentItem();
    if (!item) return std::nullopt;
    const QVariant data = item->data(kDestinationRole);
    if (!data.isValid()) return std::nullopt;
    return decode(data.toInt());
}

void MainWindowView::setPage(QWidget* page) {
    // Deleted at once, so the old page lets go of what it observes before
    // the new one starts observing; callers never replace a page from
    // inside one of its own handlers.
    delete page_;
    page_ = page;
    // A null page is allowed and leaves the detail column with the warnings alone.
    if (page_) {
        page_->setParent(detail_);
        detail_->layout()->addWidget(page_);
        page_->show();
    }
    notice_->raise();
}

void MainWindowView::setNotice(const std::optional<QString>& text) {
    if (!text) {
        notice_->hide();
        return;
    }
    // Text and position are settled before show(), so the notice does not appear first at the
    // place and size of the previous one.
    notice_->setText(*text);
    placeNotice();
    notice_->show();
    notice_->raise();
}

void MainWindowView::setWarnings(const std::vector<std::string>& texts) {
    warnings_->setWarnings(texts);
    // The layout places the rows; the notice then goes below them.
    layout()->activate();
    detail_->layout()->activate();
    placeNotice();
}

void MainWindowView::setSidebarShown(bool shown) { sidebarColumn_->setVisible(shown); }

void MainWindowView::setAccent(const AccentStyle& accent) {
    accent_ = accent;
    notice_->setAccent(accentColor(accent, palette()));
    // Rows whose destination has no tile colour of its own are filled with the accent, and their
    // icons are finished images, so they have to be drawn again. The selection survives and
    // onSelect is not called.
    rebuildRows();
}

void MainWindowView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeNotice();
}

bool MainWindowView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == warnings_) {
        switch (event->type()) {
            case QEvent::Resize:
            case QEvent::Move:
            case QEvent::Show:
            case QEvent::Hide: placeNotice(); break;
            default: break;
        }
    }
    // The event is only observed; the base class's answer lets it go on to the warnings.
    return QWidget::eventFilter(watched, event);
}

void MainWindowView::placeNotice() {
    // Leaves 40 on each side: a window 1000 wide allows 920. Below 280 the floor of 200 applies
    // instead.
    const int maximum = std::max(200, width() - 80);
    notice_->setMaximumWidth(maximum);
    notice_->fitWithin(maximum);
    // Below the warnings, so a passing notice never covers one.
    int top = 12;
    // isVisibleTo() also answers true while the window itself is not shown yet, so the first
    // placement already counts the warnings. Their bottom edge is mapped into this widget's
    // coordinates: rows that end at 36 put the notice at 12 + 36 = 48.
    if (warnings_->isVisibleTo(this)) top += warnings_->mapTo(this, QPoint(0, warnings_->height())).y();
    // Centring uses the width that fitWithin() has just set: 300 in a window of 1000 starts at
    // 350.
    notice_->move((width() - notice_->width()) / 2, top);
}

QWidget* makePlaceholderPage(const Destination& destination, QWidget* parent) {
    auto* page = new QWidget(parent);
    auto* layout = new QVBoxLayout(page);
    auto* title = new QLabel(toQString(destination.title()), page);
    title->setFont(toQFont(AppFont::display, page->font()));
    auto* note = new QLabel(QStringLiteral("This page is not available yet."), page);
    note->setFont(toQFont(AppFont::body, page->font()));
    note->setForegroundRole(QPalette::PlaceholderText);
    // One part of the spare height goes above the text and two parts below, so it sits above the
    // middle.
    layout->addStretch(1);
    layout->addWidget(title, 0, Qt::AlignHCenter);
    layout->addWidget(note, 0, Qt::AlignHCenter);
    layout->addStretch(2);
    page->setObjectName(QString::fromStdString("placeholder." + destination.id()));
    return page;
}

}  // namespace vantoril::app
