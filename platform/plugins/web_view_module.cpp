// The web view module (data/web_view.so): the web engine and everything it brings, loaded by
// the host only when the first web view is needed. One exported symbol.
#include "platform/plugins/native_plugins.h"
#include "platform/plugins/web_view.h"

extern "C" __attribute__((visibility("default"))) platform::plugins::WebViewFactory *velun_web_views();

extern "C" platform::plugins::WebViewFactory *velun_web_views() {
  static std::unique_ptr<platform::plugins::WebViewFactory> factory = [] {
    platform::plugins::registerPageScheme();
    return platform::plugins::makeWebViewFactory();
  }();
  return factory.get();
}
