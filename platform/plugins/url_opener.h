#pragma once
// Opens an address or a file with the desktop's default handler.
#include "platform/plugins/plugin_api.h"

namespace platform::plugins {

class UrlOpener : public Plugin {
 public:
  static constexpr const char *kName = "url_opener";
  QString name() const override { return QString::fromLatin1(kName); }

  // False when the address is refused or the handler could not be started.
  virtual bool openUrl(const QString &url) = 0;
};

}  // namespace platform::plugins
