// The app module's one exported symbol; everything else in data/app.so stays hidden.
#include "app/main.h"

extern "C" __attribute__((visibility("default"))) VelunAppEntry velun_app_entry;

extern "C" void velun_app_entry(int argc, const char *const *argv, platform::plugins::PluginRegistrar *registrar,
                                platform::engine::ViewHost *view) {
  QStringList arguments;
  for (int i = 0; i < argc && argv && argv[i]; ++i) arguments << QString::fromUtf8(argv[i]);
  velun::UiBinding::install(registrar, view);
  [[maybe_unused]] QCoro::Task<void> started = velun::start(std::move(arguments));
}
