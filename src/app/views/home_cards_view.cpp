/*
 * Builds two stacked cards from one shared row layout and updates them from a HomeCards value. The
 * constructor creates the widgets and connects the buttons once; after that show() changes only
 * visibility and text. Clicks leave through HomeCardActions, and nothing here hides a card in
 * response to a click: it stays until the owner calls show() with new state.
 */
#include "app/views/home_cards_view.h"
#include "app/views/qt_text.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>

namespace vantoril::app {
namespace {

// The common row of both cards: symbol, title over detail, room, two buttons.
struct CardRow {
    QLabel* title;
    QLabel* detail;
    QPushButton* first;
    QPushButton* second;
};

// All widgets are children of card, so the returned pointers are borrowed and last as long as the
// card does. Labels and buttons come back without text, which the caller must set.
CardRow fill(VantCard* card, const char* icon) {
    auto* row = new QHBoxLayout;
    row->setSpacing(14);
    auto* symbol = new QLabel(card);
    symbol->setPixmap(QIcon::fromTheme(icon).pixmap(20, 20));
    row->addWidget(symbol, 0, Qt::AlignVCenter);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(3);
    auto* title = new QLabel(card);
    QFont titleFont = title->font();
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    auto* detail = new QLabel(card);
    detail->setWordWrap(true);
    // Plain text keeps a detail containing < or & from being read as markup.
    detail->setTextFormat(Qt::PlainText);
    title->setTextFormat(Qt::PlainText);
    lines->addWidget(title);
    lines->addWidget(detail);
    row->addLayout(lines, 1);
    row->addSpacing(12);
    auto* first = new QPushButton(card);
    auto* second = new QPushButton(card);
    row->addWidget(first);
    row->addWidget(second);
    card->rows()->addLayout(row);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    return {title, detail, first, second};
}

}  // namespace

HomeCardsView::HomeCardsView(HomeCardActions& actions, QWidget* parent)
    : QWidget(parent), actions_(actions), health_(new VantCard(this)), consent_(new VantCard(this)) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);
    stack->addWidget(health_);
    stack->addWidget(consent_);

    CardRow health = fill(health_, "dialog-warning");
    healthTitle_ = health.title;
    healthDetail_ = health.detail;
    settings_ = health.first;
    repair_ = health.second;
    settings_->setText(toQString(HomeCards::kSettingsTitle));
    repair_->setDefault(true);
    connect(settings_, &QPushButton::clicked, this, [this] { actions_.openAccessibilitySettings(); });
    // Reads presentation_ at click time, so the action is the one from the latest show(), not one
    // fixed at construction.
    connect(repair_, &QPushButton::clicked, this, [this] {
        if (presentation_) runRepair(presentation_->action, actions_);
    });

    CardRow consent = fill(consent_, "help-about");
    consent.title->setText(toQString(HomeCards::kConsentTitle));
    consentDetail_ = consent.detail;
    consentDetail_->setText(toQString(HomeCards::kConsentDetail));
    decline_ = consent.first;
    share_ = consent.second;
    decline_->setText(toQString(HomeCards::kDeclineTitle));
    share_->setText(toQString(HomeCards::kShareTitle));
    connect(decline_, &QPushButton::clicked, this, [this] { actions_.setShareDiagnostics(false); });
    connect(share_, &QPushButton::clicked, this, [this] { actions_.setShareDiagnostics(true); });
}

// Has to run before the widget first appears, because the constructor hides neither card.
void HomeCardsView::show(const HomeCards& cards) {
    presentation_ = cards.health;
    health_->setVisible(cards.health.has_value());
    // Without a health value the hidden card keeps its old texts; the next value overwrites them.
    if (cards.health) {
        healthTitle_->setText(toQString(cards.health->title));
        healthDetail_->setText(toQString(cards.health->detail));
        repair_->setText(toQString(cards.health->actionTitle));
    }
    consent_->setVisible(cards.showsConsent);
}

}  // namespace vantoril::app
