/*
 * Rebuilds a menu in place from a tree of entries: what the last build left is dropped, then the
 * entries are added recursively, one level of the tree per menu. A chosen action reports back
 * through the handler with its own action and value.
 */
#include "app/views/tray_menu.h"
#include "app/views/qt_text.h"

#include <QActionGroup>

namespace vantoril::app {

namespace {

// `exclusive` is false for the top level and true for every submenu, whose actions share one group
// and behave like radio items.
void addEntries(QMenu& menu, const std::vector<MenuEntry>& entries, const MenuActionHandler& onAction, bool exclusive) {
    QActionGroup* group = nullptr;
    if (exclusive) {
        group = new QActionGroup(&menu);
        group->setExclusive(true);
    }
    for (const auto& entry : entries) {
        switch (entry.kind) {
            case MenuEntry::Kind::divider: menu.addSeparator(); break;
            case MenuEntry::Kind::submenu: {
                QMenu* submenu = menu.addMenu(toQString(entry.title));
                // The symbol goes on the action that stands for the submenu in its parent menu.
                submenu->menuAction()->setData(toQString(entry.symbol));
                addEntries(*submenu, entry.children, onAction, true);
                break;
            }
            case MenuEntry::Kind::text: {
                QAction* action = menu.addAction(toQString(entry.title));
                action->setEnabled(false);
                action->setData(toQString(entry.symbol));
                break;
            }
            case MenuEntry::Kind::action: {
                QAction* action = menu.addAction(toQString(entry.title));
                action->setEnabled(entry.enabled);
                action->setData(toQString(entry.symbol));
                // At the top level there is no group, and `checked` is ignored.
                if (group) {
                    action->setCheckable(true);
                    action->setChecked(entry.checked);
                    group->addAction(action);
                }
                // The handler, action and value are copied, since the entries may be gone when the
                // user picks one.
                QObject::connect(action, &QAction::triggered, action,
                                 [onAction, what = entry.action, value = entry.value] { onAction(what, value); });
                break;
            }
        }
    }
}

}  // namespace

void populateTrayMenu(QMenu& menu, const std::vector<MenuEntry>& entries, const MenuActionHandler& onAction) {
    // Submenus and groups of the previous build are children of the menu,
    // not actions: clear() alone would keep them.
    for (QMenu* submenu : menu.findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) submenu->deleteLater();
    for (QActionGroup* group : menu.findChildren<QActionGroup*>(Qt::FindDirectChildrenOnly)) group->deleteLater();
    menu.clear();
    addEntries(menu, entries, onAction, false);
}

}  // namespace vantoril::app
