/*
 * Offers microphones in three forms: a checkable menu, a button that opens a popover of device
 * rows, and a menu for marking favourites and exclusions. The last two read MicrophoneSettings to
 * build their widgets and write choices straight back to it, so what they show is a snapshot that
 * has to be rebuilt after a change. In the popover a row reports through two callbacks, one for a
 * chosen device and one for a changed mark. The settings are held by reference and have to outlive
 * the widgets.
 */
#include "app/views/microphone_picker_view.h"

#include <QActionGroup>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/views/capsule_symbols.h"

namespace vantoril::app {
namespace {

QString qtext(const std::string& value) { return QString::fromStdString(value); }

QIcon symbolIcon(const std::string& symbol, const QColor& colour) {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    drawCapsuleSymbol(painter, symbol, QRectF(0, 0, 32, 32), 22, colour);
    // Painting has to end before the icon takes the pixmap.
    painter.end();
    return QIcon(pixmap);
}

// One device row: the choose button, then the buttons that show on hover.
class DeviceRow : public QWidget {
public:
    // Calls chosen after the row's device has been selected and changed after one of its small
    // buttons has acted. The row is held as a copy, so the content it was built from may go away.
    DeviceRow(MicrophoneSettings& settings, MicrophonePopoverRow row, std::function<void()> chosen,
              std::function<void()> changed, QWidget* parent)
        : QWidget(parent),
          settings_(settings),
          row_(std::move(row)),
          chosen_(std::move(chosen)),
          changed_(std::move(changed)) {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(8, 6, 8, 6);
        layout->setSpacing(4);
        choose_ = new QToolButton(this);
        choose_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        choose_->setAutoRaise(true);
        choose_->setText(qtext(row_.title));
        choose_->setIcon(symbolIcon(row_.symbol, palette().color(QPalette::WindowText)));
        choose_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        choose_->setEnabled(row_.chooseEnabled);
        choose_->setAccessibleName(qtext(row_.title));
        layout->addWidget(choose_, 1);
        buttons_ = new QHBoxLayout;
        buttons_->setSpacing(4);
        layout->addLayout(buttons_);
        QObject::connect(choose_, &QToolButton::clicked, this, [this] {
            // A row without a device stands for the default input and stores no UID.
            settings_.setInputDeviceUID(row_.device ? std::optional(row_.device->uid) : std::nullopt);
            chosen_();
        });
        showButtons(false);
    }

    QToolButton* chooseButton() const { return choose_; }
    const MicrophonePopoverRow& row() const { return row_; }
    void showButtons(bool hovered) {
        // The layout owns its items but not the buttons in them, so each is deleted separately.
        // Old buttons have to go first, or every hover would add another set.
        while (QLayoutItem* item = buttons_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (const MicrophoneRowButton& button : row_.buttons(hovered)) {
            auto* tool = new QToolButton(this);
            tool->setAutoRaise(true);
            tool->setIcon(symbolIcon(button.symbol, palette().color(QPalette::WindowText)));
            tool->setToolTip(qtext(button.tooltip));
            tool->setAccessibleName(qtext(button.tooltip));
            // Reached only when the row has buttons, and such a row must have a device. The UID is
            // copied into the handler, which runs long after this loop.
            const std::string uid = row_.device->uid;
            QObject::connect(tool, &QToolButton::clicked, this, [this, uid, action = button.action] {
                performRowButton(settings_, uid, action);
                // The callback must not delete this row on the spot, since the button is still
                // inside its own click; the popover therefore queues the rebuild.
                changed_();
            });
            buttons_->addWidget(tool);
        }
    }

protected:
    void enterEvent(QEnterEvent* event) override {
        hovered_ = true;
        // The buttons are asked for again with each change of hover, as row_ decides which of them
        // show in either state.
        showButtons(true);
        update();
        QWidget::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        hovered_ = false;
        showButtons(false);
        update();
        QWidget::leaveEvent(event);
    }
    void paintEvent(QPaintEvent*) override {
        if (!hovered_) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor back = palette().color(QPalette::WindowText);
        back.setAlphaF(0.08f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(back);
        painter.drawRoundedRect(rect(), 6, 6);
    }

private:
    MicrophoneSettings& settings_;
    MicrophonePopoverRow row_;
    std::function<void()> chosen_;
    std::function<void()> changed_;
    QToolButton* choose_;
    QHBoxLayout* buttons_;
    bool hovered_ = false;
};

}  // namespace

void fillMicrophonePicker(QMenu* menu, const MicrophonePickerOptions& options,
                          std::function<void(const std::optional<std::string>&)> choose) {
    // An action group is exclusive by default, so checking one device unchecks the others across
    // all sections. The menu owns the group, and rows are added after whatever the menu already
    // holds.
    auto* group = new QActionGroup(menu);
    for (const MicrophonePickerRow& row : options.rows()) {
        if (row.kind == MicrophonePickerRow::Kind::section) {
            menu->addSection(qtext(row.text));
            continue;
        }
        QAction* action = menu->addAction(qtext(row.text));
        if (row.symbol) action->setIcon(symbolIcon(*row.symbol, menu->palette().color(QPalette::WindowText)));
        action->setCheckable(true);
        action->setChecked(row.value == options.selectedUID);
        action->setEnabled(row.enabled);
        group->addAction(action);
        // triggered comes from a user's choice and not from setChecked() above, so filling the
        // menu never calls choose. Each action keeps its own copy of the callback and the value.
        QObject::connect(action, &QAction::triggered, menu, [choose, value = row.value] { choose(value); });
    }
}

MicrophonePopoverPicker::MicrophonePopoverPicker(MicrophoneSettings& settings, QWidget* parent)
    : QPushButton(parent), settings_(settings) {
    setAccessibleName("Microphone input");
    connect(this, &QPushButton::clicked, this, [this] {
        if (isPresented()) {
            popover_->hide();
        } else {
            present();
        }
    });
    reload();
}

void MicrophonePopoverPicker::reload() {
    const QString title = qtext(microphoneSelectionTitle(settings_));
    // Keeps 40 pixels of the button free for the arrow and the frame: a width of 200 leaves 160
    // for the title, and the title is never given less than 60. The full title goes into the
    // accessible description, as the visible one may have lost its middle.
    setText(fontMetrics().elidedText(title, Qt::ElideMiddle, std::max(60, width() - 40)) +
            QString::fromUtf8("  \u2195"));
    setAccessibleDescription(title);
    if (isPresented()) rebuildPopover();
}

void MicrophonePopoverPicker::present() {
    // The frame is made on first use and kept; only its contents are replaced. As a child of the
    // button it is destroyed with it.
    if (!popover_) {
        popover_ = new QFrame(this, Qt::Popup);
        popover_->setFrameShape(QFrame::StyledPanel);
        popover_->setFixedWidth(300);
    }
    // Filled before it is shown, since the settings may have changed while it was closed.
    rebuildPopover();
    popover_->move(mapToGlobal(QPoint(0, height())));
    popover_->show();
}

void MicrophonePopoverPicker::rebuildPopover() {
    // A widget accepts a new layout only once the old one is gone, and deleting a layout leaves
    // its widgets alive. The widgets are therefore deleted one by one first; the scroll area takes
    // the device rows with it.
    if (QLayout* old = popover_->layout()) {
        while (QLayoutItem* item = old->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        delete old;
    }
    auto* stack = new QVBoxLayout(popover_);
    stack->setContentsMargins(8, 8, 8, 8);
    stack->setSpacing(6);
    auto* scroll = new QScrollArea(popover_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // A longer list scrolls within this height, while the refresh button below stays in view.
    scroll->setMaximumHeight(320);
    auto* list = new QWidget(scroll);
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(2);
    const MicrophonePopoverContent content = MicrophonePopoverContent::make(settings_);
    auto close = [this] {
        // Hidden before reload(), which rebuilds the rows only while the popover is presented, so
        // the row whose click led here is not deleted during that click.
        popover_->hide();
        reload();
    };
    auto changed = [this] {
        // Queued because the popover stays open here and reload() deletes the rows, including the
        // button whose click is still being handled. With this as the context object, the call is
        // dropped if the picker is destroyed first.
        QMetaObject::invokeMethod(
            this, [this] { reload(); }, Qt::QueuedConnection);
    };
    rows->addWidget(new DeviceRow(settings_, content.defaultRow, close, changed, list));
    for (const auto& row : content.rows) rows->addWidget(new DeviceRow(settings_, row, close, changed, list));
    // The divider appears only when there are excluded devices to set apart.
    if (!content.excludedRows.empty()) {
        auto* divider = new QFrame(list);
        divider->setFrameShape(QFrame::HLine);
        divider->setObjectName("excludedDivider");
        rows->addSpacing(3);
        rows->addWidget(divider);
        rows->addSpacing(3);
        for (const auto& row : content.excludedRows)
            rows->addWidget(new DeviceRow(settings_, row, close, changed, list));
    }
    // Takes up the spare height, so a short list stays at the top.
    rows->addStretch(1);
    scroll->setWidget(list);
    stack->addWidget(scroll);
    auto* line = new QFrame(popover_);
    line->setFrameShape(QFrame::HLine);
    stack->addWidget(line);
    auto* refresh = new QToolButton(popover_);
    refresh->setText("Refresh microphones");
    refresh->setAutoRaise(true);
    refresh->setToolButtonStyle(Qt::ToolButtonTextOnly);
    refresh->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(refresh, &QToolButton::clicked, this, [this] { settings_.refreshInputDevices(); });
    stack->addWidget(refresh);
}

MicrophoneManagementMenu::MicrophoneManagementMenu(MicrophoneSettings& settings, QWidget* parent)
    : QMenu("Manage microphones", parent), settings_(settings) {
    setToolTipsVisible(true);
    menuAction()->setToolTip("Favorite or exclude microphones");
    // Favourites, exclusions and devices may change between two openings, so the entries are made
    // afresh each time. The call below fills the menu before its first opening too.
    connect(this, &QMenu::aboutToShow, this, [this] { rebuild(); });
    rebuild();
}

void MicrophoneManagementMenu::rebuild() {
    clear();
    const auto entries = microphoneManagementEntries(settings_);
    if (entries.empty()) {
        // A disabled line tells the user why there is nothing to choose.
        addAction(kNoMicrophonesFound)->setEnabled(false);
        return;
    }
    const QColor colour = palette().color(QPalette::WindowText);
    for (const MicrophoneManagementEntry& entry : entries) {
        QMenu* device = addMenu(symbolIcon(entry.statusSymbol, colour), qtext(entry.device.name));
        const std::string uid = entry.device.uid;
        QAction* favourite = device->addAction(symbolIcon(entry.favoriteSymbol, colour), qtext(entry.favoriteTitle));
        // The new value is fixed when the menu is built, as the opposite of the state shown: a
        // favourite gets false, any other device true. The UID is copied because the entries are
        // gone by the time of the click.
        connect(favourite, &QAction::triggered, this,
                [this, uid, on = !entry.isFavorite] { settings_.setInputDeviceFavorite(uid, on); });
        QAction* exclusion = device->addAction(symbolIcon(entry.exclusionSymbol, colour), qtext(entry.exclusionTitle));
        // Works in the same way for exclusion: choosing it on an excluded device passes false and
        // brings the device back.
        connect(exclusion, &QAction::triggered, this,
                [this, uid, on = !entry.isExcluded] { settings_.setInputDeviceExcluded(uid, on); });
    }
}

}  // namespace vantoril::app
