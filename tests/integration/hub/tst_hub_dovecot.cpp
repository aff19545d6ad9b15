// The mail hub against a real Dovecot: folders and roles, connection failures, the sort
// windows, component paging, POP3, new mail while connected, and the list cache.
#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QCoro/QCoroTask>

#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/mail/smtp.h"
#include "app/settings.h"
#include "platform/os/files.h"
#include "tests/support/mail_servers.h"
#include "tests/support/test_support.h"
#include "tests/unit/hub_fake/hub_access.h"
#include "tests/unit/hub_fake/hub_fixture.h"

using namespace velun;
using testsupport::DovecotOptions;
using testsupport::DovecotServer;
using testsupport::SeedMessage;

// Lets std::optional<QString> be a column of the data table in testBothServers_data.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// A one-part plain message; its Message-ID is the hex of the subject, so distinct subjects give
// distinct IDs, and the date is written in RFC 2822 form.
QByteArray plainMessage(const QString &subject, const QDateTime &date) {
  return "From: Bob <bob@example.net>\r\nTo: test@example.org\r\nSubject: " + subject.toUtf8() +
         "\r\nDate: " + date.toString(Qt::RFC2822Date).toUtf8() + "\r\nMessage-ID: <" + subject.toUtf8().toHex() +
         "@example.net>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello\r\n";
}

QStringList subjects(const QList<MsgPtr> &list) {
  QStringList out;
  for (const MsgPtr &m : list) out << m->subject();
  return out;
}

// Selects box on the client, then has the server deliver raw, so the message arrives while that
// folder is selected; a failed delivery only warns, and the waiting test then runs out of time.
QCoro::Task<void> selectThenDeliver(ClientPtr c, MailboxPtr box, DovecotServer *server, QByteArray raw) {
  co_await c->select(box);
  if (!server->deliver(raw)) qWarning() << "delivery failed";
}

}  // namespace

class TstHubDovecot : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<DovecotServer> server_;    // special-use folders
  std::unique_ptr<DovecotServer> french_;    // French names, no special-use, no SORT
  // Taken once, so every seeded date is measured from the same moment.
  QDateTime now_ = QDateTime::currentDateTime();

  // Adds an IMAP or POP3 account on server s and saves it to the store. A port of 0 means the
  // server's own port, POP3S for "pop" and IMAPS otherwise; a non-zero port overrides it, as
  // connectionFailures does with a closed one.
  AccountPtr addAccount(const DovecotServer &s, const QString &protocol = QStringLiteral("imap"),
                        const QString &password = DovecotServer::password(), int port = 0,
                        const QString &user = DovecotServer::user()) {
    auto a = std::make_shared<Account>();
    a->id = Account::newId();
    a->email = user;
    a->login = user;
    a->protocol = protocol;
    a->secret = QStringLiteral("b64:") + QString::fromLatin1(password.toUtf8().toBase64());
    a->incoming.host = QStringLiteral("localhost");
    a->incoming.port = port ? port : protocol == QLatin1String("pop") ? s.pop3sPort() : s.imapsPort();
    a->incoming.security = QStringLiteral("ssl");
    QCoro::waitFor(AccountStore::instance().add(a));
    return a;
  }

  // The old hub's work runs out first, so that none of it is left suspended.
  MailHub &freshHub() {
    if (!MailHubTestAccess::settle(MailHub::instance())) qWarning("the hub's work did not run out");
    MailHub::resetForTesting();
    MailHub &hub = MailHub::instance();
    hub.setExtraCaCertificates(testsupport::caCertificates());
    return hub;
  }

 private Q_SLOTS:
  void initTestCase() {
    server_ = std::make_unique<DovecotServer>();
    QVERIFY(server_->start());
    QList<SeedMessage> inbox;
    // Ten old messages, then fifty within the last sixty days, newest last.
    for (int i = 0; i < 10; ++i) {
      // "old i" lies 400 + i days back, so "old 9" is the oldest message of the inbox.
      const QDateTime d = now_.addDays(-400 - i);
      inbox.append({plainMessage(QStringLiteral("old %1").arg(i), d), d});
    }
    for (int i = 0; i < 50; ++i) {
      // "recent i" lies fifty days back plus i hours: "recent 49" is the newest, and the two-digit
      // pad makes it "recent 05", not "recent 5".
      const QDateTime d = now_.addDays(-50).addSecs(3600 * i);
      inbox.append({plainMessage(QStringLiteral("recent %1").arg(i, 2, 10, QLatin1Char('0')), d), d});
    }
    QVERIFY(server_->seed("INBOX", inbox));
    // Another user's inbox: a hundred messages, three of them starred, on three pages.
    QList<SeedMessage> many;
    for (int i = 0; i < 100; ++i) {
      const QDateTime d = now_.addDays(-200).addSecs(3600 * i);
      SeedMessage m{plainMessage(QStringLiteral("many %1").arg(i, 3, 10, QLatin1Char('0')), d), d};
      // Starred: indexes 5, 50 and 97 out of 100.
      m.flagged = i == 97 || i == 50 || i == 5;
      many.append(m);
    }
    QVERIFY(server_->seed("INBOX", many, DovecotServer::otherUser()));

    DovecotOptions fr;
    fr.mailboxes = QStringList{QString::fromUtf8("Brouillons:"), QString::fromUtf8("Envoyés:"),
                               QString::fromUtf8("Corbeille:"), QString::fromUtf8("Spam:")};
    // The capability list names no SORT and no SPECIAL-USE, so folder roles must come from names
    // and paging cannot use server sort.
    fr.extraConfig = QStringLiteral("imap_capability = IMAP4rev1 SASL-IR LITERAL+ ID IDLE NAMESPACE");
    french_ = std::make_unique<DovecotServer>(fr);
    QVERIFY(french_->start());
    QList<SeedMessage> some;
    // "fr i" lies i days back; prepending puts "fr 41" first and "fr 1", the newest, last.
    for (int i = 1; i <= 41; ++i) {
      const QDateTime d = now_.addDays(-i);
      some.prepend({plainMessage(QStringLiteral("fr %1").arg(i), d), d});
    }
    QVERIFY(french_->seed("INBOX", some));
  }

  void init() {
    hubfake::resetMailState();
    Settings::instance().update(SettingsUpdate{.lang = QStringLiteral("en")});
    freshHub();
  }

  void cleanup() {
    MailHub &hub = MailHub::instance();
    // Waits for the hub's work and for the all-inboxes cache file to be written, so nothing of
    // this test is still running when the next one resets the state.
    QVERIFY(MailHubTestAccess::settle(hub));
    QCoro::waitFor(platform::os::waitForWrites(MailHubTestAccess::cacheFile(hub, MailView::allInboxes())));
  }

  void foldersAndRoles() {
    MailHub &hub = MailHub::instance();
    const AccountPtr a = addAccount(*server_);
    QVERIFY(QCoro::waitFor(hub.connect(a)));
    QCOMPARE(hub.stateOf(a->id), AccountState::online);
    QCOMPARE(hub.folders(a->id).first()->path, QStringLiteral("INBOX"));
    // The roles come from the special-use flags the first server announces.
    QCOMPARE(hub.special(a, MailboxFlag::Sent)->path, QStringLiteral("Sent"));
    QCOMPARE(hub.special(a, MailboxFlag::Junk)->path, QStringLiteral("Junk"));

    const AccountPtr f = addAccount(*french_);
    QVERIFY(QCoro::waitFor(hub.connect(f)));
    // The French server flags nothing, so each role is found by its French folder name, and with
    // no archive-like folder special returns null.
    QCOMPARE(hub.special(f, MailboxFlag::Drafts)->path, QStringLiteral("Brouillons"));
    QCOMPARE(hub.special(f, MailboxFlag::Sent)->path, QString::fromUtf8("Envoyés"));
    QCOMPARE(hub.special(f, MailboxFlag::Trash)->path, QStringLiteral("Corbeille"));
    QCOMPARE(hub.special(f, MailboxFlag::Junk)->path, QStringLiteral("Spam"));
    QVERIFY(!hub.special(f, MailboxFlag::Archive));
  }

  void connectionFailures_data() {
    QTest::addColumn<bool>("closedPort");
    QTest::addColumn<QString>("text");
    QTest::newRow("wrong password") << false << "login or password rejected.";
    QTest::newRow("closed port") << true << "server not found or unreachable.";
  }
  void connectionFailures() {
    QFETCH(bool, closedPort);
    QFETCH(QString, text);
    MailHub &hub = MailHub::instance();
    int port = 0;
    // Takes a free local port; probe is destroyed at the end of the block, so the account connects
    // to a port nobody listens on.
    if (closedPort) {
      QTcpServer probe;
      QVERIFY(probe.listen(QHostAddress::LocalHost));
      port = probe.serverPort();
    }
    // The wrong password is used only when the port is open, so each row fails for one reason.
    const AccountPtr a = addAccount(*server_, "imap", closedPort ? DovecotServer::password() : "wrong", port);
    QSignalSpy spy(&hub, &MailHub::changed);
    QVERIFY(!QCoro::waitFor(hub.connect(a)));
    // Exactly two changed signals per failed connect, ending in the error state with a readable
    // message.
    QCOMPARE(spy.count(), 2);
    QCOMPARE(hub.stateOf(a->id), AccountState::error);
    QCOMPARE(hub.errorOf(a->id), text);
    // The error text never echoes the rejected password.
    QVERIFY(!hub.errorOf(a->id).contains(QLatin1String("wrong")));
  }

  void testIncludesTheLogin() {
    MailHub &hub = MailHub::instance();
    const AccountPtr a = addAccount(*server_, "imap", "wrong");
    // test reports an incoming failure with the "Incoming : " prefix.
    QCOMPARE(QCoro::waitFor(hub.test(a)), std::optional<QString>("Incoming : login or password rejected."));
  }

  void testBothServers_data() {
    QTest::addColumn<bool>("smtpUp");
    QTest::addColumn<QString>("security");
    QTest::addColumn<std::optional<QString>>("expected");
    QTest::newRow("both answer") << true << "ssl" << std::optional<QString>();
    QTest::newRow("outgoing down") << false << "ssl"
                                   << std::optional<QString>("Outgoing : server not found or unreachable.");
    // The submission port refuses AUTH before STARTTLS: not a wrong password.
    QTest::newRow("plain text where TLS is wanted")
        << true << "none" << std::optional<QString>("Outgoing : the server requires an encrypted connection.");
  }
  void testBothServers() {
    QFETCH(bool, smtpUp);
    QFETCH(QString, security);
    QFETCH(std::optional<QString>, expected);
    testsupport::SmtpSink sink;
    QVERIFY(sink.start());
    const AccountPtr a = addAccount(*server_);
    a->outgoing.host = QStringLiteral("localhost");
    // "ssl" uses the sink's SMTPS port, "none" the submission port, which refuses AUTH until
    // STARTTLS.
    a->outgoing.port = security == QLatin1String("ssl") ? sink.smtpsPort() : sink.submissionPort();
    a->outgoing.security = security;
    // The sink is stopped after its port was taken, so the port is known but refuses connections.
    if (!smtpUp) sink.stop();
    QSignalSpy spy(&MailHub::instance(), &MailHub::changed);
    QCOMPARE(QCoro::waitFor(MailHub::instance().test(a)), expected);
    // test leaves the hub's state alone: no changed signal in any row.
    QCOMPARE(spy.count(), 0);
  }

  void sortWindowsThenAll() {
    MailHub &hub = MailHub::instance();
    const AccountPtr a = addAccount(*server_);
    QCoro::waitFor(hub.open(MailView::allInboxes()));
    // The first page is the 40 newest, "recent 49" down to "recent 10"; the sort window holds the
    // 50 recent UIDs and is not yet the whole folder.
    QCOMPARE(hub.msgs().size(), 40);
    QCOMPARE(hub.msgs().first()->subject(), QStringLiteral("recent 49"));
    QCOMPARE(hub.msgs().last()->subject(), QStringLiteral("recent 10"));
    QCOMPARE(MailHubTestAccess::sortedUids(hub, a->id).size(), 50);
    QVERIFY(!MailHubTestAccess::sortedFull(hub, a->id));
    QVERIFY(hub.hasMore());
    // loadMore widens the sort to the whole folder: 60 messages, ending with "old 9", and nothing
    // more to load.
    QCoro::waitFor(hub.loadMore());
    QCOMPARE(hub.msgs().size(), 60);
    QVERIFY(MailHubTestAccess::sortedFull(hub, a->id));
    QCOMPARE(hub.msgs().last()->subject(), QStringLiteral("old 9"));
    QVERIFY(!hub.hasMore());
  }

  void componentPagingWithoutSort() {
    MailHub &hub = MailHub::instance();
    addAccount(*french_);
    QCoro::waitFor(hub.open(MailView::allInboxes()));
    // Without SORT the pages come per component: 40 of the 41 first, then "fr 41" alone.
    QCOMPARE(hub.msgs().size(), 40);
    QCOMPARE(hub.msgs().first()->subject(), QStringLiteral("fr 1"));
    QCoro::waitFor(hub.loadMore());
    QCOMPARE(hub.msgs().size(), 41);
    QCOMPARE(hub.msgs().last()->subject(), QStringLiteral("fr 41"));
    QVERIFY(!hub.hasMore());
  }

  // The list asks for later pages by itself while it is shorter than the pane: each of them is
  // filtered as the first one, so the starred view holds starred mail only.
  void starredViewStaysStarredOnEveryPage() {
    MailHub &hub = MailHub::instance();
    addAccount(*server_, QStringLiteral("imap"), DovecotServer::password(), 0, DovecotServer::otherUser());
    QCoro::waitFor(hub.open(MailView{std::nullopt, MailboxFlag::Flagged, std::nullopt}));
    // At most ten further pages; the loop stops as soon as hasMore turns false.
    for (int page = 0; page < 10 && hub.hasMore(); ++page) QCoro::waitFor(hub.loadMore());
    QVERIFY(!hub.hasMore());
    QCOMPARE(subjects(hub.msgs()), (QStringList{"many 097", "many 050", "many 005"}));
    for (const MsgPtr &m : hub.msgs()) QVERIFY(m->flagged());
  }

  void pop3Listing() {
    MailHub &hub = MailHub::instance();
    const AccountPtr a = addAccount(*french_, QStringLiteral("pop"));
    QCoro::waitFor(hub.open(MailView::allInboxes()));
    // POP3 shows one folder only, and pages its 41 messages 40 at a time.
    QCOMPARE(hub.folders(a->id).size(), 1);
    QCOMPARE(hub.msgs().size(), 40);
    QCOMPARE(hub.msgs().first()->subject(), QStringLiteral("fr 1"));
    QVERIFY(hub.hasMore());
  }

  void newMailAtTheHead() {
    MailHub &hub = MailHub::instance();
    addAccount(*server_);
    int toasts = 0;
    hub.setOnNewMail([&](MsgPtr) { ++toasts; });
    QCoro::waitFor(hub.open(MailView::allInboxes()));
    QVERIFY(server_->deliver(plainMessage(QStringLiteral("just arrived"), QDateTime::currentDateTime())));
    // New mail comes while connected; it may take up to fifteen seconds to reach the head of the
    // list, and it is announced once.
    QTRY_COMPARE_WITH_TIMEOUT(hub.msgs().first()->subject(), QStringLiteral("just arrived"), 15000);
    QCOMPARE(toasts, 1);
  }

  void cacheShownAtOnceOnTheNextOpen() {
    const AccountPtr a = addAccount(*server_);
    QCoro::waitFor(MailHub::instance().open(MailView::allInboxes()));
    const QString file = MailHubTestAccess::cacheFile(MailHub::instance(), MailView::allInboxes());
    QCoro::waitFor(platform::os::waitForWrites(file));
    QVERIFY(QFileInfo::exists(file));
    const QStringList listed = subjects(MailHub::instance().msgs());
    QCoro::waitFor(MailHub::instance().disconnect(a));

    MailHub &hub = freshHub();  // a new run: nothing connected
    QStringList first;
    bool firstLoading = true;
    // Records the list and the loading flag at the first changed signal after the reopen, before
    // any refresh could alter them.
    QObject::connect(&hub, &MailHub::changed, &hub, [&] {
      if (!first.isEmpty()) return;
      first = subjects(hub.msgs());
      firstLoading = hub.loading();
    });
    QCoro::waitFor(hub.open(MailView::allInboxes()));
    QCOMPARE(first, listed);
    QVERIFY(!firstLoading);  // shown before the refresh began
    QCOMPARE(subjects(hub.msgs()), listed);
  }

  // While another folder of the account is shown, new inbox mail is announced but not listed
  // there, also mail that came while the connection had that folder selected; going back to the
  // inbox lists it.
  void newInboxMailWhileAFolderIsShown() {
    MailHub &hub = MailHub::instance();
    const AccountPtr a = addAccount(*server_);
    QList<MsgPtr> toasts;
    hub.setOnNewMail([&](MsgPtr m) { toasts << m; });
    QCoro::waitFor(hub.open(MailView{a->id, MailboxFlag::Sent, std::nullopt}));
    const ClientPtr c = hub.clientOf(a);
    // While Sent is shown, the client goes back to having INBOX selected, where new mail is seen.
    QTRY_COMPARE(c->selectedMailbox()->path, QStringLiteral("INBOX"));
    QVERIFY(server_->deliver(plainMessage(QStringLiteral("while elsewhere"), QDateTime::currentDateTime())));
    QTRY_COMPARE_WITH_TIMEOUT(toasts.size(), 1, 15000);
    QCOMPARE(toasts.first()->subject(), QStringLiteral("while elsewhere"));
    QCOMPARE(toasts.first()->box->path, QStringLiteral("INBOX"));

    // Delivered while the chain has the shown folder selected.
    const MailboxPtr sent = hub.special(a, MailboxFlag::Sent);
    const QByteArray busy = plainMessage(QStringLiteral("while busy"), QDateTime::currentDateTime());
    // locked runs selectThenDeliver while holding the account's chain, so the delivery happens
    // with Sent selected and no other hub work in between.
    QCoro::waitFor(MailHubTestAccess::locked(hub, a->id, [&] { return selectThenDeliver(c, sent, server_.get(), busy); }));
    QTRY_COMPARE_WITH_TIMEOUT(toasts.size(), 2, 15000);
    QCOMPARE(toasts.last()->subject(), QStringLiteral("while busy"));
    // Both messages were announced, yet the Sent view lists neither.
    QVERIFY(!subjects(hub.msgs()).contains(QStringLiteral("while elsewhere")));
    QVERIFY(!subjects(hub.msgs()).contains(QStringLiteral("while busy")));

    // Reopening the inbox lists both, and no second announcement follows.
    QCoro::waitFor(hub.open(MailView{a->id, MailboxFlag::Inbox, std::nullopt}));
    QVERIFY(subjects(hub.msgs()).contains(QStringLiteral("while elsewhere")));
    QVERIFY(subjects(hub.msgs()).contains(QStringLiteral("while busy")));
    QCOMPARE(toasts.size(), 2);
  }
};

QTEST_GUILESS_MAIN(TstHubDovecot)
#include "tst_hub_dovecot.moc"
