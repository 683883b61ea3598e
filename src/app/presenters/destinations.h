#pragma once
// The pages of the main window: six primary pages and seven settings panes,
// each with its id, title, symbol and tile colour (home has none and uses
// the accent's fill).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/presenters/shell_theme.h"

namespace vantoril::app {

enum class SettingsPane { general, shortcuts, microphone, privacy, apps, appearance, about };
inline constexpr std::array<SettingsPane, 7> kSettingsPanes = {
    SettingsPane::general, SettingsPane::shortcuts,  SettingsPane::microphone, SettingsPane::privacy,
    SettingsPane::apps,    SettingsPane::appearance, SettingsPane::about};
std::string_view rawValue(SettingsPane pane);
// Only the exact lower-case names.
std::optional<SettingsPane> settingsPaneFromRawValue(std::string_view raw);

enum class PageKind { home, history, modes, vocabulary, models, benchmarks, settings };

struct Destination {
    PageKind page = PageKind::home;
    SettingsPane pane = SettingsPane::general;  // meaningful for settings only

    static Destination settings(SettingsPane pane) { return {PageKind::settings, pane}; }
    // home, history, modes, vocabulary, models, benchmarks.
    static const std::vector<Destination>& primary();
    // The seven settings panes in order.
    static const std::vector<Destination>& settingsPanes();

    std::string id() const;
    std::string_view title() const;
    // The symbol's name; views draw it from their own icon set.
    std::string_view symbol() const;
    std::optional<DynamicColor> tileColor() const;

    friend bool operator==(const Destination& a, const Destination& b) {
        return a.page == b.page && (a.page != PageKind::settings || a.pane == b.pane);
    }
};

// A destination tile's proportions: corner radius and symbol size for a side.
struct DestinationTileGeometry {
    double cornerRadius;
    double symbolPointSize;
    static DestinationTileGeometry forSide(double side) { return {side * 0.27, side * 0.55}; }
};

}  // namespace vantoril::app
