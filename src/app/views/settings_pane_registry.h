#pragma once
// The settings panes by name: each pane's view is made by the factory
// registered for it, afresh every time the pane is shown, so a pane's own
// state (an open dialog, an export in progress) starts over on each visit.
// A pane nobody registered shows a placeholder.

#include <QWidget>
#include <array>
#include <functional>

#include "app/presenters/destinations.h"

namespace vantoril::app {

class SettingsPaneRegistry {
public:
    using Factory = std::function<QWidget*()>;

    void add(SettingsPane pane, Factory factory);
    bool has(SettingsPane pane) const { return static_cast<bool>(factories_[index(pane)]); }
    // A new view of the pane, titled with the pane's title.
    QWidget* make(SettingsPane pane) const;

private:
    static std::size_t index(SettingsPane pane) { return static_cast<std::size_t>(pane); }
    std::array<Factory, kSettingsPanes.size()> factories_;
};

}  // namespace vantoril::app
