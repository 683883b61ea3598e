// The capsule's model, snap grid and presentation rules: tables in the
// bottom-left screen coordinates the placement rules are written in.
#include <gtest/gtest.h>

#include "app/presenters/capsule_presentation.h"
#include "app/presenters/quick_access_geometry.h"
#include "app/presenters/recording_panel_model.h"
#include "base/json/json.h"

namespace {

using namespace vantoril::app;
using vantoril::core::TranscriptionMode;
using Phase = RecordingPanelPhase;

TEST(RecordingPanelModel, NewModelIsReadyAtTheBottomCentre) {
    RecordingPanelModel model;
    EXPECT_EQ(model.accessibilitySummary(), "Ready. Ctrl+Alt+Space");
    // The id reads display, column, row: no display chosen, the middle column of five and the
    // bottom row.
    EXPECT_EQ(placementID(model.placement()), "default:2.0");
    EXPECT_EQ(model.selectedModeID(), "builtin.dictation");
    ASSERT_EQ(model.modes().size(), 5u);
    // Index 1 is the meeting mode, the built-in whose source depends on what the list was made
    // with. The model makes its list with microphone and system audio.
    EXPECT_EQ(model.modes()[1].captureSource, vantoril::capture::AudioCaptureSource::microphoneAndSystem);
    EXPECT_EQ(model.accentColor().dark, RgbaColor::fromHex(0x7AA5FF));
    EXPECT_EQ(model.accentColor().light, RgbaColor::fromHex(0x2B5FD9));
}

TEST(RecordingPanelModel, SummaryAndSymbolPerPhaseAndMode) {
    struct Case {
        Phase phase;
        TranscriptionMode mode;
        const char* summary;
    };
    const Case cases[] = {
        {Phase::idle, TranscriptionMode::dictation, "Ready. Ctrl+Alt+Space"},
        {Phase::preparing, TranscriptionMode::dictation, "Preparing Parakeet"},
        {Phase::listening, TranscriptionMode::dictation, "Listening in English"},
        {Phase::listening, TranscriptionMode::meeting, "Listening in English, Meeting mode"},
        {Phase::finalizing, TranscriptionMode::code, "Finishing transcription"},
        {Phase::stalled, TranscriptionMode::dictation,
         "Still working. Press Escape to stop waiting; the audio is kept"},
        {Phase::failed, TranscriptionMode::notes, "Could not transcribe"},
    };
    for (const Case& c : cases) {
        RecordingPanelModel model;
        model.setModelName("Parakeet");
        model.setLanguageName("English");
        // The name is set in every row, including those whose summary leaves it out. Only
        // listening in a mode other than dictation shows it: the dictation row reads "Listening in
        // English" although a name is there.
        model.setActiveModeName("Meeting");
        model.setActiveMode(c.mode);
        model.setPhase(c.phase);
        EXPECT_EQ(model.accessibilitySummary(), c.summary);
        EXPECT_EQ(capsuleAccessibilityLabel(model), std::string("Vantoril ") + c.summary);
    }
    // Dictation is the plain case and has no symbol here, while the mode menu further down does
    // show one for it.
    const std::pair<TranscriptionMode, std::optional<std::string>> symbols[] = {
        {TranscriptionMode::dictation, std::nullopt},
        {TranscriptionMode::meeting, "person.2.wave.2"},
        {TranscriptionMode::notes, "note.text"},
        {TranscriptionMode::code, "chevron.left.forwardslash.chevron.right"},
        {TranscriptionMode::verbatim, "quote.bubble"},
    };
    for (const auto& [mode, symbol] : symbols) {
        RecordingPanelModel model;
        model.setActiveMode(mode);
        EXPECT_EQ(model.activeModeSymbol(), symbol);
    }
}

TEST(RecordingPanelModel, OnlyRealChangesNotify) {
    RecordingPanelModel model;
    int notified = 0;
    auto token = model.observe([&] { ++notified; });
    // These four calls set values a new model already has: the idle phase, the default placement,
    // no hovered control and the same modes. Observers must not hear of them.
    model.setPhase(Phase::idle);
    model.setPlacement(QuickAccessPlacement{std::nullopt, {2, 0}});
    model.setHoveredControl(std::nullopt);
    model.setModes(model.modes());
    EXPECT_EQ(notified, 0);
    model.setPhase(Phase::listening);
    // The snap point is unchanged, but naming a display is a change by itself.
    model.setPlacement(QuickAccessPlacement{"A", {2, 0}});
    EXPECT_EQ(notified, 2);
    model.stopObserving(token);
    // A real change again, so the count staying at 2 shows that the token was given up.
    model.setPhase(Phase::failed);
    EXPECT_EQ(notified, 2);
}

// --- Snap grid -------------------------------------------------------------

TEST(QuickAccessSnapGrid, PanelFramesOnOneDisplay) {
    // The free space is 1440 - 240 = 1200 across and 875 - 160 = 715 up. Columns and rows run from
    // 0 to 4 over that space, so column 2 gives x = 1200 * 2 / 4 = 600 and row 4 gives y = 25 +
    // 715 = 740. Row 0 is the bottom one, because y grows upwards.
    const ScreenRect visible{0, 25, 1440, 875};
    const ScreenSize panel{240, 160};
    struct Case {
        QuickAccessSnapPoint point;
        ScreenRect frame;
    };
    const Case cases[] = {
        {{2, 0}, {600, 25, 240, 160}},
        {{4, 4}, {1200, 740, 240, 160}},
        {{2, 2}, {600, 383, 240, 160}},  // 25 + 357.5 rounds away from zero
        {{0, 0}, {0, 25, 240, 160}},
        {{0, 4}, {0, 740, 240, 160}},
        // Stored placements outside the grid stay on the display.
        {{9, -3}, {1200, 25, 240, 160}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QuickAccessSnapGrid::panelFrame(visible, panel, c.point), c.frame) << snapPointID(c.point);
    }
    // A display narrower than the panel leaves no free space across.
    for (const auto& point : QuickAccessSnapGrid::kSnapPoints) {
        // The free width would be 200 - 240 = -40 and has to count as 0. Otherwise column 4 would
        // put the panel at x = 60, left of the display.
        EXPECT_EQ(QuickAccessSnapGrid::panelFrame({100, 0, 200, 900}, panel, point).x, 100);
    }
}

TEST(QuickAccessSnapGrid, TargetsWalkTheBorderThenTheCentrePerDisplay) {
    // With no display there is nothing to snap to, which has to give empty results and not an
    // error.
    EXPECT_TRUE(QuickAccessSnapGrid::targets({}, {240, 160}).empty());
    EXPECT_FALSE(QuickAccessSnapGrid::nearestTarget({0, 0}, {}, {144, 40}));

    auto targets = QuickAccessSnapGrid::targets({{"A", {0, 0, 1440, 900}}, {"B", {1440, 0, 1920, 1080}}}, {240, 160});
    // Each display has the 16 border points of a five by five grid and its centre, 17 in all, and
    // the displays follow one another in the order given.
    ASSERT_EQ(targets.size(), 34u);
    EXPECT_EQ(targets[4].id(), "A:4.0");
    // Adding 17 reaches the same point on the second display.
    EXPECT_EQ(targets[17 + 4].id(), "B:4.0");
    EXPECT_EQ(targets[16].id(), "A:2.2");
    std::vector<std::string> order;
    for (std::size_t i = 0; i < 17; ++i) order.push_back(snapPointID(targets[i].placement.snapPoint));
    // Along the bottom to the right, up the right side, back along the top, down the left side,
    // then the centre. The order matters, since a tie in nearestTarget() goes to the earlier
    // target.
    EXPECT_EQ(order, (std::vector<std::string>{"0.0", "1.0", "2.0", "3.0", "4.0", "4.1", "4.2", "4.3", "4.4", "3.4",
                                               "2.4", "1.4", "0.4", "0.3", "0.2", "0.1", "2.2"}));
    // The first target of the second display has column 0, so its panel starts at that display's
    // left edge.
    EXPECT_EQ(targets[17].panelFrame.x, 1440);
}

TEST(QuickAccessSnapGrid, NearestTargetByIndicatorCentre) {
    const ScreenSize indicator{144, 40};
    // Indicator centres: (720, 48) in the bottom row, (720, 877) in the top row.
    EXPECT_EQ(capsuleFrame({600, 25, 240, 160}, indicator, 0).midY(), 48);
    // The capsule keeps 3 points from the panel's edge. At the bottom its centre is 25 + 3 + 20 =
    // 48, at the top 740 + 160 - 3 - 20 = 877.
    EXPECT_EQ(capsuleFrame({600, 740, 240, 160}, indicator, 4).midY(), 877);
    EXPECT_EQ(capsuleFrame({600, 740, 240, 160}, indicator, 4).midX(), 720);

    const QuickAccessSnapTarget bottom{{"A", {2, 0}}, {600, 25, 240, 160}};
    const QuickAccessSnapTarget top{{"A", {2, 4}}, {600, 740, 240, 160}};
    struct Case {
        ScreenPoint point;
        std::vector<QuickAccessSnapTarget> targets;
        std::string expected;
    };
    // This is 462.5, which lies 414.5 from either centre. Both distances are exact in a double, so
    // the tie below is a real one.
    const double halfway = (48 + 877) / 2.0;
    const Case cases[] = {
        {{720, 60}, {bottom, top}, "A:2.0"},
        {{700, 800}, {bottom, top}, "A:2.4"},
        {{720, halfway}, {bottom, top}, "A:2.0"},  // a tie keeps the earlier target
        {{720, halfway}, {top, bottom}, "A:2.4"},
    };
    for (const Case& c : cases) {
        auto nearest = QuickAccessSnapGrid::nearestTarget(c.point, c.targets, indicator);
        ASSERT_TRUE(nearest);
        EXPECT_EQ(nearest->id(), c.expected);
    }
}

TEST(QuickAccessPlacement, IdsAndStoredForm) {
    EXPECT_EQ(placementID({std::nullopt, {2, 0}}), "default:2.0");
    EXPECT_EQ(placementID({"B", {4, 0}}), "B:4.0");
    // An unset display is left out when writing.
    EXPECT_EQ(base::json::encode(QuickAccessPlacement{std::nullopt, {1, 3}}), R"({"snapPoint":{"column":1,"row":3}})");
    // Reading also accepts an explicit null for the display and skips keys it doesn't know.
    EXPECT_EQ(base::json::decode<QuickAccessPlacement>(R"({"displayID":null,"snapPoint":{"column":1,"row":3},"x":1})"),
              (QuickAccessPlacement{std::nullopt, {1, 3}}));
    // Half a snap point is an error; the row doesn't fall back to 0.
    EXPECT_THROW(base::json::decode<QuickAccessPlacement>(R"({"snapPoint":{"column":1}})"), base::json::DecodingError);
}

TEST(ScreenSpace, FlipsAboutThePrimaryScreen) {
    // The flip needs only the height of the primary screen. A rectangle also gives up its own
    // height, because its origin moves from the top edge to the bottom one: 900 - 0 - 25 = 875.
    const ScreenSpace space(900);
    // A 25-point bar along the top of a 900-point primary screen.
    EXPECT_EQ(space.fromTopLeft(ScreenRect{0, 0, 1440, 25}), (ScreenRect{0, 875, 1440, 25}));
    // Converting there and back has to return the same rectangle: y goes from 20 to 900 - 20 - 40
    // = 840 and then to 20 again.
    EXPECT_EQ(space.toTopLeft(space.fromTopLeft(ScreenRect{10, 20, 30, 40})), (ScreenRect{10, 20, 30, 40}));
    // A screen above the primary one has negative top-left y.
    EXPECT_EQ(space.fromTopLeft(ScreenPoint{5, -100}), (ScreenPoint{5, 1000}));
}

// --- Presentation ----------------------------------------------------------

TEST(CapsulePresentation, LookFollowsPositioningFailureRunningAndHover) {
    struct Case {
        bool positioning;
        Phase phase;
        bool hovering;
        QuickAccessPresentation expected;
        CapsuleShape shape;
    };
    // Positioning wins over everything, even a failure, and a failure wins over hovering. Hovering
    // changes only the idle look: the preparing row is hovered and stays active.
    const Case cases[] = {
        {false, Phase::idle, false, QuickAccessPresentation::idle, {46, 7, 3.5}},
        {false, Phase::idle, true, QuickAccessPresentation::hovered, {116, 36, 17}},
        {false, Phase::preparing, true, QuickAccessPresentation::active, {72, 32, 16}},
        {false, Phase::listening, false, QuickAccessPresentation::active, {72, 32, 16}},
        {false, Phase::finalizing, false, QuickAccessPresentation::active, {72, 32, 16}},
        {false, Phase::stalled, false, QuickAccessPresentation::active, {72, 32, 16}},
        {false, Phase::failed, true, QuickAccessPresentation::failed, {72, 32, 16}},
        {true, Phase::failed, false, QuickAccessPresentation::positioning, {144, 40, 20}},
    };
    for (const Case& c : cases) {
        RecordingPanelModel model;
        model.setPositioning(c.positioning);
        model.setPhase(c.phase);
        model.setPointerHovering(c.hovering);
        EXPECT_EQ(presentation(model), c.expected);
        // The shape depends on the look alone, so the phases that share the active look also share
        // one size.
        EXPECT_EQ(capsuleShape(presentation(model)), c.shape);
    }
}

TEST(CapsulePresentation, CanvasPositionsPerRow) {
    struct Case {
        QuickAccessPresentation look;
        long row;
        double surface;
        double tooltip;
        double tooltipHeight = kCapsuleTooltipHeight;
    };
    // These y values grow downwards, unlike the screen coordinates above. The capsule keeps 3
    // points from the edge of a 160-point canvas, so in row 0 a hovered capsule 36 high is centred
    // at 157 - 18 = 139 and in row 4 at 3 + 18 = 21. Rows between them use the middle, 80. The 23
    // is the 6-point gap plus half the default tooltip height. Only the top row puts its tooltip
    // below the capsule.
    const Case cases[] = {
        {QuickAccessPresentation::idle, 0, 157 - 3.5, 157 - 3.5 - 3.5 - 23},
        // A wrapped tooltip keeps its 6-point gap and grows away from the capsule.
        {QuickAccessPresentation::hovered, 0, 139, 139 - 18 - 6 - 26, 52},
        {QuickAccessPresentation::hovered, 4, 21, 21 + 18 + 6 + 26, 52},
        {QuickAccessPresentation::hovered, 0, 139, 139 - 18 - 23},
        {QuickAccessPresentation::hovered, 4, 21, 21 + 18 + 23},  // hangs below
        {QuickAccessPresentation::hovered, 1, 80, 80 - 18 - 23},
        {QuickAccessPresentation::active, 3, 80, 80 - 16 - 23},
        {QuickAccessPresentation::active, 4, 19, 19 + 16 + 23},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(surfaceCenterY(c.look, c.row), c.surface);
        EXPECT_DOUBLE_EQ(tooltipCenterY(c.look, c.row, c.tooltipHeight), c.tooltip);
    }
}

TEST(CapsulePresentation, TooltipPerControlPhaseAndLook) {
    struct Case {
        Phase phase;
        bool positioning;
        std::optional<QuickAccessControl> hovered;
        std::optional<QuickAccessTooltip> expected;
    };
    const std::string shortcut = "Ctrl+Alt+Space";
    // Positioning hides the tooltip even with a control hovered. For the record control the phase
    // picks the text, and while finalizing no shortcut is offered. The mode control shows the name
    // of the selected mode as its second part.
    const Case cases[] = {
        {Phase::idle, false, std::nullopt, std::nullopt},
        {Phase::idle, true, QuickAccessControl::record, std::nullopt},
        {Phase::idle, false, QuickAccessControl::record, QuickAccessTooltip{"Start recording", shortcut}},
        {Phase::listening, false, QuickAccessControl::record, QuickAccessTooltip{"Stop recording", shortcut}},
        {Phase::stalled, false, QuickAccessControl::record, QuickAccessTooltip{"Stop recording", shortcut}},
        {Phase::finalizing, false, QuickAccessControl::record, QuickAccessTooltip{"Transcribing\u2026", std::nullopt}},
        // The failed pill reads like the idle capsule while a click opens the app.
        {Phase::failed, false, QuickAccessControl::record, QuickAccessTooltip{"Start recording", shortcut}},
        {Phase::idle, false, QuickAccessControl::mode, QuickAccessTooltip{"Change mode", "Dictation"}},
        {Phase::idle, false, QuickAccessControl::openApp, QuickAccessTooltip{"Expand window", std::nullopt}},
    };
    for (const Case& c : cases) {
        RecordingPanelModel model;
        model.setPhase(c.phase);
        model.setPositioning(c.positioning);
        model.setHoveredControl(c.hovered);
        EXPECT_EQ(controlTooltip(model), c.expected);
    }
    RecordingPanelModel unknown;
    // An id that matches no mode, such as that of a custom mode since removed, still has to give
    // readable text.
    unknown.setSelectedModeID("custom.gone");
    unknown.setHoveredControl(QuickAccessControl::mode);
    EXPECT_EQ(controlTooltip(unknown), (QuickAccessTooltip{"Change mode", "Unknown"}));
    EXPECT_EQ(hoverControlLabel(QuickAccessControl::mode, unknown).accessibilityLabel,
              "Change mode. Current mode: Unknown");
}

TEST(CapsulePresentation, ModeMenuSymbolAndChoice) {
    struct Case {
        std::string selected;
        std::string symbol;
    };
    const Case cases[] = {
        {"builtin.dictation", "text.cursor"}, {"builtin.meeting", "person.2.wave.2"},
        {"builtin.notes", "note.text"},       {"builtin.code", "chevron.left.forwardslash.chevron.right"},
        {"builtin.verbatim", "quote.bubble"}, {"custom.none", "sparkles"}};
    // The symbol follows the selected id, not the active transcription mode. An id that isn't in
    // the list gives the fallback, "sparkles".
    for (const Case& c : cases) {
        RecordingPanelModel model;
        model.setSelectedModeID(c.selected);
        EXPECT_EQ(modeMenuSymbol(model), c.symbol) << c.selected;
    }
    RecordingPanelModel empty;
    // Removes the entry for the selected id too, so the symbol falls back in the same way.
    empty.setModes({});
    EXPECT_EQ(modeMenuSymbol(empty), "sparkles");
    EXPECT_TRUE(modeMenuItems(empty).empty());

    // The model is already selected when the owner hears of the choice.
    RecordingPanelModel model;
    std::vector<std::string> heard;
    // Reads the model from inside the callback, so choosing a mode has to update the selection
    // first and notify afterwards. Item 3 is the code mode.
    model.onSelectMode = [&](const std::string& id) {
        heard.push_back(id + " " + modeMenuSymbol(model));
        EXPECT_TRUE(modeMenuItems(model)[3].checked);
    };
    chooseMode(model, "builtin.code");
    // A single entry also shows that the owner is told just once.
    EXPECT_EQ(heard, (std::vector<std::string>{"builtin.code chevron.left.forwardslash.chevron.right"}));
    auto items = modeMenuItems(model);
    ASSERT_EQ(items.size(), 5u);
    // Exactly one check mark, so the one on the earlier dictation mode has gone.
    EXPECT_EQ(std::count_if(items.begin(), items.end(), [](const ModeMenuItem& i) { return i.checked; }), 1);
}

TEST(CapsulePresentation, ActivePillPerPhase) {
    struct Case {
        Phase phase;
        TranscriptionMode mode;
        ActivePill expected;
    };
    // With a mode symbol the third value is 40, without one 50. The stalled phase mixes two
    // others: it has the processing waveform of finalizing but keeps the texts for stopping,
    // because the user can still end the wait.
    const Case cases[] = {
        {Phase::preparing,
         TranscriptionMode::dictation,
         {false, std::nullopt, 50, WaveformMode::live, "Stop recording", "Stop recording"}},
        {Phase::listening,
         TranscriptionMode::meeting,
         {false, "person.2.wave.2", 40, WaveformMode::live, "Stop recording", "Stop recording"}},
        {Phase::finalizing,
         TranscriptionMode::dictation,
         {false, std::nullopt, 50, WaveformMode::processing, "Transcribing", "Transcribing"}},
        {Phase::stalled,
         TranscriptionMode::dictation,
         {false, std::nullopt, 50, WaveformMode::processing, "Stop recording", "Stop recording"}},
        {Phase::failed,
         TranscriptionMode::dictation,
         {true, std::nullopt, 50, WaveformMode::inactive, "Open Vantoril for details", "Transcription failed"}},
    };
    for (const Case& c : cases) {
        RecordingPanelModel model;
        model.setPhase(c.phase);
        model.setActiveMode(c.mode);
        EXPECT_EQ(activePill(model), c.expected);
    }
    // Idle isn't in the table, but its waveform has to be defined as well.
    EXPECT_EQ(waveformMode(Phase::idle), WaveformMode::inactive);

    RecordingPanelModel model;
    std::vector<std::string> calls;
    model.onRecord = [&] { calls.push_back("record"); };
    model.onOpenApp = [&] { calls.push_back("open"); };
    // The same click does two things: while listening it goes to the record callback, after a
    // failure it opens the app.
    model.setPhase(Phase::listening);
    clickActivePill(model);
    model.setPhase(Phase::failed);
    clickActivePill(model);
    EXPECT_EQ(calls, (std::vector<std::string>{"record", "open"}));
}

TEST(CapsulePresentation, LeavingAControlClearsOnlyItsOwnHover) {
    RecordingPanelModel model;
    // When the pointer crosses to a neighbour, the leave of the old control may be reported after
    // the enter of the new one. A leave therefore clears the hover only if it names the control
    // that is hovered now.
    updateHover(model, QuickAccessControl::openApp, true);
    updateHover(model, QuickAccessControl::record, false);
    EXPECT_EQ(model.hoveredControl(), QuickAccessControl::openApp);
    updateHover(model, QuickAccessControl::openApp, false);
    EXPECT_EQ(model.hoveredControl(), std::nullopt);
}

TEST(QuickAccessHitTarget, CapsuleRectanglesAndControlThirds) {
    // The capsule is centred across the panel and keeps 3 points from its edge: the idle bar
    // starts at 600 + (240 - 46) / 2 = 697, the expanded capsule at 600 + (240 - 116) / 2 = 662.
    const ScreenRect panel{600, 0, 240, 160};
    EXPECT_EQ(QuickAccessHitTarget::rect(panel, false, {2, 0}), (ScreenRect{697, 3, 46, 7}));
    EXPECT_EQ(QuickAccessHitTarget::rect(panel, true, {2, 0}), (ScreenRect{662, 3, 116, 36}));
    // In the top row the bottom edge is 160 - 3 - 36 = 121. Columns 0 and 4 give the same x as
    // column 2, since the column moves the panel and not the capsule in it.
    EXPECT_EQ(QuickAccessHitTarget::rect(panel, true, {0, 4}), (ScreenRect{662, 121, 116, 36}));
    // A middle row centres the bar: (160 - 7) / 2 = 76.5, which is not rounded.
    EXPECT_EQ(QuickAccessHitTarget::rect(panel, false, {4, 2}), (ScreenRect{697, 76.5, 46, 7}));

    struct Case {
        double offset;  // from the expanded rectangle's left edge
        double y;
        std::optional<QuickAccessControl> expected;
    };
    // A third of 116 is about 38.667, so the controls change between 38.66 and 38.67 and again
    // between 77.33 and 77.34. The left edge belongs to the capsule and the right one doesn't: 0
    // hits and 116 misses. The same holds upwards, where 3 + 36 = 39 is already outside.
    const Case cases[] = {
        {0, 20, QuickAccessControl::mode},
        {38.66, 20, QuickAccessControl::mode},
        {38.67, 20, QuickAccessControl::record},
        {77.33, 20, QuickAccessControl::record},
        {77.34, 20, QuickAccessControl::openApp},
        {115.9, 20, QuickAccessControl::openApp},
        {-1, 20, std::nullopt},
        {116, 20, std::nullopt},
        {60, 39, std::nullopt},               // just above the expanded capsule
        {60, 4, QuickAccessControl::record},  // inside the idle bar too
        {10, 12, QuickAccessControl::mode},   // outside the drawn idle bar
    };
    for (const Case& c : cases) {
        // No hover state is passed in: the expanded rectangle decides even where only the small
        // idle bar is drawn.
        EXPECT_EQ(QuickAccessHitTarget::control({662 + c.offset, c.y}, panel, {2, 0}), c.expected) << c.offset;
    }
}

}  // namespace
