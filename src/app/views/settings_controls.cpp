/*
 * Builds the widgets that settings forms are made of and hands plain pointers to them back to the
 * caller. makeSettingsForm puts an empty column into a scroll area, addSettingsSection appends
 * group boxes to that column, and toggles, labelled rows and pickers are appended to a section's
 * rows. Most widgets are made without a parent and get one from Qt once their layout belongs to a
 * widget, so the layouts passed in should end up installed. Nothing is remembered between calls.
 */
#include "app/views/settings_controls.h"

#include <QProgressBar>
#include <QSignalBlocker>

#include "app/views/shell_colors.h"

namespace vantoril::app {

QVBoxLayout* makeSettingsForm(QScrollArea* pane) {
    pane->setWidgetResizable(true);
    pane->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    auto* form = new QVBoxLayout(content);
    form->setContentsMargins(24, 20, 24, 24);
    form->setSpacing(14);
    // The scroll area owns the content from here on; the form's layout is already installed on it,
    // so later sections only need the returned column.
    pane->setWidget(content);
    return form;
}

SettingsSection addSettingsSection(QVBoxLayout* form, const QString& title) {
    auto* box = new QGroupBox(title);
    auto* rows = new QVBoxLayout(box);
    rows->setSpacing(6);
    form->addWidget(box);
    return {box, rows};
}

QCheckBox* addSettingsToggle(QVBoxLayout* rows, const QString& text) {
    auto* toggle = new QCheckBox(text);
    rows->addWidget(toggle);
    return toggle;
}

QHBoxLayout* addLabelledRow(QVBoxLayout* rows, QLabel* label, QWidget* control) {
    auto* line = new QHBoxLayout;
    line->addWidget(label);
    line->addStretch(1);
    line->addWidget(control);
    rows->addLayout(line);
    return line;
}

FocusWheelComboBox* addSettingsPicker(QVBoxLayout* rows, QLabel* label) {
    auto* picker = new FocusWheelComboBox;
    picker->setAccessibleName(label->text());
    addLabelledRow(rows, label, picker);
    return picker;
}

FocusWheelComboBox* addSettingsPicker(QVBoxLayout* rows, const QString& label) {
    return addSettingsPicker(rows, new QLabel(label));
}

void selectSettingsData(QComboBox* picker, const QVariant& data) {
    // Blocks the picker's signals until this function returns, then restores their earlier state.
    const QSignalBlocker block(picker);
    picker->setCurrentIndex(picker->findData(data));
}

QLabel* makeCaption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    QFont font = label->font();
    // Relative to the label's own font: 10 points become 8.5.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QWidget* makeSmallSpinner(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    // An equal minimum and maximum of 0 puts a QProgressBar into its busy state, with no
    // percentage.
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
    // A tint without a case above keeps the normal text colour.
    return palette.color(QPalette::WindowText);
}

void setTextTint(QWidget* widget, const QColor& color) {
    // Starts from the widget's own palette so that its other roles stay. The colour is stored as a
    // fixed value: after a change of colour scheme the caller has to set it again.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

}  // namespace vantoril::app
