/*
 * Shows one history entry in a scrolling pane: setEntry() makes a presenter for the entry, and
 * rebuild() turns what the presenter reports into a fresh tree of labels and buttons. The button
 * handlers read presenter_ when clicked, so they act on the entry shown at that moment. The button
 * and notice pointers belong to the current tree and are set anew by each rebuild. Saving and
 * revealing go through chooser_ and reveal_, which hold the save dialog and the file manager call
 * unless replaced.
 */
#include "app/views/history_detail_view.h"

#include "app/views/flow_layout.h"
#include "app/views/qt_text.h"
#include "app/views/theme_icon.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace vantoril::app {
namespace {

// A point size of 0 keeps the default size, as setPointSizeF() accepts only positive values.
// Wrapping is on, which lets long text follow the pane's width.
QLabel* label(const QString& value, QWidget* parent, qreal pointSize = 0, bool bold = false) {
    auto* widget = new QLabel(value, parent);
    widget->setWordWrap(true);
    widget->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont font = widget->font();
    if (pointSize > 0) font.setPointSizeF(pointSize);
    font.setBold(bold);
    widget->setFont(font);
    return widget;
}

// The text has stretch 1 and the icon none, so the text takes all the width beside the icon.
QWidget* note(const HistoryNote& note, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(8);
    auto* icon = new QLabel(box);
    icon->setPixmap(QIcon::fromTheme(QString::fromStdString(note.iconName)).pixmap(16, 16));
    row->addWidget(icon);
    row->addWidget(label(QString::fromStdString(note.text), box, 12), 1);
    return box;
}

}  // namespace

void revealInFileManager(const std::string& path) {
    QString file = QString::fromStdString(path);
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)} << QString();
    // The calling thread waits here for up to 3000 ms. A timeout or a missing service comes back
    // as an error message, not a reply, and leads to the folder being opened instead.
    QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
    if (reply.type() == QDBusMessage::ReplyMessage) return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(file).absolutePath()));
}

HistoryDetailView::HistoryDetailView(HistoryActions& actions, const LocaleFormatting& formatting, QWidget* parent)
    : QScrollArea(parent), actions_(actions), formatting_(formatting), reveal_(revealInFileManager) {
    setWidgetResizable(true);
    setMinimumWidth(420);
    // The content wraps to the pane's width: it never scrolls sideways.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The dialog reports a cancel as an empty string, which becomes nullopt so that the presenter
    // can tell it from a path.
    chooser_ = [this](const std::string& proposed) -> std::optional<std::string> {
        QString chosen =
            QFileDialog::getSaveFileName(this, QString(), QString::fromStdString(proposed), "Plain text (*.txt)");
        if (chosen.isEmpty()) return std::nullopt;
        return chosen.toStdString();
    };
}

void HistoryDetailView::setEntry(const HistoryEntry& entry) {
    // An entry that compares equal leaves the widgets as they are, so the scroll position, an
    // opened first transcript and a shown notice survive the page's repeated calls.
    if (presenter_ && presenter_->entry() == entry) return;
    presenter_ = std::make_unique<HistoryDetailPresenter>(entry, actions_, formatting_);
    rebuild();
}

// Finds the label by the object name rebuild() gave it: "Speed" looks for "metric:Speed". The
// result is null before the first entry or for an unknown caption, and it lasts only until the
// next rebuild.
QLabel* HistoryDetailView::metricValue(const QString& caption) const {
    return widget() ? widget()->findChild<QLabel*>("metric:" + caption) : nullptr;
}

// retry_ is null before the first entry and for an entry without a recording.
void HistoryDetailView::refreshRetry() {
    if (retry_ && presenter_) retry_->setEnabled(presenter_->canRetry());
}

void HistoryDetailView::rebuild() {
    const HistoryDetailPresenter& p = *presenter_;
    // Created without a parent: setWidget() at the end takes ownership. Until then the content is
    // not on screen.
    auto* content = new QWidget;
    content->setMaximumWidth(780);
    auto* sections = new QVBoxLayout(content);
    sections->setContentsMargins(28, 28, 28, 28);
    sections->setSpacing(20);

    // Title and date, then the actions on a line that wraps: a narrow pane
    // keeps every button whole.
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(label(QString::fromStdString(p.title()), content, 22, true));
    titles->addWidget(label(QString::fromStdString(p.dateText()), content, 11));
    sections->addLayout(titles);
    auto* header = new FlowLayout(nullptr, 8, 8);
    copy_ = new QPushButton(QIcon::fromTheme("edit-copy"), "Copy", content);
    export_ = new QPushButton(QIcon::fromTheme("document-save-as"), "Export", content);
    delete_ = new QPushButton(themeIcon("user-trash", QStringLiteral("\u2715"), palette().color(QPalette::ButtonText)),
                              QStringLiteral("Delete"), content);
    delete_->setAccessibleName(QStringLiteral("Delete this transcript"));
    copy_->setEnabled(p.canCopyOrExport());
    export_->setEnabled(p.canCopyOrExport());
    for (QPushButton* button : {copy_, export_, delete_}) header->addWidget(button);
    sections->addLayout(header);

    // The figures side by side while they fit, on further lines when not.
    auto* metrics = new FlowLayout(nullptr, 24, 10);
    metrics->setContentsMargins(14, 14, 14, 14);
    for (const HistoryMetric& metric : p.metrics()) {
        auto* cell = new QWidget(content);
        auto* column = new QVBoxLayout(cell);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        column->addWidget(label(QString::fromStdString(metric.caption), cell, 11));
        QLabel* value = label(QString::fromStdString(metric.value), cell, 11);
        // metricValue() searches for this name, so the prefix must be the same in both places.
        value->setObjectName("metric:" + QString::fromStdString(metric.caption));
        // Undoes the wrapping label() turns on, so a figure stays on one line and the whole cell
        // moves to the next line instead.
        value->setWordWrap(false);
        column->addWidget(value);
        metrics->addWidget(cell);
    }
    sections->addLayout(metrics);

    if (auto review = p.reviewNote()) sections->addWidget(note(*review, content));
    if (auto low = p.lowConfidenceNote()) sections->addWidget(note(*low, content));

    // Speaker blocks take the place of the plain transcript, so a label named "transcript" exists
    // only when there are none.
    if (auto blocks = p.speakerBlocks()) {
        for (const SpeakerBlock& block : *blocks) {
            auto* speaker = label(QString::fromStdString(block.speaker), content, 10, true);
            QPalette colours = speaker->palette();
            colours.setColor(QPalette::WindowText, palette().color(QPalette::Highlight));
            speaker->setPalette(colours);
            sections->addWidget(speaker);
            sections->addWidget(label(QString::fromStdString(block.text), content, 14));
        }
    } else {
        QLabel* transcript = label(QString::fromStdString(p.transcript()), content, 15);
        transcript->setObjectName("transcript");
        sections->addWidget(transcript);
    }

    if (auto first = p.firstTranscript()) {
        auto* toggle = new QToolButton(content);
        toggle->setText("First transcript");
        toggle->setCheckable(true);
        toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        toggle->setArrowType(Qt::RightArrow);
        QLabel* body = label(QString::fromStdString(*first), content, 14);
        body->setVisible(false);
        // With body as the context object, the connection ends when body is destroyed; both
        // widgets captured here are children of the same content.
        connect(toggle, &QToolButton::toggled, body, [toggle, body](bool open) {
            body->setVisible(open);
            toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        });
        sections->addWidget(toggle);
        sections->addWidget(body);
    }

    // The old buttons go away with the old content. Without this reset, an entry that has no
    // recording would leave refreshRetry() with a dangling pointer.
    retry_ = nullptr;
    reveal_button_ = nullptr;
    if (p.hasRecording()) {
        retry_ =
            new QPushButton(QIcon::fromTheme("view-refresh"), toQString(HistoryDetailPresenter::kRetryTitle), content);
        retry_->setEnabled(p.canRetry());
        sections->addWidget(retry_, 0, Qt::AlignLeft);
        sections->addWidget(label(toQString(HistoryDetailPresenter::kRetryNote), content, 11));
        reveal_button_ = new QPushButton(toQString(HistoryDetailPresenter::kRevealTitle), content);
        reveal_button_->setFlat(true);
        sections->addWidget(reveal_button_, 0, Qt::AlignLeft);
        connect(retry_, &QPushButton::clicked, this, [this] { presenter_->retry(); });
        connect(reveal_button_, &QPushButton::clicked, this, [this] {
            // This button is made only when hasRecording() holds, which is what dereferencing
            // recordingPath relies on.
            if (reveal_) reveal_(*presenter_->entry().recordingPath);
        });
    }
    notice_ = label(QString(), content, 11);
    notice_->setVisible(false);
    sections->addWidget(notice_);
    sections->addStretch();

    connect(copy_, &QPushButton::clicked, this, [this] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(QString::fromStdString(presenter_->entry().text));
    });
    connect(export_, &QPushButton::clicked, this, [this] {
        // A returned value is the failure's text; without one the notice is left as it is.
        if (auto failure = presenter_->exportTranscript(chooser_)) {
            notice_->setText(QString::fromStdString(*failure));
            notice_->setVisible(true);
        }
    });
    // Deleting replaces this pane's entry: the handler must not touch the
    // presenter after the call.
    connect(delete_, &QPushButton::clicked, this, [this] {
        // The id is copied because the presenter that owns the entry may be destroyed during the
        // call, while deleteHistory() is still using its argument.
        base::UUID id = presenter_->entry().id;
        actions_.deleteHistory(id);
    });
    // The old content may be inside its own button's click (Delete):
    // it goes once control is back in the event loop.
    if (QWidget* old = takeWidget()) old->deleteLater();
    // The old widget has to be taken out before this call, since setWidget() deletes at once
    // whatever widget the area still holds.
    setWidget(content);
}

}  // namespace vantoril::app
