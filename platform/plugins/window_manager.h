#pragma once
// Window management for the frameless main window. Sizes and positions are logical pixels.
#include "platform/plugins/plugin_api.h"
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QCoro/QCoroTask>
#include <optional>

namespace platform::plugins {

enum class TitleBarStyle { Normal, Hidden };

enum class WindowEvent {
  Focus,
  Blur,
  Maximize,
  Unmaximize,
  Minimize,
  Restore,
  Resize,
  Move,
  EnterFullScreen,
  LeaveFullScreen,
  Close,
};

class WindowListener {
 public:
  virtual ~WindowListener() = default;
  virtual void onWindowEvent(WindowEvent event) = 0;
};

class WindowManager : public Plugin {
 public:
  static constexpr const char *kName = "window_manager";
  QString name() const override { return QString::fromLatin1(kName); }

  virtual QCoro::Task<void> ensureInitialized() = 0;
  virtual QCoro::Task<void> waitUntilReadyToShow() = 0;
  // Hidden: no system caption; the app draws the window buttons itself.
  virtual void setTitleBarStyle(TitleBarStyle style, bool windowButtonVisibility) = 0;

  virtual bool isFullScreen() const = 0;
  virtual bool isMaximized() const = 0;
  virtual bool isMinimized() const = 0;
  virtual void setFullScreen(bool fullScreen) = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void minimize() = 0;
  virtual void restore() = 0;

  // Either part may be left out. The ratio is the one the app was told for the window.
  virtual void setBounds(std::optional<QPointF> position, std::optional<QSizeF> size,
                         double devicePixelRatio, bool animate) = 0;
  virtual QRectF bounds() const = 0;
  virtual QSizeF size() const = 0;
  virtual void setMinimumSize(double devicePixelRatio, QSizeF size) = 0;
  virtual void setTitle(const QString &title) = 0;
  virtual double devicePixelRatio() const = 0;

  virtual QCoro::Task<void> show() = 0;
  virtual QCoro::Task<void> focus() = 0;
  virtual void close() = 0;
  // Moves the window with the pointer until the button is released (from a press on the title bar).
  virtual void startDragging() = 0;

  virtual void addListener(WindowListener *listener) = 0;
  virtual void removeListener(WindowListener *listener) = 0;
};

}  // namespace platform::plugins
