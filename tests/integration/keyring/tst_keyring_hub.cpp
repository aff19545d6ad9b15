// A profile with two accounts whose passwords are protected by the keyring's master key, and a
// real gnome-keyring that is locked when the program starts, then unlocked in its prompt,
// unlocked from the desktop, left locked (Cancel) or missing. The accounts log in to a real
// Dovecot only with the key that protected them; without it they do not log in at all.
#include <QDir>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <QCoro/QCoroTask>

#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/mail/secret.h"
#include "app/settings.h"
#include "platform/os/data_protection.h"
#include "tests/support/keyring_session.h"
#include "tests/support/mail_servers.h"
#include "tests/support/test_support.h"
#include "tests/unit/hub_fake/hub_access.h"

using namespace velun;
using testsupport::DovecotServer;
using testsupport::KeyringSession;

namespace {
const QString kLocked = QStringLiteral("system keyring locked: unlock it to connect.");
const QString kMissing = QStringLiteral("system keyring unavailable: cannot connect.");
}  // namespace

class TstKeyringHub : public QObject {
  Q_OBJECT

  std::unique_ptr<KeyringSession> keyring_;
  std::unique_ptr<DovecotServer> server_;
  QString keyBefore_;  // a blob made with the profile's key

  // What the program finds at start: accounts.json with both passwords protected by one key,
  // and the keyring as it is on disk (locked), the key not in memory.
  void makeProfile() {
    keyring_->stopDaemon();
    QDir(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/keyrings")).removeRecursively();
    QVERIFY(keyring_->startDaemon(true));
    platform::os::forgetDataProtectionKeyForTesting();
    QVERIFY(!QCoro::waitFor(prepareProtection()));
    AccountStore::resetForTesting();
    for (const QString &user : {DovecotServer::user(), DovecotServer::otherUser()}) {
      auto a = std::make_shared<Account>();
      a->id = Account::newId() + QString::number(AccountStore::instance().accounts().size());
      a->email = user;
      a->login = user;
      a->secret = protectSecret(DovecotServer::password());
      a->incoming = {QStringLiteral("localhost"), server_->imapsPort(), QStringLiteral("ssl")};
      AccountStore::instance().append(a);
    }
    QCOMPARE(keyring_->masterKeyItems(), 1);
    keyBefore_ = AccountStore::instance().accounts().first()->secret;
    QVERIFY(QCoro::waitFor(AccountStore::instance().save()));
    keyring_->stopDaemon();
    platform::os::forgetDataProtectionKeyForTesting();
  }

  // The program starting on that profile: the accounts as the file has them, a new hub.
  MailHub &start() {
    if (!MailHubTestAccess::settle(MailHub::instance())) qWarning("the hub's work did not run out");
    MailHub::resetForTesting();
    AccountStore::resetForTesting();
    QCoro::waitFor(AccountStore::instance().load());
    MailHub &hub = MailHub::instance();
    hub.setExtraCaCertificates(testsupport::caCertificates());
    return hub;
  }

  QStringList states(MailHub &hub) const {
    QStringList out;
    for (const AccountPtr &a : AccountStore::instance().accounts())
      out << (hub.stateOf(a->id) == AccountState::online ? QStringLiteral("online") : hub.errorOf(a->id));
    return out;
  }

  qsizetype loginLines() const { return server_->log().count(QStringLiteral("imap-login:")); }

 private Q_SLOTS:
  void initTestCase() {
    keyring_ = std::make_unique<KeyringSession>();
    if (!keyring_->ready()) QSKIP(qPrintable(keyring_->why()));
    server_ = std::make_unique<DovecotServer>();
    QVERIFY(server_->start());
    Settings::instance().update({.lang = QStringLiteral("en")});
  }

  void cleanupTestCase() {
    MailHubTestAccess::settle(MailHub::instance());
    MailHub::resetForTesting();
    AccountStore::resetForTesting();
    keyring_.reset();
  }

  // Locked at start: the desktop's prompt comes up once for both accounts; while the user takes
  // their time the window keeps running; the right password unlocks the same key, nothing is
  // written over it, and both accounts log in.
  void lockedAtStartThenUnlockedInThePrompt() {
    makeProfile();
    if (QTest::currentTestFailed()) return;
    QVERIFY(keyring_->startDaemon(false));
    keyring_->delayPrompt(1500);
    keyring_->answerPrompt(KeyringSession::kPassword);
    MailHub &hub = start();

    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start(20);
    QElapsedTimer clock;
    clock.start();
    QCoro::waitFor(hub.connectAll());
    timer.stop();
    QVERIFY2(clock.elapsed() >= 1400, "the prompt answered before its delay");
    QVERIFY2(ticks >= 30, qPrintable(QStringLiteral("the event loop ran %1 times in %2 ms").arg(ticks).arg(clock.elapsed())));

    QCOMPARE(states(hub), (QStringList{QStringLiteral("online"), QStringLiteral("online")}));
    QVERIFY(!keyring_->promptPending());
    QCOMPARE(keyring_->masterKeyItems(), 1);
    QCOMPARE(unprotectSecret(keyBefore_), DovecotServer::password());
    keyring_->delayPrompt(0);
  }

  // Cancel: neither account logs in (no empty password reaches the server) and both say why;
  // the key is not replaced. Unlocked later from the desktop, the same key is read and the
  // accounts connect without another prompt.
  void cancelledThenUnlockedFromTheDesktop() {
    makeProfile();
    if (QTest::currentTestFailed()) return;
    QVERIFY(keyring_->startDaemon(false));
    keyring_->cancelPrompt();
    MailHub &hub = start();
    const qsizetype logins = loginLines();
    QCoro::waitFor(hub.connectAll());
    QCOMPARE(states(hub), (QStringList{kLocked, kLocked}));
    QCOMPARE(loginLines(), logins);
    QVERIFY(!keyring_->promptPending());

    keyring_->answerPrompt(KeyringSession::kPassword);
    QVERIFY(keyring_->unlockAll());
    QCOMPARE(keyring_->masterKeyItems(), 1);
    QCoro::waitFor(hub.connectAll());
    QCOMPARE(states(hub), (QStringList{QStringLiteral("online"), QStringLiteral("online")}));
    QCOMPARE(unprotectSecret(keyBefore_), DovecotServer::password());
  }

  // Cancel, then the next attempt asks again: answered, the accounts connect.
  void cancelledThenUnlockedAtTheNextAttempt() {
    makeProfile();
    if (QTest::currentTestFailed()) return;
    QVERIFY(keyring_->startDaemon(false));
    keyring_->cancelPrompt();
    MailHub &hub = start();
    QCoro::waitFor(hub.connectAll());
    QCOMPARE(states(hub), (QStringList{kLocked, kLocked}));
    keyring_->answerPrompt(KeyringSession::kPassword);
    QCoro::waitFor(hub.connectAll());
    QCOMPARE(states(hub), (QStringList{QStringLiteral("online"), QStringLiteral("online")}));
    QCOMPARE(keyring_->masterKeyItems(), 1);
  }

  // No keyring at all: nothing logs in, and the accounts say so.
  void noKeyring() {
    makeProfile();
    if (QTest::currentTestFailed()) return;
    MailHub &hub = start();
    const qsizetype logins = loginLines();
    QCoro::waitFor(hub.connectAll());
    QCOMPARE(states(hub), (QStringList{kMissing, kMissing}));
    QCOMPARE(loginLines(), logins);
  }
};

QTEST_GUILESS_MAIN(TstKeyringHub)
#include "tst_keyring_hub.moc"
