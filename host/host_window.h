#pragma once
// The program's main window: runs the engine, registers the native plug-ins, embeds the
// engine's view over the client area and shows itself at the engine's first frame.
#include "host/win32_window.h"
#include "platform/engine/engine.h"

#include <QTimer>
#include <chrono>
#include <memory>

namespace host {

class HostWindow : public Win32Window {
 public:
  explicit HostWindow(const platform::engine::EngineProject &project);
  // For tests: the module is looked for in programDir instead of the program's own folder.
  HostWindow(const platform::engine::EngineProject &project, const QString &programDir);
  ~HostWindow() override;

  platform::engine::ViewController *viewController() const { return viewController_.get(); }

  // How long the app may take to show its first frame before the host gives up; before
  // CreateNativeWindow. A slow first start on a small machine stays well inside the default.
  void SetStartTimeout(std::chrono::milliseconds timeout) { startTimeout_ = timeout; }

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
  std::chrono::milliseconds startTimeout_{60'000};
  QTimer startTimer_;

  // The app failed to start or never showed a frame: the same message and exit code as an
  // engine that could not be made.
  void GiveUp();
};

}  // namespace host
