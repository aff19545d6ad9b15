#pragma once
// Stand-ins for the reader's outside services: a web view that records what it was asked to
// show and run, a URL opener and file dialogs that record their calls and answer as told; and
// loaded messages made from their bytes, for tests without a server.
#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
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
  bool refuse = false;  // as when no handler can be started
  bool openUrl(const QString &url) override {
    opened << url;
    return !refuse;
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

// A message as the reader has it once loaded whole; each one is another message.
inline velun::MsgPtr loadedMsg(const QByteArray &raw) {
  auto account = std::make_shared<velun::Account>();
  account->id = QStringLiteral("local");
  auto box = std::make_shared<platform::mail::MailboxRecord>();
  box->path = box->name = QStringLiteral("INBOX");
  auto mime = platform::mail::MimeMessage::parse(raw);
  static quint32 uid = 0;
  mime->meta().uid = ++uid;
  auto m = std::make_shared<velun::Msg>(account, box, std::move(mime));
  m->full = true;
  return m;
}

// A mail with one attachment part per (file name, media type, content).
struct Attached {
  QByteArray name;
  QByteArray type;
  QByteArray content;
};
inline QByteArray mailWith(const QByteArray &subject, const QList<Attached> &files,
                           const QByteArray &date = "Thu, 05 Mar 2026 09:07:00 +0000") {
  QByteArray raw = "From: Alice Martin <alice@example.net>\r\nTo: Test <test@example.org>\r\nSubject: " + subject +
                   "\r\nDate: " + date +
                   "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                   "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBonjour,\r\n";
  for (const Attached &f : files) {
    raw += "--b1\r\nContent-Type: " + f.type + "\r\nContent-Disposition: attachment; filename=\"" + f.name +
           "\"; size=" + QByteArray::number(f.content.size()) + "\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    const QByteArray encoded = f.content.toBase64();
    for (qsizetype at = 0; at < encoded.size(); at += 76) raw += encoded.mid(at, 76) + "\r\n";
  }
  return raw + "--b1--\r\n";
}

}  // namespace readerfakes
