/*
 * Keeps one factory slot for each settings pane, indexed by the enum's value, and builds a pane's
 * widget on demand, with a placeholder page for an empty slot.
 */
#include "app/views/settings_pane_registry.h"

#include "app/views/main_window_view.h"
#include "app/views/qt_text.h"

namespace vantoril::app {

void SettingsPaneRegistry::add(SettingsPane pane, Factory factory) { factories_[index(pane)] = std::move(factory); }

QWidget* SettingsPaneRegistry::make(SettingsPane pane) const {
    const auto destination = Destination::settings(pane);
    QWidget* view = factories_[index(pane)] ? factories_[index(pane)]() : makePlaceholderPage(destination);
    // Title and name are set after the factory ran, so they replace those the view gave itself.
    view->setWindowTitle(toQString(destination.title()));
    view->setObjectName(QStringLiteral("settings.") + toQString(rawValue(pane)));
    return view;
}

}  // namespace vantoril::app
