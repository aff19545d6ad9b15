#pragma once
// What the title bar and the window edges ask of the window. The real one goes through the
// window-management plug-in; tests give a fake.
#include "platform/plugins/window_manager.h"

#include <QPointer>
#include <QSizeF>
#include <QWidget>
#include <memory>

namespace velun::ui {

class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual void minimize() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual bool isMaximized() const = 0;
  virtual void close() = 0;
  virtual QSizeF size() const = 0;
  virtual void setSize(QSizeF size) = 0;
  // From a press: the window follows the pointer (moving, or resizing by the given edges).
  virtual void startDragging() = 0;
  virtual void startResizing(Qt::Edges edges) = 0;
  virtual void addListener(platform::plugins::WindowListener *listener) = 0;
  virtual void removeListener(platform::plugins::WindowListener *listener) = 0;
};

// Through the plug-in; resizing goes to the system through the view's native window. A null
// manager makes every operation do nothing.
std::unique_ptr<WindowOps> pluginWindowOps(platform::plugins::WindowManager *manager, QWidget *view);

}  // namespace velun::ui
