#pragma once
// Makes the embedded web views; pages of any size are served from kPageScheme.
#include "platform/plugins/plugin_api.h"

namespace platform::plugins {

class WebViewFactory : public Plugin {
 public:
  static constexpr const char *kName = "web_view";
  // Registered by the host before the application object exists, as the web engine requires.
  static constexpr const char *kPageScheme = "velun-page";
  QString name() const override { return QString::fromLatin1(kName); }

  // A web view that refuses new windows; owned by parent.
  virtual QWidget *createWebView(QWidget *parent) = 0;
};

}  // namespace platform::plugins
