#pragma once
// The program's main window: runs the engine, registers the native plug-ins, embeds the
// engine's view over the client area and shows itself at the engine's first frame.
#include "host/win32_window.h"
#include "platform/engine/engine.h"

#include <memory>

namespace host {

class HostWindow : public Win32Window {
 public:
  explicit HostWindow(const platform::engine::EngineProject &project);
  // For tests: the module is looked for in programDir instead of the program's own folder.
  HostWindow(const platform::engine::EngineProject &project, const QString &programDir);
  ~HostWindow() override;

  platform::engine::ViewController *viewController() const { return viewController_.get(); }

  // The native plug-ins, in their fixed order.
  static void RegisterNativePlugins(platform::engine::Engine *engine);

 protected:
  bool HandleMessage(QWidget *window, QEvent *event) override;
  bool OnCreate() override;
  void OnWindowDestroyed() override;

 private:
  platform::engine::EngineProject project_;
  QString programDir_;
  std::unique_ptr<platform::engine::ViewController> viewController_;
};

}  // namespace host
