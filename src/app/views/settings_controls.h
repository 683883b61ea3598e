#pragma once
// The pieces every settings form shares: a titled section, a caption row,
// toggles, labelled rows and pickers that ignore the wheel unless they have
// the focus (scrolling a long form over a closed picker must not change a
// setting), the quiet selection of a picker's entry, and the tints of status
// labels.

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/presenters/system_settings_rows.h"
#include "app/views/focus_wheel_combo_box.h"

namespace vantoril::app {

// Makes `pane` a frameless scrolling column and returns the form its
// sections are added to.
QVBoxLayout* makeSettingsForm(QScrollArea* pane);

// A control's handler that does nothing while the pane writes its controls
// from the preferences (`refreshing` is the pane's own flag, which outlives
// the connection).
template <typename Apply>
auto unlessRefreshing(const bool& refreshing, Apply apply) {
    return [&refreshing, apply](auto value) {
        if (!refreshing) apply(value);
    };
}

// A section of the form: its title above its rows.
struct SettingsSection {
    QGroupBox* box;
    QVBoxLayout* rows;
};
SettingsSection addSettingsSection(QVBoxLayout* form, const QString& title);

// A check box row with its text.
QCheckBox* addSettingsToggle(QVBoxLayout* rows, const QString& text);
// A row with label at the leading edge and control at the trailing edge.
QHBoxLayout* addLabelledRow(QVBoxLayout* rows, QLabel* label, QWidget* control);
// A labelled picker, named after its label for assistive technology.
FocusWheelComboBox* addSettingsPicker(QVBoxLayout* rows, QLabel* label);
FocusWheelComboBox* addSettingsPicker(QVBoxLayout* rows, const QString& label);
// Selects the entry whose data is data (none when no entry has it) without
// the picker announcing a change, so showing a value never writes it back.
void selectSettingsData(QComboBox* picker, const QVariant& data);

// A caption row: small, secondary, wrapping.
QLabel* makeCaption(const QString& text, QWidget* parent = nullptr);
// An indeterminate progress indicator of small control size.
QWidget* makeSmallSpinner(QWidget* parent = nullptr);

QColor tintColor(RowTint tint, const QPalette& palette);
// Sets the widget's text colour.
void setTextTint(QWidget* widget, const QColor& color);

}  // namespace vantoril::app
