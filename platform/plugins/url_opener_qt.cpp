#include "platform/plugins/native_plugins.h"
#include "platform/plugins/url_opener.h"

#include <QProcess>

namespace platform::plugins {

std::optional<LaunchCommand> urlLaunchCommand(const QString &url) {
  // A leading "-" would be read as an option by the handler; control characters have no
  // place in an address or a path.
  if (url.isEmpty() || url.startsWith(QLatin1Char('-'))) return std::nullopt;
  for (const QChar c : url) {
    if (c.category() == QChar::Other_Control) return std::nullopt;
  }
#ifdef _WIN32
  return LaunchCommand{QStringLiteral("rundll32"), {QStringLiteral("url.dll,FileProtocolHandler"), url}};
#else
  return LaunchCommand{QStringLiteral("xdg-open"), {url}};
#endif
}

namespace {

class DesktopUrlOpener final : public UrlOpener {
 public:
  bool openUrl(const QString &url) override {
    const std::optional<LaunchCommand> command = urlLaunchCommand(url);
    if (!command) return false;
    return QProcess::startDetached(command->program, command->arguments);
  }
};

}  // namespace

void registerUrlOpener(PluginRegistrar *registrar) {
  if (registrar) registrar->addPlugin(std::make_unique<DesktopUrlOpener>());
}

}  // namespace platform::plugins
