#pragma once
// What the host hands the engine: where the module and its data lie, and the entry's arguments.
// Paths are relative to the program's own folder; the engine resolves them there.
#include <QString>
#include <string>
#include <vector>

namespace platform::engine {

struct EngineProject {
  QString assetsPath;
  QString icuDataPath;
  QString appModulePath;
  std::string entrypoint;                        // empty: the module's one entry
  std::vector<std::string> entrypointArguments;  // UTF-8
  int gpuPreference = 0;
  int uiThreadPolicy = 0;
};

}  // namespace platform::engine
