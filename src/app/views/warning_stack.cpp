/*
 * Turns a list of texts into a column of rows, rebuilding the whole column on each call instead of
 * patching it. Three parallel vectors hold a row, its label and its button at the same position,
 * which is also the index a Dismiss click hands to onDismiss. A click removes nothing by itself:
 * the row stays until setWarnings is called again without its text.
 */
#include "app/views/warning_stack.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/presenters/shell_theme.h"
#include "app/views/qt_text.h"
#include "app/views/shell_colors.h"

namespace vantoril::app {

WarningStack::WarningStack(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 8, 16, 0);
    column->setSpacing(6);
    setObjectName(QStringLiteral("warnings"));
    hide();
}

void WarningStack::setWarnings(const std::vector<std::string>& texts) {
    // Later: a row may be replaced from its own Dismiss button's click.
    for (QWidget* row : rows_) {
        // Taken out of the layout and hidden at once, because deleteLater keeps the old row alive
        // until control is back in the event loop and it would show beside the new ones.
        layout()->removeWidget(row);
        row->hide();
        row->deleteLater();
    }
    rows_.clear();
    texts_.clear();
    dismissButtons_.clear();
    for (std::size_t index = 0; index < texts.size(); ++index) {
        auto* row = new QWidget(this);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(10, 6, 6, 6);
        line->setSpacing(8);
        auto* sign = new QLabel(QStringLiteral("\u26A0"), row);
        QPalette signPalette = sign->palette();
        signPalette.setColor(QPalette::WindowText, resolve(Palette::warning, palette()));
        sign->setPalette(signPalette);
        auto* text = new QLabel(toQString(texts[index]), row);
        text->setWordWrap(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        const QFont font = toQFont(AppFont::control, this->font());
        sign->setFont(font);
        text->setFont(font);
        auto* dismiss = new QPushButton(QStringLiteral("Dismiss"), row);
        dismiss->setToolTip(QStringLiteral("Hide this warning"));
        line->addWidget(sign, 0, Qt::AlignTop);
        line->addWidget(text, 1);
        line->addWidget(dismiss, 0, Qt::AlignTop);
        row->setAutoFillBackground(true);
        // With three texts the buttons report 0, 1 and 2. onDismiss is looked up at the click, so
        // it may be set after the rows are built.
        QObject::connect(dismiss, &QPushButton::clicked, this, [this, index] {
            if (onDismiss) onDismiss(index);
        });
        layout()->addWidget(row);
        rows_.push_back(row);
        texts_.push_back(text);
        dismissButtons_.push_back(dismiss);
    }
    setVisible(!texts.empty());
}

}  // namespace vantoril::app
