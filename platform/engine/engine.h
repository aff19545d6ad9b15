#pragma once
// Runs the app module for the host: loads it from the program's own folder, runs its entry on
// the event loop with the plug-in registrar, and shows its root view in a child widget.
#include "platform/engine/engine_api.h"
#include "platform/engine/engine_project.h"

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QEvent;

namespace platform::engine {

// The absolute module file for a path relative to programDir, or the reason it is refused:
// an absolute or escaping path, a missing or non-regular file, a file writable by group or
// others, or one owned by another user than the caller or root.
struct ModuleLocation {
  QString path;
  QString error;
  bool ok() const { return error.isEmpty(); }
};
ModuleLocation locateModule(const QString &programDir, const QString &relativePath);

class Engine;

// The child widget that covers the host window's client area and holds the app's root view.
class EngineView final : public QWidget {
  Q_OBJECT

 public:
  explicit EngineView(Engine *engine);
  ~EngineView() override;

  void setRootView(QWidget *root);
  QWidget *rootView() const { return root_; }
  // Renders the content once offscreen; nothing to render before the root view exists.
  void renderFrame();
  int framesRendered() const { return frames_; }
  QWidget *nativeWindow() { return this; }

 Q_SIGNALS:
  void frameRendered();

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void scheduleFrame();

  Engine *engine_;
  QPointer<QWidget> root_;
  bool frameScheduled_ = false;
  int frames_ = 0;
};

class Engine {
 public:
  // Null, with the reason in *error, when the module cannot be found, trusted or loaded, or
  // has no entry.
  static std::unique_ptr<Engine> create(const EngineProject &project, const QString &programDir,
                                        QString *error);
  ~Engine();
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;

  // Every plug-in shares the engine's one registrar; the name is for the plug-in's own use.
  plugins::PluginRegistrar *registrarForPlugin(const QString &pluginName);
  plugins::PluginRegistrar *registrar() const;
  // Runs once, after the next frame has been rendered.
  void setNextFrameCallback(std::function<void()> callback);
  // Runs from the event loop when the app reports that its start-up failed.
  void setStartFailedCallback(std::function<void()> callback);
  void reloadSystemFonts();
  std::optional<bool> offerWindowEvent(QEvent *event);

  // Attaches the view and queues the entry on the event loop.
  void run(EngineView *view);
  void frameRendered();

 private:
  Engine() = default;
  struct Shared;
  void *module_ = nullptr;
  VelunAppEntry *entry_ = nullptr;
  std::vector<std::string> arguments_;
  std::vector<const char *> argv_;
  std::shared_ptr<Shared> shared_;
  std::function<void()> nextFrame_;
  std::unique_ptr<QObject> context_;  // queued calls die with the engine
};

class ViewController {
 public:
  // Loads the project's module from the program's own folder (never the current folder).
  ViewController(int width, int height, const EngineProject &project);
  // The same with an explicit program folder, for tests.
  ViewController(int width, int height, const EngineProject &project, const QString &programDir);
  ~ViewController();
  ViewController(const ViewController &) = delete;
  ViewController &operator=(const ViewController &) = delete;

  Engine *engine() const { return engine_.get(); }
  EngineView *view() const { return view_; }
  void forceRedraw();
  std::optional<bool> handleTopLevelWindowEvent(QEvent *event);

 private:
  std::unique_ptr<Engine> engine_;
  QPointer<EngineView> view_;
};

}  // namespace platform::engine
