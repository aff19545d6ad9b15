#pragma once
// Makes the embedded web views that show mail. A view is locked down: it refuses new windows,
// navigations other than its own page loads, drops, plug-ins and page scripts, and every
// request for remote content unless the page was loaded with remote content allowed. Pages of
// any size are served from kPageScheme.
#include "platform/plugins/plugin_api.h"

#include <QColor>
#include <QVariant>

namespace platform::plugins {

class WebView {
 public:
  virtual ~WebView() = default;

  // The view's widget; deleting it deletes the view.
  virtual QWidget *widget() = 0;
  virtual void setBackgroundColor(const QColor &color) = 0;
  // Runs in every new document before its own content, in a script world of its own that the
  // page cannot reach and whatever the page's policy. There
  // window.chrome.webview.postMessage(value) posts a value to the message handler.
  virtual void addDocumentCreationScript(const QString &source) = 0;
  // Gets each posted value decoded (an object arrives as a QVariantMap).
  virtual void setMessageHandler(std::function<void(const QVariant &)> handler) = 0;
  // Runs a script in the current document, in the same world as the document-creation
  // scripts; `done` (may be empty) gets its result.
  virtual void runScript(const QString &source, std::function<void(const QVariant &)> done) = 0;
  // Shows the whole document. Remote content (http and https images, styles and fonts) is
  // fetched only when allowed; nothing else is ever fetched from the network.
  virtual void loadHtml(const QString &html, bool allowRemote) = 0;
  // Called once the document of the latest loadHtml has loaded (ok false when it failed); a load
  // that a later one replaced reports nothing.
  virtual void setLoadHandler(std::function<void(bool ok)> handler) = 0;
};

class WebViewFactory : public Plugin {
 public:
  static constexpr const char *kName = "web_view";
  // Registered by the host before the application object exists, as the web engine requires.
  static constexpr const char *kPageScheme = "velun-page";
  QString name() const override { return QString::fromLatin1(kName); }

  // A new view whose widget is a child of parent; null when the web engine cannot be had.
  virtual WebView *createWebView(QWidget *parent) = 0;
  // Starts the web engine ahead of the first view, so that the first page shows sooner.
  virtual void warmUp() {}
};

}  // namespace platform::plugins
