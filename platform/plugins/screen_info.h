#pragma once
// Displays and the cursor, in logical pixels of the desktop's coordinate space.
#include "platform/plugins/plugin_api.h"
#include <QList>
#include <QPointF>
#include <QSizeF>
#include <optional>

namespace platform::plugins {

// Not "Display": Qt's X11 headers declare that name globally.
struct DisplayInfo {
  QString id;
  QString name;
  QSizeF size;                             // the whole display
  std::optional<QPointF> visiblePosition;  // origin of the part not taken by panels
  std::optional<QSizeF> visibleSize;
  double scaleFactor = 1.0;
};

class ScreenInfo : public Plugin {
 public:
  static constexpr const char *kName = "screen_info";
  QString name() const override { return QString::fromLatin1(kName); }

  virtual QList<DisplayInfo> displays() const = 0;
  virtual DisplayInfo primaryDisplay() const = 0;
  virtual QPointF cursorPosition() const = 0;
};

}  // namespace platform::plugins
