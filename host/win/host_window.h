#pragma once
// The program's main window: the engine's view embedded over the client area, shown at the
// engine's first frame, the engine seeing every window message first.
#include <memory>

#include "host/win/engine_view.h"
#include "host/win/win32_window.h"

namespace host {

class HostWindow : public Win32Window {
 public:
  explicit HostWindow(const EngineProject &project);
  ~HostWindow() override;

  // Asks the engine for each plug-in's registrar, in the fixed order, and registers it.
  static void RegisterNativePlugins(EngineViewController &engine);
  EngineViewController *Controller() const { return viewController_.get(); }

 protected:
  bool OnCreate() override;
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept override;
  void OnWindowDestroyed() override;

 private:
  EngineProject project_;
  std::unique_ptr<EngineViewController> viewController_;
};

}  // namespace host
