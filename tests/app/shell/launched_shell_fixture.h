#pragma once
// The application shell launched over a QA-isolated runtime, and quit
// through the store's shutdown when the test ends.

#include <gtest/gtest.h>

#include <memory>

#include "app/shell/application_shell.h"
#include "shell_fixture.h"

namespace shell_test {

class LaunchedShellTest : public testing::Test {
protected:
    // Starts the runtime as `qa` is set up and shows the shell.
    void launchShell(bool trayAvailable) {
        auto& runtime = qa.start();
        app::ApplicationShell::Options options;
        options.trayAvailable = trayAvailable;
        options.exit = [this] { exited = true; };
        shell = std::make_unique<app::ApplicationShell>(runtime, updates, options);
        shell->launch();
    }

    void TearDown() override {
        if (shell && !shell->quitRequested()) shell->requestQuit();
        if (shell) spinUntil([&] { return exited; });
        shell.reset();
    }

    app::AppStore& store() { return qa.runtime->store(); }

    QARuntime qa;
    app::UpdateController updates{std::nullopt, nullptr};
    std::unique_ptr<app::ApplicationShell> shell;
    bool exited = false;
};

}  // namespace shell_test
