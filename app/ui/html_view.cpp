#include "app/ui/html_view.h"

#include "platform/mail/net/signal_wait.h"
#include "platform/plugins/web_view.h"

#include <QVBoxLayout>
#include <chrono>

namespace velun::ui {

namespace {

using namespace std::chrono_literals;

// Settles once with a script's result; dies with the waiting coroutine, so a late result
// finds nobody.
class ScriptGate : public QObject {
  Q_OBJECT
 public:
  QVariant result;
  void settle(const QVariant &value) {
    result = value;
    Q_EMIT done();
  }
 Q_SIGNALS:
  void done();
};

QCoro::Task<QVariant> runScriptIn(QPointer<QWidget> widget, platform::plugins::WebView *web, QString script) {
  if (!widget) co_return QVariant();
  ScriptGate gate;
  QPointer<ScriptGate> waiting(&gate);
  web->runScript(script, [waiting](const QVariant &value) {
    if (waiting) waiting->settle(value);
  });
  // A view that goes away never answers.
  const bool answered = co_await platform::mail::signalWait(&gate, &ScriptGate::done, 30s);
  co_return answered ? gate.result : QVariant();
}

}  // namespace

QString HtmlView::linkHook() {
  QString hook = QStringLiteral(
      "document.addEventListener('click', function(e) {\n"
      "  var a = e.target.closest('a');\n"
      "  if (a && a.href) { e.preventDefault(); VELUN_LINK(a.href); }\n"
      "}, true);\n");
  hook.replace(QStringLiteral("VELUN_LINK(a.href)"), QStringLiteral("window.chrome.webview.postMessage({link: a.href})"));
  return hook;
}

HtmlView::HtmlView(platform::plugins::WebViewFactory *factory, QWidget *parent)
    : QWidget(parent), factory_(factory), ready_(factory != nullptr) {
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
}

HtmlView::~HtmlView() {
  // The web view goes with this widget's children, after this object's own members.
  if (web_ && webWidget_) {
    web_->setLoadHandler({});
    web_->setMessageHandler({});
  }
}

void HtmlView::_initWindows() {
  // Without the web view runtime the view stays an empty box, without a message.
  web_ = factory_ ? factory_->createWebView(this) : nullptr;
  if (!web_) {
    ready_ = false;
    return;
  }
  webWidget_ = web_->widget();
  web_->setBackgroundColor(backdrop_);
  web_->addDocumentCreationScript(linkHook());
  web_->setMessageHandler([this](const QVariant &value) { onMessage(value); });
  web_->setLoadHandler([this](bool) {
    if (!pending_) return;
    pending_ = false;
    Q_EMIT pageLoaded();
  });
  layout()->addWidget(webWidget_);
  if (onReady_) setOnReady(onReady_);
}

void HtmlView::setOnReady(std::function<void(RunScript)> onReady) {
  onReady_ = std::move(onReady);
  if (!web_ || !onReady_) return;
  QPointer<QWidget> widget = webWidget_;
  platform::plugins::WebView *web = web_;
  onReady_([widget, web](QString script) { return runScriptIn(widget, web, std::move(script)); });
}

void HtmlView::setBackdrop(const QColor &color) {
  QColor opaque = color;
  opaque.setAlpha(255);
  if (opaque == backdrop_) return;
  backdrop_ = opaque;
  if (web_) web_->setBackgroundColor(backdrop_);
}

void HtmlView::prepare() {
  if (web_ || !ready_) return;
  _initWindows();
  if (web_ && !loaded_) web_->loadHtml(QString(), false);
}

void HtmlView::setPage(const QString &html, bool allowRemote) {
  if (loaded_ && html == html_ && allowRemote == allowRemote_) return;
  html_ = html;
  allowRemote_ = allowRemote;
  if (!web_ && ready_) _initWindows();
  if (!web_ || !webWidget_) return;
  pending_ = true;
  web_->loadHtml(html_, allowRemote_);
  loaded_ = true;
}

void HtmlView::onMessage(const QVariant &value) {
  // Only our hook's posts arrive here; anything but {link: "<text>"} is ignored all the same.
  if (value.typeId() != QMetaType::QVariantMap) return;
  const QVariant link = value.toMap().value(QStringLiteral("link"));
  if (link.typeId() != QMetaType::QString) return;
  if (onLink_) onLink_(link.toString());
}

}  // namespace velun::ui

#include "html_view.moc"
