#pragma once
// The host's native services; each registration function attaches one plug-in to the engine.
#include "platform/plugins/plugin_api.h"

namespace platform::plugins {

void registerFileDrop(PluginRegistrar *registrar);
void registerFileDialogs(PluginRegistrar *registrar);
void registerSecureStorage(PluginRegistrar *registrar);
void registerScreenInfo(PluginRegistrar *registrar);
void registerUrlOpener(PluginRegistrar *registrar);
void registerWebView(PluginRegistrar *registrar);
void registerWindowManager(PluginRegistrar *registrar);

// Must run before the application object exists (the web engine reads schemes only then).
void registerPageScheme();

// The program and arguments that hand url to the desktop (an argument list, never a shell line);
// none when the address is refused: empty, starting with "-", or holding control characters.
struct LaunchCommand {
  QString program;
  QStringList arguments;
};
std::optional<LaunchCommand> urlLaunchCommand(const QString &url);

}  // namespace platform::plugins
