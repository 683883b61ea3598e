#pragma once
// The pieces every settings form shares: a titled section, a caption row,
// a picker that ignores the wheel unless it has the focus (scrolling a long
// form over a closed picker must not change a setting), and the tints of
// status labels.

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

#include "app/presenters/system_settings_rows.h"

namespace vantoril::app {

class SettingsComboBox : public QComboBox {
public:
    explicit SettingsComboBox(QWidget* parent = nullptr);

protected:
    void wheelEvent(QWheelEvent* event) override;
};

// A section of the form: its title above its rows.
struct SettingsSection {
    QGroupBox* box;
    QVBoxLayout* rows;
};
SettingsSection addSettingsSection(QVBoxLayout* form, const QString& title);

// A caption row: small, secondary, wrapping.
QLabel* makeCaption(const QString& text, QWidget* parent = nullptr);
// An indeterminate progress indicator of small control size.
QWidget* makeSmallSpinner(QWidget* parent = nullptr);

QColor tintColor(RowTint tint, const QPalette& palette);
// Sets the widget's text colour.
void setTextTint(QWidget* widget, const QColor& color);

}  // namespace vantoril::app
