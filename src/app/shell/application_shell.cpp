/*
 * Runs the tray icon, its menu and the main window on top of the runtime's store. Store changes
 * arrive through signals and end in a redrawn icon, while menu choices go the other way, into the
 * store, the preferences or the navigation. The constructor joins the callbacks, and launch() then
 * builds the tray and decides whether a window opens. Once quitting_ is set, the window and the
 * store's start-up stay shut, and a coroutine waits for the store before it ends the event loop.
 */
#include "app/shell/application_shell.h"

#include "app/hotkey/dictation_request.h"

#include <QApplication>
#include <QGuiApplication>

#include "app/shell/app_log.h"
#include "app/views/menu_bar_icon_renderer.h"
#include "app/views/tray_menu.h"
#include "core/models/raw_enum.h"

namespace vantoril::app {

namespace {

IconStatus iconStatus(MenuBarStatus status) {
    switch (status) {
        case MenuBarStatus::idle: return IconStatus::idle;
        case MenuBarStatus::recording: return IconStatus::recording;
        case MenuBarStatus::processing: return IconStatus::processing;
        case MenuBarStatus::complete: return IconStatus::complete;
    }
    // Reached only by a value outside the enumerators above, which is drawn as idle.
    return IconStatus::idle;
}

// Waits for the store's final steps (bounded), then for every task of the
// store, then ends the event loop.
base::Async<void> finishQuit(AppStore& store, std::chrono::milliseconds limit, std::function<void()> exit) {
    // The limit bounds this wait alone; closeTasks() below is awaited without one. `exit` is taken
    // by value, so the coroutine has its own copy, but the store is held by reference and must
    // outlive it.
    auto wait = store.waitForShutdown(limit);
    const bool finished = co_await wait;
    if (!finished) AppLog::lifecycle().warning("Shutdown steps did not finish in time");
    auto close = store.closeTasks();
    co_await close;
    exit();
}

}  // namespace

// navigation_ is built from store_, and members are initialised in the order of their declaration,
// so store_ must stay declared before it.
ApplicationShell::ApplicationShell(AppRuntime& runtime, UpdateController& updates, Options options)
    : runtime_(runtime), store_(runtime.store()), updates_(updates), options_(std::move(options)), navigation_(store_) {
    if (!options_.exit) options_.exit = [] { QCoreApplication::exit(0); };
    // The capsule's open control brings the main window forward.
    runtime_.setOpenMainWindowAction([this] { openMainWindow(); });
    signals_ = new StoreSignals(store_.observation(), this);
    QObject::connect(signals_, &StoreSignals::fieldChanged, this, [this](StoreField field) { storeChanged(field); });
    // Views re-read the preferences on every change.
    auto& preferences = runtime_.services().preferences;
    previousPropertyObserver_ = preferences.onPropertyChange;
    // Chains rather than replaces: an observer already installed still runs, and runs first. The
    // destructor puts it back.
    preferences.onPropertyChange = [this](std::string_view property) {
        if (previousPropertyObserver_) previousPropertyObserver_(property);
        store_.observation().didChange(StoreField::preferences);
    };
    iconTimer_.setInterval(static_cast<int>(MenuBarIconTransition::kDotStepInterval.count()));
    QObject::connect(&iconTimer_, &QTimer::timeout, this, [this] { iconStep(); });
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        // Reconciling makes sense only for a store that has started and is not shutting down, so
        // an activation outside that span is ignored.
        if (state == Qt::ApplicationActive && store_.didBootstrap() && !quitting_) store_.reconcileRuntimeState();
    });
}

// The runtime and its preferences outlive the shell, so the callbacks that capture `this` are
// taken out of them first. The tray icon does not own its context menu, and goes while trayMenu_
// still exists.
ApplicationShell::~ApplicationShell() {
    runtime_.setOpenMainWindowAction(nullptr);
    runtime_.services().preferences.onPropertyChange = previousPropertyObserver_;
    tray_.reset();
    window_.reset();
}

void ApplicationShell::launch() {
    const bool trayAvailable = options_.trayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable());
    trayMenu_ = std::make_unique<QMenu>();
    // Refilled at each opening, so the menu shows the state of that moment and need not follow
    // store changes while closed.
    QObject::connect(trayMenu_.get(), &QMenu::aboutToShow, this, [this] { rebuildTrayMenu(); });
    rebuildTrayMenu();
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setContextMenu(trayMenu_.get());
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Trigger is the plain click; the context-menu click is already served by
        // setContextMenu().
        if (reason == QSystemTrayIcon::Trigger) trayMenu_->popup(QCursor::pos());
    });
    // The icon is set before show(), because Qt warns about a tray icon shown without one.
    refreshTrayIcon();
    if (trayAvailable) {
        tray_->show();
        // The tray item's first showing starts the store.
        bootstrap();
    }
    const bool hidden = AppPreferences::launchHidesDockIcon(runtime_.services().defaults);
    // With a tray and the hidden preference, the application starts in the tray alone. Without a
    // tray that preference is ignored, since nothing would be left to reach the application by;
    // the store then starts through the window's `shown` hook.
    if (!trayAvailable || !hidden) {
        openMainWindow();
    }
    AppLog::lifecycle().info("Application launched");
}

void ApplicationShell::bootstrap() {
    if (!quitting_) store_.bootstrap();
}

// The window is built on the first call and kept; later calls bring the same one forward.
void ApplicationShell::openMainWindow() {
    if (quitting_) return;
    if (!window_) {
        MainWindow::Hooks hooks;
        hooks.shown = [this] { bootstrap(); };
        hooks.openMainWindow = [this] { openMainWindow(); };
        hooks.quit = [this] { requestQuit(); };
        // Offered only by a build that ships an updater.
        if (updates_.isConfigured()) hooks.checkForUpdates = [this] { (void)updates_.checkForUpdates(); };
        // The window goes only when the tray keeps the application reachable.
        hooks.onboardingFinished = [this] {
            if (options_.trayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable()) && window_) window_->hide();
        };
        window_ = std::make_unique<MainWindow>(runtime_.services(), store_, navigation_, std::move(hooks));
        // Closing this window must not make Qt end the event loop, since the tray may still be in
        // use and quitting has to pass through requestQuit().
        window_->setAttribute(Qt::WA_QuitOnClose, false);
    }
    window_->show();
    // show() does nothing for a window that is already visible behind others, hence the raise and
    // the activation.
    window_->raise();
    window_->activateWindow();
}

// Returns the reason a dictation request was refused. Nothing is returned when it was taken, and
// also when the message is not a dictation request at all.
std::optional<std::string> ApplicationShell::handOver(const std::string& message) {
    if (message == "activate") openMainWindow();
    if (std::optional<DictationRequest> request = parseDictationHandOver(message))
        return runtime_.services().receiveDictationRequest(*request);
    return std::nullopt;
}

void ApplicationShell::requestQuit() {
    if (quitting_) return;
    // Set before any teardown, so a second quit, a window request or an activation arriving
    // meanwhile does nothing.
    quitting_ = true;
    AppLog::lifecycle().info("Quitting");
    iconTimer_.stop();
    if (trayMenu_) trayMenu_->close();
    store_.shutdown();
    // Kept in a member because the task goes on after this method has returned.
    finishing_ = std::make_unique<base::Async<void>>(finishQuit(store_, options_.shutdownLimit, options_.exit));
    finishing_->start(runtime_.services().executor);
}

void ApplicationShell::storeChanged(StoreField field) {
    if (field == StoreField::menuBarStatus) iconStatusChanged();
}

void ApplicationShell::iconStatusChanged() {
    // Stopped first, so a tick of the previous transition cannot advance the new one. The timer
    // restarts only if start() reports steps to play; the icon is redrawn either way.
    iconTimer_.stop();
    if (iconTransition_.start(iconStatus(store_.menuBarStatus()))) iconTimer_.start();
    refreshTrayIcon();
}

void ApplicationShell::iconStep() {
    // No step left: the frame drawn last stays.
    if (!iconTransition_.step()) {
        iconTimer_.stop();
        return;
    }
    refreshTrayIcon();
}

void ApplicationShell::refreshTrayIcon() {
    // A status can change before launch() has made the tray; launch() then draws the current state
    // itself.
    if (!tray_) return;
    const auto& display = iconTransition_.display();
    const QPalette palette = QGuiApplication::palette();
    const QImage image =
        renderMenuBarIcon(display.status, display.dotScale, 2.0, palette, palette.color(QPalette::WindowText));
    tray_->setIcon(QIcon(QPixmap::fromImage(image)));
    tray_->setToolTip(image.text("Description"));
}

MenuBarMenuState ApplicationShell::menuState() const {
    const auto& preferences = store_.preferences();
    MenuBarMenuState state;
    state.phase = menuPhase(store_.recordingPhase());
    state.stallShown = store_.captureStall().has_value();
    state.shortcutText = preferences.globalShortcut().displayText();
    state.engineLoadingDescription = store_.engineLoadingDescription();
    state.lowDiskLine = store_.lowDiskMenuLine();
    state.shortcutActive = store_.globalShortcutStatus().kind == GlobalShortcutStatus::Kind::active;
    state.partialTranscript = store_.partialTranscript();
    state.modeProfiles = store_.modeProfiles();
    state.selectedModeProfileID = store_.selectedModeProfileID();
    state.language = preferences.language();
    state.timing = preferences.timing();
    state.inputDevices = store_.inputDevices();
    state.inputDeviceUID = preferences.inputDeviceUID();
    const auto& entries = runtime_.services().historyModel->entries();
    // The emptiness test comes first because front() on an empty list is undefined. The menu
    // action repeats both tests, as the history may change while the menu is open.
    state.canFixLastTranscript = !entries.empty() && !entries.front().rawText.empty();
    state.canCheckForUpdates = updates_.isConfigured();
    return state;
}

void ApplicationShell::rebuildTrayMenu() {
    if (!trayMenu_) return;
    populateTrayMenu(*trayMenu_, menuBarMenu(menuState()),
                     [this](MenuAction action, const std::string& value) { menuAction(action, value); });
}

// The meaning of `value` depends on the action: a mode profile's ID, a language's raw name, a
// timing or a device UID. Where an action navigates, it does so before opening the window, so the
// window comes up on that page.
void ApplicationShell::menuAction(MenuAction action, const std::string& value) {
    auto& preferences = runtime_.services().preferences;
    switch (action) {
        case MenuAction::none: break;
        case MenuAction::toggleCapture: store_.toggleCapture(core::DiagnosticInputSource::menu); break;
        case MenuAction::fixShortcut:
            navigation_.go(Destination::settings(SettingsPane::privacy));
            openMainWindow();
            break;
        case MenuAction::selectMode: store_.selectModeProfile(value); break;
        case MenuAction::selectLanguage: {
            const auto& raw = core::RawEnum<core::SpeechLanguage>::rawValues;
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // The index of the matching raw name is cast to the enumerator, so the table must
                // keep the enum's order: a match at index 2 sets the enumerator of value 2. An
                // unknown name leaves the language as it was.
                if (raw[i] == value) preferences.setLanguage(static_cast<core::SpeechLanguage>(i));
            }
            break;
        }
        case MenuAction::selectTiming:
            // Any value other than "afterRecording" selects live.
            preferences.setTiming(value == "afterRecording" ? core::TranscriptionTiming::afterRecording
                                                            : core::TranscriptionTiming::live);
            break;
        case MenuAction::selectMicrophone:
            // An empty value clears the stored device choice.
            preferences.setInputDeviceUID(value.empty() ? std::nullopt : std::optional(value));
            break;
        case MenuAction::refreshMicrophones:
            // Listed off the GUI thread, within a time limit.
            store_.refreshInputDevices();
            break;
        case MenuAction::openMainWindow: openMainWindow(); break;
        case MenuAction::fixLastTranscript: {
            const auto& entries = runtime_.services().historyModel->entries();
            if (entries.empty() || entries.front().rawText.empty()) break;
            // The entry is handed over before the vocabulary page is opened, so it is already
            // there when the page appears.
            store_.setPendingFixWordEntry(entries.front());
            navigation_.go({PageKind::vocabulary});
            openMainWindow();
            break;
        }
        case MenuAction::openVocabulary:
            navigation_.go({PageKind::vocabulary});
            openMainWindow();
            break;
        case MenuAction::openSettings:
            navigation_.go(Destination::settings(SettingsPane::general));
            openMainWindow();
            break;
        case MenuAction::checkForUpdates: (void)updates_.checkForUpdates(); break;
        case MenuAction::quit: requestQuit(); break;
    }
}

}  // namespace vantoril::app
