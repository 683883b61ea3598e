#pragma once
// The home page's shortcut health and diagnostics consent cards, thin
// widgets over HomeCards. A card disappears when the condition that raised
// it is gone; the page calls show() again after any change of the status or
// the preferences.
#include <QPushButton>
#include <QWidget>

#include "app/presenters/home_cards.h"
#include "app/views/vant_card.h"

namespace vantoril::app {

class HomeCardsView : public QWidget {
public:
    explicit HomeCardsView(HomeCardActions& actions, QWidget* parent = nullptr);

    void show(const HomeCards& cards);

    VantCard* healthCard() const { return health_; }
    VantCard* consentCard() const { return consent_; }
    QLabel* healthTitle() const { return healthTitle_; }
    QLabel* healthDetail() const { return healthDetail_; }
    QPushButton* settingsButton() const { return settings_; }
    QPushButton* repairButton() const { return repair_; }
    QPushButton* declineButton() const { return decline_; }
    QPushButton* shareButton() const { return share_; }
    QLabel* consentDetail() const { return consentDetail_; }

private:
    HomeCardActions& actions_;
    std::optional<GlobalShortcutStatusPresentation> presentation_;
    VantCard* health_;
    VantCard* consent_;
    QLabel* healthTitle_;
    QLabel* healthDetail_;
    QLabel* consentDetail_;
    QPushButton* settings_;
    QPushButton* repair_;
    QPushButton* decline_;
    QPushButton* share_;
};

}  // namespace vantoril::app
