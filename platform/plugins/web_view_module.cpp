// The web view module (data/web_view.so): the web engine and everything it brings, loaded by
// the host only when the first web view is needed. One exported symbol.
#include "platform/plugins/native_plugins.h"
#include "platform/plugins/web_view.h"

#include <QByteArray>
#include <QQuickWindow>
#include <QSGRendererInterface>

extern "C" __attribute__((visibility("default"))) platform::plugins::WebViewFactory *velun_web_views();

extern "C" platform::plugins::WebViewFactory *velun_web_views() {
  static std::unique_ptr<platform::plugins::WebViewFactory> factory = [] {
    // Set before the engine starts. Mail pages are drawn in software: no GL driver in the
    // program, and a view's first page shows without the driver compiling its shaders first.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.isEmpty()) flags += ' ';
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags + "--disable-gpu");
    platform::plugins::registerPageScheme();
    return platform::plugins::makeWebViewFactory();
  }();
  return factory.get();
}
