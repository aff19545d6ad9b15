#pragma once
// Files dropped from the desktop onto a region of the window.
#include "platform/plugins/plugin_api.h"
#include <functional>

namespace platform::plugins {

struct DropHandlers {
  std::function<void()> entered;
  std::function<void()> exited;
  std::function<void(QStringList paths)> dropped;  // local files only
};

class FileDrop : public Plugin {
 public:
  static constexpr const char *kName = "file_drop";
  QString name() const override { return QString::fromLatin1(kName); }

  virtual void enableDrops(QWidget *region, DropHandlers handlers) = 0;
  virtual void disableDrops(QWidget *region) = 0;
};

}  // namespace platform::plugins
