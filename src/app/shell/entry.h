#pragma once
// The process entry of the application: QA check, the one-instance lock
// before anything is built, quit signals, the composition root, the shell
// and the event loop. Returns the process's exit status.

#include "app/shell/app_services.h"

namespace vantoril::app {

int runApplication(int argc, char** argv, AppIntegrations integrations);

}  // namespace vantoril::app
