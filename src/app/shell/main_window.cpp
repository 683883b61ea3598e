/*
 * Ties the main window to the store: commands go to the store, and its field changes come back
 * through StoreSignals to storeChanged. Navigation takes the same round trip, so a page is shown
 * because the store's destination changed and not because a command asked for it. Status, notice,
 * warnings and palette are redrawn at once, while page swaps and page refreshes are queued on the
 * event loop, each behind a flag that merges repeated requests. Until the preferences say
 * onboarding is complete, its view takes the place of the ordinary pages.
 */
#include "app/shell/main_window.h"

#include <QGuiApplication>
#include <QPointer>
#include <QMenuBar>
#include <QShowEvent>

#include "app/presenters/desktop_application_names.h"
#include "app/presenters/sidebar_status.h"
#include "app/shell/app_services.h"
#include "app/shell/home_page_binding.h"
#include "app/shell/installed_info.h"
#include "app/shell/settings_bridge.h"
#include "app/store/store_pages.h"
#include "app/views/benchmarks_page.h"
#include "app/views/general_settings_view.h"
#include "app/views/history_detail_view.h"
#include "app/views/history_page.h"
#include "app/views/home_dashboard_view.h"
#include "app/views/home_page.h"
#include "app/views/models_page.h"
#include "app/views/modes_page.h"
#include "app/views/onboarding_view.h"
#include "app/views/privacy_settings_view.h"
#include "app/views/app_rule_editor_view.h"
#include "app/views/qt_text.h"
#include "app/views/settings_panes.h"
#include "app/views/shell_colors.h"
#include "app/views/vocabulary_file_panels.h"
#include "app/views/vocabulary_page.h"
#include "app/views/x11_desktop.h"
#include "core/catalog/vantoril_models.h"

namespace vantoril::app {

// Must stay the exact inverse of storeDestination, because ShellNavigation writes the store with
// one and reads it back with the other. The switch has no default, so a compiler that checks enum
// switches can point out a new destination; the final return only serves values outside the
// enumeration.
PageKind pageKind(AppDestination destination) {
    switch (destination) {
        case AppDestination::home: return PageKind::home;
        case AppDestination::history: return PageKind::history;
        case AppDestination::vocabulary: return PageKind::vocabulary;
        case AppDestination::modes: return PageKind::modes;
        case AppDestination::models: return PageKind::models;
        case AppDestination::benchmarks: return PageKind::benchmarks;
        case AppDestination::settings: return PageKind::settings;
    }
    return PageKind::home;
}

AppDestination storeDestination(PageKind page) {
    switch (page) {
        case PageKind::home: return AppDestination::home;
        case PageKind::history: return AppDestination::history;
        case PageKind::modes: return AppDestination::modes;
        case PageKind::vocabulary: return AppDestination::vocabulary;
        case PageKind::models: return AppDestination::models;
        case PageKind::benchmarks: return AppDestination::benchmarks;
        case PageKind::settings: return AppDestination::settings;
    }
    return AppDestination::home;
}

// The store knows the page but not the settings pane, so the pane comes from pane_. It keeps its
// last value while other pages are shown.
Destination ShellNavigation::current() const { return {pageKind(store_.destination()), pane_}; }

// The pane is set before the store is touched, since observers of the change may call current()
// and must see the new pane. For a page other than settings, pane_ is left alone. Going from the
// General to the Privacy pane leaves the store's destination at settings, which is why that case
// announces the change itself.
void ShellNavigation::go(const Destination& destination) {
    if (destination.page == PageKind::settings) pane_ = destination.pane;
    const auto page = storeDestination(destination.page);
    if (store_.destination() == page && page == AppDestination::settings) {
        // Another pane of the same destination: the store sees no change, so
        // the window is told through an assignment observers still get.
        store_.observation().didChange(StoreField::destination);
        return;
    }
    store_.setDestination(page);
}

// Carries over only the kind of phase. The message of a failed phase is lost here, so code that
// shows it has to read it from the phase itself.
MenuCapturePhase menuPhase(const RecordingPhase& phase) {
    switch (phase.kind()) {
        case RecordingPhase::Kind::idle: return MenuCapturePhase::idle;
        case RecordingPhase::Kind::failed: return MenuCapturePhase::failed;
        case RecordingPhase::Kind::preparing: return MenuCapturePhase::preparing;
        case RecordingPhase::Kind::recording: return MenuCapturePhase::recording;
        case RecordingPhase::Kind::finalizing: return MenuCapturePhase::finalizing;
        case RecordingPhase::Kind::transcribingFile: return MenuCapturePhase::transcribingFile;
    }
    return MenuCapturePhase::idle;
}

// The order of construction matters: view_ comes first because later steps draw into it, and
// pageActions_ precedes home_ and settings_, which receive references to it. Everything a page is
// given must exist before the closing showPage, which runs directly and not queued, so the window
// has its page when the constructor returns.
MainWindow::MainWindow(AppServices& services, AppStore& store, ShellNavigation& navigation, Hooks hooks)
    : services_(services),
      store_(store),
      navigation_(navigation),
      hooks_(std::move(hooks)),
      formatting_(LocaleFormatting::current()) {
    setWindowTitle(QStringLiteral("Vantoril"));
    setObjectName(QStringLiteral("main"));
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    resize(kDefaultWidth, kDefaultHeight);
    view_ = new MainWindowView(this);
    setCentralWidget(view_);
    // The callback uses home_, which is created only after this statement, so it must not be
    // called during construction of the page actions.
    pageActions_ = std::make_unique<StorePageActions>(store_, services_.historyModel.get(), services_.permissions.get(),
                                                      [this](const AppRule& rule) { home_->editRule(rule); });
    home_ = std::make_unique<HomePageBinding>(services_, store_, *pageActions_, formatting_);
    SettingsBridge::Hooks settingsHooks;
    settingsHooks.openMainWindow = [this] {
        if (hooks_.openMainWindow) hooks_.openMainWindow();
    };
    settingsHooks.onboardingFinished = [this] {
        if (hooks_.onboardingFinished) hooks_.onboardingFinished();
    };
    // Queued and not called directly, so a settings view that reports a change is not refreshed
    // while still inside its own handler.
    settingsHooks.changed = [this] { schedulePageRefresh(); };
    settingsHooks.taskbarChanged = [this](bool hidden) { setShownInTaskbar(*this, !hidden); };
    settings_ = std::make_unique<SettingsBridge>(services_, store_, *pageActions_, std::move(settingsHooks));
    appRulesActions_ = std::make_unique<StoreAppRulesPage>(store_);
    microphoneActions_ = std::make_unique<StoreMicrophoneSettings>(store_);
    registerSettingsPanes();
    vocabularyActions_ = std::make_unique<StoreVocabularyActions>(
        store_, *services_.vocabularyModel, services_.executor, services_.historyModel.get(),
        services_.permissions.get(), std::string(kOwnWindowDesktopID),
        [this] { navigation_.go(Destination::settings(SettingsPane::privacy)); });
    // The cloud key is entered on the Privacy pane.
    modelsActions_ = std::make_unique<StoreModelsPage>(
        store_, [this] { navigation_.go(Destination::settings(SettingsPane::privacy)); });
    modesActions_ = std::make_unique<StoreModesPage>(store_);
    view_->onSelect = [this](const Destination& destination) { navigation_.go(destination); };
    buildCommands();
    signals_ = new StoreSignals(store_.observation(), this);
    QObject::connect(signals_, &StoreSignals::fieldChanged, this, [this](StoreField field) { storeChanged(field); });
    // Signals report only later changes, so the state the store already has is drawn once by hand
    // from here on.
    refreshAppearance();
    refreshStatus();
    refreshRecordingCommand();
    view_->setNotice(store_.notice() ? std::optional(QString::fromStdString(*store_.notice())) : std::nullopt);
    view_->warnings()->onDismiss = [this](std::size_t index) { store_.dismissWarning(index); };
    view_->setWarnings(store_.warnings());
    showPage();
}

// Clears the refresh function first because it captures a raw page pointer. Left to Qt, the page
// would be deleted with the window's child widgets in the base class destructor, after settings_,
// home_ and the action objects it refers to had been destroyed.
MainWindow::~MainWindow() {
    // Pages observe the history model and call the settings bridge: they go
    // before either.
    refreshPage_ = {};
    view_->setPage(nullptr);
}

// Registers factories, not widgets: each pane is built anew when showPage asks for it, so it reads
// preferences and options as they are then.
void MainWindow::registerSettingsPanes() {
    panes_.add(SettingsPane::general, [this] { return new GeneralSettingsView(*settings_); });
    panes_.add(SettingsPane::privacy, [this] { return new PrivacySettingsView(*settings_, formatting_); });
    panes_.add(SettingsPane::shortcuts,
               [this] { return new ShortcutSettingsPane(store_.preferences(), *pageActions_); });
    panes_.add(SettingsPane::appearance, [this] { return new AppearanceSettingsPane(store_.preferences()); });
    panes_.add(SettingsPane::microphone, [this] {
        auto* pane = new MicrophoneSettingsPane(store_.preferences(), *microphoneActions_);
        // Queued: a choice made in the pane's own list must not rebuild that
        // list from inside its click.
        microphoneActions_->setChangeHandler([pane = QPointer<MicrophoneSettingsPane>(pane)] {
            // The handler stays in microphoneActions_ after the pane is gone, so the QPointer
            // decides whether there is anything to reload. If the pane is deleted after the call
            // is queued, Qt drops the call because the pane is its context object.
            if (pane)
                QMetaObject::invokeMethod(
                    pane, [pane] { pane->reload(); }, Qt::QueuedConnection);
        });
        return pane;
    });
    panes_.add(SettingsPane::apps, [this] {
        return new AppRulesSettingsPane(*appRulesActions_, [this](QWidget* parent, const AppRule& rule,
                                                                  std::function<void(const AppRule&)> save) {
            // Profiles and models are read when the sheet opens, so modes added since the pane was
            // built are offered too.
            openAppRuleEditorSheet(parent, rule, store_.modeProfiles(), core::VantorilModels::all(), std::move(save));
        });
    });
    // Without an update hook the pane receives an empty function, not a wrapper that does nothing,
    // so it can tell that no update check is available.
    panes_.add(SettingsPane::about, [this] {
        return new AboutSettingsPane(
            aboutInformation(services_.options().installedInfo, services_.options().noticesFile,
                             hooks_.checkForUpdates ? std::function<void()>([this] { hooks_.checkForUpdates(); })
                                                    : std::function<void()>()));
    });
}

// Merges requests: three changes within one event handler lead to a single refresh once control
// returns to the event loop.
void MainWindow::schedulePageRefresh() {
    if (pageRefreshScheduled_) return;
    pageRefreshScheduled_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the refresh runs, so a change made during the refresh can queue
            // another one. refreshPage_ is looked up only now, so it belongs to the page shown at
            // this moment; it is empty for pages that update by other means.
            pageRefreshScheduled_ = false;
            if (refreshPage_) refreshPage_();
        },
        Qt::QueuedConnection);
}

void MainWindow::buildCommands() {
    QMenu* application = menuBar()->addMenu(QStringLiteral("Vantoril"));
    settingsCommand_ = application->addAction(QStringLiteral("Settings\u2026"));
    settingsCommand_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    QObject::connect(settingsCommand_, &QAction::triggered, this, [this] {
        navigation_.go(Destination::settings(SettingsPane::general));
        if (hooks_.openMainWindow) hooks_.openMainWindow();
    });
    application->addSeparator();
    QAction* quit = application->addAction(QStringLiteral("Quit Vantoril"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QObject::connect(quit, &QAction::triggered, this, [this] {
        if (hooks_.quit) hooks_.quit();
    });

    QMenu* file = menuBar()->addMenu(QStringLiteral("File"));
    recordingCommand_ = file->addAction(QStringLiteral("Start Recording"));
    // One command both starts and stops: the store decides from its own state, and the label set
    // by refreshRecordingCommand has no part in it.
    QObject::connect(recordingCommand_, &QAction::triggered, this,
                     [this] { store_.toggleCapture(core::DiagnosticInputSource::menu); });
    file->addSeparator();
    // Primary destinations get Ctrl+1, Ctrl+2 and so on in list order, so reordering the list
    // moves the shortcuts. Adding one works because Qt numbers its digit keys consecutively, but
    // only up to Key_9: a tenth destination would get the colon key.
    int key = Qt::Key_1;
    for (const auto& destination : Destination::primary()) {
        QAction* command = file->addAction(toQString(destination.title()));
        command->setShortcut(QKeySequence(Qt::CTRL | static_cast<Qt::Key>(key++)));
        // Only the page: the window is neither opened nor raised.
        QObject::connect(command, &QAction::triggered, this, [this, destination] { navigation_.go(destination); });
        pageCommands_.push_back(command);
    }
}

// Runs on each show, not just the first, so the taskbar setting is applied again after the window
// was hidden, and the shown hook must tolerate repeated calls.
void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Before the window is mapped, so the window manager reads it on mapping.
    setShownInTaskbar(*this, !store_.preferences().hideDockIcon());
    if (hooks_.shown) hooks_.shown();
}

// Fields without a case of their own fall through to a page refresh, which costs nothing when the
// current page has no refresh function. The home and vocabulary pages listen to StoreSignals
// themselves and do not depend on this switch for their content.
void MainWindow::storeChanged(StoreField field) {
    switch (field) {
        case StoreField::destination: schedulePage(); break;
        case StoreField::notice:
            view_->setNotice(store_.notice() ? std::optional(QString::fromStdString(*store_.notice())) : std::nullopt);
            break;
        case StoreField::warnings: view_->setWarnings(store_.warnings()); break;
        case StoreField::recordingPhase:
            refreshRecordingCommand();
            refreshStatus();
            break;
        case StoreField::engineReadiness: refreshStatus(); break;
        case StoreField::globalShortcutStatus:
            refreshStatus();
            schedulePageRefresh();
            break;
        // A page swap is queued only when what is shown and the preference disagree. If onboarding
        // is reset while a normal page is up, showsOnboarding_ is false and the other side is
        // true, so showPage is queued; an accent change leaves them equal and only refreshes.
        case StoreField::preferences:
            refreshAppearance();
            refreshStatus();
            // Onboarding may have started or ended.
            if (showsOnboarding_ != !store_.preferences().onboardingComplete()) schedulePage();
            schedulePageRefresh();
            break;
        default: schedulePageRefresh(); break;
    }
}

// A failed recording counts as stopped, so the command offers to start again; in the other phases
// it reads as a stop command.
void MainWindow::refreshRecordingCommand() {
    recordingCommand_->setText(store_.recordingPhase().isIdleOrFailed() ? QStringLiteral("Start Recording")
                                                                        : QStringLiteral("Stop Recording"));
}

AccentStyle MainWindow::currentAccent() const {
    const auto& preferences = store_.preferences();
    return AccentStyle::forPreferences(preferences.usesSystemAccent(), preferences.accentTheme());
}

// Starts from the application's palette and not the window's own, so repeated calls do not build
// on the result of an earlier one. The status is redrawn last because the dot's colour is resolved
// against the palette set here.
void MainWindow::refreshAppearance() {
    const auto& preferences = store_.preferences();
    const auto accent = currentAccent();
    setPalette(paletteFor(preferences.appearance(), QGuiApplication::palette(), accent));
    view_->setAccent(accent);
    // There may be no page, or one of another kind; the cast then gives null and the step is
    // skipped.
    if (auto* models = dynamic_cast<ModelsPage*>(view_->page())) models->setAccent(accent);
    if (auto* modes = dynamic_cast<ModesPage*>(view_->page())) modes->setAccent(accent);
    refreshStatus();
}

// Works out the model in the same way as the home page's setup bar, so both name the same one.
// Without a descriptor the model line is built from an empty optional.
void MainWindow::refreshStatus() {
    const auto& preferences = store_.preferences();
    const auto model = core::VantorilModels::descriptor(
        preferences.resolvedModel(preferences.language(), preferences.mode(), preferences.timing()));
    std::optional<SidebarModel> shown;
    if (model) shown = SidebarModel{model->name, model->location == core::ModelLocation::cloud};
    const auto accent = AccentStyle::forPreferences(preferences.usesSystemAccent(), preferences.accentTheme());
    // The recording colour is used only if sidebarDotIsRecording accepts both the phase and the
    // user's red indicator setting; otherwise the dot takes the accent.
    const QColor dot = sidebarDotIsRecording(menuPhase(store_.recordingPhase()), preferences.redRecordingIndicator())
                           ? resolve(Palette::recording, palette())
                           : accentColor(accent, palette());
    view_->status()->setStatus(QString::fromStdString(store_.statusLabel()),
                               QString::fromStdString(sidebarModelLine(shown, preferences.usesAutomaticModel())), dot);
}

// The destination is read when showPage runs, not when it is scheduled. Going to history and then
// to models within one handler builds only the models page.
void MainWindow::schedulePage() {
    if (pageScheduled_) return;
    pageScheduled_ = true;
    // Never from inside a handler of the page being replaced.
    QMetaObject::invokeMethod(
        this,
        [this] {
            pageScheduled_ = false;
            showPage();
        },
        Qt::QueuedConnection);
}

// Brings the window in line with the preferences and the current destination, and may be called
// when nothing has changed: both the onboarding and the ordinary path return early if the right
// page is already up.
void MainWindow::showPage() {
    const bool onboarding = !store_.preferences().onboardingComplete();
    view_->setSidebarShown(!onboarding);
    if (onboarding) {
        if (showsOnboarding_) return;
        showsOnboarding_ = true;
        // Forgets the ordinary page, so that leaving onboarding builds one even when the
        // destination is the same as before.
        shownPage_.reset();
        refreshPage_ = {};
        view_->setPage(nullptr);
        auto* page = new OnboardingView(settings_->flow(), *settings_);
        page->setAccent(accentColor(
            AccentStyle::forPreferences(store_.preferences().usesSystemAccent(), store_.preferences().accentTheme()),
            palette()));
        // Captures a raw pointer, so refreshPage_ has to be emptied before this page is removed,
        // as the code below and the destructor do.
        refreshPage_ = [page] { page->refresh(); };
        view_->setPage(page);
        setWindowTitle(QStringLiteral("Vantoril"));
        return;
    }
    showsOnboarding_ = false;
    const Destination destination = navigation_.current();
    view_->setDestination(destination);
    // The sidebar has already been given the destination, so its selection is put right even when
    // the page stays. An empty shownPage_ equals no destination and therefore always leads to a
    // new page.
    if (shownPage_ == destination) return;
    shownPage_ = destination;
    // The old page lets go of the history model before the new one observes it.
    refreshPage_ = {};
    view_->setPage(nullptr);
    QWidget* page = nullptr;
    HistoryModel& history = *services_.historyModel;
    switch (destination.page) {
        case PageKind::history: page = new HistoryPage(history, *pageActions_, formatting_); break;
        case PageKind::home: page = home_->makePage(); break;
        case PageKind::benchmarks: page = new BenchmarksPage(); break;
        case PageKind::settings: {
            page = panes_.make(destination.pane);
            // Only these two panes are refreshed from here. For the others refreshPage_ stays
            // empty, and the microphone pane reloads through its own change handler.
            if (auto* general = dynamic_cast<GeneralSettingsView*>(page)) {
                refreshPage_ = [general] { general->refresh(); };
            } else if (auto* privacy = dynamic_cast<PrivacySettingsView*>(page)) {
                refreshPage_ = [privacy] { privacy->refresh(); };
            }
            break;
        }
        case PageKind::vocabulary: {
            const auto& preferences = store_.preferences();
            auto* vocabulary = new VocabularyPage(VocabularyPage::Sources{
                *services_.vocabularyModel, *vocabularyActions_, DesktopApplicationNames::fromEnvironment(),
                formatting_.localeID(),
                AccentStyle::forPreferences(preferences.usesSystemAccent(), preferences.accentTheme()),
                [this] { return chooseVocabularyImportFile(this); },
                [this](VocabularyFileFormat format) { return chooseVocabularyExportFile(this, format); }});
            // signals_ lives as long as the window, so the vocabulary page is named as context
            // object to end the connection when the page is deleted. Without that, the captured
            // pointer would be used after leaving the page.
            QObject::connect(signals_, &StoreSignals::fieldChanged, vocabulary, [vocabulary](StoreField field) {
                if (field == StoreField::pendingFixWordEntry) vocabulary->pendingFixWordChanged();
                if (field == StoreField::rules || field == StoreField::preferences) vocabulary->storeChanged();
            });
            page = vocabulary;
            break;
        }
        case PageKind::models: {
            auto* models = new ModelsPage(*modelsActions_);
            models->setAccent(currentAccent());
            page = models;
            break;
        }
        case PageKind::modes: {
            auto* modes = new ModesPage(*modesActions_);
            modes->setAccent(currentAccent());
            page = modes;
            break;
        }
        default: page = makePlaceholderPage(destination); break;
    }
    // A settings pane supplies its own part of the title, so it must set its window title while
    // being built. The page is dereferenced here, so panes_.make has to return a widget for each
    // pane that can be navigated to.
    setWindowTitle(destination.page == PageKind::settings ? QStringLiteral("Vantoril — ") + page->windowTitle()
                                                          : QStringLiteral("Vantoril"));
    view_->setPage(page);
}

}  // namespace vantoril::app
