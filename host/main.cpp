// velun_mail: the native window that runs the app module.
#include "host/entry.h"
#include "host/utils.h"
#include "platform/engine/start_trace.h"

#include <QApplication>

#ifdef _WIN32
// TODO: wWinMain (console attach, COM apartment, GetArgumentsUtf8()) with the Windows build.
#else
int main(int argc, char **argv) {
  platform::engine::startMark("host-main");
  host::PrepareProcess();
  std::vector<std::string> arguments = host::GetArgumentsUtf8(argc, argv);
  // Qt sees the program name only: it would act on options such as -platformpluginpath or
  // -stylesheet and take them away from the app module.
  static char fallbackName[] = "velun_mail";
  char *qtArgv[] = {argc > 0 && argv[0] ? argv[0] : fallbackName, nullptr};
  int qtArgc = 1;
  QApplication application(qtArgc, qtArgv);
  platform::engine::startMark("qt-app");
  return host::RunHost(std::move(arguments));
}
#endif
