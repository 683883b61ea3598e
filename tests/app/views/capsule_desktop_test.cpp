// The capsule's window on a real X server with a window manager and no
// compositing manager (Xvfb, openbox): dragged with the real pointer, placed
// again as on activation, and drawn without translucency, so neither it nor
// the snap markers show black where they should be see-through. And a window
// taken off the taskbar and back while shown.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <chrono>
#include <memory>
#include <optional>

#include "support/desktop/private_desktop.h"
// Xlib after the desktop (it defines None and the like).
#include <X11/extensions/XTest.h>

#include "app/views/capsule_window.h"
#include "app/views/qt_capsule_desktop.h"
#include "app/views/x11_desktop.h"
#include "base/concurrency/manual_executor.h"
#include "base/time/manual_clock.h"
#include "platform/x11/window_state.h"
#include "support/qt/process_events.h"

namespace {

using namespace vantoril::app;

const QColor kBackdrop(255, 0, 255);

using vantoril::testing::processEventsFor;
using vantoril::testing::processEventsUntil;

// The real pointer, moved and pressed through XTEST.
class Pointer {
public:
    explicit Pointer(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~Pointer() {
        if (display_) XCloseDisplay(display_);
    }
    void moveTo(QPoint p) {
        XTestFakeMotionEvent(display_, -1, p.x(), p.y(), 0);
        XSync(display_, False);
    }
    void button(bool down) {
        XTestFakeButtonEvent(display_, 1, down ? True : False, 0);
        XSync(display_, False);
    }
    // Claims the compositing manager's selection, as one does when it starts.
    void claimCompositingSelection() {
        const Window owner = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display_, XInternAtom(display_, "_NET_WM_CM_S0", False), owner, CurrentTime);
        XSync(display_, False);
    }
    Display* display() const { return display_; }

private:
    Display* display_;
};

bool isBlack(QRgb pixel) { return qRed(pixel) <= 10 && qGreen(pixel) <= 10 && qBlue(pixel) <= 10; }
bool isBackdrop(QRgb pixel) { return QColor(pixel) == kBackdrop; }

QImage grabScreen() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }

// Black pixels of area where the backdrop lies beneath.
int blackPixels(const QImage& screen, const QRect& area, const QWidget* backdrop) {
    int count = 0;
    const QRect clipped = area & backdrop->geometry();
    for (int y = clipped.top(); y <= clipped.bottom(); ++y)
        for (int x = clipped.left(); x <= clipped.right(); ++x) count += isBlack(screen.pixel(x, y));
    return count;
}

class CapsuleDesktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        desktop_ = new test_support::PrivateDesktop;
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        static int argc = 1;
        static char name[] = "capsule-desktop-test";
        static char* argv[] = {name, nullptr};
        application_ = new QApplication(argc, argv);
        // Something known beneath the capsule: whatever its shape leaves out
        // shows this colour.
        // Below the others, and a pixel short of the screen so the window
        // manager does not raise it as a full-screen window.
        backdrop_ = new QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint);
        QPalette palette = backdrop_->palette();
        palette.setColor(QPalette::Window, kBackdrop);
        backdrop_->setPalette(palette);
        backdrop_->setAutoFillBackground(true);
        backdrop_->setGeometry(QGuiApplication::primaryScreen()->geometry().adjusted(0, 0, 0, -1));
        backdrop_->show();
        processEventsUntil([] { return grabScreen().pixelColor(5, 5) == kBackdrop; }, std::chrono::seconds(10));
    }
    static void TearDownTestSuite() {
        delete backdrop_;
        delete application_;
        delete desktop_;
    }

    void SetUp() override {
        pointer_ = std::make_unique<Pointer>(desktop_->display());
        presenter_ = std::make_unique<RecordingPanelPresenter>(capsuleDesktop_, gui_, clock_);
        RecordingPanelConfiguration configuration;
        configuration.alwaysVisible = true;
        presenter_->configure(configuration);
        window_ = capsuleDesktop_.window();
        ASSERT_TRUE(window_);
        ASSERT_TRUE(processEventsUntil([&] { return window_->isVisible() && !window_->geometry().isEmpty(); }));
        processEventsFor(std::chrono::milliseconds(200));
    }
    void TearDown() override {
        if (presenter_) presenter_->dismiss();
        presenter_.reset();
    }

    // Where the capsule's pill is on the screen now (top-left coordinates).
    QPoint pillCentre() const {
        return window_->geometry().topLeft() + window_->view()->capsuleRect().center().toPoint();
    }

    // Where the panel belongs for its stored placement (top-left coordinates).
    QPoint placedOrigin() const {
        const auto screens = capsuleDesktop_.screens();
        const ScreenRect frame =
            QuickAccessSnapGrid::panelFrame(screens.front().visibleFrame, {kCapsulePanelWidth, kCapsulePanelHeight},
                                            presenter_->model().placement().snapPoint);
        const ScreenRect topLeft = currentScreenSpace().toTopLeft(frame);
        return {static_cast<int>(std::round(topLeft.x)), static_cast<int>(std::round(topLeft.y))};
    }

    // Presses on the pill and moves the pointer to `to` in steps; the button
    // stays down, so the snap markers are showing.
    void pressAndDragTo(QPoint to) {
        pointer_->moveTo(pillCentre());
        ASSERT_TRUE(processEventsUntil([&] {
            return presenter_->model().isPointerHovering() && !window_->ignoresMouseEvents();
        })) << "the pointer over the pill does not make it clickable";
        processEventsFor(std::chrono::milliseconds(60));
        const QPoint from = pillCentre();
        pointer_->moveTo(from);
        processEventsFor(std::chrono::milliseconds(30));
        pointer_->button(true);
        processEventsFor(std::chrono::milliseconds(30));
        constexpr int kSteps = 12;
        for (int step = 1; step <= kSteps; ++step) {
            pointer_->moveTo(from + (to - from) * step / kSteps);
            processEventsFor(std::chrono::milliseconds(25));
        }
        ASSERT_TRUE(processEventsUntil([&] { return presenter_->model().isPositioning(); }))
            << "the drag did not start";
    }

    // Whether the window comes to `origin` and holds it for `hold` within
    // `limit`. On a busy machine the server's notice of an earlier move can
    // arrive after the latest one was seen, so a single look may catch it.
    bool holdsPosition(QPoint origin, std::chrono::milliseconds hold, std::chrono::milliseconds limit) {
        std::optional<std::chrono::steady_clock::time_point> since;
        return processEventsUntil(
            [&] {
                if (window_->pos() != origin) {
                    since.reset();
                    return false;
                }
                if (!since) since = std::chrono::steady_clock::now();
                return std::chrono::steady_clock::now() - *since >= hold;
            },
            limit);
    }

    // Releases the button and waits for the glide into the slot to end.
    void dropAndWait() {
        pointer_->button(false);
        ASSERT_TRUE(processEventsUntil([&] { return !presenter_->model().isPositioning(); }));
        ASSERT_TRUE(processEventsUntil([&] { return !window_->isGliding() && window_->pos() == placedOrigin(); }))
            << "the capsule did not settle in its slot";
        // Off the capsule, so the next hover starts fresh.
        pointer_->moveTo({2, 2});
        processEventsFor(std::chrono::milliseconds(100));
    }

    static inline test_support::PrivateDesktop* desktop_ = nullptr;
    static inline QApplication* application_ = nullptr;
    static inline QWidget* backdrop_ = nullptr;
    std::unique_ptr<Pointer> pointer_;
    base::ManualExecutor gui_;
    base::ManualClock clock_;
    QtCapsuleDesktop capsuleDesktop_;
    std::unique_ptr<RecordingPanelPresenter> presenter_;
    CapsuleWindow* window_ = nullptr;
};

TEST_F(CapsuleDesktop, DraggedTwiceAndPlacedAgainOnActivationItStaysInItsSlot) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    struct Drop {
        const char* name;
        QPoint to;
        long column;
        long row;
    };
    // The centre slot, then the top-right corner; each drop glides to the
    // slot nearest the pointer, and activation places it there again.
    const Drop drops[] = {
        {"to the centre", screen.center(), 2, 2},
        {"to the top right", QPoint(screen.right() - 60, 40), 4, 4},
    };
    for (const Drop& drop : drops) {
        SCOPED_TRACE(drop.name);
        pressAndDragTo(drop.to);
        dropAndWait();
        EXPECT_EQ(presenter_->model().placement().snapPoint.column, drop.column);
        EXPECT_EQ(presenter_->model().placement().snapPoint.row, drop.row);
        // The application becomes active again: the capsule is placed anew.
        presenter_->reposition();
        // The move reaches the server and comes back; on a busy machine that
        // takes longer than a frame, so wait for it, and for it to stay.
        EXPECT_TRUE(holdsPosition(placedOrigin(), std::chrono::milliseconds(200), std::chrono::seconds(5)))
            << "at " << window_->pos().x() << "," << window_->pos().y();
    }
    // A drop while the previous glide still runs replaces it.
    pressAndDragTo(screen.center());
    pointer_->button(false);
    ASSERT_TRUE(processEventsUntil([&] { return window_->isGliding(); }, std::chrono::seconds(2)));
    presenter_->reposition();
    EXPECT_FALSE(window_->isGliding());
    EXPECT_EQ(window_->pos(), placedOrigin());
}

TEST_F(CapsuleDesktop, WithoutACompositorTheCapsuleAndItsSlotsAreShapedNotBlack) {
    ASSERT_FALSE(window_->isTranslucent()) << "no compositing manager runs on this display";
    // The idle pill: drawn where it is, the backdrop shows around it.
    const QRect panel = window_->geometry();
    ASSERT_TRUE(
        processEventsUntil([&] { return !isBackdrop(grabScreen().pixel(pillCentre())); }, std::chrono::seconds(10)))
        << "the pill is not drawn";
    QImage shot = grabScreen();
    EXPECT_EQ(blackPixels(shot, panel, backdrop_), 0);
    EXPECT_TRUE(isBackdrop(shot.pixel(panel.topLeft() + QPoint(1, 1))));
    EXPECT_TRUE(isBackdrop(shot.pixel(panel.bottomRight() - QPoint(1, 1))));
    // The pill's own corner lies outside its rounded outline.
    const QRect pill = window_->view()->capsuleRect().toAlignedRect().translated(panel.topLeft());
    EXPECT_TRUE(isBackdrop(shot.pixel(pill.topLeft() - QPoint(2, 2))));

    // While dragging: the 17 markers, each opaque where drawn and shaped.
    pressAndDragTo(QGuiApplication::primaryScreen()->geometry().center() + QPoint(0, 40));
    std::vector<QWidget*> markers;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget != window_ && widget != backdrop_ && widget->isVisible()) markers.push_back(widget);
    }
    ASSERT_EQ(markers.size(), 17u);
    // Drawn and settled: two grabs alike, with the slots on the screen.
    ASSERT_TRUE(processEventsUntil(
        [&] {
            const QImage previous = shot;
            shot = grabScreen();
            int drawn = 0;
            for (int y = 0; y < shot.height(); ++y)
                for (int x = 0; x < shot.width(); ++x) drawn += !isBackdrop(shot.pixel(x, y));
            return shot == previous && drawn > 17 * 1000;
        },
        std::chrono::seconds(10)))
        << "the markers are not drawn";
    // Nothing on the screen is black: the slots and the capsule are drawn
    // opaque where they are, and the backdrop shows everywhere else.
    EXPECT_EQ(blackPixels(shot, shot.rect(), backdrop_), 0);
    dropAndWait();
}

TEST_F(CapsuleDesktop, WithACompositorTheCapsuleIsTranslucent) {
    // A compositing manager's selection owner appears; the next capsule
    // window is translucent.
    pointer_->claimCompositingSelection();
    QtCapsuleDesktop composited;
    RecordingPanelPresenter presenter(composited, gui_, clock_);
    RecordingPanelConfiguration configuration;
    configuration.alwaysVisible = true;
    presenter.configure(configuration);
    ASSERT_TRUE(composited.window());
    EXPECT_TRUE(composited.window()->isTranslucent());
    presenter.dismiss();
}

// The window manager's own record of the window's state says whether the
// taskbar lists it; the choice applies to a shown window at once.
TEST_F(CapsuleDesktop, AWindowLeavesAndRejoinsTheTaskbarWhileShown) {
    QWidget window;
    window.setWindowTitle(QStringLiteral("Vantoril"));
    window.resize(300, 200);
    setShownInTaskbar(window, false);  // before it is shown
    window.show();
    const Window id = static_cast<Window>(window.winId());
    Display* x = pointer_->display();
    ASSERT_TRUE(processEventsUntil([&] { return platform::x11::skipsTaskbar(x, id); }, std::chrono::seconds(10)));
    processEventsFor(std::chrono::milliseconds(200));
    ASSERT_TRUE(platform::x11::skipsTaskbar(x, id)) << "mapping the window dropped the state";
    for (bool shown : {true, false, true}) {
        SCOPED_TRACE(shown);
        setShownInTaskbar(window, shown);
        EXPECT_TRUE(
            processEventsUntil([&] { return platform::x11::skipsTaskbar(x, id) == !shown; }, std::chrono::seconds(10)));
    }
}

}  // namespace
