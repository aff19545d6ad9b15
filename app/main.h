#pragma once
// The app module's start-up: state loaded in a fixed order, the frameless main window set up
// through the window-management plug-in, then the root view.
#include "platform/engine/engine_api.h"
#include "platform/plugins/plugin_api.h"
#include "platform/plugins/screen_info.h"
#include "platform/plugins/window_manager.h"

#include <QPointer>
#include <QRectF>
#include <QStringList>
#include <QWidget>
#include <QCoro/QCoroTask>
#include <memory>
#include <optional>

namespace velun {

// The app's side of the engine: the registrar and view host the module's entry was given.
class UiBinding {
 public:
  UiBinding() = default;
  ~UiBinding();
  UiBinding(const UiBinding &) = delete;
  UiBinding &operator=(const UiBinding &) = delete;

  // By the module's entry (or a test) before main runs.
  static void install(platform::plugins::PluginRegistrar *registrar, platform::engine::ViewHost *view);
  // Required before any plug-in is used; a binding nothing was installed in finds no plug-in.
  static UiBinding &ensureInitialized();
  // Test only: forgets what was installed and the root view kept without a view host.
  static void resetForTesting();

  platform::plugins::PluginRegistrar *registrar() const { return registrar_; }
  template <class T>
  T *plugin() const {
    return platform::plugins::findPlugin<T>(registrar_);
  }
  platform::plugins::WindowManager *windowManager() const { return plugin<platform::plugins::WindowManager>(); }
  platform::plugins::ScreenInfo *screenInfo() const { return plugin<platform::plugins::ScreenInfo>(); }

  // Hands the root view to the engine's view (which owns it from then on).
  void runApp(QWidget *root);
  QWidget *rootView() const;
  // Tells the host that the start-up failed, so that it does not wait for a root view.
  void startFailed();

 private:
  platform::plugins::PluginRegistrar *registrar_ = nullptr;
  platform::engine::ViewHost *view_ = nullptr;
  std::unique_ptr<QWidget> orphanRoot_;  // kept here when no view host was installed
};

// Window options of the start-up (logical pixels).
inline constexpr QSizeF kWindowSize{1440, 880};
inline constexpr QSizeF kWindowMinimumSize{960, 600};
inline const QString kWindowTitle = QStringLiteral("VELUN MAIL");

// The first argument whose lower-case form begins with "mailto:", unchanged; none otherwise.
std::optional<QString> chooseMailto(const QStringList &arguments);

// The visible area (visible position and size; the full size when none is given, the origin
// (0, 0) when no position is) of the display under the cursor: the first whose rectangle, at
// its visible position with its full size, holds the cursor; else of the primary display.
QRectF visibleAreaFor(const QList<platform::plugins::DisplayInfo> &displays, QPointF cursor,
                      const platform::plugins::DisplayInfo &primary);

// Where the window goes: centred in the visible area of the display under the cursor (the
// first whose rectangle, at its visible position with its full size, holds the cursor), else
// of the primary display. A window larger than that area is shrunk to it, and its left and
// top are never above or left of the area's origin.
QRectF centredBounds(const QList<platform::plugins::DisplayInfo> &displays, QPointF cursor,
                     const platform::plugins::DisplayInfo &primary, QSizeF windowSize);

// The window set-up; screens may be null (the window is then sized but not moved). On a
// display smaller than the minimum size, the minimum is bounded by the visible area too.
QCoro::Task<void> setUpWindow(platform::plugins::WindowManager *windows, platform::plugins::ScreenInfo *screens);

// The module's main: run once by the entry with the arguments after the program path.
QCoro::Task<void> main(QStringList arguments);
// main as the entry runs it: nobody awaits it, so a failure is logged and reported to the host.
QCoro::Task<void> start(QStringList arguments);

}  // namespace velun
