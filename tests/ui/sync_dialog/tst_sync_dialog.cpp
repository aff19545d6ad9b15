// The sync-with-phone dialog over a real session: the painted QR code against libqrencode's own
// matrix of the same text, the countdown on a driven clock, the outcome of a real exchange with
// a simulated phone on loopback, closing, starting late or failing, and the firewall command
// through a stand-in "powershell" on the PATH.
#include "app/mail/secret.h"
#include "app/settings.h"
#include "app/ui/shell_state.h"
#include "app/ui/sync_dialog.h"
#include "platform/mail/net/signal_wait.h"
#include "platform/os/files.h"
#include "tests/integration/sync/fake_phone.h"
#include "tests/support/test_support.h"
#include "tests/unit/hub_fake/hub_fixture.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTcpSocket>
#include <QCoro/QCoroTask>
#include <QTest>
#include <qrencode.h>

using namespace velun;
using namespace velun::ui;
using namespace std::chrono_literals;
using fakephone::json;

namespace {

// Fixed instant for the hub and the driven clock that runs each dialog's countdown.
const QDateTime kNow(QDate(2026, 12, 15), QTime(12, 0));

// Signal-only object that holds back a server start until go is emitted.
class StartGate : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void go();
};

// A session that starts only once the gate opens; its port is told once it listens.
QCoro::Task<std::unique_ptr<SyncServer>> startWhenReleased(QPointer<StartGate> gate, std::shared_ptr<quint16> port) {
  // Suspends here until the test emits go.
  co_await platform::mail::signalWait(gate.data(), &StartGate::go);
  std::unique_ptr<SyncServer> server = co_await SyncServer::start();
  *port = server->port();
  co_return server;
}

// When the flag is set the start throws, and its message is the text the dialog's error view is
// expected to show.
QCoro::Task<std::unique_ptr<SyncServer>> startOrFail(std::shared_ptr<bool> fail) {
  if (*fail) throw std::runtime_error("the sync server cannot listen: no free port");
  std::unique_ptr<SyncServer> server = co_await SyncServer::start();
  co_return server;
}

// Whether anything still listens on the port.
bool accepts(quint16 port) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  // False when the connection is refused or has not been made within two seconds.
  return socket.waitForConnected(2000);
}

// One account as the phone sends it; only the incoming security varies, the outgoing side is
// always ssl on 465.
json phoneAccount(const char *email, const char *security = "ssl") {
  json a;
  a["email"] = email;
  a["name"] = "From the phone";
  a["protocol"] = "imap";
  a["incoming"] = fakephone::server("imap.phone.example", 993, security);
  a["outgoing"] = fakephone::server("smtp.phone.example", 465, "ssl");
  a["login"] = email;
  a["password"] = "from-phone";
  return a;
}

QString labelText(QWidget *root, const char *name) {
  auto *label = root->findChild<QLabel *>(QLatin1String(name));
  // A missing label yields "<no name>", so a comparison fails with a readable value instead of a
  // null dereference.
  return label ? label->text() : QStringLiteral("<no %1>").arg(QLatin1String(name));
}

}  // namespace

// Each test opens a dialog over a fresh host window, hub and clock made in init and removed in
// cleanup.
class TstSyncDialog : public QObject {
  Q_OBJECT

  std::unique_ptr<QWidget> host_;
  std::unique_ptr<ManualClock> clock_;
  QString fakeBin_, fakeState_;
  // PATH as found at start, put back after each change.
  QByteArray path_;

  QPointer<SyncDialog> openDialog(SyncDialogOptions options = {}) {
    // Parented to the host window, so it goes with it; the QPointer turns null once the dialog
    // deletes itself.
    QPointer<SyncDialog> dialog = new SyncDialog(host_.get(), *clock_, std::move(options));
    dialog->open();
    return dialog;
  }

  AccountPtr addAccount(const QString &email) {
    auto a = std::make_shared<Account>();
    a->id = Account::newId();
    a->email = email;
    a->incoming = {QStringLiteral("imap.home.example"), 993, QStringLiteral("ssl")};
    a->outgoing = {QStringLiteral("smtp.home.example"), 465, QStringLiteral("ssl")};
    a->login = email;
    // The secret is protected with the key read from the keyring in initTestCase.
    a->secret = protectSecret(QStringLiteral("desk-pass"));
    // Blocks until the store has taken the account, so the dialog sees it.
    QCoro::waitFor(AccountStore::instance().add(a));
    return a;
  }

  // The stand-in "powershell" writes its arguments, one a line, and exits with the code asked.
  void setPowershellExit(int code) {
    // The script reads this file with cat and exits with its number.
    QFile f(fakeState_ + QStringLiteral("/exit"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::number(code));
  }
  QStringList powershellArguments() {
    const QByteArray all = testsupport::readFile(fakeState_ + QStringLiteral("/args"));
    // One argument a line; SkipEmptyParts drops the empty piece after the final newline.
    return QString::fromUtf8(all).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }

 private Q_SLOTS:
  void initTestCase() {
    // protectSecret takes the key in memory: read it from the keyring first.
    QVERIFY(!QCoro::waitFor(velun::prepareProtection()));
    // The script and its state files go into the private folders that run is expected to provide.
    if (qEnvironmentVariableIsEmpty("VELUN_TEST_TMP")) QSKIP("needs the private folders of run-isolated.sh");
    fakeBin_ = testsupport::makeTempDir(QStringLiteral("bin"));
    fakeState_ = testsupport::makeTempDir(QStringLiteral("ps"));
    QFile script(fakeBin_ + QStringLiteral("/powershell"));
    QVERIFY(script.open(QIODevice::WriteOnly));
    // printf writes each argument on its own line into args, then the script exits with the code
    // read from exit; both paths are written inside single quotes.
    script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + fakeState_.toUtf8() + "/args'\nexit $(cat '" +
                 fakeState_.toUtf8() + "/exit')\n");
    script.close();
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    path_ = qgetenv("PATH");
    qputenv("PATH", fakeBin_.toUtf8() + ':' + path_);
  }

  void init() {
    // Every account gets a new fake server of its own.
    hubfake::freshHub(kNow, [](const auto &, const auto &) {
      return std::make_shared<hubfake::FakeMailServer>();
    });
    // Empty limits put the sync server back to its defaults between tests.
    SyncServer::setLimitsForTesting({});
    clock_ = std::make_unique<ManualClock>(kNow);
    host_ = std::make_unique<QWidget>();
    host_->resize(1100, 800);
    host_->show();
    QVERIFY(QTest::qWaitForWindowExposed(host_.get()));
    // Removes the previous test's arguments, so each test reads only its own.
    QFile::remove(fakeState_ + QStringLiteral("/args"));
  }

  void cleanup() {
    host_.reset();
    // Dialogs are constructed with a reference to the clock, so pending deleteLater calls are run
    // before the clock is destroyed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    clock_.reset();
    // Waits for the account file writes started by the test, so the next test starts from a
    // settled store.
    QCoro::waitFor(platform::os::waitForWrites(AccountStore::instance().file()));
  }

  void qrCodeIsTheSessionsText() {
    QPointer<SyncDialog> dialog = openDialog();
    QCOMPARE(dialog->view(), SyncDialog::View::Qr);
    auto *qr = dialog->findChild<QrCode *>(QStringLiteral("syncQr"));
    QVERIFY(qr && qr->isVisible());
    QCOMPARE(qr->size(), QSize(260, 260));
    QCOMPARE(qr->accessibleName(), QStringLiteral("qr code"));

    const QByteArray text = dialog->server()->url().toUtf8();
    // Version 0 lets libqrencode pick the smallest version that fits; level H, 8-bit mode and case
    // sensitivity must match what the dialog encodes for the matrices to agree.
    QRcode *code = QRcode_encodeString(text.constData(), 0, QR_ECLEVEL_H, QR_MODE_8, 1);
    QVERIFY(code);
    const int n = code->width;
    // libqrencode stores one byte per module, row by row, with bit 0 set for a dark module.
    auto expected = [&](int x, int y) { return (code->data[y * n + x] & 1) != 0; };
    QCOMPARE(qr->modulesPerSide(), n);
    int differ = 0;
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) differ += qr->dark(x, y) != expected(x, y);
    QCOMPARE(differ, 0);

    // What is painted: every data module outside the logo, at its centre, and the finder
    // patterns' middle rows (their corners are round by design).
    QImage image(qr->size(), QImage::Format_ARGB32);
    // White background, so any pixel the widget leaves unpainted reads as light.
    image.fill(Qt::white);
    qr->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    // A pixel counts as ink when its gray value is below 128.
    auto inkAt = [&](QPointF at) { return qGray(image.pixel(at.toPoint())) < 128; };
    // The logo rectangle grows by 3 px on each side, so modules only partly under it are skipped
    // too.
    const QRectF logo = qr->logoRect().adjusted(-3, -3, 3, 3);
    int compared = 0;
    differ = 0;
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const QRectF r = qr->moduleRect(x, y);
        if (qr->inFinder(x, y) || r.intersects(logo)) continue;
        ++compared;
        differ += inkAt(r.center()) != expected(x, y);
      }
    QCOMPARE(differ, 0);
    // At least 80% of all modules must have been compared; with n = 33 that is more than 871 of
    // 1089, so the skipped finders and logo cannot cover much.
    QVERIFY2(compared > n * n * 8 / 10, qPrintable(QString::number(compared)));
    // The three finder patterns are 7 by 7 at the top-left, top-right and bottom-left corners; row
    // 3 is their middle row.
    for (const QPoint corner : {QPoint(0, 0), QPoint(n - 7, 0), QPoint(0, n - 7)})
      for (int i = 0; i < 7; ++i) {
        const int x = corner.x() + i, y = corner.y() + 3;
        QVERIFY2(inkAt(qr->moduleRect(x, y).center()) == expected(x, y), qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
      }
    // Six pixels below the logo's top edge at its horizontal centre the logo must be red.
    const QRgb logoTop = image.pixel(int(qr->logoRect().center().x()), int(qr->logoRect().top()) + 6);
    QVERIFY2(qRed(logoTop) > 150 && qGreen(logoTop) < 100, qPrintable(QColor(logoTop).name()));
    QRcode_free(code);
  }

  void countdownEndsInTheExpiredView() {
    QPointer<SyncDialog> dialog = openDialog();
    const quint16 port = dialog->server()->port();
    // A new session starts with 120 seconds.
    QCOMPARE(labelText(dialog, "syncCountdown"), QStringLiteral("Valid for 120 s · single use"));
    clock_->advance(1s);
    QCOMPARE(labelText(dialog, "syncCountdown"), QStringLiteral("Valid for 119 s · single use"));
    // 1 + 118 = 119 seconds gone, leaving 1.
    clock_->advance(118s);
    QCOMPARE(labelText(dialog, "syncCountdown"), QStringLiteral("Valid for 1 s · single use"));
    QCOMPARE(dialog->view(), SyncDialog::View::Qr);
    QVERIFY(accepts(port));

    // At 120 seconds the code expires: the view changes and the session stops listening.
    clock_->advance(1s);
    QCOMPARE(dialog->view(), SyncDialog::View::Expired);
    QVERIFY(dialog->findChild<QWidget *>(QStringLiteral("syncExpired"))->isVisible());
    QVERIFY(!accepts(port));
    clock_->advance(5s);  // the countdown stopped
    QCOMPARE(dialog->remaining(), 0);

    // A new code: a new session, a fresh countdown.
    const QString before = dialog->server()->url();
    // Retrying starts a new session: a different URL, a full 120 seconds and a listening port.
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("syncExpiredRetry")), Qt::LeftButton);
    QCOMPARE(dialog->view(), SyncDialog::View::Qr);
    QVERIFY(dialog->server()->url() != before);
    QCOMPARE(dialog->remaining(), 120);
    QVERIFY(accepts(dialog->server()->port()));
  }

  void exchangeShowsTheCounts_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("security");
    QTest::addColumn<QString>("done");
    QTest::addColumn<QString>("warning");
    // The new account's incoming security is the only row input that decides whether the
    // plain-text warning shows.
    QTest::newRow("en") << "en" << "ssl" << "Synced: 3 account(s) received from the phone, 1 new." << "";
    QTest::newRow("fr") << "fr" << "ssl" << "Synchronisé : 3 compte(s) reçu(s) du téléphone, dont 1 nouveau(x)." << "";
    QTest::newRow("one in clear")
        << "en" << "none" << "Synced: 3 account(s) received from the phone, 1 new."
        << "Warning: 1 received account(s) connect without encryption; the password travels in clear text.";
  }
  void exchangeShowsTheCounts() {
    QFETCH(QString, lang);
    QFETCH(QString, security);
    QFETCH(QString, done);
    QFETCH(QString, warning);
    Settings::instance().update(SettingsUpdate{.lang = lang});
    addAccount(QStringLiteral("ana@home.example"));
    addAccount(QStringLiteral("bo@work.example"));
    QPointer<SyncDialog> dialog = openDialog();
    // Ten seconds pass before the exchange, so the countdown freezes at 120 - 10 = 110.
    clock_->advance(10s);

    // Two known addresses (one in other capitals) and one new one.
    const json request = {{"v", 1},
                          {"accounts", json::array({phoneAccount("ANA@home.example"), phoneAccount("bo@work.example"),
                                                    phoneAccount("cy@phone.example", security.toLatin1().constData())})}};
    // The key is taken from the session URL, as a phone scanning the code would take it.
    const QByteArray key = fakephone::keyOf(dialog->server()->url());
    const fakephone::Reply reply =
        QCoro::waitFor(fakephone::exchange(dialog->server()->port(), fakephone::post(fakephone::phoneSeal(key, request))));
    QCOMPARE(reply.status, 200);
    const std::optional<json> answer = fakephone::phoneOpen(key, reply.body);
    // The reply carries two accounts, as many as the desktop held before the exchange.
    QVERIFY(answer && (*answer)["accounts"].size() == 2);

    QTRY_COMPARE(dialog->view(), SyncDialog::View::Done);
    QCOMPARE(labelText(dialog, "syncDone"), done);
    auto *note = dialog->findChild<QLabel *>(QStringLiteral("syncPlainWarning"));
    QCOMPARE(note->isVisible(), !warning.isEmpty());
    if (!warning.isEmpty()) QCOMPARE(note->text(), warning);
    QCOMPARE(AccountStore::instance().accounts().size(), 3);
    // The countdown stopped with the exchange.
    clock_->advance(200s);
    QCOMPARE(dialog->view(), SyncDialog::View::Done);
    QCOMPARE(dialog->remaining(), 110);
  }

  void refusedRequestChangesNothing() {
    addAccount(QStringLiteral("ana@home.example"));
    QPointer<SyncDialog> dialog = openDialog();
    // A 32-byte key that is not the session's, so the server refuses the request with 403.
    const QByteArray otherKey(32, 'x');
    const json request = {{"v", 1}, {"accounts", json::array({phoneAccount("cy@phone.example")})}};
    const fakephone::Reply reply = QCoro::waitFor(
        fakephone::exchange(dialog->server()->port(), fakephone::post(fakephone::phoneSeal(otherKey, request))));
    QCOMPARE(reply.status, 403);
    QCoreApplication::processEvents();
    // A refused request leaves the code shown and the countdown running: one more second gives
    // 119.
    QCOMPARE(dialog->view(), SyncDialog::View::Qr);
    clock_->advance(1s);
    QCOMPARE(dialog->remaining(), 119);
    // The store still has only the account added before the request.
    QCOMPARE(AccountStore::instance().accounts().size(), 1);
  }

  void closingStopsTheSession_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Escape") << "escape";
    QTest::newRow("close button") << "button";
    QTest::newRow("click beside") << "beside";
  }
  void closingStopsTheSession() {
    QFETCH(QString, how);
    QPointer<SyncDialog> dialog = openDialog();
    const quint16 port = dialog->server()->port();
    QVERIFY(accepts(port));
    if (how == QLatin1String("escape")) QTest::keyClick(dialog->findChild<QWidget *>(QStringLiteral("syncClose")), Qt::Key_Escape);
    if (how == QLatin1String("button"))
      QTest::mouseClick(dialog->findChild<QAbstractButton *>(QStringLiteral("syncClose")), Qt::LeftButton);
    // A click at (4, 4) on the dialog lands outside its card.
    if (how == QLatin1String("beside")) QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(4, 4));
    QVERIFY(dialog->finished());
    QVERIFY(!accepts(port));
    // The countdown is frozen once the dialog is finished: three more seconds leave it unchanged.
    const int left = dialog->remaining();
    clock_->advance(3s);
    QCOMPARE(dialog->remaining(), left);
    // The dialog deletes itself later, so its pointer is polled until it is null.
    QTRY_VERIFY(!dialog);
  }

  void closedWhileStartingStopsTheLateSession() {
    StartGate gate;
    auto port = std::make_shared<quint16>(0);
    SyncDialogOptions options;
    // The start waits on the gate, so the dialog stays in its waiting view until go is emitted.
    options.startServer = [g = QPointer<StartGate>(&gate), port] { return startWhenReleased(g, port); };
    QPointer<SyncDialog> dialog = openDialog(std::move(options));
    QCOMPARE(dialog->view(), SyncDialog::View::Waiting);
    QTest::keyClick(dialog, Qt::Key_Escape);
    QVERIFY(dialog->finished());
    // The server starts only after the dialog has finished; it must be stopped once it comes up,
    // so its port, known once nonzero, refuses connections.
    Q_EMIT gate.go();
    QTRY_VERIFY(*port != 0);
    QVERIFY(!accepts(*port));
  }

  void failedStartShowsItsTextAndRetries() {
    // Shared, so clearing the flag makes the retry start a real server.
    auto fail = std::make_shared<bool>(true);
    SyncDialogOptions options;
    options.startServer = [fail] { return startOrFail(fail); };
    QPointer<SyncDialog> dialog = openDialog(std::move(options));
    QCOMPARE(dialog->view(), SyncDialog::View::Error);
    QCOMPARE(labelText(dialog, "syncError"), QStringLiteral("the sync server cannot listen: no free port"));
    *fail = false;
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("syncErrorRetry")), Qt::LeftButton);
    QCOMPARE(dialog->view(), SyncDialog::View::Qr);
    QCOMPARE(labelText(dialog, "syncCountdown"), QStringLiteral("Valid for 120 s · single use"));
  }

  void firewallOnlyWhereItExists() {
    QPointer<SyncDialog> dialog = openDialog();
    auto *button = dialog->findChild<QWidget *>(QStringLiteral("syncFirewall"));
    QVERIFY(button);
#ifdef _WIN32
    QVERIFY(button->isVisible());
#else
    // isVisibleTo checks the button against the dialog, whatever the dialog's own visibility.
    QVERIFY(!button->isVisibleTo(dialog));
#endif
  }

  void firewallCommand_data() {
    QTest::addColumn<int>("exitCode");
    QTest::newRow("elevation refused") << 1;
    QTest::newRow("rule added") << 0;
  }
  void firewallCommand() {
    QFETCH(int, exitCode);
    setPowershellExit(exitCode);
    SyncDialogOptions options;
    // Offers the firewall button even where the platform check would hide it.
    options.offerFirewall = true;
    // The apostrophe in the path tests the quoting inside the PowerShell script.
    options.programPath = QStringLiteral("/opt/Velun's mail/velun_mail");
    QPointer<SyncDialog> dialog = openDialog(std::move(options));
    // Thirty seconds gone; ninety more in the refused case reach 120 and end the old session.
    clock_->advance(30s);
    const QString before = dialog->server()->url();
    auto *button = dialog->findChild<QAbstractButton *>(QStringLiteral("syncFirewall"));
    QVERIFY(button->isVisible());
    QTest::mouseClick(button, Qt::LeftButton);
    // While the command runs the dialog is busy and the button cannot be clicked again.
    QVERIFY(dialog->firewallBusy());
    QVERIFY(!button->isEnabled());

    if (exitCode != 0) {
      QTRY_COMPARE(dialog->view(), SyncDialog::View::Error);
      QCOMPARE(labelText(dialog, "syncError"), QStringLiteral("Permission denied."));
      QVERIFY(dialog->findChild<QWidget *>(QStringLiteral("syncErrorRetry"))->isVisible());
      // The old session runs out in the background.
      const quint16 port = dialog->server()->port();
      clock_->advance(90s);
      QVERIFY(!accepts(port));
    } else {
      // On success a new session starts: new URL and a full 120 seconds.
      QTRY_VERIFY(dialog->view() == SyncDialog::View::Qr && dialog->server()->url() != before);
      QCOMPARE(dialog->remaining(), 120);
      QCOMPARE(labelText(dialog, "syncCountdown"), QStringLiteral("Valid for 120 s · single use"));
    }
    QVERIFY(!dialog->firewallBusy());
    QVERIFY(button->isEnabled());

    // The outer PowerShell got the three arguments; the path stands in the script with its
    // apostrophe doubled inside the single quotes.
    const QStringList args = powershellArguments();
    QCOMPARE(args.size(), 3);
    QCOMPARE(args.mid(0, 2), (QStringList{"-NoProfile", "-Command"}));
    const QString prefix = QStringLiteral(
        "Start-Process powershell -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList '-NoProfile','-EncodedCommand','");
    QVERIFY(args[2].startsWith(prefix) && args[2].endsWith(QLatin1Char('\'')));
    // Drops the prefix and the closing quote; -EncodedCommand takes base64 of UTF-16LE text.
    const QByteArray utf16 = QByteArray::fromBase64(args[2].mid(prefix.size()).chopped(1).toLatin1());
    // Two bytes per UTF-16 code unit.
    const QString script = QString::fromUtf16(reinterpret_cast<const char16_t *>(utf16.constData()), utf16.size() / 2);
    // Any rule already filtering this program is removed before the new one is added.
    QVERIFY2(script.startsWith(QStringLiteral(
                 "Get-NetFirewallApplicationFilter | Where-Object { $_.Program -eq '/opt/Velun''s mail/velun_mail' } | "
                 "Get-NetFirewallRule | Remove-NetFirewallRule; ")),
             qPrintable(script));
    QVERIFY2(script.endsWith(QStringLiteral("New-NetFirewallRule -DisplayName 'VELUN MAIL (synchro)' -Direction Inbound "
                                            "-Action Allow -Program '/opt/Velun''s mail/velun_mail' -Profile Any | Out-Null")),
             qPrintable(script));
  }

  void firewallWithoutPowershell() {
    // A PATH holding only an empty folder, so no powershell can be found when the button is
    // clicked.
    qputenv("PATH", testsupport::makeTempDir(QStringLiteral("empty")).toUtf8());
    SyncDialogOptions options;
    options.offerFirewall = true;
    QPointer<SyncDialog> dialog = openDialog(std::move(options));
    QTest::mouseClick(dialog->findChild<QAbstractButton *>(QStringLiteral("syncFirewall")), Qt::LeftButton);
    qputenv("PATH", fakeBin_.toUtf8() + ':' + path_);
    QTRY_COMPARE(dialog->view(), SyncDialog::View::Error);
    QCOMPARE(labelText(dialog, "syncError"), QStringLiteral("PowerShell cannot be started."));
  }

  void shellConnectsAllAccountsAfterTheDialog() {
    const AccountPtr account = hubfake::addFakeAccount(QStringLiteral("a"));
    ShellState state(MailHub::instance(), AccountStore::instance());
    state.setHost(host_.get(), host_.get());
    state.setClock(clock_.get());
    // The task is held, not awaited; the sync call opens the dialog inside the host.
    QCoro::Task<void> syncing = state.sync();
    QTRY_VERIFY(host_->findChild<SyncDialog *>());
    QPointer<SyncDialog> dialog = host_->findChild<SyncDialog *>();
    QVERIFY(dialog->isVisible());
    const quint16 port = dialog->server()->port();
    // No account has a mail client while the dialog is open.
    QVERIFY(!MailHub::instance().clientOf(account));
    QTest::keyClick(dialog, Qt::Key_Escape);
    QVERIFY(!accepts(port));
    // Only after the dialog closes does the hub create a client for the account.
    QTRY_VERIFY(MailHub::instance().clientOf(account));
  }
};

QTEST_MAIN(TstSyncDialog)
#include "tst_sync_dialog.moc"
