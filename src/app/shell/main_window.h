#pragma once
// The main window: title, sizes and window commands, with the sidebar,
// pages, status block and notice bound to the store.

#include <QAction>
#include <QMainWindow>
#include <functional>
#include <memory>

#include "app/presenters/destinations.h"
#include "app/presenters/locale_formatting.h"
#include "app/presenters/menu_bar_menu.h"
#include "app/store/store_page_actions.h"
#include "app/store/store_vocabulary_actions.h"
#include "app/shell/store_signals.h"
#include "app/views/main_window_view.h"
#include "app/views/settings_pane_registry.h"

namespace vantoril::app {

class AppServices;
class SettingsBridge;
class HomePageBinding;
class StoreModelsPage;
class StoreModesPage;
class StoreAppRulesPage;
class StoreMicrophoneSettings;

// The page the main window shows: the store's destination, and for the
// settings destination the pane chosen last (the store keeps no pane).
class ShellNavigation {
public:
    explicit ShellNavigation(AppStore& store) : store_(store) {}
    Destination current() const;
    void go(const Destination& destination);

private:
    AppStore& store_;
    SettingsPane pane_ = SettingsPane::general;
};

PageKind pageKind(AppDestination destination);
AppDestination storeDestination(PageKind page);

class MainWindow final : public QMainWindow {
public:
    static constexpr int kMinimumWidth = 900;
    static constexpr int kMinimumHeight = 620;
    static constexpr int kDefaultWidth = 1080;
    static constexpr int kDefaultHeight = 740;

    struct Hooks {
        std::function<void()> shown;           // every showing (bootstraps the store)
        std::function<void()> openMainWindow;  // brings the window up
        std::function<void()> quit;
        // Onboarding just finished.
        std::function<void()> onboardingFinished;
        // The About pane's "Check for Updates…"; absent: the button does nothing.
        std::function<void()> checkForUpdates;
    };

    MainWindow(AppServices& services, AppStore& store, ShellNavigation& navigation, Hooks hooks);
    ~MainWindow() override;

    MainWindowView* view() const { return view_; }
    SettingsBridge& settings() const { return *settings_; }
    // Where the settings panes plug in (one line per pane).
    SettingsPaneRegistry& settingsPanes() { return panes_; }
    QAction* recordingCommand() const { return recordingCommand_; }
    QAction* settingsCommand() const { return settingsCommand_; }
    // Today, History, Modes, Vocabulary, Models, Benchmarks.
    const std::vector<QAction*>& pageCommands() const { return pageCommands_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildCommands();
    void storeChanged(StoreField field);
    void refreshStatus();
    void refreshAppearance();
    AccentStyle currentAccent() const;
    void refreshRecordingCommand();
    void schedulePage();
    void showPage();
    void registerSettingsPanes();
    void schedulePageRefresh();

    AppServices& services_;
    AppStore& store_;
    ShellNavigation& navigation_;
    Hooks hooks_;
    MainWindowView* view_;
    StoreSignals* signals_;
    std::unique_ptr<StorePageActions> pageActions_;
    std::unique_ptr<SettingsBridge> settings_;
    SettingsPaneRegistry panes_;
    std::function<void()> refreshPage_;
    bool pageRefreshScheduled_ = false;
    bool showsOnboarding_ = false;
    std::unique_ptr<HomePageBinding> home_;
    std::unique_ptr<StoreVocabularyActions> vocabularyActions_;
    std::unique_ptr<StoreModelsPage> modelsActions_;
    std::unique_ptr<StoreModesPage> modesActions_;
    std::unique_ptr<StoreAppRulesPage> appRulesActions_;
    std::unique_ptr<StoreMicrophoneSettings> microphoneActions_;
    LocaleFormatting formatting_;
    QAction* recordingCommand_ = nullptr;
    QAction* settingsCommand_ = nullptr;
    std::vector<QAction*> pageCommands_;
    std::optional<Destination> shownPage_;
    bool pageScheduled_ = false;
};

MenuCapturePhase menuPhase(const RecordingPhase& phase);

}  // namespace vantoril::app
