/*
 * Lays out a message with two buttons in one row and passes the clicks to callbacks the owner
 * assigns. A click by itself does not hide the bar: it stays until the owner calls setOffer with
 * false.
 */
#include "app/views/undo_bar.h"

#include <QHBoxLayout>

#include "app/presenters/shell_theme.h"
#include "app/views/shell_colors.h"

namespace vantoril::app {

UndoBar::UndoBar(const QString& prefix, const QString& undoTooltip, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    title_ = new QLabel(this);
    title_->setObjectName(prefix + QStringLiteral(".title"));
    title_->setFont(toQFont(AppFont::control, font()));
    undo_ = new QPushButton(QStringLiteral("Undo"), this);
    undo_->setObjectName(prefix + QStringLiteral(".undo"));
    undo_->setToolTip(undoTooltip);
    dismiss_ = new QPushButton(QStringLiteral("Dismiss"), this);
    dismiss_->setObjectName(prefix + QStringLiteral(".dismiss"));
    dismiss_->setFlat(true);
    row->addWidget(title_);
    row->addWidget(undo_);
    row->addWidget(dismiss_);
    row->addStretch(1);
    // The callback is read at the click, so it can be set after construction; an unset one is
    // skipped.
    QObject::connect(undo_, &QPushButton::clicked, this, [this] {
        if (onUndo) onUndo();
    });
    QObject::connect(dismiss_, &QPushButton::clicked, this, [this] {
        if (onDismiss) onDismiss();
    });
    // Hidden explicitly, so showing the parent does not reveal the bar before the first offer.
    hide();
}

void UndoBar::setOffer(bool offered, const QString& text) {
    title_->setText(text);
    setVisible(offered);
}

}  // namespace vantoril::app
