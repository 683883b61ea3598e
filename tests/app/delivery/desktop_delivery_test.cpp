// Delivery on a real desktop: Xvfb with openbox, the accessibility bus and
// GTK 3 text windows. The dictation goes through Qt's clipboard and an XTEST
// paste chord into the field, is read back over the accessibility bus, and
// the user's clipboard comes back afterwards.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app/clipboard/qt_pasteboard.h"
#include "app/delivery/app_context_service.h"
#include "app/delivery/insertion_edit_observer.h"
#include "app/delivery/live_desktop.h"
#include "app/delivery/text_insertion_service.h"
#include "app/models/application_identity.h"
#include "base/concurrency/manual_executor.h"
#include "base/time/clock.h"
#include "platform/x11/clipboard_reader.h"
#include "support/desktop/private_desktop.h"
#include "support/x11/clipboard_owner.h"
#include "support/x11/key_injector.h"

#include <X11/keysym.h>

namespace vantoril::app {
namespace {

using namespace std::chrono_literals;
using Outcome = TextInsertionService::Outcome;

class DesktopDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        desktop_ = &test_support::processDesktop();
        static int argc = 3;
        static char name[] = "vantoril-tests", platform[] = "-platform", xcb[] = "xcb";
        static char* argv[] = {name, platform, xcb, nullptr};
        application_ = std::make_unique<QGuiApplication>(argc, argv);
        windows_ = std::make_unique<platform::x11::ActiveWindowWatcher>(desktop_->display(),
                                                                        std::vector<std::filesystem::path>{});
        keys_ = std::make_unique<platform::x11::XTestKeyPoster>(desktop_->display());
        accessibility_ = std::make_unique<platform::atspi::AccessibilityBus>();
        live_ = std::make_unique<LiveDesktop>(windows_.get(), keys_.get(), accessibility_.get(),
                                              base::continuousClock(), &executor_);
    }
    void TearDown() override {
        service_.reset();
        live_.reset();
        pasteboard_.reset();
        keys_.reset();
        windows_.reset();
        application_.reset();
        desktop_->closeWindows();
    }

    // Runs the executor and the Qt event loop together, as the GUI thread
    // does: the clipboard is served from Qt's loop while a flow waits.
    template <class Condition>
    bool runUntil(base::ManualExecutor& executor, Condition&& done, std::chrono::seconds limit = 20s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            executor.runUntilIdle();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // A loaded machine may take its time to read the dictation: 20 s.
    Outcome insert(const std::string& text, const std::string& target, int readPollAttempts = 400) {
        pasteboard_ = std::make_unique<QtPasteboard>(desktop_->display());
        service_ = std::make_unique<TextInsertionService>(*pasteboard_, live_->textInsertionEnvironment());
        service_->pasteReadPollAttempts = readPollAttempts;
        auto flow = service_->insert(text, target);
        flow.start(executor_);
        EXPECT_TRUE(runUntil(executor_, [&] { return flow.isDone(); }));
        return flow.result();
    }

    // Waits until name's window is in front and its focused field answers
    // on the accessibility bus; returns its process.
    std::uint32_t waitForTarget(const std::string& name) {
        std::uint32_t pid = 0;
        EXPECT_TRUE(test_support::pollUntil(
            [&] {
                auto front = live_->frontmost();
                if (!front || front->desktopID != name || !front->processID) return false;
                pid = *front->processID;
                return accessibility_->focusedText(pid).has_value();
            },
            20s, 20ms));
        return pid;
    }

    std::optional<std::string> fieldText(std::uint32_t pid) {
        auto field = accessibility_->focusedText(pid);
        if (!field) return std::nullopt;
        auto count = field->characterCount();
        return count ? field->text(0, *count) : std::nullopt;
    }

    bool fieldReads(std::uint32_t pid, const std::string& expected) {
        return test_support::pollUntil([&] { return fieldText(pid) == expected; }, 10s, 20ms);
    }

    // Keeps the clipboard's contents while the loop runs, as the GUI thread
    // would.
    bool keep(QtPasteboard& pasteboard) {
        auto kept = pasteboard.keepPreviousContents();
        kept.start(executor_);
        EXPECT_TRUE(runUntil(executor_, [&] { return kept.isDone(); }));
        return kept.isDone() && kept.result();
    }

    // Reads the clipboard on a worker while Qt's loop serves it, in case
    // this process owns it.
    std::vector<platform::x11::ClipboardFormat> readWhileServing() {
        auto read = std::async(std::launch::async,
                               [display = desktop_->display()] { return platform::x11::readClipboard(display); });
        while (read.wait_for(0ms) != std::future_status::ready)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return read.get();
    }

    std::string clipboardText() {
        QCoreApplication::processEvents();
        return QGuiApplication::clipboard()->text(QClipboard::Clipboard).toStdString();
    }

    test_support::PrivateDesktop* desktop_ = nullptr;
    std::unique_ptr<QGuiApplication> application_;
    std::unique_ptr<platform::x11::ActiveWindowWatcher> windows_;
    std::unique_ptr<platform::x11::XTestKeyPoster> keys_;
    std::unique_ptr<platform::atspi::AccessibilityBus> accessibility_;
    base::ManualExecutor executor_;
    std::unique_ptr<LiveDesktop> live_;
    std::unique_ptr<QtPasteboard> pasteboard_;
    std::unique_ptr<TextInsertionService> service_;
};

TEST_F(DesktopDelivery, PastesIntoTheWindowTheDictationStartedInAndGivesTheClipboardBack) {
    desktop_->openTextWindow("TargetApp", "note: ", "text", "what the user copied");
    std::uint32_t target = waitForTarget("TargetApp");
    ASSERT_TRUE(fieldReads(target, "note: "));
    AppContextService context(live_->appContextEnvironment(), std::string("org.example.Vantoril"));
    std::optional<std::string> dictatingInto = context.capture(false, {}).bundleIdentifier;
    ASSERT_EQ(dictatingInto, "TargetApp");
    std::shared_ptr<ObservedField> targetField = live_->captureFocusedField("TargetApp");
    ASSERT_NE(targetField, nullptr);
    // Another window takes the focus while the user speaks.
    desktop_->openTextWindow("OtherApp", "", "text");
    waitForTarget("OtherApp");
    EXPECT_FALSE(live_->captureFocusedField("OtherApp")->isSameField(*targetField));

    EXPECT_EQ(insert("hello world", *dictatingInto), Outcome::pasted);
    EXPECT_TRUE(fieldReads(target, "note: hello world")) << fieldText(target).value_or("(unreadable)");
    EXPECT_EQ(accessibility_->focusedText(target)->caretOffset(), 17);
    EXPECT_EQ(live_->frontmost().value_or(platform::x11::ActiveApplication{}).desktopID, "TargetApp");
    // The dictation stays on the clipboard for the settle, then the user's
    // copy comes back.
    EXPECT_TRUE(service_->handBackPending());
    EXPECT_EQ(clipboardText(), "hello world");
    EXPECT_TRUE(runUntil(executor_, [&] { return !service_->handBackPending(); }));
    EXPECT_EQ(clipboardText(), "what the user copied");
}

// The shell names the application from the identity constant; a window of
// ours in front is then known as ours, so a dictation made over it has no
// application to paste into.
TEST_F(DesktopDelivery, TheApplicationKnowsItsOwnWindowAsTheDesktopReportsIt) {
    desktop_->openTextWindow("TargetApp", "note: ", "text");
    waitForTarget("TargetApp");
    AppContextService context(live_->appContextEnvironment(), std::string(kOwnWindowDesktopID));
    const QString previousName = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(QString::fromUtf8(kApplicationName.data(), kApplicationName.size()));
    {
        QWindow own;
        own.setTitle(QStringLiteral("Vantoril"));
        own.resize(200, 100);
        own.show();
        own.requestActivate();
        EXPECT_TRUE(test_support::pollUntil(
            [&] {
                QCoreApplication::processEvents();
                auto front = live_->frontmost();
                return front && front->processID == static_cast<std::uint32_t>(QCoreApplication::applicationPid());
            },
            20s, 20ms));
        EXPECT_EQ(live_->frontmost().value_or(platform::x11::ActiveApplication{}).desktopID, kOwnWindowDesktopID);
        // Our window is no target: the context stays with the application
        // the user came from, and the capture start sees ours as its own.
        EXPECT_FALSE(AppContextService::isEligibleExternalApplication(live_->frontmost()->desktopID,
                                                                      std::string(kOwnWindowDesktopID)));
        EXPECT_EQ(context.capture(false, {}).bundleIdentifier, "TargetApp");
    }
    QCoreApplication::setApplicationName(previousName);
}

TEST_F(DesktopDelivery, TheClipboardIsGivenBackOnlyWhileItStillHoldsTheDictation) {
    QtPasteboard pasteboard(desktop_->display());
    // An empty clipboard comes back empty.
    ASSERT_TRUE(keep(pasteboard));
    pasteboard.setString("first dictation");
    EXPECT_EQ(clipboardText(), "first dictation");
    EXPECT_TRUE(pasteboard.restorePreviousContents());
    EXPECT_EQ(clipboardText(), "");

    // What the user copies after the dictation is theirs and stays.
    ASSERT_TRUE(keep(pasteboard));
    pasteboard.setString("second dictation");
    desktop_->openTextWindow("OtherApp", "", "text", "copied later");
    EXPECT_TRUE(test_support::pollUntil([&] { return clipboardText() == "copied later"; }, 10s, 20ms));
    EXPECT_FALSE(pasteboard.restorePreviousContents());
    EXPECT_EQ(clipboardText(), "copied later");
}

// Each kept format comes back as another application reads it: the text
// under UTF8_STRING, the others under their own names, the image intact.
TEST_F(DesktopDelivery, EveryKeptFormatOfTheUsersClipboardComesBack) {
    std::string image(200 * 1024, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 31 % 256);
    std::vector<platform::x11::ClipboardFormat> before;
    {
        vantoril::testing::ClipboardOwner user(
            desktop_->display(), vantoril::testing::ClipboardOwner::serving({{"UTF8_STRING", "caf\xc3\xa9"},
                                                                             {"text/html", "<i>caf\xc3\xa9</i>"},
                                                                             {"text/uri-list", "file:///tmp/x\r\n"},
                                                                             {"image/png", image}})
                                     .inChunksOf(32 * 1024));
        ASSERT_TRUE(user.owns());
        before = readWhileServing();
        ASSERT_EQ(before.size(), 4u);
        QtPasteboard pasteboard(desktop_->display());
        ASSERT_TRUE(keep(pasteboard));
        pasteboard.setString("dictation");
        ASSERT_TRUE(pasteboard.restorePreviousContents());
        // The user's application has quit since: what is read now is ours.
    }
    EXPECT_TRUE(before == readWhileServing());
}

// A clipboard owner that never answers holds up the worker that reads it,
// never the GUI thread: Qt's loop keeps handling events while the copy
// waits, the dictation is pasted once the read gave up, and, with no copy
// of the user's clipboard, it stays on the clipboard.
TEST_F(DesktopDelivery, AHungClipboardOwnerNeitherStopsTheEventLoopNorComesBackInPart) {
    desktop_->openTextWindow("TargetApp", "note: ", "text");
    std::uint32_t target = waitForTarget("TargetApp");
    vantoril::testing::ClipboardOwner hung(
        desktop_->display(),
        vantoril::testing::ClipboardOwner::serving({{"UTF8_STRING", "never sent"}}).neverAnswering());
    ASSERT_TRUE(hung.owns());
    // Runs whenever Qt's loop gets to it; notes a turn taken while the read
    // waits for the owner and before the dictation took the clipboard.
    bool eventsWhileReading = false;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (hung.requests() > 0 && !QGuiApplication::clipboard()->ownsClipboard()) eventsWhileReading = true;
    });
    tick.start(10);
    EXPECT_EQ(insert("hello world", "TargetApp"), Outcome::pasted);
    EXPECT_TRUE(eventsWhileReading);
    EXPECT_TRUE(fieldReads(target, "note: hello world")) << fieldText(target).value_or("(unreadable)");
    EXPECT_FALSE(service_->handBackPending());
    EXPECT_EQ(clipboardText(), "hello world");
}

// A clipboard manager, another X client, reads every new clipboard over its
// own connection. Its read is no sign of a paste: only the target's own read
// counts, and a target that took nothing leaves the dictation on the
// clipboard, with nothing given back over it.
TEST_F(DesktopDelivery, AClipboardManagersReadIsNoPaste) {
    const struct {
        const char* name;
        const char* focus;
        Outcome outcome;
    } cases[] = {
        {"the target takes the paste too", "text", Outcome::pasted},
        {"the target takes nothing", "none", Outcome::pasteNotRead},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("Target") + c.focus;
        desktop_->openTextWindow(name, "note: ", c.focus, "what the user copied");
        ASSERT_TRUE(test_support::pollUntil(
            [&] {
                auto front = live_->frontmost();
                return front && front->desktopID == name;
            },
            20s, 20ms));
        std::atomic<bool> stop{false};
        std::atomic<int> dictationReads{0};
        std::thread manager([&, display = desktop_->display()] {
            while (!stop) {
                try {
                    for (const auto& format : platform::x11::readClipboard(display))
                        if (format.data == "hello world") ++dictationReads;
                } catch (const std::exception&) {
                    // The owner changed during the read: read again.
                }
                std::this_thread::sleep_for(20ms);
            }
        });
        // Two seconds for the target's read: the manager reads many times.
        const Outcome outcome = insert("hello world", name, 40);
        stop = true;
        manager.join();
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_GT(dictationReads.load(), 0) << "the manager never read the dictation";
        if (c.outcome == Outcome::pasted) {
            EXPECT_TRUE(service_->handBackPending());
            continue;
        }
        EXPECT_FALSE(service_->handBackPending());
        EXPECT_EQ(clipboardText(), "hello world");
    }
}

// The clipboard keeps the dictation, and answers readers with it, after the
// pasteboard that put it there is gone (the next dictation's replaces it).
TEST_F(DesktopDelivery, TheDictationIsServedAfterItsPasteboardIsGone) {
    auto pasteboard = std::make_unique<QtPasteboard>(desktop_->display());
    pasteboard->setString("still on the clipboard");
    pasteboard.reset();
    const auto formats = readWhileServing();
    EXPECT_TRUE(std::any_of(formats.begin(), formats.end(),
                            [](const auto& format) { return format.data == "still on the clipboard"; }));
}

TEST_F(DesktopDelivery, AHeldModifierStopsThePasteAndLeavesTheDictationOnTheClipboard) {
    desktop_->openTextWindow("TargetApp", "note: ", "text", "what the user copied");
    std::uint32_t target = waitForTarget("TargetApp");
    vantoril::testing::KeyInjector user(desktop_->display());
    user.key(XK_Shift_L, true);
    EXPECT_EQ(insert("hello world", "TargetApp"), Outcome::modifiersHeld);
    user.key(XK_Shift_L, false);
    // Nobody read the dictation and nothing will be given back.
    EXPECT_EQ(pasteboard_->readCount(live_->frontmost()->window), 0);
    EXPECT_FALSE(service_->handBackPending());
    EXPECT_EQ(clipboardText(), "hello world");
    EXPECT_EQ(fieldText(target), "note: ");
}

TEST_F(DesktopDelivery, TheEditObserverSeesACorrectionTypedIntoTheField) {
    desktop_->openTextWindow("TargetApp", "", "text");
    std::uint32_t target = waitForTarget("TargetApp");
    const std::string dictation = "we use post gress daily";
    ASSERT_EQ(insert(dictation, "TargetApp"), Outcome::pasted);
    ASSERT_TRUE(fieldReads(target, dictation));

    // The field is known again by its identity on the bus.
    std::shared_ptr<ObservedField> delivered = live_->captureFocusedField("TargetApp");
    ASSERT_NE(delivered, nullptr);
    EXPECT_TRUE(live_->captureFocusedField("TargetApp")->isSameField(*delivered));

    base::ManualExecutor executor;
    InsertionEditObserver observer(executor, live_->insertionEditEnvironment(), 300ms);
    std::vector<InsertionEditReport> reports;
    observer.observe(dictation, "TargetApp", "Target App", [&](InsertionEditReport r) { reports.push_back(r); });
    ASSERT_TRUE(observer.isPending());

    // The user deletes "post gress daily" and types "Postgres daily".
    vantoril::testing::KeyInjector user(desktop_->display());
    for (int i = 0; i < 16; ++i) {
        user.key(XK_BackSpace, true);
        user.key(XK_BackSpace, false);
    }
    user.key(XK_Shift_L, true);
    user.key(XK_p, true);
    user.key(XK_p, false);
    user.key(XK_Shift_L, false);
    for (KeySym k : {XK_o, XK_s, XK_t, XK_g, XK_r, XK_e, XK_s, XK_space, XK_d, XK_a, XK_i, XK_l, XK_y}) {
        user.key(k, true);
        user.key(k, false);
    }
    ASSERT_TRUE(fieldReads(target, "we use Postgres daily")) << fieldText(target).value_or("(unreadable)");

    ASSERT_TRUE(runUntil(executor, [&] { return !observer.isPending() && executor.pending() == 0; }));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].corrections, (std::vector<core::VocabularyCorrection>{{"post gress", "Postgres"}}));
    EXPECT_EQ(reports[0].bundleIdentifier, "TargetApp");
    EXPECT_EQ(reports[0].applicationName, "Target App");
}

TEST_F(DesktopDelivery, TheContextCarriesTheSelectionOfTheFocusedField) {
    desktop_->openTextWindow("TargetApp", "Postgres tuning notes", "select");
    waitForTarget("TargetApp");
    AppContextService service(live_->appContextEnvironment(), std::string("org.example.Vantoril"));
    core::AppContext context = service.capture(true, {"Postgres"});
    EXPECT_EQ(context.bundleIdentifier, "TargetApp");
    EXPECT_EQ(context.selectedText, "tuning");
    EXPECT_EQ(context.keywords, std::vector<std::string>{"Postgres"});
    EXPECT_EQ(service.capture(false, {}).selectedText, std::nullopt);
}

// Only the end of a long field crosses the bus, cut at a word boundary.
TEST_F(DesktopDelivery, ALongFieldIsReadAtItsEndFromAWordBoundary) {
    std::string document;
    for (int i = 0; document.size() < 10000; ++i) document += "word" + std::to_string(i) + " ";
    document += "end";
    desktop_->openTextWindow("TargetApp", document);
    waitForTarget("TargetApp");
    std::shared_ptr<ObservedField> field = live_->captureFocusedField("TargetApp");
    ASSERT_NE(field, nullptr);
    std::optional<std::string> tail = live_->trailingText(*field);
    ASSERT_TRUE(tail.has_value());
    EXPECT_LE(tail->size(), 4000u);
    EXPECT_GT(tail->size(), 3990u);
    ASSERT_TRUE(document.ends_with(*tail));
    EXPECT_EQ(document[document.size() - tail->size() - 1], ' ');
    EXPECT_EQ(tail->substr(0, 4), "word");
}

TEST_F(DesktopDelivery, APasswordFieldIsNeverRead) {
    desktop_->openTextWindow("TargetApp", "note: ", "password");
    std::uint32_t target = waitForTarget("TargetApp");
    auto focused = accessibility_->focusedText(target);
    ASSERT_TRUE(focused.has_value());
    EXPECT_TRUE(focused->isPassword());
    EXPECT_EQ(focused->text(0, 5), std::nullopt);
    EXPECT_EQ(focused->characterCount(), std::nullopt);
    EXPECT_EQ(live_->captureFocusedField("TargetApp"), nullptr);
    EXPECT_EQ(live_->selectedText("TargetApp"), std::nullopt);
}

}  // namespace
}  // namespace vantoril::app
