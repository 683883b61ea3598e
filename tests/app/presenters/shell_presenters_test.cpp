// The shell's presenters: theme colours, destinations, the tray icon and its
// transitions, the tray menu's entries and the sidebar status.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "app/presenters/destinations.h"
#include "app/presenters/menu_bar_icon.h"
#include "app/presenters/menu_bar_menu.h"
#include "app/presenters/shell_theme.h"
#include "app/presenters/sidebar_status.h"

namespace {

using namespace vantoril::app;
using vantoril::capture::AudioInputDevice;

TEST(ShellTheme, ThemesResolveTheirLightAndDarkColours) {
    struct Case {
        AccentTheme theme;
        // One light value serves both text colour and fill; in the dark the two differ, so they
        // are listed apart.
        std::uint32_t light, darkColor, darkFill;
    };
    for (const Case& c : {Case{AccentTheme::cobalt, 0x2B5FD9, 0x7AA5FF, 0x4C7BF0},
                          Case{AccentTheme::graphite, 0x3A3A3A, 0xC8C8C8, 0x5A5A5A},
                          Case{AccentTheme::claret, 0xB02E43, 0xFF7C8E, 0xD8455B}}) {
        // The first argument selects the system accent. With false the theme decides, and with
        // true, as checked below, the style reports the system accent even though a theme is
        // passed.
        const auto style = AccentStyle::forPreferences(false, c.theme);
        EXPECT_EQ(style.color.resolve(false), Rgb::hex(c.light));
        EXPECT_EQ(style.fill.resolve(false), Rgb::hex(c.light));
        EXPECT_EQ(style.color.resolve(true), Rgb::hex(c.darkColor));
        EXPECT_EQ(style.fill.resolve(true), Rgb::hex(c.darkFill));
    }
    EXPECT_TRUE(AccentStyle::forPreferences(true, AccentTheme::claret).usesSystemAccent);
    EXPECT_EQ(AccentStyle::standard(), AccentStyle::theme(AccentTheme::cobalt));
    EXPECT_EQ(displayName(AccentTheme::verdigris), "Verdigris");
}

TEST(Destinations, EveryPageHasItsIdTitleSymbolAndTile) {
    struct Case {
        Destination destination;
        const char* id;
        const char* title;
        const char* symbol;
        bool hasTile;
    };
    // Today is the one page listed without a tile, so tileColor() has to be tested before it is
    // used. Settings pages carry a "settings." prefix in their id.
    const Case cases[] = {
        {{PageKind::home}, "home", "Today", "waveform", false},
        {{PageKind::history}, "history", "History", "clock.arrow.circlepath", true},
        {{PageKind::benchmarks}, "benchmarks", "Benchmarks", "gauge.with.dots.needle.67percent", true},
        {Destination::settings(SettingsPane::general), "settings.general", "General", "gearshape.fill", true},
        {Destination::settings(SettingsPane::about), "settings.about", "About", "info.circle.fill", true},
        {Destination::settings(SettingsPane::appearance), "settings.appearance", "Appearance", "paintpalette.fill",
         true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.destination.id(), c.id);
        EXPECT_EQ(c.destination.title(), c.title);
        EXPECT_EQ(c.destination.symbol(), c.symbol);
        EXPECT_EQ(c.destination.tileColor().has_value(), c.hasTile) << c.id;
    }
    EXPECT_EQ(Destination::settings(SettingsPane::appearance).tileColor()->light, Rgb::hex(0x474747));
}

TEST(Destinations, ListsEqualityAndPaneNames) {
    // ASSERT ends the test on a wrong size, which keeps the indexing below within the list.
    ASSERT_EQ(Destination::primary().size(), 6u);
    ASSERT_EQ(Destination::settingsPanes().size(), 7u);
    EXPECT_EQ(Destination::primary()[2].id(), "modes");
    EXPECT_EQ(Destination::settingsPanes().front(), Destination::settings(SettingsPane::general));
    EXPECT_NE(Destination::settings(SettingsPane::general), Destination::settings(SettingsPane::about));
    // A settings pane and a main page must differ by their kind, whatever pane value a main page
    // carries.
    EXPECT_NE(Destination::settings(SettingsPane::general), Destination{PageKind::home});
    EXPECT_EQ(settingsPaneFromRawValue("privacy"), SettingsPane::privacy);
    // Raw names match by exact case: "privacy" is found, "General" is not.
    EXPECT_FALSE(settingsPaneFromRawValue("General"));
    EXPECT_FALSE(settingsPaneFromRawValue(""));
    const auto tile = DestinationTileGeometry::forSide(22);
    // For a side of 22 the radius is 0.27 of it and the symbol 0.55, giving 5.94 and 12.1. The
    // tolerance absorbs floating-point rounding.
    EXPECT_NEAR(tile.cornerRadius, 5.94, 1e-9);
    EXPECT_NEAR(tile.symbolPointSize, 12.1, 1e-9);
}

TEST(MenuBarIcon, StatusesDrawTheirGlyphDotAndText) {
    using Spec = MenuBarIconSpec;
    struct Case {
        IconStatus status;
        double width;
        Spec::Glyph glyph;
        bool isTemplate;
        std::optional<Spec::DotColor> dot;
        const char* text;
    };
    // Idle is the narrow template image without a dot. The other three are 24 wide to make room
    // for the dot and are not templates, since the dot has its own colour.
    const Case cases[] = {
        {IconStatus::idle, 18, Spec::Glyph::outlined, true, std::nullopt, "Vantoril"},
        {IconStatus::recording, 24, Spec::Glyph::filled, false, Spec::DotColor::recording, "Vantoril recording"},
        {IconStatus::processing, 24, Spec::Glyph::filled, false, Spec::DotColor::systemBlue, "Vantoril transcribing"},
        {IconStatus::complete, 24, Spec::Glyph::outlined, false, Spec::DotColor::systemGreen, "Vantoril finished"},
    };
    for (const auto& c : cases) {
        const auto spec = menuBarIcon(c.status, 1.0);
        EXPECT_EQ(spec.width, c.width);
        EXPECT_EQ(spec.height, 18);
        EXPECT_EQ(spec.glyph, c.glyph);
        EXPECT_EQ(spec.isTemplate, c.isTemplate);
        EXPECT_EQ(spec.dotColor, c.dot);
        EXPECT_EQ(spec.accessibilityText, c.text);
        EXPECT_EQ(spec.dotRadius, c.dot ? 2.2 : 0.0);
    }
    // With the full radius of 2.2 the dot ends at 21.8 + 2.2 = 24, exactly the width of the icon,
    // so a larger radius or a centre further right would be cut off.
    EXPECT_EQ(menuBarIcon(IconStatus::recording, 1.0).dotCenter, (IconPoint{21.8, 11.5}));
    EXPECT_EQ(menuBarIcon(IconStatus::recording, 1.0).strokeWidth, 1.9);
    EXPECT_EQ(menuBarIcon(IconStatus::complete, 1.0).strokeWidth, 1.7);
}

TEST(MenuBarIcon, DotScaleIsClampedAndIdleNeverHasADot) {
    struct Case {
        double scale;
        double radius;
    };
    // The scale is held between 0 and 1 and multiplied by 2.2, so 0.5 gives 1.1 and 3 gives 2.2.
    // NaN compares false with both bounds, so it needs handling of its own to end up as 0.
    for (const Case& c : {Case{-0.5, 0}, Case{0, 0}, Case{0.5, 1.1}, Case{3, 2.2}, Case{NAN, 0}, Case{INFINITY, 2.2}}) {
        EXPECT_NEAR(menuBarIcon(IconStatus::processing, c.scale).dotRadius, c.radius, 1e-12) << c.scale;
        EXPECT_EQ(menuBarIcon(IconStatus::idle, c.scale).dotRadius, 0);
    }
    const auto strokes = waveformStrokes();
    ASSERT_EQ(strokes.size(), 5u);
    EXPECT_NEAR(strokes[0].x, 4.7, 1e-12);
    // Top minus bottom is positive, so y grows upwards in these strokes.
    EXPECT_NEAR(strokes[2].top - strokes[2].bottom, 10.2, 1e-12);
}

// Runs a transition to its end, or for `steps` steps, recording every display.
std::vector<IconDisplay> run(MenuBarIconTransition& transition, IconStatus target, int steps = 100) {
    // The display right after a successful start is the first entry, then one follows per step
    // that returns true. A refused start adds nothing. The step limit also ends the loop if a
    // transition never finishes.
    std::vector<IconDisplay> shown;
    if (transition.start(target)) shown.push_back(transition.display());
    while (steps-- > 0 && transition.step()) shown.push_back(transition.display());
    return shown;
}

TEST(MenuBarIconTransition, GrowsShrinksAndRestartsFromWhereItStands) {
    // A new transition stands at idle, which is why the first run below grows the dot.
    MenuBarIconTransition icon;
    auto grow = run(icon, IconStatus::recording);
    // Six displays: one from start() at 0.3 and five from step(), the last at 1.0.
    ASSERT_EQ(grow.size(), 6u);
    EXPECT_EQ(grow.front(), (IconDisplay{IconStatus::recording, 0.3}));
    EXPECT_EQ(grow.back(), (IconDisplay{IconStatus::recording, 1.0}));

    // A non-idle change is immediate, with the full dot.
    EXPECT_TRUE(run(icon, IconStatus::processing).empty());
    EXPECT_EQ(icon.display(), (IconDisplay{IconStatus::processing, 1.0}));
    // The same status again starts nothing.
    EXPECT_FALSE(icon.start(IconStatus::processing));

    // Shrink: six values down, then the idle glyph at full scale.
    auto shrink = run(icon, IconStatus::idle);
    // The status stays processing through the six shrinking displays and becomes idle only with
    // the seventh, so the dot can fade in its own colour.
    ASSERT_EQ(shrink.size(), 7u);
    EXPECT_EQ(shrink.front(), (IconDisplay{IconStatus::processing, 1.0}));
    EXPECT_EQ(shrink[5], (IconDisplay{IconStatus::processing, 0.3}));
    EXPECT_EQ(shrink.back(), (IconDisplay{IconStatus::idle, 1.0}));

    // recording → idle → recording within the shrink: the status is still
    // recording, so nothing starts and the dot keeps the scale reached.
    run(icon, IconStatus::recording);
    // Two steps down from 1.0 reach 0.82. The scales are compared exactly, so a step computed with
    // a different rounding would fail here.
    run(icon, IconStatus::idle, 2);
    EXPECT_EQ(icon.display(), (IconDisplay{IconStatus::recording, 0.82}));
    EXPECT_FALSE(icon.start(IconStatus::recording));
    EXPECT_EQ(icon.display().dotScale, 0.82);

    // idle → recording → idle within the grow: the shrink starts at 1.0.
    MenuBarIconTransition fresh;
    // One step after the first display at 0.3 brings the dot to 0.5.
    run(fresh, IconStatus::recording, 1);
    EXPECT_EQ(fresh.display().dotScale, 0.5);
    auto back = run(fresh, IconStatus::idle);
    // The shrink does not continue from the 0.5 just reached; the dot jumps to full size first.
    EXPECT_EQ(back.front().dotScale, 1.0);
    EXPECT_EQ(back.back().status, IconStatus::idle);
}

// The common starting state: two modes with dictation selected, and everything else at its
// default. Tests change their own copy, so one case does not leak into the next.
MenuBarMenuState menuState() {
    MenuBarMenuState state;
    state.shortcutText = "Ctrl+Alt+Space";
    CaptureModeProfile dictation;
    dictation.id = "dictation";
    dictation.name = "Dictation";
    CaptureModeProfile meeting;
    meeting.id = "meeting";
    // At 38 characters this name is over the menu's limit of 30, which the shortening test relies
    // on.
    meeting.name = "A meeting mode with a rather long name";
    meeting.baseMode = vantoril::core::TranscriptionMode::meeting;
    state.modeProfiles = {dictation, meeting};
    state.selectedModeProfileID = "dictation";
    return state;
}

// Searches the top level only, not the children, and gives the first entry with exactly this
// title, or null. The pointer leads into the vector passed in, so that vector must be kept in a
// variable for as long as the entry is used.
const MenuEntry* find(const std::vector<MenuEntry>& menu, const std::string& title) {
    auto found = std::find_if(menu.begin(), menu.end(), [&](const MenuEntry& e) { return e.title == title; });
    return found == menu.end() ? nullptr : &*found;
}

TEST(MenuBarMenu, CaptureEntryFollowsPhaseAndStall) {
    struct Case {
        MenuCapturePhase phase;
        bool stall;
        const char* title;
        const char* symbol;
        bool enabled;
    };
    // Failed offers a new recording just as idle does. A stall while finalizing changes the title
    // to say that waiting can stop, and a file transcription keeps the stop symbol but cannot be
    // clicked.
    const Case cases[] = {
        {MenuCapturePhase::idle, false, "Start recording", "waveform.circle", true},
        {MenuCapturePhase::failed, false, "Start recording", "waveform.circle", true},
        {MenuCapturePhase::preparing, false, "Stop recording", "stop.circle.fill", true},
        {MenuCapturePhase::finalizing, true, "Stop waiting (audio is kept)", "stop.circle.fill", true},
        {MenuCapturePhase::transcribingFile, false, "Transcribing file\u2026", "stop.circle.fill", false},
    };
    for (const auto& c : cases) {
        auto state = menuState();
        state.phase = c.phase;
        state.stallShown = c.stall;
        const auto menu = menuBarMenu(state);
        EXPECT_EQ(menu.front().title, c.title);
        EXPECT_EQ(menu.front().symbol, c.symbol);
        EXPECT_EQ(menu.front().enabled, c.enabled) << c.title;
        // The action stays the same in all phases, so whatever handles it has to look at the phase
        // itself.
        EXPECT_EQ(menu.front().action, MenuAction::toggleCapture);
    }
}

TEST(MenuBarMenu, OptionalLinesAppearOnlyWhenTheyHaveSomethingToSay) {
    auto state = menuState();
    auto menu = menuBarMenu(state);
    EXPECT_EQ(menu[1].title, "Shortcut  Ctrl+Alt+Space");
    // With nothing to report, the divider follows the shortcut line directly. The loading and disk
    // lines checked below take places 2 and 3 and push it down.
    EXPECT_EQ(menu[2].kind, MenuEntry::Kind::divider);
    EXPECT_FALSE(find(menu, "Fix inactive shortcut\u2026"));
    EXPECT_FALSE(find(menu, "Fix a word in the last transcript\u2026")->enabled);
    EXPECT_EQ(menu.back().title, "Quit Vantoril");

    state.shortcutActive = false;
    state.engineLoadingDescription = "Loading Parakeet";
    state.lowDiskLine = "Disk almost full";
    state.partialTranscript = "The quick brown fox jumps over the lazy dog";
    state.canFixLastTranscript = true;
    menu = menuBarMenu(state);
    EXPECT_EQ(menu[2].title, "Loading Parakeet");
    EXPECT_EQ(menu[3].symbol, "externaldrive.badge.exclamationmark");
    EXPECT_EQ(find(menu, "Fix inactive shortcut\u2026")->action, MenuAction::fixShortcut);
    // The partial transcript is cut after "over", its 30th character, and gets no dots, unlike a
    // shortened mode name.
    EXPECT_TRUE(find(menu, "The quick brown fox jumps over"));
    EXPECT_TRUE(find(menu, "Fix a word in the last transcript\u2026")->enabled);
}

TEST(MenuBarMenu, NamesAreShortenedByCharacters) {
    // Exactly 30 characters still fit. At 31 the name becomes 27 characters plus three dots, which
    // is 30 again.
    EXPECT_EQ(shortenedMenuName(std::string(30, 'a')), std::string(30, 'a'));
    EXPECT_EQ(shortenedMenuName(std::string(31, 'a')), std::string(27, 'a') + "...");
    // A flag is one character of eight bytes.
    std::string flags;
    // Each flag is two code points of four bytes, so cutting by bytes or code points would keep
    // too few flags or split one. Of 31 flags 27 remain: 27 * 8 + 3 = 219 bytes.
    for (int i = 0; i < 31; ++i) flags += "\U0001F1EA\U0001F1F8";
    const auto cut = shortenedMenuName(flags);
    EXPECT_EQ(cut.size(), 27u * 8u + 3u);
    // The selected mode titles the submenu, shortened, with its symbol.
    auto state = menuState();
    state.selectedModeProfileID = "meeting";
    const auto menu = menuBarMenu(state);
    const auto* modes = find(menu, "A meeting mode with a rathe...");
    ASSERT_TRUE(modes);
    EXPECT_EQ(modes->symbol, "person.2.wave.2");
    // The children follow the order of the profiles, so the meeting mode is second. Its value
    // holds the full id, while the shortened name is just for display.
    EXPECT_TRUE(modes->children[1].checked);
    EXPECT_EQ(modes->children[1].value, "meeting");
}

TEST(MenuBarMenu, MicrophoneTitleAndChoices) {
    // The default device is deliberately second, so taking the first device as the default would
    // fail.
    const std::vector<AudioInputDevice> devices = {{"usb", "USB Microphone", false}, {"built-in", "Built-in", true}};
    struct Case {
        std::optional<std::string> selected;
        std::vector<AudioInputDevice> devices;
        const char* title;
    };
    // A chosen device shows its plain name, and a chosen id that is not in the list is reported as
    // unavailable instead of falling back to the default. The last title is shortened as a whole:
    // "Default (" takes 9 of the 27 characters, leaving 18 for the name and dropping the closing
    // bracket.
    const Case cases[] = {
        {"usb", devices, "USB Microphone"},
        {"gone", devices, "Unavailable microphone"},
        {std::nullopt, devices, "Default (Built-in)"},
        {std::nullopt, {{"usb", "USB Microphone", false}}, "Default microphone"},
        {std::nullopt, {{"x", std::string(40, 'm'), true}}, "Default (mmmmmmmmmmmmmmmmmm..."},
    };
    for (const auto& c : cases) EXPECT_EQ(microphoneMenuTitle(c.selected, c.devices), c.title);

    auto state = menuState();
    state.inputDevices = devices;
    const auto menu = menuBarMenu(state);
    const auto* microphones = find(menu, "Default (Built-in)");
    ASSERT_TRUE(microphones);
    // The system default is always the first choice here and is checked because no device is
    // selected. The devices follow in the order given, so "usb" comes next.
    EXPECT_EQ(microphones->children.front().title, "System default (Built-in)");
    EXPECT_TRUE(microphones->children.front().checked);
    EXPECT_EQ(microphones->children[1].value, "usb");
}

TEST(SidebarStatus, DotAndModelLine) {
    struct DotCase {
        MenuCapturePhase phase;
        bool indicator;
        bool recording;
    };
    // The indicator flag comes first: without it even a running recording shows no recording dot.
    // With it, preparing and transcribing a file count as recording, while failed and idle do not.
    for (const auto& c :
         {DotCase{MenuCapturePhase::preparing, true, true}, DotCase{MenuCapturePhase::transcribingFile, true, true},
          DotCase{MenuCapturePhase::failed, true, false}, DotCase{MenuCapturePhase::idle, true, false},
          DotCase{MenuCapturePhase::recording, false, false}}) {
        EXPECT_EQ(sidebarDotIsRecording(c.phase, c.indicator), c.recording);
    }
    // Without a model the line leaves out where it runs and keeps only the last part. The flag in
    // SidebarModel chooses between Cloud and On device, and the second argument between Automatic
    // and Fixed.
    EXPECT_EQ(sidebarModelLine(std::nullopt, true), "No model \u00B7 Automatic");
    EXPECT_EQ(sidebarModelLine(SidebarModel{"Parakeet", false}, false), "Parakeet \u00B7 On device \u00B7 Fixed");
    EXPECT_EQ(sidebarModelLine(SidebarModel{"Whisper", true}, true), "Whisper \u00B7 Cloud \u00B7 Automatic");
}

}  // namespace
