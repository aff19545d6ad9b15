#pragma once
// The program's start, split so that tests can run the part after the application object.
#include "platform/engine/engine_project.h"

#include <string>
#include <vector>

namespace host {

inline constexpr char kDataFolder[] = "data";

// Before the application object exists: what the web engine needs set that early (it is
// loaded only with the first web view; see HostWindow::RegisterNativePlugins).
void PrepareProcess();
// The project for the base folder: its module, data and assets, relative to the program's
// folder, and the entry's arguments.
platform::engine::EngineProject MakeEngineProject(const std::string &base, std::vector<std::string> arguments);
// Creates the window, runs the loop; 0 after the window closed, 1 when the window or the
// engine could not be made, or the app failed to start or showed no frame in time.
int RunHost(std::vector<std::string> arguments);

}  // namespace host
