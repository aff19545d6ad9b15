// The host's stand-ins for the plug-ins that need heavy libraries: the web views, whose engine
// (and the graphics context it shares with the window) is loaded only when first needed, and
// the empty secure storage.
#include "platform/plugins/native_plugins.h"
#include "platform/plugins/secure_storage.h"
#include "platform/plugins/web_view.h"

#include <QCoreApplication>
#include <QOpenGLContext>

// Qt's own setter of the context that every widget and web view context shares with; the
// public way (Qt::AA_ShareOpenGLContexts before the application object) makes it at start,
// which loads the whole GL driver before the first frame.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext *context);

namespace platform::plugins {

namespace {

class LazyWebViewFactory final : public WebViewFactory {
 public:
  explicit LazyWebViewFactory(std::function<WebViewFactory *()> load) : load_(std::move(load)) {}

  WebView *createWebView(QWidget *parent) override {
    WebViewFactory *real = loaded();
    return real ? real->createWebView(parent) : nullptr;
  }
  void warmUp() override {
    if (WebViewFactory *real = loaded()) real->warmUp();
  }

 private:
  WebViewFactory *loaded() {
    if (tried_) return real_;
    tried_ = true;
    // The engine wants a context shared with the window's set before its library is loaded. The
    // web views draw in software (see the web view module), so it is set but never made: no GL
    // driver is loaded for them.
    if (!QOpenGLContext::globalShareContext())
      qt_gl_set_global_share_context(new QOpenGLContext(QCoreApplication::instance()));
    real_ = load_ ? load_() : nullptr;
    return real_;
  }

  std::function<WebViewFactory *()> load_;
  WebViewFactory *real_ = nullptr;
  bool tried_ = false;
};

class NoSecureStorage final : public SecureStorage {};

}  // namespace

void registerLazyWebView(PluginRegistrar *registrar, std::function<WebViewFactory *()> load) {
  if (registrar) registrar->addPlugin(std::make_unique<LazyWebViewFactory>(std::move(load)));
}

void registerSecureStorage(PluginRegistrar *registrar) {
  if (registrar) registrar->addPlugin(std::make_unique<NoSecureStorage>());
}

}  // namespace platform::plugins
