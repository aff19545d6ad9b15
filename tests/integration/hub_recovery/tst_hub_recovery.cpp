// The hub when its server goes away and comes back, against a real Dovecot that is stopped and
// started again and a proxy that cuts connections: actions that cannot reach the server say so
// and are undone, accounts in error come back by themselves, and a connection lost anywhere
// takes the account out of online.
#include <QDir>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QCoro/QCoroTask>
#include <algorithm>
#include <csignal>

#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/settings.h"
#include "platform/mail/pop3/pop3_client.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/mail_servers.h"
#include "tests/support/test_support.h"
#include "tests/unit/hub_fake/hub_access.h"
#include "tests/unit/hub_fake/hub_fixture.h"
#include "tests/unit/hub_fake/outcome.h"

using namespace velun;
using testsupport::DovecotServer;
using testsupport::FaultProxy;
using testsupport::SeedMessage;
using namespace hubfake;
using namespace std::chrono_literals;

namespace {

const QString kUnreachable = QStringLiteral("server not found or unreachable.");

QByteArray plainMessage(const QString &subject, const QDateTime &date) {
  return "From: Bob <bob@example.net>\r\nTo: test@example.org\r\nSubject: " + subject.toUtf8() +
         "\r\nDate: " + date.toString(Qt::RFC2822Date).toUtf8() + "\r\nMessage-ID: <" + subject.toUtf8().toHex() +
         "@example.net>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello\r\n";
}

bool allFull(const QList<MsgPtr> &list) {
  return !list.isEmpty() && std::all_of(list.begin(), list.end(), [](const MsgPtr &m) { return m->full; });
}

}  // namespace

class TstHubRecovery : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<DovecotServer> server_;
  bool stopped_ = false;
  int serial_ = 0;

  AccountPtr addAccount(int port, const QString &protocol = QStringLiteral("imap")) {
    auto a = std::make_shared<Account>();
    a->id = Account::newId();
    a->email = DovecotServer::user();
    a->login = DovecotServer::user();
    a->protocol = protocol;
    a->secret = QStringLiteral("b64:") + QString::fromLatin1(DovecotServer::password().toUtf8().toBase64());
    a->incoming.host = QStringLiteral("localhost");
    a->incoming.port = port;
    a->incoming.security = QStringLiteral("ssl");
    run(AccountStore::instance().add(a));
    return a;
  }

  // A new message in the inbox, listed by the next refresh.
  QString deliver(const QString &what) {
    const QString subject = what + QStringLiteral(" ") + QString::number(++serial_);
    if (!server_->deliver(plainMessage(subject, QDateTime::currentDateTime()))) return QString();
    return subject;
  }
  // The server's flags of the message with that subject, e.g. "flags: \Flagged \Seen", \Recent left
  // out (it goes with the first session that sees the message); "" when there is none.
  QString flagsOnServer(const QString &mailbox, const QString &subject) {
    return QString::fromUtf8(
               server_->doveadm({"fetch", "-u", DovecotServer::user(), "flags", "mailbox", mailbox, "subject", subject}))
        .remove(QStringLiteral("\\Recent"))
        .simplified();
  }
  MsgPtr listed(const QString &subject) {
    for (const MsgPtr &m : std::as_const(MailHub::instance().msgs()))
      if (m->subject() == subject) return m;
    return nullptr;
  }
  MailView inboxOf(const AccountPtr &a) { return MailView{a->id, MailboxFlag::Inbox, std::nullopt}; }

  // Stops the server at once, as a crash or a machine going away would: its master and each
  // process the master started, by their ids. Its sessions close now and it takes no new
  // connection (a clean stop here lets an idle session live on for ten seconds and more).
  bool stopServer() {
    const QList<pid_t> children = childrenOf(pid_t(server_->masterPid()));
    server_->stop();
    for (const pid_t pid : children) ::kill(pid, SIGKILL);
    stopped_ = true;
    return QTest::qWaitFor([&] { return refuses(server_->imapsPort()) && refuses(server_->pop3sPort()); }, 10000);
  }
  static QList<pid_t> childrenOf(pid_t parent) {
    QList<pid_t> out;
    if (parent <= 0) return out;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
      bool number = false;
      const pid_t pid = pid_t(entry.toInt(&number));
      if (!number) continue;
      // "pid (name) state ppid ...": the name may hold spaces, the fields after it do not.
      const QByteArray stat = testsupport::readFile(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
      const QList<QByteArray> after = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
      if (after.size() > 1 && after.at(1).toInt() == parent) out.append(pid);
    }
    return out;
  }
  static bool refuses(int port) {
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, quint16(port));
    return !probe.waitForConnected(1000);
  }
  // Stops the server and waits until the account has seen its connection go.
  bool stopServer(const AccountPtr &a) {
    if (!stopServer()) return false;
    const bool seen =
        QTest::qWaitFor([&] { return MailHub::instance().stateOf(a->id) == AccountState::error; }, 10000);
    if (!seen) qWarning("the account did not see its connection go");
    return seen;
  }
  bool startServer() {
    stopped_ = false;
    return server_->restart();  // on the same ports, with the same mail
  }

 private Q_SLOTS:
  void initTestCase() {
    finishTimeoutMs = 60000;
    server_ = std::make_unique<DovecotServer>();
    QVERIFY(server_->start());
    QList<SeedMessage> inbox;
    const QDateTime now = QDateTime::currentDateTime();
    for (int i = 0; i < 50; ++i) {
      const QDateTime d = now.addDays(-30).addSecs(3600 * i);
      inbox.append({plainMessage(QStringLiteral("inbox %1").arg(i, 2, 10, QLatin1Char('0')), d), d});
    }
    QVERIFY(server_->seed("INBOX", inbox));
  }

  void init() {
    hubfake::resetMailState();
    Settings::instance().update(SettingsUpdate{.lang = QStringLiteral("en")});
    MailHub &hub = MailHub::instance();
    hub.setExtraCaCertificates(testsupport::caCertificates());
    hub.timing().retryFirst = 300ms;
    hub.timing().retryMax = 1200ms;
    if (stopped_) QVERIFY(startServer());  // up, whatever the test before left
  }

  void cleanup() { QVERIFY(MailHubTestAccess::settle(MailHub::instance())); }

  // ---- actions that cannot reach the server ----

  void actionOnAStoppedServerIsUndone_data() {
    QTest::addColumn<QString>("action");
    QTest::newRow("star") << "star";
    QTest::newRow("unstar") << "unstar";
    QTest::newRow("mark read") << "read";
    QTest::newRow("delete") << "delete";
  }
  void actionOnAStoppedServerIsUndone() {
    QFETCH(QString, action);
    MailHub &hub = MailHub::instance();
    hub.timing().retryFirst = std::chrono::hours(1);  // only the action itself connects here
    const AccountPtr a = addAccount(server_->imapsPort());
    const QString subject = deliver(action);
    if (action == QLatin1String("unstar"))
      server_->doveadm({"flags", "add", "-u", DovecotServer::user(), "\\Flagged", "mailbox", "INBOX", "subject", subject});
    const QString before = flagsOnServer("INBOX", subject);
    QCOMPARE(run(hub.open(inboxOf(a))), QString());
    const MsgPtr m = listed(subject);  // as the reader holds it
    QVERIFY(m);
    const bool starred = m->flagged(), seen = m->seen();
    QVERIFY(stopServer(a));

    QSignalSpy failed(&hub, &MailHub::actionFailed);
    if (action == QLatin1String("star")) run(hub.markFlagged({m}, true));
    if (action == QLatin1String("unstar")) run(hub.markFlagged({m}, false));
    if (action == QLatin1String("read")) run(hub.markSeen({m}, true));
    if (action == QLatin1String("delete")) run(hub.deleteMessages({m}));
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first(), (QVariantList{a->id, kUnreachable}));
    // What the window shows is what the server holds.
    QCOMPARE(m->flagged(), starred);
    QCOMPARE(m->seen(), seen);
    QVERIFY(listed(subject));

    QVERIFY(startServer());
    QCOMPARE(run(hub.refresh()), QString());
    QCOMPARE(hub.stateOf(a->id), AccountState::online);
    QCOMPARE(flagsOnServer("INBOX", subject), before);
    QVERIFY(listed(subject) && listed(subject) != m);
    QCOMPARE(listed(subject)->flagged(), m->flagged());
    QCOMPARE(listed(subject)->seen(), m->seen());
  }

  // A user who disconnected an account still acts on the message the reader shows: the action
  // connects first and reaches the server.
  void actionOnADisconnectedAccountConnectsFirst_data() {
    QTest::addColumn<QString>("action");
    QTest::newRow("star") << "star";
    QTest::newRow("mark read") << "read";
    QTest::newRow("delete") << "delete";
  }
  void actionOnADisconnectedAccountConnectsFirst() {
    QFETCH(QString, action);
    MailHub &hub = MailHub::instance();
    const AccountPtr a = addAccount(server_->imapsPort());
    const QString subject = deliver(action);
    QCOMPARE(run(hub.open(inboxOf(a))), QString());
    const MsgPtr m = listed(subject);
    QVERIFY(m);
    QCOMPARE(run(hub.disconnect(a)), QString());
    QVERIFY(!hub.clientOf(a));

    QSignalSpy failed(&hub, &MailHub::actionFailed);
    if (action == QLatin1String("star")) run(hub.markFlagged({m}, true));
    if (action == QLatin1String("read")) run(hub.markSeen({m}, true));
    if (action == QLatin1String("delete")) run(hub.deleteMessages({m}));
    QCOMPARE(failed.size(), 0);
    QCOMPARE(hub.stateOf(a->id), AccountState::online);
    if (action == QLatin1String("star")) QVERIFY(flagsOnServer("INBOX", subject).contains(QLatin1String("\\Flagged")));
    if (action == QLatin1String("read")) QVERIFY(flagsOnServer("INBOX", subject).contains(QLatin1String("\\Seen")));
    if (action == QLatin1String("delete")) {
      QVERIFY(flagsOnServer("INBOX", subject).isEmpty());
      QVERIFY(!flagsOnServer("Trash", subject).isEmpty());
    }
  }

  // ---- coming back ----

  void imapAccountComesBackWhenItsServerDoes() {
    MailHub &hub = MailHub::instance();
    const AccountPtr a = addAccount(server_->imapsPort());
    QCOMPARE(run(hub.open(inboxOf(a))), QString());
    QCOMPARE(hub.stateOf(a->id), AccountState::online);
    QVERIFY(stopServer(a));
    QCOMPARE(hub.errorOf(a->id), kUnreachable);

    QVERIFY(startServer());
    QTRY_COMPARE_WITH_TIMEOUT(hub.stateOf(a->id), AccountState::online, 15000);
    QCOMPARE(hub.errorOf(a->id), QString());
    // Really back: new mail is announced at the head of the list.
    const QString subject = deliver(QStringLiteral("after the return"));
    QTRY_COMPARE_WITH_TIMEOUT(hub.msgs().first()->subject(), subject, 15000);
  }

  // The hub's own attempts wait an hour here: the account's poll, logging in again, is what
  // brings it back.
  void popAccountComesBackWithItsPoll() {
    MailHub &hub = MailHub::instance();
    hub.timing().retryFirst = std::chrono::hours(1);
    hub.timing().retryMax = std::chrono::hours(1);
    hub.setClientFactory([](QString protocol, platform::mail::MailAccount account, platform::mail::ClientOptions options) {
      ClientPtr c = MailHub::defaultClientFactory()(protocol, std::move(account), std::move(options));
      if (auto *pop = qobject_cast<platform::mail::Pop3Client *>(c.get())) pop->setWatchMinute(std::chrono::hours(1));
      return c;
    });
    const AccountPtr a = addAccount(server_->pop3sPort(), QStringLiteral("pop"));
    QCOMPARE(run(hub.open(inboxOf(a))), QString());
    QCOMPARE(hub.stateOf(a->id), AccountState::online);
    QVERIFY(stopServer());
    QCOMPARE(run(hub.refresh()), QString());  // F5 while the server is away
    QCOMPARE(hub.stateOf(a->id), AccountState::error);
    QCOMPARE(hub.errorOf(a->id), kUnreachable);

    QVERIFY(startServer());
    auto *pop = qobject_cast<platform::mail::Pop3Client *>(hub.clientOf(a).get());
    QVERIFY(pop);
    pop->setWatchMinute(100ms);
    pop->startWatch(1);
    QTRY_COMPARE_WITH_TIMEOUT(hub.stateOf(a->id), AccountState::online, 15000);
    QCOMPARE(hub.errorOf(a->id), QString());
  }

  // Whichever connection of the account the proxy cuts, the account leaves online and says why,
  // then comes back by itself.
  void lostConnectionLeavesOnline_data() {
    QTest::addColumn<QString>("during");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<bool>("mainCut");
    // A refresh sends its page over the main connection first, then the previews over the
    // second one (about twenty kilobytes later for these fifty messages).
    QTest::newRow("main connection, refresh") << "refresh" << 300 << true;
    QTest::newRow("preview connection, refresh") << "refresh" << 30000 << false;
    QTest::newRow("watch, new mail") << "delivery" << 1 << true;
  }
  void lostConnectionLeavesOnline() {
    QFETCH(QString, during);
    QFETCH(int, bytes);
    QFETCH(bool, mainCut);
    MailHub &hub = MailHub::instance();
    FaultProxy proxy(quint16(server_->imapsPort()));
    QVERIFY(proxy.listen());
    const AccountPtr a = addAccount(proxy.port());
    QCOMPARE(run(hub.open(inboxOf(a))), QString());
    QTRY_VERIFY_WITH_TIMEOUT(allFull(hub.msgs()), 20000);
    QTRY_VERIFY(MailHubTestAccess::idle(hub));
    const ClientPtr main = hub.clientOf(a);

    QStringList errors;  // the account's line each time it is in error
    QObject watcher;
    QObject::connect(&hub, &MailHub::changed, &watcher, [&] {
      if (hub.stateOf(a->id) == AccountState::error) errors << hub.errorOf(a->id);
    });
    QSignalSpy tripped(&proxy, &FaultProxy::tripped);
    proxy.cutAfter(bytes);
    if (during == QLatin1String("refresh")) QCOMPARE(run(hub.refresh()), QString());
    else QVERIFY(!deliver(QStringLiteral("while idle")).isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(tripped.size(), 1, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 10000);
    QCOMPARE(errors.first(), kUnreachable);

    QTRY_COMPARE_WITH_TIMEOUT(hub.stateOf(a->id), AccountState::online, 15000);
    QCOMPARE(hub.clientOf(a) != main, mainCut);
    QTRY_VERIFY_WITH_TIMEOUT(allFull(hub.msgs()), 20000);
  }
};

QTEST_GUILESS_MAIN(TstHubRecovery)
#include "tst_hub_recovery.moc"
