// The app module's one exported symbol; everything else in data/app.so stays hidden.
#include "app/main.h"

#include <QDebug>
#include <exception>

namespace {

// Nobody awaits the start-up: it keeps its own failures.
QCoro::Task<void> runMain(QStringList arguments) {
  try {
    co_await velun::main(std::move(arguments));
  } catch (const std::exception &e) {
    qWarning("VELUN MAIL chargement %s", e.what());
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) VelunAppEntry velun_app_entry;

extern "C" void velun_app_entry(int argc, const char *const *argv, platform::plugins::PluginRegistrar *registrar,
                                platform::engine::ViewHost *view) {
  QStringList arguments;
  for (int i = 0; i < argc && argv && argv[i]; ++i) arguments << QString::fromUtf8(argv[i]);
  velun::UiBinding::install(registrar, view);
  [[maybe_unused]] QCoro::Task<void> started = runMain(std::move(arguments));
}
