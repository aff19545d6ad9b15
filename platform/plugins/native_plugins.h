#pragma once
// The host's native services; each registration function attaches one plug-in to the engine.
#include "platform/plugins/plugin_api.h"

#include <functional>
#include <memory>

namespace platform::plugins {

class WebViewFactory;

void registerFileDrop(PluginRegistrar *registrar);
void registerFileDialogs(PluginRegistrar *registrar);
void registerSecureStorage(PluginRegistrar *registrar);
void registerScreenInfo(PluginRegistrar *registrar);
void registerUrlOpener(PluginRegistrar *registrar);
void registerWindowManager(PluginRegistrar *registrar);

// The web views on the web engine, registered at once (tests, and the web view module itself).
void registerWebView(PluginRegistrar *registrar);
std::unique_ptr<WebViewFactory> makeWebViewFactory();
// Must run before the web engine starts (it reads schemes only then).
void registerPageScheme();

// The host's web views: the web engine, its library and its graphics context are loaded only
// when the first view is made (or warmUp is called), through load, which gives the web view
// module's factory or null.
void registerLazyWebView(PluginRegistrar *registrar, std::function<WebViewFactory *()> load);

// The program and arguments that hand url to the desktop (an argument list, never a shell line);
// none when the address is refused: empty, starting with "-", or holding control characters.
struct LaunchCommand {
  QString program;
  QStringList arguments;
};
std::optional<LaunchCommand> urlLaunchCommand(const QString &url);

}  // namespace platform::plugins
