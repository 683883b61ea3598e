#pragma once
// The home page's setup bar: one pull-down chip per setting in a wrapping
// row, the clean-up summary, the rule link and "Adjust…". A thin widget
// over SetupBarTexts; every choice goes straight to SetupBarActions, and
// the page calls show() again when the store or the preferences change.
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <optional>
#include <utility>
#include <vector>

#include "app/presenters/setup_bar.h"

namespace vantoril::app {

// What the chip menus list besides the bar's own state.
struct SetupBarMenus {
    std::vector<CaptureModeProfile> profiles;
    struct Model {
        std::string id;
        std::string name;
        bool operator==(const Model&) const = default;
    };
    // Only models that may be chosen (research-only ones left out).
    std::vector<Model> models;
    std::string selectedModelID;
    bool usesAutomaticModel = true;

    bool operator==(const SetupBarMenus&) const = default;
};

class SetupBarView : public QWidget {
public:
    explicit SetupBarView(SetupBarActions& actions, QWidget* parent = nullptr);

    void show(const SetupBarState& state, const SetupBarMenus& menus);

    const std::vector<QPushButton*>& chips() const { return chips_; }
    QLabel* summary() const { return summary_; }
    QPushButton* ruleLink() const { return rule_; }
    QPushButton* adjustLink() const { return adjust_; }

private:
    QMenu* menuFor(const SetupChip& chip, const SetupBarState& state, const SetupBarMenus& menus, QWidget* owner);

    SetupBarActions& actions_;
    // What the chips show. The bar is shown again on every change of the
    // recording phase, and rebuilding the chips and their menus takes
    // milliseconds of the GUI thread a dictation's stop waits behind.
    std::optional<std::pair<SetupBarState, SetupBarMenus>> shown_;
    QWidget* chipArea_;
    std::vector<QPushButton*> chips_;
    QLabel* summary_;
    QPushButton* rule_;
    QPushButton* adjust_;
};

}  // namespace vantoril::app
