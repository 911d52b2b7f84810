// The full-screen chat: runs the interface for an application object until the user quits, then saves the session
// and prints how to resume it.
#pragma once

#include "app/app.h"
#include "session/snapshot.h"
#include "platform/error.h"

namespace skarnolith::ui {

// snapshot: the loaded session for `resume`, null for a fresh conversation. altScreen: draw on the alternate screen.
platform::Status Run(app::App& app, const session::SessionSnapshot* snapshot, bool altScreen);

}  // namespace skarnolith::ui
