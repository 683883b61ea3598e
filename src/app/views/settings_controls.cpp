#include "app/views/settings_controls.h"

#include <QProgressBar>
#include <QWheelEvent>

#include "app/views/shell_colors.h"

namespace vantoril::app {

SettingsComboBox::SettingsComboBox(QWidget* parent) : QComboBox(parent) { setFocusPolicy(Qt::StrongFocus); }

void SettingsComboBox::wheelEvent(QWheelEvent* event) {
    if (!hasFocus()) {
        // Let the form scroll instead.
        event->ignore();
        return;
    }
    QComboBox::wheelEvent(event);
}

SettingsSection addSettingsSection(QVBoxLayout* form, const QString& title) {
    auto* box = new QGroupBox(title);
    auto* rows = new QVBoxLayout(box);
    rows->setSpacing(6);
    form->addWidget(box);
    return {box, rows};
}

QLabel* makeCaption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QWidget* makeSmallSpinner(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(48, 8);
    bar->setAccessibleName(QStringLiteral("In progress"));
    return bar;
}

QColor tintColor(RowTint tint, const QPalette& palette) {
    switch (tint) {
        case RowTint::success: return resolve(Palette::success, palette);
        case RowTint::warning: return resolve(Palette::warning, palette);
        case RowTint::secondary: return palette.color(QPalette::PlaceholderText);
    }
    return palette.color(QPalette::WindowText);
}

void setTextTint(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

}  // namespace vantoril::app
