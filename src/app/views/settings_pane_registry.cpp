#include "app/views/settings_pane_registry.h"

#include "app/views/main_window_view.h"

namespace vantoril::app {

void SettingsPaneRegistry::add(SettingsPane pane, Factory factory) { factories_[index(pane)] = std::move(factory); }

QWidget* SettingsPaneRegistry::make(SettingsPane pane) const {
    const auto destination = Destination::settings(pane);
    QWidget* view = factories_[index(pane)] ? factories_[index(pane)]() : makePlaceholderPage(destination);
    const auto title = destination.title();
    view->setWindowTitle(QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())));
    view->setObjectName(QStringLiteral("settings.") + QString::fromUtf8(rawValue(pane).data()));
    return view;
}

}  // namespace vantoril::app
