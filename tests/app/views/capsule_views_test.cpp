// The capsule's widgets on the offscreen platform: what each look draws,
// clicks and hover on the canvas, the waveform's frame timer, the capsule
// window's flags and placement through the presenter, and the microphone
// picker widgets over real preferences.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <QWindow>
#include <QEnterEvent>
#include <cmath>
#include <functional>
#include <limits>

#include "../presenters/microphone_fixture.h"
#include "app/views/capsule_window.h"
#include "app/views/microphone_picker_view.h"
#include "app/views/qt_capsule_desktop.h"
#include "app/views/recording_panel_view.h"
#include "base/concurrency/manual_executor.h"
#include "base/time/manual_clock.h"
#include "support/qt/test_application.h"

namespace {

using namespace vantoril::app;
using Phase = RecordingPanelPhase;

QColor pixel(QWidget& widget, QPointF at) { return widget.grab().toImage().pixelColor(at.toPoint()); }

struct CanvasFixture {
    CanvasFixture() { vantoril::testing::testApplication(); }
    RecordingPanelModel model;
    std::vector<std::string> calls;
    void wire() {
        model.onRecord = [this] { calls.push_back("record"); };
        model.onOpenApp = [this] { calls.push_back("open"); };
        model.onSelectMode = [this](const std::string& id) { calls.push_back("mode " + id); };
    }
};

TEST(RecordingPanelView, EachLookDrawsItsCapsule) {
    CanvasFixture f;
    RecordingPanelView view(f.model);
    view.show();
    struct Case {
        Phase phase;
        bool hovering;
        QSizeF size;
        bool waveform;
        QPointF offset;  // from the capsule's centre, onto the bare surface
        QColor surface;
    };
    const QColor idleGrey = QColor::fromRgbF(0.52f, 0.52f, 0.54f);
    const Case cases[] = {
        {Phase::idle, false, {46, 7}, false, {0, 0}, idleGrey},
        {Phase::idle, true, {116, 36}, false, {17, 0}, QColor(49, 47, 50)},  // between two controls
        {Phase::failed, false, {72, 32}, false, {20, 0}, QColor(49, 47, 50)},
    };
    for (const Case& c : cases) {
        f.model.setPhase(c.phase);
        f.model.setPointerHovering(c.hovering);
        EXPECT_EQ(view.capsuleRect().size(), c.size);
        EXPECT_EQ(view.waveform()->isVisible(), c.waveform);
        const QColor seen = pixel(view, view.capsuleRect().center() + c.offset);
        EXPECT_NEAR(seen.redF(), c.surface.redF(), 0.05) << static_cast<int>(c.phase);
        EXPECT_NEAR(seen.blueF(), c.surface.blueF(), 0.05) << static_cast<int>(c.phase);
    }
    // The failure mark and the hover controls' glyphs are drawn in white.
    auto whitest = [&] {
        const QImage image = view.grab().toImage();
        const QRect box = view.capsuleRect().toRect();
        int best = 0;
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x) best = std::max(best, image.pixelColor(x, y).lightness());
        return best;
    };
    EXPECT_GT(whitest(), 200);
    // The tooltip's own dark fill, whatever the hover control's colour.
    f.model.setPhase(Phase::idle);
    f.model.setPointerHovering(true);
    f.model.setHoveredControl(QuickAccessControl::record);
    ASSERT_TRUE(view.tooltipRect());
    const QColor tip = pixel(view, view.tooltipRect()->topLeft() + QPointF(4, 17));
    EXPECT_NEAR(tip.red(), 61, 6);
    EXPECT_NEAR(tip.blue(), 61, 6);
    f.model.setHoveredControl(std::nullopt);
    f.model.setPointerHovering(false);
    EXPECT_LT(whitest(), 160);
    // Outside the capsule the canvas stays clear.
    EXPECT_EQ(pixel(view, {5, 5}).alpha(), 0);

    // While listening: the waveform, 50 points wide without a mode symbol
    // and 40 with one, tinted with the accent.
    f.model.setPhase(Phase::listening);
    EXPECT_TRUE(view.waveform()->isVisible());
    EXPECT_EQ(view.waveform()->width(), 50);
    EXPECT_EQ(view.waveform()->mode(), WaveformMode::live);
    f.model.setActiveMode(vantoril::core::TranscriptionMode::meeting);
    EXPECT_EQ(view.waveform()->width(), 40);
    f.model.setPhase(Phase::finalizing);
    EXPECT_EQ(view.waveform()->mode(), WaveformMode::processing);
    EXPECT_EQ(view.toolTip(), "Transcribing");
    EXPECT_EQ(view.accessibleName(), "Vantoril Finishing transcription");
}

// The capsule's surface is drawn once per look and copied on later paints:
// a view that went through every other look paints each look's pixels as a
// view made for that look does (the waveform, whose bars move, is hidden).
TEST(RecordingPanelView, EachLookPaintsTheSameAfterOtherLooks) {
    struct Look {
        Phase phase;
        bool hovering;
    };
    const Look looks[] = {{Phase::idle, false},
                          {Phase::idle, true},
                          {Phase::listening, false},
                          {Phase::finalizing, false},
                          {Phase::failed, false}};
    const auto paint = [](RecordingPanelModel& model, RecordingPanelView& view, const Look& look) {
        model.setPhase(look.phase);
        model.setPointerHovering(look.hovering);
        view.waveform()->setVisible(false);
        return view.grab().toImage();
    };
    CanvasFixture travelled;
    RecordingPanelView view(travelled.model);
    view.show();
    for (int round = 0; round < 2; ++round)
        for (const Look& look : looks) {
            SCOPED_TRACE(static_cast<int>(look.phase) * 2 + look.hovering);
            const QImage seen = paint(travelled.model, view, look);
            CanvasFixture fresh;
            RecordingPanelView made(fresh.model);
            made.show();
            EXPECT_EQ(seen, paint(fresh.model, made, look));
        }
}

// The tooltips name the shortcut and the mode. At the default shortcut
// every text is drawn whole, inside the canvas and clear of the capsule, in
// each row; a mode name too long for the canvas is shortened, never cut by
// the canvas' edge.
TEST(RecordingPanelView, TooltipTextsStayWholeInsideTheCanvas) {
    CanvasFixture f;
    RecordingPanelView view(f.model);
    view.show();
    const QRectF canvas(view.rect());
    const QFontMetricsF titleMetrics(view.font());
    std::vector<CaptureModeProfile> modes = f.model.modes();
    modes[0].name = "Quarterly planning meeting with the whole regional sales team";
    struct Case {
        Phase phase;
        long row;
        QuickAccessControl control;
        const char* title;
        const char* badge;  // what is drawn; a trailing ellipsis marks a shortened name
    };
    const Case cases[] = {
        {Phase::idle, 0, QuickAccessControl::record, "Start recording", "Ctrl+Alt+Space"},
        {Phase::idle, 2, QuickAccessControl::record, "Start recording", "Ctrl+Alt+Space"},
        {Phase::idle, 4, QuickAccessControl::record, "Start recording", "Ctrl+Alt+Space"},
        {Phase::listening, 0, QuickAccessControl::record, "Stop recording", "Ctrl+Alt+Space"},
        {Phase::listening, 4, QuickAccessControl::record, "Stop recording", "Ctrl+Alt+Space"},
        {Phase::idle, 0, QuickAccessControl::mode, "Change mode", "Quarterly planning"},
        {Phase::idle, 4, QuickAccessControl::mode, "Change mode", "Quarterly planning"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.title) + " row " + std::to_string(c.row));
        f.model.setModes(c.control == QuickAccessControl::mode ? modes : f.model.modes());
        f.model.setPlacement(QuickAccessPlacement{std::nullopt, {2, static_cast<int>(c.row)}});
        f.model.setPhase(c.phase);
        f.model.setPointerHovering(true);
        f.model.setHoveredControl(c.control);
        const auto layout = view.tooltipLayout();
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->title, c.title);
        ASSERT_TRUE(layout->badge);
        const bool shortened = layout->badge->endsWith(QChar(0x2026));
        EXPECT_EQ(shortened, c.control == QuickAccessControl::mode);
        EXPECT_TRUE(layout->badge->startsWith(c.badge)) << layout->badge->toStdString();
        if (!shortened) EXPECT_EQ(*layout->badge, c.badge);

        EXPECT_TRUE(canvas.contains(layout->box)) << layout->box.left() << " " << layout->box.right();
        EXPECT_FALSE(layout->box.intersects(view.capsuleRect()));
        EXPECT_TRUE(layout->box.contains(layout->titleRect));
        EXPECT_TRUE(layout->box.contains(layout->badgeRect));
        EXPECT_FALSE(layout->titleRect.intersects(layout->badgeRect));
        QFont titleFont = view.font();
        titleFont.setPointSizeF(12);
        titleFont.setWeight(QFont::Medium);
        QFont badgeFont = view.font();
        badgeFont.setPointSizeF(10);
        badgeFont.setWeight(QFont::DemiBold);
        EXPECT_LE(QFontMetricsF(titleFont).horizontalAdvance(layout->title), layout->titleRect.width() + 0.5);
        EXPECT_LE(QFontMetricsF(badgeFont).horizontalAdvance(*layout->badge), layout->badgeRect.width() + 0.5);
        // The badge's text is painted out to its last characters.
        const QImage image = view.grab().toImage();
        const QRect tail = layout->badgeRect.adjusted(layout->badgeRect.width() * 0.6, 0, -6, 0).toRect();
        int brightest = 0;
        for (int y = tail.top(); y <= tail.bottom(); ++y)
            for (int x = tail.left(); x <= tail.right(); ++x)
                brightest = std::max(brightest, image.pixelColor(x, y).lightness());
        EXPECT_GT(brightest, 120);
    }
}

TEST(RecordingPanelView, ClicksReachTheModelsCallbacks) {
    CanvasFixture f;
    f.wire();
    RecordingPanelView view(f.model);
    view.show();
    f.model.setPointerHovering(true);
    QTest::mouseMove(&view, view.controlRect(QuickAccessControl::record).center().toPoint());
    EXPECT_EQ(f.model.hoveredControl(), QuickAccessControl::record);
    EXPECT_TRUE(view.tooltipRect());
    QTest::mouseClick(&view, Qt::LeftButton, {}, view.controlRect(QuickAccessControl::record).center().toPoint());
    QTest::mouseClick(&view, Qt::LeftButton, {}, view.controlRect(QuickAccessControl::openApp).center().toPoint());
    QTest::mouseClick(&view, Qt::LeftButton, {}, view.controlRect(QuickAccessControl::mode).center().toPoint());
    ASSERT_TRUE(view.modeMenu());
    QList<QAction*> items = view.modeMenu()->actions();
    ASSERT_EQ(items.size(), 5);
    EXPECT_TRUE(items[0]->isChecked());
    items[2]->trigger();
    EXPECT_EQ(f.model.selectedModeID(), "builtin.notes");
    view.modeMenu()->close();

    EXPECT_EQ(view.cursor().shape(), Qt::PointingHandCursor);
    view.refreshCursor({5, 5});
    EXPECT_EQ(view.cursor().shape(), Qt::ArrowCursor);
    f.model.setPhase(Phase::listening);
    QTest::mouseClick(&view, Qt::LeftButton, {}, view.capsuleRect().center().toPoint());
    f.model.setPhase(Phase::failed);
    QTest::mouseClick(&view, Qt::LeftButton, {}, view.capsuleRect().center().toPoint());
    EXPECT_EQ(f.calls, (std::vector<std::string>{"record", "open", "mode builtin.notes", "record", "open"}));
}

TEST(LiveLevelWaveformView, FramesOnlyWhileShownAndLive) {
    vantoril::testing::testApplication();
    LiveLevelWaveformView waveform;
    waveform.resize(50, 21);
    float level = std::numeric_limits<float>::quiet_NaN();
    waveform.setReadRMS([&] { return level; });
    waveform.setMode(WaveformMode::live);
    EXPECT_FALSE(waveform.isFrameTimerRunning());
    waveform.show();
    EXPECT_TRUE(waveform.isFrameTimerRunning());
    for (int i = 0; i < 30; ++i) waveform.stepFrame(i / 60.0);
    for (double v : waveform.animator().field().values) EXPECT_EQ(v, 0);  // NaN reads as silence
    level = 0.3f;
    for (int i = 30; i < 60; ++i) waveform.stepFrame(i / 60.0);
    EXPECT_GT(waveform.animator().field().values[3], 0.1);
    waveform.setTint(Qt::red);
    const QImage picture = waveform.grab().toImage();
    EXPECT_GT(picture.pixelColor(4, 10).red(), 100);
    waveform.setMode(WaveformMode::inactive);
    EXPECT_FALSE(waveform.isFrameTimerRunning());
    for (double v : waveform.animator().field().values) EXPECT_EQ(v, 0);
}

TEST(CapsuleWindow, NeverActivatesAndSitsWhereThePresenterSays) {
    vantoril::testing::testApplication();
    base::ManualExecutor gui;
    base::ManualClock clock;
    QtCapsuleDesktop desktop;
    RecordingPanelPresenter presenter(desktop, gui, clock);
    RecordingPanelConfiguration configuration;
    configuration.alwaysVisible = true;
    configuration.placement = {std::nullopt, {2, 0}};
    presenter.configure(configuration);
    CapsuleWindow* window = desktop.window();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(window->windowType(), Qt::Tool);
    EXPECT_TRUE(window->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_FALSE(window->isActiveWindow());

    // Bottom centre of the available area, in the toolkit's coordinates.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(window->geometry().bottom(), available.bottom());
    EXPECT_EQ(window->geometry().center().x(), available.center().x());
    presenter.configure([] {
        RecordingPanelConfiguration c;
        c.alwaysVisible = true;
        c.placement = {std::nullopt, {0, 4}};
        return c;
    }());
    EXPECT_EQ(window->geometry().topLeft(), available.topLeft());

    // Clicks pass through until the pointer is on the capsule.
    EXPECT_TRUE(window->ignoresMouseEvents());
    EXPECT_TRUE(window->windowHandle()->flags().testFlag(Qt::WindowTransparentForInput));
    window->setIgnoresMouseEvents(false);
    EXPECT_FALSE(window->windowHandle()->flags().testFlag(Qt::WindowTransparentForInput));
    EXPECT_TRUE(window->isVisible());
    presenter.dismiss();
    EXPECT_FALSE(window->isVisible());
}

// Fitted to the capsule (as on Wayland): the window covers the capsule of
// each look where it lies in the canvas the presenter placed, the placer
// hears each new top-left corner, and the pointer is known from the
// window's own events only, so its leave ends the hover and gives the
// keyboard back (after the mode menu closed, where it was open).
TEST(CapsuleWindow, FittedItCoversTheCapsuleOfEachLookAndHearsThePointerFromItsOwnEvents) {
    vantoril::testing::testApplication();
    base::ManualExecutor gui;
    base::ManualClock clock;
    QtCapsuleDesktop desktop(true);
    std::vector<QPoint> placed;
    int keyboardReturns = 0;
    desktop.setWindowPlacer({.place = [&](int left, int top) { placed.emplace_back(left, top); },
                             .giveKeyboardBack = [&] { ++keyboardReturns; }});
    RecordingPanelPresenter presenter(desktop, gui, clock);
    RecordingPanelConfiguration configuration;
    configuration.alwaysVisible = true;
    configuration.placement = {std::nullopt, {2, 0}};
    presenter.configure(configuration);
    CapsuleWindow* window = desktop.window();
    ASSERT_TRUE(window);
    EXPECT_FALSE(desktop.canDragCapsule());

    // The canvas at the bottom centre of the available area.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QPoint canvas(available.center().x() + 1 - static_cast<int>(kCapsulePanelWidth) / 2,
                        available.bottom() + 1 - static_cast<int>(kCapsulePanelHeight));
    struct Look {
        const char* name;
        std::function<void()> enter;
        QRect area;  // in the canvas
    };
    const std::vector<Look> looks = {
        {"rest", [] {}, {97, 150, 46, 7}},
        {"hovered", [&] { presenter.model().setPointerHovering(true); }, {62, 121, 116, 36}},
        {"recording",
         [&] {
             presenter.model().setPointerHovering(false);
             presenter.show({"M", "English", vantoril::core::TranscriptionMode::dictation, "Dictation", {}});
         },
         {84, 125, 72, 32}},
    };
    for (const Look& look : looks) {
        SCOPED_TRACE(look.name);
        look.enter();
        EXPECT_EQ(window->fittedArea(), look.area);
        EXPECT_EQ(window->size(), look.area.size());
        ASSERT_FALSE(placed.empty());
        EXPECT_EQ(placed.back(), canvas + look.area.topLeft());
        // The presenter still places the whole canvas.
        const ScreenRect frame = window->frame();
        EXPECT_EQ(frame.width, kCapsulePanelWidth);
        EXPECT_EQ(currentScreenSpace().toTopLeft(frame).x, canvas.x());
    }
    presenter.hide(std::chrono::seconds(0));
    EXPECT_EQ(window->fittedArea(), QRect(97, 150, 46, 7));

    // No pointer over the capsule: nowhere on any screen. The pill entered
    // opens the controls; leaving it closes them.
    EXPECT_FALSE(window->pointerLocation());
    RecordingPanelView* view = window->view();
    // The toolkit's own enter, with no enter of the compositor's, counts
    // for nothing.
    QEnterEvent stale(QPointF(120, 153), QPointF(120, 153), QPointF(canvas + QPoint(120, 153)));
    QCoreApplication::sendEvent(view, &stale);
    EXPECT_FALSE(presenter.model().isPointerHovering());
    // The compositor's enter, at the pill's centre in the window.
    const QPointF onPill(120 - 97, 153 - 150);
    QEnterEvent enter(onPill, onPill, QPointF(canvas + QPoint(120, 153)));
    QCoreApplication::sendEvent(window->windowHandle(), &enter);
    EXPECT_TRUE(presenter.model().isPointerHovering());
    EXPECT_EQ(window->fittedArea(), QRect(62, 121, 116, 36));
    QTest::qWait(static_cast<int>(kFittedSettleTime.count()) + 100);
    EXPECT_EQ(keyboardReturns, 0);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(window->windowHandle(), &leave);
    // The compositor may have left the keyboard on the window.
    EXPECT_EQ(keyboardReturns, 1);
    EXPECT_FALSE(window->pointerLocation());
    EXPECT_FALSE(presenter.model().isPointerHovering());
    EXPECT_EQ(window->fittedArea(), QRect(97, 150, 46, 7));

    // With the mode menu open the pointer leaving onto the menu leaves the
    // keyboard to it (sway would close the menu); once the menu closed,
    // the keyboard goes back.
    QCoreApplication::sendEvent(window->windowHandle(), &enter);
    view->openModeMenu();
    ASSERT_TRUE(QApplication::activePopupWidget());
    QCoreApplication::sendEvent(window->windowHandle(), &leave);
    EXPECT_EQ(keyboardReturns, 1);
    view->modeMenu()->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return keyboardReturns == 2; }, 5000));
    QTest::qWait(50);
    EXPECT_EQ(keyboardReturns, 2);
    presenter.dismiss();
}

// Dragged where the compositor lets the application place the window
// (sway): pressed on the open controls, the window follows the pointer the
// compositor reports while the button is held, told from where the window
// stood at the press, also when a quick flick left the window before the
// drag was seen, with the pressed point under the pointer. It is dropped
// when the button is let go (the release clicks no control) or the
// compositor takes the pointer elsewhere: it settles at the snap point
// nearest the pointer, which is stored, and the keyboard is given back.
TEST(CapsuleWindow, FittedItFollowsThePointerWhileTheButtonIsHeldAndSettlesWhereDropped) {
    vantoril::testing::testApplication();
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // The canvas's top-left corner at a snap point, in the toolkit's
    // coordinates.
    const auto canvasAt = [&](const QuickAccessSnapPoint& point) {
        const ScreenRect frame = QuickAccessSnapGrid::panelFrame(
            currentScreenSpace().fromTopLeft(
                ScreenRect{static_cast<double>(available.x()), static_cast<double>(available.y()),
                           static_cast<double>(available.width()), static_cast<double>(available.height())}),
            {kCapsulePanelWidth, kCapsulePanelHeight}, point);
        const ScreenRect topLeft = currentScreenSpace().toTopLeft(frame);
        return QPoint(static_cast<int>(std::lround(topLeft.x)), static_cast<int>(std::lround(topLeft.y)));
    };
    struct Ending {
        const char* name;
        std::function<void(QWindow&, QPoint)> end;
    };
    const Ending endings[] = {
        {"let go", [](QWindow& window, QPoint at) { QTest::mouseRelease(&window, Qt::LeftButton, {}, at); }},
        {"the compositor took the pointer",
         [](QWindow& window, QPoint) {
             QEvent leave(QEvent::Leave);
             QCoreApplication::sendEvent(&window, &leave);
         }},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        base::ManualExecutor gui;
        base::ManualClock clock;
        QtCapsuleDesktop desktop(true);
        std::vector<QPoint> placed;
        int keyboardReturns = 0;
        desktop.setWindowPlacer({.place = [&](int left, int top) { placed.emplace_back(left, top); },
                                 .locate = [&]() -> std::optional<QPoint> { return placed.back(); },
                                 .giveKeyboardBack = [&] { ++keyboardReturns; }});
        RecordingPanelPresenter presenter(desktop, gui, clock);
        RecordingPanelConfiguration configuration;
        configuration.alwaysVisible = true;
        configuration.placement = {std::nullopt, {2, 0}};
        std::vector<QuickAccessSnapPoint> stored;
        configuration.onPlacementChange = [&](const QuickAccessPlacement& p) { stored.push_back(p.snapPoint); };
        int clicks = 0;
        configuration.onRecord = [&] { ++clicks; };
        configuration.onOpenApp = [&] { ++clicks; };
        presenter.configure(configuration);
        CapsuleWindow* window = desktop.window();
        ASSERT_TRUE(window);
        ASSERT_TRUE(desktop.canDragCapsule());
        QWindow& handle = *window->windowHandle();
        const QPoint from = canvasAt({2, 0});

        // The compositor's enter on the pill opens the controls; the button
        // goes down on their middle, where the pill was.
        const QPointF onPill(120 - 97, 153 - 150);
        QEnterEvent enter(onPill, onPill, QPointF(from + QPoint(120, 153)));
        QCoreApplication::sendEvent(&handle, &enter);
        ASSERT_EQ(window->fittedArea(), QRect(62, 121, 116, 36));
        const QPoint pressed(120 - 62, 153 - 121);
        QTest::mousePress(&handle, Qt::LeftButton, {}, pressed);
        // The first move leaves the window: the pressed point jumps under
        // the pointer.
        QTest::mouseMove(&handle, pressed + QPoint(0, -40));
        ASSERT_FALSE(placed.empty());
        EXPECT_EQ(placed.back(), from + QPoint(62, 121 - 40));
        // Further moves are told from where the window stood at the press.
        QTest::mouseMove(&handle, pressed + QPoint(-150, -300));
        EXPECT_EQ(placed.back(), from + QPoint(62 - 150, 121 - 300));
        EXPECT_EQ(keyboardReturns, 0);
        // Dropped over the pill of the left column's middle row.
        const QPoint to = canvasAt({0, 2});
        const QPoint dropped = to + QPoint(120, 153) - (from + QPoint(62, 121));
        QTest::mouseMove(&handle, dropped);
        ending.end(handle, dropped);
        EXPECT_EQ(stored, (std::vector<QuickAccessSnapPoint>{{0, 2}}));
        EXPECT_EQ(presenter.model().placement().snapPoint, (QuickAccessSnapPoint{0, 2}));
        EXPECT_GE(keyboardReturns, 1);
        EXPECT_EQ(clicks, 0) << "the release clicked a control";
        // The glide there takes a quarter second, longer on a busy machine.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isGliding(); }, 30000));
        EXPECT_EQ(placed.back(), to + window->fittedArea().topLeft());
        presenter.dismiss();
    }
}

// --- Microphone widgets ------------------------------------------------------

QStringList texts(const QList<QAction*>& actions) {
    QStringList result;
    for (QAction* action : actions) result << (action->isSeparator() ? "[" + action->text() + "]" : action->text());
    return result;
}

TEST(MicrophonePickerViews, MenuRowsPopoverAndManagement) {
    vantoril::testing::testApplication();
    vantoril::testing::MicrophoneFixture fixture;
    auto& settings = fixture.settings;
    settings.devices = {{"builtin", "Built-in Microphone", true}, {"usb", "USB Mic", false}, {"hs", "Headset", false}};
    fixture.preferences.setInputDeviceFavorite("usb", true);
    fixture.preferences.setInputDeviceExcluded("hs", true);
    fixture.preferences.setInputDeviceUID("gone");

    QMenu menu;
    std::vector<std::string> chosen;
    fillMicrophonePicker(
        &menu,
        MicrophonePickerOptions::make(settings.devices, fixture.preferences.inputDeviceUID(),
                                      settings.favoriteInputDeviceUIDs(), settings.excludedInputDeviceUIDs()),
        [&](const std::optional<std::string>& uid) { chosen.push_back(uid.value_or("default")); });
    EXPECT_EQ(texts(menu.actions()),
              (QStringList{"System default (Built-in Microphone)", "Unavailable microphone", "[Favorites]", "USB Mic",
                           "[Other microphones]", "Built-in Microphone", "[Excluded]", "Headset"}));
    EXPECT_TRUE(menu.actions()[1]->isChecked());
    EXPECT_FALSE(menu.actions()[7]->isEnabled());
    menu.actions()[3]->trigger();
    menu.actions()[0]->trigger();
    EXPECT_EQ(chosen, (std::vector<std::string>{"usb", "default"}));

    MicrophonePopoverPicker picker(settings);
    picker.resize(260, 30);
    picker.reload();
    EXPECT_TRUE(picker.text().startsWith("Unavailable microphone"));
    picker.present();
    ASSERT_TRUE(picker.isPresented());
    EXPECT_TRUE(picker.popover()->findChild<QFrame*>("excludedDivider"));
    // Choosing a row stores the choice and closes the popover.
    QToolButton* usb = nullptr;
    QToolButton* refresh = nullptr;
    for (QToolButton* button : picker.popover()->findChildren<QToolButton*>()) {
        if (button->text() == "USB Mic") usb = button;
        if (button->text() == "Refresh microphones") refresh = button;
    }
    ASSERT_TRUE(usb && refresh);
    refresh->click();
    EXPECT_EQ(settings.refreshes, 1);
    EXPECT_TRUE(picker.isPresented());  // refreshing leaves it open
    usb->click();
    EXPECT_EQ(fixture.preferences.inputDeviceUID(), "usb");
    EXPECT_FALSE(picker.isPresented());
    EXPECT_TRUE(picker.text().startsWith("USB Mic"));

    MicrophoneManagementMenu manage(settings);
    EXPECT_EQ(texts(manage.actions()), (QStringList{"USB Mic", "Built-in Microphone", "Headset"}));
    QMenu* headset = manage.actions()[2]->menu();
    ASSERT_TRUE(headset);
    EXPECT_EQ(texts(headset->actions()), (QStringList{"Add to Favorites", "Include in microphone lists"}));
    headset->actions()[0]->trigger();  // favouring brings it back
    EXPECT_EQ(settings.excludedInputDeviceUIDs().count("hs"), 0u);
    EXPECT_EQ(settings.favoriteInputDeviceUIDs().count("hs"), 1u);
    settings.devices.clear();
    manage.rebuild();
    EXPECT_EQ(texts(manage.actions()), QStringList{"No microphones found"});
}

}  // namespace
