/*
 * Drives the POP3 client against a private Dovecot seeded with three small messages and one large
 * one. The tests cover login over every socket type, paging, full fetches, watching for new mail
 * and deletion. Every client call is a QCoro task; the wait helpers run it to the end and turn a
 * failure into a thrown std::runtime_error that carries the client's message. Test slots run in
 * declaration order on one shared server, so the mailbox counts later slots see include what
 * earlier ones delivered or deleted.
 */
#include <QCoro/QCoroTask>
#include <QSignalSpy>
#include <QTest>

#include "platform/mail/imap/imap_client.h"
#include "platform/mail/mime/mime_message.h"
#include "platform/mail/pop3/pop3_client.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/mail_servers.h"
#include "tests/support/test_support.h"

using namespace platform::mail;
using testsupport::DovecotServer;

namespace {

// Builds a CRLF message whose Message-ID is the hex of the subject, so each subject gets its own
// id. The last body line starts with a dot, so the dot-stuffing on the wire must be undone for the
// text to come back unchanged.
QByteArray makeMessage(const QString &subject, int bodyLines = 3) {
  QByteArray raw = "From: Bob <bob@example.net>\r\nTo: test@example.org\r\nSubject: " + subject.toUtf8() +
                   "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + subject.toUtf8().toHex() +
                   "@example.net>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  // With bodyLines at 6000 this loop makes the message far larger than 81920 bytes, the size above
  // which the paging test expects headers only.
  for (int i = 0; i < bodyLines; ++i) raw += "line " + QByteArray::number(i) + " of " + subject.toUtf8() + "\r\n";
  raw += ".a line that starts with a dot\r\n";
  return raw;
}

// QCoro::waitFor never returns when the task throws: waits go through these.
QCoro::Task<QString> failureOf(QCoro::Task<void> task) {
  // Catches the task's exception inside a coroutine, so waitFor always gets a value back: the
  // exception's text on failure, an empty string on success.
  try {
    co_await std::move(task);
  } catch (const std::exception &e) {
    co_return QString::fromUtf8(e.what());
  }
  co_return QString();
}

// Stores the task's result through out; when the task throws, out stays empty and the exception
// travels on to failureOf.
template <typename T>
QCoro::Task<void> keep(QCoro::Task<T> task, std::optional<T> *out) {
  *out = co_await std::move(task);
}

template <typename T>
T wait(QCoro::Task<T> task) {
  // An optional still empty after the wait is how a failure is recognised, since keep never got to
  // assign it; the text from failureOf becomes the thrown error.
  std::optional<T> value;
  const QString error = QCoro::waitFor(failureOf(keep(std::move(task), &value)));
  if (!value) throw std::runtime_error(error.toStdString());
  return std::move(*value);
}

void wait(QCoro::Task<void> task) {
  // An empty error string counts as success; any other text is rethrown so a test can catch it or
  // let QTest report it.
  const QString error = QCoro::waitFor(failureOf(std::move(task)));
  if (!error.isEmpty()) throw std::runtime_error(error.toStdString());
}

// Sorted so that comparisons do not depend on the order the client returns messages in; a message
// without a subject contributes an empty string.
QStringList subjects(const QList<MimeMessagePtr> &list) {
  QStringList out;
  for (const MimeMessagePtr &m : list) out << m->subject().value_or(QString());
  out.sort();
  return out;
}

}  // namespace

class TestPop3Dovecot : public QObject {
  Q_OBJECT

  DovecotServer server_;

  // Plain and STARTTLS both use the server's plain POP3 port, and only Tls uses the POP3S port;
  // the test CA is trusted and each reply may take up to 15 seconds.
  std::unique_ptr<Pop3Client> client(SocketType socket, QString password = DovecotServer::password()) {
    MailAccount account;
    account.email = account.login = DovecotServer::user();
    account.password = password;
    const int port = socket == SocketType::Tls ? server_.pop3sPort() : server_.pop3Port();
    account.incoming = MailServer{ServerType::Pop3, QStringLiteral("127.0.0.1"), quint16(port), socket};
    ClientOptions options;
    options.extraCaCertificates = testsupport::caCertificates();
    options.responseTimeout = std::chrono::milliseconds(15000);
    return std::make_unique<Pop3Client>(account, options);
  }

 private Q_SLOTS:
  void initTestCase() {
    // Leaves four messages in INBOX, the messageCount the later checks expect before anything is
    // delivered or deleted.
    QVERIFY(server_.start());
    QList<testsupport::SeedMessage> seed;
    for (const char *s : {"alpha", "bravo", "charlie"}) seed.append({makeMessage(QLatin1String(s)), {}, false, false});
    seed.append({makeMessage(QStringLiteral("huge"), 6000), {}, false, false});  // about 110 KB
    QVERIFY(server_.seed(QStringLiteral("INBOX"), seed));
  }

  void logsIn_data() {
    QTest::addColumn<int>("socket");
    QTest::newRow("plain") << int(SocketType::Plain);
    QTest::newRow("STLS") << int(SocketType::StartTls);
    QTest::newRow("POP3S") << int(SocketType::Tls);
  }
  // Runs once per socket row. POP3 exposes only the inbox, so listing with the Inbox flag gives
  // one mailbox, and selecting it reports all four seeded messages.
  void logsIn() {
    QFETCH(int, socket);
    auto c = client(SocketType(socket));
    wait(c->connectToServer());
    QVERIFY(c->isConnected());
    QVERIFY(c->hasCapability(QStringLiteral("UIDL")));
    const QList<MailboxPtr> boxes = wait(c->listMailboxes({MailboxFlag::Inbox}));
    QCOMPARE(boxes.size(), 1);
    const MailboxPtr box = wait(c->select(boxes.first()));
    QCOMPARE(box->messageCount, 4);
    QCOMPARE(c->selectedMailbox(), box);
    wait(c->disconnectFromServer());
    QVERIFY(!c->isConnected());
  }

  // Security "none" through a proxy that hands on a few bytes at a time: the greeting and every
  // answer come split over many reads, and the session still opens.
  void greetingAndAnswersInPieces() {
    // The proxy forwards 3 bytes every 2 ms, so even a single reply line needs many reads; the
    // plain socket type needs no CA list, hence the default ClientOptions.
    testsupport::FaultProxy proxy(server_.pop3Port());
    QVERIFY(proxy.listen());
    proxy.trickle(3, std::chrono::milliseconds(2));
    MailAccount account;
    account.email = account.login = DovecotServer::user();
    account.password = DovecotServer::password();
    account.incoming = MailServer{ServerType::Pop3, QStringLiteral("127.0.0.1"), proxy.port(), SocketType::Plain};
    Pop3Client c(account, ClientOptions{});
    wait(c.connectToServer());
    QVERIFY(c.isConnected());
    // select with nullptr opens the inbox, the only mailbox a POP3 account has.
    QCOMPARE(wait(c.select(nullptr))->messageCount, 4);
    wait(c.disconnectFromServer());
  }

  // The account names the other protocol's port: each client says so instead of a bare
  // "unexpected greeting", which only the IMAP client used to give, at POP3's port.
  void otherProtocolsPort_data() {
    QTest::addColumn<bool>("imapClient");
    QTest::addColumn<int>("socket");
    QTest::addColumn<QString>("error");
    const QString pop3 = QStringLiteral("unexpected greeting: this port speaks POP3, not IMAP");
    const QString imap = QStringLiteral("unexpected greeting: this port speaks IMAP, not POP3");
    QTest::newRow("IMAP at POP3's port") << true << int(SocketType::Plain) << pop3;
    QTest::newRow("IMAP at POP3S's port") << true << int(SocketType::Tls) << pop3;
    QTest::newRow("POP3 at IMAP's port") << false << int(SocketType::Plain) << imap;
    QTest::newRow("POP3 at IMAPS's port") << false << int(SocketType::Tls) << imap;
  }
  void otherProtocolsPort() {
    QFETCH(bool, imapClient);
    QFETCH(int, socket);
    QFETCH(QString, error);
    const bool tls = SocketType(socket) == SocketType::Tls;
    // Each client is sent to the other protocol's port with the same TLS choice, so the greeting
    // it reads belongs to the other protocol.
    const int port = imapClient ? (tls ? server_.pop3sPort() : server_.pop3Port())
                                : (tls ? server_.imapsPort() : server_.imapPort());
    MailAccount account;
    account.email = account.login = DovecotServer::user();
    account.password = DovecotServer::password();
    account.incoming = MailServer{imapClient ? ServerType::Imap : ServerType::Pop3, QStringLiteral("127.0.0.1"),
                                  quint16(port), SocketType(socket)};
    ClientOptions options;
    options.extraCaCertificates = testsupport::caCertificates();
    std::unique_ptr<MailClient> c;
    if (imapClient) c = std::make_unique<ImapClient>(account, options);
    else c = std::make_unique<Pop3Client>(account, options);
    // failureOf hands back the exception text itself, compared word for word with the row's
    // expected message.
    QCOMPARE(QCoro::waitFor(failureOf(c->connectToServer())), error);
    QVERIFY(!c->isConnected());
  }

  void wrongPasswordIsAnAuthError() {
    auto c = client(SocketType::StartTls, QStringLiteral("wrong-secret"));
    try {
      wait(c->connectToServer());
      QFAIL("login accepted");
    } catch (const std::runtime_error &e) {
      const QString text = QString::fromUtf8(e.what());
      // The login error must name authentication and must not echo the password it was given.
      QVERIFY2(text.contains(QLatin1String("auth"), Qt::CaseInsensitive), qPrintable(text));
      QVERIFY(!text.contains(QLatin1String("wrong-secret")));
    }
    QVERIFY(!c->isConnected());
  }

  // Small messages come whole, the big one as headers; keys stay the same across sessions.
  void pagesWithRetrAndTop() {
    auto c = client(SocketType::Tls);
    wait(c->connectToServer());
    wait(c->select(nullptr));
    // A page of 40 covers all four messages. Each must carry a uid and a size. Only the one over
    // 81920 bytes arrives incomplete, and the small ones keep their dot-leading line once the
    // stuffing is undone.
    const QList<MimeMessagePtr> page = wait(c->fetchPage(1, 40));
    QCOMPARE(subjects(page), (QStringList{"alpha", "bravo", "charlie", "huge"}));
    QList<quint32> keys;
    for (const MimeMessagePtr &m : page) {
      QVERIFY(m->meta().uid);
      QVERIFY(m->meta().size);
      keys << *m->meta().uid;
      const bool big = m->subject() == QStringLiteral("huge");
      QCOMPARE(m->isFull(), !big);
      QCOMPARE(*m->meta().size > 81920, big);
      if (!big) QVERIFY(m->textPlain().value_or(QString()).contains(QLatin1String("\n.a line that starts")));
    }
    // With four messages and pages of 2, pages 1 and 2 hold two each, while page 3 starts past the
    // end and comes back empty.
    const QList<MimeMessagePtr> twoNewest = wait(c->fetchPage(1, 2));
    QCOMPARE(twoNewest.size(), 2);
    QCOMPARE(wait(c->fetchPage(2, 2)).size(), 2);
    QCOMPARE(wait(c->fetchPage(3, 2)).size(), 0);

    // Selecting again opens a new session, so fetching by the uids taken in the first one shows
    // that the keys stay stable across sessions.
    wait(c->select(nullptr));  // a new session
    const QList<MimeMessagePtr> again = wait(c->fetchByUids(keys));
    QCOMPARE(subjects(again), subjects(page));
    MessageMeta hugeMeta;
    for (const MimeMessagePtr &m : page)
      if (m->subject() == QStringLiteral("huge")) hugeMeta = m->meta();
    // Given the big message's meta, fetchWhole returns it complete, down to its last body line,
    // numbered 5999.
    const MimeMessagePtr whole = wait(c->fetchWhole(hugeMeta));
    QVERIFY(whole->isFull());
    QVERIFY(whole->textPlain().value_or(QString()).contains(QLatin1String("line 5999 of huge")));
    wait(c->disconnectFromServer());
  }

  void watchSeesDeliveredMail() {
    auto c = client(SocketType::Plain);
    // Shortens the watch interval to 100 ms, so the delivered message is noticed well within the
    // 10-second wait.
    c->setWatchMinute(std::chrono::milliseconds(100));
    wait(c->connectToServer());
    wait(c->select(nullptr));
    QSignalSpy spy(c.get(), &MailClient::newMessage);
    c->startWatch(1);
    QVERIFY(server_.deliver(makeMessage(QStringLiteral("delivered"))));
    QVERIFY(spy.wait(10000));
    wait(c->stopWatch());
    // Exactly one signal is expected, and it carries the delivered message parsed with its
    // subject.
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).value<MimeMessagePtr>()->subject(), std::optional<QString>(QStringLiteral("delivered")));
    wait(c->disconnectFromServer());
  }

  // DELE is committed by QUIT; another session then no longer sees the messages.
  void deletesAtQuit() {
    auto c = client(SocketType::StartTls);
    wait(c->connectToServer());
    const MailboxPtr box = wait(c->select(nullptr));
    // The value of before includes what earlier slots left: the four seeded messages plus the one
    // the watch test delivered. That makes 5 here and 3 once two are deleted.
    const int before = box->messageCount;
    const QList<MimeMessagePtr> page = wait(c->fetchPage(1, 40));
    QList<MessageMeta> doomed;
    for (const MimeMessagePtr &m : page)
      if (m->subject() == QStringLiteral("alpha") || m->subject() == QStringLiteral("charlie")) doomed << m->meta();
    QCOMPARE(doomed.size(), 2);
    wait(c->deleteMessages(doomed));

    // The second session opens while the first is still connected, so the lower count shows that
    // deleteMessages has committed the deletions by the time it returns.
    auto other = client(SocketType::Plain);
    wait(other->connectToServer());
    QCOMPARE(wait(other->select(nullptr))->messageCount, before - 2);
    const QStringList left = subjects(wait(other->fetchPage(1, 40)));
    QVERIFY(!left.contains(QStringLiteral("alpha")));
    QVERIFY(!left.contains(QStringLiteral("charlie")));
    QVERIFY(left.contains(QStringLiteral("bravo")));
    // Deleting them again finds nothing to delete.
    wait(other->deleteMessages(doomed));
    // The count stays at before minus two, and the repeated delete with stale metas did not throw.
    QCOMPARE(wait(other->select(nullptr))->messageCount, before - 2);
    wait(other->disconnectFromServer());
    wait(c->disconnectFromServer());
  }
};

QTEST_GUILESS_MAIN(TestPop3Dovecot)
#include "tst_pop3_dovecot.moc"
