#include "host/entry.h"

#include "host/host_window.h"

#include <QApplication>
#include <QCoreApplication>
#include <cstdio>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace host {

void PrepareProcess() {
#ifndef _WIN32
  // The web engine will not start as root with its sandbox, and the program would end at its
  // first page. Any other user keeps the sandbox.
  if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    std::fputs("velun_mail: running as root: the web view runs without its sandbox.\n", stderr);
  }
#endif
}

platform::engine::EngineProject MakeEngineProject(const std::string &base, std::vector<std::string> arguments) {
  // The paths stay relative here; the engine resolves them in the program's own folder.
  const QString root = QString::fromStdString(base) + QLatin1Char('/');
  platform::engine::EngineProject project;
  project.assetsPath = root + QStringLiteral("assets");
  project.icuDataPath = root + QStringLiteral("icudtl.dat");
  project.appModulePath = root + QStringLiteral("app.so");
  project.entrypointArguments = std::move(arguments);
  return project;
}

int RunHost(std::vector<std::string> arguments) {
  // Only the window's own closing ends the loop.
  QApplication::setQuitOnLastWindowClosed(false);
  HostWindow window(MakeEngineProject(kDataFolder, std::move(arguments)));
  if (!window.CreateNativeWindow(QStringLiteral("velun_mail"), {10, 10}, {1280, 720})) return 1;
  window.SetQuitWhenClosed(true);
  // 1 when the app gave up before its first frame.
  return QCoreApplication::exec();
}

}  // namespace host
