/*
 * Holds the fixed tables behind the sidebar's destinations and answers their ids, titles, symbols
 * and tile colours from them. A Destination is a page plus, for the settings page, a pane; each
 * accessor tests for settings first and then reads either the pane table or the page table. The
 * tables and lists are built on first use and live until the program ends, so the returned views
 * and references stay valid.
 */
#include "app/presenters/destinations.h"

namespace vantoril::app {

namespace {

struct PaneInfo {
    std::string_view raw;
    std::string_view title;
    std::string_view symbol;
    DynamicColor tile;
};

// sRGB grey of white level 0.28 (0.28 × 255 = 71.4).
constexpr DynamicColor kAppearanceTile{Rgb::hex(0x474747), Rgb::hex(0x474747)};

// The enumerator's number is the row index, so the rows must stay in the order in which
// SettingsPane declares its values. A new pane needs its row at the same position and a larger
// array; at() throws for an index past the end.
const PaneInfo& paneInfo(SettingsPane pane) {
    static const std::array<PaneInfo, 7> table = {{
        {"general", "General", "gearshape.fill", SystemColors::gray},
        {"shortcuts", "Shortcuts", "keyboard.fill", SystemColors::indigo},
        {"microphone", "Microphone", "mic.fill", SystemColors::red},
        {"privacy", "Privacy", "lock.fill", SystemColors::blue},
        {"apps", "Apps", "square.grid.2x2.fill", SystemColors::orange},
        {"appearance", "Appearance", "paintpalette.fill", kAppearanceTile},
        {"about", "About", "info.circle.fill", SystemColors::gray},
    }};
    return table.at(static_cast<std::size_t>(pane));
}

struct PageInfo {
    std::string_view id;
    std::string_view title;
    std::string_view symbol;
    std::optional<DynamicColor> tile;
};

// Indexed by enumerator like the pane table, with the same demand on order. The settings page has
// no row, so callers must handle it before they come here.
const PageInfo& pageInfo(PageKind page) {
    static const std::array<PageInfo, 6> table = {{
        {"home", "Today", "waveform", std::nullopt},
        {"history", "History", "clock.arrow.circlepath", SystemColors::gray},
        {"modes", "Modes", "slider.horizontal.3", SystemColors::purple},
        {"vocabulary", "Vocabulary", "character.book.closed.fill", SystemColors::orange},
        {"models", "Models", "shippingbox.fill", SystemColors::teal},
        {"benchmarks", "Benchmarks", "gauge.with.dots.needle.67percent", SystemColors::green},
    }};
    return table.at(static_cast<std::size_t>(page));
}

}  // namespace

std::string_view rawValue(SettingsPane pane) { return paneInfo(pane).raw; }

// Inverse of rawValue(): an exact, case-sensitive match over the same table, so the two cannot
// drift apart. Unknown text gives an empty optional.
std::optional<SettingsPane> settingsPaneFromRawValue(std::string_view raw) {
    for (SettingsPane pane : kSettingsPanes) {
        if (rawValue(pane) == raw) return pane;
    }
    return std::nullopt;
}

const std::vector<Destination>& Destination::primary() {
    // The settings page is left out, as its panes have a list of their own in settingsPanes().
    static const std::vector<Destination> list = {{PageKind::home},       {PageKind::history}, {PageKind::modes},
                                                  {PageKind::vocabulary}, {PageKind::models},  {PageKind::benchmarks}};
    return list;
}

const std::vector<Destination>& Destination::settingsPanes() {
    // Filled from kSettingsPanes by a function that runs once, so a pane added there shows up here
    // in the same order.
    static const std::vector<Destination> list = [] {
        std::vector<Destination> panes;
        for (SettingsPane pane : kSettingsPanes) panes.push_back(settings(pane));
        return panes;
    }();
    return list;
}

std::string Destination::id() const {
    // The prefix keeps pane ids apart from page ids: the privacy pane becomes "settings.privacy",
    // while the history page is plain "history".
    if (page == PageKind::settings) return "settings." + std::string(rawValue(pane));
    return std::string(pageInfo(page).id);
}

std::string_view Destination::title() const {
    return page == PageKind::settings ? paneInfo(pane).title : pageInfo(page).title;
}

std::string_view Destination::symbol() const {
    return page == PageKind::settings ? paneInfo(pane).symbol : pageInfo(page).symbol;
}

// Each pane has a tile; among the pages, home is the one without, so callers must cope with an
// empty result.
std::optional<DynamicColor> Destination::tileColor() const {
    if (page == PageKind::settings) return paneInfo(pane).tile;
    return pageInfo(page).tile;
}

}  // namespace vantoril::app
