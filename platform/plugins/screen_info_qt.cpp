/*
 * Reports the displays and the cursor through Qt's screen list. Each QScreen is mapped to a
 * DisplayInfo that holds its whole geometry, its available area and its device pixel ratio.
 */
#include "platform/plugins/native_plugins.h"
#include "platform/plugins/screen_info.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

namespace platform::plugins {
namespace {

DisplayInfo displayOf(const QScreen *screen) {
  DisplayInfo d;
  // A null screen, such as primaryScreen when there is none, gives the defaults: an empty id, a
  // scale of 1 and no visible area.
  if (!screen) return d;
  d.id = screen->name();
  // The model name is used when the screen reports one, else the system's screen name.
  d.name = screen->model().isEmpty() ? screen->name() : screen->model();
  d.size = QSizeF(screen->geometry().size());
  const QRect visible = screen->availableGeometry();
  d.visiblePosition = QPointF(visible.topLeft());
  d.visibleSize = QSizeF(visible.size());
  d.scaleFactor = screen->devicePixelRatio();
  return d;
}

class QtScreenInfo final : public ScreenInfo {
 public:
  QList<DisplayInfo> displays() const override {
    QList<DisplayInfo> all;
    const auto screens = QGuiApplication::screens();
    for (const QScreen *s : screens) all.append(displayOf(s));
    return all;
  }
  DisplayInfo primaryDisplay() const override { return displayOf(QGuiApplication::primaryScreen()); }
  QPointF cursorPosition() const override { return QPointF(QCursor::pos()); }
};

}  // namespace

void registerScreenInfo(PluginRegistrar *registrar) {
  if (registrar) registrar->addPlugin(std::make_unique<QtScreenInfo>());
}

}  // namespace platform::plugins
