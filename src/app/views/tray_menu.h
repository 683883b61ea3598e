#pragma once
// Fills a QMenu from the tray menu's entries. Pickers become submenus of
// exclusive checkable actions; every chosen entry calls `onAction` with its
// action and value.

#include <QMenu>
#include <functional>
#include <string>
#include <vector>

#include "app/presenters/menu_bar_menu.h"

namespace vantoril::app {

using MenuActionHandler = std::function<void(MenuAction action, const std::string& value)>;

// Clears `menu` and adds the entries.
void populateTrayMenu(QMenu& menu, const std::vector<MenuEntry>& entries, const MenuActionHandler& onAction);

}  // namespace vantoril::app
