// The capsule presenter's rules over a desktop that records what it is
// asked to do: visibility, placement on the screens, hover, drag and snap,
// the delayed hide. Screen coordinates are bottom-left, as the rules are.
#include "app/presenters/recording_panel_presenter.h"

#include <gtest/gtest.h>

#include "app/presenters/capsule_presentation.h"
#include "app/presenters/recording_panel_source.h"
#include "base/concurrency/manual_executor.h"
#include "base/time/manual_clock.h"

namespace {

using namespace vantoril::app;
using Phase = RecordingPanelPhase;

struct FakePanel : CapsulePanel {
    ScreenRect rect{0, 0, kCapsulePanelWidth, kCapsulePanelHeight};
    bool visible = false;
    bool ignoresMouse = false;
    int fronts = 0;
    std::function<void()> animationDone;
    ScreenPoint animationTarget;
    // How the compositor takes a move with the pointer, and what the panel
    // runs when that move ends.
    CompositorMove compositorMove = CompositorMove::unsupported;
    std::function<void(std::optional<ScreenPoint>)> moveDone;

    ScreenRect frame() const override { return rect; }
    void setOrigin(ScreenPoint origin) override {
        rect.x = origin.x;
        rect.y = origin.y;
    }
    void animateOrigin(ScreenPoint origin, std::function<void()> done) override {
        animationTarget = origin;
        animationDone = std::move(done);
    }
    void orderFront() override {
        visible = true;
        ++fronts;
    }
    void orderOut() override { visible = false; }
    bool isVisible() const override { return visible; }
    void setIgnoresMouseEvents(bool ignores) override { ignoresMouse = ignores; }
    void setLevelReader(LevelReader) override {}
    CompositorMove moveWithPointer(std::function<void(std::optional<ScreenPoint>)> done) override {
        if (compositorMove == CompositorMove::started) moveDone = std::move(done);
        return compositorMove;
    }
};

struct FakeDesktop : CapsuleDesktop {
    std::vector<QuickAccessScreen> screenList;
    std::optional<std::size_t> main;
    ScreenPoint mouse;
    FakePanel* panel = nullptr;
    int panelsMade = 0;
    std::size_t indicators = 0;
    CapsuleCursor cursor = CapsuleCursor::arrow;
    CapsulePointerSink* sink = nullptr;
    bool drags = true;

    std::vector<QuickAccessScreen> screens() const override { return screenList; }
    bool canDragCapsule() const override { return drags; }
    std::optional<std::size_t> mainScreen() const override { return main; }
    ScreenPoint mouseLocation() const override { return mouse; }
    std::unique_ptr<CapsulePanel> makePanel(RecordingPanelModel&, LevelReader) override {
        ++panelsMade;
        auto made = std::make_unique<FakePanel>();
        panel = made.get();
        return made;
    }
    void showSnapIndicators(const std::vector<QuickAccessSnapTarget>& targets, QuickAccessSnapOverlayModel&) override {
        indicators = targets.size();
    }
    void hideSnapIndicators(bool) override { indicators = 0; }
    void setCursor(CapsuleCursor c) override { cursor = c; }
    void startPointerTracking(CapsulePointerSink& s) override { sink = &s; }
    void stopPointerTracking() override { sink = nullptr; }

    // Moves the pointer and reports it as the desktop would.
    bool pointer(CapsulePointerEvent event, ScreenPoint at, bool local = true) {
        mouse = at;
        return sink ? sink->handlePointer(event, local) : false;
    }
};

class PresenterTest : public ::testing::Test {
protected:
    base::ManualExecutor gui;
    base::ManualClock clock;
    FakeDesktop desktop;
    std::optional<RecordingPanelPresenter> presenter;
    std::vector<QuickAccessPlacement> stored;

    void SetUp() override {
        desktop.screenList = {{"A", {0, 0, 1440, 900}, {0, 0, 1440, 900}}};
        desktop.main = 0;
        desktop.mouse = {10, 890};
        presenter.emplace(desktop, gui, clock);
    }
    RecordingPanelConfiguration configuration(bool alwaysVisible, QuickAccessPlacement placement = {}) {
        RecordingPanelConfiguration c;
        c.alwaysVisible = alwaysVisible;
        c.shortcutLabel = "Ctrl+D";
        c.modes = CaptureModeProfile::builtIns(vantoril::capture::AudioCaptureSource::microphone);
        c.selectedModeID = "builtin.notes";
        c.placement = placement;
        c.onPlacementChange = [this](const QuickAccessPlacement& p) { stored.push_back(p); };
        return c;
    }
    RecordingPanelModel& model() { return presenter->model(); }
    FakePanel& panel() { return *desktop.panel; }
};

TEST_F(PresenterTest, ConfigurePlacesAndShowsOnlyWhenAlwaysVisible) {
    presenter->configure(configuration(false));
    ASSERT_TRUE(presenter->hasPanel());
    EXPECT_FALSE(panel().visible);
    EXPECT_EQ(panel().rect, (ScreenRect{600, 0, 240, 160}));
    EXPECT_EQ(model().shortcutLabel(), "Ctrl+D");
    EXPECT_EQ(model().selectedModeID(), "builtin.notes");
    EXPECT_TRUE(desktop.sink);

    presenter->configure(configuration(true, {std::nullopt, {4, 4}}));
    EXPECT_EQ(desktop.panelsMade, 1);
    EXPECT_TRUE(panel().visible);
    EXPECT_EQ(panel().rect, (ScreenRect{1200, 740, 240, 160}));
    // The idle pill lies 3 points below the top edge.
    EXPECT_EQ(QuickAccessHitTarget::rect(panel().rect, false, {4, 4}).maxY(), 897);
}

TEST_F(PresenterTest, PlacementPicksTheRememberedThenThePointersScreen) {
    desktop.screenList = {{"A", {0, 0, 1440, 900}, {0, 0, 1440, 875}},
                          {"B", {1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}}};
    struct Case {
        std::optional<std::string> display;
        ScreenPoint mouse;
        std::optional<std::size_t> main;
        double x;
    };
    const Case cases[] = {
        {"B", {10, 10}, 0, 1440 + 840},
        {"gone", {1500, 10}, 0, 1440 + 840},  // falls back to the pointer's screen
        {std::nullopt, {10, 10}, 1, 600},
        {std::nullopt, {-50, -50}, 1, 1440 + 840},      // pointer on no screen: the main one
        {std::nullopt, {-50, -50}, std::nullopt, 600},  // no main screen: the first
    };
    for (const Case& c : cases) {
        desktop.mouse = c.mouse;
        desktop.main = c.main;
        presenter->configure(configuration(true, {c.display, {2, 0}}));
        EXPECT_EQ(panel().rect.x, c.x);
    }
    // No screens at all: the panel stays where it is.
    desktop.screenList.clear();
    presenter->reposition();
    EXPECT_EQ(panel().rect.x, 600);
}

TEST_F(PresenterTest, PhasesAndTheDelayedHideAfterFailure) {
    // Without a panel the phase operations do nothing.
    presenter->fail();
    presenter->update(Phase::listening);
    presenter->updatePartialTranscript("hello");
    EXPECT_EQ(model().phase(), Phase::idle);
    EXPECT_EQ(model().partialTranscript(), "");

    presenter->show({"Parakeet", "English", vantoril::core::TranscriptionMode::meeting, "Meeting", {}});
    EXPECT_TRUE(panel().visible);
    EXPECT_EQ(model().phase(), Phase::preparing);
    EXPECT_EQ(model().modelName(), "Parakeet");
    presenter->update(Phase::listening);
    presenter->updatePartialTranscript("hello");
    EXPECT_EQ(model().accessibilitySummary(), "Listening in English, Meeting mode");
    presenter->fail();
    EXPECT_EQ(model().phase(), Phase::failed);
    clock.advance(std::chrono::milliseconds(1799));
    gui.runUntilIdle();
    EXPECT_EQ(model().phase(), Phase::failed);
    clock.advance(std::chrono::milliseconds(1));
    gui.runUntilIdle();
    EXPECT_EQ(model().phase(), Phase::idle);
    EXPECT_EQ(model().partialTranscript(), "");
    EXPECT_FALSE(panel().visible);  // not always visible
}

TEST_F(PresenterTest, AShowWithinTheFailureDelayIsNotHidden) {
    presenter->configure(configuration(true));
    presenter->show({"M", "English", vantoril::core::TranscriptionMode::dictation, "Dictation", {}});
    presenter->fail();
    clock.advance(std::chrono::milliseconds(900));
    presenter->show({"M", "English", vantoril::core::TranscriptionMode::dictation, "Dictation", {}});
    clock.advance(std::chrono::seconds(5));
    gui.runUntilIdle();
    EXPECT_EQ(model().phase(), Phase::preparing);
    // The hide already fired but its job has not run when the next capture
    // shows: it still must not hide it.
    presenter->fail();
    clock.advance(std::chrono::milliseconds(1800));
    presenter->show({"M", "English", vantoril::core::TranscriptionMode::dictation, "Dictation", {}});
    gui.runUntilIdle();
    EXPECT_EQ(model().phase(), Phase::preparing);
    presenter->hide(std::chrono::seconds(0));
    EXPECT_EQ(model().phase(), Phase::idle);
    EXPECT_TRUE(panel().visible);  // always visible: the idle pill stays
}

TEST_F(PresenterTest, HoverWhileIdleAndWhileRecording) {
    presenter->configure(configuration(true));  // panel (600, 0), idle pill x 697...743, y 3...10
    EXPECT_TRUE(panel().ignoresMouse);
    struct Step {
        ScreenPoint at;
        Phase phase;
        bool hovering;
        std::optional<QuickAccessControl> control;
        bool ignoresMouse;
    };
    const Step steps[] = {
        {{690, 20}, Phase::idle, false, std::nullopt, true},  // inside the expanded capsule only
        {{700, 5}, Phase::idle, true, QuickAccessControl::mode, false},
        {{690, 30}, Phase::idle, true, QuickAccessControl::mode, false},  // stays open on the larger capsule
        {{760, 30}, Phase::idle, true, QuickAccessControl::openApp, false},
        {{720, 45}, Phase::idle, false, std::nullopt, true},
        {{720, 20}, Phase::listening, false, QuickAccessControl::record, false},  // 72 x 32 pill
        {{720, 40}, Phase::listening, false, std::nullopt, true},
    };
    for (const Step& s : steps) {
        if (s.phase != model().phase()) presenter->update(s.phase);
        desktop.pointer(CapsulePointerEvent::moved, s.at, false);
        EXPECT_EQ(model().isPointerHovering(), s.hovering) << s.at.x << "," << s.at.y;
        EXPECT_EQ(model().hoveredControl(), s.control) << s.at.x << "," << s.at.y;
        EXPECT_EQ(panel().ignoresMouse, s.ignoresMouse) << s.at.x << "," << s.at.y;
    }
    presenter->dismiss();
    EXPECT_FALSE(panel().visible);
    EXPECT_FALSE(desktop.sink);
    EXPECT_FALSE(presenter->isAlwaysVisible());
}

TEST_F(PresenterTest, DragOfFiveSnapsAndStoresThePlacement) {
    desktop.screenList = {{"A", {0, 0, 1440, 900}, {0, 0, 1440, 900}},
                          {"B", {1440, 0, 1440, 900}, {1440, 0, 1440, 900}}};
    presenter->configure(configuration(true));
    desktop.pointer(CapsulePointerEvent::moved, {720, 6});
    ASSERT_TRUE(model().isPointerHovering());

    // 4.9 points: no drag; the mouse-up goes on to the controls.
    desktop.pointer(CapsulePointerEvent::leftDown, {720, 6});
    desktop.pointer(CapsulePointerEvent::leftDragged, {724.9, 6});
    EXPECT_FALSE(model().isPositioning());
    EXPECT_FALSE(desktop.pointer(CapsulePointerEvent::leftUp, {724.9, 6}));
    EXPECT_EQ(panel().rect.x, 600);

    // 5 points start it: overlay on both screens, panel follows the pointer.
    desktop.pointer(CapsulePointerEvent::leftDown, {720, 6});
    desktop.pointer(CapsulePointerEvent::leftDragged, {723, 10});
    EXPECT_TRUE(model().isPositioning());
    EXPECT_FALSE(model().isPointerHovering());
    EXPECT_EQ(desktop.indicators, 34u);
    EXPECT_EQ(desktop.cursor, CapsuleCursor::closedHand);
    desktop.pointer(CapsulePointerEvent::leftDragged, {2750, 880});
    EXPECT_EQ(panel().rect.x, 2750 - 120);
    EXPECT_EQ(presenter->snapOverlay().selectedTargetID(), "B:4.4");
    // Placed again meanwhile (the application came to the front), it
    // stays with the pointer.
    presenter->reposition();
    EXPECT_EQ(panel().rect.x, 2750 - 120);
    EXPECT_TRUE(stored.empty());

    // The mouse-up that ends it is swallowed; the placement is stored once
    // and the panel glides to the slot.
    EXPECT_TRUE(desktop.pointer(CapsulePointerEvent::leftUp, {2750, 880}));
    EXPECT_FALSE(model().isPositioning());
    EXPECT_EQ(desktop.indicators, 0u);
    EXPECT_EQ(desktop.cursor, CapsuleCursor::arrow);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], (QuickAccessPlacement{"B", {4, 4}}));
    EXPECT_EQ(model().placement(), stored[0]);
    EXPECT_EQ(panel().animationTarget, (ScreenPoint{1440 + 1200, 740}));
    ASSERT_TRUE(panel().animationDone);
    panel().animationDone();
    EXPECT_EQ(panel().rect, (ScreenRect{2640, 740, 240, 160}));
}

TEST_F(PresenterTest, NoDragWhileRecordingOrOffTheCapsule) {
    presenter->configure(configuration(true));
    presenter->show({"M", "English", vantoril::core::TranscriptionMode::dictation, "Dictation", {}});
    desktop.pointer(CapsulePointerEvent::leftDown, {720, 15});
    desktop.pointer(CapsulePointerEvent::leftDragged, {800, 300});
    EXPECT_FALSE(model().isPositioning());
    presenter->hide(std::chrono::seconds(0));
    desktop.pointer(CapsulePointerEvent::leftDown, {100, 100});
    desktop.pointer(CapsulePointerEvent::leftDragged, {800, 300});
    EXPECT_FALSE(model().isPositioning());
    EXPECT_EQ(panel().rect.x, 600);
}

// Where the capsule's slots cannot be placed and the pointer is not seen
// over other windows (Wayland), pressing and moving on the hovered capsule
// leaves it in place; its controls still open and close.
TEST_F(PresenterTest, NoDragWhereTheDesktopCannotDragTheCapsule) {
    desktop.drags = false;
    presenter->configure(configuration(true));
    desktop.pointer(CapsulePointerEvent::moved, {720, 6});
    ASSERT_TRUE(model().isPointerHovering());
    desktop.pointer(CapsulePointerEvent::leftDown, {720, 6});
    desktop.pointer(CapsulePointerEvent::leftDragged, {760, 30});
    EXPECT_FALSE(model().isPositioning());
    EXPECT_EQ(desktop.indicators, 0u);
    EXPECT_FALSE(desktop.pointer(CapsulePointerEvent::leftUp, {760, 30}));
    EXPECT_EQ(panel().rect, (ScreenRect{600, 0, 240, 160}));
    EXPECT_TRUE(stored.empty());
    desktop.pointer(CapsulePointerEvent::moved, {720, 200});
    EXPECT_FALSE(model().isPointerHovering());
}

// Where the window follows the pointer on its own (the compositor places
// it), the presenter neither moves it nor shows slots meanwhile; where the pointer was let go
// picks the nearest snap point, and a move cut short or ended nowhere known
// puts the capsule back.
TEST_F(PresenterTest, AWindowTheCompositorMovesSettlesAtTheSnapPointNearestTheDrop) {
    struct Case {
        const char* name;
        std::optional<ScreenPoint> dropped;
        bool screensGone;
        std::optional<QuickAccessPlacement> placement;
        ScreenRect frame;
    };
    const Case cases[] = {
        {"on another screen", ScreenPoint{2750, 880}, false, QuickAccessPlacement{"B", {4, 4}}, {2640, 740, 240, 160}},
        {"beside where it began", ScreenPoint{760, 40}, false, QuickAccessPlacement{"A", {2, 0}}, {600, 0, 240, 160}},
        {"cut short", std::nullopt, false, std::nullopt, {600, 0, 240, 160}},
        {"with the screens gone", ScreenPoint{2750, 880}, true, std::nullopt, {600, 0, 240, 160}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        stored.clear();
        desktop.screenList = {{"A", {0, 0, 1440, 900}, {0, 0, 1440, 900}},
                              {"B", {1440, 0, 1440, 900}, {1440, 0, 1440, 900}}};
        presenter->configure(configuration(true));
        panel().compositorMove = CapsulePanel::CompositorMove::started;
        desktop.pointer(CapsulePointerEvent::moved, {720, 6});
        desktop.pointer(CapsulePointerEvent::leftDown, {720, 6});
        desktop.pointer(CapsulePointerEvent::leftDragged, {723, 10});
        ASSERT_TRUE(panel().moveDone) << "the window was not handed to the compositor";
        EXPECT_FALSE(model().isPositioning());
        EXPECT_EQ(desktop.indicators, 0u);
        // Events the window still reports change nothing until the drop.
        desktop.pointer(CapsulePointerEvent::leftDragged, {900, 300});
        EXPECT_EQ(panel().rect, (ScreenRect{600, 0, 240, 160}));
        // The compositor moved the window meanwhile, and it stays there when
        // placed again (the press brought the application to the front).
        panel().setOrigin({c.dropped ? c.dropped->x - 120 : 900, c.dropped ? c.dropped->y - 6 : 300});
        const ScreenRect moved = panel().rect;
        presenter->reposition();
        EXPECT_EQ(panel().rect, moved);
        if (c.screensGone) desktop.screenList.clear();
        panel().moveDone(c.dropped);
        if (c.placement) {
            ASSERT_EQ(stored.size(), 1u);
            EXPECT_EQ(stored[0], *c.placement);
            EXPECT_EQ(model().placement(), *c.placement);
            EXPECT_EQ(panel().animationTarget, c.frame.origin());
            ASSERT_TRUE(panel().animationDone);
            panel().animationDone();
        } else {
            EXPECT_TRUE(stored.empty());
        }
        EXPECT_EQ(panel().rect, c.frame);
        // The next press and move hand the window over again.
        panel().moveDone = nullptr;
        const ScreenRect pill = QuickAccessHitTarget::rect(panel().rect, false, model().placement().snapPoint);
        desktop.pointer(CapsulePointerEvent::moved, {pill.midX(), pill.midY()});
        desktop.pointer(CapsulePointerEvent::leftDown, {pill.midX(), pill.midY()});
        desktop.pointer(CapsulePointerEvent::leftDragged, {pill.midX() + 10, pill.midY()});
        EXPECT_TRUE(panel().moveDone);
        // A drop that comes after the presenter is gone finds it gone.
        auto late = panel().moveDone;
        presenter.reset();
        if (late) late(ScreenPoint{10, 10});
    }
}

// A compositor that refuses the move leaves the capsule where it stands:
// the presenter does not move a window it cannot follow the pointer with.
TEST_F(PresenterTest, AMoveTheCompositorRefusesLeavesTheCapsuleInPlace) {
    presenter->configure(configuration(true));
    panel().compositorMove = CapsulePanel::CompositorMove::refused;
    desktop.pointer(CapsulePointerEvent::moved, {720, 6});
    desktop.pointer(CapsulePointerEvent::leftDown, {720, 6});
    desktop.pointer(CapsulePointerEvent::leftDragged, {723, 10});
    desktop.pointer(CapsulePointerEvent::leftDragged, {900, 300});
    EXPECT_FALSE(model().isPositioning());
    EXPECT_EQ(desktop.indicators, 0u);
    EXPECT_EQ(panel().rect, (ScreenRect{600, 0, 240, 160}));
    EXPECT_FALSE(desktop.pointer(CapsulePointerEvent::leftUp, {900, 300}));
    EXPECT_TRUE(stored.empty());
}

TEST_F(PresenterTest, DropWithNoScreenReturnsThePanel) {
    presenter->configure(configuration(true));
    desktop.pointer(CapsulePointerEvent::moved, {720, 6});
    desktop.pointer(CapsulePointerEvent::leftDown, {720, 6});
    desktop.screenList.clear();  // the screen went away mid-drag
    desktop.pointer(CapsulePointerEvent::leftDragged, {900, 300});
    EXPECT_EQ(desktop.indicators, 0u);
    desktop.pointer(CapsulePointerEvent::leftUp, {900, 300});
    EXPECT_EQ(panel().rect, (ScreenRect{600, 0, 240, 160}));
    EXPECT_TRUE(stored.empty());
}

TEST_F(PresenterTest, LateHandlersFindThePresenterGone) {
    presenter->configure(configuration(true));
    presenter->show({"M", "English", vantoril::core::TranscriptionMode::dictation, "Dictation", {}});
    presenter->fail();
    FakePanel* kept = desktop.panel;
    presenter.reset();
    clock.advance(std::chrono::seconds(2));  // the hide timer was cancelled
    EXPECT_EQ(gui.runUntilIdle(), 0u);
    (void)kept;
}

// The store's side: callbacks hold it weakly.
struct Source : RecordingPanelSource {
    bool showActivationIndicator() const override { return indicator; }
    bool onboardingComplete() const override { return onboarded; }
    GlobalShortcut globalShortcut() const override {
        GlobalShortcut s;
        s.modifiers.rawValue = ShortcutModifiers::control | ShortcutModifiers::shift;
        s.keyLabel = "K";
        return s;
    }
    CaptureActivationBehavior activationBehavior() const override { return CaptureActivationBehavior::toggle; }
    std::vector<CaptureModeProfile> modeProfiles() const override { return {}; }
    std::string selectedModeProfileID() const override { return "builtin.code"; }
    QuickAccessPlacement quickAccessPlacement() const override { return {"A", {1, 4}}; }
    DynamicRgbaColor capsuleAccentColor() const override { return {}; }
    LevelReader inputLevel() const override {
        return [] { return 0.5f; };
    }
    void toggleCaptureFromCapsule() override { calls->push_back("toggle"); }
    void selectModeProfile(const std::string& id) override { calls->push_back("mode " + id); }
    void openMainWindow() override { calls->push_back("open"); }
    void setQuickAccessPlacement(QuickAccessPlacement p) override { calls->push_back("place " + placementID(p)); }
    bool indicator = true;
    bool onboarded = true;
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
};

TEST(RecordingPanelSource, ConfigurationFromTheStore) {
    auto source = std::make_shared<Source>();
    for (auto [indicator, onboarded, visible] :
         {std::tuple{true, true, true}, std::tuple{true, false, false}, std::tuple{false, true, false}}) {
        source->indicator = indicator;
        source->onboarded = onboarded;
        EXPECT_EQ(makeRecordingPanelConfiguration(source).alwaysVisible, visible);
    }
    auto configuration = makeRecordingPanelConfiguration(source);
    EXPECT_EQ(configuration.shortcutLabel, "Ctrl+Shift+K");
    EXPECT_EQ(configuration.activationBehavior, CaptureActivationBehavior::toggle);
    EXPECT_EQ(configuration.readLevel(), 0.5f);
    configuration.onRecord();
    configuration.onSelectMode("builtin.notes");
    configuration.onOpenApp();
    configuration.onPlacementChange({"B", {0, 0}});
    auto calls = source->calls;
    EXPECT_EQ(*calls, (std::vector<std::string>{"toggle", "mode builtin.notes", "open", "place B:0.0"}));
    source.reset();
    configuration.onRecord();  // the store is gone: nothing happens
    EXPECT_EQ(calls->size(), 4u);
}

}  // namespace
