// The web views that show mail, on Qt WebEngine. Everything a page could use to reach the
// network or the desktop is closed here, in one place: an off-the-record profile whose request
// interceptor lets through only the page's own load and, when the page allows it, remote images,
// styles and fonts; navigations other than the view's own loads refused; no new windows, page
// scripts, plug-ins, drops or prefetching; a context menu of Copy and Select All.
#include "platform/plugins/native_plugins.h"
#include "platform/plugins/web_view.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QContextMenuEvent>
#include <QFile>
#include <QHash>
#include <QMenu>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QUuid>
#include <QWebChannel>
#include <QWebEngineCookieStore>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

namespace platform::plugins {

void registerPageScheme() {
  if (QWebEngineUrlScheme::schemeByName(WebViewFactory::kPageScheme).name().isEmpty()) {
    QWebEngineUrlScheme scheme(WebViewFactory::kPageScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    // Secure so the pages count as a secure context. Not local: a local page may fetch no
    // remote image at all, even when the user allows them. No web page can reach it anyway:
    // only our profile serves it, to our own views.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
  }
}

namespace {

constexpr auto kWorld = QWebEngineScript::ApplicationWorld;

struct ServedPage {
  QByteArray html;
  bool allowRemote = false;
};

// The pages the views show, by their address. Addresses are random, so no page can name
// another one.
class PageStore final : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

  QUrl add(ServedPage page) {
    QUrl url;
    url.setScheme(QString::fromLatin1(WebViewFactory::kPageScheme));
    url.setPath(QUuid::createUuid().toString(QUuid::WithoutBraces));
    pages_.insert(url, std::move(page));
    return url;
  }
  void remove(const QUrl &url) { pages_.remove(url); }
  const ServedPage *find(const QUrl &url) const {
    auto it = pages_.constFind(url.adjusted(QUrl::RemoveFragment | QUrl::RemoveQuery));
    return it == pages_.cend() ? nullptr : &*it;
  }

  void requestStarted(QWebEngineUrlRequestJob *job) override {
    const ServedPage *page = find(job->requestUrl());
    if (!page) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto *buffer = new QBuffer(job);
    buffer->setData(page->html);
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArrayLiteral("text/html"), buffer);
  }

 private:
  QHash<QUrl, ServedPage> pages_;
};

// Decides every request of every view, whatever the page's own policy says.
class RequestGate final : public QWebEngineUrlRequestInterceptor {
 public:
  RequestGate(const PageStore *pages, QObject *parent) : QWebEngineUrlRequestInterceptor(parent), pages_(pages) {}

  void interceptRequest(QWebEngineUrlRequestInfo &info) override { info.block(!allowed(info)); }

 private:
  bool allowed(const QWebEngineUrlRequestInfo &info) const {
    const QUrl url = info.requestUrl();
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String(WebViewFactory::kPageScheme))
      return info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame && pages_->find(url);
    if (scheme == QLatin1String("data") || scheme == QLatin1String("blob")) return true;
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return false;
    const ServedPage *page = pages_->find(info.firstPartyUrl());
    if (!page || !page->allowRemote) return false;
    switch (info.resourceType()) {
      case QWebEngineUrlRequestInfo::ResourceTypeImage:
      case QWebEngineUrlRequestInfo::ResourceTypeStylesheet:
      case QWebEngineUrlRequestInfo::ResourceTypeFontResource:
        return true;
      default:
        return false;
    }
  }

  const PageStore *pages_;
};

// One off-the-record profile for every view of the process: nothing of a page (cookies,
// cache, storage) reaches the disk or outlives the run, and no cookie is kept at all.
struct Engine {
  QWebEngineProfile *profile = nullptr;
  PageStore *pages = nullptr;
};

Engine &engine() {
  static Engine e;
  static QPointer<QWebEngineProfile> alive;
  if (!alive) {
    auto *profile = new QWebEngineProfile(QCoreApplication::instance());
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile->cookieStore()->setCookieFilter([](const QWebEngineCookieStore::FilterRequest &) { return false; });
    e.pages = new PageStore(profile);
    profile->installUrlSchemeHandler(WebViewFactory::kPageScheme, e.pages);
    profile->setUrlRequestInterceptor(new RequestGate(e.pages, profile));
    e.profile = profile;
    alive = profile;
  }
  return e;
}

void lockDown(QWebEngineSettings *s) {
  using S = QWebEngineSettings;
  // The page's own scripts never run; ours run in their own world, which this does not cover.
  for (S::WebAttribute off :
       {S::JavascriptEnabled, S::JavascriptCanOpenWindows, S::JavascriptCanAccessClipboard, S::JavascriptCanPaste,
        S::LocalStorageEnabled, S::LocalContentCanAccessRemoteUrls, S::LocalContentCanAccessFileUrls,
        S::HyperlinkAuditingEnabled, S::PluginsEnabled, S::DnsPrefetchEnabled, S::PdfViewerEnabled,
        S::NavigateOnDropEnabled, S::FullScreenSupportEnabled, S::ScreenCaptureEnabled, S::AutoLoadIconsForPage,
        S::ErrorPageEnabled, S::FocusOnNavigationEnabled})
    s->setAttribute(off, false);
}

// What the page's posted values reach. Only our own world holds the channel.
class Bridge final : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  std::function<void(const QVariant &)> handler;
  Q_INVOKABLE void post(const QVariant &value) {
    if (handler) handler(value);
  }
};

// window.chrome.webview.postMessage in our world, backed by the web channel. Values posted
// before the channel is up wait for it.
QString bridgeScript() {
  QFile js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString source;
  if (js.open(QIODevice::ReadOnly)) source = QString::fromUtf8(js.readAll());
  source += QStringLiteral(R"JS(
(function() {
  var queue = [], bridge = null;
  window.chrome = { webview: { postMessage: function(v) { if (bridge) bridge.post(v); else queue.push(v); } } };
  new QWebChannel(qt.webChannelTransport, function(channel) {
    bridge = channel.objects.bridge;
    while (queue.length) bridge.post(queue.shift());
  });
})();
)JS");
  return source;
}

class LockedPage final : public QWebEnginePage {
 public:
  LockedPage(QWebEngineProfile *profile, QObject *parent) : QWebEnginePage(profile, parent) {}

  // The one navigation the next load may make.
  QUrl expected;

 protected:
  bool acceptNavigationRequest(const QUrl &url, NavigationType, bool isMainFrame) override {
    // Links are posted by the click hook; anything else (meta refresh, forms, keyboard
    // activation, frames) stays where it is. Each load is let through once.
    if (!isMainFrame || expected.isEmpty() || url != expected) return false;
    expected.clear();
    return true;
  }
  QWebEnginePage *createWindow(WebWindowType) override { return nullptr; }
};

class LockedWebView final : public QWebEngineView, public WebView {
 public:
  explicit LockedWebView(QWidget *parent) : QWebEngineView(parent) {
    Engine &e = engine();
    pages_ = e.pages;
    page_ = new LockedPage(e.profile, this);
    lockDown(page_->settings());
    auto *channel = new QWebChannel(page_);
    bridge_ = new Bridge(page_);
    channel->registerObject(QStringLiteral("bridge"), bridge_);
    page_->setWebChannel(channel, kWorld);
    addScript(QStringLiteral("velun-bridge"), bridgeScript());
    setPage(page_);
    setAcceptDrops(false);
    connect(this, &QWebEngineView::printRequested, this, &LockedWebView::print);
    connect(this, &QWebEngineView::printFinished, this, [this] { printer_.reset(); });
    connect(page_, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo &info) {
      if (info.url() != current_ || !loaded_) return;
      if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) {
        loaded_(true);
      } else if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus) {
        loaded_(false);
      }
    });
  }
  ~LockedWebView() override {
    if (pages_) pages_->remove(current_);
  }

  QWidget *widget() override { return this; }
  void setBackgroundColor(const QColor &color) override { page_->setBackgroundColor(color); }
  void addDocumentCreationScript(const QString &source) override {
    addScript(QStringLiteral("velun-script-%1").arg(++scripts_), source);
  }
  void setMessageHandler(std::function<void(const QVariant &)> handler) override {
    bridge_->handler = std::move(handler);
  }
  void runScript(const QString &source, std::function<void(const QVariant &)> done) override {
    page_->runJavaScript(source, kWorld, [done = std::move(done)](const QVariant &result) {
      if (done) done(result);
    });
  }
  void setLoadHandler(std::function<void(bool ok)> handler) override { loaded_ = std::move(handler); }
  void loadHtml(const QString &html, bool allowRemote) override {
    if (!pages_) return;
    const QUrl previous = current_;
    current_ = pages_->add(ServedPage{html.toUtf8(), allowRemote});
    page_->expected = current_;
    load(current_);
    pages_->remove(previous);
  }

 protected:
  void contextMenuEvent(QContextMenuEvent *event) override {
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(pageAction(QWebEnginePage::Copy));
    menu->addAction(pageAction(QWebEnginePage::SelectAll));
    menu->popup(event->globalPos());
  }

 private:
  void addScript(const QString &name, const QString &source) {
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(kWorld);
    script.setRunsOnSubFrames(false);
    page_->scripts().insert(script);
  }

  // window.print(): the print dialog, without blocking the event loop.
  void print() {
    if (printer_) return;
    printer_ = std::make_unique<QPrinter>(QPrinter::HighResolution);
    auto *dialog = new QPrintDialog(printer_.get(), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::finished, this, [this](int result) {
      if (result == QDialog::Accepted) {
        QWebEngineView::print(printer_.get());  // printFinished releases the printer
      } else {
        printer_.reset();
      }
    });
    dialog->open();
  }

  QPointer<PageStore> pages_;
  LockedPage *page_ = nullptr;
  Bridge *bridge_ = nullptr;
  QUrl current_;
  std::function<void(bool)> loaded_;
  int scripts_ = 0;
  std::unique_ptr<QPrinter> printer_;
};

class QtWebViewFactory final : public WebViewFactory {
 public:
  WebView *createWebView(QWidget *parent) override { return new LockedWebView(parent); }
  void warmUp() override { engine(); }
};

}  // namespace

std::unique_ptr<WebViewFactory> makeWebViewFactory() { return std::make_unique<QtWebViewFactory>(); }

void registerWebView(PluginRegistrar *registrar) {
  if (registrar) registrar->addPlugin(makeWebViewFactory());
}

}  // namespace platform::plugins

#include "web_view_qt.moc"
