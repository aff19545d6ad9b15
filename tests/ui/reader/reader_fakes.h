#pragma once
// Stand-ins for the reader's outside services: a web view that records what it was asked to
// show and run, a URL opener and file dialogs that record their calls and answer as told.
#include "platform/plugins/file_dialogs.h"
#include "platform/plugins/url_opener.h"
#include "platform/plugins/web_view.h"

#include <QStringList>
#include <QTimer>
#include <QWidget>

namespace readerfakes {

class FakeWebView final : public QWidget, public platform::plugins::WebView {
 public:
  using QWidget::QWidget;
  struct Load {
    QString html;
    bool allowRemote = false;
  };
  QList<Load> loads;
  QStringList documentScripts;
  QStringList scripts;
  QColor background;
  std::function<void(const QVariant &)> handler;
  std::function<void(bool)> loaded;
  bool holdLoads = false;  // loads finish only through finishLoad()

  QWidget *widget() override { return this; }
  void setBackgroundColor(const QColor &color) override { background = color; }
  void addDocumentCreationScript(const QString &source) override { documentScripts << source; }
  void setMessageHandler(std::function<void(const QVariant &)> h) override { handler = std::move(h); }
  void runScript(const QString &source, std::function<void(const QVariant &)> done) override {
    scripts << source;
    if (done) done(QVariant());
  }
  void loadHtml(const QString &html, bool allowRemote) override {
    loads.append({html, allowRemote});
    // Like the real view: only the latest load reports.
    const qsizetype n = loads.size();
    if (!holdLoads) QTimer::singleShot(0, this, [this, n] {
      if (loads.size() == n) finishLoad();
    });
  }
  void setLoadHandler(std::function<void(bool)> h) override { loaded = std::move(h); }
  void finishLoad() {
    if (loaded) loaded(true);
  }
  // What the page's hook would post.
  void post(const QVariant &value) {
    if (handler) handler(value);
  }
};

class FakeWebViews final : public platform::plugins::WebViewFactory {
 public:
  QList<FakeWebView *> made;
  platform::plugins::WebView *createWebView(QWidget *parent) override {
    auto *v = new FakeWebView(parent);
    made << v;
    return v;
  }
  FakeWebView *last() const { return made.isEmpty() ? nullptr : made.last(); }
};

class FakeUrlOpener final : public platform::plugins::UrlOpener {
 public:
  QStringList opened;
  bool openUrl(const QString &url) override {
    opened << url;
    return true;
  }
};

class FakeFileDialogs final : public platform::plugins::FileDialogs {
 public:
  std::optional<QString> saveAnswer;
  std::optional<QString> folderAnswer;
  QStringList calls;  // "save <title> <suggested>", "folder <title>"

  QCoro::Task<std::optional<QString>> openFile(QString, QList<platform::plugins::FileFilter>) override {
    co_return std::nullopt;
  }
  QCoro::Task<QStringList> openFiles(QString, QList<platform::plugins::FileFilter>) override { co_return {}; }
  QCoro::Task<std::optional<QString>> chooseFolder(QString title) override {
    calls << QStringLiteral("folder ") + title;
    co_return folderAnswer;
  }
  QCoro::Task<std::optional<QString>> saveFile(QString title, QString suggestedName) override {
    calls << QStringLiteral("save ") + title + QLatin1Char(' ') + suggestedName;
    co_return saveAnswer;
  }
};

}  // namespace readerfakes
