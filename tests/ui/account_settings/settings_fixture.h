#pragma once
// What the account settings tests share: a stored account, a window with the dialog open on it,
// and services that record what the dialog asks of the hub.
#include "app/mail/account.h"
#include "app/ui/account_settings.h"
#include "app/ui/common/overlay.h"
#include "app/ui/pick_image.h"
#include "platform/mail/net/signal_wait.h"
#include "platform/plugins/file_dialogs.h"
#include "tests/ui/reader/reader_fakes.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <memory>
#include <optional>

namespace settingstest {

inline void settle(int rounds = 20) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents();
}

// An account as another device or an older file may have it, appended to the store.
inline velun::AccountPtr storedAccount(const QString &protocol = QStringLiteral("imap")) {
  auto a = std::make_shared<velun::Account>();
  a->id = QStringLiteral("acc1");
  a->email = QStringLiteral("ann@example.org");
  a->name = QStringLiteral("Ann Example");
  a->label = QStringLiteral("Work");
  a->protocol = protocol;
  a->incoming = {QStringLiteral("imap.example.org"), 993, QStringLiteral("ssl")};
  a->outgoing = {QStringLiteral("smtp.example.org"), 587, QStringLiteral("starttls")};
  a->login = QStringLiteral("ann");
  a->secret = QStringLiteral("dp:stored");
  a->color = 0xFF7C4DFF;
  a->signature = QString();
  velun::AccountStore::instance().append(a);
  return a;
}

// Records the hub's test and reconnections; a held test waits for release().
class FakeServices : public QObject {
  Q_OBJECT
 public:
  std::optional<QString> testAnswer;
  bool holdTest = false;
  QList<velun::Account> tested;  // as they were when tested
  QList<velun::Account> reconnected;

  void release() { Q_EMIT released(); }
  velun::ui::AccountSettingsServices services(platform::plugins::WebViewFactory *webViews = nullptr);

 Q_SIGNALS:
  void released();
};

inline QCoro::Task<std::optional<QString>> fakeTest(QPointer<FakeServices> f, velun::AccountPtr account) {
  f->tested << *account;
  const std::optional<QString> answer = f->testAnswer;
  if (f->holdTest) co_await platform::mail::signalWait(f.data(), &FakeServices::released);
  co_return answer;
}

inline QCoro::Task<void> fakeReconnect(QPointer<FakeServices> f, velun::AccountPtr account) {
  if (f) f->reconnected << *account;
  co_return;
}

inline velun::ui::AccountSettingsServices FakeServices::services(platform::plugins::WebViewFactory *webViews) {
  QPointer<FakeServices> self(this);
  velun::ui::AccountSettingsServices s;
  s.test = [self](velun::AccountPtr a) { return fakeTest(self, std::move(a)); };
  s.reconnect = [self](velun::AccountPtr a) { return fakeReconnect(self, std::move(a)); };
  s.webViews = webViews;
  return s;
}

// The picture dialog: answers with `answer`.
class FakePictures final : public platform::plugins::FileDialogs {
 public:
  std::optional<QString> answer;
  QCoro::Task<std::optional<QString>> openFile(QString, QList<platform::plugins::FileFilter>) override {
    const std::optional<QString> copy = answer;  // g++ 12 would move the member out
    co_return copy;
  }
  QCoro::Task<QStringList> openFiles(QString, QList<platform::plugins::FileFilter>) override { co_return {}; }
  QCoro::Task<std::optional<QString>> chooseFolder(QString) override { co_return std::nullopt; }
  QCoro::Task<std::optional<QString>> saveFile(QString, QString) override { co_return std::nullopt; }
};

inline QCoro::Task<void> awaitClose(QPointer<velun::ui::Overlay> dialog, std::shared_ptr<bool> closed) {
  co_await velun::ui::runOverlay(dialog);
  *closed = true;
}

// A window with the dialog open on it.
struct OpenDialog {
  std::unique_ptr<QWidget> host;
  QPointer<velun::ui::AccountSettingsDialog> dialog;
  std::shared_ptr<bool> closed = std::make_shared<bool>(false);

  void open(velun::AccountPtr account, velun::ui::AccountSettingsServices services) {
    host = std::make_unique<QWidget>();
    host->resize(1200, 860);
    host->show();
    host->activateWindow();
    QVERIFY(QTest::qWaitForWindowExposed(host.get()));
    dialog = new velun::ui::AccountSettingsDialog(host.get(), std::move(account), velun::AccountStore::instance(),
                                                  std::move(services));
    [[maybe_unused]] QCoro::Task<void> waiting = awaitClose(dialog.data(), closed);
    settle();
  }

  template <typename T = QWidget>
  T *find(const QString &name) const {
    return dialog ? dialog->findChild<T *>(name) : nullptr;
  }
  QLineEdit *field(const QString &name) const { return find<QLineEdit>(name); }
  void click(const QString &name) const {
    auto *b = find<QAbstractButton>(name);
    QVERIFY2(b, qPrintable(name));
    QVERIFY2(b->isVisible() && b->isEnabled(), qPrintable(name));
    QTest::mouseClick(b, Qt::LeftButton);
  }
  // Shows the tab first, so that its fields take clicks and keys.
  void type(const QString &name, const QString &text) const {
    QLineEdit *e = field(name);
    QVERIFY2(e, qPrintable(name));
    e->selectAll();
    e->del();
    QTest::keyClicks(e, text);
  }
  void save() const {
    click(QStringLiteral("settingsSave"));
    QTRY_VERIFY(*closed);
  }
};

}  // namespace settingstest
