// The program on a full disk: the data folder is a 64 KiB tmpfs of this process's own, filled up
// before the user acts. Every save the user asked for either reaches the disk or says it did
// not; the files keep their last good state, and a restart finds it.
#include "app/mail/scheduler.h"
#include "app/mail_app.h"
#include "app/settings.h"
#include "app/ui/account_settings.h"
#include "app/ui/common/chip.h"
#include "app/ui/common/overlay.h"
#include "app/ui/composer/composer_send.h"
#include "app/ui/shell.h"
#include "app/ui/title_bar.h"
#include "app/ui/toast.h"
#include "platform/mail/mime/mime_message.h"
#include "platform/os/files.h"
#include "tests/support/small_disk.h"
#include "tests/support/test_support.h"
#include "tests/ui/shell/fake_window_ops.h"
#include "tests/unit/hub_fake/hub_fixture.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QCoro/QCoroTask>

using namespace velun;
using namespace velun::ui;
using namespace hubfake;

namespace {

const QDateTime kNow(QDate(2026, 12, 15), QTime(12, 0));

void settle(int rounds = 30) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents();
}

QByteArray fileOf(const QString &path) { return testsupport::readFile(path); }

QByteArray message(const QString &subject) {
  return "From: a@example.org\r\nTo: bob@example.org\r\nSubject: " + subject.toUtf8() +
         "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello\r\n";
}

QCoro::Task<QString> errorOf(QCoro::Task<void> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception &e) {
    co_return QString::fromUtf8(e.what());
  }
  co_return QString();
}

QCoro::Task<void> countSend(int *sent, AccountPtr, platform::mail::MimeMessagePtr) {
  ++*sent;
  co_return;
}

QCoro::Task<void> noReconnect(int *calls, AccountPtr) {
  ++*calls;
  co_return;
}

}  // namespace

class TstFullDisk : public QObject {
  Q_OBJECT

  std::unique_ptr<testsupport::SmallDisk> disk;
  std::shared_ptr<FakeMailServer> server;
  MailHub *hub = nullptr;
  std::unique_ptr<ShellState> state;
  std::unique_ptr<MailApp> app;

  void makeApp() {
    state = std::make_unique<ShellState>(*hub, AccountStore::instance());
    app = std::make_unique<MailApp>(std::nullopt, std::make_unique<FakeWindowOps>(), state.get());
    app->resize(1440, 880);
    app->show();
    QVERIFY(QTest::qWaitForWindowExposed(app.get()));
    settle();
  }

  QString toastText() const {
    Toast *t = state ? state->currentToast() : nullptr;
    return t ? t->text() : QString();
  }

 private Q_SLOTS:
  void init() {
    if (!testsupport::privateMounts()) QSKIP("a private tmpfs needs root");
    disk = std::make_unique<testsupport::SmallDisk>(qEnvironmentVariable("APPDATA"), 64 * 1024);
    QVERIFY(disk->mounted());
    server = std::make_shared<FakeMailServer>();
    hub = &freshHub(kNow, [this](const MailAccount &, const ClientOptions &) { return server; });
    QCoro::waitFor(Settings::instance().flush());
  }

  void cleanup() {
    app.reset();
    state.reset();
    settle();
    Scheduler::resetForTesting();
    resetMailState();
    platform::os::finishFileJobs(5000);
    disk.reset();
  }

  // The theme switched from the title bar: the file keeps the old theme, a toast says the
  // setting was not saved, and a restart comes back in the old theme.
  void themeSwitchOnAFullDisk() {
    addFakeAccount(QStringLiteral("a"));
    Settings::instance().update({.dark = true});
    QCoro::waitFor(Settings::instance().flush());
    const QString file = Settings::instance().file();
    const QByteArray before = fileOf(file);
    QVERIFY(before.contains("\"dark\":true"));
    QVERIFY(disk->fill());

    makeApp();
    QTest::mouseClick(app->shell()->titleBar()->darkChip(), Qt::LeftButton);
    QVERIFY(!Settings::instance().dark());
    QTRY_COMPARE(toastText(), QStringLiteral("Setting not saved: the disk is full or read-only."));
    QVERIFY(Settings::instance().unsaved());
    QCOMPARE(fileOf(file), before);

    app.reset();
    state.reset();
    Settings::resetForTesting();
    QCoro::waitFor(Settings::instance().load());
    QVERIFY(Settings::instance().dark());

    // With room again, the next change writes.
    disk->makeRoom();
    Settings::instance().update({.dark = false});
    QCoro::waitFor(Settings::instance().flush());
    QVERIFY(!Settings::instance().unsaved());
    QVERIFY(fileOf(file).contains("\"dark\":false"));
  }

  // An account's short name saved from its settings: the file and the account stay as they
  // were (the hub is not reconnected on values a restart would lose), the dialog stays open
  // with the edit and says why; Save works once there is room.
  void accountLabelOnAFullDisk() {
    const AccountPtr account = addFakeAccount(QStringLiteral("a"));
    account->label = QStringLiteral("Work");
    QVERIFY(QCoro::waitFor(AccountStore::instance().save()));
    const QString file = AccountStore::instance().file();
    const QByteArray before = fileOf(file);
    QVERIFY(disk->fill());

    QWidget host;
    host.resize(1200, 860);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    int reconnects = 0;
    AccountSettingsServices services;
    services.test = [](AccountPtr) -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
    services.reconnect = [&reconnects](AccountPtr a) { return noReconnect(&reconnects, std::move(a)); };
    QPointer<AccountSettingsDialog> dialog =
        new AccountSettingsDialog(&host, account, AccountStore::instance(), std::move(services));
    dialog->open();
    settle();
    auto *label = dialog->findChild<QLineEdit *>(QStringLiteral("settingsLabel"));
    QVERIFY(label);
    label->setText(QStringLiteral("Perso"));
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("settingsSave")), Qt::LeftButton);
    QTRY_VERIFY(!dialog || dialog->finished() || dialog->saveError());
    QVERIFY2(dialog && !dialog->finished(), "the dialog closed as if it had saved");
    QCOMPARE(*dialog->saveError(), QStringLiteral("Nothing was saved: the disk is full or read-only. Your changes "
                                                  "stay here: try Save again."));
    QCOMPARE(account->label, QStringLiteral("Work"));
    QCOMPARE(label->text(), QStringLiteral("Perso"));
    QCOMPARE(reconnects, 0);
    QCOMPARE(fileOf(file), before);

    disk->makeRoom();
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("settingsSave")), Qt::LeftButton);
    QTRY_VERIFY(!dialog || dialog->finished());
    QCOMPARE(account->label, QStringLiteral("Perso"));
    QCOMPARE(reconnects, 1);
    AccountStore::resetForTesting();
    QCoro::waitFor(AccountStore::instance().load());
    QCOMPARE(AccountStore::instance().byId(QStringLiteral("a"))->label, QStringLiteral("Perso"));
  }

  // A message scheduled on a full disk is refused with the reason and offered back; the queue
  // keeps what it held. A queued message sent while the queue cannot be rewritten is not sent
  // again at every examination.
  void scheduledMailOnAFullDisk() {
    const AccountPtr account = addFakeAccount(QStringLiteral("a"));
    int sent = 0;
    Scheduler &scheduler = Scheduler::instance();
    scheduler.timing().now = [] { return kNow; };
    scheduler.setSender([&sent](AccountPtr a, platform::mail::MimeMessagePtr m) {
      return countSend(&sent, std::move(a), std::move(m));
    });
    const auto queued = platform::mail::MimeMessage::parse(message(QStringLiteral("Queued")));
    QVERIFY(QCoro::waitFor(errorOf(scheduler.add(account, queued, kNow.addSecs(-60)))).isEmpty());
    const QString file = scheduler._file();
    const QByteArray before = fileOf(file);
    QVERIFY(disk->fill());

    QStringList toasts;
    OutgoingSend send;
    send.from = account;
    send.built = platform::mail::MimeMessage::parse(message(QStringLiteral("Later")));
    send.toast = [&toasts](QString text, ToastOptions options) {
      toasts << text + (options.action ? QStringLiteral(" [") + options.actionLabel.value_or(QString()) + "]" : "");
    };
    startScheduled(send, kNow.addDays(1));
    QTRY_COMPARE(toasts, QStringList{QStringLiteral("Scheduling failed: the disk is full or read-only. [Reopen]")});
    QCOMPARE(fileOf(file), before);

    QCoro::waitFor(scheduler._tick());
    QCOMPARE(sent, 1);
    QCOMPARE(fileOf(file), before);  // could not be rewritten
    QCoro::waitFor(scheduler._tick());
    QCOMPARE(sent, 1);

    disk->makeRoom();
    QCoro::waitFor(scheduler._tick());
    QCOMPARE(sent, 1);
    QCOMPARE(fileOf(file), QByteArray("[]"));
  }
};

int main(int argc, char **argv) {
  testsupport::enterPrivateMountNamespace();  // before Qt starts a thread
  QApplication app(argc, argv);
  TstFullDisk t;
  return QTest::qExec(&t, argc, argv);
}
#include "tst_full_disk.moc"
