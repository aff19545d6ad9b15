#pragma once
// The contract between the engine (in the host) and the app module: the entry's signature and
// the engine's view as the module sees it. Abstract classes only.
#include <QWidget>

namespace platform::plugins {
class PluginRegistrar;
}

namespace platform::engine {

class ViewHost {
 public:
  virtual ~ViewHost() = default;
  // The app's root view: the view takes ownership and keeps it covering its whole area.
  // Its first rendered frame is what the host waits for before showing the window.
  virtual void setRootView(QWidget *root) = 0;
  virtual QWidget *rootView() const = 0;
  virtual double devicePixelRatio() const = 0;
  // The app's start-up failed before its root view was set: the host gives up.
  virtual void startFailed() {}
};

// The name the engine looks the entry up by when the project names none.
inline constexpr const char kAppEntrySymbol[] = "velun_app_entry";

}  // namespace platform::engine

extern "C" {
// Run once on the event loop. argv holds argc UTF-8 strings (the program's arguments after its
// path) and a null; the strings, the registrar and the view host outlive the call.
typedef void VelunAppEntry(int argc, const char *const *argv, platform::plugins::PluginRegistrar *registrar,
                           platform::engine::ViewHost *view);
}
