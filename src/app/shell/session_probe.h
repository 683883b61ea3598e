#pragma once
// Gathers what the session offers for the routes (see app/session): the
// display variables, the compositor's Wayland globals and the desktop
// portal's interfaces on the session bus. Only a native Wayland session
// asks the compositor and the portal. GUI thread; start-up only.
#include "app/session/session_routes.h"
#include "base/fs/environment.h"

namespace vantoril::app {

SessionFacts probeSession(const base::fs::Environment& environment);

}  // namespace vantoril::app
