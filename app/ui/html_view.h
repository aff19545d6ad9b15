#pragma once
// One HTML page in the embedded web view, and the links clicked in it. The page never follows a
// link itself: a hook that runs before the page's own content, in a script world the page cannot
// reach, posts each clicked link's address instead.
#include <QColor>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <QCoro/QCoroTask>
#include <functional>

namespace platform::plugins {
class WebView;
class WebViewFactory;
}  // namespace platform::plugins

namespace velun::ui {

class HtmlView : public QWidget {
  Q_OBJECT

 public:
  // Runs a script in the current page of this view (in the hook's world, whatever the page's
  // policy); completes when it has run, with its result.
  using RunScript = std::function<QCoro::Task<QVariant>(QString script)>;

  // Without a web view (factory null) the view stays an empty box. The web view itself is made
  // with the first page: the web engine starts only once something is shown.
  HtmlView(platform::plugins::WebViewFactory *factory, QWidget *parent = nullptr);
  ~HtmlView() override;

  // Loads the page unless it is the one shown already (its scroll position then stays).
  // allowRemote: the page may fetch remote images, styles and fonts.
  void setPage(const QString &html, bool allowRemote);
  const QString &html() const { return html_; }
  // Makes the web view now, with an empty page, so that the first page shows without waiting
  // for the web engine to start.
  void prepare();
  // The colour the page lies on, painted by the web view itself (white until set). Always
  // opaque: the web engine draws a translucent view above every other widget of the window,
  // dialogs and toasts included, and undimmed by their barrier.
  void setBackdrop(const QColor &color);
  // Called with the address of each clicked link.
  void setOnLink(std::function<void(QString)> onLink) { onLink_ = std::move(onLink); }
  // Called once, when the web view is made, with the function that runs scripts in it.
  void setOnReady(std::function<void(RunScript)> onReady);
  // Pages can be shown: a web view exists or can be made.
  bool ready() const { return ready_; }
  // The page of the latest setPage is still loading (what the view shows is an older page).
  bool pagePending() const { return pending_; }

 Q_SIGNALS:
  // The page of the latest setPage has loaded (or failed to).
  void pageLoaded();

 public:

  // The click hook, as registered in every new document.
  static QString linkHook();

 private:
  void _initWindows();
  void onMessage(const QVariant &value);

  platform::plugins::WebViewFactory *factory_;
  platform::plugins::WebView *web_ = nullptr;
  QPointer<QWidget> webWidget_;
  QColor backdrop_ = Qt::white;
  QString html_;
  bool allowRemote_ = false;
  bool loaded_ = false;
  bool ready_ = false;
  bool pending_ = false;
  std::function<void(QString)> onLink_;
  std::function<void(RunScript)> onReady_;
};

}  // namespace velun::ui
