// The shell's widgets offscreen: the tray menu built and triggered, the tray
// icon's frames, destination tiles and the main window's sidebar, status and
// notice.

#include <gtest/gtest.h>

#include <QActionGroup>
#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <functional>

#include "app/views/destination_icon.h"
#include "app/views/main_window_view.h"
#include "app/views/menu_bar_icon_renderer.h"
#include "app/views/shell_colors.h"
#include "app/views/tray_menu.h"
#include "support/qt/test_application.h"

namespace {

using namespace vantoril::app;

class ShellViews : public testing::Test {
protected:
    void SetUp() override { vantoril::testing::testApplication(); }
    // Objects passed to deleteLater stay children of their parent until this event reaches them.
    // Sending it here removes them at once, so that counts of children taken afterwards don't
    // include widgets already on their way out.
    static void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
};

// Looks through the menu's own level and does not descend, so entries of a submenu are found by
// passing that submenu. Gives nullptr when no title matches exactly.
QAction* findAction(QMenu& menu, const QString& title) {
    for (QAction* action : menu.actions()) {
        if (action->text() == title) return action;
    }
    return nullptr;
}

// A tray with nothing being recorded, one mode and one microphone. No microphone is selected, so
// the menu names its microphone entry "Default (USB Microphone)". Returned by value, so each
// rebuild starts from an equal state.
MenuBarMenuState trayState() {
    MenuBarMenuState state;
    state.shortcutText = "Ctrl+Alt+Space";
    CaptureModeProfile dictation;
    dictation.id = "dictation";
    dictation.name = "Dictation";
    state.modeProfiles = {dictation};
    state.selectedModeProfileID = "dictation";
    state.language = vantoril::core::SpeechLanguage::english;
    state.inputDevices = {{"usb", "USB Microphone", true}};
    return state;
}

// Walks one populated menu through its entries and submenus, collecting the action and value the
// handler receives, then populates the same menu again to count what is left behind.
TEST_F(ShellViews, TrayMenuTriggersItsActionsAndRebuildsWithoutLeftovers) {
    QMenu menu;
    std::vector<std::pair<MenuAction, std::string>> chosen;
    auto handler = [&](MenuAction action, const std::string& value) { chosen.emplace_back(action, value); };
    populateTrayMenu(menu, menuBarMenu(trayState()), handler);

    QAction* capture = findAction(menu, "Start recording");
    ASSERT_TRUE(capture);
    EXPECT_TRUE(capture->isEnabled());
    // The title has two spaces after "Shortcut", and the exact match depends on both.
    EXPECT_FALSE(findAction(menu, "Shortcut  Ctrl+Alt+Space")->isEnabled());
    EXPECT_FALSE(findAction(menu, "Fix a word in the last transcript\u2026")->isEnabled());
    capture->trigger();
    findAction(menu, "Quit Vantoril")->trigger();

    QAction* language = findAction(menu, "Language");
    ASSERT_TRUE(language && language->menu());
    QAction* spanish = findAction(*language->menu(), "Spanish");
    ASSERT_TRUE(spanish);
    EXPECT_TRUE(findAction(*language->menu(), "English")->isChecked());
    spanish->trigger();
    EXPECT_TRUE(spanish->isChecked());
    // The language entries exclude each other: triggering Spanish takes the check from English
    // within the menu itself, without populating it again.
    EXPECT_FALSE(findAction(*language->menu(), "English")->isChecked());

    QAction* microphones = findAction(menu, "Default (USB Microphone)");
    ASSERT_TRUE(microphones && microphones->menu());
    findAction(*microphones->menu(), "USB Microphone")->trigger();

    // The handler gets identifiers rather than titles: "es" for Spanish and "usb" for USB
    // Microphone. Actions with nothing to choose pass an empty string.
    const std::vector<std::pair<MenuAction, std::string>> expected = {{MenuAction::toggleCapture, ""},
                                                                      {MenuAction::quit, ""},
                                                                      {MenuAction::selectLanguage, "es"},
                                                                      {MenuAction::selectMicrophone, "usb"}};
    EXPECT_EQ(chosen, expected);

    // findChildren searches the whole tree below the menu, so nested submenus and their groups
    // count too. If three more rounds left their predecessors behind, the four submenus would grow
    // to sixteen.
    const auto submenus = menu.findChildren<QMenu*>().size();
    const auto groups = menu.findChildren<QActionGroup*>().size();
    EXPECT_EQ(submenus, 4);
    for (int i = 0; i < 3; ++i) populateTrayMenu(menu, menuBarMenu(trayState()), handler);
    flushDeletes();
    EXPECT_EQ(menu.findChildren<QMenu*>().size(), submenus);
    EXPECT_EQ(menu.findChildren<QActionGroup*>().size(), groups);
}

// Pixel of the icon at a point in its own coordinates (origin bottom-left).
QColor pixel(const QImage& image, double x, double y, double scale, double height = 18) {
    // Image rows run from the top down, so y is flipped against the height before scaling. At
    // scale 8 the point (9, 9) is pixel (72, 72), and (21.8, 11.5) is pixel (174, 52).
    return image.pixelColor(qRound(x * scale), qRound((height - y) * scale));
}

TEST_F(ShellViews, TrayIconFramesHaveTheirSizeGlyphAndDot) {
    constexpr double kScale = 8;
    // A fixed white and black palette keeps the expected colours independent of the desktop the
    // test runs on.
    QPalette light;
    light.setColor(QPalette::Window, Qt::white);
    light.setColor(QPalette::WindowText, Qt::black);
    struct Case {
        IconStatus status;
        int width;
        // Empty for idle, whose image is 18 points wide and so has no room for a point at x 21.8.
        std::optional<Rgb> dot;
        bool waveformCut;  // the centre stroke is a hole in a filled disc
    };
    const Case cases[] = {
        {IconStatus::idle, 18, std::nullopt, false},
        {IconStatus::recording, 24, Rgb::hex(0xD93A50), true},
        {IconStatus::processing, 24, SystemColors::blue.light, true},
        {IconStatus::complete, 24, SystemColors::green.light, false},
    };
    for (const auto& c : cases) {
        const QImage image = renderMenuBarIcon(c.status, 1.0, kScale, light);
        // Sizes are in points times the scale: 18 gives 144 pixels and 24 gives 192.
        EXPECT_EQ(image.width(), qRound(c.width * kScale));
        EXPECT_EQ(image.height(), qRound(18 * kScale));
        // Centre of the middle waveform stroke, and a point of the disc
        // between two strokes.
        const QColor stroke = pixel(image, 9, 9, kScale);
        const QColor gap = pixel(image, 7.9, 9, kScale);
        // The two samples swap roles. In the cut style the disc is opaque and the stroke is a hole
        // in it; otherwise the stroke is opaque and the space beside it is clear.
        if (c.waveformCut) {
            EXPECT_EQ(stroke.alpha(), 0);
            EXPECT_EQ(gap.alpha(), 255);
        } else {
            EXPECT_EQ(stroke.alpha(), 255);
            EXPECT_EQ(gap.alpha(), 0);
        }
        if (c.dot) {
            const QColor dot = pixel(image, 21.8, 11.5, kScale);
            // rgb() leaves out the alpha, so this compares the colour alone.
            EXPECT_EQ(dot.rgb(), toQColor(*c.dot).rgb()) << static_cast<int>(c.status);
            // A dot scale of 0 draws none.
            EXPECT_EQ(pixel(renderMenuBarIcon(c.status, 0.0, kScale, light), 21.8, 11.5, kScale).alpha(), 0);
        }
    }
    // A half dot reaches 1.1 points from its centre, not 2.
    const QImage half = renderMenuBarIcon(IconStatus::recording, 0.5, kScale, light);
    // Both points lie above the dot's centre, 0.8 and 1.6 points away. The first is within 1.1
    // points and must be filled. The second would still be filled by a full dot reaching 2 points,
    // so it tells the two sizes apart.
    EXPECT_EQ(pixel(half, 21.8, 11.5 + 0.8, kScale).alpha(), 255);
    EXPECT_EQ(pixel(half, 21.8, 11.5 + 1.6, kScale).alpha(), 0);
    // The idle glyph takes the colour the tray asks for.
    const QImage tinted = renderMenuBarIcon(IconStatus::idle, 1.0, kScale, light, Qt::white);
    // The palette's text colour is black, so a white stroke can come only from the colour passed
    // in.
    EXPECT_EQ(pixel(tinted, 9, 9, kScale).rgb(), QColor(Qt::white).rgb());
}

TEST_F(ShellViews, DestinationTileIsRoundedInItsColour) {
    const QImage tile = renderDestinationIcon(Destination{PageKind::history}, QColor(0x8E8E93), 22, 4.0).toImage();
    // A 22 point tile at a ratio of 4 is 88 pixels wide, which makes 87 the last row and puts the
    // sample at row 86 close to the edge.
    EXPECT_EQ(tile.width(), 88);
    EXPECT_EQ(tile.pixelColor(0, 0).alpha(), 0);  // corner cut
    // Near the bottom edge, below the letter: the colour at the gradient's end.
    const QColor bottom = tile.pixelColor(44, 86);
    // The tolerance leaves room for the gradient and rounding: red may be anything from 139 to 145
    // around 142.
    EXPECT_NEAR(bottom.red(), 0x8E, 3);
    EXPECT_NEAR(bottom.blue(), 0x93, 3);
    EXPECT_EQ(bottom.alpha(), 255);
}

TEST_F(ShellViews, SidebarSelectsDestinationsAndSkipsTheHeader) {
    MainWindowView view;
    std::vector<std::string> selected;
    view.onSelect = [&](const Destination& destination) { selected.push_back(destination.id()); };
    auto* sidebar = view.sidebar();
    // Six destinations, one header and seven settings panes. The header sits at row 6, so the
    // panes start at row 7 and row 8 is the shortcuts pane.
    ASSERT_EQ(sidebar->count(), 6 + 1 + 7);
    EXPECT_EQ(sidebar->item(0)->text(), "Today");
    EXPECT_EQ(sidebar->item(6)->text(), "Settings");
    // Without any item flags the header can be neither selected nor enabled.
    EXPECT_EQ(sidebar->item(6)->flags(), Qt::NoItemFlags);

    view.setDestination(Destination::settings(SettingsPane::about));
    // Setting the destination from code moves the selection without calling onSelect. Changing the
    // current row, as below, does call it.
    EXPECT_TRUE(selected.empty());
    EXPECT_EQ(view.selectedDestination(), Destination::settings(SettingsPane::about));
    sidebar->setCurrentRow(1);
    sidebar->setCurrentRow(8);
    EXPECT_EQ(selected, (std::vector<std::string>{"history", "settings.shortcuts"}));
    // A new accent rebuilds the rows and keeps the selection without a call.
    view.setAccent(AccentStyle::theme(AccentTheme::claret));
    EXPECT_EQ(view.selectedDestination(), Destination::settings(SettingsPane::shortcuts));
    EXPECT_EQ(selected.size(), 2u);
}

TEST_F(ShellViews, NoticeShowsAtMostTwoLinesAndHides) {
    MainWindowView view;
    view.resize(1080, 740);
    view.show();
    view.setAccent(AccentStyle::theme(AccentTheme::claret));
    view.setNotice(QString("Saved"));
    EXPECT_TRUE(view.notice()->isVisible());
    // With no warnings above it the notice sits 12 pixels from the top of the window.
    EXPECT_EQ(view.notice()->y(), 12);
    QString long_;
    // Eighty words of five characters with their space make 400 characters, too long for one line,
    // so the height limit of two lines is put to use.
    for (int i = 0; i < 80; ++i) long_ += "word ";
    view.setNotice(long_);
    const int lineSpacing = QFontMetrics(view.notice()->label()->font()).lineSpacing();
    EXPECT_LE(view.notice()->label()->height(), 2 * lineSpacing);
    // More than one line high shows that the text did wrap, so the limit above isn't met by a
    // notice that stayed on a single line.
    EXPECT_GT(view.notice()->label()->height(), lineSpacing);
    view.setNotice(std::nullopt);
    EXPECT_FALSE(view.notice()->isVisible());
}

// Warnings stay in the page column, each with its own Dismiss, and the
// passing notice floats below them rather than over one.
TEST_F(ShellViews, WarningsStayBesideTheNoticeUntilDismissed) {
    MainWindowView view;
    view.resize(1080, 740);
    view.show();
    std::vector<std::size_t> dismissed;
    // Dismissing just reports the index. The test plays the owner of the list, passing a shorter
    // one to setWarnings after the click.
    view.warnings()->onDismiss = [&](std::size_t index) { dismissed.push_back(index); };
    view.setWarnings({"Settings could not be read", "History could not be read"});
    view.setNotice(QString("Recovered an interrupted recording"));
    // Lets pending layout work run before positions are compared.
    QCoreApplication::processEvents();
    ASSERT_TRUE(view.warnings()->isVisible());
    ASSERT_EQ(view.warnings()->texts().size(), 2u);
    EXPECT_EQ(view.warnings()->texts()[1]->text(), "History could not be read");
    for (QLabel* text : view.warnings()->texts()) {
        EXPECT_TRUE(text->isVisible());
        // The label sits deeper in the widget tree, so its corner is mapped to the window to share
        // coordinates with the notice's geometry.
        const QRect row(text->mapTo(&view, QPoint(0, 0)), text->size());
        EXPECT_FALSE(view.notice()->geometry().intersects(row)) << text->text().toStdString();
    }
    view.warnings()->dismissButtons()[1]->click();
    EXPECT_EQ(dismissed, std::vector<std::size_t>{1});
    view.setWarnings({"Settings could not be read"});
    // Rows replaced by the shorter list may still be waiting for deletion, so they are cleared
    // before counting.
    flushDeletes();
    EXPECT_EQ(view.warnings()->texts().size(), 1u);
    view.setWarnings({});
    EXPECT_FALSE(view.warnings()->isVisible());
}

// The notice keeps below the warnings whatever order things happen in at
// start-up: warnings and notice set before the window shows, the window
// narrowed so the warnings wrap onto more lines, a page put in after.
TEST_F(ShellViews, TheNoticeNeverCoversAWarning) {
    // Long paths without spaces make these rows tall and awkward to wrap, so the space they take
    // depends on the window's width.
    const std::vector<std::string> warnings = {
        "Settings could not be read and were reset; the old file was kept as "
        "/home/someone/.config/Vantoril/app.vantoril.Vantoril.unreadable-2026-12-15T15-20-00Z.json",
        "History could not be read and was kept as "
        "/home/someone/.local/share/Vantoril/history.unreadable-2026-12-15T15-20-00Z.json; new dictations go to a "
        "new History"};
    struct Case {
        const char* name;
        std::function<void(MainWindowView&)> run;
    };
    // Captures the warnings by reference, and the cases capture this lambda the same way. Both are
    // declared before the cases and outlive them.
    const auto setBoth = [&](MainWindowView& view) {
        view.setWarnings(warnings);
        view.setNotice(QString("Recovered 2 interrupted recordings"));
    };
    const std::vector<Case> cases = {
        {"set before the window shows",
         [&](MainWindowView& view) {
             setBoth(view);
             view.show();
         }},
        {"the notice before the warnings",
         [&](MainWindowView& view) {
             view.show();
             view.setNotice(QString("Recovered 2 interrupted recordings"));
             view.setWarnings(warnings);
         }},
        {"narrowed after both",
         [&](MainWindowView& view) {
             view.show();
             setBoth(view);
             QCoreApplication::processEvents();
             // Going from 1080 to 760 pixels after the first layout makes the warnings need more
             // height, so the notice has to move down again.
             view.resize(760, 740);
         }},
        {"a page put in after both",
         [&](MainWindowView& view) {
             view.show();
             setBoth(view);
             view.setPage(makePlaceholderPage(Destination{PageKind::history}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new window for each case, so that no layout from an earlier order carries over.
        MainWindowView view;
        view.resize(1080, 740);
        c.run(view);
        // One layout pass can post events that cause another, for instance a resize that changes
        // the height of wrapped text. Several turns let the positions settle before they are
        // compared.
        for (int turn = 0; turn < 5; ++turn) QCoreApplication::processEvents();
        ASSERT_TRUE(view.notice()->isVisible());
        ASSERT_EQ(view.warnings()->texts().size(), 2u);
        // Covers the descendants at any depth, so buttons and containers are checked as well as
        // the texts.
        for (QWidget* row : view.warnings()->findChildren<QWidget*>()) {
            // A hidden widget covers nothing on screen, and its geometry may be out of date.
            if (!row->isVisible()) continue;
            const QRect placed(row->mapTo(&view, QPoint(0, 0)), row->size());
            EXPECT_FALSE(view.notice()->geometry().intersects(placed))
                << "notice " << view.notice()->geometry().y() << "-" << view.notice()->geometry().bottom()
                << " over a part of the warnings at " << placed.y() << "-" << placed.bottom();
        }
    }
}

TEST_F(ShellViews, PlaceholderPagesReplaceEachOther) {
    MainWindowView view;
    view.setPage(makePlaceholderPage(Destination{PageKind::models}));
    EXPECT_EQ(view.page()->objectName(), "placeholder.models");
    view.setPage(makePlaceholderPage(Destination::settings(SettingsPane::privacy)));
    // The replaced page may stay a child until its deferred deletion is delivered; without this
    // the search below could still find both.
    flushDeletes();
    // The names start with "placeholder." followed by the destination's id, so the pattern finds
    // whichever placeholder pages are still in the window.
    EXPECT_EQ(view.findChildren<QWidget*>(QRegularExpression("^placeholder\\.")).size(), 1);
}

TEST_F(ShellViews, AppearanceForcesLightOrDarkAndTheAccentTints) {
    QPalette system;
    system.setColor(QPalette::Window, QColor(0xEE, 0xEE, 0xEE));
    const auto claret = AccentStyle::theme(AccentTheme::claret);
    // Following the system keeps the light 0xEE window colour. The dark preference below gets a
    // dark palette from that same light input.
    EXPECT_FALSE(isDarkPalette(paletteFor(AppearancePreference::system, system, claret)));
    const QPalette dark = paletteFor(AppearancePreference::dark, system, claret);
    EXPECT_TRUE(isDarkPalette(dark));
    // The claret accent has a separate shade for each appearance: a brighter one on dark and a
    // deeper one on light.
    EXPECT_EQ(dark.color(QPalette::Highlight).rgb(), QColor(0xFF7C8E).rgb());
    EXPECT_EQ(paletteFor(AppearancePreference::light, system, claret).color(QPalette::Highlight).rgb(),
              QColor(0xB02E43).rgb());
    // The system accent takes its colour from the palette's highlight, so a value no theme above
    // uses shows where it came from.
    system.setColor(QPalette::Highlight, QColor(0x12, 0x34, 0x56));
    EXPECT_EQ(accentColor(AccentStyle::system(), system).rgb(), QColor(0x12, 0x34, 0x56).rgb());
}

// The notice over the window at its default size: a short one on one line
// in full, a long one on two lines, neither cut.
TEST(NoticeBanner, ShowsItsWholeTextAtTheDefaultWindowSize) {
    vantoril::testing::testApplication();
    MainWindowView view;
    view.resize(1080, 740);
    view.show();
    const struct {
        const char* text;
        int lines;
    } cases[] = {
        {"Recovered an interrupted recording", 1},
        {"Recovered 3 interrupted recordings", 1},
        {"Copied to clipboard; this desktop doesn't let Vantoril paste. The transcript stays on the clipboard until "
         "you copy "
         "something else, so paste it into the application you were dictating into.",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        view.setNotice(QString::fromUtf8(c.text));
        QLabel* label = view.notice()->label();
        ASSERT_TRUE(label->isVisibleTo(&view));
        // heightForWidth gives the height the wrapped text needs at the label's present width. A
        // smaller label would cut off lines.
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << "lines cut off";
        // Whole-number division turns the height into lines and drops any small extra space: with
        // a line spacing of 17, a height of 36 counts as 2.
        EXPECT_EQ(label->height() / label->fontMetrics().lineSpacing(), c.lines);
        // For a single line the unwrapped text must also fit the label's width, which a check of
        // the height can't show.
        if (c.lines == 1) EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width());
        EXPECT_LE(view.notice()->geometry().right(), view.width());
    }
}

// The first run hides the sidebar: its page takes the whole width, centred
// in the window, with no empty column beside it.
TEST(MainWindowView, WithoutTheSidebarThePageTakesTheWholeWidth) {
    vantoril::testing::testApplication();
    MainWindowView view;
    view.resize(1080, 740);
    // Kept as a plain pointer because the same page is measured before and after the sidebar goes.
    // mapTo below needs the page to sit inside the view, which setPage arranges.
    auto* page = new QWidget;
    view.setPage(page);
    view.show();
    QApplication::processEvents();
    // In a window 1080 wide this means that more than 180 pixels go to something other than the
    // page. It is the starting point that the full width below is compared with.
    EXPECT_LT(page->width(), 900);
    view.setSidebarShown(false);
    // The page gets its new width when the layout runs, so events are processed after each switch
    // of the sidebar and before measuring.
    QApplication::processEvents();
    EXPECT_FALSE(view.sidebar()->isVisibleTo(&view));
    EXPECT_FALSE(view.status()->isVisibleTo(&view));
    // Starting at 0 and being as wide as the window together rule out an empty column on either
    // side.
    EXPECT_EQ(page->mapTo(&view, QPoint(0, 0)).x(), 0);
    EXPECT_EQ(page->width(), view.width());
    // Showing the sidebar again must bring back the narrower page, so hiding it can be undone in
    // the same window.
    view.setSidebarShown(true);
    QApplication::processEvents();
    EXPECT_TRUE(view.sidebar()->isVisibleTo(&view));
    EXPECT_LT(page->width(), 900);
}

}  // namespace
