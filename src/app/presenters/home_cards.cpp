/*
 * Derives the cards from its arguments alone and turns a repair choice into one call on the
 * store's actions; nothing is kept between calls.
 */
#include "app/presenters/home_cards.h"

namespace vantoril::app {

HomeCards HomeCards::make(const GlobalShortcutStatus& status, std::string_view shortcut, bool diagnosticsChoiceMade,
                          bool diagnosticsCanSend) {
    return HomeCards{GlobalShortcutStatusPresentation::make(status, shortcut),
                     diagnosticsCanSend && !diagnosticsChoiceMade};
}

// There is no default branch, so a value outside the three named cases calls nothing.
void runRepair(GlobalShortcutRepair action, HomeCardActions& actions) {
    switch (action) {
        case GlobalShortcutRepair::allow: actions.requestAccessibility(); return;
        case GlobalShortcutRepair::repair: actions.repairAccessibility(); return;
        case GlobalShortcutRepair::retry: actions.reconcileRuntimeState(); return;
    }
}

}  // namespace vantoril::app
