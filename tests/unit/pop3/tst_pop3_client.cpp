/*
 * Runs a Pop3Client against a ScriptedServer that plays a scripted POP3 dialogue, in which "C: "
 * lines are what the client must send and "S: " lines are what the server answers. The helpers
 * capa, login, listing and message build the usual pieces of such scripts. Fixture ties a client
 * to a listening server on 127.0.0.1. Every client call is run through errorOf or wait, which turn
 * a thrown MailError or std::exception into text so a failure ends the case instead of the wait.
 * Cases cover login and TLS paths, refusing to leak credentials, paging, broken answers, timeouts,
 * deletion by UIDL key, unsupported operations and the watch.
 */
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QSignalSpy>
#include <QTest>

#include "platform/mail/mime/mime_message.h"
#include "platform/mail/pop3/pop3_client.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_support.h"

using namespace platform::mail;
using testsupport::ScriptedServer;

namespace {

// The same value serves as email and login. login() expects exactly "USER" with it and "PASS" with
// kPassword, so changing either means changing those scripted lines.
const QString kLogin = QStringLiteral("jane@example.org");
const QString kPassword = QStringLiteral("s3cret pass");

// The server starts listening before the account is built, because the account needs
// server.port(). Under the download limit of 1000, pagesMessages scripts RETR for 300-byte
// messages and TOP for the 5000-byte one.
struct Fixture {
  explicit Fixture(SocketType socket = SocketType::Plain, bool implicitTls = false, QString password = kPassword) {
    server.listen(implicitTls);
    MailAccount account;
    account.email = kLogin;
    account.login = kLogin;
    account.password = password;
    account.incoming = MailServer{ServerType::Pop3, QStringLiteral("127.0.0.1"), server.port(), socket};
    ClientOptions options;
    options.extraCaCertificates = testsupport::caCertificates();
    options.connectTimeout = std::chrono::milliseconds(5000);
    options.responseTimeout = std::chrono::milliseconds(5000);
    options.downloadLimit = 1000;
    // The client lives in a unique_ptr, so cases can read its account() and options() and build a
    // second client with changed timeouts.
    client = std::make_unique<Pop3Client>(account, options);
  }
  ScriptedServer server;
  std::unique_ptr<Pop3Client> client;

  // True when any line the server received starts with prefix. It is used to prove that a command
  // was never sent.
  bool sent(const QByteArray &prefix) const {
    for (const QByteArray &line : server.received())
      if (line.startsWith(prefix)) return true;
    return false;
  }
};

// Builds the CAPA exchange: the client's CAPA, the +OK, one server line per tag and the closing
// ".". For example, capa({"UIDL"}) gives four lines.
QStringList capa(const QStringList &tags) {
  QStringList s{QStringLiteral("C: CAPA"), QStringLiteral("S: +OK Capability list follows")};
  for (const QString &t : tags) s << QStringLiteral("S: ") + t;
  s << QStringLiteral("S: .");
  return s;
}

// Without SASL or STLS in the list, login() goes through USER and PASS.
const QStringList kCaps{QStringLiteral("TOP"), QStringLiteral("UIDL"), QStringLiteral("USER")};

// Greeting, CAPA, USER/PASS, CAPA, STAT.
QStringList login(int count, const QStringList &tags = kCaps) {
  // With the three default tags each CAPA block is 6 lines, so login(n) has 1 + 6 + 4 + 6 + 2 = 19
  // lines. STAT reports n messages and 4242 bytes.
  QStringList s{QStringLiteral("S: +OK POP3 ready")};
  s << capa(tags);
  s << QStringLiteral("C: USER jane@example.org") << QStringLiteral("S: +OK")
    << QStringLiteral("C: PASS s3cret pass") << QStringLiteral("S: +OK Logged in.");
  s << capa(tags);
  s << QStringLiteral("C: STAT") << QStringLiteral("S: +OK %1 4242").arg(count);
  return s;
}

// A multi-line answer: the command, +OK, one server line per row, then the "." terminator.
QStringList listing(const char *command, const QStringList &rows) {
  QStringList s{QStringLiteral("C: ") + QLatin1String(command), QStringLiteral("S: +OK")};
  for (const QString &r : rows) s << QStringLiteral("S: ") + r;
  s << QStringLiteral("S: .");
  return s;
}

// The header lines, then an empty "S: " line that ends the headers, then the body. No "." is
// added, so callers end it themselves and the "cut" row can take just a prefix.
QStringList message(const QString &subject, const QStringList &bodyLines = {QStringLiteral("Hello.")}) {
  QStringList s{QStringLiteral("S: From: Bob <bob@example.net>"), QStringLiteral("S: Subject: ") + subject,
                QStringLiteral("S: Content-Type: text/plain; charset=utf-8"), QStringLiteral("S: ")};
  for (const QString &l : bodyLines) s << QStringLiteral("S: ") + l;
  return s;
}

// QCoro::waitFor never returns when the task throws: every wait goes through these.
QCoro::Task<QString> failureOf(QCoro::Task<void> task, MailError::Kind *kind) {
  try {
    co_await std::move(task);
  } catch (const MailError &e) {
    // The kind is written only for a MailError. Callers initialise it so that other failures leave
    // a known value.
    if (kind) *kind = e.kind();
    co_return e.text();
  } catch (const std::exception &e) {
    co_return QString::fromUtf8(e.what());
  }
  // The sentinel that the void wait compares against to tell success from failure.
  co_return QString::fromLatin1("no error");
}

// Runs the task to its end in waitFor's nested event loop and returns the failure text, or "no
// error".
QString errorOf(QCoro::Task<void> task, MailError::Kind *kind = nullptr) {
  return QCoro::waitFor(failureOf(std::move(task), kind));
}

// Drops a task's value so that operations returning data can go through errorOf.
template <typename T>
QCoro::Task<void> discard(QCoro::Task<T> task) {
  co_await std::move(task);
}

// Fills *out only when the task returns. If it throws, *out stays empty, and that is how wait
// detects the failure.
template <typename T>
QCoro::Task<void> keep(QCoro::Task<T> task, std::optional<T> *out) {
  *out = co_await std::move(task);
}

// The task's value; a failure becomes an exception that fails the test with its text.
template <typename T>
T wait(QCoro::Task<T> task) {
  // An empty value means the task threw, and error then holds its text for the exception.
  std::optional<T> value;
  const QString error = errorOf(keep(std::move(task), &value));
  if (!value) throw std::runtime_error(error.toStdString());
  return std::move(*value);
}

// A void task has no value to check, so failure is any text other than the sentinel.
void wait(QCoro::Task<void> task) {
  const QString error = errorOf(std::move(task));
  if (error != QLatin1String("no error")) throw std::runtime_error(error.toStdString());
}

}  // namespace

class TestPop3Client : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Every TLS row needs extra CA certificates that trust the scripted server. An empty list would
  // make those rows fail for the wrong reason.
  void initTestCase() { QVERIFY(!testsupport::caCertificates().isEmpty()); }

  // How the session is secured and how the login goes, step by step.
  void logsIn_data() {
    // The socket type is stored as an int and cast back to SocketType in the case slot.
    QTest::addColumn<int>("socket");
    QTest::addColumn<bool>("implicitTls");
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QString>("password");
    // After the second CAPA, STAT reports 0 messages and 0 bytes. It ends the rows that do not use
    // login().
    const QStringList tail{QStringLiteral("C: STAT"), QStringLiteral("S: +OK 0 0")};
    QTest::newRow("plain, USER/PASS") << int(SocketType::Plain) << false << login(0) << kPassword;
    QTest::newRow("implicit TLS") << int(SocketType::Tls) << true << login(0) << kPassword;
    // Both CAPA requests are refused, yet the client still logs in with USER/PASS and goes on to
    // STAT.
    QTest::newRow("old server without CAPA")
        << int(SocketType::Plain) << false
        << (QStringList{QStringLiteral("S: +OK hi"), QStringLiteral("C: CAPA"), QStringLiteral("S: -ERR what?"),
                        QStringLiteral("C: USER jane@example.org"), QStringLiteral("S: +OK"),
                        QStringLiteral("C: PASS s3cret pass"), QStringLiteral("S: +OK"), QStringLiteral("C: CAPA"),
                        QStringLiteral("S: -ERR what?")} +
            tail) << kPassword;
    // \0jane@example.org\0s3cret pass
    QTest::newRow("SASL PLAIN") << int(SocketType::Plain) << false
                                << (QStringList{QStringLiteral("S: +OK hi")} + capa({"SASL PLAIN LOGIN", "UIDL"}) +
                                    QStringList{QStringLiteral("C: AUTH PLAIN AGphbmVAZXhhbXBsZS5vcmcAczNjcmV0IHBhc3M="),
                                                QStringLiteral("S: +OK Logged in.")} +
                                    capa({"UIDL"}) + tail) << kPassword;
    // The "TLS" line marks the handshake. login(0).mid(1) then repeats everything but the
    // greeting, because after STLS the client sends CAPA again without a new greeting.
    QTest::newRow("STLS") << int(SocketType::StartTls) << false
                          << (QStringList{QStringLiteral("S: +OK hi")} + capa({"STLS", "USER"}) +
                              QStringList{QStringLiteral("C: STLS"), QStringLiteral("S: +OK Begin TLS"),
                                          QStringLiteral("TLS")} +
                              login(0).mid(1)) << kPassword;
    // An upgradable socket whose server offers STLS upgrades exactly like StartTls. In the next
    // row, without STLS among the default tags, it continues in plain text.
    QTest::newRow("upgradable and offered") << int(SocketType::PlainUpgradable) << false
                                            << (QStringList{QStringLiteral("S: +OK hi")} + capa({"STLS", "USER"}) +
                                                QStringList{QStringLiteral("C: STLS"), QStringLiteral("S: +OK"),
                                                            QStringLiteral("TLS")} +
                                                login(0).mid(1)) << kPassword;
    QTest::newRow("upgradable, not offered") << int(SocketType::PlainUpgradable) << false << login(0) << kPassword;
    // The explicit length 18 keeps the two embedded NUL bytes, which a plain C-string constructor
    // would stop at. With a 200-character password the script expects "AUTH PLAIN" alone, a "+ "
    // prompt, then the token on its own line, unlike the short row where the token follows the
    // command.
    const QString longPassword(200, QLatin1Char('p'));
    const QByteArray longToken = (QByteArray("\0jane@example.org\0", 18) + longPassword.toUtf8()).toBase64();
    QTest::newRow("SASL PLAIN, long credentials")
        << int(SocketType::Plain) << false
        << (QStringList{QStringLiteral("S: +OK hi")} + capa({"SASL PLAIN"}) +
            QStringList{QStringLiteral("C: AUTH PLAIN"), QStringLiteral("S: + "),
                        QStringLiteral("C: ") + QString::fromLatin1(longToken), QStringLiteral("S: +OK Logged in.")} +
            capa({"UIDL"}) + tail)
        << longPassword;
  }

  // select(nullptr) connects and logs in along the script. The checks then require no mismatched
  // line and the whole script used; on failure the received lines are printed, joined by " | ".
  void logsIn() {
    QFETCH(int, socket);
    QFETCH(bool, implicitTls);
    QFETCH(QStringList, script);
    QFETCH(QString, password);
    Fixture f(SocketType(socket), implicitTls, password);
    f.server.addScript(script);
    const MailboxPtr box = wait(f.client->select(nullptr));
    QVERIFY(f.server.mismatches().isEmpty());
    QVERIFY2(f.server.finished(), qPrintable(f.server.received().join(" | ")));
    QVERIFY(f.client->isConnected());
    QCOMPARE(box->path, QStringLiteral("INBOX"));
    QVERIFY(box->flags.has(MailboxFlag::Inbox));
  }

  // Nothing goes out in clear text when the session must be secured; no credential in texts.
  void failsClosed_data() {
    // Each row gives the socket type, the password, the script, the exact error text and the
    // MailError kind.
    QTest::addColumn<int>("socket");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("kind");
    const QString pw = kPassword;
    QTest::newRow("STLS not offered")
        << int(SocketType::StartTls) << pw << (QStringList{QStringLiteral("S: +OK hi")} + capa({"USER"}))
        << "stls not offered" << int(MailError::Kind::Unsupported);
    QTest::newRow("STLS refused") << int(SocketType::StartTls) << pw
                                  << (QStringList{QStringLiteral("S: +OK hi")} + capa({"STLS", "USER"}) +
                                      QStringList{QStringLiteral("C: STLS"), QStringLiteral("S: -ERR not now")})
                                  << "stls refused" << int(MailError::Kind::Protocol);
    // A single S~ line carries both the STLS answer and a further answer in one send, ahead of the
    // handshake. The client must refuse bytes that arrive before TLS starts.
    QTest::newRow("bytes injected before the handshake")
        << int(SocketType::StartTls) << pw
        << (QStringList{QStringLiteral("S: +OK hi")} + capa({"STLS", "USER"}) +
            QStringList{QStringLiteral("C: STLS"), QStringLiteral("S~ +OK Begin TLS\\r\\n+OK Logged in.\\r\\n"),
                        QStringLiteral("TLS")})
        << "tls upgrade failed: unexpected data before the handshake" << int(MailError::Kind::Protocol);
    // login(0).mid(0, 10) ends with the client's "C: PASS" line: greeting, six CAPA lines, USER
    // and its +OK, then PASS. The appended -ERR therefore answers PASS.
    QTest::newRow("wrong password")
        << int(SocketType::Plain) << pw
        << (login(0).mid(0, 10) + QStringList{QStringLiteral("S: -ERR [AUTH] Authentication failed.")})
        << "[AUTH] Authentication failed." << int(MailError::Kind::Auth);
    // The refusal repeats the password, and the login in different case. The expected text masks
    // both as ***, so the masking also matches the login regardless of case.
    QTest::newRow("server echoes the credentials")
        << int(SocketType::Plain) << pw
        << (login(0).mid(0, 10) + QStringList{QStringLiteral("S: -ERR bad password s3cret pass for JANE@example.org")})
        << "bad password *** for ***" << int(MailError::Kind::Auth);
    // mid(0, 8) ends with the client's USER line, so the -ERR answers USER. Without a bracketed
    // code the text gets the "login refused: " prefix.
    QTest::newRow("refusal without a keyword") << int(SocketType::Plain) << pw
                                               << (login(0).mid(0, 8) + QStringList{QStringLiteral("S: -ERR nope")})
                                               << "login refused: nope" << int(MailError::Kind::Auth);
    // The password holds CR LF and a command. The script stops after CAPA, so the client must fail
    // before sending USER, and the DELE check below catches any injected line.
    QTest::newRow("line break in the password")
        << int(SocketType::Plain) << "x\r\nDELE 1" << (QStringList{QStringLiteral("S: +OK hi")} + capa({"USER"}))
        << "login refused: the user name or password holds a line break or NUL" << int(MailError::Kind::Auth);
    // A STAT count of 2000000000 is rejected as a protocol error.
    QTest::newRow("absurd message count") << int(SocketType::Plain) << pw << login(2000000000)
                                          << "unexpected answer from the POP server" << int(MailError::Kind::Protocol);
    QTest::newRow("garbage greeting") << int(SocketType::Plain) << pw << QStringList{QStringLiteral("S: hello")}
                                      << "unexpected answer from the POP server" << int(MailError::Kind::Protocol);
    // A greeting beginning with "* OK" is reported as an IMAP port.
    QTest::newRow("IMAP greeting") << int(SocketType::Plain) << pw << QStringList{QStringLiteral("S: * OK IMAP ready")}
                                   << "unexpected greeting: this port speaks IMAP, not POP3"
                                   << int(MailError::Kind::Protocol);
  }
  // A client is built here without Fixture so that the row's password is used. got is overwritten
  // only when the failure is a MailError.
  void failsClosed() {
    QFETCH(int, socket);
    QFETCH(QString, password);
    QFETCH(QStringList, script);
    QFETCH(QString, error);
    QFETCH(int, kind);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.addScript(script);
    MailAccount account;
    account.login = kLogin;
    account.password = password;
    account.incoming = MailServer{ServerType::Pop3, QStringLiteral("127.0.0.1"), server.port(), SocketType(socket)};
    ClientOptions options;
    options.extraCaCertificates = testsupport::caCertificates();
    options.responseTimeout = std::chrono::milliseconds(5000);
    Pop3Client client(account, options);
    MailError::Kind got{};
    QCOMPARE(errorOf(client.connectToServer(), &got), error);
    QCOMPARE(int(got), kind);
    QVERIFY(!client.isConnected());
    // For StartTls rows, whatever failed, no credential command may have reached the server.
    if (socket == int(SocketType::StartTls)) {
      for (const QByteArray &line : server.received()) {
        QVERIFY2(!line.startsWith("USER") && !line.startsWith("PASS") && !line.startsWith("AUTH"), line.constData());
      }
    }
    for (const QByteArray &line : server.received()) QVERIFY(!line.contains("DELE"));
  }

  // Newest page first; small messages whole, large ones as headers; keys from UIDL.
  void pagesMessages() {
    Fixture f;
    QStringList s = login(5);
    // LIST gives sequence 4 a size of 5000 and all others 300 or less. With 5 messages and pages
    // of 2, page 1 is 4 and 5, page 2 is 2 and 3, and page 3 is 1 alone. The script therefore
    // holds TOP 4 0, RETR 5 and RETR 1, and LIST and UIDL run once, before the first page.
    s << listing("LIST", {"1 300", "2 300", "3 300", "4 5000", "5 200"});
    s << listing("UIDL", {"1 u-1", "2 u-2", "3 u-3", "4 u-4", "5 u-5"});
    s << QStringLiteral("C: TOP 4 0") << QStringLiteral("S: +OK") << message("big one", {}) << QStringLiteral("S: .");
    s << QStringLiteral("C: RETR 5") << QStringLiteral("S: +OK")
      << message("small one", {"..leading dot", "...", "last"}) << QStringLiteral("S: .");
    s << QStringLiteral("C: RETR 1") << QStringLiteral("S: +OK") << message("oldest") << QStringLiteral("S: .");
    f.server.addScript(s);
    const MailboxPtr box = wait(f.client->select(nullptr));
    QCOMPARE(box->messageCount, 5);

    const QList<MimeMessagePtr> page1 = wait(f.client->fetchPage(1, 2));
    QCOMPARE(page1.size(), 2);
    QCOMPARE(page1[0]->meta().sequence, 4);
    QCOMPARE(page1[0]->subject().value_or(QString()), QStringLiteral("big one"));
    QVERIFY(!page1[0]->isFull());
    // The key comes from the UIDL string through keyOfUidl, not from the sequence number.
    QCOMPARE(page1[0]->meta().uid, std::optional<quint32>(Pop3Client::keyOfUidl("u-4")));
    QCOMPARE(page1[0]->meta().size, std::optional<qint64>(5000));
    QCOMPARE(page1[1]->meta().sequence, 5);
    QVERIFY(page1[1]->isFull());
    QCOMPARE(page1[1]->subject().value_or(QString()), QStringLiteral("small one"));
    QCOMPARE(page1[1]->textPlain().value_or(QString()).trimmed(), QStringLiteral(".leading dot\n..\nlast"));

    const QList<MimeMessagePtr> page3 = wait(f.client->fetchPage(3, 2));
    QCOMPARE(page3.size(), 1);
    QCOMPARE(page3[0]->meta().sequence, 1);
    // Page 4 lies past the last message. It is empty and sends nothing that the finished script
    // would have to hold.
    QCOMPARE(wait(f.client->fetchPage(4, 2)).size(), 0);
    QVERIFY(f.server.mismatches().isEmpty());
    QVERIFY(f.server.finished());
  }

  // A broken or oversized answer fails the operation; the next one starts a new session.
  void survivesBrokenAnswers_data() {
    QTest::addColumn<QStringList>("answer");
    QTest::addColumn<QString>("error");
    QTest::newRow("cut in the middle") << (QStringList{QStringLiteral("S: +OK")} + message("cut").mid(0, 2) +
                                           QStringList{QStringLiteral("S~ Content-Ty"), QStringLiteral("X")})
                                       << "socket: connection closed";
    // 80 lines of 1000 'a' characters, about 80 KB, against a LIST size of 10 bytes.
    QStringList big{QStringLiteral("S: +OK")};
    for (int i = 0; i < 80; ++i) big << QStringLiteral("S: ") + QString(1000, QLatin1Char('a'));
    big << QStringLiteral("S: .");
    QTest::newRow("far larger than listed") << big << "answer from the POP server too large";
    QTest::newRow("error answer") << QStringList{QStringLiteral("S: -ERR [SYS/TEMP] try later")}
                                  << "[SYS/TEMP] try later";
  }
  // Each row's answer follows RETR 1. The second script serves the new session opened after a
  // broken answer, with the same listings and a good message.
  void survivesBrokenAnswers() {
    QFETCH(QStringList, answer);
    QFETCH(QString, error);
    Fixture f;
    QStringList s = login(1);
    s << listing("LIST", {"1 10"}) << listing("UIDL", {"1 only"});
    s << QStringLiteral("C: RETR 1") << answer;
    f.server.addScript(s);
    QStringList again = login(1);
    again << listing("LIST", {"1 10"}) << listing("UIDL", {"1 only"});
    again << QStringLiteral("C: RETR 1") << QStringLiteral("S: +OK") << message("fine") << QStringLiteral("S: .");
    f.server.addScript(again);
    wait(f.client->select(nullptr));
    QCOMPARE(errorOf(discard(f.client->fetchPage(1, 40))), error);
    // The client still reports itself connected after the failure.
    QVERIFY(f.client->isConnected());
    // After a refusal the session is still good; after a broken answer a new one is opened.
    if (error.startsWith(QLatin1Char('['))) return;
    const QList<MimeMessagePtr> retry = wait(f.client->fetchPage(1, 40));
    QCOMPARE(retry.size(), 1);
    QCOMPARE(retry[0]->subject().value_or(QString()), QStringLiteral("fine"));
    QCOMPARE(f.server.connectionsSeen(), 2);
  }

  // After the client's CAPA the script sends no answer. A second client with a 200 ms response
  // timeout must give up with "timed out".
  void silentServerTimesOut() {
    Fixture f;
    f.server.addScript({QStringLiteral("S: +OK hi"), QStringLiteral("C: CAPA"), QStringLiteral("H")});
    Pop3Client &c = *f.client;
    ClientOptions o = c.options();
    o.responseTimeout = std::chrono::milliseconds(200);
    Pop3Client quick(c.account(), o);
    QCOMPARE(errorOf(quick.connectToServer()), QStringLiteral("timed out"));
    QVERIFY(!quick.isConnected());
  }

  // Each line comes quickly, so no single wait runs out: the bounds on the whole connect and on
  // the rate of message data end it.
  void slowServerTimesOut_data() {
    // Each script is followed by 40 lines each preceded by W 50, 40 × 50 = 2000 ms in all. That
    // exceeds the 500 ms connect bound in the first row, while each gap stays under the response
    // timeout of that row.
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<bool>("duringConnect");
    QStringList slowCapa{QStringLiteral("S: +OK hi"), QStringLiteral("C: CAPA"), QStringLiteral("S: +OK")};
    for (int i = 0; i < 40; ++i) slowCapa << QStringLiteral("W 50") << QStringLiteral("S: X-TAG%1").arg(i);
    QTest::newRow("connect phase") << slowCapa << true;
    QStringList slowMessage = login(1);
    slowMessage << listing("UIDL", {"1 u-1"}) << listing("LIST", {"1 300"});
    slowMessage << QStringLiteral("C: RETR 1") << QStringLiteral("S: +OK");
    for (int i = 0; i < 40; ++i) slowMessage << QStringLiteral("W 50") << QStringLiteral("S: line %1").arg(i);
    QTest::newRow("message data") << slowMessage << false;
  }
  void slowServerTimesOut() {
    QFETCH(QStringList, script);
    QFETCH(bool, duringConnect);
    Fixture f;
    f.server.addScript(script + QStringList{QStringLiteral("H")});
    ClientOptions o = f.client->options();
    // A row tightens only the bound it tests. The other is left at 5000 ms so that it cannot be
    // the one that ends the run.
    o.connectTimeout = std::chrono::milliseconds(duringConnect ? 500 : 5000);
    o.responseTimeout = std::chrono::milliseconds(duringConnect ? 5000 : 300);
    Pop3Client client(f.client->account(), o);
    if (duringConnect) {
      QCOMPARE(errorOf(client.connectToServer()), QStringLiteral("timed out"));
      QVERIFY(!client.isConnected());
      return;
    }
    wait(client.connectToServer());
    MessageMeta meta;
    // fetchWhole names the message only by the key of "u-1". The trickled lines after RETR 1 must
    // end in "timed out".
    meta.uid = Pop3Client::keyOfUidl("u-1");
    QCOMPARE(errorOf(discard(client.fetchWhole(meta))), QStringLiteral("timed out"));
  }

  // Keys found again in a new session, whatever the message numbers became there.
  void deletesByUidl() {
    // The new session's UIDL puts "b" at 1 and "c" at 2. "a" is not listed, so it is skipped, and
    // "b" is deleted as DELE 1 although its stored sequence was 2. QUIT then commits the deletion.
    Fixture f;
    QStringList s = login(2);
    s << listing("UIDL", {"1 b", "2 c"});  // "a" was removed by someone else meanwhile
    s << QStringLiteral("C: DELE 1") << QStringLiteral("S: +OK marked");
    s << QStringLiteral("C: QUIT") << QStringLiteral("S: +OK committed") << QStringLiteral("X");
    f.server.addScript(s);
    wait(f.client->select(nullptr));
    MessageMeta a, b;
    a.sequence = 1;
    a.uid = Pop3Client::keyOfUidl("a");
    b.sequence = 2;
    b.uid = Pop3Client::keyOfUidl("b");
    wait(f.client->deleteMessages({a, b}));
    QVERIFY(f.server.mismatches().isEmpty());
    QVERIFY(f.server.finished());
    // DELE 2 would have removed "c", which was never asked for.
    QVERIFY(!f.sent("DELE 2"));
    QVERIFY(f.client->isConnected());
  }

  // If the server refuses one DELE, RSET is sent so that earlier marks are dropped, and the error
  // is the server's text. A QUIT answered with -ERR also fails with that text.
  void deletionIsAllOrNothing_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("error");
    QTest::newRow("DELE refused") << QStringList{QStringLiteral("C: DELE 1"), QStringLiteral("S: +OK"),
                                                 QStringLiteral("C: DELE 2"), QStringLiteral("S: -ERR locked"),
                                                 QStringLiteral("C: RSET"), QStringLiteral("S: +OK")}
                                  << "locked";
    QTest::newRow("QUIT fails to commit")
        << QStringList{QStringLiteral("C: DELE 1"), QStringLiteral("S: +OK"), QStringLiteral("C: DELE 2"),
                       QStringLiteral("S: +OK"), QStringLiteral("C: QUIT"),
                       QStringLiteral("S: -ERR some deleted messages not removed"), QStringLiteral("X")}
        << "some deleted messages not removed";
  }
  void deletionIsAllOrNothing() {
    QFETCH(QStringList, steps);
    QFETCH(QString, error);
    Fixture f;
    // Login with 2 messages, UIDL listing "a" and "b", then the row's steps.
    f.server.addScript(login(2) + listing("UIDL", {"1 a", "2 b"}) + steps);
    wait(f.client->select(nullptr));
    MessageMeta a, b;
    a.uid = Pop3Client::keyOfUidl("a");
    b.uid = Pop3Client::keyOfUidl("b");
    QCOMPARE(errorOf(f.client->deleteMessages({a, b})), error);
    QVERIFY(f.server.mismatches().isEmpty());
  }

  void refusesWithoutUidl() {
    Fixture f;
    // Neither CAPA block lists UIDL. deleteMessages must then refuse with Unsupported and send no
    // DELE at all.
    f.server.addScript(login(1, {"USER", "TOP"}));
    wait(f.client->select(nullptr));
    MessageMeta m;
    m.uid = 7;
    MailError::Kind kind{};
    QCOMPARE(errorOf(f.client->deleteMessages({m}), &kind),
             QStringLiteral("POP server offers no UIDL: messages cannot be deleted safely."));
    QCOMPARE(kind, MailError::Kind::Unsupported);
    QVERIFY(!f.sent("DELE"));
  }

  void refusesWhatPopCannotDo_data() {
    QTest::addColumn<int>("operation");
    QTest::addColumn<QString>("error");
    QTest::newRow("flags") << 0 << "POP does not support storing flags.";
    QTest::newRow("search") << 1 << "POP does not support searching.";
    QTest::newRow("part") << 2 << "POP does not support fetching message parts.";
    QTest::newRow("delete all") << 3 << "POP does not support deleting all messages.";
    QTest::newRow("move") << 4 << "POP has no folders besides the inbox.";
    QTest::newRow("append") << 5 << "POP does not support storing messages.";
    QTest::newRow("sort") << 6 << "POP does not support sorting.";
  }
  void refusesWhatPopCannotDo() {
    QFETCH(int, operation);
    QFETCH(QString, error);
    Fixture f;
    Pop3Client &c = *f.client;
    MessageMeta m;
    m.uid = 1;
    // The operation column indexes this chain in order, 0 to 6. The dummy arguments do not matter,
    // since connectionsSeen of 0 shows that each refusal comes before any connection.
    QCoro::Task<void> task = operation == 0   ? c.markSeen({m}, true)
                             : operation == 1 ? discard(c.search(QStringLiteral("x"), 60))
                             : operation == 2 ? discard(c.fetchPart(m, QStringLiteral("1")))
                             : operation == 3 ? c.deleteAll()
                             : operation == 4 ? c.moveMessages({1}, nullptr)
                             : operation == 5 ? c.append(nullptr, "Subject: x\r\n\r\n", {})
                                              : discard(c.sortByDateDescending(std::nullopt));
    MailError::Kind kind{};
    QCOMPARE(errorOf(std::move(task), &kind), error);
    QCOMPARE(kind, MailError::Kind::Unsupported);
    QCOMPARE(f.server.connectionsSeen(), 0);
  }

  // Each round logs in afresh and reports what the UIDL list did not hold before.
  void watchReportsNewMessages() {
    Fixture f;
    // With the watch minute at 50 ms, startWatch(1) is expected to run a round well within the
    // spy's 5-second wait.
    f.client->setWatchMinute(std::chrono::milliseconds(50));
    // The first connect records {a} and quits. The next round sees {a, b} and retrieves only
    // message 2, whose key is not in the earlier set.
    f.server.addScript(login(1) + listing("UIDL", {"1 a"}) +
                       QStringList{QStringLiteral("C: QUIT"), QStringLiteral("S: +OK"), QStringLiteral("X")});
    QStringList round = login(2) + listing("LIST", {"1 100", "2 100"}) + listing("UIDL", {"1 a", "2 b"});
    round << QStringLiteral("C: RETR 2") << QStringLiteral("S: +OK") << message("arrived") << QStringLiteral("S: .");
    f.server.addScript(round);
    wait(f.client->connectToServer());
    // The spy is set up before the watch starts, so a round that comes quickly is not missed.
    QSignalSpy spy(f.client.get(), &MailClient::newMessage);
    f.client->startWatch(1);
    QVERIFY(f.client->isWatching());
    QVERIFY(spy.wait(5000));
    wait(f.client->stopWatch());
    QVERIFY(!f.client->isWatching());
    QCOMPARE(spy.count(), 1);
    const auto m = spy.at(0).at(0).value<MimeMessagePtr>();
    QCOMPARE(m->subject().value_or(QString()), QStringLiteral("arrived"));
    QCOMPARE(m->meta().uid, std::optional<quint32>(Pop3Client::keyOfUidl("b")));
  }

  // A round that cannot log in ends the watch and reports the client disconnected, so that the
  // next connect starts over; it stays so until then.
  void watchEndsWhenTheServerIsGone() {
    Fixture f;
    f.client->setWatchMinute(std::chrono::milliseconds(20));
    // Four scripts are used in turn: the first connect with its QUIT, a connection that is closed
    // at once, then two more sessions for the later select and connect.
    f.server.addScript(login(0) + listing("UIDL", {}) +
                       QStringList{QStringLiteral("C: QUIT"), QStringLiteral("S: +OK"), QStringLiteral("X")});
    f.server.addScript({QStringLiteral("X")});
    f.server.addScript(login(0) + QStringList{QStringLiteral("C: QUIT"), QStringLiteral("S: +OK"), QStringLiteral("X")});
    f.server.addScript(login(0) + listing("UIDL", {}));
    wait(f.client->connectToServer());
    QSignalSpy lost(f.client.get(), &MailClient::connectionLost);
    f.client->startWatch(1);
    QVERIFY(lost.wait(5000));  // the next connection is closed at once
    QVERIFY(!f.client->isConnected());
    QVERIFY(!f.client->isWatching());
    // stopWatch also succeeds when the watch has already ended by itself.
    wait(f.client->stopWatch());
    QCOMPARE(lost.count(), 1);

    // A later session that gets through says so, once: its owner then watches again.
    QSignalSpy restored(f.client.get(), &MailClient::connectionRestored);
    wait(f.client->select(nullptr));
    QVERIFY(f.client->isConnected());
    QCOMPARE(restored.count(), 1);
    // Connecting again while connected does not emit connectionRestored a second time.
    wait(f.client->connectToServer());
    QVERIFY(f.client->isConnected());
    QCOMPARE(restored.count(), 1);
    QVERIFY(f.server.mismatches().isEmpty());
  }

  void quitsOnDisconnect() {
    Fixture f;
    f.server.addScript(login(0) + listing("UIDL", {}) +
                       QStringList{QStringLiteral("C: QUIT"), QStringLiteral("S: +OK bye"), QStringLiteral("X")});
    // The script ends with QUIT, its +OK and X, so disconnectFromServer must send QUIT for the
    // script to count as finished.
    wait(f.client->connectToServer());
    QVERIFY(f.client->isConnected());
    wait(f.client->disconnectFromServer());
    QVERIFY(!f.client->isConnected());
    QVERIFY(f.server.finished());
    QVERIFY(f.server.mismatches().isEmpty());
  }
};

// Creates a QCoreApplication, with no GUI, and runs every private slot of TestPop3Client.
QTEST_GUILESS_MAIN(TestPop3Client)
#include "tst_pop3_client.moc"
