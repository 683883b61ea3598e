#pragma once
// The application's two faces and its life cycle: the tray item with its
// menu, the main window, the store's bootstrap on the first showing of
// either, reconciliation when the application becomes active, the hand-over
// of a second start, and the quit that runs the store's shutdown while the
// event loop still turns.

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/presenters/menu_bar_icon.h"
#include "app/presenters/menu_bar_menu.h"
#include "app/shell/app_services.h"
#include "app/shell/main_window.h"
#include "app/shell/store_signals.h"
#include "app/shell/update_controller.h"

namespace vantoril::app {

class ApplicationShell final : public QObject {
public:
    struct Options {
        // With no tray host the main window opens whatever this says.
        std::optional<bool> trayAvailable;  // absent: ask Qt
        // How long the quit waits for the store's final steps.
        std::chrono::milliseconds shutdownLimit{5000};
        // Ends the event loop once the store is done; absent: qApp->exit(0).
        std::function<void()> exit;
    };

    ApplicationShell(AppRuntime& runtime, UpdateController& updates, Options options);
    ~ApplicationShell() override;

    // Shows the tray item and, unless "hide from the task bar" is set and a
    // tray host exists, the main window.
    void launch();
    // Makes the main window when there is none, shows and raises it.
    void openMainWindow();
    // Runs once: shutdown, its bounded wait, every store task ended, exit.
    void requestQuit();
    // A message of a second start ("activate": come to the front) or of a
    // dictation command; why it was refused, nothing when it was taken.
    std::optional<std::string> handOver(const std::string& message);

    MainWindow* mainWindow() const { return window_.get(); }
    QSystemTrayIcon* tray() const { return tray_.get(); }
    QMenu* trayMenu() const { return trayMenu_.get(); }
    const IconDisplay& iconDisplay() const { return iconTransition_.display(); }
    bool quitRequested() const noexcept { return quitting_; }
    ShellNavigation& navigation() { return navigation_; }
    // The tray menu as it would show now (rebuilt on every opening).
    void rebuildTrayMenu();

private:
    void bootstrap();
    void storeChanged(StoreField field);
    void iconStatusChanged();
    void iconStep();
    void refreshTrayIcon();
    void menuAction(MenuAction action, const std::string& value);
    MenuBarMenuState menuState() const;

    AppRuntime& runtime_;
    AppStore& store_;
    UpdateController& updates_;
    Options options_;
    ShellNavigation navigation_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<QMenu> trayMenu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    StoreSignals* signals_;
    MenuBarIconTransition iconTransition_;
    QTimer iconTimer_;
    std::function<void(std::string_view)> previousPropertyObserver_;
    bool quitting_ = false;
    std::unique_ptr<base::Async<void>> finishing_;
};

}  // namespace vantoril::app
