#include "platform/plugins/native_plugins.h"
#include "platform/plugins/secure_storage.h"
#include "platform/plugins/web_view.h"

#include <QWebEngineUrlScheme>
#include <QWebEngineView>

namespace platform::plugins {

void registerPageScheme() {
  if (QWebEngineUrlScheme::schemeByName(WebViewFactory::kPageScheme).name().isEmpty()) {
    QWebEngineUrlScheme scheme(WebViewFactory::kPageScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    // Secure so the pages count as a secure context; local so web pages cannot reach it.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
  }
}

namespace {

class QtWebViewFactory final : public WebViewFactory {
 public:
  // QWebEnginePage refuses new windows unless createWindow is overridden; it is not.
  QWidget *createWebView(QWidget *parent) override { return new QWebEngineView(parent); }
};

class NoSecureStorage final : public SecureStorage {};

}  // namespace

void registerWebView(PluginRegistrar *registrar) {
  if (registrar) registrar->addPlugin(std::make_unique<QtWebViewFactory>());
}

void registerSecureStorage(PluginRegistrar *registrar) {
  if (registrar) registrar->addPlugin(std::make_unique<NoSecureStorage>());
}

}  // namespace platform::plugins
